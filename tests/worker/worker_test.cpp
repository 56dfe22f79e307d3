// The document engine's worker process: the real worker runs the commands,
// and a test build of it (probe_worker.cpp) shows from inside the confined
// process what it can and cannot do, and dies the ways a crash would.
#include "pages/page_ops.h"
#include "shared/failure.h"
#include "shared/files.h"
#include "testkit/testkit.h"
#include "worker/engine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace
{
const std::string savedAt = "操作完成，文件以保存在:\n";

// A listening socket, to see whether anything connected to it.
class Listener
{
  public:
    Listener(int family, const sockaddr *address, socklen_t size)
        : fd_(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
    {
        if (fd_ < 0 || bind(fd_, address, size) != 0 || listen(fd_, 4) != 0)
            ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    }
    ~Listener() { close(fd_); }
    int port() const
    {
        sockaddr_in bound{};
        socklen_t size = sizeof bound;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&bound), &size);
        return ntohs(bound.sin_port);
    }
    bool connected() const
    {
        const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0)
            close(peer);
        return peer >= 0;
    }

  private:
    int fd_;
};

// The probe's report: what=outcome for each line.
std::map<std::string, std::string> probe(Engine &engine, const TempDir &folder,
                                         const TempDir &outside)
{
    writeFile(folder / "input.pdf", "%PDF-1.4 input");
    writeFile(outside / "secret.txt", "the user's own");
    sockaddr_in tcp{};
    tcp.sin_family = AF_INET;
    tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const Listener network(AF_INET, reinterpret_cast<sockaddr *>(&tcp), sizeof tcp);
    sockaddr_un unix{};
    unix.sun_family = AF_UNIX;
    std::strncpy(unix.sun_path, (outside / "bus").c_str(), sizeof unix.sun_path - 1);
    const Listener bus(AF_UNIX, reinterpret_cast<sockaddr *>(&unix), sizeof unix);

    std::istringstream report(engine.run({"probe",
                                          {folder / "input.pdf", outside / "made-by-worker",
                                           outside / "secret.txt", outside / "bus"},
                                          network.port()}));
    std::map<std::string, std::string> outcomes;
    for (std::string line; std::getline(report, line);)
        outcomes[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    outcomes["tcp-listener"] = network.connected() ? "reached" : "not reached";
    outcomes["unix-listener"] = bus.connected() ? "reached" : "not reached";
    return outcomes;
}

// Sets an environment variable for as long as this lives.
struct Environment {
    Environment(const char *name, const std::string &value) : name(name)
    {
        setenv(name, value.c_str(), 1);
    }
    ~Environment() { unsetenv(name); }
    const char *name;
};

// The line of the command's failure.
std::string failureOf(Engine &engine, const Request &request)
{
    try {
        engine.run(request);
    } catch (const Failure &failure) {
        return failure.what();
    }
    return "no failure";
}

std::string line(Failure::Kind kind, const std::string &file, const std::string &detail)
{
    return Failure(kind, file, detail).what();
}
} // namespace

TEST(Worker, RunsEveryCommandAsTheOperationDoes)
{
    TempDir dir, other, photos;
    const std::string doc = dir / "文档.pdf";
    writeNumberedPdf(doc, 4);
    writeNumberedPdf(other / "b.pdf", 1, "B");
    // An entry that links to an image elsewhere is read where it leads.
    writePng(photos / "1.png", 20, 10, 0xFF0000);
    writePng(other / "linked.png", 10, 20, 0x00FF00);
    ASSERT_EQ(symlink((other / "linked.png").c_str(), (photos / "2.png").c_str()), 0);

    Engine engine;
    const struct {
        Request request;
        std::string message;
    } commands[] = {
        {{"split", {doc}, 2, 3}, "\n" + savedAt + dir / "文档(拆分).pdf"},
        {{"delete", {doc}, 2, 3}, "\n" + savedAt + dir / "文档(new).pdf"},
        {{"merge", {doc, other / "b.pdf"}}, savedAt + dir / "文档(合并).pdf"},
        {{"pdfToword", {doc}}, savedAt + dir / "文档.doc"},
        {{"PDF_Pic", {doc}, 4, 4}, "\n操作完成!\n"},
        {{"pic2pdf2", {photos.path() + "/*"}}, "\n" + savedAt + photos / "Image.pdf"},
    };
    for (const auto &c : commands)
        EXPECT_EQ(engine.run(c.request), c.message) << c.request.command;
    EXPECT_EQ(pageTexts(dir / "文档(拆分).pdf"), (std::vector<std::string>{"Page 2", "Page 3"}));
    EXPECT_EQ(pageTexts(dir / "文档(new).pdf"), (std::vector<std::string>{"Page 1", "Page 4"}));
    EXPECT_EQ(pageTexts(dir / "文档(合并).pdf").back(), "B 1");
    EXPECT_EQ(readFile(dir / "文档.doc").substr(0, 6), "Page 1");
    EXPECT_EQ(readImage(dir / "文档第4页.png").w, 1488);
    EXPECT_EQ(pageCount(photos / "Image.pdf"), 2);
    EXPECT_EQ(listFolder(other.path()), (std::vector<std::string>{"b.pdf", "linked.png"}));

    // A failure is the operation's own, word for word, told for the file.
    std::string inProcess;
    try {
        split(doc, 3, 9);
    } catch (const std::exception &e) {
        inProcess = e.what();
    }
    EXPECT_EQ(failureOf(engine, {"split", {doc}, 3, 9}),
              line(Failure::Kind::other, doc, inProcess));
    EXPECT_EQ(failureOf(engine, {"merge", {doc}}),
              line(Failure::Kind::other, doc, "the request for merge lacks a path"));
}

// The worker of the next command waits ahead of it; one that has died
// meanwhile is replaced, and the last one ends with the engine.
TEST(Worker, AWorkerStartedAheadIsReplacedIfItDiedAndEndsWithTheEngine)
{
    TempDir dir;
    writeNumberedPdf(dir / "a.pdf", 2);
    {
        Engine engine;
        engine.prepare();
        const std::vector<ChildProcess> ahead = childProcesses("korvimo-worker");
        ASSERT_EQ(ahead.size(), 1u);
        kill(ahead[0].pid, SIGKILL);
        while (childProcesses("korvimo-worker").at(0).state != 'Z')
            usleep(1000);
        EXPECT_EQ(engine.run({"split", {dir / "a.pdf"}, 2, 2}),
                  "\n" + savedAt + dir / "a(拆分).pdf");
        ASSERT_EQ(childProcesses("korvimo-worker").size(), 1u);
        EXPECT_NE(childProcesses("korvimo-worker")[0].pid, ahead[0].pid);
    }
    EXPECT_TRUE(childProcesses("korvimo-worker").empty());
}

TEST(ConfinedWorker, ReachesNothingBeyondItsCommand)
{
    TempDir folder, outside;
    Engine engine(KORVIMO_PROBE);
    testing::internal::CaptureStderr();
    auto outcome = probe(engine, folder, outside);
    const std::string missing = testing::internal::GetCapturedStderr();
    if (missing.find("runs without") != std::string::npos)
        GTEST_SKIP() << "this system cannot confine the worker: " << missing;

    // Its own input and output folder, as any command needs them.
    for (const char *allowed :
         {"read-input", "create-in-folder", "rename-in-folder", "remove-in-folder"})
        EXPECT_EQ(outcome[allowed], "ok") << allowed;
    // Nothing else of the file system; no network, no other program, no
    // other process.
    for (const char *refused :
         {"create-outside", "read-outside", "list-outside", "connect-tcp", "connect-unix",
          "new-namespace", "exec", "signal-window", "limit-window"})
        EXPECT_EQ(outcome[refused].substr(0, 8), "refused:") << refused << " " << outcome[refused];
    EXPECT_EQ(outcome["tcp-listener"], "not reached");
    EXPECT_EQ(outcome["unix-listener"], "not reached");
    EXPECT_EQ(listFolder(outside.path()), (std::vector<std::string>{"bus", "secret.txt"}));
    EXPECT_EQ(listFolder(folder.path()), std::vector<std::string>{"input.pdf"});

    // No core dump, no way back to one, no new privileges.
    EXPECT_EQ(outcome["dumpable"], "0");
    EXPECT_EQ(outcome["core-limit"], "0");
    EXPECT_EQ(outcome["no-new-privs"], "1");
#ifndef KORVIMO_SANITIZERS
    // Under the sanitizers, LeakSanitizer forks, traces and makes the
    // process dumpable at its end, and their shadow memory takes no limit.
    EXPECT_EQ(outcome["fork"].substr(0, 8), "refused:");
    EXPECT_EQ(outcome["become-dumpable"].substr(0, 8), "refused:");
    EXPECT_EQ(outcome["allocate-past-limit"].substr(0, 8), "refused:");
#endif
}

TEST(ConfinedWorker, AWorkerThatDiesIsAFailedCommand)
{
    TempDir dir;
    const std::string doc = dir / "a.pdf";
    writeNumberedPdf(doc, 2);
    // The temporary file of another run at work, which holds it: it stays.
    writeFile(dir / ".korvimo-b.pdf-Other1", "someone else's");
    const FileDescriptor other(open((dir / ".korvimo-b.pdf-Other1").c_str(), O_RDONLY));
    ASSERT_EQ(flock(other.fd, LOCK_EX | LOCK_NB), 0);
    Engine engine(KORVIMO_PROBE);
    using Kind = Failure::Kind;
    const struct {
        const char *command;
        std::string failure;
    } deaths[] = {
        {"crash", line(Kind::engineCrashed, doc, "信号 11，SIGSEGV")},
        {"exit", line(Kind::engineExited, doc, "退出状态 3")},
        {"garble", line(Kind::engineGarbled, doc, "")},
        {"late", line(Kind::engineAfterAnswer, doc, "退出状态 5")},
    };
    for (const auto &death : deaths) {
        EXPECT_EQ(failureOf(engine, {death.command, {doc}}), death.failure);
        // The hidden temporary file that the worker left is gone.
        EXPECT_EQ(listFolder(dir.path()),
                  (std::vector<std::string>{".korvimo-b.pdf-Other1", "a.pdf"}));
    }
    // The next command works.
    EXPECT_EQ(engine.run({"split", {doc}, 2, 2}), "\n" + savedAt + dir / "a(拆分).pdf");
}

TEST(ConfinedWorker, WithoutLandlockOrSeccompItSaysSoOnceAndStillRuns)
{
    for (const std::string missing : {"landlock", "seccomp", "landlock,seccomp"}) {
        SCOPED_TRACE(missing);
        const Environment pretend("KORVIMO_PRETEND_MISSING", missing);
        TempDir dir, outside;
        writeNumberedPdf(dir / "a.pdf", 3);
        Engine engine(KORVIMO_PROBE);
        testing::internal::CaptureStderr();
        EXPECT_EQ(engine.run({"split", {dir / "a.pdf"}, 1, 2}),
                  "\n" + savedAt + dir / "a(拆分).pdf");
        EXPECT_EQ(engine.run({"delete", {dir / "a.pdf"}, 1, 1}),
                  "\n" + savedAt + dir / "a(new).pdf");
        EXPECT_NE(failureOf(engine, {"crash", {dir / "a.pdf"}}).find("信号 11"), std::string::npos);
        const std::string said = testing::internal::GetCapturedStderr();

        // One line, naming what is missing.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_EQ(said.find("without Landlock") != std::string::npos,
                  missing.find("landlock") != std::string::npos);
        EXPECT_EQ(said.find("without seccomp") != std::string::npos,
                  missing.find("seccomp") != std::string::npos);
        EXPECT_EQ(pageCount(dir / "a(new).pdf"), 2);

        // What is left still holds: Landlock refuses programs, seccomp the
        // network; and what is missing is really gone.
        if (missing == "landlock") {
            auto outcome = probe(engine, dir, outside);
            EXPECT_EQ(outcome["create-outside"], "ok");
            EXPECT_EQ(outcome["connect-tcp"].substr(0, 8), "refused:");
            EXPECT_EQ(outcome["exec"].substr(0, 8), "refused:");
            EXPECT_EQ(outcome["signal-window"].substr(0, 8), "refused:");
        } else if (missing == "seccomp") {
            auto outcome = probe(engine, dir, outside);
            EXPECT_EQ(outcome["fork"], "ok");
            EXPECT_EQ(outcome["create-outside"].substr(0, 8), "refused:");
            EXPECT_EQ(outcome["exec"].substr(0, 8), "refused:");
        }
    }
}
