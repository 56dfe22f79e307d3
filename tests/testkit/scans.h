// Scanned pages for tests of text export's recognition, made from known
// text; the benchmark's scans are made with the same pieces.
#pragma once

#include "pdf/bridge.h"

#include <string>
#include <vector>

// One page of writeScanPdf, 420 × 300 points (turned, 300 × 420).
struct ScanPage {
    enum Kind {
        Text,     // the lines as text
        Scan,     // a grey image of the lines, and only that unless told below
        Photo,    // only a photograph-like grey image full of small blobs
        Blank,    // nothing
        Unmapped, // the lines in a font whose characters have no Unicode
    } kind;
    // Text and Scan: lines of ASCII, shown in Helvetica, or of Chinese, in a
    // CJK font.
    std::vector<std::string> lines = {};
    // Scan: turned this many quarters to the right, on a page turned alike.
    int quarterTurns = 0;
    // Scan: its resolution in pixels per inch.
    float dpi = 300;
    // Scan: the lines as text over the image as well, where the image shows
    // them: invisible (as recognition leaves them) or visible.
    enum Layer { NoLayer, Invisible, Visible } layer = NoLayer;
    // Scan: a line of text in Helvetica over the image at the page's top,
    // and one at its foot (a header, a page number); Text: a small photograph
    // beside the lines if `logo`.
    std::string header = {}, footer = {};
    bool logo = false;
};

void writeScanPdf(const std::string &path, const std::vector<ScanPage> &pages);

// The edit distance between `truth` and `read`, white space left out of
// both, over the length of `truth`: recognition's character error rate.
double errorRate(const std::string &truth, const std::string &read);

// The number of places in `text` where two Han characters on one line have
// only blanks between them.
int blanksBetweenHan(const std::string &text);

// The code points of UTF-8 text.
std::vector<int> runesOf(const std::string &text);

// Appends a page of `width` × `height` points drawn by `content`.
void addPage(fz_context *ctx, pdf_document *doc, float width, float height, pdf_obj *resources,
             const std::string &content);

// The grey pixmap turned a quarter to the right.
Pixmap turnRight(fz_context *ctx, fz_pixmap *pix);

// Appends a page of `width` × `height` points that `image` fills, and shows
// nothing else.
void addImagePage(fz_context *ctx, pdf_document *doc, fz_image *image, float width, float height);
