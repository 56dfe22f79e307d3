// The worker's confinement: process limits, Landlock and a seccomp filter,
// each applied as far as the running kernel offers it.
#include "worker/confine.h"

#include "pdf/bridge.h"
#include "shared/failure.h"
#include "shared/files.h"
#include "shared/modules.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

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
[[noreturn]] void fail(const std::string &what)
{
    throw Failure(Failure::Kind::unconfined, {}, what + ": " + strerror(errno));
}

// Drops every capability that the process has (as root), from every set,
// the bounding set among them: root's worker reads and writes files as the
// owner of root's own, no further.
void dropCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        fail("cannot read the worker's capabilities");
    bool any = false;
    for (const __user_cap_data_struct &set : data)
        any = any || set.effective || set.permitted || set.inheritable;
    if (!any)
        return;
    for (int capability = 0; prctl(PR_CAPBSET_READ, capability) >= 0; ++capability)
        if (prctl(PR_CAPBSET_READ, capability) == 1 && prctl(PR_CAPBSET_DROP, capability) != 0)
            fail("cannot drop the worker's capabilities");
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    const __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, none) != 0)
        fail("cannot drop the worker's capabilities");
}

void limitProcess()
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail("cannot tie the worker to the window");
    // A session of its own (the window starts it in one) has no controlling
    // terminal to type into.
    if (getsid(0) != getpid() && setsid() < 0)
        fail("cannot take the worker off the terminal");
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
    if (rule.allowed_access &&
        syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
        fail("cannot let the worker reach " + path);
}

// `path` with every link and "." or ".." worked out; "" if it is not there.
std::string realPath(const std::string &path)
{
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr),
                                                           &std::free);
    return real ? std::string(real.get()) : std::string();
}

// Whether the folder `folder` (a real path) is `path` or holds it.
bool holds(const std::string &folder, const std::string &path)
{
    return folder == "/" || path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/');
}

// The folders that the environment names for the libraries (the loader's
// search path, Tesseract's data) that may be read: those that are real
// folders by an absolute path, but never one that holds the current folder
// or the home folder, such as "." from an empty element of LD_LIBRARY_PATH,
// "/" or the home folder itself. The worker's own folder is read always.
class FolderRule
{
  public:
    explicit FolderRule(const std::string &program)
        : current_(realPath(".")), own_(realPath(program.substr(0, program.rfind('/') + 1)))
    {
        if (const char *home = std::getenv("HOME"); home && home[0] == '/')
            home_ = realPath(home);
    }

    // The real path of `folder` if it may be read, else "".
    std::string readable(const std::string &folder) const
    {
        const std::string real = folder.starts_with('/') ? realPath(folder) : std::string();
        if (real.empty() || real == own_)
            return real;
        return holds(real, current_) || (!home_.empty() && holds(real, home_)) ? std::string()
                                                                               : real;
    }

  private:
    std::string current_, home_, own_;
};

// Applies Landlock, as of ABI `newest` at most; returns why it is missing,
// or "".
std::string applyLandlock(const Grants &grants, bool pretendMissing, long newest)
{
    long abi = pretendMissing ? (errno = ENOSYS, -1)
                              : syscall(SYS_landlock_create_ruleset, nullptr, 0,
                                        LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1)
        return strerror(errno);
    if (newest > 0)
        abi = std::min(abi, newest);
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
    const auto read = LANDLOCK_ACCESS_FS_READ_FILE;
    // The system's libraries and data, what tells the process its cores, and
    // of /etc only what the loader and the libraries of the modules read as
    // they load: the loader's cache and GnuTLS's configuration.
    for (const char *folder :
         {"/usr", "/lib", "/lib32", "/lib64", "/libx32", "/proc/self", "/sys/devices/system/cpu"})
        allow(ruleset.fd, folder, readRights, handled);
    for (const char *file :
         {"/proc/cpuinfo", "/dev/null", "/dev/urandom", "/etc/ld.so.cache", "/etc/gnutls/config"})
        allow(ruleset.fd, file, read, handled);
    // Where libraries send what nobody reads (Tesseract its diagnostics).
    allow(ruleset.fd, "/dev/null", writeRights, handled);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string program = n > 0 ? std::string(self, std::size_t(n)) : std::string();
    allow(ruleset.fd, program, read, handled);
    const FolderRule rule(program);
    for (const std::string &folder : libraryFolders())
        if (const std::string real = rule.readable(folder); !real.empty())
            allow(ruleset.fd, real, read, handled);
    if (const char *data = std::getenv("TESSDATA_PREFIX"))
        if (const std::string real = rule.readable(data); !real.empty())
            allow(ruleset.fd, real, readRights, handled);
    for (const std::string &file : grants.files)
        allow(ruleset.fd, file, read, handled);
    if (!grants.listed.empty())
        allow(ruleset.fd, grants.listed, LANDLOCK_ACCESS_FS_READ_DIR, handled);
    if (!grants.write.empty())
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
    // other processes' memory, and memory shared with them
    "process_vm_readv", "process_vm_writev", "pidfd_getfd", "process_madvise", "kcmp", "shmget",
    "shmat", "shmctl", "shmdt", "msgget", "msgsnd", "msgrcv", "msgctl", "semget", "semop",
    "semtimedop", "semctl",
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
    "name_to_handle_at", "open_by_handle_at", "fanotify_init", "fanotify_mark", "inotify_init",
    "inotify_init1", "inotify_add_watch", "vhangup", "mknod", "mknodat",
    // files outside what Landlock guards, by name or through a descriptor
    // opened for reading: modes, owners, attributes, times, truncation
    "chmod", "fchmod", "fchmodat", "chown", "fchown", "lchown", "fchownat", "setxattr", "lsetxattr",
    "fsetxattr", "removexattr", "lremovexattr", "fremovexattr", "utime", "utimes", "futimesat",
    "utimensat", "truncate"};

// The fcntl commands that make the kernel signal a process, or hold other
// processes' access to a file.
const unsigned refusedFcntl[] = {F_SETOWN, F_SETOWN_EX, F_SETSIG, F_SETLEASE, F_NOTIFY};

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
    // (A call that this architecture does not have, a negative number, needs
    // no rule.)
    auto rule = [&](std::uint32_t action, int call, std::vector<scmp_arg_cmp> arguments) {
        added = added &&
                (call < 0 || seccomp_rule_add_array(f, action, call, unsigned(arguments.size()),
                                                    arguments.data()) == 0);
    };
    for (const char *name : refusedCalls)
        rule(refuse, seccomp_syscall_resolve_name(name), {});
    rule(refuse, __NR_fchmodat2, {});
    // Its flags hidden from the filter, and O_TRUNC among them: "not there",
    // and the C library uses openat.
    rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), {});
    // A file opened for reading and truncated, which Landlock lets through
    // before its ABI 3. The kernel reads flags as 32 bits; those of a file
    // opened for reading have no access bit set.
    const std::uint64_t truncateOnly = O_ACCMODE | O_TRUNC;
    rule(refuse, SCMP_SYS(open), {SCMP_A1(SCMP_CMP_MASKED_EQ, truncateOnly, O_TRUNC)});
    rule(refuse, SCMP_SYS(openat), {SCMP_A2(SCMP_CMP_MASKED_EQ, truncateOnly, O_TRUNC)});
    // Threads only, in no new namespace. clone3 hides its flags from the
    // filter: it is "not there", and the C library falls back to clone.
#ifndef KORVIMO_SANITIZERS
    rule(refuse, SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)});
#endif
    for (const std::uint64_t space : {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                      CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET})
        rule(refuse, SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, space, space)});
    rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), {});
    // Signals to other processes (the window, which Landlock shields only
    // from ABI 6 on). The C library names this process by its pid.
    const auto self = std::uint64_t(getpid());
    for (const int call :
         {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)})
        rule(refuse, call, {SCMP_A0(SCMP_CMP_NE, self)});
    for (const int call : {SCMP_SYS(tkill), SCMP_SYS(pidfd_open), SCMP_SYS(pidfd_send_signal)})
        rule(refuse, call, {});
    // Signals by way of a file: a descriptor's owner is signalled when it can
    // be read (or its lease or folder changes); the kernel reads the command
    // as 32 bits.
    for (const unsigned command : refusedFcntl)
        rule(refuse, SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFF, command)});
    rule(refuse, SCMP_SYS(fcntl),
         {SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFF, F_SETFL),
          SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, O_ASYNC)});
    // No ioctl at all: not on a terminal (typing into it, its process
    // groups), not setting a file's owner or signals (FIOSETOWN, FIOASYNC),
    // not changing a file's flags. A document reader makes none; the C
    // library's check for a terminal hears "not a terminal".
    rule(SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl), {});
    // Other processes' scheduling, affinity, priority and limits: only this
    // one's (0), and through their own calls only.
    for (const int call : {SCMP_SYS(sched_setscheduler), SCMP_SYS(sched_setparam),
                           SCMP_SYS(sched_setattr), SCMP_SYS(sched_setaffinity),
                           SCMP_SYS(prlimit64), SCMP_SYS(migrate_pages), SCMP_SYS(move_pages)})
        rule(refuse, call, {SCMP_A0(SCMP_CMP_NE, 0)});
    // (the second is IOPRIO_WHO_PROCESS, which no header of the C library names)
    for (const auto &[call, process] :
         {std::pair{SCMP_SYS(setpriority), int(PRIO_PROCESS)}, {SCMP_SYS(ioprio_set), 1}}) {
        rule(refuse, call, {SCMP_A0(SCMP_CMP_NE, std::uint64_t(process))});
        rule(refuse, call, {SCMP_A1(SCMP_CMP_NE, 0)});
    }
    // Becoming dumpable again, and outliving the window. The kernel reads
    // these arguments as 32 bits (LeakSanitizer's tracer asks to die with
    // the process it traces, as the worker does with the window).
    rule(
        refuse, SCMP_SYS(prctl),
        {SCMP_A0(SCMP_CMP_MASKED_EQ, 0xFFFFFFFF, PR_SET_PDEATHSIG), SCMP_A1(SCMP_CMP_NE, SIGKILL)});
#ifndef KORVIMO_SANITIZERS
    // (LeakSanitizer makes the process dumpable while it stops the threads)
    rule(refuse, SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_MASKED_EQ, 0xFFFFFFFF, PR_SET_DUMPABLE)});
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
    const std::string landlock = applyLandlock(grants, pretend.noLandlock, pretend.landlockAbi);
    const std::string seccomp = applySeccomp(pretend.noSeccomp);
    std::string notice;
    if (!landlock.empty())
        notice =
            "系统没有启用 Landlock，文档引擎仍在单独的进程中运行，但能读写你能读写的任何文件（" +
            landlock + "）";
    if (!seccomp.empty())
        notice += (notice.empty() ? "" : "；") +
                  std::string("系统没有启用 seccomp，文档引擎仍在单独的进程中运行，"
                              "但无法阻止它连接网络或启动其他程序（") +
                  seccomp + "）";
    return notice;
}
