// The MuPDF bridge: contexts, their memory ceiling and locks, errors, and
// the empty PDF.
#include "pdf/bridge.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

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

    static void lock(void *user, int which)
    {
        static_cast<Locks *>(user)->held[which].mutex.lock();
    }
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

MemoryReservation::MemoryReservation(fz_context *ctx, std::size_t bytes) : ctx_(ctx), bytes_(bytes)
{
    // Every context's allocator is an Allocator of this file.
    if (!static_cast<Allocator *>(ctx->alloc.user)->take(bytes))
        throw MupdfError(FZ_ERROR_MEMORY, "cannot reserve " + std::to_string(bytes) + " bytes");
}

MemoryReservation::~MemoryReservation()
{
    static_cast<Allocator *>(ctx_->alloc.user)->give(bytes_);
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

PdfDocument newPdf(fz_context *ctx)
{
    return PdfDocument(ctx, call(ctx, [&] { return pdf_create_document(ctx); }));
}

int countPages(fz_context *ctx, fz_document *doc)
{
    return call(ctx, [&] { return fz_count_pages(ctx, doc); });
}
