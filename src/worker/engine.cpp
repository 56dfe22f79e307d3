// Starting a worker for each command ahead of it, handing it the request,
// waiting for it and reading its answer; a worker that dies is a failed
// command whose leftovers are cleared away.
#include "worker/engine.h"

#include "shared/failure.h"
#include "shared/files.h"
#include "shared/modules.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <utility>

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
            throw Failure(Failure::Kind::engineStart, {}, strerror(errno));
        read.fd = fds[0];
        write.fd = fds[1];
        for (FileDescriptor *end : {&read, &write})
            if (end->fd < 3)
                end->reset(fcntl(end->fd, F_DUPFD_CLOEXEC, 3));
        if (read.fd < 0 || write.fd < 0)
            throw Failure(Failure::Kind::engineStart, {}, strerror(errno));
    }
};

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
        throw Failure(Failure::Kind::engineStart, program, strerror(error));
    return pid;
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Hands the request to the worker, whose reading end of `pipe` is open
// unless it has died meanwhile; then closes `pipe`, which ends the request.
// A worker that has died must not take the window with it: the broken
// pipe's signal is held while writing, and taken back.
void sendRequest(FileDescriptor &pipe, const Request &request)
{
    const std::string bytes = encodeRequest(request);
    if (bytes.size() > 65536)
        fcntl(pipe.fd, F_SETPIPE_SZ, int(bytes.size()));
    sigset_t brokenPipe, held;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, &held);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(pipe.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const timespec now{};
            if (errno == EPIPE)
                sigtimedwait(&brokenPipe, nullptr, &now);
            break;
        }
        done += std::size_t(n);
    }
    pthread_sigmask(SIG_SETMASK, &held, nullptr);
    pipe.reset();
}
} // namespace

// A started worker that waits for its request or works on it.
struct Engine::Worker {
    pid_t pid = -1;
    FileDescriptor request, answers;
    Worker() = default;
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    // A worker that was not waited for is ended.
    ~Worker()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitFor(pid);
        }
    }
};

static std::unique_ptr<Engine::Worker> start(const std::string &program)
{
    if (program.empty())
        throw Failure(Failure::Kind::engineMissing);
    Pipe input, answers;
    auto worker = std::make_unique<Engine::Worker>();
    worker->pid = spawn(program, input.read.fd, answers.write.fd);
    worker->request.reset(std::exchange(input.write.fd, -1));
    worker->answers.reset(std::exchange(answers.read.fd, -1));
    return worker;
}

Engine::Engine() : program_(privateFile("korvimo-worker")) {}

Engine::Engine(std::string program) : program_(std::move(program)) {}

Engine::~Engine() = default;

void Engine::prepare() noexcept
{
    if (next_)
        return;
    try {
        next_ = start(program_);
    } catch (const std::exception &) {
    }
}

std::string Engine::run(const Request &request)
{
    std::unique_ptr<Worker> worker = std::move(next_);
    // One started in advance that has ended since (killed, say) is replaced.
    if (worker && waitpid(worker->pid, nullptr, WNOHANG) != 0) {
        worker->pid = -1;
        worker.reset();
    }
    if (!worker)
        worker = start(program_);
    // However this command ends, the next one's worker starts loading.
    struct Next {
        Engine &engine;
        ~Next() { engine.prepare(); }
    } next{*this};
    return wait(*worker, request);
}

std::string Engine::wait(Worker &worker, const Request &request)
{
    sendRequest(worker.request, request);

    // Answers until the last one, or until the worker's end closes the pipe.
    std::string bytes;
    Answer last{Answer::notice, {}};
    bool garbled = false;
    for (char buffer[4096]; last.kind == Answer::notice && !garbled;) {
        const ssize_t n = read(worker.answers.fd, buffer, sizeof buffer);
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
            kill(worker.pid, SIGKILL);
        }
    }
    const int status = waitFor(std::exchange(worker.pid, -1));

    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && last.kind == Answer::done)
        return last.text;
    using Kind = Failure::Kind;
    const std::string target = describeTarget(request);
    if (WIFEXITED(status) && last.kind == Answer::failed) {
        if (std::optional<Failure> failure = decodeFailure(last.text))
            throw *failure;
        throw Failure(Kind::other, target, last.text);
    }
    removeStaleTemporaryFiles(outputFolder(request));
    if (garbled)
        throw Failure(Kind::engineGarbled, target);
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char *name = sigabbrev_np(signal);
        throw Failure(signal == SIGKILL ? Kind::engineKilled : Kind::engineCrashed, target,
                      "信号 " + std::to_string(signal) +
                          (name ? std::string("，SIG") + name : std::string()));
    }
    throw Failure(last.kind == Answer::done ? Kind::engineAfterAnswer : Kind::engineExited, target,
                  "退出状态 " + std::to_string(WEXITSTATUS(status)));
}
