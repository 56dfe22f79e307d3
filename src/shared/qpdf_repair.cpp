// The second reader's MuPDF side: hands a PDF that MuPDF gives up on to
// qpdf and keeps what qpdf writes back in a MuPDF buffer.
#include "shared/qpdf_repair.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>

// Whether `path` is meant to be a PDF: its name says so, or it starts with a
// PDF header within its first KiB, where qpdf looks for one.
static bool meantAsPdf(const std::string &path)
{
    std::string name = path.substr(path.size() - std::min<std::size_t>(path.size(), 4));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (name == ".pdf")
        return true;
    std::ifstream file(path, std::ios::binary);
    std::string start(1024, '\0');
    file.read(start.data(), std::streamsize(start.size()));
    start.resize(std::size_t(file.gcount()));
    return start.find("%PDF-") != std::string::npos;
}

// qpdf holds every object of a file in memory, outside the memory ceiling:
// reading and writing a file of nothing but small objects takes about fifty
// times its size (460 MiB for 10 MB of 300000 objects). Files too large for
// that to stay under the ceiling are not handed to it, and the object
// streams of those that are count with the file's own bytes.
static std::size_t largestInput()
{
    return memoryCeiling() / 64;
}

Buffer repairedPdf(fz_context *ctx, const std::string &path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        std::size_t(status.st_size) > largestInput() || !meantAsPdf(path))
        return {};
    Buffer buffer(ctx, call(ctx, [&] { return fz_new_buffer(ctx, std::size_t(status.st_size)); }));
    // One pass at a time in the program: qpdf's memory is outside the
    // ceiling, and the threads of text export, which each open the file for
    // themselves, would multiply it.
    static std::mutex passes;
    const std::lock_guard<std::mutex> one(passes);
    rewriteThroughQpdf(path, largestInput() - std::size_t(status.st_size),
                       [&](const unsigned char *data, std::size_t length) {
                           call(ctx, [&] { fz_append_data(ctx, buffer.get(), data, length); });
                       });
    return buffer;
}
