// Running out of memory: the failure that stops a command with one line
// saying that memory ran out, what needed it and how much is free. Each line
// is made by one function here, so that all of them can be found, and put
// into another language, in one place.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>

// A command stopped because an allocation failed. It is a std::bad_alloc,
// so that no handler that takes a damaged input for a reason to try another
// way (a runtime_error) mistakes it for one.
class OutOfMemory : public std::bad_alloc
{
  public:
    explicit OutOfMemory(const std::string &line);
    const char *what() const noexcept override;

  private:
    std::shared_ptr<const std::string> line_;
};

// A size as people read it: "5.2 GB", "480 MB", "under 1 MB".
std::string sizeText(std::size_t bytes);

// The lines. `free` is what the process may still take (freeMemory()).

// "page 3 needs 5.2 GB to draw at 180 dpi; 480 MB are free"
std::string pageNeedsToDraw(long long page, std::size_t bytes, int dpi, std::size_t free);

// "memory ran out while page 3 was read; 480 MB are free"
std::string ranOutReadingPage(long long page, std::size_t free);

// "memory ran out while the text of page 65 was read; 480 MB are free"
std::string ranOutReadingText(long long page, std::size_t free);

// "photo.png needs 1.2 GB to decode; 480 MB are free"
std::string imageNeedsToDecode(const std::string &name, std::size_t bytes, std::size_t free);

// "memory ran out while photo.png was read; 480 MB are free"
std::string ranOutReadingEntry(const std::string &name, std::size_t free);

// "memory ran out while report.pdf was opened; 480 MB are free"
std::string ranOutOpening(const std::string &path, std::size_t free);

// "memory ran out while Image.pdf was written; 480 MB are free"
std::string ranOutWriting(const std::string &path, std::size_t free);

// "memory ran out while worker thread 5 of 15 was started; 480 MB are free"
std::string ranOutStartingThread(int thread, int threads, std::size_t free);

// "memory ran out while the recognition module was loaded; 480 MB are free"
std::string ranOutLoadingModule(const std::string &what, std::size_t free);

// "memory ran out (malloc of 40 bytes failed); 480 MB are free": for what
// nothing above names. `detail` may be empty.
std::string ranOut(const std::string &detail, std::size_t free);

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
