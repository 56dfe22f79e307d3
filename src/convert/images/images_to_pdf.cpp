// Images to PDF: every entry of a folder, in code-point order of its name,
// opened as a document and its pages gathered into one new PDF in the folder.
#include "convert/conversions.h"
#include "convert/images/decoded_image.h"
#include "convert/images/image_bounds.h"
#include "convert/images/image_data.h"
#include "convert/images/image_files.h"
#include "convert/images/tiff_file.h"

#include "pdf/bridge.h"
#include "pdf/file_stream.h"
#include "pdf/opening.h"
#include "pdf/page_copy.h"
#include "pdf/saving.h"
#include "pdf/spilled_pdf.h"
#include "shared/budget.h"
#include "shared/deflate.h"
#include "shared/failure.h"
#include "shared/files.h"
#include "shared/messages.h"
#include "shared/workers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

// The folder's entries whose names do not begin with ".", each as folder +
// name, sorted by code point (byte order of UTF-8 is code-point order). A
// folder that cannot be read has no entries.
static std::vector<std::string> listEntries(const std::string &folder)
{
    std::vector<std::string> entries;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder.empty() ? "." : folder.c_str()),
                                             closedir);
    if (!dir)
        return entries;
    while (const dirent *entry = readdir(dir.get())) {
        if (entry->d_name[0] != '.')
            entries.push_back(folder + entry->d_name);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

namespace
{
// A device that notes what a page draws: a page of an image document draws
// one image, opaque, and nothing else.
struct ImageCatcher {
    fz_device super;
    fz_image *image;
    fz_matrix ctm;
    int images;
    bool other;
};

ImageCatcher *catcher(fz_device *dev)
{
    return reinterpret_cast<ImageCatcher *>(dev);
}

void catchImage(fz_context *ctx, fz_device *dev, fz_image *image, fz_matrix ctm, float alpha,
                fz_color_params)
{
    if (++catcher(dev)->images > 1 || alpha != 1) {
        catcher(dev)->other = true;
        return;
    }
    catcher(dev)->image = fz_keep_image(ctx, image);
    catcher(dev)->ctm = ctm;
}

template <typename... Args> void catchOther(fz_context *, fz_device *dev, Args...)
{
    catcher(dev)->other = true;
}

int catchTile(fz_context *, fz_device *dev, fz_rect, fz_rect, float, float, fz_matrix, int)
{
    catcher(dev)->other = true;
    return 0;
}

void dropCatcher(fz_context *ctx, fz_device *dev)
{
    fz_drop_image(ctx, catcher(dev)->image);
}

Device newImageCatcher(fz_context *ctx)
{
    Device device(ctx, call(ctx, [&] { return &fz_new_derived_device(ctx, ImageCatcher)->super; }));
    fz_device *dev = device.get();
    dev->drop_device = dropCatcher;
    dev->fill_image = catchImage;
    dev->fill_path = catchOther;
    dev->stroke_path = catchOther;
    dev->clip_path = catchOther;
    dev->clip_stroke_path = catchOther;
    dev->fill_text = catchOther;
    dev->stroke_text = catchOther;
    dev->clip_text = catchOther;
    dev->clip_stroke_text = catchOther;
    dev->ignore_text = catchOther;
    dev->fill_shade = catchOther;
    dev->fill_image_mask = catchOther;
    dev->clip_image_mask = catchOther;
    dev->begin_mask = catchOther;
    dev->begin_group = catchOther;
    dev->begin_tile = catchTile;
    return device;
}

// Where a page draws its one image, and the page's size.
struct ImageFrame {
    fz_matrix ctm;
    fz_rect bounds;
};

// A page that shows one image.
struct ImagePage {
    FzImage image;
    ImageFrame frame;
};
} // namespace

// Page `index` of `doc` as an image, if it shows just one image; else none.
// The image's size is checked before anything decodes it.
static std::optional<ImagePage> imagePage(fz_context *ctx, fz_document *doc, int index)
{
    Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, doc, index); }));
    const fz_rect bounds = call(ctx, [&] { return fz_bound_page(ctx, page.get()); });
    Device device = newImageCatcher(ctx);
    call(ctx, [&] { fz_run_page(ctx, page.get(), device.get(), fz_identity, nullptr); });
    call(ctx, [&] { fz_close_device(ctx, device.get()); });
    const ImageCatcher *caught = catcher(device.get());
    if (caught->images != 1 || caught->other)
        return std::nullopt;
    const fz_image *image = caught->image;
    checkDeclared("image", unsigned(image->w), unsigned(image->h),
                  std::uint64_t(image->w) * unsigned(image->h) * unsigned(image->n + 1), 0);
    return ImagePage{FzImage(ctx, fz_keep_image(ctx, caught->image)), {caught->ctm, bounds}};
}

// The pages of `doc` as images, if every page shows just one image; else none.
static std::vector<ImagePage> imagePages(fz_context *ctx, fz_document *doc)
{
    std::vector<ImagePage> pages;
    const int count = countPages(ctx, doc);
    for (int index = 0; index < count; ++index) {
        std::optional<ImagePage> page = imagePage(ctx, doc, index);
        if (!page)
            return {};
        pages.push_back(std::move(*page));
    }
    return pages;
}

static unsigned big32(const unsigned char *p)
{
    return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3];
}

// A PNG file's image data is a zlib stream of rows behind PNG filter bytes,
// which is what a PDF image with FlateDecode and predictor 15 holds. For a
// PNG of 8-bit grey or RGB samples without transparency or interlacing,
// which MuPDF reads in a device colour space, and whose chunks are all
// intact, this gives the same image with the PNG's compressed data as it is.
// Returns no image for any other file.
static FzImage pngAsFlateImage(fz_context *ctx, fz_image *image, fz_buffer *file)
{
    unsigned char *data = nullptr;
    const std::size_t size = fz_buffer_storage(ctx, file, &data);
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (size < 8 + 25 || std::memcmp(data, signature, 8) != 0)
        return {};
    std::vector<std::pair<const unsigned char *, std::size_t>> idat;
    std::size_t total = 0;
    int colours = 0;
    bool ended = false;
    for (std::size_t at = 8; !ended;) {
        if (size - at < 12)
            return {};
        const std::size_t length = big32(data + at);
        const unsigned char *type = data + at + 4;
        const unsigned char *body = data + at + 8;
        // A chunk whose checksum is wrong is damaged: MuPDF decides what it shows.
        if (length > size - at - 12 ||
            crc32(crc32(0, type, 4), body, static_cast<uInt>(length)) != big32(body + length))
            return {};
        if (std::memcmp(type, "IHDR", 4) == 0) {
            // 8 bits, grey (0) or RGB (2), the one compression, filter set and no interlacing.
            if (at != 8 || length != 13 || big32(body) != unsigned(image->w) ||
                big32(body + 4) != unsigned(image->h) || body[8] != 8 ||
                (body[9] != 0 && body[9] != 2) || body[10] != 0 || body[11] != 0 || body[12] != 0)
                return {};
            colours = body[9] == 2 ? 3 : 1;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            idat.emplace_back(body, length);
            total += length;
        } else if (std::memcmp(type, "tRNS", 4) == 0) {
            return {};
        }
        ended = std::memcmp(type, "IEND", 4) == 0;
        at += length + 12;
    }
    fz_colorspace *space = colours == 3 ? fz_device_rgb(ctx) : fz_device_gray(ctx);
    if (colours == 0 || total == 0 || image->colorspace != space || image->bpc != 8 ||
        image->mask || image->imagemask || image->use_colorkey || image->use_decode)
        return {};

    Buffer samples(ctx, call(ctx, [&] { return fz_new_buffer(ctx, total); }));
    for (const auto &chunk : idat)
        call(ctx, [&] { fz_append_data(ctx, samples.get(), chunk.first, chunk.second); });
    fz_compression_params params{};
    params.type = FZ_IMAGE_FLATE;
    params.u.flate = {image->w, colours, 15, 8};
    return compressedImage(ctx, params, std::move(samples), image->w, image->h, 8, space,
                           image->xres, image->yres, nullptr);
}

// How many colour components one sample of an image object has, or 0 if
// that is not plain to see.
static int colourComponents(fz_context *ctx, pdf_obj *image)
{
    pdf_obj *space = call(ctx, [&] { return pdf_dict_get(ctx, image, PDF_NAME(ColorSpace)); });
    if (pdf_name_eq(ctx, space, PDF_NAME(DeviceGray)))
        return 1;
    if (pdf_name_eq(ctx, space, PDF_NAME(DeviceRGB)))
        return 3;
    if (pdf_name_eq(ctx, space, PDF_NAME(DeviceCMYK)))
        return 4;
    if (pdf_is_array(ctx, space) &&
        pdf_name_eq(ctx, pdf_array_get(ctx, space, 0), PDF_NAME(Indexed)))
        return 1;
    return pdf_dict_get_bool(ctx, image, PDF_NAME(ImageMask)) ? 1 : 0;
}

// MuPDF stores the samples of an image it has decoded uncompressed. This
// deflates them, and those of its soft mask, with `compressor`, behind the
// PNG "Up" predictor where the rows are plain to see.
static void compressSamples(fz_context *ctx, pdf_document *doc, pdf_obj *image,
                            ZlibCompressor &compressor)
{
    if (pdf_obj *mask = call(ctx, [&] { return pdf_dict_get(ctx, image, PDF_NAME(SMask)); }))
        compressSamples(ctx, doc, mask, compressor);
    if (call(ctx, [&] { return pdf_dict_get(ctx, image, PDF_NAME(Filter)); }))
        return;
    Buffer raw(ctx, call(ctx, [&] { return pdf_load_stream(ctx, image); }));
    unsigned char *data = nullptr;
    const std::size_t size = fz_buffer_storage(ctx, raw.get(), &data);
    const int w = call(ctx, [&] { return pdf_dict_get_int(ctx, image, PDF_NAME(Width)); });
    const int h = call(ctx, [&] { return pdf_dict_get_int(ctx, image, PDF_NAME(Height)); });
    const int bpc =
        call(ctx, [&] { return pdf_dict_get_int(ctx, image, PDF_NAME(BitsPerComponent)); });
    const int colours = colourComponents(ctx, image);
    const std::size_t rowBytes = (std::size_t(w) * colours * bpc + 7) / 8;
    const bool rows = colours > 0 && w > 0 && h > 0 && rowBytes * h == size;

    std::vector<unsigned char> packed;
    if (rows) {
        // Each row behind its filter byte, as the difference from the row above.
        std::vector<unsigned char> filtered((rowBytes + 1) * h);
        for (int y = 0; y < h; ++y) {
            const unsigned char *line = data + y * rowBytes;
            unsigned char *row = filtered.data() + y * (rowBytes + 1);
            row[0] = 2;
            for (std::size_t x = 0; x < rowBytes; ++x)
                row[x + 1] = static_cast<unsigned char>(line[x] - (y ? (line - rowBytes)[x] : 0));
        }
        raw.reset();
        compressor.compress(filtered.data(), filtered.size(), packed);
    } else {
        compressor.compress(data, size, packed);
        raw.reset();
    }
    Buffer stream(ctx, call(ctx, [&] {
                      return fz_new_buffer_from_copied_data(ctx, packed.data(), packed.size());
                  }));
    packed = {};
    call(ctx, [&] { pdf_update_stream(ctx, doc, image, stream.get(), 1); });
    call(ctx, [&] { pdf_dict_put(ctx, image, PDF_NAME(Filter), PDF_NAME(FlateDecode)); });
    if (rows) {
        pdf_obj *parameters =
            call(ctx, [&] { return pdf_dict_put_dict(ctx, image, PDF_NAME(DecodeParms), 4); });
        call(ctx, [&] { pdf_dict_put_int(ctx, parameters, PDF_NAME(Predictor), 15); });
        call(ctx, [&] { pdf_dict_put_int(ctx, parameters, PDF_NAME(Colors), colours); });
        call(ctx, [&] { pdf_dict_put_int(ctx, parameters, PDF_NAME(BitsPerComponent), bpc); });
        call(ctx, [&] { pdf_dict_put_int(ctx, parameters, PDF_NAME(Columns), w); });
    } else {
        call(ctx, [&] { pdf_dict_del(ctx, image, PDF_NAME(DecodeParms)); });
    }
}

// Puts `profile` into `image`, an image object of `doc`, as the ICC-based
// colour space of its samples, where it suits them: an image in a device
// colour space, or an indexed one on such a base, of as many components as
// the profile describes. The profile is deflated with `compressor`.
static void attachProfile(fz_context *ctx, pdf_document *doc, pdf_obj *image,
                          const std::string &profile, ZlibCompressor &compressor)
{
    if (profile.empty())
        return;
    pdf_obj *space = call(ctx, [&] { return pdf_dict_get(ctx, image, PDF_NAME(ColorSpace)); });
    const bool indexed = pdf_is_array(ctx, space) &&
                         pdf_name_eq(ctx, pdf_array_get(ctx, space, 0), PDF_NAME(Indexed));
    pdf_obj *device = indexed ? pdf_array_get(ctx, space, 1) : space;
    const int n = pdf_name_eq(ctx, device, PDF_NAME(DeviceGray))   ? 1
                  : pdf_name_eq(ctx, device, PDF_NAME(DeviceRGB))  ? 3
                  : pdf_name_eq(ctx, device, PDF_NAME(DeviceCMYK)) ? 4
                                                                   : 0;
    if (!usableProfile(profile, n))
        return;
    std::vector<unsigned char> packed;
    compressor.compress(reinterpret_cast<const unsigned char *>(profile.data()), profile.size(),
                        packed);
    Buffer data(ctx, call(ctx, [&] {
                    return fz_new_buffer_from_copied_data(ctx, packed.data(), packed.size());
                }));
    PdfObject dict(ctx, call(ctx, [&] { return pdf_new_dict(ctx, doc, 3); }));
    call(ctx, [&] { pdf_dict_put_int(ctx, dict.get(), PDF_NAME(N), n); });
    call(ctx, [&] { pdf_dict_put(ctx, dict.get(), PDF_NAME(Alternate), device); });
    call(ctx, [&] { pdf_dict_put(ctx, dict.get(), PDF_NAME(Filter), PDF_NAME(FlateDecode)); });
    PdfObject stream(
        ctx, call(ctx, [&] { return pdf_add_stream(ctx, doc, data.get(), dict.get(), 1); }));
    PdfObject based(ctx, call(ctx, [&] { return pdf_new_array(ctx, doc, 2); }));
    call(ctx, [&] { pdf_array_push(ctx, based.get(), PDF_NAME(ICCBased)); });
    call(ctx, [&] { pdf_array_push(ctx, based.get(), stream.get()); });
    if (indexed)
        call(ctx, [&] { pdf_array_put(ctx, space, 1, based.get()); });
    else
        call(ctx, [&] { pdf_dict_put(ctx, image, PDF_NAME(ColorSpace), based.get()); });
}

namespace
{
// What an image of an entry brings beside what MuPDF makes of it.
struct ImageSource {
    // The profile of its colours, where MuPDF does not keep it; "" if none.
    std::string profile;
    // A TIFF scan's CCITT data, which goes in as it is.
    std::optional<TiffFax> fax;
};
} // namespace

// Adds `image` to `doc` as an image object. A JPEG (and any other data that
// MuPDF can pass on as it is) goes in as it is, so do a plain PNG's data and
// a TIFF scan's CCITT data; other images are decoded by MuPDF and compressed
// again. A CMYK JPEG with the Adobe marker gets the inverted decoding of its
// inverted inks, and the colour profile of a JPEG or PNG, or the one
// `source` brings, goes with the samples.
static PdfObject addImage(fz_context *ctx, pdf_document *doc, fz_image *image,
                          const ImageSource &source, ZlibCompressor &compressor)
{
    fz_compressed_buffer *original = fz_compressed_image_buffer(ctx, image);
    unsigned char *data = nullptr;
    const std::size_t size = original ? fz_buffer_storage(ctx, original->buffer, &data) : 0;
    const FileKind kind = !original                                ? FileKind::Unknown
                          : original->params.type == FZ_IMAGE_JPEG ? FileKind::Jpeg
                          : original->params.type == FZ_IMAGE_PNG  ? FileKind::Png
                                                                   : FileKind::Unknown;
    FzImage replaced;
    if (source.fax) {
        Buffer fax(ctx, call(ctx, [&] {
                       return fz_new_buffer_from_copied_data(
                           ctx, reinterpret_cast<const unsigned char *>(source.fax->data.data()),
                           source.fax->data.size());
                   }));
        replaced = compressedImage(ctx, source.fax->params, std::move(fax), image->w, image->h, 1,
                                   fz_device_gray(ctx), image->xres, image->yres, nullptr);
    } else if (kind == FileKind::Png) {
        replaced = pngAsFlateImage(ctx, image, original->buffer);
    }
    fz_image *added = replaced ? replaced.get() : image;
    PdfObject ref(ctx, call(ctx, [&] { return pdf_add_image(ctx, doc, added); }));
    compressSamples(ctx, doc, ref.get(), compressor);
    if (kind == FileKind::Jpeg && image->n == 4 && hasAdobeMarker(data, size)) {
        pdf_obj *decode =
            call(ctx, [&] { return pdf_dict_put_array(ctx, ref.get(), PDF_NAME(Decode), 8); });
        for (int i = 0; i < 8; ++i)
            call(ctx, [&] { pdf_array_push_int(ctx, decode, (i + 1) % 2); });
    }
    // A profile inflates to no more than this, far past any real one's size.
    constexpr std::size_t profileLimit = std::size_t(16) << 20;
    const std::string embedded = embeddedProfile(kind, data, size, profileLimit);
    attachProfile(ctx, doc, ref.get(), embedded.empty() ? source.profile : embedded, compressor);
    return ref;
}

// Where MuPDF draws a page of an image document showing `image`, and the
// page's size: the image at its resolution, turned as its orientation says.
static ImageFrame imageFrame(fz_context *ctx, fz_image *image)
{
    int xres = 0, yres = 0;
    fz_image_resolution(image, &xres, &yres);
    float w = image->w * 72.0f / xres, h = image->h * 72.0f / yres;
    const fz_matrix turn = fz_image_orientation_matrix(ctx, image);
    if (turn.a == 0)
        std::swap(w, h);
    return {fz_concat(turn, fz_scale(w, h)), {0, 0, w, h}};
}

// `frame` on a page no smaller than PDF's smallest, 3 units on each side: a
// smaller page is scaled up, image and all, keeping its proportions.
static ImageFrame largeEnough(ImageFrame frame)
{
    constexpr float smallest = 3;
    const float side =
        std::min(frame.bounds.x1 - frame.bounds.x0, frame.bounds.y1 - frame.bounds.y0);
    if (!(side < smallest) || side <= 0)
        return frame;
    const fz_matrix scale = fz_scale(smallest / side, smallest / side);
    return {fz_concat(frame.ctm, scale), fz_transform_rect(frame.bounds, scale)};
}

// Adds a page of the size that `frame` gives, which shows `image` (an image
// object of `doc`) where the frame puts it, in front of the page with index
// `at` in `doc`.
static void insertImagePage(fz_context *ctx, pdf_document *doc, int at, pdf_obj *image,
                            const ImageFrame &frame)
{
    const ImageFrame page = largeEnough(frame);
    PdfObject resources(ctx, call(ctx, [&] { return pdf_new_dict(ctx, doc, 1); }));
    call(ctx, [&] { pdf_dict_putp(ctx, resources.get(), "XObject/Img", image); });
    // The image's unit square, upside down as MuPDF draws images, to the
    // page, then from MuPDF's page space (y down) to the PDF's (y up).
    const fz_matrix toPage = fz_pre_scale(fz_pre_translate(page.ctm, 0, 1), 1, -1);
    const fz_matrix m = fz_concat(toPage, fz_make_matrix(1, 0, 0, -1, 0, page.bounds.y1));
    char content[200];
    const int length = std::snprintf(content, sizeof content, "%g %g %g %g %g %g cm /Img Do\n", m.a,
                                     m.b, m.c, m.d, m.e, m.f);
    Buffer contents(ctx, call(ctx, [&] {
                        return fz_new_buffer_from_copied_data(
                            ctx, reinterpret_cast<unsigned char *>(content), length);
                    }));
    PdfObject pageObject(ctx, call(ctx, [&] {
                             return pdf_add_page(ctx, doc, page.bounds, 0, resources.get(),
                                                 contents.get());
                         }));
    call(ctx, [&] { pdf_insert_page(ctx, doc, at, pageObject.get()); });
}

// Turns any document MuPDF reads into a PDF held in memory, page by page.
static PdfDocument toPdf(fz_context *ctx, fz_document *doc)
{
    Buffer buffer(ctx, call(ctx, [&] { return fz_new_buffer(ctx, 1024); }));
    {
        // The writer owns the output from the moment it is handed over.
        fz_output *out = call(ctx, [&] { return fz_new_output_with_buffer(ctx, buffer.get()); });
        DocumentWriter writer(ctx, call(ctx, [&] {
                                  return fz_new_pdf_writer_with_output(ctx, out, "compress-images");
                              }));
        const int count = countPages(ctx, doc);
        for (int index = 0; index < count; ++index) {
            Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, doc, index); }));
            const fz_rect bounds = call(ctx, [&] { return fz_bound_page(ctx, page.get()); });
            fz_device *device = call(ctx, [&] { return fz_begin_page(ctx, writer.get(), bounds); });
            call(ctx, [&] { fz_run_page(ctx, page.get(), device, fz_identity, nullptr); });
            call(ctx, [&] { fz_end_page(ctx, writer.get()); });
        }
        call(ctx, [&] { fz_close_document_writer(ctx, writer.get()); });
    }
    Stream stream(ctx, call(ctx, [&] { return fz_open_buffer(ctx, buffer.get()); }));
    Document pdf(ctx,
                 call(ctx, [&] { return fz_open_document_with_stream(ctx, "pdf", stream.get()); }));
    return PdfDocument(ctx, pdf_document_from_fz_document(ctx, pdf.release()));
}

namespace
{
// The new PDF while it is built. Once about `batchBytes` of new data (image
// data above all) have come in, the stream data goes out to the hidden file
// beside the output: memory holds one batch of data and the small objects,
// whatever the number of entries.
class Builder
{
  public:
    Builder(fz_context *ctx, const std::string &out, std::size_t batchBytes)
        : batchBytes_(batchBytes), pdf_(ctx, out)
    {
    }

    pdf_document *doc() const noexcept { return pdf_.get(); }
    PdfDocument take() noexcept { return pdf_.take(); }

    // Notes that about `bytes` of data went into the document, and moves the
    // data out to the file if a batch is full.
    void added(std::size_t bytes)
    {
        pending_ += bytes;
        if (pending_ >= batchBytes_) {
            pdf_.spill();
            pending_ = 0;
        }
    }

  private:
    std::size_t batchBytes_;
    SpilledPdf pdf_;
    std::size_t pending_ = 0;
};
} // namespace

namespace
{
// One entry of the folder, opened: a PDF whose pages go in as they are, or
// pages that each show an image, or an image file for the image decoders.
struct Entry {
    // The entry's name in its folder, and what its first bytes say it is.
    std::string name;
    FileKind kind = FileKind::Unknown;
    PdfDocument pdf;
    int pdfPages = 0;
    std::vector<ImagePage> images;
    // For each of a TIFF's images, whether the image decoders decode it in
    // place of MuPDF (its page in `images` is then empty); empty if MuPDF
    // reads them all.
    std::vector<bool> decoded;
    // The file, where its images need more of it than MuPDF keeps: a file
    // for the image decoders, and a TIFF (its profiles and CCITT data).
    Buffer file;
    std::size_t bytes = 0;
};

// An entry made ready: the image objects of its pages, made in a scratch
// document of their own, or the PDF passed on.
struct Prepared {
    PdfDocument pdf;
    int pdfPages = 0;
    PdfDocument scratch;
    std::vector<PdfObject> images;
    std::vector<ImageFrame> frames;
    std::size_t bytes = 0;
};

// A handle taken over by the context `ctx`, which will drop it.
template <typename H> H adopt(fz_context *ctx, H &handle)
{
    return H(ctx, handle.release());
}
} // namespace

// Up to headBytes of the file at `path` from its start; none if it cannot
// be read.
static std::string fileHead(const std::string &path)
{
    std::string head(headBytes, '\0');
    // Without waiting: a failed entry's message looks at its head, and it may be a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const ssize_t got = fd >= 0 ? ::read(fd, head.data(), head.size()) : -1;
    if (fd >= 0)
        ::close(fd);
    head.resize(got > 0 ? std::size_t(got) : 0);
    return head;
}

// The document MuPDF opens from `stream` as an image of `kind`. MuPDF reads
// the whole stream into a buffer of its own.
static Document openImage(fz_context *ctx, FileKind kind, const Stream &stream)
{
    return Document(ctx, call(ctx, [&] {
                        return fz_open_document_with_stream(ctx, mupdfName(kind), stream.get());
                    }));
}

static Document openImage(fz_context *ctx, FileKind kind, fz_buffer *file)
{
    return openImage(ctx, kind, Stream(ctx, call(ctx, [&] { return fz_open_buffer(ctx, file); })));
}

// `file`, a TIFF or a GIF, made ready for MuPDF: a TIFF is checked, a GIF's
// first frame too (MuPDF decodes all of it, also what lies past its screen),
// and an animation keeps its first image only.
static Buffer mendedForMupdf(fz_context *ctx, FileKind kind, Buffer file)
{
    unsigned char *data = nullptr;
    const std::size_t size = fz_buffer_storage(ctx, file.get(), &data);
    if (kind == FileKind::Tiff) {
        checkTiff(data, size);
    } else if (kind == FileKind::Gif) {
        const GifFrame frame = gifFirstFrame(data, size);
        checkDeclared("frame", frame.width, frame.height, std::uint64_t(frame.width) * frame.height,
                      0);
        if (const std::size_t end = gifFirstImageEnd(data, size)) {
            Buffer first(ctx,
                         call(ctx, [&] { return fz_new_buffer_from_copied_data(ctx, data, end); }));
            call(ctx, [&] { fz_append_byte(ctx, first.get(), 0x3B); }); // the trailer
            return first;
        }
    }
    return file;
}

// The pages of `entry`, a TIFF some of whose images the image decoders read:
// MuPDF's pages of the others. A page that does not show just one image
// stops the entry as damaged.
static void openTiffPages(fz_context *ctx, Entry &entry)
{
    Document doc;
    if (std::find(entry.decoded.begin(), entry.decoded.end(), false) != entry.decoded.end())
        doc = openImage(ctx, entry.kind, entry.file.get());
    for (std::size_t i = 0; i < entry.decoded.size(); ++i) {
        if (entry.decoded[i]) {
            entry.images.push_back({});
            continue;
        }
        std::optional<ImagePage> page = imagePage(ctx, doc.get(), int(i));
        if (!page)
            throw Failure(Failure::Kind::entryDamaged, entry.name,
                          "its image " + std::to_string(i + 1) + " cannot be read",
                          {kindName(entry.kind)});
        entry.images.push_back(std::move(*page));
    }
}

// Opens an entry: an image document becomes pages of images; a PDF is taken
// as it is; anything else is converted into a PDF. An image file that MuPDF
// does not read is left to the workers, which decode it. Throws a Failure
// for what the entry is not (a folder, an empty file, a kind of image that
// is not read, a file MuPDF cannot open).
static Entry openEntry(fz_context *ctx, const std::string &path, std::string name)
{
    Entry entry;
    entry.name = std::move(name);
    struct stat status;
    if (stat(path.c_str(), &status) == 0) {
        // Not opened: a FIFO or a device would hold the first read for ever.
        if (!S_ISREG(status.st_mode))
            throw Failure(Failure::Kind::entryNotImage, entry.name, {},
                          {std::to_string(status.st_mode & S_IFMT)});
        if (status.st_size == 0)
            throw Failure(Failure::Kind::entryEmpty, entry.name);
        entry.bytes = std::size_t(status.st_size);
    }
    const std::string head = fileHead(path);
    entry.kind = fileKind(reinterpret_cast<const unsigned char *>(head.data()), head.size());
    if (decoderReads(entry.kind)) {
        entry.file = Buffer(ctx, call(ctx, [&] { return fz_read_file(ctx, path.c_str()); }));
        return entry;
    }
    Document doc;
    if (entry.kind == FileKind::Tiff || entry.kind == FileKind::Gif) {
        entry.file =
            mendedForMupdf(ctx, entry.kind,
                           Buffer(ctx, call(ctx, [&] { return fz_read_file(ctx, path.c_str()); })));
        if (entry.kind == FileKind::Tiff) {
            unsigned char *data = nullptr;
            const std::size_t size = fz_buffer_storage(ctx, entry.file.get(), &data);
            entry.decoded = tiffDecoderImages(data, size);
        }
        if (!entry.decoded.empty()) {
            openTiffPages(ctx, entry);
            return entry;
        }
        doc = openImage(ctx, entry.kind, entry.file.get());
        if (entry.kind != FileKind::Tiff)
            entry.file.reset();
    } else if (mupdfReads(entry.kind)) {
        // Read once, by MuPDF: a copy of the file beside MuPDF's own would
        // double what a large image holds while it opens. Through a buffer
        // of 64 KiB, where MuPDF's own file stream reads 4 KiB at a time.
        Stream file = openBuffered(ctx, path);
        if (!file)
            file = Stream(ctx, call(ctx, [&] { return fz_open_file(ctx, path.c_str()); }));
        doc = openImage(ctx, entry.kind, file);
    } else if (entry.kind != FileKind::Pdf && entry.kind != FileKind::Unknown) {
        throw Failure(Failure::Kind::entryUnsupported, entry.name, {}, {kindName(entry.kind)});
    } else {
        try {
            doc = openDocument(ctx, path);
        } catch (const Failure &e) {
            if (entry.kind == FileKind::Unknown &&
                (e.kind() == Failure::Kind::notPdf || e.kind() == Failure::Kind::damaged))
                throw Failure(Failure::Kind::entryUnknown, entry.name);
            throw;
        }
    }
    if (!pdf_document_from_fz_document(ctx, doc.get())) {
        entry.images = imagePages(ctx, doc.get());
        if (!entry.images.empty())
            return entry;
    }
    entry.pdf = pdf_document_from_fz_document(ctx, doc.get())
                    ? PdfDocument(ctx, pdf_document_from_fz_document(ctx, doc.release()))
                    : toPdf(ctx, doc.get());
    entry.pdfPages = requirePages(ctx, entry.pdf.get(), path);
    return entry;
}

// The pages of `file`, an image of `kind` that the image decoders read,
// with what each image brings beside. A JPEG XL file made from a JPEG file
// gives that JPEG file's page, as MuPDF reads it.
static std::vector<ImagePage> decodedPages(fz_context *ctx, FileKind kind, fz_buffer *file,
                                           std::vector<ImageSource> &sources)
{
    DecodedImage decoded = decodeImage(ctx, kind, file);
    if (decoded.jpeg) {
        Document doc = openImage(ctx, FileKind::Jpeg, decoded.jpeg.get());
        std::vector<ImagePage> pages = imagePages(ctx, doc.get());
        if (pages.size() != 1)
            throw Failure(Failure::Kind::entryDamaged, {}, "the JPEG file it holds shows no image");
        sources.assign(1, {});
        return pages;
    }
    std::vector<ImagePage> pages;
    const ImageFrame frame = imageFrame(ctx, decoded.image.get());
    pages.push_back({std::move(decoded.image), frame});
    sources.assign(1, {std::move(decoded.profile), std::nullopt});
    return pages;
}

// The image objects of an entry's pages, decoded and compressed again where
// they do not go in as they are. Runs on a worker thread with its own context.
static Prepared prepareEntry(fz_context *ctx, Entry entry, ZlibCompressor &compressor)
{
    Prepared prepared;
    prepared.pdf = adopt(ctx, entry.pdf);
    prepared.pdfPages = entry.pdfPages;
    prepared.bytes = entry.bytes;
    // Everything is this context's before anything can fail.
    const Buffer file = adopt(ctx, entry.file);
    std::vector<ImagePage> pages;
    for (ImagePage &page : entry.images)
        pages.push_back({adopt(ctx, page.image), page.frame});
    if (prepared.pdf)
        return prepared;
    std::vector<ImageSource> sources(pages.size());
    if (decoderReads(entry.kind)) {
        pages = decodedPages(ctx, entry.kind, file.get(), sources);
    } else if (entry.kind == FileKind::Tiff && file) {
        unsigned char *data = nullptr;
        const std::size_t size = fz_buffer_storage(ctx, file.get(), &data);
        for (std::size_t i = 0; i < pages.size(); ++i) {
            if (i < entry.decoded.size() && entry.decoded[i]) {
                DecodedImage decoded = decodeImage(ctx, FileKind::Tiff, file.get(), int(i));
                pages[i].frame = imageFrame(ctx, decoded.image.get());
                pages[i].image = std::move(decoded.image);
                sources[i] = {std::move(decoded.profile), std::nullopt};
            } else {
                sources[i] = {tiffProfile(data, size, int(i)), tiffFax(data, size, int(i))};
            }
        }
    }
    prepared.scratch = newPdf(ctx);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        prepared.frames.push_back(pages[i].frame);
        prepared.images.push_back(
            addImage(ctx, prepared.scratch.get(), pages[i].image.get(), sources[i], compressor));
    }
    return prepared;
}

// Throws the failure of the entry `name`, of `kind`, that `error` reports: a
// Failure that names no file is the entry's (a damaged or unread image's
// with the entry's kind); anything else MuPDF or a decoder says makes the
// entry a damaged one of its kind, and memory that ran out stays that.
[[noreturn]] static void failEntry(const std::string &name, FileKind kind,
                                   const std::exception &error)
{
    using Kind = Failure::Kind;
    if (const auto *failure = dynamic_cast<const Failure *>(&error)) {
        if (!failure->file().empty())
            throw *failure;
        const bool ofKind =
            failure->kind() == Kind::entryDamaged || failure->kind() == Kind::entryUnsupported;
        throw Failure(failure->kind(), name, failure->detail(),
                      ofKind ? std::vector<std::string>{kindName(kind)} : failure->arguments());
    }
    if (isOutOfMemory(error))
        throw OutOfMemory(ranOutReadingEntry(name, freeMemory()));
    // The decoders' words say "damaged: " first, which the line says.
    std::string why = error.what();
    if (why.starts_with("damaged: "))
        why.erase(0, 9);
    throw Failure(Kind::entryDamaged, name, why, {kindName(kind)});
}

// Appends the pages of a prepared entry to `dst`, which holds `total` pages;
// returns how many there are now.
static int appendEntry(fz_context *ctx, pdf_document *dst, int total, Prepared &prepared)
{
    if (prepared.pdf) {
        insertPages(ctx, dst, total, prepared.pdf.get(), 0, prepared.pdfPages - 1);
        return total + prepared.pdfPages;
    }
    GraftMap graft(ctx, call(ctx, [&] { return pdf_new_graft_map(ctx, dst); }));
    for (std::size_t i = 0; i < prepared.images.size(); ++i) {
        PdfObject image(ctx, call(ctx, [&] {
                            return pdf_graft_mapped_object(ctx, graft.get(),
                                                           prepared.images[i].get());
                        }));
        insertImagePage(ctx, dst, total++, image.get(), prepared.frames[i]);
    }
    return total;
}

// What one thread holds beside the images it decodes: its compressor and
// the scratch document of an entry.
constexpr std::size_t imageThreadBytes = std::size_t(32) << 20;

// The bytes of the samples of an entry's images, decoded; none for the
// images that go in as they are (JPEG data) or that the image decoders
// read, which check their own sizes.
static std::size_t decodedBytes(fz_context *ctx, const Entry &entry)
{
    std::size_t bytes = 0;
    for (const ImagePage &page : entry.images) {
        const fz_image *image = page.image.get();
        if (!image)
            continue; // decoded by the image decoders
        const fz_compressed_buffer *data =
            fz_compressed_image_buffer(ctx, const_cast<fz_image *>(image));
        if (!data || data->params.type != FZ_IMAGE_JPEG)
            bytes += std::size_t(std::max(image->w, 0)) * std::size_t(std::max(image->h, 0)) *
                     std::size_t(std::max<int>(image->n, 1));
    }
    return bytes;
}

// pic2pdf2 with its context, once the folder is listed.
static std::string gather(const Context &ctx, const std::string &base,
                          const std::vector<std::string> &entries, int cpus, std::size_t batchBytes)
{
    const std::string out = base + "Image.pdf";
    Builder dst(ctx, out, batchBytes);
    const std::size_t budget = memoryBudget();
    const std::size_t perThread = perThreadBytes(imageThreadBytes);
    const int threads =
        std::max(1, std::min<int>(threadsWithin(cpus, perThread, budget), entries.size()));
    // An entry's images, decoded and compressed again, take their room.
    MemoryGate gate(budget - std::min(budget, std::size_t(threads) * perThread));
    std::vector<WorkerContext> workers;
    for (int w = 0; threads > 1 && w < threads; ++w)
        workers.emplace_back(ctx);
    std::vector<std::unique_ptr<ZlibCompressor>> compressors;
    for (int w = 0; w < threads; ++w)
        compressors.push_back(std::make_unique<ZlibCompressor>());

    // Entries are opened, and their pages go into the new PDF, on this thread
    // in name order; workers make the image objects in between.
    int total = 0;
    runOrdered(
        int(entries.size()), threads,
        [&](int i) {
            const std::string name = entries[i].substr(base.size());
            try {
                return whileMemoryLasts(
                    ctx, [&] { return ranOutReadingEntry(name, freeMemory()); },
                    [&] { return openEntry(ctx, entries[i], name); });
            } catch (const OutOfMemory &) {
                throw;
            } catch (const std::exception &e) {
                const std::string head = fileHead(entries[i]);
                failEntry(
                    name,
                    fileKind(reinterpret_cast<const unsigned char *>(head.data()), head.size()), e);
            }
        },
        [&](int worker, Entry entry) {
            fz_context *own = workers.empty() ? ctx.get() : workers[worker].get();
            const std::string name = entry.name;
            const FileKind kind = entry.kind;
            const std::size_t decoded = decodedBytes(own, entry);
            const auto tooLarge = [&] {
                return decoded ? imageNeedsToDecode(name, decoded, freeMemory())
                               : ranOutReadingEntry(name, freeMemory());
            };
            if (decoded && decoded > freeMemory())
                throw OutOfMemory(tooLarge());
            const MemoryGate::Ticket ticket(gate, 3 * decoded);
            try {
                return whileMemoryLasts(own, tooLarge, [&] {
                    return prepareEntry(own, std::move(entry), *compressors[worker]);
                });
            } catch (const OutOfMemory &) {
                throw;
            } catch (const std::exception &e) {
                failEntry(name, kind, e);
            }
        },
        [&](int, Prepared prepared) {
            // This thread drops what the worker made: it is this context's
            // before anything can fail.
            Prepared mine;
            mine.images.reserve(prepared.images.size());
            mine.pdf = adopt(ctx.get(), prepared.pdf);
            mine.pdfPages = prepared.pdfPages;
            mine.scratch = adopt(ctx.get(), prepared.scratch);
            for (PdfObject &image : prepared.images)
                mine.images.push_back(adopt(ctx.get(), image));
            mine.frames = std::move(prepared.frames);
            total = appendEntry(ctx, dst.doc(), total, mine);
            // The copies are in the new PDF: the scratch document can go.
            mine.images.clear();
            mine.scratch.reset();
            dst.added(prepared.bytes);
        });
    checkForSaving(ctx, dst.doc());
    savePdf(ctx, dst.take(), out, total);
    return savedAt(out, true);
}

std::string pic2pdf2(const std::string &doc1, int cpus, std::size_t batchBytes)
{
    const std::string base = dropLastCharacter(doc1);
    Context ctx;
    // A folder that cannot be listed for want of memory is not one without
    // entries.
    const std::vector<std::string> entries = whileMemoryLasts(
        ctx, [&] { return ranOutReadingEntry(base, freeMemory()); },
        [&] { return listEntries(base); });
    if (entries.empty())
        throw Failure(Failure::Kind::noImages, base);
    // What runs out of memory elsewhere than in an entry runs out while the
    // new PDF is made.
    return whileMemoryLasts(
        ctx, [&] { return ranOutWriting(base + "Image.pdf", freeMemory()); },
        [&] { return gather(ctx, base, entries, cpus, batchBytes); });
}
