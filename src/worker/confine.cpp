// The worker's confinement: process limits, Landlock and a seccomp filter,
// each applied as far as the running kernel offers it.
#include "worker/confine.h"

#include "pdf/bridge.h"
#include "shared/files.h"
#include "shared/modules.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

// What Landlock offers beyond the system's headers, by the ABI that brought it.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14) // 3
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15) // 5
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0) // 4
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0) // 6
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif
// A system call newer than libseccomp's table; its number is the same on
// every architecture.
#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452
#endif

namespace
{
[[noreturn]] void fail(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Keeps of the capabilities that the process has (as root) only those that
// let it read and write any file, so that what root could do to files, and
// Landlock still bounds, stays as it was; it cannot signal, mount, load
// modules or change owners and modes.
void dropCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        fail("cannot read the worker's capabilities");
    const std::uint32_t files = 1U << CAP_DAC_OVERRIDE | 1U << CAP_DAC_READ_SEARCH;
    bool more = false;
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        const std::uint32_t keep = i == 0 ? files : 0;
        more = more || (data[i].permitted & ~keep) || data[i].inheritable;
        data[i].effective &= keep;
        data[i].permitted &= keep;
        data[i].inheritable = 0;
    }
    if (more && syscall(SYS_capset, &header, data) != 0)
        fail("cannot drop the worker's capabilities");
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
}

void limitProcess()
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail("cannot tie the worker to the window");
    const rlimit noCore{0, 0};
    if (setrlimit(RLIMIT_CORE, &noCore) != 0 || prctl(PR_SET_DUMPABLE, 0) != 0)
        fail("cannot keep the worker from dumping its memory");
#ifndef KORVIMO_SANITIZERS
    // MuPDF's ceiling comes first and fails cleanly; this one catches what
    // the ceiling does not count: qpdf, the other libraries' own allocations,
    // thread stacks and the allocator's waste.
    const rlim_t ceiling = memoryCeiling();
    rlimit data;
    if (getrlimit(RLIMIT_DATA, &data) != 0)
        fail("cannot limit the worker's memory");
    data.rlim_cur = data.rlim_max =
        std::min(data.rlim_max, ceiling + std::max(ceiling / 4, rlim_t(1) << 30));
    if (setrlimit(RLIMIT_DATA, &data) != 0)
        fail("cannot limit the worker's memory");
#endif
    dropCapabilities();
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail("cannot keep the worker from gaining privileges");
}

// The ruleset's attributes as the newest kernels read them; older ones read
// the start of it and require the rest to be zero.
struct RulesetAttributes {
    std::uint64_t handledAccessFs;
    std::uint64_t handledAccessNet;
    std::uint64_t scoped;
};

constexpr std::uint64_t readRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t writeRights = readRights | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG |
                                      LANDLOCK_ACCESS_FS_TRUNCATE;
// The rights that a rule for a file, not a folder, may grant.
constexpr std::uint64_t fileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                     LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                     LANDLOCK_ACCESS_FS_IOCTL_DEV;

// Every file-system right that the kernel's Landlock ABI `abi` knows: all
// of them are refused but where a rule grants them.
std::uint64_t fileSystemRights(long abi)
{
    std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
    if (abi >= 2)
        rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5)
        rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return rights;
}

// Lets the ruleset `ruleset` grant `rights` beneath `path` (on the file
// itself if it is no folder, whatever link leads there). A path that does
// not exist is passed over.
void allow(int ruleset, const std::string &path, std::uint64_t rights, std::uint64_t handled)
{
    const FileDescriptor parent(open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat status;
    if (parent.fd < 0 || fstat(parent.fd, &status) != 0)
        return;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights & handled & (S_ISDIR(status.st_mode) ? ~0ULL : fileRights);
    rule.parent_fd = parent.fd;
    if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
        fail(("cannot let the worker reach " + path).c_str());
}

// The folders that every command reads: the system's libraries and data,
// the process's own entries in /proc and what tells it the machine's cores,
// and the folders of its own program and libraries.
std::vector<std::string> systemFolders()
{
    std::vector<std::string> folders = {"/usr",       "/lib",          "/lib32",
                                        "/lib64",     "/libx32",       "/etc",
                                        "/proc/self", "/proc/cpuinfo", "/sys/devices/system/cpu",
                                        "/dev/null",  "/dev/urandom"};
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        const std::string program(self, std::size_t(n));
        folders.push_back(program.substr(0, program.rfind('/') + 1));
    }
    for (std::string &folder : libraryFolders())
        folders.push_back(std::move(folder));
    return folders;
}

// Applies Landlock; returns why it is missing, or "".
std::string applyLandlock(const Grants &grants, bool pretendMissing)
{
    const long abi = pretendMissing ? (errno = ENOSYS, -1)
                                    : syscall(SYS_landlock_create_ruleset, nullptr, 0,
                                              LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1)
        return strerror(errno);
    RulesetAttributes attributes{};
    attributes.handledAccessFs = fileSystemRights(abi);
    if (abi >= 4)
        attributes.handledAccessNet =
            LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    if (abi >= 6)
        attributes.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    const FileDescriptor ruleset(
        int(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
    if (ruleset.fd < 0)
        return strerror(errno);
    const std::uint64_t handled = attributes.handledAccessFs;
    for (const std::string &folder : systemFolders())
        allow(ruleset.fd, folder, readRights, handled);
    // Where libraries send what nobody reads (Tesseract its diagnostics).
    allow(ruleset.fd, "/dev/null", writeRights, handled);
    for (const std::string &path : grants.read)
        allow(ruleset.fd, path, readRights, handled);
    allow(ruleset.fd, grants.write, writeRights, handled);
    if (syscall(SYS_landlock_restrict_self, ruleset.fd, 0) != 0)
        fail("cannot confine the worker with Landlock");
    return {};
}

// The system calls that a document reader never makes, refused with EPERM
// whatever their arguments.
const char *const refusedCalls[] = {
    // the network and other processes' sockets
    "socket", "socketpair", "connect", "bind", "listen", "accept", "accept4",
    // starting programs
    "execve", "execveat", "fork", "vfork",
    // other processes' memory
    "process_vm_readv", "process_vm_writev", "pidfd_getfd", "process_madvise", "kcmp",
#ifndef KORVIMO_SANITIZERS
    // (LeakSanitizer stops the process's threads with ptrace)
    "ptrace",
#endif
    // file systems, namespaces and the kernel
    "mount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree", "fsopen", "fsconfig",
    "fsmount", "fspick", "mount_setattr", "unshare", "setns", "kexec_load", "kexec_file_load",
    "init_module", "finit_module", "delete_module", "bpf", "perf_event_open", "userfaultfd",
    "io_uring_setup", "io_uring_enter", "io_uring_register", "keyctl", "add_key", "request_key",
    "reboot", "swapon", "swapoff", "acct", "quotactl", "syslog", "settimeofday", "clock_settime",
    "clock_adjtime", "adjtimex", "sethostname", "setdomainname", "iopl", "ioperm",
    "name_to_handle_at", "open_by_handle_at", "fanotify_init", "vhangup", "mknod", "mknodat",
    // files by name outside what Landlock guards: modes, owners, attributes, truncation
    "chmod", "fchmodat", "chown", "lchown", "fchownat", "setxattr", "lsetxattr", "removexattr",
    "lremovexattr", "truncate"};

// Applies the seccomp filter; returns why it is missing, or "".
std::string applySeccomp(bool pretendMissing)
{
    if (pretendMissing)
        return strerror(ENOSYS);
    const std::unique_ptr<void, void (*)(scmp_filter_ctx)> filter(seccomp_init(SCMP_ACT_ALLOW),
                                                                  seccomp_release);
    if (!filter)
        return strerror(ENOMEM);
    scmp_filter_ctx f = filter.get();
    const auto refuse = SCMP_ACT_ERRNO(EPERM);
    bool added = seccomp_attr_set(f, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
    for (const char *name : refusedCalls) {
        const int call = seccomp_syscall_resolve_name(name);
        if (call != __NR_SCMP_ERROR)
            added = added && seccomp_rule_add(f, refuse, call, 0) == 0;
    }
    added = added && seccomp_rule_add(f, refuse, __NR_fchmodat2, 0) == 0;
    // Threads only, in no new namespace. clone3 hides its flags from the
    // filter: it is "not there", and the C library falls back to clone.
#ifndef KORVIMO_SANITIZERS
    added = added && seccomp_rule_add(f, refuse, SCMP_SYS(clone), 1,
                                      SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) == 0;
#endif
    for (const std::uint64_t space : {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                      CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET})
        added = added && seccomp_rule_add(f, refuse, SCMP_SYS(clone), 1,
                                          SCMP_A0(SCMP_CMP_MASKED_EQ, space, space)) == 0;
    added = added && seccomp_rule_add(f, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
    // Signals to other processes (the window, which Landlock shields only
    // from ABI 6 on) and other processes' limits and priority. The C library
    // names this process by its pid, or 0 where 0 means it.
    const auto self = std::uint64_t(getpid());
    for (const int call :
         {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)})
        added = added && seccomp_rule_add(f, refuse, call, 1, SCMP_A0(SCMP_CMP_NE, self)) == 0;
    for (const int call : {SCMP_SYS(tkill), SCMP_SYS(pidfd_open), SCMP_SYS(pidfd_send_signal)})
        added = added && seccomp_rule_add(f, refuse, call, 0) == 0;
    added =
        added && seccomp_rule_add(f, refuse, SCMP_SYS(prlimit64), 1, SCMP_A0(SCMP_CMP_NE, 0)) == 0;
    added = added &&
            seccomp_rule_add(f, refuse, SCMP_SYS(setpriority), 1,
                             SCMP_A0(SCMP_CMP_NE, PRIO_PROCESS)) == 0 &&
            seccomp_rule_add(f, refuse, SCMP_SYS(setpriority), 1, SCMP_A1(SCMP_CMP_NE, 0)) == 0;
    // Typing into the terminal that standard error may be; and becoming
    // dumpable again. The kernel reads these arguments as 32 bits.
    for (const unsigned request : {TIOCSTI, TIOCLINUX})
        added = added && seccomp_rule_add(f, refuse, SCMP_SYS(ioctl), 1,
                                          SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFF, request)) == 0;
#ifndef KORVIMO_SANITIZERS
    // (LeakSanitizer makes the process dumpable while it stops the threads)
    added =
        added && seccomp_rule_add(f, refuse, SCMP_SYS(prctl), 1,
                                  SCMP_A0(SCMP_CMP_MASKED_EQ, 0xFFFFFFFF, PR_SET_DUMPABLE)) == 0;
#endif
    if (!added)
        return "cannot build the filter";
    const int error = seccomp_load(f);
    return error == 0 ? std::string() : strerror(-error);
}
} // namespace

std::string confine(const Grants &grants, Pretend pretend)
{
    limitProcess();
    const std::string landlock = applyLandlock(grants, pretend.noLandlock);
    const std::string seccomp = applySeccomp(pretend.noSeccomp);
    std::string notice;
    if (!landlock.empty())
        notice = "the document engine runs without Landlock (" + landlock +
                 "): in a process of its own, but able to read and write wherever you can";
    if (!seccomp.empty())
        notice += (notice.empty() ? "" : "; ") +
                  std::string("the document engine runs without seccomp (") + seccomp +
                  "): in a process of its own, but not kept from sockets and other programs";
    return notice;
}
