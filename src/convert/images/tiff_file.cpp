// TIFF files: their directories read as MuPDF's reader reads them.
#include "convert/images/tiff_file.h"

#include "convert/images/image_bounds.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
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
    kOrientation = 274,
    kPlanar = 284,
    kT4Options = 292,
    kPredictor = 317,
    kTileWidth = 322,
    kTileLength = 323,
    kExtraSamples = 338,
    kSampleFormat = 339,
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
             tileWidth = 0, tileLength = 0, orientation = 1, sampleFormat = 1;
    std::optional<Field> stripOffsets, stripByteCounts, profile, extraSamples;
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
        {kOrientation, &Image::orientation},
        {kSampleFormat, &Image::sampleFormat},
    };
    static const std::pair<uint32_t, std::optional<Field> Image::*> kept[] = {
        {kStripOffsets, &Image::stripOffsets},
        {kStripByteCounts, &Image::stripByteCounts},
        {kIccProfile, &Image::profile},
        {kExtraSamples, &Image::extraSamples},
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

// Whether MuPDF 1.21 shows `image` wrongly, where libtiff reads it right. It
// ignores the orientation, the sample format (floats, signed integers) and
// a premultiplied alpha (which it multiplies again); it undoes the
// horizontal predictor across whole rows of pasted tiles and 8 bits at a
// time, and not at all for floating point; it draws grey with alpha as if it
// were RGB; it swaps the bytes of the colours
// it takes from a little-endian file's colour table; it reverses the bits of
// data that libtiff, which writes such files, leaves as they are; and it
// refuses planes stored apart, samples of other sizes, CIE L*a*b* and the
// compressions it does not know.
bool mupdfReadsWrongly(const TiffFile &file, const Image &image)
{
    static const uint32_t mupdfCompressions[] = {1, 2,     3,     4,     5,     7,
                                                 8, 32946, 32773, 34676, 34677, 32809};
    const bool known = std::find(std::begin(mupdfCompressions), std::end(mupdfCompressions),
                                 image.compression) != std::end(mupdfCompressions);
    const bool fax = image.compression >= 2 && image.compression <= 4;
    const bool predicted =
        image.predictor != 1 &&
        (image.compression == 5 || image.compression == 8 || image.compression == 32946);
    const bool tiled = image.tileWidth || image.tileLength;
    // The colours each pixel has, beside which its other samples are extra.
    const uint32_t colours = image.photometric == 2 || image.photometric == 6 ||
                                     image.photometric == 8 || image.photometric == 9
                                 ? 3
                             : image.photometric == 5 ? 4
                                                      : 1;
    const uint32_t extras = image.samples > colours ? image.samples - colours : 0;
    const uint32_t firstExtra =
        image.extraSamples ? value(file, *image.extraSamples).value_or(0) : 0;
    return !known || image.sampleFormat != 1 ||
           (image.bits != 1 && image.bits != 2 && image.bits != 4 && image.bits != 8 &&
            image.bits != 16) ||
           (image.planar == 2 && image.samples > 1) ||
           (predicted && (tiled || image.bits == 16 || image.predictor != 2)) ||
           (image.orientation >= 2 && image.orientation <= 8) || (image.fillOrder == 2 && !fax) ||
           extras > 1 || (extras == 1 && (firstExtra != 2 || colours == 1)) ||
           (image.photometric == 3 && !file.bigEndian()) ||
           (image.photometric >= 8 && image.photometric <= 10);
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
        // MuPDF decodes an image whole as it opens its page: its samples,
        // then its pixels of four samples at most. The image decoders check
        // what they read themselves.
        const Image image = readImage(file, entries);
        if (!mupdfReadsWrongly(file, image))
            checkDeclared(
                "image", image.width, image.length, uint64_t(image.width) * image.length * 4,
                (uint64_t(image.width) * image.samples * image.bits + 7) / 8 * image.length);
    }
}

std::vector<bool> tiffDecoderImages(const unsigned char *data, std::size_t size)
{
    const TiffFile file(data, size);
    std::vector<bool> wrong;
    if (!file.valid())
        return wrong;
    bool any = false;
    for (uint32_t offset : file.directories()) {
        wrong.push_back(mupdfReadsWrongly(file, readImage(file, fields(file, offset))));
        any = any || wrong.back();
    }
    return any ? wrong : std::vector<bool>();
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
