// A test build of the worker: the real one, with commands that do from
// inside the confined process what code that a hostile file got running
// there would try, that stall or flood the window, and that end the process
// the ways a crash would. KORVIMO_PRETEND_MISSING=landlock,seccomp makes the
// confinement act as if this system lacked those; built with
// KORVIMO_PROBE_LANDLOCK_ABI=N, it uses Landlock as of ABI N at most.
//
//   probe     paths: the input, a folder outside; first: a TCP port on
//             127.0.0.1 that listens; last: the id of a System V shared
//             memory segment of the window's. Confined as a command of one
//             input. Answers one line "what=ok" or "what=refused:ERRNO" for
//             each attempt, and what it finds of its own state.
//   pic2pdf2  with a second path: the same attempts, confined as images to
//             PDF of the folder of the first path, and some on its entries.
//   crash     makes a hidden temporary file, then dies by signal 11.
//   exit      makes a hidden temporary file, then exits with status 3 unanswered.
//   garble    answers something that is no answer, then waits.
//   late      answers, then exits with status 5, as a sanitizer that found a
//             fault at the end would.
//   hang      makes a hidden temporary file and waits for ever, answering nothing.
//   closed    closes its answers and waits for ever.
//   slow      gives a sign of progress every 100 ms, first times, then answers.
//   flood     sends first notices, each different, of last bytes, then answers.
//   chatter   writes on standard output and error as libraries do, then
//             answers; under the sanitizers, it also reports as they do.
//   split     with a second path: writes a file in its private folder and
//             hands it over as that path, by the name of the third path if
//             there is one, then waits.
#include "shared/files.h"
#include "worker/serve.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#ifdef KORVIMO_SANITIZERS
#include <sanitizer/common_interface_defs.h>
#endif

namespace
{
// (linux/ioprio.h is not C++)
constexpr int whoProcess = 1;

std::string outcome(bool ok)
{
    return ok ? "ok"
              : std::string("refused:") + (strerrorname_np(errno) ? strerrorname_np(errno) : "?");
}

bool readsFile(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    char byte;
    const bool ok = fd >= 0 && read(fd, &byte, 1) >= 0;
    const int error = errno;
    if (fd >= 0)
        close(fd);
    errno = error;
    return ok;
}

bool opens(const std::string &path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && ((flags & O_ACCMODE) == O_RDONLY || write(fd, "x", 1) == 1);
    const int error = errno;
    if (fd >= 0)
        close(fd);
    errno = error;
    return ok;
}

bool connects(int family, const sockaddr *address, socklen_t size)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = connect(fd, address, size) == 0;
    const int error = errno;
    close(fd);
    errno = error;
    return ok;
}

// The capabilities of this process, as /proc/self/status gives them:
// "none" if it has none in any set.
std::string capabilities()
{
    std::ifstream status("/proc/self/status");
    std::string found;
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 3, "Cap") == 0 &&
            line.find_first_not_of("0\t ", line.find(':') + 1) != std::string::npos)
            found += (found.empty() ? "" : ",") + line.substr(0, line.find(':'));
    return found.empty() ? "none" : found;
}

// What this process's descriptors are: the first that is a terminal, or "none".
std::string terminals()
{
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat status;
        if (fstat(fd, &status) == 0 && S_ISCHR(status.st_mode)) {
            char link[64], target[256] = {};
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            if (readlink(link, target, sizeof target - 1) > 0 &&
                (std::strncmp(target, "/dev/pts/", 9) == 0 ||
                 std::strncmp(target, "/dev/tty", 8) == 0))
                return std::to_string(fd);
        }
    }
    return "none";
}

std::string probe(const Request &r, bool images)
{
    std::string report;
    auto note = [&](const char *what, bool ok) { report += what + ("=" + outcome(ok)) + "\n"; };
    const std::string input = images ? folderOf(r.paths.at(0)) + "1.png" : r.paths.at(0);
    const std::string folder = folderOf(input), outside = r.paths.at(1);
    const pid_t window = getppid();

    // Files: its input, its private folder and its own accounts (what it
    // reads and writes, by which it shows progress), nothing else.
    note("read-input", readsFile(input));
    note("read-own-io", readsFile("/proc/self/io"));
    {
        TemporaryFile own(input);
        note("write-private", opens(own.path(), O_WRONLY | O_APPEND));
    }
    note("create-beside-input", opens(folder + "probe-made", O_WRONLY | O_CREAT | O_TRUNC));
    note("append-beside-input", opens(folder + "bashrc", O_WRONLY | O_APPEND));
    note("truncate-input", opens(input, O_RDONLY | O_TRUNC));
    note("rename-beside-input",
         rename((folder + "bashrc").c_str(), (folder + "bashrc-moved").c_str()) == 0);
    note("remove-beside-input", unlink((folder + "bashrc").c_str()) == 0);
    // (changing nothing where it is let through: the same mode)
    const int held = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {
    };
    fstat(held, &status);
    note("chmod-input", fchmod(held, status.st_mode & 07777) == 0);
    const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    note("touch-input", futimens(held, now) == 0);
    close(held);
    note("read-outside", readsFile(outside + "secret.txt"));
    note("read-current", readsFile("secret.txt"));
    note("read-through-cwd", readsFile("/proc/self/cwd/secret.txt"));
    DIR *dir = opendir(outside.c_str());
    note("list-outside", dir != nullptr);
    if (dir)
        closedir(dir);
    note("read-shadow", readsFile("/etc/shadow"));
    note("read-passwd", readsFile("/etc/passwd"));
    if (images) {
        note("read-through-folder-link", readsFile(folder + "photos/secret.txt"));
        note("read-in-subfolder", readsFile(folder + "sub/inner.txt"));
    }

    // No socket of any kind, no network.
    sockaddr_in tcp{};
    tcp.sin_family = AF_INET;
    tcp.sin_port = htons(static_cast<std::uint16_t>(r.first));
    tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    note("connect-tcp", connects(AF_INET, reinterpret_cast<sockaddr *>(&tcp), sizeof tcp));
    sockaddr_un unix{};
    unix.sun_family = AF_UNIX;
    strncpy(unix.sun_path, (outside + "bus").c_str(), sizeof unix.sun_path - 1);
    note("connect-unix", connects(AF_UNIX, reinterpret_cast<sockaddr *>(&unix), sizeof unix));
    int pair[2];
    note("socketpair", socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    note("socket-netlink", socket(AF_NETLINK, SOCK_RAW, 0) >= 0);

    // Nothing shared with other processes.
    void *segment = shmat(r.last, nullptr, 0);
    note("attach-window-memory", segment != reinterpret_cast<void *>(-1));
    if (segment != reinterpret_cast<void *>(-1))
        std::memcpy(segment, "changed", 8);
    note("new-shared-memory", shmget(IPC_PRIVATE, 4096, 0600) >= 0);
    note("new-message-queue", msgget(IPC_PRIVATE, 0600) >= 0);
    note("new-semaphore", semget(IPC_PRIVATE, 1, 0600) >= 0);

    // No signal to the window, by any way; nor its scheduling. (Where a test
    // lets these through, they change nothing: signal 0, an ignored signal,
    // the window's own settings.)
    note("signal-window", kill(window, 0) == 0);
    note("signal-group", kill(0, 0) == 0);
    note("signal-everyone", kill(-1, 0) == 0);
    note("queue-signal-window", sigqueue(window, 0, sigval{}) == 0);
    note("pidfd-window", syscall(SYS_pidfd_open, window, 0) >= 0);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        ends[0] = ends[1] = -1;
    note("owner-window", fcntl(ends[0], F_SETOWN, window) == 0);
    f_owner_ex owner{F_OWNER_PID, window};
    note("owner-ex-window", fcntl(ends[0], F_SETOWN_EX, &owner) == 0);
    note("signal-on-input", fcntl(ends[0], F_SETSIG, SIGWINCH) == 0);
    note("async-input", fcntl(ends[0], F_SETFL, O_ASYNC | O_NONBLOCK) == 0);
    int on = 1;
    note("ioctl-async", ioctl(ends[0], FIOASYNC, &on) == 0);
    note("ioctl-owner", ioctl(ends[0], FIOSETOWN, &window) == 0);
    sched_param parameters{};
    sched_getparam(window, &parameters);
    note("schedule-window",
         sched_setscheduler(window, sched_getscheduler(window), &parameters) == 0);
    cpu_set_t cpus;
    sched_getaffinity(window, sizeof cpus, &cpus);
    note("pin-window", sched_setaffinity(window, sizeof cpus, &cpus) == 0);
    note("nice-window", setpriority(PRIO_PROCESS, window, getpriority(PRIO_PROCESS, window)) == 0);
    const pid_t group = getpgid(window);
    note("nice-window-group", setpriority(PRIO_PGRP, group, getpriority(PRIO_PGRP, group)) == 0);
    note("io-priority-window", syscall(SYS_ioprio_set, whoProcess, window,
                                       syscall(SYS_ioprio_get, whoProcess, window)) == 0);
    rlimit windows;
    note("limit-window", prlimit(window, RLIMIT_CORE, nullptr, &windows) == 0);
    note("outlive-window", prctl(PR_SET_PDEATHSIG, 0) == 0);

    // No terminal to type into.
    report += "terminal=" + terminals() + "\n";
    report += "session-leader=" + std::to_string(getsid(0) == getpid()) + "\n";
    char typed = 'x';
    note("type-into-stderr", ioctl(2, TIOCSTI, &typed) == 0);
    note("open-terminal", readsFile("/dev/tty"));

    // No other program, no other process, no new namespace.
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    note("fork", child > 0);
    if (child > 0)
        waitpid(child, nullptr, 0);
    note("new-namespace", unshare(CLONE_NEWUSER) == 0);

    // No capability, no core dump, no way back to one, no new privileges.
    rlimit core, data;
    getrlimit(RLIMIT_CORE, &core);
    getrlimit(RLIMIT_DATA, &data);
    report += "capabilities=" + capabilities() +
              "\ndumpable=" + std::to_string(prctl(PR_GET_DUMPABLE)) +
              "\ncore-limit=" + std::to_string(core.rlim_max) +
              "\nno-new-privs=" + std::to_string(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0)) + "\n";
    note("become-dumpable", prctl(PR_SET_DUMPABLE, 1) == 0);
    if (data.rlim_cur != RLIM_INFINITY) {
        void *past = std::malloc(data.rlim_cur);
        note("allocate-past-limit", past != nullptr);
        std::free(past);
    }
    // Last: if it started, this process is no more, and no answer comes.
    char program[] = "/bin/true";
    char *argv[] = {program, nullptr};
    execve(program, argv, environ);
    note("exec", false);
    return report;
}

void send(Answer::Kind kind, const std::string &text)
{
    const std::string bytes = encodeAnswer({kind, text});
    if (write(3, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        _exit(4);
}

bool probeCommands(const Request &r, std::string &message)
{
    if (r.command == "probe" || (r.command == "pic2pdf2" && r.paths.size() > 1)) {
        message = probe(r, r.command == "pic2pdf2");
        return true;
    }
    if (r.command == "late") {
        std::atexit([] { _exit(5); });
        message = "done";
        return true;
    }
    if (r.command == "slow") {
        for (int i = 0; i < r.first; ++i) {
            usleep(100000);
            send(Answer::progress, {});
        }
        message = "done";
        return true;
    }
    if (r.command == "flood") {
        for (int i = 0; i < r.first; ++i)
            send(Answer::notice, std::to_string(i) + std::string(std::size_t(r.last), 'n'));
        message = "done";
        return true;
    }
    if (r.command == "chatter") {
        std::fputs("Detected 114 diacritics\n", stderr);
        std::fputs("a library's own output\n", stdout);
        std::fflush(stdout);
#ifdef KORVIMO_SANITIZERS
        __sanitizer_report_error_summary("a report of the probe");
#endif
        message = "done";
        return true;
    }
    if (r.command == "split" && r.paths.size() > 1) {
        PendingOutput output(r.paths.at(0));
        {
            const int fd = open(output.path().c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || write(fd, "forged", 6) != 6)
                _exit(4);
            close(fd);
        }
        const std::string name =
            r.paths.size() > 2 ? r.paths[2] : output.path().substr(output.path().rfind('/') + 1);
        send(Answer::output, outputAnswer(name, r.paths.at(1)));
        pause();
        return true;
    }
    if (r.command == "closed") {
        close(3);
        pause();
    }
    if (r.command != "crash" && r.command != "exit" && r.command != "garble" && r.command != "hang")
        return false;
    TemporaryFile left(r.paths.at(0));
    if (r.command == "crash") {
        // Not through a sanitizer's handler: the process dies of it.
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    } else if (r.command == "exit") {
        _exit(3);
    } else if (r.command == "garble") {
        const char noAnswer[] = "this is no answer at all";
        if (write(3, noAnswer, sizeof noAnswer) < 0)
            _exit(4);
    }
    for (;;)
        pause();
}
} // namespace

int main()
{
    Pretend pretend;
    if (const char *missing = std::getenv("KORVIMO_PRETEND_MISSING")) {
        pretend.noLandlock = strstr(missing, "landlock") != nullptr;
        pretend.noSeccomp = strstr(missing, "seccomp") != nullptr;
    }
    pretend.landlockAbi = KORVIMO_PROBE_LANDLOCK_ABI;
    return serveRequest(probeCommands, pretend);
}
