// The bounds on what an image declares, and the one message that says a file
// is over them.
#include "convert/images/image_bounds.h"

#include "pdf/bridge.h"
#include "shared/budget.h"
#include "shared/failure.h"

#include <algorithm>
#include <cstdio>
#include <string>

// What is left under the process's own limits (of its address space and
// of its data, a shell's ulimit) and its cgroup's, beside what it holds;
// less a margin for thread stacks, the libraries' own small blocks and the
// allocator's waste, which no decoder declares. The memory the system has
// available otherwise is not counted: the kernel may yet free more.
static std::uint64_t leftUnderLimits()
{
    Readings readings = readMachine();
    readings.available.reset();
    const std::uint64_t left = freeFrom(readings), margin = std::uint64_t(64) << 20;
    return left > margin ? left - margin : 0;
}

std::size_t imageMemoryBudget()
{
    // The codecs take their memory from the process, which MuPDF's ceiling
    // does not bound.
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
    throw Failure(Failure::Kind::imageBeyondMemory, {}, declared(part, width, height),
                  {std::to_string(width), std::to_string(height), megabytes(bytes),
                   megabytes(imageMemoryBudget())});
}

void checkDeclared(const char *part, std::uint64_t width, std::uint64_t height,
                   std::uint64_t pixelBytes, std::uint64_t decoderBytes)
{
    if (width > mostSidePixels || height > mostSidePixels || width * height > mostPixels)
        throw Failure(Failure::Kind::imageTooBig, {},
                      declared(part, width, height) + "; a page takes " +
                          std::to_string(mostSidePixels) + " pixels a side, " +
                          std::to_string(mostPixels) + " in all",
                      {std::to_string(width), std::to_string(height)});
    const std::uint64_t budget = imageMemoryBudget();
    if (pixelBytes > budget || decoderBytes > budget - pixelBytes)
        refuseMemory(part, width, height,
                     decoderBytes > UINT64_MAX - pixelBytes ? UINT64_MAX
                                                            : pixelBytes + decoderBytes);
}
