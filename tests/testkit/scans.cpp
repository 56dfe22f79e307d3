/*
 * Builds small PDF files page by page from known text, and measures how far a text read back
 * strays from the true one. A request goes through writeScanPdf, which picks a builder by the
 * page's kind; the builders put together resources and a content stream and pass both to addPage,
 * which appends the page. A scan is first drawn as text in a scratch document, rendered to grey
 * pixels and turned, and only then placed as an image. Content and resources must agree on the
 * names /F1, /F2 and /Im0. errorRate and blanksBetweenHan work on plain UTF-8 strings and touch no
 * PDF.
 */
#include "testkit/scans.h"

#include "pdf/bridge.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace
{
// In points, 72 to the inch. At 300 dpi the page comes to 420 × 300 / 72 = 1750 by 1250 pixels,
// which is also the default size of photo.
constexpr float pageWidth = 420, pageHeight = 300;

bool isHan(int c)
{
    // Only the basic CJK block counts. Chinese punctuation such as U+3002 or U+FF0C and the
    // extension blocks lie outside it.
    return c >= 0x4E00 && c <= 0x9FFF;
}

// Content that shows each line, one under the other, in the font /F1
// (ASCII) or /F2 (anything else), in text render mode `mode`.
std::string linesContent(const std::vector<std::string> &lines, int mode = 0)
{
    // The first baseline is at 260 and each T* steps down by 22, so the twelfth line sits at 260 −
    // 11 × 22 = 18 and a thirteenth would fall below the page.
    std::string content = "BT " + std::to_string(mode) + " Tr 30 260 Td 22 TL\n";
    for (const std::string &line : lines) {
        // The font is chosen for the whole line: a single byte with its top bit set, as in any
        // multi-byte UTF-8 character, sends the line to /F2. An empty line counts as ASCII and
        // still moves down one step.
        const bool ascii =
            std::all_of(line.begin(), line.end(), [](char c) { return (c & 0x80) == 0; });
        if (ascii) {
            // The line goes into a PDF literal string unescaped, so it must hold no backslash and
            // no unpaired parenthesis.
            content += "/F1 15 Tf (" + line + ") Tj T*\n";
            continue;
        }
        content += "/F2 15 Tf <";
        for (int rune : runesOf(line)) {
            char unit[8];
            // Four hex digits make one UTF-16 code unit, the code that /F2 expects: U+4E2D becomes
            // 4E2D. That holds up to U+FFFF only, so the lines must keep to that range.
            std::snprintf(unit, sizeof unit, "%04X", unsigned(rune));
            content += unit;
        }
        content += "> Tj T*\n";
    }
    return content + "ET\n";
}

// A page of `pageWidth` × `pageHeight` points showing each line.
void addTextPage(fz_context *ctx, pdf_document *doc, pdf_obj *resources,
                 const std::vector<std::string> &lines)
{
    // `resources` must hold the fonts under the names that linesContent uses. Without lines the
    // content shows nothing and the page stays blank.
    addPage(ctx, doc, pageWidth, pageHeight, resources, linesContent(lines));
}

// Resources with Helvetica as /F1 and an Adobe-GB1 CJK font, addressed by
// UTF-16 code units, as /F2.
PdfObject textResources(fz_context *ctx, pdf_document *doc)
{
    PdfObject resources(ctx, call(ctx, [&] { return pdf_new_dict(ctx, doc, 1); }));
    PdfObject latin(ctx, call(ctx, [&] { return pdf_new_dict(ctx, doc, 3); }));
    call(ctx, [&] { pdf_dict_put(ctx, latin.get(), PDF_NAME(Type), PDF_NAME(Font)); });
    call(ctx, [&] { pdf_dict_put(ctx, latin.get(), PDF_NAME(Subtype), PDF_NAME(Type1)); });
    call(ctx, [&] { pdf_dict_put_name(ctx, latin.get(), PDF_NAME(BaseFont), "Helvetica"); });
    // pdf_dict_putp follows the path and makes the Font dictionary on the way; the later call for
    // F2 adds to that same dictionary.
    call(ctx, [&] { pdf_dict_putp(ctx, resources.get(), "Font/F1", latin.get()); });
    fz_font *cjk = call(ctx, [&] { return fz_new_cjk_font(ctx, FZ_ADOBE_GB); });
    PdfObject chinese(
        ctx, call(ctx, [&] { return pdf_add_cjk_font(ctx, doc, cjk, FZ_ADOBE_GB, 0, 0); }));
    fz_drop_font(ctx, cjk);
    call(ctx, [&] { pdf_dict_putp(ctx, resources.get(), "Font/F2", chinese.get()); });
    return resources;
}

// The lines drawn at 300 dpi in grey, turned.
Pixmap scanOf(fz_context *ctx, const ScanPage &wanted)
{
    // The text is drawn in a document of its own, so that the one being written gets only the
    // image of it. It is declared before the page made from it, so the page is released first.
    PdfDocument scratch = newPdf(ctx);
    PdfObject resources = textResources(ctx, scratch.get());
    addTextPage(ctx, scratch.get(), resources.get(), wanted.lines);
    Page page(ctx, call(ctx, [&] {
                  return fz_load_page(ctx, reinterpret_cast<fz_document *>(scratch.get()), 0);
              }));
    // PDF space has 72 units to the inch: 300 dpi scales by about 4.17, and 150 dpi would give 875
    // by 625 pixels.
    const float zoom = wanted.dpi / 72;
    Pixmap pix(ctx, call(ctx, [&] {
                   return fz_new_pixmap_from_page(ctx, page.get(), fz_scale(zoom, zoom),
                                                  fz_device_gray(ctx), 0);
               }));
    // Whole turns cancel out, so five quarters act as one; zero or a negative number leaves the
    // scan upright. The new pixmap is complete before the assignment lets go of the old one.
    for (int turn = 0; turn < wanted.quarterTurns % 4; ++turn)
        pix = turnRight(ctx, pix.get());
    return pix;
}

// Noise blurred into blobs a few pixels across and cut at a level: gravel,
// or leaves, photographed.
Pixmap photo(fz_context *ctx, int w = int(pageWidth * 300 / 72), int h = int(pageHeight * 300 / 72))
{
    std::vector<float> v(std::size_t(w) * h), blurred(v.size());
    // The fixed seed and the wrap-around of 32 bits give the same noise on every run. The top byte
    // is used because the low bits of such a generator repeat in short cycles.
    std::uint32_t state = 12345;
    for (float &sample : v) {
        state = state * 1664525u + 1013904223u;
        sample = float(state >> 24);
    }
    // Two passes of a box blur of radius 4 across and down.
    for (int pass = 0; pass < 4; ++pass) {
        // Even passes average along rows and odd ones along columns; `l` picks the row or column
        // and `i` the place in it.
        const bool across = pass % 2 == 0;
        const int n = across ? w : h, lines = across ? h : w;
        for (int l = 0; l < lines; ++l)
            for (int i = 0; i < n; ++i) {
                // The window spans nine samples but is cut off at the edges: at i = 0 it holds
                // samples 0 to 4. Dividing by the real count keeps the borders as bright as the
                // middle.
                float sum = 0;
                int count = 0;
                for (int k = std::max(0, i - 4); k <= std::min(n - 1, i + 4); ++k, ++count)
                    sum += across ? v[std::size_t(l) * w + k] : v[std::size_t(k) * w + l];
                (across ? blurred[std::size_t(l) * w + i] : blurred[std::size_t(i) * w + l]) =
                    sum / count;
            }
        // The result of this pass is the input of the next, and after the last one `v` holds the
        // finished picture.
        std::swap(v, blurred);
    }
    Pixmap pix(
        ctx, call(ctx, [&] { return fz_new_pixmap(ctx, fz_device_gray(ctx), w, h, nullptr, 0); }));
    // A new grey pixmap without alpha has rows of exactly w bytes, so one index serves both
    // arrays. The noise averages about 127, so the cut at 132 leaves rather more dark than light.
    unsigned char *s = fz_pixmap_samples(ctx, pix.get());
    for (std::size_t i = 0; i < v.size(); ++i)
        s[i] = v[i] < 132 ? 30 : 225;
    return pix;
}

// The pixmap as a page of its size at `dpi`, with `over` drawn over it
// (resources /F1 and /F2 as textResources gives them).
void addScanPage(fz_context *ctx, pdf_document *doc, fz_pixmap *pix, float dpi,
                 const std::string &over = "")
{
    FzImage image(ctx, call(ctx, [&] { return fz_new_image_from_pixmap(ctx, pix, nullptr); }));
    // Undoes the zoom of scanOf: 1750 pixels at 300 dpi are 420 points again, and a scan turned by
    // one quarter gives a page of 300 × 420.
    const float width = fz_pixmap_width(ctx, pix) * 72 / dpi,
                height = fz_pixmap_height(ctx, pix) * 72 / dpi;
    PdfObject ref(ctx, call(ctx, [&] { return pdf_add_image(ctx, doc, image.get()); }));
    // Each such page needs its own dictionary, because /Im0 names a different image on each.
    PdfObject resources = textResources(ctx, doc);
    call(ctx, [&] { pdf_dict_putp(ctx, resources.get(), "XObject/Im0", ref.get()); });
    // An image fills the unit square, so the matrix stretches it to the page. q and Q confine that
    // scaling to the image, and `over` is then drawn in plain points. std::to_string writes plain
    // decimals, which PDF needs because it has no exponent notation.
    addPage(ctx, doc, width, height, resources.get(),
            "q " + std::to_string(width) + " 0 0 " + std::to_string(height) +
                " 0 0 cm /Im0 Do Q\n" + over);
}

// What a Scan page shows over its image.
std::string overScan(const ScanPage &wanted)
{
    std::string over;
    // Render mode 3 neither fills nor strokes, so such text can be extracted but not seen. The
    // positions are those of an upright page of 420 × 300 and do not follow quarterTurns.
    if (wanted.layer != ScanPage::NoLayer)
        over += linesContent(wanted.lines, wanted.layer == ScanPage::Invisible ? 3 : 0);
    if (!wanted.header.empty())
        over += "BT /F1 9 Tf 30 285 Td (" + wanted.header + ") Tj ET\n";
    if (!wanted.footer.empty())
        over += "BT /F1 9 Tf 200 12 Td (" + wanted.footer + ") Tj ET\n";
    return over;
}

// A page showing the lines in a Type 3 font whose glyphs, filled boxes, are
// named by no Unicode name and whose codes are control characters, as a
// subset font without a ToUnicode map has them.
void addUnmappedPage(fz_context *ctx, pdf_document *doc, const std::vector<std::string> &lines)
{
    // d1 states the advance and the bounding box and makes the glyph a bare shape that takes the
    // text's colour. Scaled by the font matrix, at 12 points the box is 4.8 wide and 8.4 high, and
    // the pen moves on by 7.2.
    const std::string glyph = "600 0 0 0 500 700 d1 50 0 400 700 re f";
    PdfObject procs(ctx, call(ctx, [&] { return pdf_new_dict(ctx, doc, 1); }));
    Buffer data(ctx, call(ctx, [&] {
                    return fz_new_buffer_from_copied_data(
                        ctx, reinterpret_cast<const unsigned char *>(glyph.data()), glyph.size());
                }));
    PdfObject box(ctx, call(ctx, [&] { return pdf_add_stream(ctx, doc, data.get(), nullptr, 0); }));
    call(ctx, [&] { pdf_dict_puts(ctx, procs.get(), "g1", box.get()); });
    PdfObject font(ctx, call(ctx, [&] { return pdf_new_dict(ctx, doc, 8); }));
    call(ctx, [&] {
        pdf_dict_put(ctx, font.get(), PDF_NAME(Type), PDF_NAME(Font));
        pdf_dict_put(ctx, font.get(), PDF_NAME(Subtype), PDF_NAME(Type3));
        // The _drop calls take over the reference to the object just made, so nothing is left to
        // release here.
        pdf_dict_put_drop(ctx, font.get(), PDF_NAME(FontMatrix),
                          pdf_new_matrix(ctx, doc, fz_scale(0.001f, 0.001f)));
        pdf_dict_put_drop(ctx, font.get(), PDF_NAME(FontBBox),
                          pdf_new_rect(ctx, doc, fz_make_rect(0, 0, 600, 700)));
        pdf_dict_put(ctx, font.get(), PDF_NAME(CharProcs), procs.get());
        // Code 1 leads to the glyph "g1", which is no standard glyph name, and the font gets no
        // ToUnicode entry. A reader therefore has nothing from which to derive a character.
        pdf_obj *encoding = pdf_dict_put_dict(ctx, font.get(), PDF_NAME(Encoding), 2);
        pdf_obj *differences = pdf_dict_put_array(ctx, encoding, PDF_NAME(Differences), 2);
        pdf_array_push_int(ctx, differences, 1);
        pdf_array_push_name(ctx, differences, "g1");
        pdf_dict_put_int(ctx, font.get(), PDF_NAME(FirstChar), 1);
        pdf_dict_put_int(ctx, font.get(), PDF_NAME(LastChar), 1);
        pdf_array_push_int(ctx, pdf_dict_put_array(ctx, font.get(), PDF_NAME(Widths), 1), 600);
        pdf_dict_put_dict(ctx, font.get(), PDF_NAME(Resources), 0);
    });
    PdfObject resources(ctx, call(ctx, [&] { return pdf_new_dict(ctx, doc, 1); }));
    call(ctx, [&] { pdf_dict_putp(ctx, resources.get(), "Font/F3", font.get()); });
    std::string content = "BT /F3 12 Tf 30 260 Td 22 TL\n";
    // One box is shown for each byte, not each character: "abc" gives three boxes, and so does a
    // single Chinese character in UTF-8.
    for (const std::string &line : lines)
        content += "(" + std::string(line.size(), '\001') + ") Tj T*\n";
    addPage(ctx, doc, pageWidth, pageHeight, resources.get(), content + "ET");
}
} // namespace

// Appends a page of `width` × `height` points drawn by `content`.
void addPage(fz_context *ctx, pdf_document *doc, float width, float height, pdf_obj *resources,
             const std::string &content)
{
    Buffer contents(ctx, call(ctx, [&] {
                        return fz_new_buffer_from_copied_data(
                            ctx, reinterpret_cast<const unsigned char *>(content.data()),
                            content.size());
                    }));
    PdfObject page(ctx, call(ctx, [&] {
                       return pdf_add_page(ctx, doc, fz_make_rect(0, 0, width, height), 0,
                                           resources, contents.get());
                   }));
    // pdf_add_page only makes the page object; it joins the page tree here. An index of -1 puts it
    // last, so the order of calls is the order of pages.
    call(ctx, [&] { pdf_insert_page(ctx, doc, -1, page.get()); });
}

std::vector<int> runesOf(const std::string &text)
{
    std::vector<int> runes;
    // fz_chartorune returns the number of bytes it took, which is at least one even for malformed
    // UTF-8, so the loop always moves on. A NUL inside the string ends the text.
    for (const char *p = text.c_str(); *p;) {
        int rune;
        p += fz_chartorune(&rune, p);
        runes.push_back(rune);
    }
    return runes;
}

Pixmap turnRight(fz_context *ctx, fz_pixmap *pix)
{
    // `pix` must be grey without alpha, since the copy below takes one byte for each pixel.
    const int w = fz_pixmap_width(ctx, pix), h = fz_pixmap_height(ctx, pix);
    Pixmap out(
        ctx, call(ctx, [&] { return fz_new_pixmap(ctx, fz_device_gray(ctx), h, w, nullptr, 0); }));
    const unsigned char *s = fz_pixmap_samples(ctx, pix);
    unsigned char *d = fz_pixmap_samples(ctx, out.get());
    const std::ptrdiff_t from = fz_pixmap_stride(ctx, pix), to = fz_pixmap_stride(ctx, out.get());
    // Row y becomes column h − 1 − y, read downwards. Of a picture 1750 wide and 1250 high, pixel
    // (0, 0) goes to (1249, 0), the top right corner, and the bottom left one to (0, 0).
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            d[std::ptrdiff_t(x) * to + (h - 1 - y)] = s[std::ptrdiff_t(y) * from + x];
    return out;
}

void addImagePage(fz_context *ctx, pdf_document *doc, fz_image *image, float width, float height)
{
    PdfObject ref(ctx, call(ctx, [&] { return pdf_add_image(ctx, doc, image); }));
    PdfObject resources(ctx, call(ctx, [&] { return pdf_new_dict(ctx, doc, 1); }));
    call(ctx, [&] { pdf_dict_putp(ctx, resources.get(), "XObject/Im0", ref.get()); });
    // The image is stretched to the given size whatever its own proportions, so the caller must
    // keep them.
    addPage(ctx, doc, width, height, resources.get(),
            "q " + std::to_string(width) + " 0 0 " + std::to_string(height) +
                " 0 0 cm /Im0 Do Q\n");
}

void writeScanPdf(const std::string &path, const std::vector<ScanPage> &pages)
{
    Context ctx;
    PdfDocument doc = newPdf(ctx);
    // Shared by the pages that hold text alone or nothing. A page with an image builds its own
    // dictionary, so that /Im0 does not turn up in the others.
    PdfObject resources = textResources(ctx, doc.get());
    for (const ScanPage &wanted : pages) {
        switch (wanted.kind) {
        case ScanPage::Text:
            if (wanted.logo) {
                // A photograph of 1 × 0.8 inches in the top right corner.
                const Pixmap logo = photo(ctx, 150, 120);
                FzImage image(ctx, call(ctx, [&] {
                                  return fz_new_image_from_pixmap(ctx, logo.get(), nullptr);
                              }));
                PdfObject ref(
                    ctx, call(ctx, [&] { return pdf_add_image(ctx, doc.get(), image.get()); }));
                PdfObject own = textResources(ctx, doc.get());
                call(ctx, [&] { pdf_dict_putp(ctx, own.get(), "XObject/Im0", ref.get()); });
                // The picture covers x from 340 to 412 and y from 236 to 294, just inside the
                // page's corner.
                addPage(ctx, doc.get(), pageWidth, pageHeight, own.get(),
                        "q 72 0 0 58 340 236 cm /Im0 Do Q\n" + linesContent(wanted.lines));
            } else {
                addTextPage(ctx, doc.get(), resources.get(), wanted.lines);
            }
            break;
        case ScanPage::Blank:
            addTextPage(ctx, doc.get(), resources.get(), {});
            break;
        case ScanPage::Scan:
            // The temporary pixmap lives until the end of this statement, so the pointer from
            // get() holds throughout addScanPage.
            addScanPage(ctx, doc.get(), scanOf(ctx, wanted).get(), wanted.dpi, overScan(wanted));
            break;
        case ScanPage::Photo:
            // The 300 must match the resolution from which photo derives its default size;
            // otherwise the page would not come out at 420 × 300.
            addScanPage(ctx, doc.get(), photo(ctx).get(), 300);
            break;
        case ScanPage::Unmapped:
            addUnmappedPage(ctx, doc.get(), wanted.lines);
            break;
        }
    }
    pdf_write_options options = pdf_default_write_options;
    options.do_compress = 1;
    options.do_compress_images = 1;
    call(ctx, [&] { pdf_save_document(ctx, doc.get(), path.c_str(), &options); });
}

double errorRate(const std::string &truth, const std::string &read)
{
    // Spaces, line breaks, tabs and the ideographic space U+3000 go from both texts, so a
    // different layout costs nothing.
    auto visible = [](const std::string &text) {
        std::vector<int> runes = runesOf(text);
        std::erase_if(runes,
                      [](int c) { return c == ' ' || c == '\n' || c == '\t' || c == 0x3000; });
        return runes;
    };
    const std::vector<int> a = visible(truth), b = visible(read);
    // Two rows of the edit distance table are enough: `previous` holds the cost of turning the
    // first i − 1 characters of `a` into each beginning of `b`, and `current` is filled for i
    // characters.
    std::vector<std::size_t> previous(b.size() + 1), current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        // The cheapest of three ways: drop a true character, accept an extra one that was read, or
        // pair the two, which costs 1 if they differ.
        for (std::size_t j = 1; j <= b.size(); ++j)
            current[j] = std::min(
                {previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] != b[j - 1])});
        std::swap(previous, current);
    }
    // After the last swap the answer is in `previous`. "abc d" read as "abd" is one edit in four
    // characters, 0.25. Many extra characters can take the rate above 1, and for an empty truth it
    // is simply the number of characters read.
    return a.empty() ? double(b.size()) : double(previous[b.size()]) / double(a.size());
}

int blanksBetweenHan(const std::string &text)
{
    const std::vector<int> runes = runesOf(text);
    int found = 0;
    for (std::size_t i = 0; i < runes.size(); ++i) {
        if (!isHan(runes[i]))
            continue;
        std::size_t j = i + 1;
        while (j < runes.size() && runes[j] == ' ')
            ++j;
        // At least one blank and a Han character after it are needed. A run of blanks counts once,
        // and a character may end one place and begin the next, so three characters set apart by
        // blanks give 2. A line break or tab ends the search.
        if (j > i + 1 && j < runes.size() && isHan(runes[j]))
            ++found;
    }
    return found;
}
