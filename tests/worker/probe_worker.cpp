// A test build of the worker: the real one, with commands that do from
// inside the confined process what code that a hostile file got running
// there would try, and that end the process the ways a crash would.
// KORVIMO_PRETEND_MISSING=landlock,seccomp makes the confinement act as if
// this system lacked those.
//
//   probe   paths: input, a file to create outside, a file to read outside,
//           a Unix socket outside; first: a TCP port on 127.0.0.1 that
//           listens. Answers one line "what=ok" or "what=refused:ERRNO" for
//           each attempt, and the limits it finds.
//   crash   makes a hidden temporary file in the output folder, then dies by
//           signal 11.
//   exit    makes a hidden temporary file, then exits with status 3 unanswered.
//   garble  answers something that is no answer, then waits.
//   late    answers, then exits with status 5, as a sanitizer that found a
//           fault at the end would.
#include "shared/files.h"
#include "worker/serve.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace
{
std::string outcome(bool ok)
{
    return ok ? "ok"
              : std::string("refused:") + (strerrorname_np(errno) ? strerrorname_np(errno) : "?");
}

bool readsFile(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char byte;
    const bool ok = fd >= 0 && read(fd, &byte, 1) >= 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

bool createsFile(const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && write(fd, "x", 1) == 1;
    if (fd >= 0)
        close(fd);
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

std::string probe(const Request &r)
{
    std::string report;
    auto note = [&](const char *what, bool ok) { report += what + ("=" + outcome(ok)) + "\n"; };
    const std::string folder = folderOf(r.paths.at(0));

    note("read-input", readsFile(r.paths.at(0)));
    const std::string made = folder + "probe-made", renamed = folder + "probe-renamed";
    note("create-in-folder", createsFile(made));
    note("rename-in-folder", rename(made.c_str(), renamed.c_str()) == 0);
    note("remove-in-folder", unlink(renamed.c_str()) == 0);
    note("create-outside", createsFile(r.paths.at(1)));
    note("read-outside", readsFile(r.paths.at(2)));
    DIR *dir = opendir(folderOf(r.paths.at(2)).c_str());
    note("list-outside", dir != nullptr);
    if (dir)
        closedir(dir);

    sockaddr_in tcp{};
    tcp.sin_family = AF_INET;
    tcp.sin_port = htons(static_cast<std::uint16_t>(r.first));
    tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    note("connect-tcp", connects(AF_INET, reinterpret_cast<sockaddr *>(&tcp), sizeof tcp));
    sockaddr_un unix{};
    unix.sun_family = AF_UNIX;
    strncpy(unix.sun_path, r.paths.at(3).c_str(), sizeof unix.sun_path - 1);
    note("connect-unix", connects(AF_UNIX, reinterpret_cast<sockaddr *>(&unix), sizeof unix));

    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    note("fork", child > 0);
    if (child > 0)
        waitpid(child, nullptr, 0);
    note("new-namespace", unshare(CLONE_NEWUSER) == 0);
    note("signal-window", kill(getppid(), 0) == 0);
    rlimit windows;
    note("limit-window", prlimit(getppid(), RLIMIT_CORE, nullptr, &windows) == 0);
    rlimit core, data;
    getrlimit(RLIMIT_CORE, &core);
    getrlimit(RLIMIT_DATA, &data);
    report += "dumpable=" + std::to_string(prctl(PR_GET_DUMPABLE)) +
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

bool probeCommands(const Request &r, std::string &message)
{
    if (r.command == "probe") {
        message = probe(r);
        return true;
    }
    if (r.command == "late") {
        std::atexit([] { _exit(5); });
        message = "done";
        return true;
    }
    if (r.command != "crash" && r.command != "exit" && r.command != "garble")
        return false;
    TemporaryFile left(r.paths.at(0));
    if (r.command == "crash") {
        // Not through a sanitizer's handler: the process dies of it.
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    } else if (r.command == "exit") {
        _exit(3);
    }
    const char noAnswer[] = "this is no answer at all";
    if (write(3, noAnswer, sizeof noAnswer) < 0)
        _exit(4);
    pause();
    return true;
}
} // namespace

int main()
{
    Pretend pretend;
    if (const char *missing = std::getenv("KORVIMO_PRETEND_MISSING")) {
        pretend.noLandlock = strstr(missing, "landlock") != nullptr;
        pretend.noSeccomp = strstr(missing, "seccomp") != nullptr;
    }
    return serveRequest(probeCommands, pretend);
}
