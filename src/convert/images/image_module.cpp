// The image decoders module: the first frame of a HEIF, AVIF, WebP, JPEG XL
// or Photoshop file, decoded into the memory the program hands over. Every
// exception stays in this file, turned into a result and a message.
#include "convert/images/image_module.h"

#include <jxl/decode.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
// Stops a decoding with its result and message.
struct Failure {
    int result;
    std::string message;
};

[[noreturn]] void fail(int result, std::string message)
{
    throw Failure{result, std::move(message)};
}

unsigned get16(const unsigned char *p, bool big)
{
    return big ? unsigned(p[0]) << 8 | p[1] : unsigned(p[1]) << 8 | p[0];
}

uint32_t get32(const unsigned char *p, bool big)
{
    return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
               : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// What the EXIF data of a file says about showing its image.
struct Exif {
    int orientation = 1;
    double xres = 0, yres = 0;
};

// Reads the orientation and the resolution from the first directory of EXIF
// data (a TIFF header and its directories, perhaps behind "Exif\0\0"). The
// resolution counts only with its unit given in inches or centimetres, as a
// JPEG's does; whatever lies outside the data or makes no sense is passed by.
Exif readExif(const unsigned char *data, size_t size)
{
    Exif exif;
    if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0)
        data += 6, size -= 6;
    if (size < 8)
        return exif;
    bool big;
    if (std::memcmp(data, "II*\0", 4) == 0)
        big = false;
    else if (std::memcmp(data, "MM\0*", 4) == 0)
        big = true;
    else
        return exif;
    const uint32_t directory = get32(data + 4, big);
    if (directory > size - 2)
        return exif;
    const unsigned entries = get16(data + directory, big);
    double xres = 0, yres = 0;
    unsigned unit = 2;
    for (unsigned i = 0; i < entries; ++i) {
        const size_t at = directory + 2 + size_t(i) * 12;
        if (at + 12 > size)
            break;
        const unsigned tag = get16(data + at, big), type = get16(data + at + 2, big);
        const uint32_t count = get32(data + at + 4, big);
        if ((tag == 0x112 || tag == 0x128) && type == 3 && count == 1) {
            const unsigned value = get16(data + at + 8, big);
            if (tag == 0x128)
                unit = value;
            else if (value >= 1 && value <= 8)
                exif.orientation = int(value);
        } else if ((tag == 0x11A || tag == 0x11B) && type == 5 && count == 1) {
            const uint32_t offset = get32(data + at + 8, big);
            if (offset > size || size - offset < 8)
                continue;
            const uint32_t denominator = get32(data + offset + 4, big);
            const double value = denominator ? double(get32(data + offset, big)) / denominator : 0;
            (tag == 0x11A ? xres : yres) = value;
        }
    }
    if (xres > 0 && yres > 0 && xres < 1e6 && yres < 1e6 && (unit == 2 || unit == 3)) {
        const double perInch = unit == 3 ? 2.54 : 1;
        exif.xres = xres * perInch;
        exif.yres = yres * perInch;
    }
    return exif;
}

// Hands the image to the program's sink; fails if the sink refuses it.
unsigned char *handOver(const KorvimoImageHost &host, const KorvimoImage &image)
{
    unsigned char *pixels = host.sink(host.state, &image);
    if (!pixels)
        fail(KORVIMO_IMAGE_REFUSED, "the image was refused");
    return pixels;
}

// Tells the program of a size the file declares, before anything is decoded
// to it; fails, with the program's own reason, if the program refuses it.
void declare(const KorvimoImageHost &host, int part, uint64_t width, uint64_t height,
             uint64_t decoderBytes)
{
    const KorvimoDeclared declared{part, width, height, decoderBytes};
    if (!host.check(host.state, &declared))
        fail(KORVIMO_IMAGE_REFUSED, "");
}

// Copies `height` rows of `rowBytes` from `from` (rows `stride` apart) to
// `to`, where they follow each other.
void copyRows(unsigned char *to, const unsigned char *from, size_t stride, size_t rowBytes,
              int height)
{
    for (int y = 0; y < height; ++y)
        std::memcpy(to + y * rowBytes, from + y * stride, rowBytes);
}

// Turns premultiplied colours of interleaved samples with alpha last back
// into plain ones.
void unpremultiply(unsigned char *pixels, size_t count, int components)
{
    const int n = components + 1;
    for (size_t i = 0; i < count; ++i) {
        unsigned char *p = pixels + i * n;
        const unsigned alpha = p[components];
        if (alpha == 0 || alpha == 255)
            continue;
        for (int c = 0; c < components; ++c)
            p[c] = static_cast<unsigned char>(std::min(255u, (p[c] * 255u + alpha / 2) / alpha));
    }
}

// ----- HEIF and AVIF, through libheif -----

template <typename T, void (*Release)(const T *)> struct HeifDeleter {
    void operator()(T *p) const { Release(p); }
};
void freeContext(const heif_context *ctx)
{
    heif_context_free(const_cast<heif_context *>(ctx));
}
using HeifContext = std::unique_ptr<heif_context, HeifDeleter<heif_context, freeContext>>;
using HeifHandle =
    std::unique_ptr<heif_image_handle, HeifDeleter<heif_image_handle, heif_image_handle_release>>;
using HeifImage = std::unique_ptr<heif_image, HeifDeleter<heif_image, heif_image_release>>;

void checkHeif(heif_error error)
{
    if (error.code == heif_error_Ok)
        return;
    const std::string message = error.message ? error.message : "unknown error";
    if (error.code == heif_error_Memory_allocation_error)
        fail(KORVIMO_IMAGE_REFUSED, "libheif ran out of memory");
    if (error.subcode == heif_suberror_End_of_data)
        fail(KORVIMO_IMAGE_DAMAGED, "cut short: " + message);
    if (error.code == heif_error_Unsupported_feature ||
        error.code == heif_error_Unsupported_filetype)
        fail(KORVIMO_IMAGE_UNSUPPORTED, "libheif does not read it: " + message);
    fail(KORVIMO_IMAGE_DAMAGED, "damaged: " + message);
}

// The EXIF data of an image, which a HEIF file keeps behind the offset of
// its TIFF header.
Exif heifExif(const heif_image_handle *handle)
{
    heif_item_id id;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) != 1)
        return {};
    const size_t size = heif_image_handle_get_metadata_size(handle, id);
    if (size < 4 || size > (size_t(64) << 20))
        return {};
    std::vector<unsigned char> data(size);
    if (heif_image_handle_get_metadata(handle, id, data.data()).code != heif_error_Ok)
        return {};
    const uint32_t skip = get32(data.data(), true);
    if (skip > size - 4)
        return {};
    return readExif(data.data() + 4 + skip, size - 4 - skip);
}

// The boxes of ISO base media data, one after the other: `box(type, body,
// size)` for each whole one. A box that runs past the end ends the walk.
template <typename F> void forBoxes(const unsigned char *data, size_t size, F box)
{
    size_t at = 0;
    while (size - at >= 8) {
        uint64_t length = get32(data + at, true);
        size_t header = 8;
        if (length == 1) {
            if (size - at < 16)
                return;
            length = uint64_t(get32(data + at + 8, true)) << 32 | get32(data + at + 12, true);
            header = 16;
        } else if (length == 0) {
            length = size - at;
        }
        if (length < header || length > size - at)
            return;
        box(std::string(reinterpret_cast<const char *>(data + at + 4), 4), data + at + header,
            size_t(length - header));
        at += size_t(length);
    }
}

// Reads bits, highest first; past the end it reads zeros.
class Bits
{
  public:
    explicit Bits(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
    uint32_t bits(int count)
    {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++at_) {
            const unsigned bit =
                at_ / 8 < bytes_.size() ? (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1 : 0;
            value = value << 1 | bit;
        }
        return value;
    }
    void skip(size_t count) { at_ += count; }
    // An unsigned Exp-Golomb number (HEVC's ue(v), AV1's uvlc()); one too
    // long for 32 bits reads as UINT32_MAX.
    uint32_t golomb()
    {
        int zeros = 0;
        while (bits(1) == 0) {
            if (++zeros > 31 || at_ > bytes_.size() * 8)
                return UINT32_MAX;
        }
        return uint32_t((uint64_t(1) << zeros) - 1 + bits(zeros));
    }

  private:
    std::vector<unsigned char> bytes_;
    size_t at_ = 0;
};

// An HEVC NAL unit without its emulation prevention bytes.
std::vector<unsigned char> nalPayload(const unsigned char *data, size_t size)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < size; ++i) {
        if (i >= 2 && data[i] == 3 && data[i - 1] == 0 && data[i - 2] == 0 &&
            (bytes.size() < 2 || bytes.back() == 0))
            continue;
        bytes.push_back(data[i]);
    }
    return bytes;
}

// The picture size that an HEVC sequence parameter set (a NAL unit with its
// two-byte header) declares.
std::pair<uint32_t, uint32_t> spsSize(const unsigned char *nal, size_t size)
{
    Bits sps(nalPayload(nal, size));
    sps.skip(16 + 4);                       // the NAL header, the video parameter set
    const uint32_t subLayers = sps.bits(3); // less one
    sps.skip(1 + 88 + 8);                   // nesting, the general profile and level
    uint32_t profiles = 0, levels = 0;
    for (uint32_t i = 0; i < subLayers; ++i) {
        profiles |= sps.bits(1) << i;
        levels |= sps.bits(1) << i;
    }
    if (subLayers > 0)
        sps.skip(2 * (8 - subLayers));
    for (uint32_t i = 0; i < subLayers; ++i)
        sps.skip((profiles >> i & 1) * 88 + (levels >> i & 1) * 8);
    sps.golomb(); // its own identifier
    if (sps.golomb() == 3)
        sps.skip(1); // colour planes coded apart
    const uint32_t width = sps.golomb();
    return {width, sps.golomb()};
}

// The largest frame that an AV1 sequence header (an OBU's payload) declares.
std::pair<uint32_t, uint32_t> av1FrameSize(const unsigned char *obu, size_t size)
{
    Bits header(std::vector<unsigned char>(obu, obu + size));
    header.skip(3 + 1); // the profile, whether it is a still picture
    if (header.bits(1)) {
        header.skip(5); // the reduced header of a still picture: its level
    } else {
        bool decoderModel = false;
        int delayBits = 0;
        if (header.bits(1)) { // timing
            header.skip(32 + 32);
            if (header.bits(1))
                header.golomb();
            decoderModel = header.bits(1);
            if (decoderModel) {
                delayBits = int(header.bits(5)) + 1;
                header.skip(32 + 5 + 5);
            }
        }
        const bool displayDelay = header.bits(1);
        for (uint32_t points = header.bits(5) + 1; points > 0; --points) {
            header.skip(12);
            if (header.bits(5) > 7)
                header.skip(1); // the tier
            if (decoderModel && header.bits(1))
                header.skip(2 * size_t(delayBits) + 1);
            if (displayDelay && header.bits(1))
                header.skip(4);
        }
    }
    const int widthBits = int(header.bits(4)) + 1, heightBits = int(header.bits(4)) + 1;
    const uint32_t width = header.bits(widthBits) + 1;
    return {width, header.bits(heightBits) + 1};
}

// Bytes of a file held in memory.
struct Bytes {
    const unsigned char *data = nullptr;
    size_t size = 0;
};

// The sequence header among AV1 OBUs (of a configuration, or at the start
// of an image's data), which comes before any frame, after a temporal
// delimiter and perhaps metadata: none if a frame comes first, if it is not
// among the first few, or if they run past the end.
std::optional<Bytes> av1SequenceHeader(Bytes obus)
{
    enum { sequenceHeader = 1, temporalDelimiter = 2, metadata = 5, padding = 15 };
    for (size_t at = 0, seen = 0; at < obus.size && seen < 8; ++seen) {
        const unsigned header = obus.data[at];
        const unsigned type = header >> 3 & 15;
        size_t start = at + 1 + (header >> 2 & 1); // an extension byte
        uint64_t length = 0;
        if (header & 2) { // the payload's size, in LEB128
            for (int i = 0;; ++i) {
                if (start >= obus.size || i == 8)
                    return std::nullopt;
                const unsigned byte = obus.data[start++];
                length |= uint64_t(byte & 0x7F) << (7 * i);
                if (!(byte & 0x80))
                    break;
            }
        } else {
            length = obus.size - std::min(start, obus.size);
        }
        if (start > obus.size || length > obus.size - start)
            return std::nullopt;
        if (type == sequenceHeader)
            return Bytes{obus.data + start, size_t(length)};
        if (type != temporalDelimiter && type != metadata && type != padding)
            return std::nullopt;
        at = start + size_t(length);
    }
    return std::nullopt;
}

// An item of a HEIF file: its properties, and where its data begins.
struct HeifItem {
    uint32_t id = 0;
    std::vector<unsigned> indices; // of its properties, from 1
    std::vector<std::pair<std::string, Bytes>> properties;
    Bytes data;
};

// Reads the numbers of a box, never past its end: past it, reads zeros
// and is no longer whole.
struct BoxReader {
    Bytes box;
    size_t at = 0;
    bool whole = true;

    uint64_t number(unsigned bytes)
    {
        if (box.size - at < bytes) {
            whole = false;
            at = box.size;
            return 0;
        }
        uint64_t value = 0;
        for (unsigned i = 0; i < bytes; ++i)
            value = value << 8 | box.data[at++];
        return value;
    }
};

// The items that the associations of ipma `box` give properties.
void readAssociations(Bytes box, std::vector<HeifItem> &items)
{
    BoxReader ipma{box};
    const unsigned version = unsigned(ipma.number(1));
    const bool wideIndices = ipma.number(3) & 1;
    for (uint64_t count = ipma.number(4); count > 0 && ipma.whole; --count) {
        HeifItem item;
        item.id = uint32_t(ipma.number(version >= 1 ? 4 : 2));
        for (uint64_t n = ipma.number(1); n > 0 && ipma.whole; --n)
            item.indices.push_back(wideIndices ? unsigned(ipma.number(2)) & 0x7FFF
                                               : unsigned(ipma.number(1)) & 0x7F);
        if (ipma.whole)
            items.push_back(std::move(item));
    }
}

// Where the data of each item that iloc `box` locates begins, by the
// item's identifier: its first extent, in `file` or in the meta box's
// `idat`, as far as it lies there.
std::unordered_map<uint64_t, Bytes> locateItems(Bytes box, Bytes file, Bytes idat)
{
    std::unordered_map<uint64_t, Bytes> located;
    BoxReader iloc{box};
    const unsigned version = unsigned(iloc.number(1));
    iloc.number(3);
    const unsigned sizes = unsigned(iloc.number(2));
    const unsigned offsetSize = sizes >> 12, lengthSize = sizes >> 8 & 15,
                   baseSize = sizes >> 4 & 15, indexSize = version >= 1 ? sizes & 15 : 0;
    for (uint64_t count = iloc.number(version < 2 ? 2 : 4); count > 0 && iloc.whole; --count) {
        const uint64_t id = iloc.number(version < 2 ? 2 : 4);
        const unsigned method = version >= 1 ? unsigned(iloc.number(2)) & 15 : 0;
        iloc.number(2); // the data reference
        const uint64_t base = iloc.number(baseSize);
        Bytes first;
        for (uint64_t extents = iloc.number(2), e = 0; e < extents && iloc.whole; ++e) {
            iloc.number(indexSize);
            const uint64_t offset = iloc.number(offsetSize), length = iloc.number(lengthSize);
            const Bytes from = method == 0 ? file : method == 1 ? idat : Bytes{};
            if (e == 0 && offset <= from.size && base <= from.size - offset) {
                const size_t at = size_t(base + offset), left = from.size - at;
                first = {from.data + at, length && length < left ? size_t(length) : left};
            }
        }
        if (iloc.whole)
            located[id] = first;
    }
    return located;
}

// The items of a HEIF file that have properties, each with its properties
// and the start of its data.
std::vector<HeifItem> heifItems(const unsigned char *data, size_t size)
{
    std::vector<std::pair<std::string, Bytes>> properties;
    std::vector<HeifItem> items;
    Bytes iloc, idat;
    forBoxes(data, size, [&](const std::string &type, const unsigned char *meta, size_t length) {
        if (type != "meta" || length < 4)
            return;
        forBoxes(meta + 4, length - 4,
                 [&](const std::string &type, const unsigned char *box, size_t length) {
                     if (type == "iloc")
                         iloc = {box, length};
                     else if (type == "idat")
                         idat = {box, length};
                     if (type != "iprp")
                         return;
                     forBoxes(
                         box, length,
                         [&](const std::string &type, const unsigned char *body, size_t length) {
                             if (type == "ipma")
                                 readAssociations({body, length}, items);
                             if (type != "ipco")
                                 return;
                             forBoxes(
                                 body, length,
                                 [&](const std::string &type, const unsigned char *p, size_t n) {
                                     properties.push_back({type, {p, n}});
                                 });
                         });
                 });
    });
    for (HeifItem &item : items)
        for (unsigned index : item.indices)
            if (index >= 1 && index <= properties.size())
                item.properties.push_back(properties[index - 1]);
    const auto located = locateItems(iloc, {data, size}, idat);
    for (HeifItem &item : items)
        if (const auto found = located.find(item.id); found != located.end())
            item.data = found->second;
    return items;
}

// The sequence parameter sets (NAL units of type 33) of an HEVC stream: those
// of its configuration `hvcc`, and those among the first few NAL units of
// its `data`, each behind its length as the configuration says.
std::vector<Bytes> hevcParameterSets(Bytes hvcc, Bytes data)
{
    enum { sequenceParameterSet = 33 };
    std::vector<Bytes> found;
    const unsigned char *config = hvcc.data;
    size_t at = 23;
    for (unsigned arrays = config[22]; arrays > 0 && hvcc.size - at >= 3; --arrays) {
        const unsigned type = config[at] & 0x3F;
        unsigned nals = get16(config + at + 1, true);
        at += 3;
        for (; nals > 0 && hvcc.size - at >= 2; --nals) {
            const size_t nal = get16(config + at, true);
            at += 2;
            if (nal > hvcc.size - at)
                break;
            if (type == sequenceParameterSet)
                found.push_back({config + at, nal});
            at += nal;
        }
    }
    const unsigned lengthSize = (config[21] & 3) + 1;
    BoxReader nals{data};
    for (int seen = 0; seen < 8 && nals.at < data.size; ++seen) {
        const uint64_t nal = nals.number(lengthSize);
        if (!nals.whole || nal < 2 || nal > data.size - nals.at)
            break;
        if ((data.data[nals.at] >> 1 & 0x3F) == sequenceParameterSet)
            found.push_back({data.data + nals.at, size_t(nal)});
        nals.at += size_t(nal);
    }
    return found;
}

// Checks the picture of `width` × `height` pixels that a `codec` stream
// declares, for an image that its `ispe` property (if any) gives a size:
// no more than a coding block larger than the image, and within what the
// program allows.
void checkStream(const KorvimoImageHost &host, int part, const char *codec, uint32_t width,
                 uint32_t height, const Bytes *ispe)
{
    if (ispe) {
        const uint32_t imageWidth = get32(ispe->data + 4, true),
                       imageHeight = get32(ispe->data + 8, true);
        if (width > uint64_t(imageWidth) + 64 || height > uint64_t(imageHeight) + 64)
            fail(KORVIMO_IMAGE_DAMAGED, std::string("damaged: its ") + codec + " stream declares " +
                                            std::to_string(width) + " × " + std::to_string(height) +
                                            " pixels for an image of " +
                                            std::to_string(imageWidth) + " × " +
                                            std::to_string(imageHeight));
    }
    // The decoder keeps the picture it decodes and the one it refers to,
    // each of 4:2:0 planes at most 16 bits deep.
    declare(host, part, width, height, uint64_t(width) * height * 3 * 2);
}

// Checks the size of every image of a HEIF file, and the picture that every
// coded stream declares, before libheif hands the stream to its decoder,
// which takes memory by that picture's size: an HEVC stream's in the
// parameter sets of its configuration (hvcC), an AV1 stream's in the
// sequence headers of its configuration (av1C) and of its data. Each
// configuration and data is read once for each image size it is used with,
// however many items share them.
void checkCodedStreams(const unsigned char *data, size_t size, const KorvimoImageHost &host)
{
    // Configurations and data already checked, each with its image's size.
    std::set<std::pair<const unsigned char *, const unsigned char *>> configs, streams;
    for (const HeifItem &item : heifItems(data, size)) {
        const Bytes *ispe = nullptr;
        for (const auto &[type, property] : item.properties)
            if (type == "ispe" && property.size >= 12)
                ispe = &property;
        // libheif refuses images past its own bounds without saying their
        // size.
        if (ispe)
            declare(host, KORVIMO_PART_IMAGE, get32(ispe->data + 4, true),
                    get32(ispe->data + 8, true), 0);
        const unsigned char *image = ispe ? ispe->data : nullptr;
        for (const auto &[type, property] : item.properties) {
            if ((type != "av1C" && type != "hvcC") ||
                !configs.insert({property.data, image}).second)
                continue;
            const bool unseen = streams.insert({item.data.data, image}).second;
            const Bytes stream = unseen ? item.data : Bytes{};
            if (type == "av1C" && property.size >= 4) {
                for (const Bytes obus : {Bytes{property.data + 4, property.size - 4}, stream})
                    if (const auto header = av1SequenceHeader(obus)) {
                        const auto [width, height] = av1FrameSize(header->data, header->size);
                        checkStream(host, KORVIMO_PART_AV1_STREAM, "AV1", width, height, ispe);
                    }
            }
            if (type != "hvcC" || property.size < 23)
                continue;
            for (const Bytes &sps : hevcParameterSets(property, stream)) {
                const auto [width, height] = spsSize(sps.data, sps.size);
                checkStream(host, KORVIMO_PART_HEVC_STREAM, "HEVC", width, height, ispe);
            }
        }
    }
}

void decodeHeif(const unsigned char *data, size_t size, int, const KorvimoImageHost &host)
{
    checkCodedStreams(data, size, host);
    static std::once_flag once;
    std::call_once(once, [] { heif_init(nullptr); });
    HeifContext ctx(heif_context_alloc());
    if (!ctx)
        fail(KORVIMO_IMAGE_REFUSED, "libheif ran out of memory");
    checkHeif(heif_context_read_from_memory_without_copy(ctx.get(), data, size, nullptr));
    heif_image_handle *primary = nullptr;
    checkHeif(heif_context_get_primary_image_handle(ctx.get(), &primary));
    const HeifHandle handle(primary);

    KorvimoImage image{};
    image.width = heif_image_handle_get_width(handle.get());
    image.height = heif_image_handle_get_height(handle.get());
    if (image.width <= 0 || image.height <= 0)
        fail(KORVIMO_IMAGE_DAMAGED, "damaged: its image has no size");
    // libheif keeps the planes it decoded and its own RGB image.
    declare(host, KORVIMO_PART_IMAGE, unsigned(image.width), unsigned(image.height),
            uint64_t(image.width) * unsigned(image.height) * 6);
    image.components = 3;
    image.alpha = heif_image_handle_has_alpha_channel(handle.get()) ? 1 : 0;
    // libheif turns the pixels as the file's transformations say; the EXIF
    // orientation only repeats them.
    image.orientation = 1;
    const Exif exif = heifExif(handle.get());
    image.xres = exif.xres;
    image.yres = exif.yres;
    // Lossless coding keeps RGB as it is, without a matrix to YCbCr.
    // libheif hands out a profile also when it fails.
    heif_color_profile_nclx *nclx = nullptr;
    image.lossy = 1;
    if (heif_image_handle_get_nclx_color_profile(handle.get(), &nclx).code == heif_error_Ok)
        image.lossy = nclx->matrix_coefficients != heif_matrix_coefficients_RGB_GBR;
    if (nclx)
        heif_nclx_color_profile_free(nclx);
    std::vector<unsigned char> icc;
    const heif_color_profile_type profile = heif_image_handle_get_color_profile_type(handle.get());
    if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
        icc.resize(heif_image_handle_get_raw_color_profile_size(handle.get()));
        if (heif_image_handle_get_raw_color_profile(handle.get(), icc.data()).code != heif_error_Ok)
            icc.clear();
    }
    image.icc = icc.empty() ? nullptr : icc.data();
    image.icc_size = icc.size();
    unsigned char *pixels = handOver(host, image);

    const std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options *)> options(
        heif_decoding_options_alloc(), heif_decoding_options_free);
    if (!options)
        fail(KORVIMO_IMAGE_REFUSED, "libheif ran out of memory");
    options->convert_hdr_to_8bit = 1;
    heif_image *decoded = nullptr;
    checkHeif(heif_decode_image(
        handle.get(), &decoded, heif_colorspace_RGB,
        image.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get()));
    const HeifImage owned(decoded);
    int stride = 0;
    const uint8_t *plane =
        heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    if (!plane || heif_image_get_width(decoded, heif_channel_interleaved) != image.width ||
        heif_image_get_height(decoded, heif_channel_interleaved) != image.height ||
        heif_image_get_bits_per_pixel_range(decoded, heif_channel_interleaved) != 8)
        fail(KORVIMO_IMAGE_DAMAGED, "damaged: its decoded image is not the size it declares");
    const size_t rowBytes = size_t(image.width) * (3 + image.alpha);
    copyRows(pixels, plane, size_t(stride), rowBytes, image.height);
    if (image.alpha && heif_image_handle_is_premultiplied_alpha(handle.get()))
        unpremultiply(pixels, size_t(image.width) * image.height, 3);
}

// ----- WebP, through libwebp and its demuxer -----

[[noreturn]] void failWebp(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
        fail(KORVIMO_IMAGE_REFUSED, "libwebp ran out of memory");
    case VP8_STATUS_NOT_ENOUGH_DATA:
        fail(KORVIMO_IMAGE_DAMAGED, "cut short");
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        fail(KORVIMO_IMAGE_UNSUPPORTED, "libwebp does not read it");
    default:
        fail(KORVIMO_IMAGE_DAMAGED, "damaged: its bitstream cannot be decoded");
    }
}

void decodeWebp(const unsigned char *data, size_t size, int, const KorvimoImageHost &host)
{
    const WebPData whole{data, size};
    WebPDemuxState parsed;
    const std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer *)> demux(
        WebPDemuxPartial(&whole, &parsed), WebPDemuxDelete);
    if (!demux || parsed == WEBP_DEMUX_PARSE_ERROR)
        fail(KORVIMO_IMAGE_DAMAGED, "damaged: its chunks cannot be read");
    if (parsed != WEBP_DEMUX_DONE)
        fail(KORVIMO_IMAGE_DAMAGED, "cut short");
    const uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);

    KorvimoImage image{};
    image.width = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
    image.height = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
    image.components = 3;
    WebPChunkIterator chunk;
    if ((flags & EXIF_FLAG) && WebPDemuxGetChunk(demux.get(), "EXIF", 1, &chunk)) {
        const Exif exif = readExif(chunk.chunk.bytes, chunk.chunk.size);
        image.orientation = exif.orientation;
        image.xres = exif.xres;
        image.yres = exif.yres;
        WebPDemuxReleaseChunkIterator(&chunk);
    } else {
        image.orientation = 1;
    }
    std::vector<unsigned char> icc;
    if ((flags & ICCP_FLAG) && WebPDemuxGetChunk(demux.get(), "ICCP", 1, &chunk)) {
        icc.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    image.icc = icc.empty() ? nullptr : icc.data();
    image.icc_size = icc.size();

    WebPIterator frame;
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame))
        fail(KORVIMO_IMAGE_DAMAGED, "damaged: it holds no image");
    WebPBitstreamFeatures features;
    const VP8StatusCode status =
        WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &features);
    const int frameWidth = frame.width, frameHeight = frame.height;
    WebPDemuxReleaseIterator(&frame);
    if (status != VP8_STATUS_OK)
        failWebp(status);
    image.lossy = features.format != 2;
    const uint64_t count = uint64_t(image.width) * unsigned(image.height);

    if (!(flags & ANIMATION_FLAG)) {
        // The lossless decoder keeps a 32-bit picture and its transforms.
        declare(host, KORVIMO_PART_IMAGE, unsigned(image.width), unsigned(image.height), count * 5);
        image.alpha = features.has_alpha ? 1 : 0;
        unsigned char *pixels = handOver(host, image);
        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config))
            fail(KORVIMO_IMAGE_UNSUPPORTED, "libwebp is not the version it was built with");
        config.output.colorspace = image.alpha ? MODE_RGBA : MODE_RGB;
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = pixels;
        config.output.u.RGBA.stride = image.width * (3 + image.alpha);
        config.output.u.RGBA.size = size_t(config.output.u.RGBA.stride) * image.height;
        const VP8StatusCode decoded = WebPDecode(data, size, &config);
        WebPFreeDecBuffer(&config.output);
        if (decoded != VP8_STATUS_OK)
            failWebp(decoded);
        return;
    }

    // The first frame of an animation, drawn on the canvas as a player
    // shows it: what it does not cover is transparent. The decoder keeps two
    // pictures of the canvas, and the frame as it decodes it.
    declare(host, KORVIMO_PART_FRAME, unsigned(frameWidth), unsigned(frameHeight),
            uint64_t(frameWidth) * unsigned(frameHeight) * 5);
    declare(host, KORVIMO_PART_CANVAS, unsigned(image.width), unsigned(image.height),
            count * 8 + uint64_t(frameWidth) * unsigned(frameHeight) * 5);
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options))
        fail(KORVIMO_IMAGE_UNSUPPORTED, "libwebp is not the version it was built with");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder *)> animation(
        WebPAnimDecoderNew(&whole, &options), WebPAnimDecoderDelete);
    uint8_t *canvas = nullptr;
    int timestamp = 0;
    if (!animation || !WebPAnimDecoderGetNext(animation.get(), &canvas, &timestamp))
        fail(KORVIMO_IMAGE_DAMAGED, "damaged: its first frame cannot be decoded");
    image.alpha = 0;
    for (size_t i = 0; i < count && !image.alpha; ++i)
        image.alpha = canvas[i * 4 + 3] != 255;
    unsigned char *pixels = handOver(host, image);
    if (image.alpha) {
        std::memcpy(pixels, canvas, count * 4);
    } else {
        for (size_t i = 0; i < count; ++i)
            std::memcpy(pixels + i * 3, canvas + i * 4, 3);
    }
}

// ----- JPEG XL, through libjxl -----

void checkJxl(JxlDecoderStatus status)
{
    if (status != JXL_DEC_SUCCESS)
        fail(KORVIMO_IMAGE_DAMAGED, "damaged: the JPEG XL decoder cannot read it");
}

// One decoding with libjxl, driven by the events the decoder gives.
class JxlDecoding
{
  public:
    JxlDecoding(const unsigned char *data, size_t size, const KorvimoImageHost &host)
        : owned_(JxlDecoderCreate(nullptr), JxlDecoderDestroy), size_(size), host_(host)
    {
        if (!dec_)
            fail(KORVIMO_IMAGE_REFUSED, "libjxl ran out of memory");
        checkJxl(JxlDecoderSubscribeEvents(dec_, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING |
                                                     JXL_DEC_FULL_IMAGE |
                                                     JXL_DEC_JPEG_RECONSTRUCTION | JXL_DEC_BOX));
        checkJxl(JxlDecoderSetUnpremultiplyAlpha(dec_, JXL_TRUE));
        checkJxl(JxlDecoderSetDecompressBoxes(dec_, JXL_TRUE));
        checkJxl(JxlDecoderSetInput(dec_, data, size));
        JxlDecoderCloseInput(dec_);
        image_.orientation = 1; // libjxl turns the pixels itself
    }

    // Decodes up to the end of the first frame.
    void run()
    {
        for (;;) {
            const JxlDecoderStatus status = JxlDecoderProcessInput(dec_);
            if (status != JXL_DEC_BOX_NEED_MORE_OUTPUT)
                endExif();
            switch (status) {
            case JXL_DEC_NEED_MORE_INPUT:
                fail(KORVIMO_IMAGE_DAMAGED, "cut short");
            case JXL_DEC_SUCCESS:
                fail(KORVIMO_IMAGE_DAMAGED, "damaged: it holds no image");
            case JXL_DEC_BASIC_INFO:
                basicInfo();
                break;
            case JXL_DEC_BOX:
                box();
                break;
            case JXL_DEC_BOX_NEED_MORE_OUTPUT:
                moreExif();
                break;
            case JXL_DEC_COLOR_ENCODING:
                colourEncoding();
                break;
            case JXL_DEC_JPEG_RECONSTRUCTION:
                // The JPEG file comes out about as large as this one.
                jpeg_.resize(size_ + size_ / 2 + 4096);
                checkJxl(JxlDecoderSetJPEGBuffer(dec_, jpeg_.data(), jpeg_.size()));
                break;
            case JXL_DEC_JPEG_NEED_MORE_OUTPUT:
                moreJpeg();
                break;
            case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
                imageBuffer();
                break;
            case JXL_DEC_FULL_IMAGE:
                // The first frame is all that is wanted.
                if (!jpeg_.empty()) {
                    jpeg_.resize(jpeg_.size() - JxlDecoderReleaseJPEGBuffer(dec_));
                    image_.jpeg = jpeg_.data();
                    image_.jpeg_size = jpeg_.size();
                    handOver(host_, image_);
                }
                return;
            default:
                fail(KORVIMO_IMAGE_DAMAGED, "damaged: the JPEG XL decoder cannot read it");
            }
        }
    }

  private:
    void basicInfo()
    {
        checkJxl(JxlDecoderGetBasicInfo(dec_, &info_));
        if (info_.xsize == 0 || info_.ysize == 0 || info_.xsize > INT32_MAX ||
            info_.ysize > INT32_MAX)
            fail(KORVIMO_IMAGE_DAMAGED, "damaged: its image has no size");
        // libjxl works in floats, a few planes of them.
        declare(host_, KORVIMO_PART_IMAGE, info_.xsize, info_.ysize,
                uint64_t(info_.xsize) * info_.ysize * 16);
        image_.width = int(info_.xsize);
        image_.height = int(info_.ysize);
        image_.components = info_.num_color_channels == 1 ? 1 : 3;
        image_.alpha = info_.alpha_bits > 0;
        image_.lossy = !info_.uses_original_profile;
        format_ = {uint32_t(image_.components + image_.alpha), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN,
                   0};
    }

    // The EXIF box, which may come before the image, is read whole, up to a
    // size no real one reaches.
    void box()
    {
        JxlBoxType type;
        checkJxl(JxlDecoderGetBoxType(dec_, type, JXL_TRUE));
        if (std::memcmp(type, "Exif", 4) == 0 && exif_.empty()) {
            exif_.resize(4096);
            checkJxl(JxlDecoderSetBoxBuffer(dec_, exif_.data(), exif_.size()));
            readingExif_ = true;
        }
    }
    void moreExif()
    {
        const size_t used = exif_.size() - JxlDecoderReleaseBoxBuffer(dec_);
        if (exif_.size() >= (size_t(1) << 20)) {
            exif_.clear();
            readingExif_ = false;
            return;
        }
        exif_.resize(exif_.size() * 2);
        checkJxl(JxlDecoderSetBoxBuffer(dec_, exif_.data() + used, exif_.size() - used));
    }
    void endExif()
    {
        if (readingExif_)
            exif_.resize(exif_.size() - JxlDecoderReleaseBoxBuffer(dec_));
        readingExif_ = false;
    }

    void colourEncoding()
    {
        // Pixels of an image coded in XYB whose profile is an ICC profile
        // come out in sRGB, not in the linear sRGB that libjxl would choose.
        if (!info_.uses_original_profile &&
            JxlDecoderGetColorAsEncodedProfile(dec_, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                               nullptr) != JXL_DEC_SUCCESS) {
            JxlColorEncoding srgb{};
            srgb.color_space = image_.components == 1 ? JXL_COLOR_SPACE_GRAY : JXL_COLOR_SPACE_RGB;
            srgb.white_point = JXL_WHITE_POINT_D65;
            srgb.primaries = JXL_PRIMARIES_SRGB;
            srgb.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
            srgb.rendering_intent = JXL_RENDERING_INTENT_PERCEPTUAL;
            checkJxl(JxlDecoderSetPreferredColorProfile(dec_, &srgb));
        }
        size_t size = 0;
        if (JxlDecoderGetICCProfileSize(dec_, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) ==
                JXL_DEC_SUCCESS &&
            size > 0) {
            icc_.resize(size);
            if (JxlDecoderGetColorAsICCProfile(dec_, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                               icc_.data(), icc_.size()) != JXL_DEC_SUCCESS)
                icc_.clear();
        }
    }

    void moreJpeg()
    {
        const size_t used = jpeg_.size() - JxlDecoderReleaseJPEGBuffer(dec_);
        if (jpeg_.size() > size_ * 16 + (size_t(1) << 20))
            fail(KORVIMO_IMAGE_DAMAGED, "damaged: its JPEG file would never end");
        jpeg_.resize(jpeg_.size() * 2);
        checkJxl(JxlDecoderSetJPEGBuffer(dec_, jpeg_.data() + used, jpeg_.size() - used));
    }

    // The pixels are wanted: a JPEG file is not made after all.
    void imageBuffer()
    {
        size_t needed = 0;
        checkJxl(JxlDecoderImageOutBufferSize(dec_, &format_, &needed));
        if (needed != size_t(image_.width) * image_.height * format_.num_channels)
            fail(KORVIMO_IMAGE_DAMAGED, "damaged: its image is not the size it declares");
        const Exif exif = readExif(exif_.data(), exif_.size());
        image_.xres = exif.xres;
        image_.yres = exif.yres;
        image_.icc = icc_.empty() ? nullptr : icc_.data();
        image_.icc_size = icc_.size();
        jpeg_.clear();
        checkJxl(JxlDecoderSetImageOutBuffer(dec_, &format_, handOver(host_, image_), needed));
    }

    std::unique_ptr<JxlDecoder, void (*)(JxlDecoder *)> owned_;
    JxlDecoder *dec_ = owned_.get();
    size_t size_;
    const KorvimoImageHost &host_;
    KorvimoImage image_{};
    JxlBasicInfo info_{};
    JxlPixelFormat format_{};
    std::vector<unsigned char> icc_, jpeg_, exif_;
    bool readingExif_ = false;
};

void decodeJxl(const unsigned char *data, size_t size, int, const KorvimoImageHost &host)
{
    JxlDecoding(data, size, host).run();
}

// ----- The merged image of a Photoshop file -----

// Reads the parts of a Photoshop file in order, never past its end.
class PsdReader
{
  public:
    PsdReader(const unsigned char *data, size_t size) : data_(data), size_(size) {}

    const unsigned char *take(size_t count)
    {
        if (count > size_ - at_)
            fail(KORVIMO_IMAGE_DAMAGED, "cut short");
        const unsigned char *p = data_ + at_;
        at_ += count;
        return p;
    }
    unsigned u16() { return get16(take(2), true); }
    uint32_t u32() { return get32(take(4), true); }
    size_t left() const { return size_ - at_; }

  private:
    const unsigned char *data_;
    size_t size_;
    size_t at_ = 0;
};

// Unpacks one PackBits row into exactly `length` bytes.
void unpackBits(const unsigned char *from, size_t size, unsigned char *to, size_t length)
{
    size_t in = 0, out = 0;
    while (out < length) {
        if (in >= size)
            fail(KORVIMO_IMAGE_DAMAGED, "damaged: a compressed row ends early");
        const int count = static_cast<signed char>(from[in++]);
        if (count >= 0) {
            const size_t n = size_t(count) + 1;
            if (n > size - in || n > length - out)
                fail(KORVIMO_IMAGE_DAMAGED, "damaged: a compressed row overruns");
            std::memcpy(to + out, from + in, n);
            in += n, out += n;
        } else if (count != -128) {
            const size_t n = size_t(1 - count);
            if (in >= size || n > length - out)
                fail(KORVIMO_IMAGE_DAMAGED, "damaged: a compressed row overruns");
            std::memset(to + out, from[in++], n);
            out += n;
        }
    }
}

// What images to PDF reads of a Photoshop file's header, checked.
struct PsdHeader {
    unsigned channels, depth, mode;
    uint32_t width, height;
    // Colour planes: bitmap, grey, indexed and duotone (shown as its grey)
    // have one, RGB three, CMYK four.
    int colours;
};

PsdHeader readPsdHeader(PsdReader &file)
{
    file.take(4); // the signature, which the program has seen
    if (file.u16() != 1)
        fail(KORVIMO_IMAGE_UNSUPPORTED, "a large document (PSB), which is not read");
    file.take(6);
    PsdHeader header{};
    header.channels = file.u16();
    header.height = file.u32();
    header.width = file.u32();
    header.depth = file.u16();
    header.mode = file.u16();
    if (header.channels < 1 || header.channels > 56 || header.width < 1 || header.height < 1 ||
        header.width > 30000 || header.height > 30000)
        fail(KORVIMO_IMAGE_DAMAGED, "damaged: its header makes no sense");
    if (header.mode > 4 && header.mode != 8)
        fail(KORVIMO_IMAGE_UNSUPPORTED,
             "a colour mode that is not read (" + std::to_string(header.mode) + ")");
    header.colours = header.mode == 3 ? 3 : header.mode == 4 ? 4 : 1;
    if ((header.mode == 0) != (header.depth == 1) ||
        (header.depth != 1 && header.depth != 8 && header.depth != 16) ||
        header.channels < unsigned(header.colours))
        fail(KORVIMO_IMAGE_UNSUPPORTED,
             "samples of " + std::to_string(header.depth) + " bits, which are not read");
    return header;
}

// The resolution and the colour profile of the image resources `blocks`.
void readPsdResources(PsdReader blocks, KorvimoImage &image, std::vector<unsigned char> &icc)
{
    while (blocks.left() >= 12) {
        if (std::memcmp(blocks.take(4), "8BIM", 4) != 0)
            break;
        const unsigned id = blocks.u16();
        const unsigned nameLength = *blocks.take(1);
        blocks.take(nameLength + (nameLength + 1) % 2); // padded to an even length
        const uint32_t blockSize = blocks.u32();
        const unsigned char *block = blocks.take(blockSize);
        blocks.take(std::min<size_t>(blockSize % 2, blocks.left()));
        if (id == 1039) {
            icc.assign(block, block + blockSize);
        } else if (id == 1005 && blockSize >= 16) {
            // Fixed-point pixels per inch, whatever unit Photoshop shows
            // them in.
            const double across = get32(block, true) / 65536.0;
            const double down = get32(block + 8, true) / 65536.0;
            if (across > 0 && down > 0) {
                image.xres = across;
                image.yres = down;
            }
        }
    }
}

// Sample `x` of a row of `depth`-bit samples, as 8 bits: a bitmap's samples
// are 1 for black, 16-bit ones keep their high byte.
unsigned psdSample(const unsigned char *row, uint32_t x, unsigned depth)
{
    if (depth == 8)
        return row[x];
    if (depth == 16)
        return row[x * 2];
    return (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
}

void decodePsd(const unsigned char *data, size_t size, int, const KorvimoImageHost &host)
{
    PsdReader file(data, size);
    const PsdHeader header = readPsdHeader(file);
    declare(host, KORVIMO_PART_IMAGE, header.width, header.height,
            (uint64_t(header.width) * header.depth + 7) / 8);
    const uint32_t paletteSize = file.u32();
    const unsigned char *palette = file.take(paletteSize);
    if (header.mode == 2 && paletteSize < 768)
        fail(KORVIMO_IMAGE_DAMAGED, "damaged: its colour table is short");
    KorvimoImage image{};
    image.width = int(header.width);
    image.height = int(header.height);
    image.orientation = 1;
    image.components = header.mode == 2 ? 3 : header.colours;
    std::vector<unsigned char> icc;
    const uint32_t resourcesSize = file.u32();
    readPsdResources(PsdReader(file.take(resourcesSize), resourcesSize), image, icc);
    image.icc = icc.empty() ? nullptr : icc.data();
    image.icc_size = icc.size();
    // A negative count of layers says that the first channel past the
    // colours holds the merged image's transparency.
    const uint32_t layersSize = file.u32();
    const unsigned char *layers = file.take(layersSize);
    image.alpha = layersSize >= 6 && static_cast<int16_t>(get16(layers + 4, true)) < 0 &&
                  header.channels > unsigned(header.colours);

    const unsigned compression = file.u16();
    if (compression > 1)
        fail(KORVIMO_IMAGE_UNSUPPORTED,
             "its merged image is compressed with ZIP, which is not read");
    const uint32_t width = header.width, height = header.height;
    const size_t rowBytes = (size_t(width) * header.depth + 7) / 8;
    const unsigned planes = unsigned(header.colours) + image.alpha;
    // Run-length coded rows: the length of each, channel by channel.
    const unsigned char *counts =
        compression == 1 ? file.take(size_t(header.channels) * height * 2) : nullptr;
    if (!counts && file.left() / rowBytes / height < planes)
        fail(KORVIMO_IMAGE_DAMAGED, "cut short");

    unsigned char *pixels = handOver(host, image);
    const int n = image.components + image.alpha;
    std::vector<unsigned char> unpacked(rowBytes);
    for (unsigned plane = 0; plane < planes; ++plane) {
        // An indexed image's one plane holds indices; the alpha plane goes
        // after the colours.
        const unsigned target = plane < unsigned(header.colours) ? plane : unsigned(n - 1);
        for (uint32_t y = 0; y < height; ++y) {
            const unsigned char *row = unpacked.data();
            if (counts) {
                const size_t packed = get16(counts + (size_t(plane) * height + y) * 2, true);
                unpackBits(file.take(packed), packed, unpacked.data(), rowBytes);
            } else {
                row = file.take(rowBytes);
            }
            unsigned char *out = pixels + size_t(y) * width * n;
            for (uint32_t x = 0; x < width; ++x) {
                const unsigned v = psdSample(row, x, header.depth);
                if (header.mode == 2 && plane == 0) {
                    for (int c = 0; c < 3; ++c)
                        out[x * n + c] = palette[c * 256 + v];
                } else {
                    // Photoshop keeps CMYK inverted.
                    out[x * n + target] =
                        static_cast<unsigned char>(header.mode == 4 && plane < 4 ? 255 - v : v);
                }
            }
        }
    }
}

// ----- TIFF, through libtiff -----

// A TIFF file held in memory, as libtiff reads it: mapped, so that its
// strips are read where they lie.
struct TiffSource {
    const unsigned char *data;
    size_t size;
    uint64_t at = 0;
    // libtiff's first error message.
    std::string error;
};

tmsize_t tiffRead(thandle_t handle, void *to, tmsize_t count)
{
    auto *source = static_cast<TiffSource *>(handle);
    const uint64_t left = source->at < source->size ? source->size - source->at : 0;
    const size_t taken = size_t(std::min<uint64_t>(left, uint64_t(count)));
    std::memcpy(to, source->data + source->at, taken);
    source->at += taken;
    return tmsize_t(taken);
}
tmsize_t tiffWrite(thandle_t, void *, tmsize_t)
{
    return 0;
}
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence)
{
    auto *source = static_cast<TiffSource *>(handle);
    const uint64_t from = whence == SEEK_CUR ? source->at : whence == SEEK_END ? source->size : 0;
    source->at = from + offset;
    return source->at;
}
int tiffClose(thandle_t)
{
    return 0;
}
toff_t tiffSize(thandle_t handle)
{
    return static_cast<TiffSource *>(handle)->size;
}
int tiffMap(thandle_t handle, void **base, toff_t *size)
{
    auto *source = static_cast<TiffSource *>(handle);
    *base = const_cast<unsigned char *>(source->data);
    *size = source->size;
    return 1;
}
void tiffUnmap(thandle_t, void *, toff_t) {}

int tiffError(TIFF *, void *user, const char *, const char *format, va_list args)
{
    auto *source = static_cast<TiffSource *>(user);
    if (source->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        source->error = text;
    }
    return 1;
}
int tiffWarning(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;
}

[[noreturn]] void failTiff(const TiffSource &source, const std::string &what)
{
    fail(KORVIMO_IMAGE_DAMAGED,
         "damaged: " + what + (source.error.empty() ? "" : " (" + source.error + ")"));
}

// A half-precision float as a float.
float halfFloat(uint16_t half)
{
    const int exponent = half >> 10 & 0x1F, mantissa = half & 0x3FF;
    const float value = exponent == 0    ? std::ldexp(float(mantissa), -24)
                        : exponent == 31 ? (mantissa ? NAN : INFINITY)
                                         : std::ldexp(float(mantissa | 0x400), exponent - 25);
    return half & 0x8000 ? -value : value;
}

// How the samples of a TIFF image are stored, as libtiff hands them over
// decoded: its compression, predictor and fill order undone, and samples of
// 16, 24, 32 and 64 bits in the machine's own byte order.
struct TiffSamples {
    unsigned bits;
    unsigned format; // SAMPLEFORMAT_UINT, _INT or _IEEEFP

    // Sample `i` of a row, as a number from 0 to 255: integers scaled (those
    // of more than 8 bits keep their high byte, as MuPDF keeps them), signed
    // ones moved up by half their range, floats from 0 to 1.
    unsigned eight(const unsigned char *row, size_t i) const
    {
        if (format == SAMPLEFORMAT_IEEEFP) {
            double value = 0;
            if (bits == 16) {
                uint16_t half;
                std::memcpy(&half, row + i * 2, 2);
                value = halfFloat(half);
            } else if (bits == 32) {
                float single;
                std::memcpy(&single, row + i * 4, 4);
                value = single;
            } else {
                std::memcpy(&value, row + i * 8, 8);
            }
            return value > 0 ? unsigned(std::min(value, 1.0) * 255 + 0.5) : 0;
        }
        uint64_t value = raw(row, i);
        if (format == SAMPLEFORMAT_INT)
            value ^= uint64_t(1) << (bits - 1);
        if (bits > 8)
            return unsigned(value >> (bits - 8));
        const unsigned most = (1u << bits) - 1;
        return unsigned((value * 255 + most / 2) / most);
    }

    // Sample `i` of a row as it is stored.
    uint64_t raw(const unsigned char *row, size_t i) const
    {
        switch (bits) {
        case 8:
            return row[i];
        case 16: {
            uint16_t value;
            std::memcpy(&value, row + i * 2, 2);
            return value;
        }
        case 32: {
            uint32_t value;
            std::memcpy(&value, row + i * 4, 4);
            return value;
        }
        case 64: {
            uint64_t value;
            std::memcpy(&value, row + i * 8, 8);
            return value;
        }
        case 24: {
            const unsigned char *p = row + i * 3;
            return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
                       ? uint64_t(p[2]) << 16 | p[1] << 8 | p[0]
                       : uint64_t(p[0]) << 16 | p[1] << 8 | p[2];
        }
        default: {
            // Other sizes are packed highest bit first.
            uint64_t value = 0;
            for (size_t bit = i * bits, end = bit + bits; bit < end; ++bit)
                value = value << 1 | (row[bit / 8] >> (7 - bit % 8) & 1);
            return value;
        }
        }
    }
};

using TiffHandle = std::unique_ptr<TIFF, void (*)(TIFF *)>;

// Reads the decoded samples of a TIFF image band by band: the rows of one
// strip, or of one row of tiles, each plane apart if its planes are.
class TiffBands
{
  public:
    // Rows of `width` pixels of `pixelBits` bits each, in `planes` planes.
    TiffBands(TIFF *tif, TiffSource &source, uint32_t width, uint32_t height, unsigned planes,
              unsigned pixelBits)
        : tif_(tif), source_(source), width_(width), height_(height), planes_(planes),
          pixelBits_(pixelBits), rowBytes_(size_t((uint64_t(width) * pixelBits + 7) / 8))
    {
        tiled_ = TIFFIsTiled(tif);
        if (tiled_) {
            TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth_);
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &bandRows_);
            if (tileWidth_ == 0 || bandRows_ == 0)
                failTiff(source, "its tiles have no size");
            if (uint64_t(tileWidth_) * pixelBits % 8)
                fail(KORVIMO_IMAGE_UNSUPPORTED, "tiles that end within a byte, which are not read");
            tileBytes_ = size_t(TIFFTileSize64(tif));
        } else {
            TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &bandRows_);
            bandRows_ = std::clamp<uint32_t>(bandRows_, 1, height);
        }
    }

    // The bytes the bands take at once.
    uint64_t bytes() const { return uint64_t(planes_) * rowBytes_ * bandRows_ + tileBytes_; }

    // Row `y`'s samples of `plane`, reading its band if it is not read yet.
    const unsigned char *row(uint32_t y, unsigned plane)
    {
        const uint32_t band = y / bandRows_;
        if (band != band_)
            read(band);
        return data_.data() + (size_t(plane) * bandRows_ + y % bandRows_) * rowBytes_;
    }

  private:
    void read(uint32_t band)
    {
        band_ = band;
        data_.assign(size_t(planes_) * rowBytes_ * bandRows_, 0);
        const uint32_t top = band * bandRows_;
        for (unsigned plane = 0; plane < planes_; ++plane) {
            unsigned char *rows = data_.data() + size_t(plane) * bandRows_ * rowBytes_;
            if (!tiled_) {
                const uint32_t strip = TIFFComputeStrip(tif_, top, uint16_t(plane));
                const size_t wanted = size_t(std::min(bandRows_, height_ - top)) * rowBytes_;
                if (TIFFReadEncodedStrip(tif_, strip, rows, tmsize_t(wanted)) < 0)
                    failTiff(source_, "a strip cannot be decoded");
                continue;
            }
            tile_.resize(tileBytes_);
            const size_t tileRow = tileBytes_ / bandRows_;
            for (uint32_t left = 0; left < width_; left += tileWidth_) {
                const uint32_t index = TIFFComputeTile(tif_, left, top, 0, uint16_t(plane));
                if (TIFFReadEncodedTile(tif_, index, tile_.data(), tmsize_t(tile_.size())) < 0)
                    failTiff(source_, "a tile cannot be decoded");
                const size_t at = size_t(uint64_t(left) * pixelBits_ / 8);
                const size_t length = std::min(tileRow, rowBytes_ - at);
                for (uint32_t y = 0; y < bandRows_ && top + y < height_; ++y)
                    std::memcpy(rows + size_t(y) * rowBytes_ + at, tile_.data() + y * tileRow,
                                length);
            }
        }
    }

    TIFF *tif_;
    TiffSource &source_;
    uint32_t width_, height_;
    unsigned planes_, pixelBits_;
    size_t rowBytes_;
    bool tiled_;
    uint32_t tileWidth_ = 0, bandRows_ = 0;
    size_t tileBytes_ = 0;
    uint32_t band_ = UINT32_MAX;
    std::vector<unsigned char> data_, tile_;
};

// The resolution of a TIFF image as MuPDF reads it: whole pixels per inch,
// from a unit of inches or centimetres; none if it gives no unit or none.
void tiffResolution(TIFF *tif, KorvimoImage &image)
{
    float x = 0, y = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (!TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) ||
        !TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) || !(x >= 1 && y >= 1 && x < 1e6 && y < 1e6) ||
        (unit != RESUNIT_INCH && unit != RESUNIT_CENTIMETER))
        return;
    image.xres = std::floor(x + 1e-4);
    image.yres = std::floor(y + 1e-4);
    if (unit == RESUNIT_CENTIMETER) {
        image.xres = std::floor(image.xres * 254 / 100);
        image.yres = std::floor(image.yres * 254 / 100);
    }
}

// An image of a colour model that only libtiff's own conversion to RGBA
// reads (YCbCr without JPEG, CIE L*a*b*, LogLuv and the like).
void decodeTiffRgba(TIFF *tif, TiffSource &source, KorvimoImage &image,
                    const KorvimoImageHost &host)
{
    char why[1024] = "";
    if (!TIFFRGBAImageOK(tif, why))
        fail(KORVIMO_IMAGE_UNSUPPORTED, std::string("libtiff does not read it: ") + why);
    const uint64_t count = uint64_t(image.width) * unsigned(image.height);
    declare(host, KORVIMO_PART_IMAGE, unsigned(image.width), unsigned(image.height), count * 4);
    std::vector<uint32_t> raster(count);
    // Asked for the rows in the order they are stored, libtiff turns nothing:
    // the orientation is turned later, as for every other image.
    if (!TIFFReadRGBAImageOriented(tif, uint32_t(image.width), uint32_t(image.height),
                                   raster.data(), image.orientation, 0))
        failTiff(source, "its image cannot be decoded");
    image.components = 3;
    image.alpha = 0;
    for (uint64_t i = 0; i < count && !image.alpha; ++i)
        image.alpha = TIFFGetA(raster[i]) != 255;
    unsigned char *out = handOver(host, image);
    const int n = 3 + image.alpha;
    for (uint64_t i = 0; i < count; ++i, out += n) {
        out[0] = static_cast<unsigned char>(TIFFGetR(raster[i]));
        out[1] = static_cast<unsigned char>(TIFFGetG(raster[i]));
        out[2] = static_cast<unsigned char>(TIFFGetB(raster[i]));
        if (image.alpha)
            out[3] = static_cast<unsigned char>(TIFFGetA(raster[i]));
    }
    if (image.alpha)
        unpremultiply(out - count * n, size_t(count), 3);
}

void decodeTiff(const unsigned char *data, size_t size, int index, const KorvimoImageHost &host)
{
    TiffSource source{data, size, 0, {}};
    const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions *)> options(
        TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
    if (!options)
        fail(KORVIMO_IMAGE_REFUSED, "libtiff ran out of memory");
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                        tmsize_t(std::min<size_t>(host.memory_limit, PTRDIFF_MAX)));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiffError, &source);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiffWarning, nullptr);
    const TiffHandle tif(TIFFClientOpenExt("image", "r", &source, tiffRead, tiffWrite, tiffSeek,
                                           tiffClose, tiffSize, tiffMap, tiffUnmap, options.get()),
                         TIFFClose);
    if (!tif)
        failTiff(source, "its header cannot be read");
    if (index > 0 && !TIFFSetDirectory(tif.get(), tdir_t(index)))
        failTiff(source, "its image " + std::to_string(index + 1) + " cannot be read");

    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, photometric = 0,
             planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT, compression = 1;
    TIFF *t = tif.get();
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX)
        failTiff(source, "its image has no size");

    KorvimoImage image{};
    image.width = int(width);
    image.height = int(height);
    image.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    image.lossy = compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG;
    tiffResolution(t, image);
    uint32_t iccSize = 0;
    void *icc = nullptr;
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0) {
        image.icc = static_cast<const unsigned char *>(icc);
        image.icc_size = iccSize;
    }
    // libtiff turns JPEG's YCbCr into RGB itself.
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        photometric = PHOTOMETRIC_RGB;
    }
    uint16_t inks = INKSET_CMYK;
    TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inks);
    const unsigned colours = photometric <= PHOTOMETRIC_MINISBLACK                         ? 1
                             : photometric == PHOTOMETRIC_RGB                              ? 3
                             : photometric == PHOTOMETRIC_PALETTE                          ? 1
                             : photometric == PHOTOMETRIC_SEPARATED && inks == INKSET_CMYK ? 4
                                                                                           : 0;
    const bool floats = format == SAMPLEFORMAT_IEEEFP;
    const bool readable = floats ? bits == 16 || bits == 32 || bits == 64
                                 : (format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT) &&
                                       bits >= 1 && bits <= 32;
    if (!readable)
        fail(KORVIMO_IMAGE_UNSUPPORTED, "samples of " + std::to_string(bits) + " bits in format " +
                                            std::to_string(format) + ", which are not read");
    if (colours == 0 || samples < colours) {
        decodeTiffRgba(t, source, image, host);
        return;
    }
    // The first extra sample that is alpha, premultiplied or not.
    uint16_t extras = 0;
    const uint16_t *extraKinds = nullptr;
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extras, &extraKinds);
    int alphaAt = -1;
    bool premultiplied = false;
    for (unsigned i = 0; i < extras && extraKinds && colours + i < samples && alphaAt < 0; ++i)
        if (extraKinds[i] == EXTRASAMPLE_ASSOCALPHA || extraKinds[i] == EXTRASAMPLE_UNASSALPHA) {
            alphaAt = int(colours + i);
            premultiplied = extraKinds[i] == EXTRASAMPLE_ASSOCALPHA;
        }
    uint16_t *map[3] = {};
    if (photometric == PHOTOMETRIC_PALETTE &&
        (floats || bits > 16 || !TIFFGetField(t, TIFFTAG_COLORMAP, &map[0], &map[1], &map[2])))
        failTiff(source, "its colour table is missing");
    image.components = photometric == PHOTOMETRIC_PALETTE ? 3 : int(colours);
    image.alpha = alphaAt >= 0;

    const bool apart = planar == PLANARCONFIG_SEPARATE && samples > 1;
    const unsigned perRow = apart ? 1 : samples;
    TiffBands bands(t, source, width, height, apart ? samples : 1, perRow * bits);
    declare(host, KORVIMO_PART_IMAGE, width, height, bands.bytes());
    unsigned char *out = handOver(host, image);

    const TiffSamples reader{bits, format};
    const int n = image.components + image.alpha;
    const bool invert = photometric == PHOTOMETRIC_MINISWHITE;
    std::vector<const unsigned char *> rows(apart ? samples : 1);
    for (uint32_t y = 0; y < height; ++y) {
        for (unsigned s = 0; s < rows.size(); ++s)
            rows[s] = bands.row(y, s);
        auto sample = [&](uint32_t x, unsigned s) {
            return apart ? std::pair(rows[s], size_t(x))
                         : std::pair(rows[0], size_t(x) * samples + s);
        };
        for (uint32_t x = 0; x < width; ++x, out += n) {
            if (photometric == PHOTOMETRIC_PALETTE) {
                const auto [row, i] = sample(x, 0);
                const uint64_t entry = reader.raw(row, i);
                for (int c = 0; c < 3; ++c)
                    out[c] = static_cast<unsigned char>(map[c][entry] >> 8);
            } else {
                for (unsigned c = 0; c < colours; ++c) {
                    const auto [row, i] = sample(x, c);
                    const unsigned v = reader.eight(row, i);
                    out[c] = static_cast<unsigned char>(invert ? 255 - v : v);
                }
            }
            if (alphaAt >= 0) {
                const auto [row, i] = sample(x, unsigned(alphaAt));
                out[n - 1] = static_cast<unsigned char>(reader.eight(row, i));
            }
        }
    }
    if (premultiplied)
        unpremultiply(out - uint64_t(width) * height * n, size_t(width) * height, image.components);
}

// `text` into `message`, cut to fit.
void copyMessage(const std::string &text, char *message, size_t size)
{
    if (size == 0)
        return;
    const size_t length = std::min(text.size(), size - 1);
    std::memcpy(message, text.data(), length);
    message[length] = '\0';
}
} // namespace

extern "C" __attribute__((visibility("default"))) int
korvimo_images_decode(int kind, const unsigned char *data, size_t size, int index,
                      const KorvimoImageHost *host, char *message, size_t message_size)
{
    using Decoder = void (*)(const unsigned char *, size_t, int, const KorvimoImageHost &);
    static const Decoder decoders[] = {nullptr,   decodeHeif, decodeWebp,
                                       decodeJxl, decodePsd,  decodeTiff};
    try {
        if (kind < 1 || kind >= int(std::size(decoders)))
            fail(KORVIMO_IMAGE_UNSUPPORTED, "not a kind this module decodes");
        decoders[kind](data, size, index, *host);
        return KORVIMO_IMAGE_DECODED;
    } catch (const Failure &failure) {
        copyMessage(failure.message, message, message_size);
        return failure.result;
    } catch (const std::bad_alloc &) {
        copyMessage("the decoder ran out of memory", message, message_size);
        return KORVIMO_IMAGE_REFUSED;
    } catch (const std::exception &e) {
        copyMessage(e.what(), message, message_size);
        return KORVIMO_IMAGE_DAMAGED;
    } catch (...) {
        copyMessage("the decoder failed", message, message_size);
        return KORVIMO_IMAGE_DAMAGED;
    }
}
