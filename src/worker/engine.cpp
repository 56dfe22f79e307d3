// Starting a worker for one command, waiting for it, and reading its answer;
// a worker that dies is a failed command whose leftovers are cleared away.
#include "worker/engine.h"

#include "shared/files.h"
#include "shared/modules.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

extern char **environ;

namespace
{
// A pipe whose ends are closed on exec, and neither of them standard input,
// output or error, so that the worker's descriptors can be set from them in
// any order.
struct Pipe {
    FileDescriptor read, write;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(),
                                    "cannot start the document engine");
        read.fd = fds[0];
        write.fd = fds[1];
        for (FileDescriptor *end : {&read, &write})
            if (end->fd < 3)
                end->reset(fcntl(end->fd, F_DUPFD_CLOEXEC, 3));
        if (read.fd < 0 || write.fd < 0)
            throw std::system_error(errno, std::generic_category(),
                                    "cannot start the document engine");
    }
};

// Fills `pipe` with the whole request and closes its writing end: the worker
// reads it to its end, and this process never writes to a pipe whose reader
// may be gone.
void sendRequest(Pipe &pipe, const Request &request)
{
    const std::string bytes = encodeRequest(request);
    if (bytes.size() > 65536)
        fcntl(pipe.write.fd, F_SETPIPE_SZ, int(bytes.size()));
    fcntl(pipe.write.fd, F_SETFL, O_NONBLOCK);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(pipe.write.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("cannot start the document engine: the request is too long");
        done += std::size_t(n);
    }
    pipe.write.reset();
}

// Starts `program` with the request on its standard input and the answers'
// pipe as its descriptor 3, its other descriptors but standard output and
// error closed, and every signal as a new program has it.
pid_t spawn(const std::string &program, int request, int answers)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, request, 0);
    posix_spawn_file_actions_adddup2(&actions, answers, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char name[] = "korvimo-worker";
    char *argv[] = {name, nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::system_error(error, std::generic_category(),
                                "cannot start the document engine " + program);
    return pid;
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}
} // namespace

std::string Engine::run(const Request &request)
{
    if (program_.empty())
        program_ = privateFile("korvimo-worker");
    if (program_.empty())
        throw std::runtime_error("cannot start the document engine: korvimo-worker is not along "
                                 "the program's library path");
    const std::string folder = outputFolder(request);
    const std::set<std::string> earlier = temporaryFiles(folder);

    Pipe input, answers;
    sendRequest(input, request);
    const pid_t pid = spawn(program_, input.read.fd, answers.write.fd);
    input.read.reset();
    answers.write.reset();

    // Answers until the last one, or until the worker's end closes the pipe.
    std::string bytes;
    Answer last{Answer::notice, {}};
    bool garbled = false;
    for (char buffer[4096]; last.kind == Answer::notice && !garbled;) {
        const ssize_t n = read(answers.read.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, std::size_t(n));
        try {
            Answer answer;
            while (last.kind == Answer::notice && takeAnswer(bytes, answer)) {
                if (answer.kind != Answer::notice)
                    last = std::move(answer);
                else if (notices_.insert(answer.text).second)
                    std::fprintf(stderr, "korvimo: %s\n", answer.text.c_str());
            }
        } catch (const std::invalid_argument &) {
            garbled = true;
            kill(pid, SIGKILL);
        }
    }
    const int status = waitFor(pid);

    if (WIFEXITED(status) && last.kind == Answer::done)
        return last.text;
    if (WIFEXITED(status) && last.kind == Answer::failed)
        throw std::runtime_error(last.text);
    removeTemporaryFiles(folder, earlier);
    const std::string target = " while working on " + describeTarget(request);
    if (garbled)
        throw std::runtime_error("the document engine gave an answer that the window cannot read" +
                                 target);
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char *name = sigabbrev_np(signal);
        throw std::runtime_error(
            "the document engine stopped with signal " + std::to_string(signal) +
            (name ? std::string(" (SIG") + name + ")" : std::string()) + target);
    }
    throw std::runtime_error("the document engine ended without an answer (exit status " +
                             std::to_string(WEXITSTATUS(status)) + ")" + target);
}
