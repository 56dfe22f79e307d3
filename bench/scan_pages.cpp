// Scanned pages made from known text: laid out line by line, drawn by MuPDF
// into a grey pixmap, roughened as the kind of scan asks, and put into a PDF.
#include "scan_pages.h"

#include "corpus_common.h"
#include "pdf/bridge.h"
#include "testkit/scans.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace
{
// Turns known texts into pages of images and keeps the text those pages show. PageWriter breaks
// the texts into lines and gathers a page's glyphs in one fz_text, adding the same characters to
// `truth` in the same step. Each time a page is full it calls back into writeScanDocument(), which
// draws the glyphs, roughens them for the kind of scan and adds the image to the PDF. Layout works
// in points with y growing downwards; draw() is where points become pixels.
constexpr float pageWidth = 595, pageHeight = 842, margin = 64, columnGap = 24;
const char *const cjkFonts = "/usr/share/fonts/opentype/noto/";

// Copies share the same fz_font and nothing here frees it; writeScanDocument() drops each font
// once, through its Drop guard.
struct Font {
    fz_font *font = nullptr;
    float size = 0;
};

struct Fonts {
    Font title, body;
    float spacing = 0;      // from baseline to baseline, in font sizes
    float paragraphGap = 0; // added between paragraphs
    float indent = 0;       // of a paragraph's first line
};

// The curly double quotes count as Chinese, so breakUnits() may break beside them and paragraph()
// indents a paragraph that holds one.
bool isCjk(int c)
{
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFF00 && c <= 0xFFEF) || c == 0x201C || c == 0x201D;
}

// A line must not end with one of these, so breakUnits() keeps the next character in the same
// unit.
bool opensPhrase(int c)
{
    return c == 0x201C || c == 0xFF08 || c == 0x300A;
}
// A line must not begin with one of these, so breakUnits() leaves them in the unit before.
bool closesPhrase(int c)
{
    for (int p : {0xFF0C, 0x3002, 0x3001, 0xFF1B, 0xFF1A, 0xFF1F, 0xFF01, 0x201D, 0xFF09, 0x300B})
        if (c == p)
            return true;
    return false;
}

// The pieces that a line may not break within: a Latin word with the blank
// after it, or one Chinese character, its punctuation held to it.
std::vector<std::vector<int>> breakUnits(const std::vector<int> &text)
{
    std::vector<std::vector<int>> units;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int c = text[i];
        // The first character has to open a unit, as there is no previous one to look at. No unit
        // is ever empty, so back().back() is valid below.
        bool start = units.empty();
        if (!start) {
            const int previous = units.back().back();
            // Blanks stay with the unit before them. "3月15日" gives "3", "月", "15", "日", because a
            // break is allowed on both sides of a Chinese character but not between digits; "（节选）"
            // gives "（节" and "选）".
            start = (previous == ' ' && c != ' ') ||
                    ((isCjk(c) || isCjk(previous)) && previous != ' ' && c != ' ' &&
                     !closesPhrase(c) && !opensPhrase(previous));
        }
        if (start)
            units.emplace_back();
        units.back().push_back(c);
    }
    return units;
}

float advance(fz_context *ctx, const Font &font, int c)
{
    // The advance is for a font of size 1, so multiplying by the size gives points.
    const int glyph = fz_encode_character(ctx, font.font, c);
    return call(ctx, [&] { return fz_advance_glyph(ctx, font.font, glyph, 0); }) * font.size;
}

class PageWriter
{
  public:
    // `fonts` is kept by reference and must outlive the writer. The text area is 595 - 2 * 64 =
    // 467 points wide; two columns get (467 - 24) / 2 = 221.5 each, the second starting at 64 +
    // 245.5 = 309.5 and ending at the right margin, 531.
    PageWriter(fz_context *ctx, Layout layout, const Fonts &fonts) : ctx_(ctx), fonts_(fonts)
    {
        const float width = pageWidth - 2 * margin;
        if (layout == Layout::OneColumn)
            columns_ = {{margin, width}};
        else
            columns_ = {{margin, (width - columnGap) / 2},
                        {margin + (width + columnGap) / 2, (width - columnGap) / 2}};
    }

    // Lays out the texts from the start, one after the other and again, until
    // `pages` pages are full; calls `page(text)` with each page's text drawn.
    template <typename F> void write(const std::vector<std::string> &texts, int pages, F page)
    {
        // `texts` must not be empty, since its size is the divisor below. With `pages` at zero or
        // less nothing is drawn and `truth` stays empty.
        pages_ = pages;
        for (std::size_t k = 0; pages_ > 0; ++k) {
            const std::vector<std::string> &lines = splitLines(texts[k % texts.size()]);
            paragraph(runesOf(lines[0]), fonts_.title, true, page);
            y_ += fonts_.paragraphGap + fonts_.body.size * 0.8f;
            for (std::size_t p = 1; p < lines.size() && pages_ > 0; ++p) {
                paragraph(runesOf(lines[p]), fonts_.body, false, page);
                y_ += fonts_.paragraphGap;
            }
            y_ += fonts_.body.size * 1.5f;
        }
    }

    // Complete once write() has returned. Two columns follow one another, left before right, and
    // paragraph ends are not marked.
    std::string truth;

  private:
    // Gives at least one element, even for an empty text, so write() may take lines[0] as the
    // title.
    static std::vector<std::string> splitLines(const std::string &text)
    {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        lines.push_back(text.substr(start));
        return lines;
    }

    // Fills lines greedily: units are gathered until the next one would pass the column's edge,
    // then the line is set and that unit begins the next. An empty text sets no line.
    template <typename F>
    void paragraph(const std::vector<int> &text, const Font &font, bool centred, F page)
    {
        const bool chinese = std::any_of(text.begin(), text.end(), isCjk);
        float indent = chinese && !centred ? fonts_.indent : 0;
        std::vector<int> current;
        float width = 0;
        for (const std::vector<int> &unit : breakUnits(text)) {
            float unitWidth = 0, ink = 0;
            for (int c : unit) {
                unitWidth += advance(ctx_, font, c);
                // `ink` ends at the last character that is not a blank, so a word still fits when
                // just the blank after it would cross the edge.
                if (c != ' ')
                    ink = unitWidth;
            }
            // A unit wider than the column gets a line of its own and runs over the edge; without
            // the test for an empty line, a blank line would be set before it.
            if (!current.empty() && indent + width + ink > column().second) {
                line(current, font, centred, page, indent);
                // line() may just have finished the last page; the rest of the paragraph is then
                // left out of both the pages and `truth`.
                if (pages_ == 0)
                    return;
                current.clear();
                width = 0;
                indent = 0;
            }
            current.insert(current.end(), unit.begin(), unit.end());
            width += unitWidth;
        }
        if (!current.empty())
            line(current, font, centred, page, indent);
    }

    const std::pair<float, float> &column() const { return columns_[column_]; }

    // Takes the text by value because it strips the trailing blanks, which would otherwise push a
    // centred line to the left and end up in `truth`.
    template <typename F>
    void line(std::vector<int> text, const Font &font, bool centred, F page, float indent = 0)
    {
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        if (pages_ == 0)
            return;
        if (!text_)
            text_ = Text(ctx_, call(ctx_, [&] { return fz_new_text(ctx_); }));
        if (y_ == 0)
            y_ = margin + font.size * fonts_.spacing;
        float x = column().first + indent;
        if (centred) {
            float width = 0;
            for (int c : text)
                width += advance(ctx_, font, c);
            x = column().first + (column().second - width) / 2;
        }
        for (int c : text) {
            const int glyph = fz_encode_character(ctx_, font.font, c);
            // Glyph outlines have y upwards while the page has it downwards, hence the negative
            // vertical scale.
            const fz_matrix trm = fz_make_matrix(font.size, 0, 0, -font.size, x, y_);
            call(ctx_, [&] {
                fz_show_glyph(ctx_, text_.get(), font.font, trm, glyph, c, 0, 0, FZ_BIDI_LTR,
                              FZ_LANG_UNSET);
            });
            x += advance(ctx_, font, c);
            char bytes[8];
            // fz_runetochar() writes UTF-8 without a terminating zero and returns its length, so
            // just that many bytes are appended.
            truth.append(bytes, fz_runetochar(bytes, c));
        }
        truth += '\n';
        y_ += font.size * fonts_.spacing;
        if (y_ > pageHeight - margin) {
            y_ = 0;
            // The page is handed over once its last column is full, and before the text is
            // dropped, as the callback borrows the pointer. `column_` returns to 0 here, which
            // keeps column() in range.
            if (++column_ == columns_.size()) {
                column_ = 0;
                page(text_.get());
                text_.reset();
                --pages_;
            }
        }
    }

    static void dropText(fz_context *ctx, fz_text *text) { fz_drop_text(ctx, text); }
    using Text = Handle<fz_text, dropText>;
    fz_context *ctx_;
    const Fonts &fonts_;
    std::vector<std::pair<float, float>> columns_; // left edge, width
    std::size_t column_ = 0;
    float y_ = 0;
    int pages_ = 0;
    Text text_;
};

Font loadFont(fz_context *ctx, const std::string &file, float size)
{
    Font font{nullptr, size};
    // A name with a slash is a font file; one without is one of the fonts built into MuPDF.
    if (file.find('/') == std::string::npos)
        font.font = call(ctx, [&] { return fz_new_base14_font(ctx, file.c_str()); });
    else // the simplified Chinese face of the collection
        font.font =
            call(ctx, [&] { return fz_new_font_from_file(ctx, nullptr, file.c_str(), 2, 0); });
    return font;
}

// The page's text drawn at `dpi` in grey, turned by `degrees` about its centre.
Pixmap draw(fz_context *ctx, fz_text *text, float dpi, float degrees)
{
    const float zoom = dpi / 72;
    // Rounded to whole pixels: at 200 dpi, 595 points are 1652.8, so 1653 pixels wide, and 842
    // points give 2339.
    const int w = int(pageWidth * zoom + 0.5f), h = int(pageHeight * zoom + 0.5f);
    Pixmap pix(
        ctx, call(ctx, [&] { return fz_new_pixmap(ctx, fz_device_gray(ctx), w, h, nullptr, 0); }));
    fz_clear_pixmap_with_value(ctx, pix.get(), 255);
    // fz_concat() applies its left matrix first: the page's centre moves to the origin, the page
    // turns, moves back, and is scaled to pixels last.
    fz_matrix ctm = fz_translate(-pageWidth / 2, -pageHeight / 2);
    ctm = fz_concat(ctm, fz_rotate(degrees));
    ctm = fz_concat(ctm, fz_translate(pageWidth / 2, pageHeight / 2));
    ctm = fz_concat(ctm, fz_scale(zoom, zoom));
    Device device(ctx, call(ctx, [&] { return fz_new_draw_device(ctx, fz_identity, pix.get()); }));
    const float black = 0;
    call(ctx, [&] {
        fz_fill_text(ctx, device.get(), text, ctm, fz_device_gray(ctx), &black, 1,
                     fz_default_color_params);
    });
    // Closing finishes the drawing, so it has to come before anyone reads the pixmap.
    call(ctx, [&] { fz_close_device(ctx, device.get()); });
    return pix;
}

// Uneven paper, ink that is not quite black, a little blur and noise.
void roughen(fz_context *ctx, fz_pixmap *pix, Random &random, float noise)
{
    const int w = fz_pixmap_width(ctx, pix), h = fz_pixmap_height(ctx, pix);
    unsigned char *s = fz_pixmap_samples(ctx, pix);
    const std::ptrdiff_t stride = fz_pixmap_stride(ctx, pix);
    // The blur reads from this copy; in place, it would mix in neighbours that are already
    // roughened.
    std::vector<unsigned char> copy(s, s + stride * h);
    // The outermost pixels lack a full set of neighbours and stay as drawn.
    for (int y = 1; y + 1 < h; ++y)
        for (int x = 1; x + 1 < w; ++x) {
            const unsigned char *c = &copy[y * stride + x];
            // The weights 4, 2 and 1 add up to 16, so an even area keeps its value.
            const int blurred = (4 * c[0] + 2 * (c[-1] + c[1] + c[-stride] + c[stride]) +
                                 c[-stride - 1] + c[-stride + 1] + c[stride - 1] + c[stride + 1]) /
                                16;
            const float paper = 228 + 14 * std::sin(x * 3.1f / w) * std::cos(y * 2.3f / h);
            const float ink = 45;
            // Maps black to 45 and white to the paper's local grey: with paper at 228, a blurred
            // 128 becomes 45 + 183 * 128 / 255, about 137, before the noise. Noise can leave the
            // range of a byte, hence the clamp.
            const float v = ink + (paper - ink) * blurred / 255.0f + noise * random.normal();
            s[y * stride + x] = static_cast<unsigned char>(std::clamp(v, 0.0f, 255.0f));
        }
}

FzImage imageFromBuffer(fz_context *ctx, const std::vector<unsigned char> &bytes)
{
    Buffer buffer(ctx, call(ctx, [&] {
                      return fz_new_buffer_from_copied_data(ctx, bytes.data(), bytes.size());
                  }));
    return FzImage(ctx, call(ctx, [&] { return fz_new_image_from_buffer(ctx, buffer.get()); }));
}

// One bit a pixel from a threshold with a ragged edge, a speck here and
// there, encoded as CCITT group 4 (0 is black).
FzImage faxImage(fz_context *ctx, fz_pixmap *pix, Random &random, int dpi)
{
    const int w = fz_pixmap_width(ctx, pix), h = fz_pixmap_height(ctx, pix);
    const unsigned char *s = fz_pixmap_samples(ctx, pix);
    const std::ptrdiff_t stride = fz_pixmap_stride(ctx, pix);
    const int rowBytes = (w + 7) / 8;
    // Starts all white, so the loop has only black pixels to clear. Rows are padded to whole
    // bytes: 1653 pixels take 207.
    std::vector<unsigned char> bits(std::size_t(rowBytes) * h, 0xff);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool speck = random.below(40000) == 0;
            // Noise decides mainly for the grey pixels at glyph edges, close to 140, which makes
            // the edges ragged. Bits run from the left: x = 10 clears 0x20 in byte 1.
            if (speck || s[y * stride + x] + 30 * random.normal() < 140)
                bits[std::size_t(y) * rowBytes + x / 8] &= ~(0x80 >> (x % 8));
        }
    Buffer data(ctx, call(ctx, [&] { return fz_compress_ccitt_fax_g4(ctx, bits.data(), w, h); }));
    auto *compressed = static_cast<fz_compressed_buffer *>(
        call(ctx, [&] { return fz_calloc(ctx, 1, sizeof(fz_compressed_buffer)); }));
    // The stream carries no description of itself, so these values must match how it was encoded;
    // a negative `k` means group 4.
    compressed->params.type = FZ_IMAGE_FAX;
    compressed->params.u.fax.columns = w;
    compressed->params.u.fax.rows = h;
    compressed->params.u.fax.k = -1;
    compressed->params.u.fax.end_of_block = 1;
    compressed->buffer = data.release();
    return FzImage(ctx, call(ctx, [&] {
                       return fz_new_image_from_compressed_buffer(ctx, w, h, 1, fz_device_gray(ctx),
                                                                  dpi, dpi, 0, 0, nullptr, nullptr,
                                                                  compressed, nullptr);
                   }));
}

} // namespace

std::string writeScanDocument(const std::string &path, Language language, Layout layout,
                              ScanKind kind, int pages)
{
    Context ctx;
    const bool chinese = language == Language::Chinese;
    const bool narrow = layout == Layout::TwoColumns;
    const std::string folder = cjkFonts;
    Fonts fonts;
    fonts.title = loadFont(ctx, chinese ? folder + "NotoSansCJK-Bold.ttc" : "Helvetica-Bold", 16);
    fonts.body = loadFont(ctx, chinese ? folder + "NotoSerifCJK-Regular.ttc" : "Times-Roman",
                          chinese ? (narrow ? 10.5f : 12) : (narrow ? 10 : 11));
    fonts.spacing = chinese ? 1.6f : 1.3f;
    // Chinese paragraphs are told apart by their indent, the others by a gap.
    fonts.paragraphGap = chinese ? 0 : fonts.body.size * 0.5f;
    fonts.indent = 2 * fonts.body.size;
    // Drops both fonts on return or when something below throws. Being declared after `ctx`, it
    // runs while the context still exists.
    struct Drop {
        fz_context *ctx;
        Fonts &fonts;
        ~Drop()
        {
            fz_drop_font(ctx, fonts.title.font);
            fz_drop_font(ctx, fonts.body.font);
        }
    } drop{ctx, fonts};

    PdfDocument doc = newPdf(ctx);
    // The seed depends on the arguments alone, so the same request starts from the same seed: two
    // fax pages in English and one column give 62 + 14 + 3 + 0 = 79.
    Random random(pages * 31 + int(kind) * 7 + int(language) * 3 + int(layout));
    PageWriter writer(ctx, layout, fonts);
    writer.write(scanTexts(language), pages, [&](fz_text *text) {
        FzImage image;
        if (kind == ScanKind::Noisy) {
            Pixmap pix = draw(ctx, text, 200, 0.6f);
            roughen(ctx, pix.get(), random, 14);
            image = imageFromBuffer(ctx, jpeg(fz_pixmap_samples(ctx, pix.get()),
                                              fz_pixmap_width(ctx, pix.get()),
                                              fz_pixmap_height(ctx, pix.get()), 1, 40));
        } else if (kind == ScanKind::Fax) {
            Pixmap pix = draw(ctx, text, 200, 0.3f);
            image = faxImage(ctx, pix.get(), random, 200);
        } else {
            Pixmap pix = draw(ctx, text, 300, 0);
            if (kind == ScanKind::Sideways)
                pix = turnRight(ctx, pix.get());
            image = FzImage(
                ctx, call(ctx, [&] { return fz_new_image_from_pixmap(ctx, pix.get(), nullptr); }));
        }
        // The picture was turned, so the page is 842 wide and 595 high to match.
        const bool turned = kind == ScanKind::Sideways;
        addImagePage(ctx, doc.get(), image.get(), turned ? pageHeight : pageWidth,
                     turned ? pageWidth : pageHeight);
    });
    pdf_write_options options = pdf_default_write_options;
    options.do_compress = 1;
    options.do_compress_images = 1;
    call(ctx, [&] { pdf_save_document(ctx, doc.get(), path.c_str(), &options); });
    return writer.truth;
}
