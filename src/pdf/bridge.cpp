// The MuPDF bridge: context set-up, the memory ceiling, and the few document
// steps that several operations share.
#include "pdf/bridge.h"

#include "shared/files.h"
#include "pdf/page_list.h"
#include "pdf/qpdf_repair.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

MupdfError::MupdfError(int code, const std::string &message)
    : std::runtime_error(message), code_(code)
{
}

void throwCaught(fz_context *ctx)
{
    // The error frame is already popped here, so throwing is safe.
    throw MupdfError(fz_caught(ctx), fz_caught_message(ctx));
}

// The memory ceiling of one operation: every byte that its contexts hold,
// counted as the size malloc itself records for each block, so that nothing
// is added to each of the many small objects of a PDF (a header of 16 bytes
// on each made page operations need more memory than MuPDF's own tools).
struct Ceiling {
    std::atomic<std::size_t> used = 0;
    const std::size_t limit = memoryCeiling();

    // Counts `size` more bytes unless that passes the ceiling.
    bool reserve(std::size_t size)
    {
        std::size_t now = used.load(std::memory_order_relaxed);
        do {
            if (size > limit - now)
                return false;
        } while (!used.compare_exchange_weak(now, now + size, std::memory_order_relaxed));
        return true;
    }
};

// One context's allocations under its operation's ceiling. A context is used
// by one thread at a time, and MuPDF allocates and frees very often (millions
// of times for the text of a long document): were every block counted in the
// shared count, the cores would hand its cache line to each other at every
// allocation. So each context takes bytes from the ceiling in batches and
// counts its blocks against that credit; it takes more when the credit runs
// out and gives back what is more than two batches. The ceiling counts every
// block held plus every context's credit, a few MiB at most beyond what is
// held. A block may be freed through another context than the one it came
// from: bytes are bytes.
struct Allocator {
    static constexpr std::ptrdiff_t batch = std::ptrdiff_t(1) << 20;

    explicit Allocator(std::shared_ptr<Ceiling> shared) : ceiling(std::move(shared)) {}
    ~Allocator() { ceiling->used.fetch_sub(static_cast<std::size_t>(credit)); }
    Allocator(const Allocator &) = delete;
    Allocator &operator=(const Allocator &) = delete;

    std::shared_ptr<Ceiling> ceiling;
    // Bytes taken from the ceiling and not held in blocks; below zero for a
    // moment when malloc gave a block more than was asked for.
    std::ptrdiff_t credit = 0;
    fz_alloc_context alloc{this, &Allocator::allocate, &Allocator::reallocate, &Allocator::release};

    // Counts `size` more bytes unless that passes the ceiling.
    bool take(std::size_t size)
    {
        if (std::ptrdiff_t(size) <= credit) {
            credit -= std::ptrdiff_t(size);
            return true;
        }
        const std::size_t missing = size - credit;
        if (ceiling->reserve(missing + batch)) {
            credit = batch;
            return true;
        }
        if (!ceiling->reserve(missing))
            return false;
        credit = 0;
        return true;
    }

    // Counts `size` bytes less.
    void give(std::size_t size)
    {
        credit += std::ptrdiff_t(size);
        if (credit > 2 * batch) {
            ceiling->used.fetch_sub(static_cast<std::size_t>(credit - batch));
            credit = batch;
        }
    }

    // Brings the count of a block from `counted` to what malloc gave.
    void settle(std::size_t counted, void *block)
    {
        const std::size_t real = malloc_usable_size(block);
        if (real > counted)
            credit -= std::ptrdiff_t(real - counted);
        else
            give(counted - real);
    }

    static void *allocate(void *user, std::size_t size)
    {
        auto *self = static_cast<Allocator *>(user);
        if (!self->take(size))
            return nullptr;
        void *block = std::malloc(size);
        if (!block) {
            self->give(size);
            return nullptr;
        }
        self->settle(size, block);
        return block;
    }

    static void *reallocate(void *user, void *old, std::size_t size)
    {
        auto *self = static_cast<Allocator *>(user);
        if (!old)
            return allocate(user, size);
        const std::size_t oldSize = malloc_usable_size(old);
        if (size > oldSize && !self->take(size - oldSize))
            return nullptr;
        void *grown = std::realloc(old, size);
        if (!grown) {
            if (size > oldSize)
                self->give(size - oldSize);
            return nullptr;
        }
        self->settle(std::max(size, oldSize), grown);
        return grown;
    }

    static void release(void *user, void *ptr)
    {
        if (!ptr)
            return;
        static_cast<Allocator *>(user)->give(malloc_usable_size(ptr));
        std::free(ptr);
    }
};

// MuPDF's locks, one mutex for each, each in a cache line of its own: MuPDF
// takes them very often (every keep and drop of a shared object).
struct Locks {
    struct alignas(64) Lock {
        std::mutex mutex;
    };
    Lock held[FZ_LOCK_MAX];
    fz_locks_context locks{this, &Locks::lock, &Locks::unlock};

    static void lock(void *user, int which) { static_cast<Locks *>(user)->held[which].mutex.lock(); }
    static void unlock(void *user, int which)
    {
        static_cast<Locks *>(user)->held[which].mutex.unlock();
    }
};

// What a context owns besides MuPDF's own: its account under the memory
// ceiling, which the contexts of one operation share, and its locks, which
// the contexts cloned from it share.
struct Context::Shared {
    Allocator allocator;
    Locks locks;
    bool cloneable;
    // MuPDF's error stack overflowed: see requireWholeWork.
    std::atomic<bool> overflowed = false;
};

std::size_t memoryCeiling()
{
#ifdef KORVIMO_MEMORY_CEILING_MB
    return std::size_t(KORVIMO_MEMORY_CEILING_MB) << 20;
#endif
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return std::size_t(4) << 30;
    return std::size_t(pages) * std::size_t(pageSize) / 2;
}

static void ignoreMessage(void *, const char *) {}

// MuPDF's errors are reported where they are caught; the one error that it
// reports nowhere else is noted.
static void noteError(void *user, const char *message)
{
    if (std::strstr(message, "exception stack overflow"))
        static_cast<std::atomic<bool> *>(user)->store(true);
}

void requireWholeWork(fz_context *ctx)
{
    void *user = nullptr;
    if (fz_error_callback(ctx, &user) == noteError &&
        static_cast<std::atomic<bool> *>(user)->load())
        throw DamagedError("the document is damaged: it nests its objects or its content deeper "
                           "than MuPDF can follow");
}

// MuPDF allocates and frees the objects of every page anew. By default glibc
// hands freed memory at the top of the heap back to the kernel, and serves
// blocks from 128 KiB up with mmap, so each page faults its memory in again;
// that doubles the time of text export. Keeping up to 64 MiB of freed heap and
// serving blocks below 32 MiB (a rendered page) from the heap lets every page
// reuse the memory of the one before. Peak memory stays that of one page.
static void keepFreedMemory()
{
    static const bool done = [] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        return true;
    }();
    (void)done;
}

Context::Context() : Context(std::make_shared<Ceiling>(), true) {}

std::unique_ptr<Context> Context::withCeilingOf(const Context &operation)
{
    return std::unique_ptr<Context>(new Context(operation.shared_->allocator.ceiling, false));
}

Context::Context(std::shared_ptr<Ceiling> ceiling, bool cloneable)
    : shared_(new Shared{Allocator(std::move(ceiling)), {}, cloneable})
{
    keepFreedMemory();
    // A context that no other is cloned from is only ever used by one thread
    // at a time: MuPDF's own locks, which do nothing, serve it.
    ctx_ = fz_new_context(&shared_->allocator.alloc, cloneable ? &shared_->locks.locks : nullptr,
                          FZ_STORE_DEFAULT);
    if (!ctx_) {
        delete shared_;
        throw std::bad_alloc();
    }
    fz_set_error_callback(ctx_, noteError, &shared_->overflowed);
    fz_set_warning_callback(ctx_, ignoreMessage, nullptr);
    try {
        call(ctx_, [&] { fz_register_document_handlers(ctx_); });
    } catch (...) {
        fz_drop_context(ctx_);
        delete shared_;
        throw;
    }
}

Context::~Context()
{
    fz_drop_context(ctx_);
    delete shared_;
}

// `parent`'s fz_context, once it is known to have locks to share.
static fz_context *lockedParent(const Context &parent, bool hasLocks)
{
    if (!hasLocks)
        throw std::logic_error("a worker context is cloned from a context without locks");
    return parent.get();
}

WorkerContext::WorkerContext(const Context &parent)
    : allocator_(std::make_unique<Allocator>(parent.shared_->allocator.ceiling)),
      ctx_(fz_clone_context(lockedParent(parent, parent.shared_->cloneable)))
{
    if (!ctx_)
        throw std::bad_alloc();
    // The clone allocates through an account of its own under the same
    // ceiling; what it frees of its parent's blocks counts there. It notes
    // MuPDF's errors where its parent does.
    ctx_->alloc.user = allocator_.get();
    void *user = nullptr;
    fz_error_cb *errors = fz_error_callback(parent, &user);
    fz_set_error_callback(ctx_, errors, user);
}

WorkerContext::WorkerContext(WorkerContext &&o) noexcept
    : allocator_(std::move(o.allocator_)), ctx_(std::exchange(o.ctx_, nullptr))
{
}

WorkerContext::~WorkerContext()
{
    if (ctx_)
        fz_drop_context(ctx_);
}

// Mends the page tree of `doc`, if it is a PDF, and says whether MuPDF then
// finds its first page. Where it finds no page (the page tree's objects lost
// in a damaged file, or nested past what the page list follows), qpdf may.
static bool firstPageFound(fz_context *ctx, fz_document *doc)
{
    pdf_document *pdf = pdf_document_from_fz_document(ctx, doc);
    if (!pdf)
        return true;
    try {
        return mendPageTree(ctx, pdf) > 0 &&
               call(ctx, [&] { return pdf_lookup_page_obj(ctx, pdf, 0); }) != nullptr;
    } catch (const std::runtime_error &) {
        return false;
    }
}

// `path` as qpdf reads and writes it back, opened by MuPDF from memory; none
// if it is not a file for qpdf. Throws as repairedPdf, and if MuPDF finds no
// page in qpdf's copy either.
static Document openRepaired(fz_context *ctx, const std::string &path)
{
    Buffer repaired = repairedPdf(ctx, path);
    if (!repaired)
        return {};
    // The document keeps the stream, and the stream the buffer.
    Stream stream(ctx, call(ctx, [&] { return fz_open_buffer(ctx, repaired.get()); }));
    Document doc(ctx,
                 call(ctx, [&] { return fz_open_document_with_stream(ctx, "pdf", stream.get()); }));
    if (!firstPageFound(ctx, doc.get()))
        throw std::runtime_error("qpdf's copy has no page either");
    return doc;
}

// `path` through qpdf, where MuPDF could not open it and refused it with
// `refusal`: a file that qpdf cannot open either is refused with MuPDF's
// message and qpdf's, one whose user password is set with MuPDF's.
template <typename Refusal>
static Document openRepaired(fz_context *ctx, const std::string &path, const Refusal &refusal)
{
    Document doc;
    try {
        doc = openRepaired(ctx, path);
    } catch (const NeedsPassword &) {
        throw std::runtime_error("cannot open " + path + ": it is protected by a password");
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(std::string(refusal.what()) + "; " + e.what());
    }
    if (!doc)
        throw refusal;
    return doc;
}

// Opens a document through `open`, which makes the one MuPDF call that opens
// `path`. A PDF that MuPDF cannot open, cannot open with the empty password,
// or finds no page in is handed to qpdf. A failure names the file; a
// document that needs a password is refused, since its content could not be
// read.
template <typename Open> static Document opened(fz_context *ctx, const std::string &path, Open open)
{
    if (path.empty())
        throw std::runtime_error("no file was chosen");
    Document doc;
    try {
        doc = Document(ctx, call(ctx, open));
    } catch (const MupdfError &e) {
        if (e.code() == FZ_ERROR_MEMORY || e.code() == FZ_ERROR_ABORT)
            throw;
        // Say which file, unless MuPDF's message does already.
        if (std::string_view(e.what()).find(path) != std::string_view::npos)
            return openRepaired(ctx, path, e);
        return openRepaired(ctx, path,
                            MupdfError(e.code(), "cannot open " + path + ": " + e.what()));
    }
    if (call(ctx, [&] { return fz_needs_password(ctx, doc.get()); }) &&
        !call(ctx, [&] { return fz_authenticate_password(ctx, doc.get(), ""); })) {
        doc.reset();
        return openRepaired(
            ctx, path,
            std::runtime_error("cannot open " + path + ": it is protected by a password"));
    }
    if (!firstPageFound(ctx, doc.get())) {
        // Where qpdf finds no page either, the document is refused as usual.
        try {
            if (Document repaired = openRepaired(ctx, path))
                return repaired;
        } catch (const std::runtime_error &) {
        }
    }
    return doc;
}

namespace
{
// A file read through a buffer of 64 KiB, in which a seek that lands costs
// nothing. MuPDF's own file stream reads through stdio and drops its buffer
// on every seek, and copying pages seeks to object after object, mostly close
// to the one before.
struct BufferedFile {
    int fd;
    int64_t start; // the offset in the file of buffer[0]; stm->pos is that of wp
    unsigned char buffer[64 << 10];
};

int nextBuffered(fz_context *ctx, fz_stream *stm, std::size_t)
{
    auto *file = static_cast<BufferedFile *>(stm->state);
    ssize_t n;
    do
        n = pread(file->fd, file->buffer, sizeof file->buffer, stm->pos);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        fz_throw(ctx, FZ_ERROR_GENERIC, "cannot read the file: %s", std::strerror(errno));
    file->start = stm->pos;
    stm->rp = file->buffer;
    stm->wp = file->buffer + n;
    stm->pos += n;
    return n > 0 ? *stm->rp++ : EOF;
}

void seekBuffered(fz_context *ctx, fz_stream *stm, int64_t offset, int whence)
{
    auto *file = static_cast<BufferedFile *>(stm->state);
    if (whence == SEEK_END) {
        struct stat status;
        if (fstat(file->fd, &status) != 0)
            fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek in the file: %s", std::strerror(errno));
        offset += status.st_size;
    } else if (whence == SEEK_CUR) {
        offset += stm->pos - (stm->wp - stm->rp);
    }
    if (offset < 0)
        fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek before the start of the file");
    if (stm->wp && offset >= file->start && offset <= stm->pos) {
        stm->rp = file->buffer + (offset - file->start);
        return;
    }
    stm->rp = stm->wp = file->buffer;
    stm->pos = file->start = offset;
}

void dropBuffered(fz_context *ctx, void *state)
{
    close(static_cast<BufferedFile *>(state)->fd);
    fz_free(ctx, state);
}
} // namespace

// `path` opened as a buffered file stream; none if it cannot be opened (MuPDF
// then says why).
static Stream openBuffered(fz_context *ctx, const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    BufferedFile *file = nullptr;
    try {
        file = call(ctx, [&] { return fz_malloc_struct(ctx, BufferedFile); });
    } catch (...) {
        close(fd);
        throw;
    }
    file->fd = fd;
    // The stream owns the file from here, also when it cannot be made.
    Stream stream(ctx,
                  call(ctx, [&] { return fz_new_stream(ctx, file, nextBuffered, dropBuffered); }));
    stream.get()->seek = seekBuffered;
    return stream;
}

Document openDocument(fz_context *ctx, const std::string &path)
{
    // A PDF is read through a buffer that spares most seeks and reads.
    // Other kinds are left to MuPDF, which may need the file's name: a page
    // of HTML finds its images beside it.
    const fz_document_handler *handler =
        call(ctx, [&] { return fz_recognize_document(ctx, path.c_str()); });
    if (handler && handler == call(ctx, [&] { return fz_recognize_document(ctx, ".pdf"); }))
        if (Stream stream = openBuffered(ctx, path))
            return opened(ctx, path, [&] {
                return fz_open_document_with_stream(ctx, path.c_str(), stream.get());
            });
    return opened(ctx, path, [&] { return fz_open_document(ctx, path.c_str()); });
}

PdfDocument openPdf(fz_context *ctx, const std::string &path)
{
    // Copying pages reads many small objects from all over the file: they
    // are read through a buffer that spares most seeks and reads, without
    // holding the file in memory.
    Document doc;
    if (Stream stream = openBuffered(ctx, path)) {
        doc = opened(ctx, path,
                     [&] { return fz_open_document_with_stream(ctx, path.c_str(), stream.get()); });
    } else {
        doc = openDocument(ctx, path);
    }
    if (!pdf_document_from_fz_document(ctx, doc.get()))
        throw std::runtime_error("cannot open " + path + ": it is not a PDF file");
    // A pdf_document is an fz_document; the handle just changes its type.
    return PdfDocument(ctx, pdf_document_from_fz_document(ctx, doc.release()));
}

PdfDocument newPdf(fz_context *ctx)
{
    return PdfDocument(ctx, call(ctx, [&] { return pdf_create_document(ctx); }));
}

int countPages(fz_context *ctx, fz_document *doc)
{
    return call(ctx, [&] { return fz_count_pages(ctx, doc); });
}

int countPages(fz_context *ctx, pdf_document *doc)
{
    return static_cast<int>(pageObjects(ctx, doc).size());
}

static int nonEmpty(int count, const std::string &path)
{
    if (count <= 0)
        throw std::runtime_error(path + " has no pages that can be read");
    return count;
}

int requirePages(fz_context *ctx, fz_document *doc, const std::string &path)
{
    return nonEmpty(countPages(ctx, doc), path);
}

int requirePages(fz_context *ctx, pdf_document *doc, const std::string &path)
{
    return nonEmpty(countPages(ctx, doc), path);
}

void savePdf(fz_context *ctx, PdfDocument doc, const std::string &path, int expectedPages,
             SaveOptions options)
{
    requireWholeWork(ctx);
    const int pages = countPages(ctx, doc.get());
    if (pages == 0)
        throw std::runtime_error("the new PDF would have no pages; nothing was saved");
    if (pages != expectedPages)
        throw std::runtime_error("only " + std::to_string(pages) + " of " +
                                 std::to_string(expectedPages) +
                                 " pages could be copied; nothing was saved");
    pdf_write_options write = pdf_default_write_options;
    write.do_garbage = options.dropUnused ? 1 : 0;
    write.do_pretty = options.spaced ? 1 : 0;
    // Like every new PDF the program makes, the file is written unencrypted:
    // only documents that open without a password get here.
    write.do_encrypt = PDF_ENCRYPT_NONE;
    replaceFile(path, [&](const std::string &temporary) {
        call(ctx, [&] { pdf_save_document(ctx, doc.get(), temporary.c_str(), &write); });
        doc.reset();
        // Read the file back before it replaces anything: MuPDF alone, which
        // is all that another reader has, must find the pages in its tree.
        Document saved(ctx, call(ctx, [&] { return fz_open_document(ctx, temporary.c_str()); }));
        pdf_document *pdf = pdf_document_from_fz_document(ctx, saved.get());
        if (!pdf || pdf_was_repaired(ctx, pdf) || countPages(ctx, pdf) != expectedPages ||
            !pageTreeSound(ctx, pdf))
            throw std::runtime_error("the new PDF could not be read back; nothing was saved");
    });
}
