// The program's side of the image decoders module: the pixels it decodes go
// straight into MuPDF pixmaps under the memory ceiling.
#include "convert/images/decoded_image.h"

#include "convert/images/image_bounds.h"
#include "convert/images/image_data.h"
#include "convert/images/image_module.h"
#include "shared/failure.h"
#include "shared/modules.h"

#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

// The module's entry point, loaded the first time it is needed and kept; a
// module that cannot be loaded fails every decoding with the same message.
static decltype(&korvimo_images_decode) decoderEntry()
{
    using Entry = decltype(&korvimo_images_decode);
    static const std::pair<Entry, std::optional<Failure>> loaded =
        []() -> std::pair<Entry, std::optional<Failure>> {
        try {
            return {reinterpret_cast<Entry>(moduleSymbol(KORVIMO_IMAGES_MODULE,
                                                         KORVIMO_IMAGES_ENTRY, "image decoders")),
                    std::nullopt};
        } catch (const Failure &e) {
            return {nullptr, e};
        }
    }();
    if (!loaded.first)
        throw *loaded.second;
    return loaded.first;
}

namespace
{
// What the module hands over, taken under the memory ceiling.
struct Sink {
    explicit Sink(fz_context *context) : ctx(context) {}

    fz_context *ctx;
    std::exception_ptr failure;
    KorvimoImage image{};
    std::string profile;
    Pixmap pixels;
    Buffer jpeg;
    // What the decoder takes beside the pixels, the most any declared size
    // needs, counted under the ceiling while it works.
    std::unique_ptr<MemoryReservation> decoderMemory;
    std::uint64_t reserved = 0;

    void declared(const KorvimoDeclared &size)
    {
        static const char *const parts[] = {"image", "frame", "canvas", "HEVC stream",
                                            "AV1 stream"};
        const char *part =
            size.part >= 0 && size.part < int(std::size(parts)) ? parts[size.part] : "image";
        // Pixels come as 8-bit samples, four at most.
        checkDeclared(part, size.width, size.height, size.width * size.height * 4,
                      size.decoder_bytes);
        if (size.decoder_bytes <= reserved)
            return;
        decoderMemory.reset();
        reserved = 0;
        try {
            decoderMemory = std::make_unique<MemoryReservation>(ctx, size.decoder_bytes);
        } catch (const MupdfError &) {
            refuseMemory(part, size.width, size.height, size.decoder_bytes);
        }
        reserved = size.decoder_bytes;
    }

    unsigned char *take(const KorvimoImage &given)
    {
        image = given;
        if (given.icc)
            profile.assign(reinterpret_cast<const char *>(given.icc), given.icc_size);
        image.icc = nullptr;
        image.jpeg = nullptr;
        if (given.jpeg) {
            jpeg =
                Buffer(ctx, call(ctx, [&] {
                           return fz_new_buffer_from_copied_data(ctx, given.jpeg, given.jpeg_size);
                       }));
            return reinterpret_cast<unsigned char *>(this);
        }
        fz_colorspace *space = given.components == 1   ? fz_device_gray(ctx)
                               : given.components == 3 ? fz_device_rgb(ctx)
                               : given.components == 4 ? fz_device_cmyk(ctx)
                                                       : nullptr;
        if (!space || given.width <= 0 || given.height <= 0 || (given.alpha & ~1))
            throw Failure(Failure::Kind::entryDamaged, {},
                          "the decoder gave an image of no known form");
        try {
            pixels = Pixmap(ctx, call(ctx, [&] {
                                return fz_new_pixmap(ctx, space, given.width, given.height, nullptr,
                                                     given.alpha);
                            }));
        } catch (const MupdfError &) {
            refuseMemory("image", unsigned(given.width), unsigned(given.height),
                         std::uint64_t(given.width) * unsigned(given.height) *
                             unsigned(given.components + given.alpha));
        }
        return fz_pixmap_samples(ctx, pixels.get());
    }

    static int check(void *state, const KorvimoDeclared *size) noexcept
    {
        Sink *self = static_cast<Sink *>(state);
        try {
            self->declared(*size);
            return 1;
        } catch (...) {
            self->failure = std::current_exception();
            return 0;
        }
    }

    static unsigned char *hand(void *state, const KorvimoImage *given) noexcept
    {
        Sink *self = static_cast<Sink *>(state);
        try {
            return self->take(*given);
        } catch (...) {
            self->failure = std::current_exception();
            return nullptr;
        }
    }
};

int moduleKind(FileKind kind)
{
    switch (kind) {
    case FileKind::Heic:
    case FileKind::Avif:
    case FileKind::Heif:
        return KORVIMO_IMAGE_HEIF;
    case FileKind::Webp:
        return KORVIMO_IMAGE_WEBP;
    case FileKind::JpegXl:
        return KORVIMO_IMAGE_JXL;
    case FileKind::Psd:
        return KORVIMO_IMAGE_PSD;
    case FileKind::Tiff:
        return KORVIMO_IMAGE_TIFF;
    default:
        throw std::logic_error("not a kind the image decoders read");
    }
}

// Splits the alpha samples of `pixmap` off into a grey pixmap of their own;
// `pixmap` becomes the colours alone.
Pixmap splitAlpha(fz_context *ctx, Pixmap &pixmap)
{
    fz_pixmap *both = pixmap.get();
    const int w = both->w, h = both->h, n = both->n, colours = n - 1;
    Pixmap colour(
        ctx, call(ctx, [&] { return fz_new_pixmap(ctx, both->colorspace, w, h, nullptr, 0); }));
    Pixmap alpha(
        ctx, call(ctx, [&] { return fz_new_pixmap(ctx, fz_device_gray(ctx), w, h, nullptr, 0); }));
    const unsigned char *from = both->samples;
    unsigned char *to = colour.get()->samples, *mask = alpha.get()->samples;
    for (std::size_t i = 0, count = std::size_t(w) * h; i < count; ++i, from += n) {
        for (int c = 0; c < colours; ++c)
            *to++ = from[c];
        *mask++ = from[colours];
    }
    pixmap = std::move(colour);
    return alpha;
}

// MuPDF numbers the eight orientations otherwise than EXIF does.
const uint8_t mupdfOrientation[9] = {0, 1, 5, 3, 7, 6, 4, 8, 2};
} // namespace

DecodedImage decodeImage(fz_context *ctx, FileKind kind, fz_buffer *file, int index)
{
    const auto decode = decoderEntry();
    const int module = moduleKind(kind);
    Sink sink(ctx);
    unsigned char *data = nullptr;
    const std::size_t size = fz_buffer_storage(ctx, file, &data);
    char message[1024] = "";
    // Under a limit of the process's own, what a decoder declares is checked
    // against what is left of it, which the decoders at work on other
    // threads would take meanwhile: they decode one image at a time.
    static std::mutex alone;
    std::unique_lock<std::mutex> turn(alone, std::defer_lock);
    if (processLimitBinds())
        turn.lock();
    const KorvimoImageHost host{&sink, &Sink::check, &Sink::hand, imageMemoryBudget()};
    const int result = decode(module, data, size, index, &host, message, sizeof message);
    sink.decoderMemory.reset();
    if (sink.failure)
        std::rethrow_exception(sink.failure);
    // Refused without a reason of the program's: the decoder passed the
    // memory it was given.
    if (result == KORVIMO_IMAGE_REFUSED)
        throw std::bad_alloc();
    if (result != KORVIMO_IMAGE_DECODED) {
        std::string why = message;
        if (why.starts_with("damaged: "))
            why.erase(0, 9);
        throw Failure(result == KORVIMO_IMAGE_UNSUPPORTED ? Failure::Kind::entryUnsupported
                                                          : Failure::Kind::entryDamaged,
                      {}, why);
    }

    DecodedImage decoded;
    decoded.profile = std::move(sink.profile);
    if (sink.jpeg) {
        decoded.jpeg = std::move(sink.jpeg);
        return decoded;
    }
    if (!sink.pixels)
        throw Failure(Failure::Kind::entryDamaged, {}, "it holds no image");
    const KorvimoImage &image = sink.image;
    Pixmap colour = std::move(sink.pixels);
    FzImage mask;
    if (image.alpha) {
        Pixmap alpha = splitAlpha(ctx, colour);
        mask = FzImage(
            ctx, call(ctx, [&] { return fz_new_image_from_pixmap(ctx, alpha.get(), nullptr); }));
    }
    // The resolution as MuPDF takes a JPEG's, 96 pixels per inch if none.
    colour.get()->xres = image.xres >= 1 && image.xres < 65536 ? int(image.xres) : 96;
    colour.get()->yres = image.yres >= 1 && image.yres < 65536 ? int(image.yres) : 96;
    if (image.lossy && image.components != 4) {
        fz_compression_params params{};
        params.type = FZ_IMAGE_JPEG;
        params.u.jpeg.color_transform = -1;
        const fz_pixmap *p = colour.get();
        Buffer jpeg = encodeJpeg(ctx, colour.get(), photoQuality);
        if (fz_buffer_storage(ctx, jpeg.get(), nullptr) > 3 * size) {
            Buffer smaller = encodeJpeg(ctx, colour.get(), compressedPhotoQuality);
            if (fz_buffer_storage(ctx, smaller.get(), nullptr) <
                fz_buffer_storage(ctx, jpeg.get(), nullptr))
                jpeg = std::move(smaller);
        }
        decoded.image = compressedImage(ctx, params, std::move(jpeg), p->w, p->h, 8, p->colorspace,
                                        p->xres, p->yres, mask.get());
    } else {
        decoded.image = FzImage(ctx, call(ctx, [&] {
                                    return fz_new_image_from_pixmap(ctx, colour.get(), mask.get());
                                }));
    }
    if (image.orientation >= 1 && image.orientation <= 8)
        decoded.image.get()->orientation = mupdfOrientation[image.orientation];
    return decoded;
}
