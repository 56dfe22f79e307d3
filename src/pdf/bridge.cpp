// The MuPDF bridge: contexts, their memory ceiling and locks, errors, and
// the empty PDF.
#include "pdf/bridge.h"

#include "shared/budget.h"
#include "shared/out_of_memory.h"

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
    // What MuPDF's errors on this context have told: its error stack
    // overflowed (see requireWholeWork), or memory ran out (memoryRanOut).
    std::atomic<bool> overflowed = false;
    std::atomic<bool> ranOut = false;
    // The last allocation failed; a test made this context's allocations
    // fail until MuPDF gives up.
    bool lastFailed = false;
    bool injectedFailing = false;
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

    // Whether this allocation is refused before it is tried: a test asks for
    // it.
    bool refused()
    {
        if (injected::mupdfFails())
            injectedFailing = true;
        return lastFailed = injectedFailing;
    }

    // Notes whether an allocation gave `block`, and passes it on.
    void *gave(void *block)
    {
        lastFailed = !block;
        return block;
    }

    static void *allocate(void *user, std::size_t size)
    {
        auto *self = static_cast<Allocator *>(user);
        if (self->refused() || !self->take(size))
            return self->gave(nullptr);
        void *block = uncountedMalloc(size);
        if (!block) {
            self->give(size);
            return self->gave(nullptr);
        }
        self->settle(size, block);
        return self->gave(block);
    }

    static void *reallocate(void *user, void *old, std::size_t size)
    {
        auto *self = static_cast<Allocator *>(user);
        if (!old)
            return allocate(user, size);
        const std::size_t oldSize = malloc_usable_size(old);
        if (self->refused() || (size > oldSize && !self->take(size - oldSize)))
            return self->gave(nullptr);
        void *grown = uncountedRealloc(old, size);
        if (!grown) {
            if (size > oldSize)
                self->give(size - oldSize);
            return self->gave(nullptr);
        }
        self->settle(std::max(size, oldSize), grown);
        return self->gave(grown);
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
};

std::size_t memoryCeiling()
{
#ifdef KORVIMO_MEMORY_CEILING_MB
    return std::size_t(KORVIMO_MEMORY_CEILING_MB) << 20;
#endif
    // Half of what the machine has, or of a cgroup's limit: past that a
    // cgroup's processes are killed, not refused.
    return memoryOfMachine() / 2;
}

static void ignoreMessage(void *, const char *) {}

// MuPDF's errors are reported where they are caught; what MuPDF may catch
// itself and go on from is noted: its error stack overflowed, or memory ran
// out (an error thrown right after an allocation failed).
static void noteError(void *user, const char *message)
{
    auto *allocator = static_cast<Allocator *>(user);
    if (std::strstr(message, "exception stack overflow"))
        allocator->overflowed = true;
    if (allocator->lastFailed) {
        allocator->ranOut = true;
        allocator->injectedFailing = false;
    }
}

// The account of `ctx`, whose errors it notes.
static Allocator *accountOf(fz_context *ctx)
{
    void *user = nullptr;
    return fz_error_callback(ctx, &user) == noteError ? static_cast<Allocator *>(user) : nullptr;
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
    if (const Allocator *account = accountOf(ctx); account && account->overflowed)
        throw DamagedError("the document is damaged: it nests its objects or its content deeper "
                           "than MuPDF can follow");
}

bool memoryRanOut(fz_context *ctx)
{
    const Allocator *account = accountOf(ctx);
    return account && account->ranOut;
}

bool isOutOfMemory(const std::exception &e)
{
    const auto *mupdf = dynamic_cast<const MupdfError *>(&e);
    return dynamic_cast<const std::bad_alloc *>(&e) || (mupdf && mupdf->code() == FZ_ERROR_MEMORY);
}

// MuPDF allocates and frees the objects of every page anew. By default glibc
// hands freed memory at the top of the heap back to the kernel, and serves
// blocks from 128 KiB up with mmap, so each page faults its memory in again;
// that doubles the time of text export. Keeping up to 64 MiB of freed heap and
// serving blocks below 32 MiB (a rendered page) from the heap lets every page
// reuse the memory of the one before. Peak memory stays that of one page.
//
// glibc also gives each thread that allocates a heap (an arena) of its own,
// up to eight for each core, and each reserves 64 MiB of address space.
// Threads that share arenas wait for each other's allocations (text export
// on 15 threads takes six times as long with one arena, nearly twice as long
// with eight), so they stay unbounded, unless the address space is limited:
// then there are as many as the budget holds threads, and each thread counts
// its arena (perThreadBytes).
static void keepFreedMemory()
{
    static const bool done = [] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        if (const std::optional<int> arenas = arenasForAddressSpace(readMachine()))
            mallopt(M_ARENA_MAX, *arenas);
        return true;
    }();
    (void)done;
}

Context::Context(std::size_t storeBytes) : Context(std::make_shared<Ceiling>(), true, storeBytes) {}

std::unique_ptr<Context> Context::withCeilingOf(const Context &operation, std::size_t storeBytes)
{
    return std::unique_ptr<Context>(
        new Context(operation.shared_->allocator.ceiling, false, storeBytes));
}

Context::Context(std::shared_ptr<Ceiling> ceiling, bool cloneable, std::size_t storeBytes)
    : shared_(new Shared{Allocator(std::move(ceiling)), {}, cloneable})
{
    keepFreedMemory();
    // A context that no other is cloned from is only ever used by one thread
    // at a time: MuPDF's own locks, which do nothing, serve it.
    ctx_ = fz_new_context(&shared_->allocator.alloc, cloneable ? &shared_->locks.locks : nullptr,
                          storeBytes);
    if (!ctx_) {
        delete shared_;
        throw std::bad_alloc();
    }
    fz_set_error_callback(ctx_, noteError, &shared_->allocator);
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
    // MuPDF's errors on it there too.
    ctx_->alloc.user = allocator_.get();
    fz_set_error_callback(ctx_, noteError, allocator_.get());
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
