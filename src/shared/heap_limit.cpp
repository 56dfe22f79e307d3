// The program's own operator new and delete, which count what a thread holds
// while a HeapLimit lives on it, and refuse what would pass the limit; and
// the program's malloc, which notes the allocations that fail.
#include "shared/heap_limit.h"

#include "shared/out_of_memory.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define KORVIMO_OWN_OPERATOR_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVIMO_OWN_OPERATOR_NEW 0
#endif
#endif
#ifndef KORVIMO_OWN_OPERATOR_NEW
#define KORVIMO_OWN_OPERATOR_NEW 1
#endif
// The sanitizers bring a malloc of their own too.
#if defined(__SANITIZE_ADDRESS__) || !KORVIMO_OWN_OPERATOR_NEW
#define KORVIMO_OWN_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define KORVIMO_OWN_MALLOC 0
#endif
#endif
#ifndef KORVIMO_OWN_MALLOC
#define KORVIMO_OWN_MALLOC 1
#endif

// The account of the limit that lives on this thread, if any.
static thread_local HeapLimit::Account *account = nullptr;

// How many allocations have failed on this thread for want of memory (not
// for a limit's sake).
static thread_local unsigned long failed = 0;

unsigned long failedAllocationsHere() noexcept
{
    return failed;
}

#if KORVIMO_OWN_MALLOC
// The C library's own allocator, which the program's malloc, calloc and
// realloc pass every request to, noting those it cannot serve: a library
// (Leptonica in recognition, a codec) that takes a null block for something
// else than memory running out goes on with part of its work left out.
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
void __libc_free(void *block);
}

// Memory held back for the allocations that fail while a library runs
// that does not look whether it got the block it asked for. Never written,
// so it takes address space only.
static std::atomic<void *> reserve{__libc_malloc(std::size_t(16) << 20)};
// How many RescuedAllocations live.
static std::atomic<int> rescuing{0};

// A request that failed, counted; while allocations are rescued, asked again
// once the reserve is given back.
template <typename Again> static void *failedOnce(Again again)
{
    ++failed;
    if (rescuing.load(std::memory_order_relaxed) == 0)
        return nullptr;
    if (void *held = reserve.exchange(nullptr))
        __libc_free(held);
    return again();
}

extern "C" {
void *malloc(std::size_t size)
{
    void *block = injected::mallocFails() ? nullptr : __libc_malloc(size);
    if (!block && size)
        block = failedOnce([&] { return __libc_malloc(size); });
    return block;
}

void *calloc(std::size_t count, std::size_t size)
{
    void *block = injected::mallocFails() ? nullptr : __libc_calloc(count, size);
    if (!block && count && size)
        block = failedOnce([&] { return __libc_calloc(count, size); });
    return block;
}

void *realloc(void *old, std::size_t size)
{
    void *block = injected::mallocFails() ? nullptr : __libc_realloc(old, size);
    if (!block && size)
        block = failedOnce([&] { return __libc_realloc(old, size); });
    return block;
}
}

RescuedAllocations::RescuedAllocations() noexcept
{
    rescuing.fetch_add(1, std::memory_order_relaxed);
}

RescuedAllocations::~RescuedAllocations()
{
    rescuing.fetch_sub(1, std::memory_order_relaxed);
}

void *uncountedMalloc(std::size_t size) noexcept
{
    return __libc_malloc(size);
}

void *uncountedRealloc(void *block, std::size_t size) noexcept
{
    return __libc_realloc(block, size);
}
#else
RescuedAllocations::RescuedAllocations() noexcept {}

RescuedAllocations::~RescuedAllocations() {}

void *uncountedMalloc(std::size_t size) noexcept
{
    return std::malloc(size);
}

void *uncountedRealloc(void *block, std::size_t size) noexcept
{
    return std::realloc(block, size);
}
#endif

HeapLimit::HeapLimit(std::size_t limit) noexcept : account_{limit}
{
    account = &account_;
}

HeapLimit::~HeapLimit()
{
    account = nullptr;
}

bool HeapLimit::exceeded() const noexcept
{
    return account_.exceeded;
}

bool HeapLimit::enforced() noexcept
{
    return KORVIMO_OWN_OPERATOR_NEW;
}

#if KORVIMO_OWN_OPERATOR_NEW

// A block of `size` bytes from malloc, as the standard operator new gives it:
// the new-handler is asked for room until there is some or there is none.
static void *allocate(std::size_t size)
{
    if (injected::newFails()) {
        ++failed;
        throw std::bad_alloc();
    }
    HeapLimit::Account *counted = account;
    if (counted && std::uncaught_exceptions() == 0 &&
        (counted->exceeded || counted->held > counted->limit ||
         size > counted->limit - counted->held)) {
        counted->exceeded = true;
        throw std::bad_alloc();
    }
    void *block;
    while (!(block = std::malloc(size ? size : 1))) {
        const std::new_handler handler = std::get_new_handler();
        if (!handler) {
            failed += !KORVIMO_OWN_MALLOC;
            throw std::bad_alloc();
        }
        handler();
    }
    if (counted)
        counted->held += malloc_usable_size(block);
    return block;
}

static void release(void *block) noexcept
{
    if (HeapLimit::Account *counted = account; counted && block) {
        const std::size_t size = malloc_usable_size(block);
        counted->held -= size < counted->held ? size : counted->held;
    }
    std::free(block);
}

void *operator new(std::size_t size)
{
    return allocate(size);
}

void *operator new[](std::size_t size)
{
    return allocate(size);
}

// The forms that give null instead of throwing, so that every block of
// operator new is one of these, whichever form a caller uses.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void *block) noexcept
{
    release(block);
}

void operator delete[](void *block) noexcept
{
    release(block);
}

void operator delete(void *block, std::size_t) noexcept
{
    release(block);
}

void operator delete[](void *block, std::size_t) noexcept
{
    release(block);
}

void operator delete(void *block, const std::nothrow_t &) noexcept
{
    release(block);
}

void operator delete[](void *block, const std::nothrow_t &) noexcept
{
    release(block);
}

#endif
