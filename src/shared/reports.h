// What a long operation tells whoever waits for it: that it is getting on
// (each page or image done), and notices for the user. By default progress
// goes nowhere and notices go to standard error; the process that runs
// operations for someone else (the confined worker, for the window) hands
// both on instead.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

using ProgressReporter = void (*)();
using NoticeReporter = void (*)(const std::string &notice);

inline std::atomic<ProgressReporter> progressReporter{nullptr};
inline std::atomic<NoticeReporter> noticeReporter{nullptr};

// Called from any thread, as often as a page or an image is done.
inline void reportProgress()
{
    if (const ProgressReporter report = progressReporter.load(std::memory_order_relaxed))
        report();
}

// A line for the user, without "korvimo: " and its line feed.
inline void reportNotice(const std::string &notice)
{
    if (const NoticeReporter report = noticeReporter.load(std::memory_order_relaxed))
        report(notice);
    else
        std::fprintf(stderr, "korvimo: %s\n", notice.c_str());
}
