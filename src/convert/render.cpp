// Pages to PNG images: each page of a range rendered at 2.5 times its size
// with an alpha channel, one PNG file per page. Worker threads, each with
// the document opened for itself, load and draw the pages, encode them and
// write and flush their files under temporary names; this thread puts the
// files in place in page order.
#include "convert/conversions.h"

#include "pdf/bridge.h"
#include "pdf/content_check.h"
#include "pdf/opening.h"
#include "shared/budget.h"
#include "shared/deflate.h"
#include "shared/failure.h"
#include "shared/files.h"
#include "shared/messages.h"
#include "shared/workers.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

// 180 pixels per inch of the page at 72 points to the inch.
static constexpr float zoom = 100.0f / 40.0f;
static constexpr int pixelsPerInch = 180;

using Bytes = std::vector<unsigned char>;

static void putBig32(unsigned char *p, unsigned v)
{
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

static void appendChunk(Bytes &png, const char *type, const unsigned char *data, std::size_t size)
{
    unsigned char head[8];
    putBig32(head, static_cast<unsigned>(size));
    std::copy(type, type + 4, head + 4);
    png.insert(png.end(), head, head + 8);
    png.insert(png.end(), data, data + size);
    putBig32(head, crc32Of(crc32Of(0, type, 4), data, size));
    png.insert(png.end(), head, head + 4);
}

// 256 × 255 / a for every alpha a (0 for 0): multiplied by a premultiplied
// sample and shifted right by 8, it gives the sample unpremultiplied, rounded.
static const std::array<int, 256> unpremultiplier = [] {
    std::array<int, 256> table{};
    for (int a = 1; a < 256; ++a)
        table[a] = 256 * 255 / a;
    return table;
}();

// One row of RGB samples with alpha, unpremultiplied, behind the PNG "Sub"
// filter (without its filter type byte). `row` and `scratch` hold w × 4
// bytes each.
static void filterRow(const unsigned char *__restrict s, int w, unsigned char *__restrict row,
                      unsigned char *__restrict scratch)
{
    const std::size_t n = std::size_t(w) * 4;
    // Runs of opaque pixels, most of a page, are as they are, and runs of
    // clear ones all zero; the pixels of edges in between are unpremultiplied
    // one by one.
    std::size_t i = 0;
    while (i < n) {
        const unsigned char a = s[i + 3];
        std::size_t end = i + 4;
        if (a == 255 || a == 0) {
            while (end < n && s[end + 3] == a)
                end += 4;
            if (a == 255)
                std::memcpy(scratch + i, s + i, end - i);
            else
                std::memset(scratch + i, 0, end - i);
        } else {
            const int inverse = unpremultiplier[a];
            scratch[i] = static_cast<unsigned char>((s[i] * inverse + 128) >> 8);
            scratch[i + 1] = static_cast<unsigned char>((s[i + 1] * inverse + 128) >> 8);
            scratch[i + 2] = static_cast<unsigned char>((s[i + 2] * inverse + 128) >> 8);
            scratch[i + 3] = a;
        }
        i = end;
    }
    // Each byte less the one of the pixel to its left.
    std::memcpy(row, scratch, std::min<std::size_t>(n, 4));
    for (std::size_t k = 4; k < n; ++k)
        row[k] = static_cast<unsigned char>(scratch[k] - scratch[k - 4]);
}

// Filtered samples up to this size are deflated whole by libdeflate; those of
// larger pages row by row by zlib, so that they are never held in memory
// twice beside the pixmap.
static constexpr std::size_t wholeLimit = std::size_t(64) << 20;

// An RGB pixmap with alpha as a PNG file, as MuPDF's own PNG writer makes
// it: the same header, resolution and unpremultiplied samples behind the
// "Sub" filter, only deflated in far less time.
static Bytes encodePng(fz_context *ctx, fz_pixmap *pix)
{
    const int w = fz_pixmap_width(ctx, pix), h = fz_pixmap_height(ctx, pix);
    const int n = fz_pixmap_components(ctx, pix);
    if (n != 4 || !fz_pixmap_alpha(ctx, pix))
        throw std::logic_error("only RGB pixmaps with alpha are written as PNG");
    const unsigned char *samples = fz_pixmap_samples(ctx, pix);
    const std::ptrdiff_t stride = fz_pixmap_stride(ctx, pix);

    Bytes png = {137, 80, 78, 71, 13, 10, 26, 10};
    unsigned char head[13] = {};
    putBig32(head, w);
    putBig32(head + 4, h);
    head[8] = 8; // bits per sample
    head[9] = 6; // RGB with alpha
    appendChunk(png, "IHDR", head, 13);
    putBig32(head, unsigned(pix->xres * 100 / 2.54f + 0.5f));
    putBig32(head + 4, unsigned(pix->yres * 100 / 2.54f + 0.5f));
    head[8] = 1; // per metre
    appendChunk(png, "pHYs", head, 9);

    const std::size_t rowSize = 1 + std::size_t(w) * 4;
    if (rowSize * h <= wholeLimit) {
        // Every byte is written: nothing needs clearing first.
        std::unique_ptr<unsigned char[]> filtered(new unsigned char[rowSize * h]);
        Bytes scratch(rowSize);
        for (int y = 0; y < h; ++y) {
            filtered[y * rowSize] = 1; // Sub
            filterRow(samples + y * stride, w, filtered.get() + y * rowSize + 1, scratch.data());
        }
        const Bytes data = zlibCompress(filtered.get(), rowSize * h);
        filtered.reset();
        png.reserve(png.size() + data.size() + 64);
        // A chunk holds less than 2 GiB.
        constexpr std::size_t piece = std::size_t(1) << 30;
        for (std::size_t at = 0; at < data.size(); at += piece)
            appendChunk(png, "IDAT", data.data() + at, std::min(piece, data.size() - at));
    } else {
        RowDeflater deflater([&](const unsigned char *data, std::size_t size) {
            appendChunk(png, "IDAT", data, size);
        });
        Bytes row(rowSize - 1), scratch(rowSize);
        for (int y = 0; y < h; ++y) {
            filterRow(samples + y * stride, w, row.data(), scratch.data());
            deflater.add(1, row.data(), row.size());
        }
        deflater.finish();
    }
    appendChunk(png, "IEND", nullptr, 0);
    return png;
}

// Writes `bytes` to `path`, the temporary file of `target`.
static void writeBytes(const std::string &path, const Bytes &bytes, const std::string &target)
{
    FileDescriptor file(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (file.fd < 0)
        throw Failure::ofErrno(Failure::Kind::cannotWrite, target, errno);
    writeAll(file.fd, bytes.data(), bytes.size(), target);
    if (close(std::exchange(file.fd, -1)) != 0)
        throw Failure::ofErrno(Failure::Kind::cannotWrite, target, errno);
}

namespace
{
// What each drawing thread keeps in its store between pages (fonts, and the
// images of the page before): the images of a page are let go as the next
// page's come in, and a page holds what it needs whatever this is.
constexpr std::size_t storeBytes = std::size_t(32) << 20;

const fz_matrix scale = fz_pre_rotate(fz_scale(zoom, zoom), 0);

// The bytes of the pixmap of a page of `bounds` at the render scale.
std::size_t pixmapBytes(fz_rect bounds)
{
    const fz_irect box = fz_round_rect(fz_transform_rect(bounds, scale));
    return std::size_t(std::max(box.x1 - box.x0, 0)) * std::size_t(std::max(box.y1 - box.y0, 0)) *
           4;
}

// What drawing and encoding a page holds at once: its pixmap, the filtered
// rows and the compressed data.
std::size_t drawingBytes(std::size_t pixmap)
{
    return 3 * pixmap;
}

// The pages of one rendering, drawn by each thread from a document that it
// opened itself.
class Drawing
{
  public:
    Drawing(const std::string &doc, long long first, int count, MemoryGate &gate)
        : doc_(doc), base_(outputBase(doc)), first_(first), count_(count), gate_(gate)
    {
    }

    // One thread's own copy of the document, opened with `ctx` the first
    // time it is needed.
    struct Copy {
        Document document;
        // Goes before the document does.
        std::unique_ptr<ContentCheck> contentCheck;
    };

    // Draws step `step` of the range with `ctx` from `copy` and writes its
    // PNG file under a temporary name, flushed to the disk, to be put in
    // place in page order.
    std::unique_ptr<PendingOutput> draw(fz_context *ctx, Copy &copy, int step)
    {
        const long long index = first_ + step;
        if (index < 0 || index >= count_)
            throw Failure(
                Failure::Kind::pagesOutside, doc_, {},
                {std::to_string(index + 1), std::to_string(index + 1), std::to_string(count_)});
        if (!copy.document)
            copy.document = whileMemoryLasts(
                ctx, [&] { return ranOutOpening(doc_, freeMemory()); },
                [&] { return openDocument(ctx, doc_); });
        if (!copy.contentCheck)
            copy.contentCheck = std::make_unique<ContentCheck>(ctx);
        const Page page = whileMemoryLasts(
            ctx, [&] { return ranOutReadingPage(index + 1, freeMemory()); },
            [&] {
                Page loaded(ctx, call(ctx, [&] {
                                return fz_load_page(ctx, copy.document.get(), int(index));
                            }));
                copy.contentCheck->check(loaded.get());
                return loaded;
            });
        const std::size_t pixmap =
            pixmapBytes(call(ctx, [&] { return fz_bound_page(ctx, page.get()); }));
        const auto tooLarge = [&] {
            return pageNeedsToDraw(index + 1, pixmap, pixelsPerInch, freeMemory());
        };
        // A page whose pixels alone pass what is free is not tried: the
        // system would take the memory from others, or end the process.
        if (pixmap > freeMemory())
            throw OutOfMemory(tooLarge());
        const MemoryGate::Ticket ticket(gate_, drawingBytes(pixmap));
        const Bytes png = whileMemoryLasts(ctx, tooLarge, [&] {
            Pixmap image(ctx, call(ctx, [&] {
                             return fz_new_pixmap_from_page(ctx, page.get(), scale,
                                                            fz_device_rgb(ctx), 1);
                         }));
            requireWholeWork(ctx);
            // The image records the resolution it was drawn at.
            fz_set_pixmap_resolution(ctx, image.get(), pixelsPerInch, pixelsPerInch);
            return encodePng(ctx, image.get());
        });
        const std::string target = base_ + "第" + std::to_string(index + 1) + "页.png";
        auto pending = std::make_unique<PendingOutput>(target);
        writeBytes(pending->path(), png, target);
        pending->flushWritten();
        return pending;
    }

  private:
    const std::string &doc_;
    const std::string base_;
    const long long first_;
    const int count_;
    MemoryGate &gate_;
};
} // namespace

std::string PDF_Pic(const std::string &doc, int from_page, int to_page, int cpus)
{
    Context ctx(storeBytes);
    Document document;
    int count = 0;
    // Every index past count pages from the first is outside the document:
    // the step after them can only fail.
    const long long first = from_page - 1LL;
    std::size_t firstPixmap = 0;
    whileMemoryLasts(
        ctx, [&] { return ranOutOpening(doc, freeMemory()); },
        [&] {
            document = openDocument(ctx, doc);
            count = from_page <= to_page ? requirePages(ctx, document.get(), doc) : 0;
            if (from_page <= to_page && first >= 0 && first < count) {
                Page page(ctx,
                          call(ctx, [&] { return fz_load_page(ctx, document.get(), int(first)); }));
                firstPixmap =
                    pixmapBytes(call(ctx, [&] { return fz_bound_page(ctx, page.get()); }));
            }
        });
    const int steps = int(std::clamp(to_page - first, 0LL, count + 1LL));

    // As many threads as the budget holds pages like the first; a larger
    // page waits for room.
    const std::size_t budget = memoryBudget();
    const std::size_t perThread = perThreadBytes(storeBytes);
    const int threads =
        std::min(threadsWithin(cpus, perThread + drawingBytes(firstPixmap), budget), steps);
    MemoryGate gate(budget - std::min(budget, std::size_t(std::max(threads, 1)) * perThread));
    Drawing drawing(doc, first, count, gate);
    // Each worker has a context of its own, without MuPDF's locks.
    std::vector<std::unique_ptr<Context>> workers;
    std::vector<Drawing::Copy> copies(std::max(threads, 1));
    if (threads > 1) {
        document.reset();
        malloc_trim(0);
        for (int w = 0; w < threads; ++w)
            workers.push_back(Context::withCeilingOf(ctx, storeBytes));
    } else {
        copies[0].document = std::move(document);
    }

    // The files are put in place in page order, and their folder flushed
    // once for them all, those of the pages before a failure too.
    const std::string folder = folderOf(outputBase(doc) + "第1页.png");
    try {
        runOrdered(
            steps, threads, [](int step) { return step; },
            [&](int worker, int step) {
                fz_context *own = workers.empty() ? ctx.get() : workers[worker]->get();
                return drawing.draw(own, copies[worker], step);
            },
            [](int, std::unique_ptr<PendingOutput> pending) { pending->putInPlace(false); });
    } catch (...) {
        try {
            flushFolder(folder);
        } catch (const Failure &) {
        }
        throw;
    }
    if (steps > 0)
        flushFolder(folder);
    return renderDone;
}
