// A bound on the C++ heap of one thread: the memory that code which allocates
// with new (qpdf, say) holds, whatever its input asks of it.
#pragma once

#include <cstddef>

// While one lives, the blocks that the calling thread takes with operator new
// and has not given back are held under `limit` bytes: an allocation that
// would pass it throws std::bad_alloc instead, and so does every one after
// it, so that code which takes the failure for bad input and tries again
// stops at once. Allocations while an exception unwinds the stack are not
// refused: a destructor that allocates must not throw. Other threads are not
// bound. Limits do not nest: make one at a time on a thread.
class HeapLimit
{
  public:
    explicit HeapLimit(std::size_t limit) noexcept;
    ~HeapLimit();
    HeapLimit(const HeapLimit &) = delete;
    HeapLimit &operator=(const HeapLimit &) = delete;

    // Whether an allocation has been refused for passing the limit.
    bool exceeded() const noexcept;

    // Whether the program counts its allocations at all. ThreadSanitizer's
    // runtime brings an operator new of its own, so under it nothing is
    // bound.
    static bool enforced() noexcept;

    // What the program's operator new and delete count on this thread.
    struct Account {
        std::size_t limit;
        std::size_t held = 0;
        bool exceeded = false;
    };

  private:
    Account account_;
};

// How many allocations (of operator new, malloc, calloc and realloc) have
// failed on the calling thread for want of memory, a limit's refusals left
// out, whether or not the code that asked went on: a library that takes the
// failure for something else (missing data, a page without text) has still
// run out of memory. Under the sanitizers, whose allocators are their own,
// only operator new's failures count, and under ThreadSanitizer none.
unsigned long failedAllocationsHere() noexcept;

// While one lives, on any thread, an allocation of malloc, calloc or realloc
// that fails is still counted, and then asked again once a reserve held back
// for it is given back: for libraries that do not look whether they got the
// block they asked for (Leptonica, under Tesseract, in places), which would
// crash on a null one. The library goes on, and the step that called it
// fails for want of memory all the same, by the count.
class RescuedAllocations
{
  public:
    RescuedAllocations() noexcept;
    ~RescuedAllocations();
    RescuedAllocations(const RescuedAllocations &) = delete;
    RescuedAllocations &operator=(const RescuedAllocations &) = delete;
};

// malloc and realloc that leave failures uncounted: for an allocator that
// gives the memory back when a request fails and tries again (MuPDF's, which
// then empties its caches), and says so itself when it gives up.
void *uncountedMalloc(std::size_t size) noexcept;
void *uncountedRealloc(void *block, std::size_t size) noexcept;
