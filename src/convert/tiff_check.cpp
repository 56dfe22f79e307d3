#include "convert/tiff_check.h"

#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace
{
// Reads numbers from a TIFF file in its byte order, at any offset.
class TiffFile
{
  public:
    explicit TiffFile(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        struct stat st;
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0)
            size_ = static_cast<uint64_t>(st.st_size);
    }
    ~TiffFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TiffFile(const TiffFile &) = delete;
    TiffFile &operator=(const TiffFile &) = delete;

    // Reads the byte-order mark; false if the file is not a TIFF.
    bool readHeader()
    {
        unsigned char magic[4];
        if (size_ < 8 || ::pread(fd_, magic, 4, 0) != 4)
            return false;
        if (magic[0] == 'I' && magic[1] == 'I' && magic[2] == 42 && magic[3] == 0)
            bigEndian_ = false;
        else if (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && magic[3] == 42)
            bigEndian_ = true;
        else
            return false;
        return true;
    }

    uint64_t size() const { return size_; }

    // The number of `bytes` bytes at `offset`, or nothing past the end.
    std::optional<uint32_t> number(uint64_t offset, int bytes) const
    {
        unsigned char b[4];
        if (offset > size_ || size_ - offset < static_cast<uint64_t>(bytes) ||
            ::pread(fd_, b, bytes, static_cast<off_t>(offset)) != bytes)
            return std::nullopt;
        uint32_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= static_cast<uint32_t>(b[bigEndian_ ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
        return value;
    }

  private:
    int fd_;
    uint64_t size_ = 0;
    bool bigEndian_ = false;
};

enum : uint32_t { kByte = 1, kShort = 3, kLong = 4, kRational = 5 };

// The first value of the directory entry at `entry`, found where MuPDF's
// reader finds it: in the entry itself if the values fit in four bytes,
// otherwise at the offset the entry holds. Nothing if it lies past the end.
std::optional<uint32_t> firstValue(const TiffFile &file, uint64_t entry)
{
    const auto type = file.number(entry + 2, 2);
    const auto count = file.number(entry + 4, 4);
    if (!type || !count)
        return std::nullopt;
    const bool inside = (*type == kByte && *count <= 4) || (*type == kShort && *count <= 2) ||
                        (*type == kLong && *count <= 1);
    uint64_t at = entry + 8;
    if (!inside) {
        const auto offset = file.number(entry + 8, 4);
        if (!offset)
            return std::nullopt;
        at = *offset;
    }
    switch (*type) {
    case kByte:
        return file.number(at, 1);
    case kShort:
        return file.number(at, 2);
    case kLong:
        return file.number(at, 4);
    case kRational: {
        const auto numerator = file.number(at, 4), denominator = file.number(at + 4, 4);
        if (!numerator || !denominator)
            return std::nullopt;
        return *denominator ? *numerator / *denominator : UINT32_MAX;
    }
    default:
        return 0;
    }
}
} // namespace

void checkTiff(const std::string &path)
{
    TiffFile file(path);
    if (!file.readHeader())
        return;
    auto refuse = [&](const std::string &why) {
        throw std::runtime_error("cannot open " + path + ": " + why);
    };
    std::unordered_set<uint32_t> seen;
    std::optional<uint32_t> offset = file.number(4, 4);
    // Each image is one directory, chained to the next; MuPDF reads each with
    // the defaults afresh.
    while (offset && *offset != 0 && seen.insert(*offset).second) {
        const auto entries = file.number(*offset, 2);
        if (!entries || (file.size() - *offset - 2) / 12 < *entries)
            return; // MuPDF refuses such a directory itself
        uint64_t width = 0, samples = 1, bits = 1;
        for (uint32_t i = 0; i < *entries; ++i) {
            const uint64_t entry = *offset + 2 + 12 * uint64_t(i);
            const uint32_t tag = *file.number(entry, 2);
            uint64_t *field = tag == 256 ? &width : tag == 277 ? &samples : tag == 258 ? &bits : nullptr;
            if (!field)
                continue;
            const auto value = firstValue(file, entry);
            if (!value)
                refuse("its TIFF image's size lies outside the file");
            *field = *value;
        }
        if (samples && bits && width > (UINT32_MAX - 7) / samples / bits)
            refuse("its TIFF image's rows are too long to decode (" + std::to_string(width) +
                   " pixels of " + std::to_string(samples) + " samples of " + std::to_string(bits) +
                   " bits)");
        offset = file.number(*offset + 2 + 12 * uint64_t(*entries), 4);
    }
}
