// One command in a confined worker: read the request, confine, run the
// operation, answer.
#include "worker/serve.h"

#include "convert/conversions.h"
#include "pages/page_ops.h"
#include "pdf/bridge.h"
#include "shared/budget.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>

static std::string readAll(int fd)
{
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error("cannot read the request");
        if (n == 0)
            return bytes;
        bytes.append(buffer, std::size_t(n));
    }
}

static void answer(Answer::Kind kind, const std::string &text)
{
    const std::string bytes = encodeAnswer({kind, text});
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
// two) and its output folder. The folder of images to PDF is that output
// folder; an entry of it that is a link to a file elsewhere is read too, as
// it was before.
static Grants grantsFor(const Request &request)
{
    Grants grants{{}, outputFolder(request)};
    if (request.command != "pic2pdf2") {
        const std::size_t inputs = request.command == "merge" ? 2 : 1;
        grants.read.assign(request.paths.begin(),
                           request.paths.begin() + std::min(inputs, request.paths.size()));
        return grants;
    }
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(grants.write.c_str()), closedir);
    while (const dirent *entry = dir ? readdir(dir.get()) : nullptr)
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)
            grants.read.push_back(grants.write + entry->d_name);
    return grants;
}

static std::string runOperation(const Request &r)
{
    auto path = [&](std::size_t i) -> const std::string & {
        if (i >= r.paths.size())
            throw std::invalid_argument("the request for " + r.command + " lacks a path");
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
    throw std::invalid_argument("the document engine knows no command " + r.command);
}

int serveRequest(ExtraCommand extra, Pretend pretend)
{
    if (isatty(0)) {
        std::fputs("korvimo-worker runs one command for Korvimo's window, which starts it.\n",
                   stderr);
        return 2;
    }
    Request request;
    try {
        request = decodeRequest(readAll(0));
        // What the process may use is read while the system's files can be.
        readMachine();
        const std::string notice = confine(grantsFor(request), pretend);
        if (!notice.empty())
            answer(Answer::notice, notice);
    } catch (const std::exception &e) {
        answer(Answer::failed, e.what());
        return 2;
    }
    try {
        std::string message;
        if (!extra || !extra(request, message))
            message = runOperation(request);
        answer(Answer::done, message);
    } catch (const std::exception &e) {
        answer(Answer::failed, describeFailure(e));
    } catch (...) {
        answer(Answer::failed, "the command failed for an unknown reason");
    }
    return 0;
}
