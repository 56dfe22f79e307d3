// Image files by their first bytes and by the parts MuPDF passes over.
#include "convert/images/image_files.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>

static uint32_t big32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

static bool startsWith(const unsigned char *head, std::size_t size, std::string_view bytes)
{
    return size >= bytes.size() && std::memcmp(head, bytes.data(), bytes.size()) == 0;
}

// The kind of an ISO base media file (HEIF, AVIF) by the brands of its
// first box, "ftyp": the major brand and the compatible ones after it.
static FileKind mediaKind(const unsigned char *head, std::size_t size)
{
    if (size < 16 || std::memcmp(head + 4, "ftyp", 4) != 0)
        return FileKind::Unknown;
    const std::size_t box = std::min<std::size_t>(big32(head), size);
    bool heif = false, heic = false, avif = false;
    for (std::size_t at = 8; at + 4 <= box; at += at == 8 ? 8 : 4) {
        const std::string_view brand(reinterpret_cast<const char *>(head + at), 4);
        heif = heif || brand == "mif1" || brand == "msf1" || brand == "miaf";
        heic = heic || brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" ||
               brand == "hevc" || brand == "hevx" || brand == "hevm" || brand == "hevs";
        avif = avif || brand == "avif" || brand == "avis";
    }
    // The major brand decides between the two codecs where a file names both.
    const std::string_view major(reinterpret_cast<const char *>(head + 8), 4);
    if (avif && (major == "avif" || major == "avis" || !heic))
        return FileKind::Avif;
    if (heic)
        return FileKind::Heic;
    return heif ? FileKind::Heif : FileKind::Unknown;
}

FileKind fileKind(const unsigned char *head, std::size_t size)
{
    using namespace std::string_view_literals;
    if (startsWith(head, size, "\xFF\xD8\xFF"sv))
        return FileKind::Jpeg;
    if (startsWith(head, size, "\x89PNG\r\n\x1A\n"sv))
        return FileKind::Png;
    if (startsWith(head, size, "GIF87a"sv) || startsWith(head, size, "GIF89a"sv))
        return FileKind::Gif;
    if (startsWith(head, size, "II*\0"sv) || startsWith(head, size, "MM\0*"sv))
        return FileKind::Tiff;
    if (startsWith(head, size, "II+\0"sv) || startsWith(head, size, "MM\0+"sv))
        return FileKind::BigTiff;
    if (startsWith(head, size, "II\xBC"sv))
        return FileKind::JpegXr;
    if (startsWith(head, size, "BM"sv) || startsWith(head, size, "BA"sv))
        return FileKind::Bmp;
    if (startsWith(head, size, "\0\0\0\x0CjP  \r\n\x87\n"sv) ||
        startsWith(head, size, "\xFF\x4F\xFF\x51"sv))
        return FileKind::Jpeg2000;
    if (startsWith(head, size, "\x97JB2\r\n\x1A\n"sv))
        return FileKind::Jbig2;
    if (size >= 3 && head[0] == 'P' && std::strchr("1234567Ff", head[1]) && head[1] &&
        std::strchr(" \t\r\n", head[2]) && head[2])
        return FileKind::Pnm;
    if (startsWith(head, size, "\xFF\x0A"sv) ||
        startsWith(head, size, "\0\0\0\x0CJXL \r\n\x87\n"sv))
        return FileKind::JpegXl;
    if (startsWith(head, size, "RIFF"sv) && size >= 12 && std::memcmp(head + 8, "WEBP", 4) == 0)
        return FileKind::Webp;
    if (startsWith(head, size, "8BPS"sv))
        return FileKind::Psd;
    if (startsWith(head, size, "\0\0\1\0"sv) && size >= 6 && (head[4] | head[5]))
        return FileKind::Icon;
    const FileKind media = mediaKind(head, size);
    if (media != FileKind::Unknown)
        return media;
    if (std::string_view(reinterpret_cast<const char *>(head), size).find("%PDF-") !=
        std::string_view::npos)
        return FileKind::Pdf;
    return FileKind::Unknown;
}

namespace
{
// What a message calls each kind, and, for the images MuPDF reads, a name
// that makes MuPDF open a file as one.
struct KindNames {
    FileKind kind;
    const char *name;
    const char *mupdfName;
};
const KindNames kindNames[] = {
    {FileKind::Pdf, "PDF document", nullptr},
    {FileKind::Jpeg, "JPEG image", "image.jpg"},
    {FileKind::Png, "PNG image", "image.png"},
    {FileKind::Gif, "GIF image", "image.gif"},
    {FileKind::Tiff, "TIFF image", "image.tif"},
    {FileKind::Bmp, "BMP image", "image.bmp"},
    {FileKind::Jpeg2000, "JPEG 2000 image", "image.jp2"},
    {FileKind::Pnm, "PNM image", "image.pnm"},
    {FileKind::Jbig2, "JBIG2 image", "image.jb2"},
    {FileKind::Heic, "HEIC image", nullptr},
    {FileKind::Avif, "AVIF image", nullptr},
    {FileKind::Heif, "HEIF image", nullptr},
    {FileKind::Webp, "WebP image", nullptr},
    {FileKind::JpegXl, "JPEG XL image", nullptr},
    {FileKind::Psd, "Photoshop image", nullptr},
    {FileKind::BigTiff, "BigTIFF image", nullptr},
    {FileKind::JpegXr, "JPEG XR image", "image.jxr"},
    {FileKind::Icon, "Windows icon", nullptr},
};

const KindNames *namesOf(FileKind kind)
{
    for (const KindNames &names : kindNames)
        if (names.kind == kind)
            return &names;
    return nullptr;
}
} // namespace

const char *kindName(FileKind kind)
{
    const KindNames *names = namesOf(kind);
    return names ? names->name : "file";
}

const char *mupdfName(FileKind kind)
{
    const KindNames *names = namesOf(kind);
    return names ? names->mupdfName : nullptr;
}

bool mupdfReads(FileKind kind)
{
    return mupdfName(kind) != nullptr;
}

bool decoderReads(FileKind kind)
{
    return kind == FileKind::Heic || kind == FileKind::Avif || kind == FileKind::Heif ||
           kind == FileKind::Webp || kind == FileKind::JpegXl || kind == FileKind::Psd;
}

// Calls `segment(marker, body, length)` for each marker segment of a JPEG
// file before its image data, until it returns false.
template <typename F>
static void jpegSegments(const unsigned char *data, std::size_t size, F segment)
{
    std::size_t at = 2;
    while (at + 4 <= size && data[at] == 0xFF) {
        const unsigned marker = data[at + 1];
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9)
            return;
        const std::size_t length = std::size_t(data[at + 2]) << 8 | data[at + 3];
        if (length < 2 || length > size - at - 2)
            return;
        if (!segment(marker, data + at + 4, length - 2))
            return;
        at += 2 + length;
    }
}

static std::string jpegProfile(const unsigned char *data, std::size_t size)
{
    // "ICC_PROFILE\0", the number of this part from 1, the number of parts.
    std::map<int, std::string_view> parts;
    int count = 0;
    bool sound = true;
    jpegSegments(data, size, [&](unsigned marker, const unsigned char *body, std::size_t length) {
        if (marker != 0xE2 || length < 14 || std::memcmp(body, "ICC_PROFILE", 12) != 0)
            return true;
        if (count == 0)
            count = body[13];
        sound = sound && body[13] == count && body[12] >= 1 && body[12] <= count &&
                parts
                    .emplace(body[12], std::string_view(reinterpret_cast<const char *>(body + 14),
                                                        length - 14))
                    .second;
        return sound;
    });
    if (!sound || count == 0 || int(parts.size()) != count)
        return {};
    std::string profile;
    for (const auto &part : parts)
        profile += part.second;
    return profile;
}

// Inflates the zlib stream `data` into at most `limit` bytes; "" if it is
// damaged or longer.
static std::string inflated(const unsigned char *data, std::size_t size, std::size_t limit)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return {};
    std::string out;
    stream.next_in = const_cast<unsigned char *>(data);
    stream.avail_in = static_cast<uInt>(size);
    int status = Z_OK;
    while (status == Z_OK) {
        const std::size_t done = out.size();
        if (done >= limit)
            break;
        out.resize(std::min(limit, done + 65536));
        stream.next_out = reinterpret_cast<unsigned char *>(out.data() + done);
        stream.avail_out = static_cast<uInt>(out.size() - done);
        status = inflate(&stream, Z_NO_FLUSH);
        out.resize(out.size() - stream.avail_out);
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END ? out : std::string();
}

static std::string pngProfile(const unsigned char *data, std::size_t size, std::size_t limit)
{
    for (std::size_t at = 8; size - at >= 12;) {
        const std::size_t length = big32(data + at);
        if (length > size - at - 12)
            break;
        const unsigned char *type = data + at + 4, *body = data + at + 8;
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0)
            break;
        if (std::memcmp(type, "iCCP", 4) == 0) {
            // Its checksum, a name of 1 to 79 bytes, a zero, method 0, zlib data.
            if (crc32(crc32(0, type, 4), body, static_cast<uInt>(length)) != big32(body + length))
                return {};
            const void *end = std::memchr(body, 0, std::min<std::size_t>(length, 80));
            if (!end)
                return {};
            const std::size_t name = static_cast<const unsigned char *>(end) - body;
            if (name == 0 || name + 2 > length || body[name + 1] != 0)
                return {};
            return inflated(body + name + 2, length - name - 2, limit);
        }
        at += length + 12;
    }
    return {};
}

std::string embeddedProfile(FileKind kind, const unsigned char *data, std::size_t size,
                            std::size_t limit)
{
    if (kind == FileKind::Jpeg)
        return jpegProfile(data, size);
    if (kind == FileKind::Png)
        return pngProfile(data, size, limit);
    return {};
}

bool hasAdobeMarker(const unsigned char *data, std::size_t size)
{
    bool found = false;
    jpegSegments(data, size, [&](unsigned marker, const unsigned char *body, std::size_t length) {
        found = marker == 0xEE && length >= 12 && std::memcmp(body, "Adobe", 5) == 0;
        return !found;
    });
    return found;
}

// Calls `image(descriptor, end)` with the offset of each image descriptor of
// a GIF file and the offset past its data, until it returns false; stops at
// the trailer or where its blocks cannot be followed (returning false then).
template <typename F> static bool gifImages(const unsigned char *data, std::size_t size, F image)
{
    if (size < 13)
        return false;
    // A colour table of 2^(n+1) colours follows where the flag says so.
    auto table = [](unsigned flags) {
        return flags & 0x80 ? std::size_t(3) << ((flags & 7) + 1) : 0;
    };
    std::size_t at = 13 + table(data[10]);
    // Data sub-blocks, each behind its length, up to an empty one.
    auto skipBlocks = [&] {
        while (at < size && data[at] != 0)
            at += std::size_t(data[at]) + 1;
        ++at;
        return at <= size;
    };
    while (at < size) {
        if (data[at] == 0x21) { // an extension: its label, then its blocks
            at += 2;
            if (!skipBlocks())
                return false;
        } else if (data[at] == 0x2C) { // an image: its descriptor, table and data
            if (size - at < 11)
                return false;
            const std::size_t descriptor = at;
            at += 10 + table(data[at + 9]) + 1;
            if (at > size || !skipBlocks())
                return false;
            if (!image(descriptor, at))
                return true;
        } else {
            return false; // the trailer, or damage
        }
    }
    return false;
}

std::size_t gifFirstImageEnd(const unsigned char *data, std::size_t size)
{
    std::size_t firstEnd = 0, secondEnd = 0;
    gifImages(data, size, [&](std::size_t, std::size_t end) {
        (firstEnd ? secondEnd : firstEnd) = end;
        return !secondEnd;
    });
    return secondEnd ? firstEnd : 0;
}

GifFrame gifFirstFrame(const unsigned char *data, std::size_t size)
{
    GifFrame frame;
    // Its descriptor holds where it stands and its size, two bytes each,
    // lowest byte first.
    auto at = [&](std::size_t offset) { return unsigned(data[offset]) | data[offset + 1] << 8; };
    gifImages(data, size, [&](std::size_t descriptor, std::size_t) {
        frame = {at(descriptor + 5), at(descriptor + 7)};
        return false;
    });
    return frame;
}

bool usableProfile(const std::string &profile, int n)
{
    if (profile.size() < 132 ||
        big32(reinterpret_cast<const unsigned char *>(profile.data())) != profile.size())
        return false;
    const std::string_view header(profile.data(), 128);
    const std::string_view space = header.substr(16, 4), deviceClass = header.substr(12, 4);
    const int components = space == "GRAY" ? 1 : space == "RGB " ? 3 : space == "CMYK" ? 4 : 0;
    return header.substr(36, 4) == "acsp" && static_cast<unsigned char>(header[8]) <= 4 &&
           components == n &&
           (deviceClass == "scnr" || deviceClass == "mntr" || deviceClass == "prtr" ||
            deviceClass == "spac");
}
