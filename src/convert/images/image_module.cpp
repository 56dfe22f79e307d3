// The image decoders module: the first frame of a HEIF, AVIF, WebP, JPEG XL
// or Photoshop file, decoded into the memory the program hands over. Every
// exception stays in this file, turned into a result and a message.
#include "convert/images/image_module.h"

#include <jxl/decode.h>
#include <libheif/heif.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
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
unsigned char *handOver(KorvimoImageSink sink, void *state, const KorvimoImage &image)
{
    unsigned char *pixels = sink(state, &image);
    if (!pixels)
        fail(KORVIMO_IMAGE_REFUSED, "the image was refused");
    return pixels;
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

void decodeHeif(const unsigned char *data, size_t size, KorvimoImageSink sink, void *state)
{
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
    image.components = 3;
    image.alpha = heif_image_handle_has_alpha_channel(handle.get()) ? 1 : 0;
    // libheif turns the pixels as the file's transformations say; the EXIF
    // orientation only repeats them.
    image.orientation = 1;
    const Exif exif = heifExif(handle.get());
    image.xres = exif.xres;
    image.yres = exif.yres;
    // Lossless coding keeps RGB as it is, without a matrix to YCbCr.
    heif_color_profile_nclx *nclx = nullptr;
    image.lossy = 1;
    if (heif_image_handle_get_nclx_color_profile(handle.get(), &nclx).code == heif_error_Ok) {
        image.lossy = nclx->matrix_coefficients != heif_matrix_coefficients_RGB_GBR;
        heif_nclx_color_profile_free(nclx);
    }
    std::vector<unsigned char> icc;
    const heif_color_profile_type profile = heif_image_handle_get_color_profile_type(handle.get());
    if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
        icc.resize(heif_image_handle_get_raw_color_profile_size(handle.get()));
        if (heif_image_handle_get_raw_color_profile(handle.get(), icc.data()).code != heif_error_Ok)
            icc.clear();
    }
    image.icc = icc.empty() ? nullptr : icc.data();
    image.icc_size = icc.size();
    unsigned char *pixels = handOver(sink, state, image);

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

void decodeWebp(const unsigned char *data, size_t size, KorvimoImageSink sink, void *state)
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
    WebPDemuxReleaseIterator(&frame);
    if (status != VP8_STATUS_OK)
        failWebp(status);
    image.lossy = features.format != 2;

    if (!(flags & ANIMATION_FLAG)) {
        image.alpha = features.has_alpha ? 1 : 0;
        unsigned char *pixels = handOver(sink, state, image);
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
    // shows it: what it does not cover is transparent.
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
    const size_t count = size_t(image.width) * image.height;
    image.alpha = 0;
    for (size_t i = 0; i < count && !image.alpha; ++i)
        image.alpha = canvas[i * 4 + 3] != 255;
    unsigned char *pixels = handOver(sink, state, image);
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
    JxlDecoding(const unsigned char *data, size_t size, KorvimoImageSink sink, void *state)
        : owned_(JxlDecoderCreate(nullptr), JxlDecoderDestroy), size_(size), sink_(sink),
          state_(state)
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
                    handOver(sink_, state_, image_);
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
        checkJxl(
            JxlDecoderSetImageOutBuffer(dec_, &format_, handOver(sink_, state_, image_), needed));
    }

    std::unique_ptr<JxlDecoder, void (*)(JxlDecoder *)> owned_;
    JxlDecoder *dec_ = owned_.get();
    size_t size_;
    KorvimoImageSink sink_;
    void *state_;
    KorvimoImage image_{};
    JxlBasicInfo info_{};
    JxlPixelFormat format_{};
    std::vector<unsigned char> icc_, jpeg_, exif_;
    bool readingExif_ = false;
};

void decodeJxl(const unsigned char *data, size_t size, KorvimoImageSink sink, void *state)
{
    JxlDecoding(data, size, sink, state).run();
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

void decodePsd(const unsigned char *data, size_t size, KorvimoImageSink sink, void *state)
{
    PsdReader file(data, size);
    const PsdHeader header = readPsdHeader(file);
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

    unsigned char *pixels = handOver(sink, state, image);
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
korvimo_images_decode(int kind, const unsigned char *data, size_t size, KorvimoImageSink sink,
                      void *state, char *message, size_t message_size)
{
    using Decoder = void (*)(const unsigned char *, size_t, KorvimoImageSink, void *);
    static const Decoder decoders[] = {nullptr, decodeHeif, decodeWebp, decodeJxl, decodePsd};
    try {
        if (kind < 1 || kind >= int(std::size(decoders)))
            fail(KORVIMO_IMAGE_UNSUPPORTED, "not a kind this module decodes");
        decoders[kind](data, size, sink, state);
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
