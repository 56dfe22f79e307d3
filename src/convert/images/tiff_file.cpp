// TIFF files: their directories read as MuPDF's reader reads them.
#include "convert/images/tiff_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace
{
enum : uint32_t { kByte = 1, kShort = 3, kLong = 4, kRational = 5 };

enum Tag : uint32_t {
    kWidth = 256,
    kLength = 257,
    kBitsPerSample = 258,
    kCompression = 259,
    kPhotometric = 262,
    kFillOrder = 266,
    kStripOffsets = 273,
    kSamplesPerPixel = 277,
    kRowsPerStrip = 278,
    kStripByteCounts = 279,
    kPlanar = 284,
    kT4Options = 292,
    kPredictor = 317,
    kTileWidth = 322,
    kTileLength = 323,
    kIccProfile = 34675,
};

// Reads numbers from a TIFF file held in memory, in its byte order, at any
// offset, never past its end.
class TiffFile
{
  public:
    TiffFile(const unsigned char *data, std::size_t size) : data_(data), size_(size)
    {
        if (size >= 8 && std::memcmp(data, "II*\0", 4) == 0)
            valid_ = true, bigEndian_ = false;
        else if (size >= 8 && std::memcmp(data, "MM\0*", 4) == 0)
            valid_ = true, bigEndian_ = true;
    }

    bool valid() const { return valid_; }
    bool bigEndian() const { return bigEndian_; }
    std::size_t size() const { return size_; }
    const unsigned char *data() const { return data_; }

    // The number of `bytes` bytes at `offset`, or nothing past the end.
    std::optional<uint32_t> number(uint64_t offset, int bytes) const
    {
        if (offset > size_ || size_ - offset < uint64_t(bytes))
            return std::nullopt;
        uint32_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= uint32_t(data_[offset + (bigEndian_ ? i : bytes - 1 - i)])
                     << (8 * (bytes - 1 - i));
        return value;
    }

    // The offsets of the directories, in order, up to one already seen.
    std::vector<uint32_t> directories() const
    {
        std::vector<uint32_t> found;
        std::unordered_set<uint32_t> seen;
        for (std::optional<uint32_t> offset = number(4, 4);
             offset && *offset != 0 && seen.insert(*offset).second;) {
            found.push_back(*offset);
            const auto entries = number(*offset, 2);
            if (!entries)
                break;
            offset = number(*offset + 2 + 12 * uint64_t(*entries), 4);
        }
        return found;
    }

  private:
    const unsigned char *data_;
    std::size_t size_;
    bool valid_ = false;
    bool bigEndian_ = false;
};

// One entry of a directory: where it is, and what it says.
struct Field {
    uint64_t at;
    uint32_t tag, type, count;
};

// The entries of the directory at `offset`, or none if they run past the end
// of the file (MuPDF refuses such a directory itself).
std::vector<Field> fields(const TiffFile &file, uint32_t offset)
{
    std::vector<Field> found;
    const auto entries = file.number(offset, 2);
    if (!entries || (file.size() - offset - 2) / 12 < *entries)
        return found;
    for (uint32_t i = 0; i < *entries; ++i) {
        const uint64_t at = offset + 2 + 12 * uint64_t(i);
        found.push_back(
            {at, *file.number(at, 2), *file.number(at + 2, 2), *file.number(at + 4, 4)});
    }
    return found;
}

// Where the values of `field` are: in the entry itself if they fit in four
// bytes, otherwise at the offset it holds.
std::optional<uint64_t> valuesAt(const TiffFile &file, const Field &field)
{
    const bool inside = (field.type == kByte && field.count <= 4) ||
                        (field.type == kShort && field.count <= 2) ||
                        (field.type == kLong && field.count <= 1);
    if (inside)
        return field.at + 8;
    const auto offset = file.number(field.at + 8, 4);
    return offset ? std::optional<uint64_t>(*offset) : std::nullopt;
}

// Value `index` of `field`, read as MuPDF reads it; nothing if it lies past
// the end.
std::optional<uint32_t> value(const TiffFile &file, const Field &field, uint32_t index = 0)
{
    const auto at = valuesAt(file, field);
    if (!at)
        return std::nullopt;
    switch (field.type) {
    case kByte:
        return file.number(*at + index, 1);
    case kShort:
        return file.number(*at + 2 * uint64_t(index), 2);
    case kLong:
        return file.number(*at + 4 * uint64_t(index), 4);
    case kRational: {
        const auto numerator = file.number(*at + 8 * uint64_t(index), 4);
        const auto denominator = file.number(*at + 8 * uint64_t(index) + 4, 4);
        if (!numerator || !denominator)
            return std::nullopt;
        return *denominator ? *numerator / *denominator : UINT32_MAX;
    }
    default:
        return 0;
    }
}

// What images to PDF needs of one directory, with TIFF's defaults.
struct Image {
    uint32_t width = 0, length = 0, bits = 1, samples = 1, compression = 1, photometric = 0,
             fillOrder = 1, rowsPerStrip = UINT32_MAX, planar = 1, t4Options = 0, predictor = 1,
             tileWidth = 0, tileLength = 0;
    std::optional<Field> stripOffsets, stripByteCounts, profile;
    // The entries whose values a rewrite changes.
    std::optional<Field> compressionField, predictorField, rowsField;
};

Image readImage(const TiffFile &file, const std::vector<Field> &entries)
{
    static const std::pair<uint32_t, uint32_t Image::*> numbers[] = {
        {kWidth, &Image::width},
        {kLength, &Image::length},
        {kBitsPerSample, &Image::bits},
        {kCompression, &Image::compression},
        {kPhotometric, &Image::photometric},
        {kFillOrder, &Image::fillOrder},
        {kSamplesPerPixel, &Image::samples},
        {kRowsPerStrip, &Image::rowsPerStrip},
        {kPlanar, &Image::planar},
        {kT4Options, &Image::t4Options},
        {kPredictor, &Image::predictor},
        {kTileWidth, &Image::tileWidth},
        {kTileLength, &Image::tileLength},
    };
    static const std::pair<uint32_t, std::optional<Field> Image::*> kept[] = {
        {kStripOffsets, &Image::stripOffsets}, {kStripByteCounts, &Image::stripByteCounts},
        {kIccProfile, &Image::profile},        {kCompression, &Image::compressionField},
        {kPredictor, &Image::predictorField},  {kRowsPerStrip, &Image::rowsField},
    };
    Image image;
    for (const Field &field : entries) {
        for (const auto &[tag, number] : numbers)
            if (field.tag == tag)
                image.*number = value(file, field).value_or(0);
        for (const auto &[tag, entry] : kept)
            if (field.tag == tag)
                image.*entry = field;
    }
    return image;
}

// The strips of an image: where each lies in the file and how many rows it
// holds. None if the image is tiled or its strips are not all in the file.
struct Strip {
    uint32_t offset, bytes, rows;
};
std::vector<Strip> strips(const TiffFile &file, const Image &image)
{
    std::vector<Strip> found;
    if (image.tileWidth || image.tileLength || !image.stripOffsets || !image.stripByteCounts ||
        image.length == 0)
        return found;
    const uint32_t rows = std::clamp<uint32_t>(image.rowsPerStrip, 1, image.length);
    const uint32_t count = (image.length - 1) / rows + 1;
    if (image.stripOffsets->count < count || image.stripByteCounts->count < count ||
        count > file.size())
        return found;
    for (uint32_t i = 0; i < count; ++i) {
        const auto offset = value(file, *image.stripOffsets, i);
        const auto bytes = value(file, *image.stripByteCounts, i);
        if (!offset || !bytes || *bytes == 0 || *offset > file.size() ||
            *bytes > file.size() - *offset)
            return {};
        found.push_back({*offset, *bytes, std::min(rows, image.length - i * rows)});
    }
    return found;
}

const unsigned char bitReversed[256] = {
#define R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define R4(n) R2(n), R2(n + 2 * 16), R2(n + 1 * 16), R2(n + 3 * 16)
#define R6(n) R4(n), R4(n + 2 * 4), R4(n + 1 * 4), R4(n + 3 * 4)
    R6(0), R6(2), R6(1), R6(3)
#undef R6
#undef R4
#undef R2
};

// Writes `number` of `bytes` bytes at `at` of `out`, in the file's order.
void put(unsigned char *out, uint64_t at, uint32_t number, int bytes, bool bigEndian)
{
    for (int i = 0; i < bytes; ++i)
        out[at + (bigEndian ? bytes - 1 - i : i)] = static_cast<unsigned char>(number >> (8 * i));
}

// Makes `field` of the copy `out` hold the one value `number`, a LONG.
void setLong(unsigned char *out, const TiffFile &file, const Field &field, uint32_t number)
{
    put(out, field.at + 2, kLong, 2, file.bigEndian());
    put(out, field.at + 4, 1, 4, file.bigEndian());
    put(out, field.at + 8, number, 4, file.bigEndian());
}

// Whether MuPDF 1.21 decodes `image` wrongly and this file can mend it.
bool predictedSixteenBits(const Image &image)
{
    return image.bits == 16 && image.predictor == 2 && image.planar == 1 &&
           (image.compression == 5 || image.compression == 8 || image.compression == 32946) &&
           image.compressionField && image.predictorField && image.width > 0 && image.samples > 0 &&
           image.samples < 32 && image.width <= (UINT32_MAX - 7) / image.samples / 16;
}

// Decompresses one strip as MuPDF's reader does into `out`, `rows` rows of
// `stride` bytes, and undoes the predictor in the file's byte order. What the
// strip lacks stays zero, as MuPDF leaves it.
void decodeStrip(fz_context *ctx, const TiffFile &file, const Image &image, const Strip &strip,
                 std::size_t stride, unsigned char *out)
{
    std::vector<unsigned char> reversed;
    const unsigned char *in = file.data() + strip.offset;
    if (image.fillOrder == 2) {
        reversed.assign(in, in + strip.bytes);
        for (unsigned char &byte : reversed)
            byte = bitReversed[byte];
        in = reversed.data();
    }
    using StreamHandle = Handle<fz_stream, fz_drop_stream>;
    StreamHandle raw(ctx, call(ctx, [&] { return fz_open_memory(ctx, in, strip.bytes); }));
    // Old-style LZW codes are written lowest bit first.
    const bool oldLzw = strip.bytes >= 2 && in[0] == 0 && (in[1] & 1);
    StreamHandle decoded(ctx, call(ctx, [&] {
                             return image.compression == 5
                                        ? fz_open_lzwd(ctx, raw.get(), oldLzw ? 0 : 1, 9,
                                                       oldLzw ? 1 : 0, oldLzw)
                                        : fz_open_flated(ctx, raw.get(), 15);
                         }));
    call(ctx, [&] { return fz_read(ctx, decoded.get(), out, stride * strip.rows); });
    const bool big = file.bigEndian();
    const uint32_t n = image.samples;
    for (uint32_t y = 0; y < strip.rows; ++y) {
        unsigned char *row = out + y * stride;
        for (uint32_t i = n; i < image.width * n; ++i) {
            unsigned char *sample = row + 2 * i, *left = sample - 2 * n;
            const unsigned sum = (big ? sample[0] << 8 | sample[1] : sample[1] << 8 | sample[0]) +
                                 (big ? left[0] << 8 | left[1] : left[1] << 8 | left[0]);
            sample[big ? 0 : 1] = static_cast<unsigned char>(sum >> 8);
            sample[big ? 1 : 0] = static_cast<unsigned char>(sum);
        }
    }
}

// The image at `index`, if the file has one there.
std::optional<Image> imageAt(const TiffFile &file, int index)
{
    const std::vector<uint32_t> offsets = file.directories();
    if (!file.valid() || index < 0 || std::size_t(index) >= offsets.size())
        return std::nullopt;
    return readImage(file, fields(file, offsets[index]));
}
} // namespace

void checkTiff(const unsigned char *data, std::size_t size)
{
    const TiffFile file(data, size);
    if (!file.valid())
        return;
    for (uint32_t offset : file.directories()) {
        const std::vector<Field> entries = fields(file, offset);
        uint64_t width = 0, samples = 1, bits = 1;
        for (const Field &field : entries) {
            uint64_t *number = field.tag == kWidth             ? &width
                               : field.tag == kSamplesPerPixel ? &samples
                               : field.tag == kBitsPerSample   ? &bits
                                                               : nullptr;
            if (!number)
                continue;
            const auto found = value(file, field);
            if (!found)
                throw std::runtime_error("its image's size lies outside the file");
            *number = *found;
        }
        if (samples && bits && width > (UINT32_MAX - 7) / samples / bits)
            throw std::runtime_error("its rows are too long to decode (" + std::to_string(width) +
                                     " pixels of " + std::to_string(samples) + " samples of " +
                                     std::to_string(bits) + " bits)");
    }
}

Buffer unpredictedTiff(fz_context *ctx, const unsigned char *data, std::size_t size)
{
    const TiffFile file(data, size);
    if (!file.valid())
        return {};
    Buffer out;
    for (uint32_t offset : file.directories()) {
        const std::vector<Field> entries = fields(file, offset);
        const Image image = readImage(file, entries);
        const std::vector<Strip> found = strips(file, image);
        if (!predictedSixteenBits(image) || found.empty())
            continue;
        const std::size_t stride = std::size_t(image.width) * image.samples * 2;
        if (stride * image.length > UINT32_MAX - (size + 1))
            continue;
        if (!out) {
            out = Buffer(ctx, call(ctx, [&] { return fz_new_buffer(ctx, size); }));
            call(ctx, [&] { fz_append_data(ctx, out.get(), data, size); });
        }
        // The decoded samples go after everything else, at an even offset.
        if (out.get()->len % 2)
            call(ctx, [&] { fz_append_byte(ctx, out.get(), 0); });
        const std::size_t start = out.get()->len, length = stride * image.length;
        call(ctx, [&] { fz_resize_buffer(ctx, out.get(), start + length); });
        std::memset(out.get()->data + start, 0, length);
        out.get()->len = start + length;
        std::size_t at = start;
        for (const Strip &strip : found) {
            decodeStrip(ctx, file, image, strip, stride, out.get()->data + at);
            at += stride * strip.rows;
        }
        // One uncompressed strip, without a predictor.
        unsigned char *bytes = out.get()->data;
        put(bytes, image.compressionField->at + 8, 1, 2, file.bigEndian());
        put(bytes, image.predictorField->at + 8, 1, 2, file.bigEndian());
        setLong(bytes, file, *image.stripOffsets, uint32_t(start));
        setLong(bytes, file, *image.stripByteCounts, uint32_t(length));
        if (image.rowsField)
            setLong(bytes, file, *image.rowsField, image.length);
    }
    return out;
}

std::string tiffProfile(const unsigned char *data, std::size_t size, int index)
{
    const TiffFile file(data, size);
    const auto found = imageAt(file, index);
    if (!found || !found->profile)
        return {};
    const Field &field = *found->profile;
    const auto at = field.count > 4 ? file.number(field.at + 8, 4) : std::optional<uint32_t>();
    if (!at || *at > size || field.count > size - *at)
        return {};
    return std::string(reinterpret_cast<const char *>(data + *at), field.count);
}

std::optional<TiffFax> tiffFax(const unsigned char *data, std::size_t size, int index)
{
    const TiffFile file(data, size);
    const auto found = imageAt(file, index);
    if (!found)
        return std::nullopt;
    const Image &image = *found;
    if (image.compression < 2 || image.compression > 4 || image.bits != 1 || image.samples != 1 ||
        image.planar != 1 || image.photometric > 1 || image.width == 0 || image.width > INT32_MAX ||
        image.length > INT32_MAX)
        return std::nullopt;
    const std::vector<Strip> all = strips(file, image);
    if (all.size() != 1)
        return std::nullopt;
    TiffFax fax;
    fax.data.assign(reinterpret_cast<const char *>(data + all[0].offset), all[0].bytes);
    if (image.fillOrder == 2)
        for (char &byte : fax.data)
            byte = static_cast<char>(bitReversed[static_cast<unsigned char>(byte)]);
    // MuPDF decodes black runs to 1 and then turns the samples over where
    // black is 1 (photometric 0): black is black, and in an image whose zero
    // is black (photometric 1), black runs show white.
    fax.params.type = FZ_IMAGE_FAX;
    fax.params.u.fax = {};
    fax.params.u.fax.columns = int(image.width);
    fax.params.u.fax.rows = int(image.length);
    fax.params.u.fax.k = image.compression == 4   ? -1
                         : image.compression == 2 ? 0
                                                  : int(image.t4Options & 1);
    fax.params.u.fax.encoded_byte_align = image.compression == 2;
    fax.params.u.fax.black_is_1 = image.photometric == 1;
    return fax;
}
