// How a long operation shows that it is getting on: the process that runs it
// for someone who waits (the confined worker, for the window) sets a
// reporter, which then hears of each page or image done. Elsewhere reporting
// does nothing.
#pragma once

#include <atomic>

using ProgressReporter = void (*)();

inline std::atomic<ProgressReporter> progressReporter{nullptr};

// Called from any thread, as often as a page or an image is done.
inline void reportProgress()
{
    if (const ProgressReporter report = progressReporter.load(std::memory_order_relaxed))
        report();
}
