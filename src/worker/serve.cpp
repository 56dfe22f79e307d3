// One command in a confined worker: read the request, confine, run the
// operation, answer.
#include "worker/serve.h"

#include "convert/conversions.h"
#include "pages/page_ops.h"
#include "pdf/failures.h"
#include "shared/budget.h"
#include "shared/files.h"
#include "shared/reports.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#ifdef KORVIMO_SANITIZERS
#include <sanitizer/common_interface_defs.h>
#endif

static std::string readAll(int fd)
{
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Failure(Failure::Kind::requestGarbled, {}, "cannot read the request");
        if (n == 0)
            return bytes;
        bytes.append(buffer, std::size_t(n));
    }
}

// Answers come from any thread, each whole.
static std::mutex answering;

static void answer(Answer::Kind kind, const std::string &text)
{
    const std::string bytes = encodeAnswer({kind, text});
    const std::lock_guard lock(answering);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(3, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

// What the command reads and writes: its inputs (the first path; merge's
// two), each as the file it is, and its private folder. For images to PDF
// it lists the chosen folder and reads the regular files among its entries
// (where links among them lead too), not the folders. An input that is there
// but no regular file (a FIFO would hold its first read for ever) is
// refused before anything opens it.
static Grants grantsFor(const Request &request, const WorkFolder &folder)
{
    Grants grants;
    grants.write = folder.path;
    if (request.command != "pic2pdf2") {
        const std::size_t inputs = request.command == "merge" ? 2 : 1;
        for (std::size_t i = 0; i < std::min(inputs, request.paths.size()); ++i) {
            const std::string &path = request.paths[i];
            struct stat status;
            if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
                throw Failure(Failure::Kind::notAFile, path, {},
                              {std::to_string(status.st_mode & S_IFMT)});
            grants.files.push_back(path);
        }
        return grants;
    }
    grants.listed = outputFolder(request);
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(grants.listed.c_str()), closedir);
    while (const dirent *entry = dir ? readdir(dir.get()) : nullptr) {
        const std::string path = grants.listed + entry->d_name;
        struct stat status;
        if (entry->d_name[0] != '.' && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            grants.files.push_back(path);
    }
    return grants;
}

// Standard output and error lead nowhere: what the libraries print there is
// no message of the command's. The sanitizers' reports still reach the
// window's error output.
static void quietStandardStreams()
{
#ifdef KORVIMO_SANITIZERS
    const int reports = fcntl(2, F_DUPFD_CLOEXEC, 4);
    if (reports >= 0)
        __sanitizer_set_report_fd(reinterpret_cast<void *>(std::intptr_t(reports)));
#endif
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nowhere >= 0) {
        dup2(nowhere, 1);
        dup2(nowhere, 2);
        if (nowhere > 2)
            close(nowhere);
    }
}

// The bytes this process has had read from or written to storage so far.
static std::uint64_t storageBytes()
{
    std::ifstream io("/proc/self/io");
    std::uint64_t total = 0;
    for (std::string line; std::getline(io, line);)
        if (line.compare(0, 11, "read_bytes:") == 0 || line.compare(0, 12, "write_bytes:") == 0)
            total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    return total;
}

// Progress while no page is done but the disk is busy with this process's
// data: a large output being written, a large input read.
static void watchStorage()
{
    std::thread([] {
        for (std::uint64_t seen = storageBytes();;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::uint64_t now = storageBytes();
            if (now != seen)
                reportProgress();
            seen = now;
        }
    }).detach();
}

static std::string runOperation(const Request &r)
{
    auto path = [&](std::size_t i) -> const std::string & {
        if (i >= r.paths.size())
            throw Failure(Failure::Kind::requestGarbled, {},
                          "the request for " + r.command + " lacks a path");
        return r.paths[i];
    };
    if (r.command == "split")
        return split(path(0), r.first, r.last);
    if (r.command == "delete")
        return delete_(path(0), r.first, r.last);
    if (r.command == "merge")
        return merge(path(0), path(1));
    if (r.command == "pdfToword")
        return pdfToword(path(0));
    if (r.command == "PDF_Pic")
        return PDF_Pic(path(0), r.first, r.last);
    if (r.command == "pic2pdf2")
        return pic2pdf2(path(0));
    throw Failure(Failure::Kind::requestGarbled, {},
                  "the document engine knows no command " + r.command);
}

int serveRequest(ExtraCommand extra, Pretend pretend)
{
    if (isatty(0)) {
        std::fputs(
            "korvimo-worker 是 Korvimo 的文档引擎，由 Korvimo 的窗口启动，不能单独运行：请启动 "
            "Korvimo\n",
            stderr);
        return 2;
    }
    quietStandardStreams();
    Request request;
    WorkFolder folder;
    try {
        request = decodeRequest(readAll(0), folder);
        // What the process may use is read while the system's files can be.
        readMachine();
        const std::string notice = confine(grantsFor(request, folder), pretend);
        if (!notice.empty())
            answer(Answer::notice, notice);
    } catch (const std::invalid_argument &e) {
        answer(Answer::failed, encodeFailure(Failure(Failure::Kind::requestGarbled, {}, e.what())));
        return 2;
    } catch (...) {
        answer(Answer::failed, encodeFailure(failureOf(std::current_exception(), {})));
        return 2;
    }
    // Outputs are written in the private folder and handed to the window,
    // which puts them in place; pages and images done tell it that the
    // command is getting on; notices for the user go to it too.
    setStaging(
        {folder.path, folder.error, [](const std::string &written, const std::string &target) {
             answer(Answer::output, outputAnswer(written.substr(written.rfind('/') + 1), target));
         }});
    progressReporter = [] { answer(Answer::progress, {}); };
    noticeReporter = [](const std::string &notice) { answer(Answer::notice, notice); };
    watchStorage();
    try {
        std::string message;
        if (!extra || !extra(request, message))
            message = runOperation(request);
        answer(Answer::done, message);
    } catch (...) {
        // Whatever the operation threw, told for what it worked on.
        answer(Answer::failed,
               encodeFailure(failureOf(std::current_exception(), describeTarget(request))));
    }
    return 0;
}
