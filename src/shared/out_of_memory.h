// Running out of memory: the failure that stops a command with one line
// saying that memory ran out, what needed it and how much is free. Each
// kind of line is made by one function here, and its text stands with the
// other failures' (shared/failure.cpp).
#pragma once

#include "shared/failure.h"

#include <cstddef>
#include <memory>
#include <new>
#include <string>

// A command stopped because an allocation failed. It is a std::bad_alloc,
// so that no handler that takes a damaged input for a reason to try another
// way (a runtime_error) mistakes it for one; what() is its failure's line.
class OutOfMemory : public std::bad_alloc
{
  public:
    explicit OutOfMemory(const Failure &failure);
    const char *what() const noexcept override;
    const Failure &failure() const noexcept { return *failure_; }

  private:
    std::shared_ptr<const Failure> failure_;
};

// A size as people read it: "5.2 GB", "480 MB", "不到 1 MB".
std::string sizeText(std::size_t bytes);

// The failures. `free` is what the process may still take (freeMemory()).
// Those that name no file are told for the command's (failureOf).

// "第 3 页按每英寸 180 像素绘制需要 5.2 GB 内存，…可用的只有 480 MB，…"
Failure pageNeedsToDraw(long long page, std::size_t bytes, int dpi, std::size_t free);

// "读取第 3 页时内存不足，…"
Failure ranOutReadingPage(long long page, std::size_t free);

// "读取第 65 页的文字时内存不足，…"
Failure ranOutReadingText(long long page, std::size_t free);

// "解码 photo.png 需要 1.2 GB 内存，…"
Failure imageNeedsToDecode(const std::string &name, std::size_t bytes, std::size_t free);

// "读取 photo.png 时内存不足，…"
Failure ranOutReadingEntry(const std::string &name, std::size_t free);

// "打开 report.pdf 时内存不足，…"
Failure ranOutOpening(const std::string &path, std::size_t free);

// "写入 Image.pdf 时内存不足，…"
Failure ranOutWriting(const std::string &path, std::size_t free);

// "…内存不足，无法启动 15 个线程中的第 5 个，…"
Failure ranOutStartingThread(int thread, int threads, std::size_t free);

// "载入 Korvimo 的组件 korvimo-ocr.so 时内存不足，…"
Failure ranOutLoadingModule(const std::string &module, std::size_t free);

// "…内存不足，…（malloc of 40 bytes failed）": for what nothing above
// names. `detail` may be empty.
Failure ranOut(const std::string &detail, std::size_t free);

// For tests: allocations that fail on demand. Each counts the allocations
// of every thread from the moment it is armed.
namespace injected
{
// The `n`th allocation of operator new from now (1: the next one) throws
// std::bad_alloc; 0 disarms. Without the program's own operator new
// (under ThreadSanitizer) nothing fails.
void failNew(long n);
// The `n`th allocation of malloc, calloc or realloc from now (MuPDF's own
// left out) gives none; 0 disarms. Under the sanitizers nothing fails.
void failMalloc(long n);
// The `n`th allocation of a MuPDF context from now fails, and so does every
// later one of that context until MuPDF gives up and reports an error, as
// when memory is short for good; 0 disarms.
void failMupdf(long n);
// Whether the failure armed last has not come yet.
bool pending();

// Whether this allocation is to fail; called by the allocators.
bool newFails() noexcept;
bool mallocFails() noexcept;
bool mupdfFails() noexcept;
} // namespace injected
