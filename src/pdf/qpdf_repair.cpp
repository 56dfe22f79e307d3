// The second reader's MuPDF side: hands a PDF that MuPDF gives up on to
// qpdf and keeps what qpdf writes back in a MuPDF buffer.
#include "pdf/qpdf_repair.h"

#include "pdf/qpdf_module.h"
#include "shared/failure.h"
#include "shared/heap_limit.h"
#include "shared/modules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The qpdf module's entry point, loaded once and kept. The module is looked
// for along the program's library path, as a library the program linked
// would be: beside the build's programs, or in the program's private library
// folder once installed.
static decltype(&korvimo_qpdf_rewrite) qpdfEntry()
{
    static std::once_flag once;
    static decltype(&korvimo_qpdf_rewrite) entry = nullptr;
    static std::optional<Failure> failure;
    std::call_once(once, [] {
        try {
            entry = reinterpret_cast<decltype(&korvimo_qpdf_rewrite)>(
                moduleSymbol(KORVIMO_QPDF_MODULE, KORVIMO_QPDF_ENTRY, "qpdf"));
        } catch (const Failure &e) {
            failure = e;
        }
    });
    if (!entry)
        throw *failure;
    return entry;
}

void rewriteThroughQpdf(const std::string &path, std::size_t memoryLimit, const QpdfSink &sink)
{
    const auto rewrite = qpdfEntry();
    // What the sink throws is kept aside and passed on once qpdf has let go.
    struct State {
        const QpdfSink &sink;
        std::exception_ptr failure;
        const HeapLimit *limit;
    } state{sink, nullptr, nullptr};
    const KorvimoQpdfSink pass = [](void *opaque, const unsigned char *data, std::size_t length) {
        auto *s = static_cast<State *>(opaque);
        try {
            s->sink(data, length);
            return true;
        } catch (...) {
            s->failure = std::current_exception();
            return false;
        }
    };
    const KorvimoQpdfRefused refused = [](void *opaque) {
        return static_cast<State *>(opaque)->limit->exceeded();
    };
    char message[1024] = "";
    int result;
    bool exceeded;
    {
        const HeapLimit limit(memoryLimit);
        state.limit = &limit;
        result = rewrite(path.c_str(), pass, refused, &state, message, sizeof message);
        exceeded = limit.exceeded();
    }
    if (state.failure)
        std::rethrow_exception(state.failure);
    if (exceeded)
        throw Failure(Failure::Kind::repairTooLarge, path, {},
                      {std::to_string(memoryLimit / 1000000)});
    if (result == KORVIMO_QPDF_NEEDS_PASSWORD)
        throw NeedsPassword(message);
    if (result != KORVIMO_QPDF_WRITTEN)
        throw std::runtime_error(message);
}

// qpdf holds every object of a file in memory, and decodes its cross-reference
// and object streams whole: about fifty times the size of a file of small
// objects, over two hundred times that of one whose objects are packed into
// compressed object streams (700 MiB for 3 MB of 300000 objects). It may
// take 256 times the file's size and 64 MiB more: a file that would make it
// take more is hostile, and is refused within seconds. MuPDF may hold the
// other half of the ceiling meanwhile.
static std::size_t qpdfMemoryLimit(std::size_t fileSize)
{
    const std::size_t half = memoryCeiling() / 2;
    return std::min(half, (std::size_t(64) << 20) + std::min(fileSize, half) * 256);
}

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

namespace
{
// A file as it is now: the same name read again gives the same bytes only if
// none of this has changed.
struct FileState {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;

    explicit FileState(const struct stat &status)
        : device(status.st_dev), inode(status.st_ino), size(status.st_size),
          modified(status.st_mtim)
    {
    }
    bool operator==(const FileState &other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

// What qpdf wrote for each file it repaired while a RepairedCopies lives.
struct Copies {
    // Held through every pass: one pass at a time in the program, since
    // qpdf's memory is outside the ceiling.
    std::mutex mutex;
    int keepers = 0;
    std::vector<std::pair<FileState, std::string>> kept;
    std::size_t passes = 0;
};

Copies &copies()
{
    static Copies all;
    return all;
}
} // namespace

RepairedCopies::RepairedCopies()
{
    Copies &all = copies();
    const std::lock_guard<std::mutex> lock(all.mutex);
    ++all.keepers;
}

RepairedCopies::~RepairedCopies()
{
    Copies &all = copies();
    const std::lock_guard<std::mutex> lock(all.mutex);
    if (--all.keepers == 0)
        all.kept.clear();
}

std::size_t qpdfPasses()
{
    Copies &all = copies();
    const std::lock_guard<std::mutex> lock(all.mutex);
    return all.passes;
}

Buffer repairedPdf(fz_context *ctx, const std::string &path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || !meantAsPdf(path))
        return {};
    const FileState state(status);
    Copies &all = copies();
    const std::lock_guard<std::mutex> lock(all.mutex);
    for (const auto &kept : all.kept)
        if (kept.first == state) {
            const std::string &bytes = kept.second;
            Buffer copy(ctx, call(ctx, [&] { return fz_new_buffer(ctx, bytes.size()); }));
            call(ctx, [&] { fz_append_data(ctx, copy.get(), bytes.data(), bytes.size()); });
            return copy;
        }
    Buffer buffer(ctx, call(ctx, [&] { return fz_new_buffer(ctx, std::size_t(status.st_size)); }));
    ++all.passes;
    rewriteThroughQpdf(path, qpdfMemoryLimit(std::size_t(status.st_size)),
                       [&](const unsigned char *data, std::size_t length) {
                           call(ctx, [&] { fz_append_data(ctx, buffer.get(), data, length); });
                       });
    if (all.keepers > 0) {
        unsigned char *data = nullptr;
        const std::size_t size = fz_buffer_storage(ctx, buffer.get(), &data);
        all.kept.emplace_back(state, std::string(reinterpret_cast<const char *>(data), size));
    }
    return buffer;
}
