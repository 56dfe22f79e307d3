/*
 * Builds small image files in memory in many formats and pairs them with what a conversion should
 * give: a page size, four quadrant colours and a stream filter, or a message of refusal. The
 * accepted files show a 40 × 30 picture of plain quadrants, whose pixels are turned beforehand
 * where the file is to carry an orientation. The bytes then come from an encoder library or from
 * writers that lay out the format by hand. Several refused files start as good ones whose declared
 * size is overwritten or whose end is cut off. The HEIF, WebP and JPEG XL encoders turn a failed
 * encode into std::runtime_error. The functions share only constants, so they can be called in any
 * order.
 */
#include "testkit/image_kinds.h"

#include "pdf/bridge.h"

#include <jpeglib.h>
#include <jxl/encode.h>
#include <libheif/heif.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

using namespace std::string_literals;

// x265, the HEVC encoder that libheif uses to make the tests' HEIC files, is
// not built for ThreadSanitizer, which cannot see how its threads hand
// frames to each other and reports their work as races.
extern "C" const char *__tsan_default_suppressions()
{
    // The ThreadSanitizer runtime looks this function up by its exact name, hence the C linkage.
    // The pattern drops race reports that involve this library and leaves those from other code in
    // place.
    return "race:libx265.so\n";
}

namespace
{
// The upright picture: red, green, blue and white quadrants.
constexpr int width = 40, height = 30;
// The fourth value of clear is its alpha. In a picture of three samples a pixel that alpha is
// dropped, and clear comes out as plain black.
const Colour red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255},
    clear{0, 0, 0, 0};

// A picture of `components` samples a pixel (3 RGB, 4 RGBA).
struct Picture {
    // The rows follow each other from the top with no padding, so a row takes w * n bytes. The
    // encoders rely on this when they pass w * n as the stride. Nothing checks x and y against the
    // bounds.
    int w, h, n;
    std::vector<unsigned char> samples;
    unsigned char *at(int x, int y) { return samples.data() + (std::size_t(y) * w + x) * n; }
};

// The colours go top left, top right, bottom left, bottom right. With n of 3 the alpha is left
// out; n must not exceed 4, the number of values a colour supplies.
Picture quadrants(const std::array<Colour, 4> &colours, int n)
{
    Picture p{width, height, n, std::vector<unsigned char>(std::size_t(width) * height * n)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The bottom half adds 2 and the right half adds 1. Pixel (25, 20) lies past column 20
            // and past row 15, so it takes colour 2 + 1 = 3, the bottom right one.
            const Colour &c = colours[(y >= height / 2) * 2 + (x >= width / 2)];
            const int values[] = {c.r, c.g, c.b, c.a};
            for (int k = 0; k < n; ++k)
                p.at(x, y)[k] = static_cast<unsigned char>(values[k]);
        }
    return p;
}

// The pixels to store so that turning them as EXIF orientation `o` (1, 3,
// 6 or 8) says shows `upright`.
Picture storedFor(Picture upright, int o)
{
    // Orientation 1 means the stored pixels are already upright. A value other than 1, 6 or 8
    // falls through to the half turn below.
    if (o == 1)
        return upright;
    const bool quarter = o == 6 || o == 8;
    // A quarter turn swaps the sides: the 40 × 30 picture is stored as 30 × 40. The sample count
    // stays the same, so the buffer is sized from the upright one.
    Picture s{quarter ? upright.h : upright.w, quarter ? upright.w : upright.h, upright.n, {}};
    s.samples.resize(upright.samples.size());
    for (int v = 0; v < s.h; ++v)
        for (int u = 0; u < s.w; ++u) {
            // Shown turned a quarter clockwise (6), anticlockwise (8), or half.
            const int x = o == 6 ? upright.w - 1 - v : o == 8 ? v : upright.w - 1 - u;
            // (u, v) is the stored pixel and (x, y) the upright one it must show. For orientation
            // 6, stored (0, 0) takes upright (39, 0), the top right corner, which is where a
            // clockwise quarter turn carries a top left pixel. For 8 it takes (0, 29), the bottom
            // left corner, and for the half turn (39, 29).
            const int y = o == 6 ? u : o == 8 ? upright.h - 1 - u : upright.h - 1 - v;
            std::memcpy(s.at(u, v), upright.at(x, y), std::size_t(s.n));
        }
    return s;
}

// EXIF data that holds only an orientation.
std::string exifOrientation(int o)
{
    // The literal contains NUL bytes, so its length of 19 is given; without it the string would
    // stop at the first NUL. The orientation is the low byte of a big-endian SHORT. The six zeros
    // fill the rest of the value field and the four-byte link to a next directory, for 8 + 2 + 12
    // + 4 = 26 bytes in all.
    return std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19) + char(o) +
           std::string(6, '\0');
}

// ----- HEIF and AVIF -----

void checkHeif(heif_error error)
{
    // The library's own message goes into the exception. The callers hold their handles in
    // unique_ptrs, so throwing from here still releases them.
    if (error.code != heif_error_Ok)
        throw std::runtime_error(std::string("libheif: ") + error.message);
}

// Converts the RGB samples to three planes by hand, then has libheif encode them. The orientation
// is only recorded in the file, so the caller must pass pixels already arranged by storedFor for
// the same value. Width and height must be even, because the chroma planes are exactly half of
// each.
std::string encodeHeif(const Picture &rgb, heif_compression_format format, int orientation,
                       const std::string &profile = {})
{
    // Declared first so that it is destroyed last, after the encoder, the image and the options
    // used with it.
    const std::unique_ptr<heif_context, void (*)(heif_context *)> ctx(heif_context_alloc(),
                                                                      heif_context_free);
    heif_encoder *encoder = nullptr;
    checkHeif(heif_context_get_encoder_for_format(ctx.get(), format, &encoder));
    // Ownership is taken only once the call has succeeded, so a failure never hands an unset
    // encoder to the release function. The image below follows the same pattern.
    const std::unique_ptr<heif_encoder, void (*)(heif_encoder *)> ownEncoder(encoder,
                                                                             heif_encoder_release);
    // This setting is lossy, so colours read back from the file differ a little from the ones put
    // in.
    checkHeif(heif_encoder_set_lossy_quality(encoder, 90));
    // YCbCr 4:2:0 planes as a camera writes them, BT.601 at full range.
    heif_image *image = nullptr;
    checkHeif(heif_image_create(rgb.w, rgb.h, heif_colorspace_YCbCr, heif_chroma_420, &image));
    const std::unique_ptr<heif_image, void (*)(const heif_image *)> ownImage(image,
                                                                             heif_image_release);
    const heif_channel channels[] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    for (heif_channel channel : channels) {
        // Luma has a sample for each pixel, chroma one for each block of 2 × 2: a 40 × 30 picture
        // gets a 40 × 30 plane and two of 20 × 15.
        const bool luma = channel == heif_channel_Y;
        checkHeif(heif_image_add_plane(image, channel, luma ? rgb.w : rgb.w / 2,
                                       luma ? rgb.h : rgb.h / 2, 8));
        // libheif chooses the row length of the plane and may pad it, so pixels are addressed with
        // this stride and not with the width.
        int stride = 0;
        uint8_t *plane = heif_image_get_plane(image, channel, &stride);
        const int step = luma ? 1 : 2;
        for (int y = 0; y < rgb.h / step; ++y)
            for (int x = 0; x < rgb.w / step; ++x) {
                // The cast is needed because at() is not const; the samples are only read. Chroma
                // takes the top left pixel of its block and does not average the four. In the
                // upright picture the halves meet at row 15, inside a block, so row 15 gets the
                // chroma of row 14.
                const unsigned char *p = const_cast<Picture &>(rgb).at(x * step, y * step);
                const double r = p[0], g = p[1], b = p[2];
                const double v = channel == heif_channel_Y ? 0.299 * r + 0.587 * g + 0.114 * b
                                 : channel == heif_channel_Cb
                                     ? 128 - 0.168736 * r - 0.331264 * g + 0.5 * b
                                     : 128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
                // Adding 0.5 rounds to the nearest value, and the clamp keeps the cast in range.
                // Pure red gives Y 76.2, stored as 76, and Cb 84.97, stored as 85. Its Cr is
                // 255.5, which becomes 256 with the rounding and would not fit in a byte without
                // the clamp.
                plane[y * stride + x] = static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
            }
    }
    heif_color_profile_nclx *nclx = heif_nclx_color_profile_alloc();
    // The matrix and the range must agree with the formulas used above, or a decoder would turn
    // the planes back into other colours.
    nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
    nclx->full_range_flag = 1;
    // The result is kept and checked only after the profile is freed, because checkHeif may throw
    // and nothing else owns the profile.
    const heif_error set = heif_image_set_nclx_color_profile(image, nclx);
    heif_nclx_color_profile_free(nclx);
    checkHeif(set);
    // An ICC profile is added beside the nclx description, which still says how to get from YCbCr
    // to RGB. The type "prof" marks an unrestricted ICC profile.
    if (!profile.empty())
        checkHeif(heif_image_set_raw_color_profile(image, "prof", profile.data(), profile.size()));
    const std::unique_ptr<heif_encoding_options, void (*)(heif_encoding_options *)> options(
        heif_encoding_options_alloc(), heif_encoding_options_free);
    // The values of heif_orientation are the EXIF numbers, so the cast needs no table.
    options->image_orientation = static_cast<heif_orientation>(orientation);
    checkHeif(heif_context_encode_image(ctx.get(), image, encoder, options.get(), nullptr));
    std::string out;
    heif_writer writer{};
    writer.writer_api_version = 1;
    // A lambda that captures nothing can serve as the C callback, so the output string travels
    // through the userdata pointer. Appending keeps the result right even if the data arrives in
    // several pieces.
    writer.write = [](heif_context *, const void *data, size_t size, void *userdata) {
        static_cast<std::string *>(userdata)->append(static_cast<const char *>(data), size);
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
    };
    checkHeif(heif_context_write(ctx.get(), &writer, &out));
    return out;
}

// ----- WebP -----

std::string webpBytes(uint8_t *data, size_t size)
{
    // Takes over a buffer that libwebp allocated: the bytes are copied into the string and the
    // buffer is released with the library's own function. The caller must not use the pointer
    // afterwards.
    std::string out(reinterpret_cast<const char *>(data), size);
    WebPFree(data);
    return out;
}

// Picks one of four libwebp calls by the sample count and by whether loss is allowed. Any count
// other than 4 is read as RGB, so the picture must then hold three samples a pixel.
std::string encodeWebp(const Picture &p, bool lossless)
{
    uint8_t *out = nullptr;
    const int stride = p.w * p.n;
    size_t size = p.n == 4
                      ? (lossless ? WebPEncodeLosslessRGBA(p.samples.data(), p.w, p.h, stride, &out)
                                  : WebPEncodeRGBA(p.samples.data(), p.w, p.h, stride, 90, &out))
                      : (lossless ? WebPEncodeLosslessRGB(p.samples.data(), p.w, p.h, stride, &out)
                                  : WebPEncodeRGB(p.samples.data(), p.w, p.h, stride, 90, &out));
    // The simple encoding functions of libwebp report failure by a size of zero and give no error
    // code.
    if (size == 0)
        throw std::runtime_error("libwebp cannot encode");
    return webpBytes(out, size);
}

// `webp` with the chunk `fourcc` of `data` added.
std::string withChunk(const std::string &webp, const char *fourcc, const std::string &data)
{
    // The mux takes the plain image and the chunk apart from each other and assembles a new
    // container, with the extended header that such chunks require. The argument 1 in both set
    // calls asks for copies of the data.
    const std::unique_ptr<WebPMux, void (*)(WebPMux *)> mux(WebPMuxNew(), WebPMuxDelete);
    const WebPData image{reinterpret_cast<const uint8_t *>(webp.data()), webp.size()};
    const WebPData chunk{reinterpret_cast<const uint8_t *>(data.data()), data.size()};
    WebPData out{};
    if (WebPMuxSetImage(mux.get(), &image, 1) != WEBP_MUX_OK ||
        WebPMuxSetChunk(mux.get(), fourcc, &chunk, 1) != WEBP_MUX_OK ||
        WebPMuxAssemble(mux.get(), &out) != WEBP_MUX_OK)
        throw std::runtime_error("libwebpmux cannot add a chunk");
    // The assembled buffer belongs to the caller, so webpBytes may free it. The cast only removes
    // the const that WebPData puts on its pointer.
    return webpBytes(const_cast<uint8_t *>(out.bytes), out.size);
}

// Each frame must hold three samples a pixel and measure width × height, the canvas the encoder is
// created with.
std::string animatedWebp(const std::vector<Picture> &frames)
{
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    const std::unique_ptr<WebPAnimEncoder, void (*)(WebPAnimEncoder *)> encoder(
        WebPAnimEncoderNew(width, height, &options), WebPAnimEncoderDelete);
    WebPConfig config;
    WebPConfigInit(&config);
    config.quality = 90;
    int timestamp = 0;
    for (const Picture &frame : frames) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        // This has to be set before the import, which then fills the picture's ARGB buffer instead
        // of its YUV planes.
        picture.use_argb = 1;
        picture.width = frame.w;
        picture.height = frame.h;
        WebPPictureImportRGB(&picture, frame.samples.data(), frame.w * 3);
        // The outcome is stored first so that the picture is freed on both paths, before a failure
        // can throw.
        const bool added = WebPAnimEncoderAdd(encoder.get(), &picture, timestamp, &config);
        WebPPictureFree(&picture);
        if (!added)
            throw std::runtime_error("libwebp cannot add a frame");
        timestamp += 100;
    }
    // A null frame marks the end, and its timestamp fixes how long the last frame lasts. Two
    // frames start at 0 and 100 ms and the end comes at 200, so each is shown for 100 ms.
    WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr);
    WebPData out{};
    if (!WebPAnimEncoderAssemble(encoder.get(), &out))
        throw std::runtime_error("libwebp cannot assemble an animation");
    return webpBytes(const_cast<uint8_t *>(out.bytes), out.size);
}

// ----- JPEG XL -----

void checkJxl(JxlEncoderStatus status)
{
    if (status != JXL_ENC_SUCCESS)
        throw std::runtime_error("libjxl cannot encode");
}

// Encodes `rgb` (or, if `jpeg` is set, that JPEG file without loss).
std::string encodeJxl(const Picture &rgb, bool lossless, int orientation,
                      const std::string &jpeg = {})
{
    // The encoder is released by the unique_ptr when a check throws. The frame settings made from
    // it belong to the encoder and are not freed separately.
    const std::unique_ptr<JxlEncoder, void (*)(JxlEncoder *)> owned(JxlEncoderCreate(nullptr),
                                                                    JxlEncoderDestroy);
    JxlEncoder *encoder = owned.get();
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
    // With a JPEG given, the size and colours come from that file, and rgb, lossless and
    // orientation are ignored.
    if (!jpeg.empty()) {
        // Must be asked for before the frame is added. It stores the data from which a decoder can
        // rebuild the original JPEG file byte for byte.
        checkJxl(JxlEncoderStoreJPEGMetadata(encoder, JXL_TRUE));
        checkJxl(JxlEncoderAddJPEGFrame(settings, reinterpret_cast<const uint8_t *>(jpeg.data()),
                                        jpeg.size()));
    } else {
        JxlBasicInfo info;
        JxlEncoderInitBasicInfo(&info);
        info.xsize = uint32_t(rgb.w);
        info.ysize = uint32_t(rgb.h);
        info.bits_per_sample = 8;
        info.num_color_channels = 3;
        // Lossless coding needs the samples kept in their original colour space. With loss
        // allowed, the library may convert them to its internal one.
        info.uses_original_profile = lossless;
        info.orientation = static_cast<JxlOrientation>(orientation);
        checkJxl(JxlEncoderSetBasicInfo(encoder, &info));
        JxlColorEncoding srgb;
        JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
        checkJxl(JxlEncoderSetColorEncoding(encoder, &srgb));
        if (lossless)
            checkJxl(JxlEncoderSetFrameLossless(settings, JXL_TRUE));
        else
            checkJxl(JxlEncoderSetFrameDistance(settings, 1.0f));
        // Three channels of bytes with an alignment of 0, which means rows without padding, as
        // Picture stores them. The byte order has no effect on samples of one byte.
        const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
        checkJxl(
            JxlEncoderAddImageFrame(settings, &format, rgb.samples.data(), rgb.samples.size()));
    }
    // Tells the encoder that no more frames will follow, so that the loop below can finish the
    // file.
    JxlEncoderCloseInput(encoder);
    std::string out(4096, '\0');
    uint8_t *next = reinterpret_cast<uint8_t *>(out.data());
    size_t left = out.size();
    for (;;) {
        const JxlEncoderStatus status = JxlEncoderProcessOutput(encoder, &next, &left);
        if (status == JXL_ENC_SUCCESS)
            break;
        if (status != JXL_ENC_NEED_MORE_OUTPUT)
            throw std::runtime_error("libjxl cannot write");
        // Growing the string may move its storage, so the write position is saved as an offset and
        // rebuilt. If the first 4096 bytes are full, used is 4096, the string grows to 8192, and
        // writing goes on at offset 4096 with 4096 bytes left.
        const size_t used = out.size() - left;
        out.resize(out.size() * 2);
        next = reinterpret_cast<uint8_t *>(out.data()) + used;
        left = out.size() - used;
    }
    // Cuts off the part of the last buffer that the encoder did not fill.
    out.resize(out.size() - left);
    return out;
}

// ----- JPEG, with libjpeg -----

// A JPEG of `p`: RGB, or CMYK with the Adobe marker and its inks inverted
// as Photoshop writes them; with `profile` in APP2 markers if it is given.
std::string encodeJpeg(const Picture &p, bool cmyk, const std::string &profile = {})
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    // The error handler must be in place before the compressor is created, since creation can
    // already report errors. libjpeg's standard handler ends the process on a fatal error, so no
    // status is checked below.
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the output buffer and updates out and size when compression finishes. The
    // buffer is not part of cinfo: it survives jpeg_destroy_compress and is released with free at
    // the end.
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = JDIMENSION(p.w);
    cinfo.image_height = JDIMENSION(p.h);
    cinfo.input_components = cmyk ? 4 : 3;
    cinfo.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    // The defaults depend on the input colour space, so that is set first. They also set a
    // quality, so the wanted one comes after them.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // The profile markers have to be written after compression starts and before the first row of
    // pixels.
    if (!profile.empty())
        jpeg_write_icc_profile(&cinfo, reinterpret_cast<const JOCTET *>(profile.data()),
                               unsigned(profile.size()));
    std::vector<unsigned char> row(std::size_t(p.w) * cinfo.input_components);
    for (int y = 0; y < p.h; ++y) {
        for (int x = 0; x < p.w; ++x) {
            const unsigned char *s = const_cast<Picture &>(p).at(x, y);
            unsigned char *d = row.data() + x * cinfo.input_components;
            if (cmyk) {
                // No black ink; each ink what its colour lacks, inverted.
                for (int k = 0; k < 3; ++k)
                    d[k] = s[k];
                // In inverted form 255 means no ink. Red (255, 0, 0) is stored as 255, 0, 0, 255:
                // no cyan, full magenta, full yellow, no black. Ink is 255 minus the colour and
                // inverting it gives the colour back, so the three samples are copied unchanged.
                d[3] = 255;
            } else {
                std::memcpy(d, s, 3);
            }
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string bytes(reinterpret_cast<const char *>(out), size);
    std::free(out);
    return bytes;
}

// ----- TIFF, GIF and Photoshop files, written out byte by byte -----

void put(std::string &out, uint32_t value, int bytes, bool big = false)
{
    // Appends the low bytes of value, least significant first unless big is set; higher bits are
    // dropped. The value 40 in two bytes is 28 00 in hexadecimal, or 00 28 with big.
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>(value >> (8 * (big ? bytes - 1 - i : i)));
}

// A little-endian TIFF of the picture's size, one image in one strip of
// `strip`, with `extra` (tag, value) entries of SHORTs after the usual ones,
// and `profile`, if given, as its colour profile after the strip.
std::string tiff(uint32_t bits, uint32_t compression, uint32_t photometric, uint32_t samples,
                 const std::string &strip, std::vector<std::array<uint32_t, 2>> extra = {},
                 const std::string &profile = {})
{
    // Three bits-per-sample values would not fit in the entry: one says all.
    std::vector<std::array<uint32_t, 3>> entries = {
        {256, 3, width},       {257, 3, height},      {258, 3, bits},
        {259, 3, compression}, {262, 3, photometric}, {273, 4, 0},
        {277, 3, samples},     {278, 3, height},      {279, 4, uint32_t(strip.size())}};
    // TIFF wants its entries in ascending order of tag. The extra ones must therefore lie above
    // 279, be in order themselves, and stay below 34675 if a profile follows. Their values must
    // fit in 16 bits.
    for (const auto &[tag, value] : extra)
        entries.push_back({tag, 3, value});
    if (!profile.empty())
        entries.push_back({34675, 7, 0});
    std::string out = std::string("II*\0", 4);
    put(out, 8, 4);
    // Where the strip begins: an 8-byte header, a 2-byte count, 12 bytes an entry and a 4-byte
    // link to the next directory. With the nine usual entries that is 8 + 2 + 108 + 4 = 122. An
    // entry more moves it by 12, so it is worked out only once the list is complete.
    const uint32_t data = 8 + 2 + 12 * uint32_t(entries.size()) + 4;
    put(out, uint32_t(entries.size()), 2);
    for (auto &[tag, type, value] : entries) {
        put(out, tag, 2);
        put(out, type, 2);
        put(out, tag == 34675 ? uint32_t(profile.size()) : 1, 4);
        // The zeros listed for the two offsets are replaced here. The strip starts at data and the
        // profile directly behind it; the other entries hold their value in place.
        put(out,
            tag == 273     ? data
            : tag == 34675 ? data + uint32_t(strip.size())
                           : value,
            type == 3 ? 2 : 4);
        // The value field is four bytes wide. A SHORT sits in its first two, and zeros fill the
        // rest.
        if (type == 3)
            put(out, 0, 2);
    }
    // A zero link says that no further directory, and so no second image, follows.
    put(out, 0, 4);
    return out + strip + profile;
}

// A PNG of the RGB picture with `profile` in its iCCP chunk.
std::string pngWithProfile(const Picture &rgb, const std::string &profile)
{
    // compressBound gives the largest size the result can have, so the buffer is always big
    // enough. compress then sets size to the true length, and the string is cut to it.
    auto packed = [](const std::string &data) {
        std::string out(compressBound(uLong(data.size())), '\0');
        uLongf size = out.size();
        compress(reinterpret_cast<Bytef *>(out.data()), &size,
                 reinterpret_cast<const Bytef *>(data.data()), uLong(data.size()));
        out.resize(size);
        return out;
    };
    std::string png = "\x89PNG\r\n\x1A\n";
    // The length counts the body alone, while the checksum covers the type and the body; that is
    // why the two are joined before crc32 runs.
    auto chunk = [&](const std::string &type, const std::string &body) {
        put(png, uint32_t(body.size()), 4, true);
        const std::string typed = type + body;
        png += typed;
        put(png,
            uint32_t(crc32(0, reinterpret_cast<const Bytef *>(typed.data()), uInt(typed.size()))),
            4, true);
    };
    std::string header;
    put(header, uint32_t(rgb.w), 4, true);
    put(header, uint32_t(rgb.h), 4, true);
    header += "\x08\x02\0\0\0"s; // 8-bit RGB
    chunk("IHDR", header);
    // A profile name ended by a NUL, then a zero for the deflate method, then the packed profile.
    // The s suffix keeps both NULs in the string. The chunk must come before the pixel data.
    chunk("iCCP", "display\0\0"s + packed(profile));
    std::string rows;
    for (int y = 0; y < rgb.h; ++y) {
        // Each row starts with a filter byte; zero means that its samples are stored as they are.
        rows += '\0';
        rows.append(reinterpret_cast<const char *>(const_cast<Picture &>(rgb).at(0, y)),
                    std::size_t(rgb.w) * 3);
    }
    chunk("IDAT", packed(rows));
    chunk("IEND", "");
    return png;
}

// The picture as RGB of 16 bits a sample, behind the horizontal predictor,
// deflated.
std::string predictedTiff(const Picture &rgb)
{
    std::string rows;
    for (int y = 0; y < rgb.h; ++y)
        for (int x = 0; x < rgb.w; ++x)
            for (int k = 0; k < 3; ++k) {
                // Multiplying by 257 repeats the byte in both halves of the 16-bit sample, so 0
                // stays 0 and 255 becomes 65535, exactly full scale.
                const unsigned here = const_cast<Picture &>(rgb).at(x, y)[k] * 257u;
                // The difference is taken from the same channel of the pixel to the left, and the
                // first pixel of a row is kept whole. Where red meets green, the red sample falls
                // from 65535 to 0: 0 - 65535 wraps round to 1 in 16 bits, and the reader's
                // addition wraps back to 0.
                const unsigned left = x ? const_cast<Picture &>(rgb).at(x - 1, y)[k] * 257u : 0;
                put(rows, (here - left) & 0xFFFF, 2);
            }
    std::string packed(compressBound(uLong(rows.size())), '\0');
    uLongf size = packed.size();
    compress(reinterpret_cast<Bytef *>(packed.data()), &size,
             reinterpret_cast<const Bytef *>(rows.data()), uLong(rows.size()));
    packed.resize(size);
    // Compression 8 is deflate and photometric 2 is RGB. Entry 317 with value 2 announces the
    // horizontal differences; without it a reader would take them for the samples.
    return tiff(16, 8, 2, 3, packed, {{317, 2}});
}

// A bilevel scan: the top left quadrant black, compressed with CCITT Group 4
// by MuPDF's own encoder.
std::string faxTiff()
{
    const int stride = (width + 7) / 8;
    // All bits start as 1, which is white here, and the loop clears those of the black quadrant,
    // leftmost pixel in the highest bit. Pixel 10 is in byte 1 with mask 0x80 >> 2 = 0x20. A row
    // of 40 pixels takes 5 bytes.
    std::vector<unsigned char> bits(std::size_t(stride) * height, 0xFF);
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width / 2; ++x)
            bits[std::size_t(y) * stride + x / 8] &= static_cast<unsigned char>(~(0x80 >> (x % 8)));
    // Declared before the buffer, so that it still exists when the buffer is destroyed.
    Context ctx;
    Buffer g4(ctx,
              call(ctx, [&] { return fz_compress_ccitt_fax_g4(ctx, bits.data(), width, height); }));
    unsigned char *data = nullptr;
    const size_t size = fz_buffer_storage(ctx, g4.get(), &data);
    // The pointer leads into storage held by g4, so the bytes are copied into a string before g4
    // goes out of scope.
    return tiff(1, 4, 0, 1, std::string(reinterpret_cast<const char *>(data), size));
}

// A GIF of one frame a picture, colours 0 to 3 of an eight-colour table:
// red, green, blue, white, and their opposites. Codes of four bits hold
// each pixel as it is, with a clear code often enough that they never grow.
std::string animatedGif(const std::vector<std::vector<int>> &frames)
{
    std::string out = "GIF89a";
    put(out, width, 2);
    put(out, height, 2);
    out += "\xF2\0\0"s;
    const unsigned char table[8][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},   {255, 255, 255},
                                       {0, 255, 255}, {255, 0, 255}, {255, 255, 0}, {0, 0, 0}};
    for (const auto &colour : table)
        out.append(reinterpret_cast<const char *>(colour), 3);
    // Each frame covers the whole screen, so its list must hold width * height indices, each from
    // 0 to 7.
    for (const std::vector<int> &indices : frames) {
        out += "\x21\xF9\x04\x00\x0A\x00\x00\x00"s; // a tenth of a second each
        out += '\x2C';
        put(out, 0, 4);
        put(out, width, 2);
        put(out, height, 2);
        out += '\0';
        // With size 3, the values 0 to 7 are colours, 8 is clear and 9 is the end, and codes start
        // at four bits. The decoder's new entries begin at 10, and the four pixels between clears
        // add at most three, up to 12. That stays below 16, where codes would grow to five bits.
        out += '\x03'; // the smallest code size
        std::string codes;
        unsigned pending = 0, bits = 0;
        auto code = [&](unsigned c) {
            // GIF packs codes from the lowest bit up. A clear code 8 followed by colour 4 gives 8
            // + (4 << 4) = 0x48, written as one byte.
            pending |= c << bits;
            bits += 4;
            while (bits >= 8) {
                codes += static_cast<char>(pending & 0xFF);
                pending >>= 8;
                bits -= 8;
            }
        };
        for (std::size_t i = 0; i < indices.size(); ++i) {
            if (i % 4 == 0)
                code(8); // clear
            code(unsigned(indices[i]));
        }
        code(9); // the end
        // An odd number of codes leaves half a byte. A full frame has 1200 pixels, 300 clears and
        // one end, 1501 codes, so the last four bits are written here as a byte of their own.
        if (bits)
            codes += static_cast<char>(pending);
        // Data goes in blocks of at most 255 bytes, each led by its length in one byte. The 751
        // bytes of a full frame make blocks of 255, 255 and 241; the zero after the loop is the
        // empty block that ends the list.
        for (std::size_t at = 0; at < codes.size(); at += 255) {
            const std::string block = codes.substr(at, 255);
            out += static_cast<char>(block.size());
            out += block;
        }
        out += '\0';
    }
    return out + ";";
}

// A Photoshop file of the RGB picture, its planes run-length coded.
std::string photoshop(const Picture &rgb)
{
    // Relies on each half of a row being one plain colour, as quadrants makes it. A picture with
    // more detail would be written wrongly.
    std::string out = "8BPS";
    put(out, 1, 2, true);
    out += std::string(6, '\0');
    put(out, 3, 2, true);
    put(out, uint32_t(rgb.h), 4, true);
    put(out, uint32_t(rgb.w), 4, true);
    put(out, 8, 2, true);
    put(out, 3, 2, true); // RGB
    put(out, 0, 4, true); // no colour table
    // One resource: 192 pixels per inch, shown as pixels per centimetre.
    std::string resolution = "8BIM\x03\xED\0\0"s;
    // The length of the resource's data: the loop writes two groups of 4 + 2 + 2 = 8 bytes, one
    // for each direction.
    put(resolution, 16, 4, true);
    for (int i = 0; i < 2; ++i) {
        // The resolution is a fixed-point number with 16 bits after the point, so 192 is shifted
        // up by 16.
        put(resolution, 192 << 16, 4, true);
        put(resolution, 2, 2, true);
        put(resolution, 2, 2, true);
    }
    put(out, uint32_t(resolution.size()), 4, true);
    out += resolution;
    put(out, 0, 4, true); // no layers
    put(out, 1, 2, true); // PackBits
    // The format wants the packed lengths of all rows of all planes first and the rows after them,
    // so the two are gathered apart and joined at the end.
    std::string counts, rows;
    for (int k = 0; k < 3; ++k)
        for (int y = 0; y < rgb.h; ++y) {
            // Each half row as one repeated byte: both halves are plain.
            std::string row;
            for (int half = 0; half < 2; ++half) {
                // In PackBits a negative byte -n repeats the next byte n + 1 times. Half a row of
                // 40 is 20 pixels, so the byte is 1 - 20 = -19. The width must be even, and half
                // of it at most 128.
                row += static_cast<char>(1 - rgb.w / 2);
                row += static_cast<char>(const_cast<Picture &>(rgb).at(half * rgb.w / 2, y)[k]);
            }
            put(counts, uint32_t(row.size()), 2, true);
            rows += row;
        }
    return out + counts + rows;
}

// A GIF whose one frame declares 65,535 × 65,535 pixels on a screen of 20 ×
// 12, with a few codes of data.
std::string frameBombGif()
{
    std::string out = "GIF89a";
    put(out, 20, 2);
    put(out, 12, 2);
    out += "\x80\0\0"s; // a table of two colours
    out += "\0\0\0\xFF\xFF\xFF"s;
    out += '\x2C';
    put(out, 0, 4);
    // The largest value the two-byte fields can hold. Only the frame claims it, so a check of the
    // screen size alone would let this file through.
    put(out, 65535, 2);
    put(out, 65535, 2);
    out += "\0\x02\x02\x4C\x01\0"s; // code size 2, one block: clear, a pixel, end
    return out + ";";
}

// `webp`, an animation, with its canvas declared `w` × `h` pixels.
std::string withCanvas(std::string webp, uint32_t w, uint32_t h)
{
    // The chunk's name and length take 8 bytes, and its flags with the reserved bytes 4 more, so
    // the width is at 12 and the height at 15. Each is stored less one in three bytes, which lets
    // 1 << 24 fit as FF FF FF. The file must contain this chunk, since the search result is not
    // checked.
    const std::size_t at = webp.find("VP8X");
    for (int i = 0; i < 3; ++i) {
        webp[at + 12 + i] = static_cast<char>((w - 1) >> (8 * i));
        webp[at + 15 + i] = static_cast<char>((h - 1) >> (8 * i));
    }
    return webp;
}

// `heif` with its image declared (in its ispe property) `w` × `h` pixels.
std::string withImageSize(std::string heif, uint32_t w, uint32_t h)
{
    // After the name come four bytes of version and flags, then width and height. Only the first
    // such property is changed, and the coded stream keeps its real size. The replacement is as
    // long as what it replaces, so the offsets and box lengths in the file stay valid.
    const std::size_t at = heif.find("ispe");
    std::string size;
    put(size, w, 4, true);
    put(size, h, 4, true);
    heif.replace(at + 8, 8, size);
    return heif;
}

// Uses the same quadrant order as quadrants. Adding 4 moves each index to the opposite colour in
// the table, so a reader that shows the second frame gets a wrong colour in all four quadrants.
std::vector<int> gifIndices(bool opposite)
{
    std::vector<int> indices;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            indices.push_back((y >= height / 2) * 2 + (x >= width / 2) + (opposite ? 4 : 0));
    return indices;
}
} // namespace

// The same picture and the same profile in five containers, so that differences between results
// come from the format alone.
std::vector<std::pair<std::string, std::string>> profiledImages()
{
    const Picture rgb = quadrants({red, green, blue, white}, 3);
    const std::string profile = rgbProfile();
    // Copied into a string because the uncompressed TIFF takes its strip as one; the samples
    // already have the order that it needs.
    std::string samples;
    for (unsigned char sample : rgb.samples)
        samples += static_cast<char>(sample);
    return {
        {"profile.jpg", encodeJpeg(rgb, false, profile)},
        {"profile.png", pngWithProfile(rgb, profile)},
        {"profile.tif", tiff(8, 1, 2, 3, samples, {}, profile)},
        {"profile.heic", encodeHeif(rgb, heif_compression_HEVC, 1, profile)},
        {"profile.webp", withChunk(encodeWebp(rgb, false), "ICCP", profile)},
    };
}

// The smallest shape of an ICC profile: the 128-byte header and a four-byte tag count left at
// zero. It names its class and colour spaces but carries no colour data.
std::string rgbProfile()
{
    std::string profile(132, '\0');
    const auto put32 = [&](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            profile[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    // The header starts with the profile's whole length, big-endian, so this must match the size
    // of the string. The replacements below keep that size, as each puts four bytes in place of
    // four.
    put32(0, 132);
    profile.replace(8, 4, "\x02\x10\0\0", 4); // version 2.1
    profile.replace(12, 4, "mntr");
    profile.replace(16, 4, "RGB ");
    profile.replace(20, 4, "XYZ ");
    profile.replace(36, 4, "acsp");
    return profile;
}

// Encodes each file afresh on every call. A case holds a file name and its bytes, then the refusal
// text, page size, quadrant colours, a number and the stream filter.
std::vector<ImageKindCase> imageKindCases()
{
    const std::array<Colour, 4> colours{red, green, blue, white};
    const Picture rgb = quadrants(colours, 3);
    // In points, 72 to the inch: 40 / 96 × 72 = 30 and 30 / 96 × 72 = 22.5. The Photoshop file
    // records twice the resolution, so its page is half as large each way.
    const Size size{30, 22.5}; // 40 × 30 pixels at 96 pixels per inch
    // Kept in a variable because three cases use it: as it is, with a false size, and cut in half.
    const std::string heic = encodeHeif(storedFor(rgb, 6), heif_compression_HEVC, 6);
    // The number is 40 for accepted files that went through a lossy encoder and 0 for those that
    // keep their samples exactly. Refused files have a message in place of a size, colours and
    // filter. In the animations the later frame differs from the first in its colours, so showing
    // the wrong one would be noticed.
    std::vector<ImageKindCase> cases = {
        // Turned a quarter clockwise by its irot box.
        {"photo.heic", heic, "", size, colours, 40, "DCTDecode"},
        {"photo.avif", encodeHeif(storedFor(rgb, 3), heif_compression_AV1, 3), "", size, colours,
         40, "DCTDecode"},
        {"lossy.webp", encodeWebp(rgb, false), "", size, colours, 40, "DCTDecode"},
        // Its bottom right quadrant transparent.
        {"lossless.webp",
         encodeWebp(quadrants({red, green, blue, clear}, 4), true),
         "",
         size,
         {red, green, blue, clear},
         0,
         "FlateDecode"},
        // Turned by its EXIF data, a quarter anticlockwise.
        {"turned.webp", withChunk(encodeWebp(storedFor(rgb, 8), false), "EXIF", exifOrientation(8)),
         "", size, colours, 40, "DCTDecode"},
        // The first frame of two.
        {"animated.webp", animatedWebp({rgb, quadrants({clear, clear, clear, clear}, 3)}), "", size,
         colours, 40, "DCTDecode"},
        {"photo.jxl", encodeJxl(storedFor(rgb, 6), false, 6), "", size, colours, 40, "DCTDecode"},
        {"lossless.jxl", encodeJxl(rgb, true, 1), "", size, colours, 0, "FlateDecode"},
        // Made from a JPEG file, which comes back whole.
        {"recompressed.jxl", encodeJxl(rgb, false, 1, encodeJpeg(rgb, false)), "", size, colours,
         40, "DCTDecode"},
        // At the 192 pixels per inch it records.
        {"layered.psd", photoshop(rgb), "", {15, 11.25}, colours, 0, "FlateDecode"},
        {"cmyk.jpg", encodeJpeg(rgb, true), "", size, colours, 40, "DCTDecode"},
        {"profile.jpg", encodeJpeg(rgb, false, rgbProfile()), "", size, colours, 40, "DCTDecode"},
        {"deep.tif", predictedTiff(rgb), "", size, colours, 0, "FlateDecode"},
        // Scanned at 96 pixels per inch, and kept as it was scanned.
        {"scan.tif",
         faxTiff(),
         "",
         size,
         {Colour{0, 0, 0}, white, white, white},
         0,
         "CCITTFaxDecode"},
        {"animated.gif", animatedGif({gifIndices(false), gifIndices(true)}), "", size, colours, 0,
         "FlateDecode"},
        // Sizes declared far past what the file holds, refused before
        // anything is decoded to them.
        {"frame.gif",
         frameBombGif(),
         "无法转换 frame.gif：图片有 65535 × 65535 像素，大得放不进一页，请把它移出这个文件夹后再试"
         "（its frame of 65535 × 65535 pixels; ",
         {},
         {},
         0,
         ""},
        {"canvas.webp",
         withCanvas(animatedWebp({rgb, quadrants({clear, clear, clear, clear}, 3)}), 1 << 24,
                    height),
         "无法转换 canvas.webp：图片有 16777216 × 30 "
         "像素，大得放不进一页，请把它移出这个文件夹后再试"
         "（its canvas of 16777216 × 30 pixels; ",
         {},
         {},
         0,
         ""},
        {"stream.heic",
         withImageSize(encodeHeif(Picture{256, 256, 3, std::vector<unsigned char>(256 * 256 * 3)},
                                  heif_compression_HEVC, 1),
                       4, 3),
         "无法转换 stream.heic：这是一个已损坏的 HEIC 图片，请把它移出这个文件夹后再试（its HEVC "
         "stream declares 256 × 256 pixels for an image of 4 × 3）",
         {},
         {},
         0,
         ""},
        // Past libheif's own bounds, which it does not name.
        {"huge.heic",
         withImageSize(heic, 65535, 65535),
         "无法转换 huge.heic：图片有 65535 × 65535 像素，大得放不进一页，请把它移出这个文件夹后再试"
         "（its image of 65535 × 65535 pixels; ",
         {},
         {},
         0,
         ""},
        {"stream.avif",
         withImageSize(encodeHeif(Picture{256, 256, 3, std::vector<unsigned char>(256 * 256 * 3)},
                                  heif_compression_AV1, 1),
                       4, 3),
         "无法转换 stream.avif：这是一个已损坏的 AVIF 图片，请把它移出这个文件夹后再试（its AV1 "
         "stream declares 256 × 256 pixels for an image of 4 × 3）",
         {},
         {},
         0,
         ""},
        {"truncated.heic",
         heic.substr(0, heic.size() / 2),
         "无法转换 truncated.heic：这是一个已损坏的 HEIC 图片，请把它移出这个文件夹后再试（",
         {},
         {},
         0,
         ""},
        {"notes.heic",
         "Shopping: milk, eggs, bread.\n",
         "notes.heic 不是 Korvimo 能读取的图片或文档：请把它移出这个文件夹后再试",
         {},
         {},
         0,
         ""},
    };
    return cases;
}
