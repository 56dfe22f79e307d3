// The bounds on what an image declares, and the one message that says a file
// is over them.
#include "convert/images/image_bounds.h"

#include "pdf/bridge.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

// What is left under the process's own limit of `resource` (its address
// space, or its data), of which `pages` are in use; everything if it has no
// limit. Thread stacks, the libraries' own small blocks and the allocator's
// waste take some of it beside what a decoder declares.
static std::uint64_t leftUnder(int resource, unsigned long long pages)
{
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    const std::uint64_t used = std::uint64_t(pages) * std::uint64_t(sysconf(_SC_PAGE_SIZE)),
                        margin = std::uint64_t(64) << 20;
    return limit.rlim_cur > used + margin ? limit.rlim_cur - used - margin : 0;
}

// What is left under the process's own limits, of its address space and of
// its data, whichever is less; UINT64_MAX if it has none.
static std::uint64_t leftUnderLimits()
{
    std::uint64_t left = UINT64_MAX;
    unsigned long long size = 0, resident = 0, shared = 0, text = 0, library = 0, data = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text,
                        &library, &data) == 6)
            left = std::min(leftUnder(RLIMIT_AS, size), leftUnder(RLIMIT_DATA, data));
        std::fclose(statm);
    }
    return left;
}

std::size_t imageMemoryBudget()
{
    // The codecs take their memory from the process, which a limit of its
    // own (a shell's ulimit) may hold below MuPDF's ceiling.
    return std::size_t(std::min<std::uint64_t>(memoryCeiling(), leftUnderLimits()));
}

bool processLimitBinds()
{
    return leftUnderLimits() < memoryCeiling();
}

// `bytes` as a reader takes them in: "2.4 GB", "820 MB".
static std::string megabytes(std::uint64_t bytes)
{
    char text[32];
    if (bytes >= 1'000'000'000)
        std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
    else
        std::snprintf(text, sizeof text, "%.0f MB", double(bytes) / 1e6);
    return text;
}

// "its frame of 65535 × 65535 pixels"
static std::string declared(const char *part, std::uint64_t width, std::uint64_t height)
{
    return std::string("its ") + part + " of " + std::to_string(width) + " × " +
           std::to_string(height) + " pixels";
}

void refuseMemory(const char *part, std::uint64_t width, std::uint64_t height, std::uint64_t bytes)
{
    throw std::runtime_error(declared(part, width, height) + " needs " + megabytes(bytes) +
                             " to decode, more than the " + megabytes(imageMemoryBudget()) +
                             " the program may use");
}

void checkDeclared(const char *part, std::uint64_t width, std::uint64_t height,
                   std::uint64_t pixelBytes, std::uint64_t decoderBytes)
{
    if (width > mostSidePixels || height > mostSidePixels || width * height > mostPixels)
        throw std::runtime_error(declared(part, width, height) + " is larger than a page may be (" +
                                 std::to_string(mostSidePixels) + " pixels a side, " +
                                 std::to_string(mostPixels) + " in all)");
    const std::uint64_t budget = imageMemoryBudget();
    if (pixelBytes > budget || decoderBytes > budget - pixelBytes)
        refuseMemory(part, width, height,
                     decoderBytes > UINT64_MAX - pixelBytes ? UINT64_MAX
                                                            : pixelBytes + decoderBytes);
}
