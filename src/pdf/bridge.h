// The one bridge between the program and MuPDF.
//
// Every MuPDF handle is owned by a move-only Handle whose destructor calls
// the matching drop function, so handles are released on every path.
// MuPDF reports errors with setjmp/longjmp; `call` runs a single MuPDF call
// inside fz_try and turns a MuPDF error into a MupdfError carrying MuPDF's
// own message. Nothing else in the program writes fz_try.
#pragma once

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include "shared/heap_limit.h"
#include "shared/out_of_memory.h"

#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class MupdfError : public std::runtime_error {
public:
    MupdfError(int code, const std::string &message);
    int code() const noexcept { return code_; }

private:
    int code_;
};

// A document's structure is damaged beyond what a command can mend.
class DamagedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws the error that MuPDF has just caught on `ctx` as a MupdfError.
[[noreturn]] void throwCaught(fz_context *ctx);

// Runs `f`, which makes one MuPDF call and nothing else, inside fz_try.
// Returns what the call returned; throws MupdfError if MuPDF failed.
template <typename F>
auto call(fz_context *ctx, F &&f) -> decltype(f())
{
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        fz_try(ctx) { f(); }
        fz_catch(ctx) { throwCaught(ctx); }
    } else {
        // The result is stored through a reference, so no local of this frame
        // changes between fz_try's setjmp and a longjmp.
        static_assert(std::is_trivially_copyable_v<R>);
        R result{};
        call(ctx, [&] { result = f(); });
        return result;
    }
}

template <typename T, void (*Drop)(fz_context *, T *)>
class Handle {
public:
    Handle() = default;
    Handle(fz_context *ctx, T *p) noexcept : ctx_(ctx), p_(p) {}
    Handle(Handle &&o) noexcept : ctx_(o.ctx_), p_(std::exchange(o.p_, nullptr)) {}
    Handle &operator=(Handle &&o) noexcept
    {
        if (this != &o) {
            reset();
            ctx_ = o.ctx_;
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { reset(); }

    void reset() noexcept
    {
        if (p_)
            Drop(ctx_, p_);
        p_ = nullptr;
    }
    T *release() noexcept { return std::exchange(p_, nullptr); }
    T *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    fz_context *ctx_ = nullptr;
    T *p_ = nullptr;
};

using Document = Handle<fz_document, fz_drop_document>;
using PdfDocument = Handle<pdf_document, pdf_drop_document>;
using Page = Handle<fz_page, fz_drop_page>;
using Pixmap = Handle<fz_pixmap, fz_drop_pixmap>;
using Buffer = Handle<fz_buffer, fz_drop_buffer>;
using Stream = Handle<fz_stream, fz_drop_stream>;
using Output = Handle<fz_output, fz_drop_output>;
using TextPage = Handle<fz_stext_page, fz_drop_stext_page>;
using GraftMap = Handle<pdf_graft_map, pdf_drop_graft_map>;
using DocumentWriter = Handle<fz_document_writer, fz_drop_document_writer>;
using Device = Handle<fz_device, fz_drop_device>;
using FzImage = Handle<fz_image, fz_drop_image>;
using PdfObject = Handle<pdf_obj, pdf_drop_obj>;
using DisplayList = Handle<fz_display_list, fz_drop_display_list>;

struct Allocator;
struct Ceiling;

// One MuPDF context per operation: document handlers registered, MuPDF's own
// printing of errors and warnings silenced (the caller reports failures once),
// and allocations held under memoryCeiling() bytes in all, by this context
// and every WorkerContext cloned from it together. MuPDF's locks are real
// mutexes, so that worker threads can share its store and caches.
class Context {
public:
    // Its store (MuPDF's cache of fonts, decoded images and the like) keeps
    // up to `storeBytes`.
    explicit Context(std::size_t storeBytes = FZ_STORE_DEFAULT);
    ~Context();
    // A context for a worker thread that works on documents of its own: its
    // allocations count under the same ceiling as those of `operation`, and
    // it shares nothing else with it, no locks, store or caches. Cloned
    // contexts (WorkerContext) share MuPDF's locks, which MuPDF takes for
    // every reference it keeps or drops and for every glyph it measures:
    // where workers do little else (text extraction), the cores spend their
    // time handing those locks to each other. Since this context is used by
    // one thread at a time, it takes no locks at all; no WorkerContext can
    // be cloned from it.
    // Its store keeps up to `storeBytes`.
    static std::unique_ptr<Context> withCeilingOf(const Context &operation,
                                                  std::size_t storeBytes = FZ_STORE_DEFAULT);
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    fz_context *get() const noexcept { return ctx_; }
    operator fz_context *() const noexcept { return ctx_; }

private:
    Context(std::shared_ptr<Ceiling> ceiling, bool cloneable, std::size_t storeBytes);
    friend class WorkerContext;

    struct Shared;
    Shared *shared_;
    fz_context *ctx_;
};

// A context for one worker thread, cloned from an operation's Context: it
// shares that context's memory ceiling, locks, store and caches. Make it on
// the thread that owns the operation's context; use it on one thread at a
// time; let it go before the Context it was cloned from. A handle made with
// one context is dropped with that context or on the thread using it.
class WorkerContext {
public:
    explicit WorkerContext(const Context &parent);
    ~WorkerContext();
    WorkerContext(WorkerContext &&o) noexcept;
    WorkerContext &operator=(WorkerContext &&) = delete;
    WorkerContext(const WorkerContext &) = delete;
    WorkerContext &operator=(const WorkerContext &) = delete;

    fz_context *get() const noexcept { return ctx_; }
    operator fz_context *() const noexcept { return ctx_; }

private:
    std::unique_ptr<Allocator> allocator_;
    fz_context *ctx_;
};

// Counts `bytes` under the memory ceiling of `ctx` (the one of its operation)
// while it lives, without taking them: the memory that a library outside
// MuPDF (an image codec) takes for the operation. Use it on the thread that
// uses `ctx`, and let it go before `ctx`. Throws MupdfError with
// FZ_ERROR_MEMORY if they do not fit under the ceiling.
class MemoryReservation {
public:
    MemoryReservation(fz_context *ctx, std::size_t bytes);
    ~MemoryReservation();
    MemoryReservation(const MemoryReservation &) = delete;
    MemoryReservation &operator=(const MemoryReservation &) = delete;

private:
    fz_context *ctx_;
    std::size_t bytes_;
};

// Throws DamagedError if MuPDF, on `ctx`, has met nesting deeper than its
// own error handling holds (about 250 steps of objects within objects, or of
// forms within forms). It then leaves out what lies deeper without failing:
// a copied page would lack part of itself, a drawn page part of its content.
void requireWholeWork(fz_context *ctx);

// Whether an allocation of MuPDF on `ctx` has failed for good: MuPDF gave up
// on it and threw, whether or not it caught that itself and went on with
// part of its work left out (an object it took for missing, a font or an
// image it left aside).
bool memoryRanOut(fz_context *ctx);

// Whether `e` is a failed allocation: a std::bad_alloc, or MuPDF's.
bool isOutOfMemory(const std::exception &e);

// Runs `work`, which works on `ctx` on the calling thread. If memory ran out
// meanwhile, whether `work` failed for it or went on without what it could
// not hold (MuPDF, or a library that takes a failed allocation for missing
// data), throws OutOfMemory with the line `line()` gives instead of what
// `work` threw or returned; an OutOfMemory that `work` threw passes as it is.
template <typename Line, typename Work>
auto whileMemoryLasts(fz_context *ctx, Line &&line, Work &&work) -> decltype(work())
{
    const unsigned long failedBefore = failedAllocationsHere();
    const auto ranOut = [&] {
        return memoryRanOut(ctx) || failedAllocationsHere() != failedBefore;
    };
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            if (ranOut())
                throw OutOfMemory(line());
        } else {
            auto result = work();
            if (ranOut())
                throw OutOfMemory(line());
            return result;
        }
    } catch (const OutOfMemory &) {
        throw;
    } catch (const std::exception &e) {
        if (ranOut() || isOutOfMemory(e))
            throw OutOfMemory(line());
        throw;
    }
}

// The most memory that MuPDF may hold at once for one operation: half the
// machine's physical memory, or of its cgroup's memory limit, so that a
// decompression bomb or a giant page fails with an out-of-memory error
// instead of taking the machine down.
std::size_t memoryCeiling();

PdfDocument newPdf(fz_context *ctx);

int countPages(fz_context *ctx, fz_document *doc);
