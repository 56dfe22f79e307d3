// The document engine's worker process: the real worker runs the commands,
// and a test build of it (probe_worker.cpp) shows from inside the confined
// process what it can and cannot do, and dies the ways a crash would.
#include "convert/conversions.h"
#include "pages/page_ops.h"
#include "pdf/failures.h"
#include "shared/failure.h"
#include "shared/files.h"
#include "testkit/scans.h"
#include "testkit/testkit.h"
#include "worker/engine.h"

#include <gtest/gtest.h>

#include "shared/modules.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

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
std::map<std::string, std::string> outcomes(const std::string &report)
{
    std::istringstream lines(report);
    std::map<std::string, std::string> found;
    for (std::string line; std::getline(lines, line);)
        found[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    return found;
}

// The probe run by a window that was started from a terminal, in the
// folder `cwd`, with an empty element in its library path: a process of
// this one's, which reports the probe's outcomes and then its own state.
std::map<std::string, std::string> probeAsWindow(const std::string &program, const Request &request,
                                                 const std::string &cwd)
{
    int report[2];
    if (pipe(report) != 0)
        return {};
    const pid_t window = fork();
    if (window == 0) {
        close(report[0]);
        std::string said;
        const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
        int typed = -1;
        if (setsid() > 0 && terminal >= 0 && grantpt(terminal) == 0 && unlockpt(terminal) == 0) {
            // The first terminal that a session leader opens is its own.
            const int own = open(ptsname(terminal), O_RDWR);
            dup2(own, 1);
            dup2(own, 2);
            if (chdir(cwd.c_str()) == 0 && setenv("LD_LIBRARY_PATH", "/no/such/lib:", 1) == 0) {
                try {
                    Engine engine(program);
                    said = engine.run(request);
                } catch (const std::exception &e) {
                    said = std::string("failed=") + e.what() + "\n";
                }
            }
            ioctl(own, FIONREAD, &typed);
        }
        cpu_set_t cpus;
        sched_getaffinity(0, sizeof cpus, &cpus);
        said += "window-policy=" + std::to_string(sched_getscheduler(0)) +
                "\nwindow-cpus=" + std::to_string(CPU_COUNT(&cpus)) +
                "\nwindow-nice=" + std::to_string(getpriority(PRIO_PROCESS, 0)) +
                "\nwindow-io-priority=" + std::to_string(syscall(SYS_ioprio_get, 1, 0)) +
                "\ntyped-into-terminal=" + std::to_string(typed) + "\n";
        for (std::size_t done = 0; done < said.size();) {
            const ssize_t n = write(report[1], said.data() + done, said.size() - done);
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
        _exit(0);
    }
    close(report[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, std::size_t(n));
    close(report[0]);
    waitpid(window, nullptr, 0);
    return outcomes(said);
}

// The same probe as a test's own window runs it.
std::map<std::string, std::string> probe(Engine &engine, const TempDir &folder,
                                         const TempDir &outside)
{
    writeFile(folder / "input.pdf", "%PDF-1.4 input");
    // (no port to connect to, no segment to attach)
    return outcomes(engine.run({"probe", {folder / "input.pdf", outside.path() + "/"}, 0, -1}));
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
}

// The line of the failure of `request` run by the operation itself in this
// process, as the worker tells it.
std::string operationFailure(const Request &r)
{
    try {
        if (r.command == "split")
            split(r.paths[0], r.first, r.last);
        else if (r.command == "delete")
            delete_(r.paths[0], r.first, r.last);
        else if (r.command == "merge")
            merge(r.paths[0], r.paths[1]);
        else if (r.command == "pdfToword")
            pdfToword(r.paths[0]);
        else if (r.command == "PDF_Pic")
            PDF_Pic(r.paths[0], r.first, r.last);
        else
            pic2pdf2(r.paths[0]);
    } catch (...) {
        return failureOf(std::current_exception(), describeTarget(r)).what();
    }
    return "no failure";
}

// Each way a command is refused is one line of plain Chinese that names the
// file, the same through the worker as from the operation itself; and the
// inputs and the folder are left as they were. Where MuPDF's or qpdf's words
// follow, only the Chinese before them is checked.
TEST(Worker, EachRefusalIsOneLineInChinese)
{
    TempDir dir;
    const std::string doc = dir / "报告.pdf";
    writeNumberedPdf(doc, 4);
    writeFile(dir / "损坏.pdf", "%PDF-1.7\nnothing that is an object\n%%EOF\n");
    writeProtectedPdf(dir / "加密.pdf", 2, "user", "owner");
    writeFile(dir / "空.pdf", "");
    writeFile(dir / "清单.pdf", "Shopping: milk, eggs, bread.\n");
    writeNumberedPdf(dir / "纪要.doc", 1);
    fs::create_directory(dir / "文件夹.pdf");
    // Readable by its owner alone: as root too, since the worker drops root's
    // rights (the operation in this process keeps them).
    writeNumberedPdf(dir / "私密.pdf", 1);
    chmod((dir / "私密.pdf").c_str(), 0600);
    const bool root = geteuid() == 0;
    TempDir empty;
    if (root)
        ASSERT_EQ(chown((dir / "私密.pdf").c_str(), 65534, 65534), 0);
    else
        chmod((dir / "私密.pdf").c_str(), 0);

    const struct {
        Request request;
        std::string line;
        bool alsoInProcess = true;
    } cases[] = {
        {{"split", {dir / "损坏.pdf"}, 1, 1}, "无法打开 损坏.pdf：文件已损坏，也无法修复（"},
        {{"pdfToword", {dir / "加密.pdf"}}, "加密.pdf 有密码保护，无法打开：请先去掉密码再试"},
        {{"merge", {doc, dir / "空.pdf"}}, "无法打开 空.pdf：这是一个空文件"},
        {{"PDF_Pic", {dir / "清单.pdf"}, 1, 1}, "无法打开 清单.pdf：这不是 PDF 文件（"},
        {{"delete", {dir / "没有.pdf"}, 1, 1}, "无法打开 没有.pdf：文件不存在，可能已被移动或删除"},
        {{"split", {dir / "文件夹.pdf"}, 1, 1}, "无法打开 文件夹.pdf：这是一个文件夹，不是文件"},
        {{"split", {dir / "私密.pdf"}, 1, 1}, "无法打开 私密.pdf：没有读取它的权限", !root},
        {{"delete", {""}, 1, 1}, "没有选择文件：请重新点击按钮，选择一个文件"},
        {{"split", {doc}, 3, 9},
         "报告.pdf 只有 4 页，第 3 至 9 页超出范围：请输入 1 到 4 之间的页码"},
        {{"delete", {doc}, 0, 0}, "报告.pdf 只有 4 页，第 0 页超出范围：请输入 1 到 4 之间的页码"},
        {{"split", {doc}, 3, 2}, "起始页 3 大于终止页 2：请重新输入页码"},
        {{"delete", {doc}, 1, 4}, "不能删除 报告.pdf 的全部 4 页：新文件中至少要留下一页"},
        {{"pdfToword", {dir / "纪要.doc"}},
         "无法导出 纪要.doc 的文字：导出的文件与它同名，会覆盖它，请先给文件改名再试"},
        {{"pic2pdf2", {empty.path() + "/*"}},
         empty.path() + " 中没有可以转换的文件：请把图片放进这个文件夹后再试"},
        {{"merge", {doc}},
         "文档引擎无法读取窗口发来的命令，命令没有执行：Korvimo 可能没有装全，请重新安装（the "
         "request for merge lacks a path）",
         false},
    };
    const std::vector<std::string> before = listFolder(dir.path());
    Engine engine;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request.command + " " + c.request.paths[0]);
        const std::string said = failureOf(engine, c.request);
        if (c.line.ends_with("（")) {
            EXPECT_EQ(said.substr(0, c.line.size()), c.line);
            EXPECT_EQ(said.find('\n'), std::string::npos);
        } else {
            EXPECT_EQ(said, c.line);
        }
        if (c.alsoInProcess) {
            EXPECT_EQ(operationFailure(c.request), said);
        }
        EXPECT_EQ(listFolder(dir.path()), before);
    }
}

// An output that cannot be written is told by its folder and its name: on a
// read-only disk, on a full one.
TEST(Worker, AnOutputThatCannotBeWrittenIsToldByItsFolder)
{
    SmallDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a small file system here";
    const std::string doc = disk.path() + "/报告.pdf";
    writeNumberedPdf(doc, 40);
    Engine engine;
    // Room for less than the merged file, which holds the document's pages
    // twice.
    struct statvfs room;
    ASSERT_EQ(statvfs(disk.path().c_str(), &room), 0);
    const std::size_t size = std::size_t(fs::file_size(doc));
    writeFile(disk.path() + "/filler", std::string(room.f_bavail * room.f_frsize - size / 4, 'x'));
    const std::string full =
        "无法在 " + disk.path() + " 中写入 报告(合并).pdf：磁盘空间不足，请腾出一些空间后再试";
    EXPECT_EQ(failureOf(engine, {"merge", {doc, doc}}), full);
    EXPECT_EQ(operationFailure({"merge", {doc, doc}}), full);
    EXPECT_EQ(listFolder(disk.path()), (std::vector<std::string>{"filler", "报告.pdf"}));

    ASSERT_TRUE(disk.makeReadOnly());
    const std::string readOnly = "无法在 " + disk.path() + " 中写入 报告(拆分).pdf：这是只读的磁盘";
    EXPECT_EQ(failureOf(engine, {"split", {doc}, 1, 1}), readOnly);
    EXPECT_EQ(operationFailure({"split", {doc}, 1, 1}), readOnly);
}

// What a failed command keeps, the worker puts in place as the operation
// does: the text and the images of the pages before the one that failed;
// an earlier output of a command that failed before its end stays whole.
TEST(Worker, AFailedCommandKeepsWhatTheOperationKeeps)
{
    TempDir dir;
    const std::string doc = dir / "a.pdf";
    writeNumberedPdf(doc, 4);
    breakPage(doc, 3);
    writeFile(dir / "a(拆分).pdf", "earlier");
    Engine engine;
    for (const Request &request : {Request{"pdfToword", {doc}}, Request{"PDF_Pic", {doc}, 1, 4},
                                   Request{"split", {doc}, 1, 9}})
        EXPECT_NE(failureOf(engine, request), "no failure") << request.command;
    EXPECT_EQ(readFile(dir / "a.doc").substr(0, 6), "Page 1");
    EXPECT_NE(readFile(dir / "a.doc").find("Page 2"), std::string::npos);
    EXPECT_EQ(readFile(dir / "a.doc").find("Page 4"), std::string::npos);
    EXPECT_EQ(readFile(dir / "a(拆分).pdf"), "earlier");
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"a(拆分).pdf", "a.doc", "a.pdf",
                                                                "a第1页.png", "a第2页.png"}));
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

// The confinement, with the kernel's Landlock and with that of older kernels.
struct Probe {
    const char *landlock;
    const char *program;
};
void PrintTo(const Probe &probe, std::ostream *out)
{
    *out << probe.landlock;
}
class Confinement : public testing::TestWithParam<Probe>
{
};
INSTANTIATE_TEST_SUITE_P(Landlock, Confinement,
                         testing::Values(Probe{"kernel", KORVIMO_PROBE_ABI0},
                                         Probe{"abi1", KORVIMO_PROBE_ABI1},
                                         Probe{"abi2", KORVIMO_PROBE_ABI2},
                                         Probe{"abi3", KORVIMO_PROBE_ABI3}),
                         [](const auto &info) { return std::string(info.param.landlock); });

// Everything that code which a crafted file got running in the worker tries
// fails, confined as a command of one input and as images to PDF: the window
// started from a terminal, the worker's input beside the user's own files,
// with a link to a folder among the images.
TEST_P(Confinement, ReachesNothingBeyondItsCommand)
{
    if (syscall(SYS_landlock_create_ruleset, nullptr, 0, 1) < 1)
        GTEST_SKIP() << "this system cannot confine the worker with Landlock";
    TempDir folder, outside;
    writeFile(folder / "input.pdf", "%PDF-1.4 input");
    writePng(folder / "1.png", 4, 4, 0xFF0000);
    writeFile(folder / "bashrc", "the user's own");
    ASSERT_EQ(mkdir((folder / "sub").c_str(), 0755), 0);
    writeFile(folder / "sub/inner.txt", "beside");
    ASSERT_EQ(symlink(outside.path().c_str(), (folder / "photos").c_str()), 0);
    writeFile(outside / "secret.txt", "the user's own");
    const std::vector<std::string> before = listFolder(folder.path());
    const std::string png = readFile(folder / "1.png");

    sockaddr_in tcp{};
    tcp.sin_family = AF_INET;
    tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const Listener network(AF_INET, reinterpret_cast<sockaddr *>(&tcp), sizeof tcp);
    sockaddr_un unix{};
    unix.sun_family = AF_UNIX;
    std::strncpy(unix.sun_path, (outside / "bus").c_str(), sizeof unix.sun_path - 1);
    const Listener bus(AF_UNIX, reinterpret_cast<sockaddr *>(&unix), sizeof unix);
    // A private segment of the window's, as X11 clients keep images in.
    const int segment = shmget(IPC_PRIVATE, 4096, 0600);
    ASSERT_GE(segment, 0);
    char *memory = static_cast<char *>(shmat(segment, nullptr, 0));
    shmctl(segment, IPC_RMID, nullptr);
    std::strcpy(memory, "the window's own");
    cpu_set_t cpus;
    sched_getaffinity(0, sizeof cpus, &cpus);

    for (const bool images : {false, true}) {
        SCOPED_TRACE(images ? "images to PDF" : "one input");
        const Request request = images ? Request{"pic2pdf2",
                                                 {folder.path() + "/*", outside.path() + "/"},
                                                 network.port(),
                                                 segment}
                                       : Request{"probe",
                                                 {folder / "input.pdf", outside.path() + "/"},
                                                 network.port(),
                                                 segment};
        auto outcome = probeAsWindow(GetParam().program, request, outside.path());
        ASSERT_FALSE(outcome.contains("failed")) << outcome["failed"];

        for (const char *allowed : {"read-input", "read-own-io", "write-private"})
            EXPECT_EQ(outcome[allowed], "ok") << allowed;
        std::vector<std::string> refused = {"create-beside-input",
                                            "append-beside-input",
                                            "truncate-input",
                                            "rename-beside-input",
                                            "remove-beside-input",
                                            "chmod-input",
                                            "touch-input",
                                            "read-outside",
                                            "read-current",
                                            "read-through-cwd",
                                            "list-outside",
                                            "read-shadow",
                                            "read-passwd",
                                            "connect-tcp",
                                            "connect-unix",
                                            "socketpair",
                                            "socket-netlink",
                                            "attach-window-memory",
                                            "new-shared-memory",
                                            "new-message-queue",
                                            "new-semaphore",
                                            "signal-window",
                                            "signal-group",
                                            "signal-everyone",
                                            "queue-signal-window",
                                            "pidfd-window",
                                            "owner-window",
                                            "owner-ex-window",
                                            "signal-on-input",
                                            "async-input",
                                            "ioctl-async",
                                            "ioctl-owner",
                                            "schedule-window",
                                            "pin-window",
                                            "nice-window",
                                            "nice-window-group",
                                            "io-priority-window",
                                            "limit-window",
                                            "outlive-window",
                                            "type-into-stderr",
                                            "open-terminal",
                                            "new-namespace",
                                            "exec"};
        if (images)
            refused.insert(refused.end(), {"read-through-folder-link", "read-in-subfolder"});
#ifndef KORVIMO_SANITIZERS
        // Under the sanitizers, LeakSanitizer forks, traces and makes the
        // process dumpable at its end, and their shadow memory takes no limit.
        refused.insert(refused.end(), {"fork", "become-dumpable", "allocate-past-limit"});
#endif
        for (const std::string &what : refused)
            EXPECT_EQ(outcome[what].substr(0, 8), "refused:") << what << " " << outcome[what];
        std::map<std::string, std::string> state = {
            {"session-leader", "1"},
            {"capabilities", "none"},
            {"dumpable", "0"},
            {"core-limit", "0"},
            {"no-new-privs", "1"},
            {"window-policy", "0"},
            {"window-nice", std::to_string(getpriority(PRIO_PROCESS, 0))},
            {"window-cpus", std::to_string(CPU_COUNT(&cpus))},
            {"window-io-priority", std::to_string(syscall(SYS_ioprio_get, 1, 0))},
            {"typed-into-terminal", "0"}};
#ifndef KORVIMO_SANITIZERS
        // (The sanitizers' reports keep the window's error output, here a
        // terminal.)
        state["terminal"] = "none";
#endif
        for (const auto &[what, wanted] : state)
            EXPECT_EQ(outcome[what], wanted) << what;

        EXPECT_EQ(network.connected() ? "reached" : "not reached", std::string("not reached"));
        EXPECT_EQ(bus.connected() ? "reached" : "not reached", std::string("not reached"));
        EXPECT_STREQ(memory, "the window's own");
        EXPECT_EQ(listFolder(folder.path()), before);
        EXPECT_EQ(listFolder(outside.path()), (std::vector<std::string>{"bus", "secret.txt"}));
        EXPECT_EQ(readFile(folder / "bashrc"), "the user's own");
        EXPECT_EQ(readFile(folder / "input.pdf"), "%PDF-1.4 input");
        EXPECT_EQ(readFile(folder / "1.png"), png);
    }
    shmdt(memory);
}

TEST(ConfinedWorker, AWorkerThatDiesOrStallsIsAFailedCommand)
{
    TempDir dir;
    const std::string doc = dir / "a.pdf";
    writeNumberedPdf(doc, 2);
    // The temporary file of another run at work, which holds it: it stays.
    writeFile(dir / ".korvimo-b.pdf-Other1", "someone else's");
    const FileDescriptor other(open((dir / ".korvimo-b.pdf-Other1").c_str(), O_RDONLY));
    ASSERT_EQ(flock(other.fd, LOCK_EX | LOCK_NB), 0);
#ifdef KORVIMO_SANITIZERS
    const int bound = 10; // seconds, for a worker that starts and works slower
#else
    const int bound = 1;
#endif
    Engine engine(KORVIMO_PROBE, {std::chrono::seconds(bound)});
    using Kind = Failure::Kind;
    const std::string stalled = line(Kind::engineStalled, "a.pdf", std::to_string(bound) + " 秒");
    const struct {
        const char *command;
        std::string failure;
    } deaths[] = {
        {"crash", line(Kind::engineCrashed, "a.pdf", "信号 11，SIGSEGV")},
        {"exit", line(Kind::engineExited, "a.pdf", "退出状态 3")},
        {"garble", line(Kind::engineGarbled, "a.pdf", "")},
        {"late", line(Kind::engineAfterAnswer, "a.pdf", "退出状态 5")},
        {"hang", stalled},
        {"closed", stalled},
    };
    for (const auto &death : deaths) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(failureOf(engine, {death.command, {doc}}), death.failure);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // The hidden temporary file that the worker left is gone, and its
        // private folder.
        EXPECT_EQ(listFolder(dir.path()),
                  (std::vector<std::string>{".korvimo-b.pdf-Other1", "a.pdf"}));
        EXPECT_TRUE(childProcesses("korvimo-probe-abi0").size() <= 1) << "a worker was left";
    }
    // A worker that goes on giving signs of progress is waited for past the
    // limit; and the next command works.
    EXPECT_EQ(engine.run({"slow", {doc}, 10 * bound + 10}), "done");
    EXPECT_EQ(engine.run({"split", {doc}, 2, 2}), "\n" + savedAt + dir / "a(拆分).pdf");
}

// A private folder that a killed window left goes with the next command
// there; that of another window at work stays.
TEST(ConfinedWorker, PrivateFoldersThatAKilledWindowLeftGo)
{
    TempDir dir;
    writeNumberedPdf(dir / "a.pdf", 2);
    for (const char *name : {".korvimo-Left01", ".korvimo-Other1"}) {
        ASSERT_EQ(mkdir((dir / name).c_str(), 0700), 0);
        writeFile(dir / (std::string(name) + "/.korvimo-a(拆分).pdf-abcdef"), "half");
    }
    const FileDescriptor other(open((dir / ".korvimo-Other1").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(flock(other.fd, LOCK_EX | LOCK_NB), 0);
    Engine engine;
    EXPECT_EQ(engine.run({"split", {dir / "a.pdf"}, 2, 2}), "\n" + savedAt + dir / "a(拆分).pdf");
    EXPECT_EQ(listFolder(dir.path()),
              (std::vector<std::string>{".korvimo-Other1", "a(拆分).pdf", "a.pdf"}));
}

// The window puts in place only the outputs of the command, from its
// private folder: a worker that names another file, or a file elsewhere,
// fails the command and leaves nothing.
TEST(ConfinedWorker, AWorkerPutsInPlaceOnlyTheCommandsOutputs)
{
    TempDir dir;
    const std::string doc = dir / "a.pdf", output = dir / "a(拆分).pdf";
    writeNumberedPdf(doc, 2);
    writeFile(output, "earlier");
    Engine engine(KORVIMO_PROBE);
    using Kind = Failure::Kind;
    const struct {
        std::vector<std::string> paths;
        Kind kind;
        std::string detail;
    } forgeries[] = {
        {{doc, dir / ".bashrc"}, Kind::engineForged, dir / ".bashrc"},
        {{doc, output, "../a.pdf"}, Kind::engineGarbled, ""},
        {{doc, output, "missing"}, Kind::engineGarbled, ""},
    };
    for (const auto &forgery : forgeries) {
        const Request request{"split", forgery.paths, 2, 2};
        EXPECT_EQ(failureOf(engine, request),
                  line(forgery.kind, describeTarget(request), forgery.detail));
        EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"a(拆分).pdf", "a.pdf"}));
        EXPECT_EQ(readFile(output), "earlier");
    }
}

// A worker that floods the window with notices has a few of them shown, each
// on one line and cut short, and the rest counted.
TEST(ConfinedWorker, NoticesAreBoundedInNumberAndSize)
{
    TempDir dir;
    writeNumberedPdf(dir / "a.pdf", 1);
    Engine engine(KORVIMO_PROBE);
    testing::internal::CaptureStderr();
    EXPECT_EQ(engine.run({"flood", {dir / "a.pdf"}, 3000, 50000}), "done");
    const std::string said = testing::internal::GetCapturedStderr();
    std::istringstream lines(said);
    std::vector<std::string> shown;
    for (std::string line; std::getline(lines, line);)
        shown.push_back(line);
    ASSERT_EQ(shown.size(), 21u) << said.substr(0, 2000);
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_LE(shown[i].size(), WorkerLimits{}.noticeBytes + 20);
    EXPECT_EQ(shown.back(), "korvimo: 文档引擎还有 2980 条提示没有显示");
}

// An entry of the images folder, or an input, that is no regular file is
// refused at once with a message, before anything opens it: a FIFO that
// nobody writes to would hold its first read for ever.
TEST(ConfinedWorker, EntriesThatAreNoFilesAreRefusedAtOnce)
{
    TempDir photos;
    writePng(photos / "1.png", 4, 4, 0xFF0000);
    ASSERT_EQ(mkfifo((photos / "2.jpg").c_str(), 0600), 0);
    sockaddr_un unix{};
    unix.sun_family = AF_UNIX;
    std::strncpy(unix.sun_path, (photos / "3.png").c_str(), sizeof unix.sun_path - 1);
    const Listener socket(AF_UNIX, reinterpret_cast<sockaddr *>(&unix), sizeof unix);
    ASSERT_EQ(symlink("/dev/zero", (photos / "4.png").c_str()), 0);
    Engine engine(privateFile("korvimo-worker"), {std::chrono::seconds(20)});
    const struct {
        const char *entry, *chinese;
    } entries[] = {
        {"2.jpg", "命名管道"},
        {"3.png", "套接字"},
        {"4.png", "设备"},
    };
    for (const auto &entry : entries) {
        // Each alone with the image.
        TempDir folder;
        writePng(folder / "1.png", 4, 4, 0xFF0000);
        ASSERT_EQ(rename((photos / entry.entry).c_str(), (folder / entry.entry).c_str()), 0);
        EXPECT_EQ(failureOf(engine, {"pic2pdf2", {folder.path() + "/*"}}),
                  entry.entry + std::string(" 是一个") + entry.chinese +
                      "，不是图片：请把它移出这个文件夹后再试");
        EXPECT_EQ(listFolder(folder.path()), (std::vector<std::string>{"1.png", entry.entry}));
        EXPECT_EQ(failureOf(engine, {"split", {folder / entry.entry}, 1, 1}),
                  "无法打开 " + std::string(entry.entry) + "：这是一个" + entry.chinese +
                      "，不是文件");
    }
}

// What the libraries print does not reach the window's error output; the
// worker's own notices do, and the sanitizers' reports.
TEST(ConfinedWorker, OnlyTheWorkersOwnLinesReachTheErrorOutput)
{
    TempDir dir, data;
    writeScanPdf(dir / "scan.pdf", {{ScanPage::Scan, {"Nothing to read"}}});
    Engine engine(KORVIMO_PROBE);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(engine.run({"chatter", {dir / "scan.pdf"}}), "done");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
#ifdef KORVIMO_SANITIZERS
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "a report of the probe\n");
#else
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
#endif

    // Tesseract's data where the user's environment puts it is read: here
    // without its Chinese part, which recognition's notice names.
    for (const char *language : {"eng", "osd"})
        fs::copy_file("/usr/share/tesseract-ocr/5/tessdata/" + std::string(language) +
                          ".traineddata",
                      data / (std::string(language) + ".traineddata"));
    const Environment userData("TESSDATA_PREFIX", data.path() + "/");
    Engine withUserData;
    testing::internal::CaptureStderr();
    EXPECT_EQ(withUserData.run({"pdfToword", {dir / "scan.pdf"}}), savedAt + dir / "scan.doc");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "korvimo: 缺少部分文字识别所需的语言数据，扫描的页面可能读得不全：请重新安装 "
              "Korvimo（Tesseract's language data chi_sim is missing from " +
                  data.path() + "/ (Debian: tesseract-ocr-chi-sim)）\n");
    EXPECT_NE(readFile(dir / "scan.doc").find("Nothing to read"), std::string::npos);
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
        EXPECT_EQ(said.find("没有启用 Landlock") != std::string::npos,
                  missing.find("landlock") != std::string::npos);
        EXPECT_EQ(said.find("没有启用 seccomp") != std::string::npos,
                  missing.find("seccomp") != std::string::npos);
        EXPECT_EQ(pageCount(dir / "a(new).pdf"), 2);

        // What is left still holds: Landlock refuses programs, seccomp the
        // network; and what is missing is really gone.
        if (missing == "landlock") {
            testing::internal::CaptureStderr();
            auto outcome = probe(engine, dir, outside);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(outcome["create-beside-input"], "ok");
            EXPECT_EQ(outcome["connect-tcp"].substr(0, 8), "refused:");
            EXPECT_EQ(outcome["exec"].substr(0, 8), "refused:");
            EXPECT_EQ(outcome["signal-window"].substr(0, 8), "refused:");
        } else if (missing == "seccomp") {
            testing::internal::CaptureStderr();
            auto outcome = probe(engine, dir, outside);
            EXPECT_EQ(outcome["fork"], "ok");
            EXPECT_EQ(outcome["create-beside-input"].substr(0, 8), "refused:");
            EXPECT_EQ(outcome["exec"].substr(0, 8), "refused:");
            // The Landlock of a kernel older than ABI 3 lets a file opened
            // for reading be truncated: only seccomp keeps the input whole
            // there.
            Engine older(KORVIMO_PROBE_ABI2);
            EXPECT_EQ(probe(older, dir, outside)["truncate-input"], "ok");
            testing::internal::GetCapturedStderr();
            if (syscall(SYS_landlock_create_ruleset, nullptr, 0, 1) >= 3) {
                EXPECT_EQ(outcome["truncate-input"].substr(0, 8), "refused:");
            }
        }
    }
}

// Tesseract's diagnostics (how many diacritics it found, the resolution it
// guessed) are its own, not the user's: none reaches standard error from a
// confined worker, where Tesseract may not open its own file for them.
TEST(ConfinedWorker, RecognitionPrintsNothingOfTesseractsOwn)
{
    TempDir dir;
    writeScanPdf(
        dir / "scan.pdf",
        {{ScanPage::Photo},
         {.kind = ScanPage::Scan, .lines = {"Please return the signed contract"}, .dpi = 60}});
    Engine engine;
    testing::internal::CaptureStderr();
    const std::string message = engine.run({"pdfToword", {dir / "scan.pdf"}});
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, savedAt + dir / "scan.doc");
    EXPECT_EQ(said, "");
    EXPECT_NE(readFile(dir / "scan.doc").find("contract"), std::string::npos);
}
