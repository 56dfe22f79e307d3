// korvimo-corpus: writes the deterministic inputs that the benchmarks time.
// The same arguments always give the same files. Not installed.
//
//   korvimo-corpus text FILE PAGES          Latin and Chinese text, a few hundred words a page
//   korvimo-corpus image-pdf FILE PAGES     one photo-like JPEG image per page
//   korvimo-corpus jpegs FOLDER COUNT W H   photo-like JPEG files
//   korvimo-corpus pngs FOLDER COUNT W H    photo-like PNG files
//   korvimo-corpus rgba-pngs FOLDER COUNT W H  the same with an alpha channel
//                                           (a vignette), which images to PDF
//                                           decodes and compresses again
//   korvimo-corpus camera-jpegs FOLDER COUNT W H  camera-like scenes as JPEG
//                                           files of quality 95
//   korvimo-corpus camera-pngs FOLDER COUNT W H   the same as PNG files
//   korvimo-corpus scan FILE LANGUAGE LAYOUT KIND PAGES
//                                           scanned pages of known text, and
//                                           that text in FILE.txt
//   korvimo-corpus photo-scan FILE          a page that shows only a photo
#include "corpus_common.h"
#include "pdf/bridge.h"
#include "pdf/saving.h"
#include "scan_pages.h"
#include "testkit/scans.h"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// Draws synthetic pictures, text pages and scans and writes them to disk. main picks one writer by
// command; the picture writers get RGB samples from photo or scene and hand them to jpeg or to a
// MuPDF pixmap, while the PDF writers build resources and content streams page by page and save
// the document once at the end. The pictures and the text take their random draws from a Random
// seeded with a picture number or page count, so adding, dropping or reordering a draw changes
// what follows it. jpeg stays outside the unnamed namespace because the header declares it for
// other files.
std::vector<unsigned char> jpeg(const unsigned char *samples, int w, int h, int components,
                                int quality)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr error;
    // The error handler has to be in place before jpeg_create_compress, which may already report
    // an error through it.
    cinfo.err = jpeg_std_error(&error); // exits on error: fine for a tool
    jpeg_create_compress(&cinfo);
    unsigned char *data = nullptr;
    unsigned long size = 0;
    // With a null pointer and size 0 the library allocates the buffer itself and enlarges it as
    // needed. data and size are final only after jpeg_finish_compress.
    jpeg_mem_dest(&cinfo, &data, &size);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; they also choose a quality, so
    // jpeg_set_quality has to come after them.
    jpeg_set_defaults(&cinfo);
    // TRUE keeps the quantisation values within 8 bits, which baseline JPEG requires even at low
    // quality.
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own.
    while (cinfo.next_scanline < cinfo.image_height) {
        // The library takes non-const rows but only reads them. The product is computed in size_t
        // so that a large picture does not overflow int.
        JSAMPROW row = const_cast<unsigned char *>(
            &samples[std::size_t(cinfo.next_scanline) * w * components]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<unsigned char> bytes(data, data + size);
    // jpeg_destroy_compress does not release the memory destination's buffer; it came from malloc
    // and belongs to the caller, so it is freed once copied.
    std::free(data);
    return bytes;
}

namespace
{

// Smooth gradients and waves with a little noise on top: compresses like a photo.
std::vector<unsigned char> photo(int w, int h, std::uint64_t seed)
{
    // Each channel gets its own base, slope and waves. The parts that depend on x alone or y alone
    // are tabulated first, so the pixel loop calls no sine or cosine.
    Random random(seed);
    float gx[3], gy[3], base[3];
    std::vector<float> waveX(3 * std::size_t(w)), waveY(3 * std::size_t(h));
    for (int c = 0; c < 3; ++c) {
        base[c] = 40 + random.below(80);
        // The slope is given per pixel: a draw of 75 gives 0.5 * 80 / w, a rise of 40 levels
        // across the full width whatever the size. Draws below 50 make the channel fall instead.
        gx[c] = (random.below(100) - 50) / 50.0f * 80 / w;
        gy[c] = (random.below(100) - 50) / 50.0f * 80 / h;
        // One to five whole waves fit across the picture, 6.2832 being a full turn, so the look
        // does not depend on the resolution.
        const float fx = (1 + random.below(5)) * 6.2832f / w;
        const float fy = (1 + random.below(5)) * 6.2832f / h;
        const float phase = random.below(628) / 100.0f;
        for (int x = 0; x < w; ++x)
            waveX[c * w + x] = 35 * std::sin(fx * x + phase);
        for (int y = 0; y < h; ++y)
            waveY[c * h + y] = 35 * std::cos(fy * y + phase);
    }
    std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
    unsigned char *p = rgb.data();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // Whole steps from -4 to 4, drawn separately for each channel of each pixel.
                const float noise = static_cast<float>(random.next() % 9) - 4;
                // Base, slopes and waves together can leave the range of a byte, so the sum is
                // clamped before the cast.
                const float v =
                    base[c] + gx[c] * x + gy[c] * y + waveX[c * w + x] + waveY[c * h + y] + noise;
                *p++ = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    return rgb;
}

// Noise that varies smoothly over `cell` pixels: random values on a grid,
// blended between its points, from -1 to 1.
class ValueNoise
{
  public:
    // The grid has two more points per direction than whole cells, because at() also reads the
    // next point. For w = 100 and cell = 17 there are 7 columns; x = 99 falls in column 5 and
    // reads columns 5 and 6.
    ValueNoise(int w, int h, int cell, Random &random)
        : cell_(cell), columns_(w / cell + 2), values_(std::size_t(columns_) * (h / cell + 2))
    {
        for (float &v : values_)
            v = random.below(2001) / 1000.0f - 1;
    }
    // Bilinear blend of the four grid points around the pixel. It needs 0 <= x < w and 0 <= y < h
    // of the constructor's size. With cell = 17, x = 20 lies 3/17 of the way from column 1 to
    // column 2.
    float at(int x, int y) const
    {
        const int i = x / cell_, j = y / cell_;
        const float fx = float(x % cell_) / cell_, fy = float(y % cell_) / cell_;
        const float *row = &values_[std::size_t(j) * columns_ + i];
        const float top = row[0] + (row[1] - row[0]) * fx;
        const float bottom = row[columns_] + (row[columns_ + 1] - row[columns_]) * fx;
        return top + (bottom - top) * fy;
    }

  private:
    // Declared before values_ because members are initialised in this order and the size of
    // values_ is computed from columns_.
    int cell_, columns_;
    std::vector<float> values_;
};

// A scene as a camera takes it: a sky brightening towards the horizon over
// the ground, a few dozen objects of their own colour with hard edges, lit
// from one side, texture at several scales on everything but the sky, and
// the sensor's grain. It compresses like a photo from a phone, which the
// smooth photo() does not for the codecs that smooth noise away.
std::vector<unsigned char> scene(int w, int h, std::uint64_t seed)
{
    Random random(seed);
    // The horizon lies in the middle third: for h = 900 between rows 300 and 599.
    const int horizon = h / 3 + random.below(h / 3);
    // Colours stay in floating point until texture and grain are added, so that rounding and
    // clamping happen once, at the end.
    std::vector<float> rgb(std::size_t(w) * h * 3);
    // 1 where the sky still shows. Objects clear it, so that the texture pass treats an object in
    // front of the sky like the ground.
    std::vector<unsigned char> sky(std::size_t(w) * h);
    auto pixel = [&](int x, int y) { return &rgb[(std::size_t(y) * w + x) * 3]; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float *p = pixel(x, y);
            // Runs from 0 to just under 1 within each part: from the top edge down to the horizon
            // for the sky, from the horizon to the bottom edge for the ground.
            const float t = y < horizon ? float(y) / horizon : float(y - horizon) / (h - horizon);
            const float blue[3] = {90 + 110 * t, 140 + 90 * t, 220 + 20 * t};
            const float ground[3] = {110 - 50 * t, 100 - 30 * t, 60 - 20 * t};
            std::copy_n(y < horizon ? blue : ground, 3, p);
            sky[std::size_t(y) * w + x] = y < horizon;
        }
    // Objects: ellipses and rectangles, lit from the left.
    for (int i = 0; i < 40; ++i) {
        // Centres start halfway down the sky, so the upper sky stays mostly free. Later objects
        // cover earlier ones.
        const int cx = random.below(w), cy = horizon / 2 + random.below(h - horizon / 2);
        const int rx = w / 60 + random.below(w / 8), ry = h / 60 + random.below(h / 6);
        const bool ellipse = random.below(2);
        float colour[3];
        for (float &c : colour)
            c = float(30 + random.below(200));
        // Objects may reach past the edges and are cut off there. A radius of 0 leaves the loops
        // empty, so the divisions by rx and ry below never see a zero.
        for (int y = std::max(0, cy - ry); y < std::min(h, cy + ry); ++y)
            for (int x = std::max(0, cx - rx); x < std::min(w, cx + rx); ++x) {
                const float dx = float(x - cx) / rx, dy = float(y - cy) / ry;
                if (ellipse && dx * dx + dy * dy > 1)
                    continue;
                // dx runs from -1 at the left edge to 1 at the right, so the light falls from 1.0
                // through 0.75 in the middle to 0.5.
                const float light = 0.75f - 0.25f * dx;
                float *p = pixel(x, y);
                sky[std::size_t(y) * w + x] = 0;
                for (int c = 0; c < 3; ++c)
                    p[c] = colour[c] * light;
            }
    }
    // Texture of leaves, stone and cloth, coarse to fine, and grain.
    const ValueNoise coarse(w, h, 96, random), middle(w, h, 17, random), fine(w, h, 3, random);
    std::vector<unsigned char> out(rgb.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The sky varies by at most 4 levels either way; everything else by up to 22 + 16 + 12
            // = 50.
            const float texture =
                sky[std::size_t(y) * w + x]
                    ? 4 * coarse.at(x, y)
                    : 22 * coarse.at(x, y) + 16 * middle.at(x, y) + 12 * fine.at(x, y);
            const float *p = pixel(x, y);
            for (int c = 0; c < 3; ++c) {
                // The sum of two draws from 0 to 6, less 6: grain from -6 to 6 with small values
                // the most frequent. The compiler may make the two calls in either order, as the
                // sum is the same.
                const float grain = float(int(random.next() % 7) + int(random.next() % 7) - 6);
                const float v = p[c] + texture + grain;
                out[(std::size_t(y) * w + x) * 3 + c] =
                    static_cast<unsigned char>(std::clamp(v, 0.0f, 255.0f));
            }
        }
    return out;
}

void writeBytes(const std::string &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one test covers opening as
    // well as writing.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void savePdfFile(fz_context *ctx, pdf_document *doc, const std::string &path)
{
    pdf_write_options options = pdf_default_write_options;
    options.do_compress = 1;
    call(ctx, [&] { pdf_save_document(ctx, doc, path.c_str(), &options); });
}

PdfObject newDict(fz_context *ctx, pdf_document *doc)
{
    // 4 is only the initial capacity; the dictionary grows when more keys are put.
    return PdfObject(ctx, call(ctx, [&] { return pdf_new_dict(ctx, doc, 4); }));
}

// Helvetica is one of the standard 14 PDF fonts, so no font file or width table is written. The
// result is an indirect reference, which lets many pages point to one font object.
PdfObject addHelvetica(fz_context *ctx, pdf_document *doc)
{
    PdfObject font = newDict(ctx, doc);
    call(ctx, [&] { pdf_dict_put(ctx, font.get(), PDF_NAME(Type), PDF_NAME(Font)); });
    call(ctx, [&] { pdf_dict_put(ctx, font.get(), PDF_NAME(Subtype), PDF_NAME(Type1)); });
    call(ctx, [&] { pdf_dict_put_name(ctx, font.get(), PDF_NAME(BaseFont), "Helvetica"); });
    call(ctx,
         [&] { pdf_dict_put(ctx, font.get(), PDF_NAME(Encoding), PDF_NAME(WinAnsiEncoding)); });
    return PdfObject(ctx, call(ctx, [&] { return pdf_add_object(ctx, doc, font.get()); }));
}

// latinLine's output goes unescaped into a PDF string in parentheses, so no word may contain a
// parenthesis or a backslash. The number of words also decides which word a draw selects.
const char *const latinWords[] = {
    "lorem",  "ipsum",     "dolor",   "sit",      "amet",    "document",   "page",
    "report", "annual",    "figure",  "table",    "section", "summary",    "result",
    "market", "growth",    "quarter", "revenue",  "the",     "of",         "and",
    "to",     "in",        "with",    "for",      "from",    "between",    "analysis",
    "data",   "committee", "meeting", "approved", "budget",  "project",    "schedule",
    "review", "customer",  "service", "quality",  "process", "improvement"};

// Common characters of simplified Chinese, all in Adobe-GB1.
const char16_t chineseCharacters[] =
    u"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过"
    u"子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体"
    u"制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内"
    u"数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提"
    u"直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计"
    u"别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海"
    u"口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身"
    u"车例真务具万每目至达走积示议声报斗完类八离华名确才科张信马节话米整空元况今集温传土许步群广石"
    u"记需段研界拉林律叫且究观越织装影算低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办青"
    u"省列习响约支般史感劳便团往酸历市克何除消构府称太准精值号率族维划选标写存候毛亲快效斯院查江型"
    u"眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照参红细引听该铁价严";

// Joins the words with single spaces, none at either end; 0 words give an empty line.
std::string latinLine(Random &random, int words)
{
    std::string line;
    for (int i = 0; i < words; ++i) {
        if (i)
            line += ' ';
        line += latinWords[random.below(std::size(latinWords))];
    }
    return line;
}

// Hex of UTF-16 code units, as the UniGB-UTF16-H encoding of the CJK font wants.
std::string chineseLine(Random &random, int characters)
{
    std::string hex = "<";
    // Four hex digits and the terminating null. One unit per character suffices because the
    // characters in the table lie in the Basic Multilingual Plane; U+7684 followed by U+4E00
    // becomes <76844E00>.
    char unit[5];
    for (int i = 0; i < characters; ++i) {
        // The size less 1 leaves out the null that ends the literal.
        std::snprintf(unit, sizeof unit, "%04X",
                      unsigned(chineseCharacters[random.below(std::size(chineseCharacters) - 1)]));
        hex += unit;
    }
    return hex + ">";
}

void writeTextPdf(const std::string &path, int pages)
{
    Context ctx;
    PdfDocument doc = newPdf(ctx);
    PdfObject latin = addHelvetica(ctx, doc.get());
    fz_font *cjk = call(ctx, [&] { return fz_new_cjk_font(ctx, FZ_ADOBE_GB); });
    PdfObject chinese(
        ctx, call(ctx, [&] { return pdf_add_cjk_font(ctx, doc.get(), cjk, FZ_ADOBE_GB, 0, 0); }));
    // The local reference to the font is no longer needed once the document has its own font
    // object.
    fz_drop_font(ctx, cjk);
    PdfObject resources = newDict(ctx, doc.get());
    // The path form of the put creates the Font dictionary on first use; the next call adds F2 to
    // the same one.
    call(ctx, [&] { pdf_dict_putp(ctx, resources.get(), "Font/F1", latin.get()); });
    call(ctx, [&] { pdf_dict_putp(ctx, resources.get(), "Font/F2", chinese.get()); });
    // Added once as an object, so that the pages refer to one resource dictionary instead of each
    // carrying a copy.
    PdfObject shared(ctx,
                     call(ctx, [&] { return pdf_add_object(ctx, doc.get(), resources.get()); }));
    // Seeded by the page count, so a shorter file is not the beginning of a longer one.
    Random random(pages);
    for (int i = 0; i < pages; ++i) {
        // Baselines run down from 800: two line feeds of 12 reach 776, and 36 Latin lines end at
        // 344. A feed of 15 then gives 329, and 12 Chinese lines end at 149, still on the page.
        // The quote operator moves down a line before it shows its string.
        std::string content = "BT /F1 14 Tf 14 TL 56 800 Td (Page " + std::to_string(i + 1) +
                              ") Tj /F1 9 Tf 12 TL T* T*\n";
        for (int line = 0; line < 36; ++line)
            content += "(" + latinLine(random, 8 + random.below(4)) + ") '\n";
        content += "/F2 10 Tf 15 TL T*\n";
        for (int line = 0; line < 12; ++line)
            content += chineseLine(random, 24 + random.below(8)) + " '\n";
        content += "ET\n";
        addPage(ctx, doc.get(), 595, 842, shared.get(), content);
    }
    savePdfFile(ctx, doc.get(), path);
}

// The bytes are copied into the buffer, so the caller may pass a temporary. The image is built
// from the JPEG data as it stands, without encoding it again.
FzImage jpegImage(fz_context *ctx, const std::vector<unsigned char> &bytes)
{
    Buffer buffer(ctx, call(ctx, [&] {
                      return fz_new_buffer_from_copied_data(ctx, bytes.data(), bytes.size());
                  }));
    return FzImage(ctx, call(ctx, [&] { return fz_new_image_from_buffer(ctx, buffer.get()); }));
}

void writeImagePdf(const std::string &path, int pages)
{
    Context ctx;
    PdfDocument doc = newPdf(ctx);
    PdfObject font = addHelvetica(ctx, doc.get());
    const int w = 1200, h = 900;
    for (int i = 0; i < pages; ++i) {
        // The seed differs from page to page, so each page gets a picture of its own. The
        // temporary from photo() lives until the whole expression ends, which keeps data() valid
        // during jpeg().
        FzImage image = jpegImage(ctx, jpeg(photo(w, h, 1000 + i).data(), w, h, 3, 90));
        PdfObject ref(ctx, call(ctx, [&] { return pdf_add_image(ctx, doc.get(), image.get()); }));
        PdfObject resources = newDict(ctx, doc.get());
        call(ctx, [&] { pdf_dict_putp(ctx, resources.get(), "XObject/Im0", ref.get()); });
        call(ctx, [&] { pdf_dict_putp(ctx, resources.get(), "Font/F1", font.get()); });
        // The picture is 523 by 392 points, the 4:3 of 1200 by 900 pixels, with margins of 36
        // points left and right. The caption's baseline lies 30 points below it.
        const std::string content = "q 523 0 0 392 36 400 cm /Im0 Do Q\n"
                                    "BT /F1 12 Tf 36 370 Td (Photograph " +
                                    std::to_string(i + 1) + ") Tj ET\n";
        addPage(ctx, doc.get(), 595, 842, resources.get(), content);
    }
    savePdfFile(ctx, doc.get(), path);
}

std::string numbered(const std::string &folder, int i, const char *extension)
{
    char name[32];
    // Padding to three digits makes the order by name the numeric order up to 999.
    std::snprintf(name, sizeof name, "/photo-%03d.%s", i, extension);
    return folder + name;
}

void writeJpegs(const std::string &folder, int count, int w, int h, bool camera)
{
    std::filesystem::create_directories(folder);
    // The picture's number is its seed, so a larger count adds files and leaves the earlier ones
    // as they were.
    for (int i = 1; i <= count; ++i)
        writeBytes(numbered(folder, i, "jpg"),
                   camera ? jpeg(scene(w, h, i).data(), w, h, 3, 95)
                          : jpeg(photo(w, h, i).data(), w, h, 3, 90));
}

void writePngs(const std::string &folder, int count, int w, int h, bool alpha, bool camera)
{
    std::filesystem::create_directories(folder);
    Context ctx;
    for (int i = 1; i <= count; ++i) {
        // The seeds start at 5001, apart from those of writeJpegs, so photo-001 is a different
        // picture in the two formats.
        const std::vector<unsigned char> rgb =
            camera ? scene(w, h, 5000 + i) : photo(w, h, 5000 + i);
        Pixmap pix(ctx, call(ctx, [&] {
                       return fz_new_pixmap(ctx, fz_device_rgb(ctx), w, h, nullptr, alpha);
                   }));
        // The pointer runs through the whole pixmap without a step at the row ends: a new pixmap
        // has no padding, and a pixel takes 3 bytes, or 4 with alpha.
        unsigned char *p = fz_pixmap_samples(ctx, pix.get());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const unsigned char *colour = &rgb[(std::size_t(y) * w + x) * 3];
                if (!alpha) {
                    p = std::copy(colour, colour + 3, p);
                    continue;
                }
                // Opaque in the middle, fading towards the corners (premultiplied).
                const float dx = 2.0f * x / w - 1, dy = 2.0f * y / h - 1;
                // Opaque while dx² + dy² is at most 0.6. The middle of the left edge gives 1.6 - 1
                // = 0.6, so a level of 200 is stored as 120 with alpha 153; the corner gives -0.4,
                // clamped to 0.
                const float a = std::clamp(1.6f - dx * dx - dy * dy, 0.0f, 1.0f);
                for (int c = 0; c < 3; ++c)
                    *p++ = static_cast<unsigned char>(colour[c] * a + 0.5f);
                *p++ = static_cast<unsigned char>(255 * a + 0.5f);
            }
        const std::string path = numbered(folder, i, "png");
        call(ctx, [&] { fz_save_pixmap_as_png(ctx, pix.get(), path.c_str()); });
    }
}

// A page that shows one photo-like picture and nothing else, as a scan of a
// photograph: 1800 × 1200 pixels at 200 dpi, in the middle of an A4 page.
void writePhotoScan(const std::string &path)
{
    Context ctx;
    PdfDocument doc = newPdf(ctx);
    const int w = 1800, h = 1200;
    FzImage image = jpegImage(ctx, jpeg(photo(w, h, 77).data(), w, h, 3, 80));
    PdfObject ref(ctx, call(ctx, [&] { return pdf_add_image(ctx, doc.get(), image.get()); }));
    PdfObject resources = newDict(ctx, doc.get());
    call(ctx, [&] { pdf_dict_putp(ctx, resources.get(), "XObject/Im0", ref.get()); });
    // 1800 by 1200 pixels at 200 dpi are 9 by 6 inches, or 648 by 432 points. Centring gives (595
    // - 648) / 2 = -26.5 and (842 - 432) / 2 = 205, so the picture runs over both side edges.
    addPage(ctx, doc.get(), 595, 842, resources.get(), "q 648 0 0 432 -26.5 205 cm /Im0 Do Q\n");
    savePdfFile(ctx, doc.get(), path);
}

// "zh" or "en", "one" or "two" columns, and a kind of scan, or -1.
int scanChoice(const std::string &word, std::initializer_list<const char *> names)
{
    // The result is the word's position in the list, from 0: "fax" among the four kinds gives 2.
    int i = 0;
    for (const char *name : names) {
        if (word == name)
            return i;
        ++i;
    }
    return -1;
}

void writeScans(const std::string &path, const std::string &language, const std::string &layout,
                const std::string &kind, int pages)
{
    // The positions are cast to Language, Layout and ScanKind below, so these lists must keep the
    // order of those enumerators.
    const int l = scanChoice(language, {"zh", "en"}), c = scanChoice(layout, {"one", "two"}),
              k = scanChoice(kind, {"clean", "noisy", "fax", "sideways"});
    // Tested before anything is written, so a misspelt word leaves no file behind.
    if (l < 0 || c < 0 || k < 0)
        throw std::invalid_argument("unknown language, layout or kind of scan");
    const std::string truth = writeScanDocument(path, Language(l), Layout(c), ScanKind(k), pages);
    // Binary mode keeps the line ends the same bytes on every platform.
    std::ofstream out(path + ".txt", std::ios::binary);
    out << truth;
    if (!out)
        throw std::runtime_error("cannot write " + path + ".txt");
}

int usage()
{
    std::fputs("usage: korvimo-corpus text|image-pdf FILE PAGES\n"
               "       korvimo-corpus jpegs|pngs|rgba-pngs|camera-jpegs|camera-pngs FOLDER COUNT "
               "WIDTH HEIGHT\n"
               "       korvimo-corpus scan FILE zh|en one|two clean|noisy|fax|sideways PAGES\n"
               "           (and FILE.txt, the text the pages show)\n"
               "       korvimo-corpus photo-scan FILE\n",
               stderr);
    // main returns this as the exit status: 2 for a wrong command line, against 1 for a failure
    // while writing.
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3)
        return usage();
    const std::string command = argv[1];
    const std::string path = argv[2];
    // atoi gives 0 for a word that is not a number, which the tests for count > 0 turn into the
    // usage text. For scan this argument is the language, so its page count is read from argv[6]
    // instead.
    const int count = argc > 3 ? std::atoi(argv[3]) : 0;
    try {
        if (argc == 3 && command == "photo-scan")
            writePhotoScan(path);
        else if (argc == 7 && command == "scan" && std::atoi(argv[6]) > 0)
            writeScans(path, argv[3], argv[4], argv[5], std::atoi(argv[6]));
        else if (argc == 4 && command == "text" && count > 0)
            writeTextPdf(path, count);
        else if (argc == 4 && command == "image-pdf" && count > 0)
            writeImagePdf(path, count);
        else if (argc == 6 &&
                 (command == "jpegs" || command == "pngs" || command == "rgba-pngs" ||
                  command == "camera-jpegs" || command == "camera-pngs") &&
                 count > 0) {
            const int w = std::atoi(argv[4]), h = std::atoi(argv[5]);
            // compare stops at the end of a shorter command, so "jpegs" is simply unequal here.
            const bool camera = command.compare(0, 7, "camera-") == 0;
            if (w <= 0 || h <= 0)
                return usage();
            if (command == "jpegs" || command == "camera-jpegs")
                writeJpegs(path, count, w, h, camera);
            else
                writePngs(path, count, w, h, command == "rgba-pngs", camera);
        } else
            return usage();
        return 0;
    } catch (const std::exception &e) {
        // Errors inside libjpeg do not arrive here, as its standard handler prints a message and
        // ends the process.
        std::fprintf(stderr, "korvimo-corpus: %s\n", e.what());
        return 1;
    }
}
