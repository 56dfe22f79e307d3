// Pages to PNG images: each page of a range rendered at 2.5 times its size
// with an alpha channel, one PNG file per page.
#include "convert/conversions.h"

#include "shared/content_check.h"
#include "shared/deflate.h"
#include "shared/files.h"
#include "shared/messages.h"
#include "shared/mupdf.h"

#include <stdexcept>
#include <vector>

// 180 pixels per inch of the page at 72 points to the inch.
static constexpr float zoom = 100.0f / 40.0f;

static void writeChunk(fz_context *ctx, fz_output *out, const char *type, const unsigned char *data,
                       std::size_t size)
{
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(type), 4);
    if (size > 0)
        crc = crc32(crc, data, static_cast<uInt>(size));
    call(ctx, [&] { fz_write_int32_be(ctx, out, static_cast<int>(size)); });
    call(ctx, [&] { fz_write_data(ctx, out, type, 4); });
    call(ctx, [&] { fz_write_data(ctx, out, data, size); });
    call(ctx, [&] { fz_write_int32_be(ctx, out, static_cast<int>(crc)); });
}

static void putBig32(unsigned char *p, unsigned v)
{
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

// Writes an RGB pixmap with alpha as MuPDF's own PNG writer does: the same
// header, resolution and unpremultiplied samples behind the "Sub" filter, only
// deflated at zlib's fastest level instead of its default, which took most of
// the time of rendering a page.
static void savePng(fz_context *ctx, fz_pixmap *pix, const std::string &path)
{
    const int w = fz_pixmap_width(ctx, pix), h = fz_pixmap_height(ctx, pix);
    const int n = fz_pixmap_components(ctx, pix);
    if (n != 4 || !fz_pixmap_alpha(ctx, pix))
        throw std::logic_error("only RGB pixmaps with alpha are written as PNG");
    Output out(ctx, call(ctx, [&] { return fz_new_output_with_path(ctx, path.c_str(), 0); }));
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    call(ctx, [&] { fz_write_data(ctx, out.get(), signature, sizeof signature); });
    unsigned char head[13] = {};
    putBig32(head, w);
    putBig32(head + 4, h);
    head[8] = 8; // bits per sample
    head[9] = 6; // RGB with alpha
    writeChunk(ctx, out.get(), "IHDR", head, 13);
    putBig32(head, unsigned(pix->xres * 100 / 2.54f + 0.5f));
    putBig32(head + 4, unsigned(pix->yres * 100 / 2.54f + 0.5f));
    head[8] = 1; // per metre
    writeChunk(ctx, out.get(), "pHYs", head, 9);

    RowDeflater deflater([&](const unsigned char *data, std::size_t size) {
        writeChunk(ctx, out.get(), "IDAT", data, size);
    });
    const unsigned char *samples = fz_pixmap_samples(ctx, pix);
    const std::ptrdiff_t stride = fz_pixmap_stride(ctx, pix);
    std::vector<unsigned char> row(std::size_t(w) * 4);
    for (int y = 0; y < h; ++y) {
        const unsigned char *s = samples + y * stride;
        int previous[4] = {0, 0, 0, 0};
        for (int x = 0; x < w; ++x, s += 4) {
            const int a = s[3];
            const int inverse = a ? 256 * 255 / a : 0;
            for (int k = 0; k < 4; ++k) {
                const int v = k < 3 ? (s[k] * inverse + 128) >> 8 : a;
                row[std::size_t(x) * 4 + k] = static_cast<unsigned char>(v - previous[k]);
                previous[k] = v;
            }
        }
        deflater.add(1, row.data(), row.size());
    }
    deflater.finish();
    writeChunk(ctx, out.get(), "IEND", nullptr, 0);
    call(ctx, [&] { fz_close_output(ctx, out.get()); });
}

std::string PDF_Pic(const std::string &doc, int from_page, int to_page)
{
    const std::string base = outputBase(doc);
    Context ctx;
    Document document = openDocument(ctx, doc);
    const fz_matrix scale = fz_pre_rotate(fz_scale(zoom, zoom), 0);
    const int count = from_page <= to_page ? requirePages(ctx, document.get(), doc) : 0;
    ContentCheck contentCheck(ctx);
    for (int index = from_page - 1; index <= to_page - 1; ++index) {
        if (index < 0 || index >= count)
            throw std::out_of_range("page " + std::to_string(index + 1) +
                                    " is not in the document, which has " + std::to_string(count) +
                                    " pages");
        Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, document.get(), index); }));
        contentCheck.check(page.get());
        Pixmap image(ctx, call(ctx, [&] {
                         return fz_new_pixmap_from_page(ctx, page.get(), scale, fz_device_rgb(ctx),
                                                        1);
                     }));
        page.reset();
        replaceFile(base + "第" + std::to_string(index + 1) + "页.png",
                    [&](const std::string &temporary) { savePng(ctx, image.get(), temporary); });
    }
    return renderDone;
}
