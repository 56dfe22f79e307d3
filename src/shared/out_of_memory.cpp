// The failures that say memory ran out, and allocations that fail on demand.
#include "shared/out_of_memory.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <limits>

// Builds the failures that report memory running out, carries them as exceptions, and makes chosen
// allocations fail for tests. A builder turns its numbers into text arguments, with the free
// memory last, and OutOfMemory shares one Failure among its copies, so copying the exception
// allocates nothing. The injected part is separate: a test arms a countdown, and the allocators
// ask on each allocation whether this is the one to fail.
OutOfMemory::OutOfMemory(const Failure &failure)
    : failure_(std::make_shared<const Failure>(failure))
{
}

const char *OutOfMemory::what() const noexcept
{
    // The text belongs to the shared failure, so the pointer holds while a copy of the exception
    // lives.
    return failure_->what();
}

std::string sizeText(std::size_t bytes)
{
    char text[32];
    // Units are decimal: 5,200,000,000 bytes give "5.2 GB" and 480,000,000 give "480 MB". Rounding
    // comes after the unit is chosen, so 999,999,999 gives "1000 MB".
    if (bytes >= 1e9)
        std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    else if (bytes >= 1e6)
        std::snprintf(text, sizeof text, "%.0f MB", bytes / 1e6);
    else
        return "不到 1 MB";
    return text;
}

namespace
{
using Kind = Failure::Kind;

// What is free, as the last argument: nothing where nothing limits the
// process.
std::string freeText(std::size_t free)
{
    return free == std::numeric_limits<std::size_t>::max() ? "" : sizeText(free);
}

std::string number(long long n)
{
    return std::to_string(n);
}
} // namespace

Failure pageNeedsToDraw(long long page, std::size_t bytes, int dpi, std::size_t free)
{
    return Failure(Kind::pageTooLarge, {}, {},
                   {number(page), sizeText(bytes), number(dpi), freeText(free)});
}

Failure ranOutReadingPage(long long page, std::size_t free)
{
    return Failure(Kind::ranOutReadingPage, {}, {}, {number(page), freeText(free)});
}

Failure ranOutReadingText(long long page, std::size_t free)
{
    return Failure(Kind::ranOutReadingText, {}, {}, {number(page), freeText(free)});
}

Failure imageNeedsToDecode(const std::string &name, std::size_t bytes, std::size_t free)
{
    return Failure(Kind::imageTooLarge, name, {}, {sizeText(bytes), freeText(free)});
}

Failure ranOutReadingEntry(const std::string &name, std::size_t free)
{
    return Failure(Kind::ranOutReadingEntry, name, {}, {freeText(free)});
}

Failure ranOutOpening(const std::string &path, std::size_t free)
{
    return Failure(Kind::ranOutOpening, path, {}, {freeText(free)});
}

Failure ranOutWriting(const std::string &path, std::size_t free)
{
    return Failure(Kind::ranOutWriting, path, {}, {freeText(free)});
}

Failure ranOutStartingThread(int thread, int threads, std::size_t free)
{
    return Failure(Kind::ranOutStartingThread, {}, {},
                   {number(thread), number(threads), freeText(free)});
}

Failure ranOutLoadingModule(const std::string &module, std::size_t free)
{
    return Failure(Kind::ranOutLoadingModule, module, {}, {freeText(free)});
}

Failure ranOut(const std::string &detail, std::size_t free)
{
    return Failure(Kind::outOfMemory, {}, detail, {freeText(free)});
}

namespace injected
{
namespace
{
// The allocations left before the armed one, and whether one is armed;
// checked first so that an unarmed allocation reads one flag and nothing
// more.
std::atomic<long> newCountdown{0}, mallocCountdown{0}, mupdfCountdown{0};
std::atomic<bool> newArmed{false}, mallocArmed{false}, mupdfArmed{false};

bool fires(std::atomic<bool> &armed, std::atomic<long> &countdown) noexcept
{
    if (!armed.load(std::memory_order_relaxed))
        return false;
    // fetch_sub returns the value before the subtraction: armed with 3, successive allocations see
    // 3, 2 and 1, and the third fires. Threads that race here get different values, so one of them
    // sees 1; latecomers see 0 or less and go on.
    if (countdown.fetch_sub(1, std::memory_order_relaxed) != 1)
        return false;
    armed.store(false, std::memory_order_relaxed);
    return true;
}
} // namespace

void failNew(long n)
{
    // The count goes in before the flag: with the flag up first, an allocation in between would
    // count down from the old number.
    newCountdown = n;
    newArmed = n > 0;
}

void failMalloc(long n)
{
    mallocCountdown = n;
    mallocArmed = n > 0;
}

void failMupdf(long n)
{
    mupdfCountdown = n;
    mupdfArmed = n > 0;
}

bool pending()
{
    return newArmed || mallocArmed || mupdfArmed;
}

// The test for unwinding stands before fires, so allocations made meanwhile are not counted
// either: after failNew(1), the failure waits for the first allocation past the unwinding.
bool newFails() noexcept
{
    // Nothing fails while an exception unwinds the stack: a destructor that
    // allocates must not throw.
    return newArmed.load(std::memory_order_relaxed) && std::uncaught_exceptions() == 0 &&
           fires(newArmed, newCountdown);
}

bool mallocFails() noexcept
{
    return fires(mallocArmed, mallocCountdown);
}

// True once for each arming, since fires disarms; keeping the context's later allocations failing
// is up to the caller.
bool mupdfFails() noexcept
{
    return fires(mupdfArmed, mupdfCountdown);
}
} // namespace injected
