// Starting a worker for each command ahead of it, handing it the request,
// waiting for it and reading its answers, putting its outputs in place; a
// worker that dies or stalls is a failed command whose leftovers are cleared
// away.
#include "worker/engine.h"

#include "shared/failure.h"
#include "shared/files.h"
#include "shared/modules.h"
#include "worker/outputs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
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
// error closed, every signal as a new program has it, and in a session of
// its own, away from the window's terminal.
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
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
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

// Hands the request to the worker, whose reading end of `pipe` is open
// unless it has died meanwhile; then closes `pipe`, which ends the request.
// A worker that has died must not take the window with it: the broken
// pipe's signal is held while writing, and taken back.
void sendRequest(FileDescriptor &pipe, const Request &request, const WorkFolder &folder)
{
    const std::string bytes = encodeRequest(request, folder);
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

using Clock = std::chrono::steady_clock;

// Waits until `fd` can be read or `deadline` comes; false if it came first.
static bool readableBefore(int fd, Clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd wanted{fd, POLLIN, 0};
        const int n = poll(&wanted, 1, int(std::clamp<long long>(left, 0, INT_MAX)));
        if (n > 0 || (n < 0 && errno != EINTR))
            return true; // the read says what came
        if (n == 0 && left <= 0)
            return false;
    }
}

// A started worker that waits for its request or works on it.
struct Engine::Worker {
    pid_t pid = -1;
    // Readable once the process has ended; -1 on kernels older than 5.3.
    FileDescriptor ended;
    FileDescriptor request, answers;
    Worker() = default;
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    // A worker that was not waited for is ended.
    ~Worker()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            int status;
            reap(Clock::now() + std::chrono::seconds(5), status);
        }
    }

    // Waits for the process to end until `deadline`: true once it has, with
    // its status in `status` (0 if it was not this process's to wait for).
    bool reap(Clock::time_point deadline, int &status)
    {
        for (;;) {
            status = 0;
            const pid_t got = waitpid(pid, &status, WNOHANG);
            if (got == pid || (got < 0 && errno != EINTR)) {
                pid = -1;
                return true;
            }
            if (Clock::now() >= deadline)
                return false;
            if (ended.fd >= 0)
                readableBefore(ended.fd, deadline);
            else
                usleep(2000);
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
    worker->ended.reset(int(syscall(SYS_pidfd_open, worker->pid, 0)));
    worker->request.reset(std::exchange(input.write.fd, -1));
    worker->answers.reset(std::exchange(answers.read.fd, -1));
    return worker;
}

Engine::Engine() : program_(privateFile("korvimo-worker")) {}

Engine::Engine(std::string program, WorkerLimits limits)
    : program_(std::move(program)), limits_(limits)
{
}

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
    std::erase_if(ending_, [](const std::unique_ptr<Worker> &worker) {
        int status;
        return worker->reap(Clock::now(), status);
    });
    std::unique_ptr<Worker> worker = std::move(next_);
    // One started in advance that has ended since (killed, say) is replaced.
    if (worker && waitpid(worker->pid, nullptr, WNOHANG) != 0) {
        worker->pid = -1;
        worker.reset();
    }
    if (!worker)
        worker = start(program_);
    // However this command ends, the next one's worker starts loading, once
    // this one's private folder is gone.
    struct Next {
        Engine &engine;
        ~Next() { engine.prepare(); }
    } next{*this};
    // A command without a path fails before it writes anything: it gets no
    // folder.
    const std::string folder = outputFolder(request);
    std::optional<PrivateFolder> staging;
    if (request.paths.empty() || request.paths.front().empty()) {
        staging.emplace(PrivateFolder::None{ENOENT});
    } else {
        removeStalePrivateFolders(folder);
        staging.emplace(folder);
    }
    return wait(*worker, request, *staging);
}

// What one command's notices have shown and left out.
struct Engine::Shown {
    std::size_t shown = 0;
    std::size_t leftOut = 0;
};

// A notice as one line of at most `bytes` bytes (and "…"), cut between
// characters.
static std::string oneLine(std::string text, std::size_t bytes)
{
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    if (text.size() <= bytes)
        return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end) + "…";
}

void Engine::show(const std::string &notice, Shown &shown)
{
    const std::string line = oneLine(notice, limits_.noticeBytes);
    if (notices_.contains(line))
        return;
    if (shown.shown >= limits_.notices) {
        ++shown.leftOut;
        return;
    }
    ++shown.shown;
    std::fprintf(stderr, "korvimo: %s\n", line.c_str());
    // Each is said once while the window lives, as far as memory allows.
    if (notices_.size() < 256)
        notices_.insert(line);
}

std::string Engine::wait(Worker &worker, const Request &request, const PrivateFolder &staging)
{
    sendRequest(worker.request, request, {staging.path(), staging.error()});
    using Kind = Failure::Kind;
    const std::string target = describeTarget(request);

    // Answers until the last one, or until the worker's end closes the pipe;
    // or until something the window cannot take, or the worker stalls.
    enum class Stop { no, garbled, stalled, misplaced };
    Stop stop = Stop::no;
    std::optional<Failure> misplaced;
    Shown shown;
    std::string bytes;
    Answer last{Answer::notice, {}};
    auto working = [&] {
        return stop == Stop::no && last.kind != Answer::done && last.kind != Answer::failed;
    };
    Clock::time_point deadline = Clock::now() + limits_.stall;
    for (char buffer[4096]; working();) {
        if (!readableBefore(worker.answers.fd, deadline)) {
            stop = Stop::stalled;
            break;
        }
        const ssize_t n = read(worker.answers.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, std::size_t(n));
        try {
            Answer answer;
            while (working() && takeAnswer(bytes, answer)) {
                deadline = Clock::now() + limits_.stall;
                std::string name, output;
                if (answer.kind == Answer::notice) {
                    show(answer.text, shown);
                } else if (answer.kind == Answer::output) {
                    if (!readOutput(answer.text, name, output)) {
                        stop = Stop::garbled;
                        break;
                    }
                    if (!writesOutput(request, output)) {
                        stop = Stop::misplaced;
                        misplaced.emplace(Kind::engineForged, target, output);
                        break;
                    }
                    try {
                        staging.putInPlace(name, output);
                    } catch (const Failure &failure) {
                        stop = Stop::misplaced;
                        misplaced.emplace(failure);
                    }
                } else if (answer.kind != Answer::progress) {
                    last = std::move(answer);
                }
            }
        } catch (const std::invalid_argument &) {
            stop = Stop::garbled;
        }
    }
    if (stop != Stop::no)
        kill(worker.pid, SIGKILL);
    // A worker ends once it has answered; one that does not is ended too.
    int status = 0;
    if (!worker.reap(stop == Stop::no ? deadline : Clock::now(), status)) {
        if (stop == Stop::no)
            stop = Stop::stalled;
        kill(worker.pid, SIGKILL);
        if (!worker.reap(Clock::now() + std::chrono::seconds(5), status)) {
            // Stuck in the kernel (a file system that does not answer): it
            // dies when it comes back, and is waited for then.
            auto stuck = std::make_unique<Worker>();
            stuck->pid = std::exchange(worker.pid, -1);
            stuck->ended.reset(std::exchange(worker.ended.fd, -1));
            ending_.push_back(std::move(stuck));
        }
    }
    if (shown.leftOut)
        std::fprintf(stderr, "korvimo: 文档引擎还有 %zu 条提示没有显示\n", shown.leftOut);

    if (stop == Stop::no && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        last.kind == Answer::done)
        return last.text;
    if (stop == Stop::no && WIFEXITED(status) && last.kind == Answer::failed) {
        if (std::optional<Failure> failure = decodeFailure(last.text))
            throw *failure;
        throw Failure(Kind::other, target, last.text);
    }
    removeStaleTemporaryFiles(outputFolder(request));
    if (misplaced)
        throw *misplaced;
    if (stop == Stop::garbled)
        throw Failure(Kind::engineGarbled, target);
    if (stop == Stop::stalled)
        throw Failure(Kind::engineStalled, target,
                      std::to_string(
                          std::chrono::duration_cast<std::chrono::seconds>(limits_.stall).count()) +
                          " 秒");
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
