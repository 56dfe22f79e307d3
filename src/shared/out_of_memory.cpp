// The lines that say memory ran out, and allocations that fail on demand.
#include "shared/out_of_memory.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <limits>

OutOfMemory::OutOfMemory(const std::string &line) : line_(std::make_shared<const std::string>(line))
{
}

const char *OutOfMemory::what() const noexcept
{
    return line_->c_str();
}

std::string sizeText(std::size_t bytes)
{
    char text[32];
    if (bytes >= 1e9)
        std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    else if (bytes >= 1e6)
        std::snprintf(text, sizeof text, "%.0f MB", bytes / 1e6);
    else
        return "under 1 MB";
    return text;
}

// "; 480 MB are free", or nothing where nothing limits the process.
static std::string freeText(std::size_t free)
{
    if (free == std::numeric_limits<std::size_t>::max())
        return "";
    return "; " + sizeText(free) + " are free";
}

std::string pageNeedsToDraw(long long page, std::size_t bytes, int dpi, std::size_t free)
{
    return "page " + std::to_string(page) + " needs " + sizeText(bytes) + " to draw at " +
           std::to_string(dpi) + " dpi" + freeText(free);
}

std::string ranOutReadingPage(long long page, std::size_t free)
{
    return "memory ran out while page " + std::to_string(page) + " was read" + freeText(free);
}

std::string ranOutReadingText(long long page, std::size_t free)
{
    return "memory ran out while the text of page " + std::to_string(page) + " was read" +
           freeText(free);
}

std::string imageNeedsToDecode(const std::string &name, std::size_t bytes, std::size_t free)
{
    return name + " needs " + sizeText(bytes) + " to decode" + freeText(free);
}

std::string ranOutReadingEntry(const std::string &name, std::size_t free)
{
    return "memory ran out while " + name + " was read" + freeText(free);
}

std::string ranOutOpening(const std::string &path, std::size_t free)
{
    return "memory ran out while " + path + " was opened" + freeText(free);
}

std::string ranOutWriting(const std::string &path, std::size_t free)
{
    return "memory ran out while " + path + " was written" + freeText(free);
}

std::string ranOutStartingThread(int thread, int threads, std::size_t free)
{
    return "memory ran out while worker thread " + std::to_string(thread) + " of " +
           std::to_string(threads) + " was started" + freeText(free);
}

std::string ranOutLoadingModule(const std::string &what, std::size_t free)
{
    return "memory ran out while the " + what + " module was loaded" + freeText(free);
}

std::string ranOut(const std::string &detail, std::size_t free)
{
    return "memory ran out" + (detail.empty() ? "" : " (" + detail + ")") + freeText(free);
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
    if (countdown.fetch_sub(1, std::memory_order_relaxed) != 1)
        return false;
    armed.store(false, std::memory_order_relaxed);
    return true;
}
} // namespace

void failNew(long n)
{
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

bool mupdfFails() noexcept
{
    return fires(mupdfArmed, mupdfCountdown);
}
} // namespace injected
