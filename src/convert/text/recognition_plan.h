// Which pages, and which parts of them, text export has recognition read:
// the images of a page where they show text that the page's own text does
// not cover, and the whole of a page whose text is mostly characters
// without a Unicode mapping.
#pragma once

#include "pdf/bridge.h"

#include <vector>

struct RecognitionPlan {
    enum Kind {
        // The page's own text is all it shows: a page of text, a scan
        // under a text layer (visible or invisible), a page with no image.
        None,
        // The page's images: drawn without the page's text, and read but
        // for the lines that the page's text covers. A scan with a page
        // number, a stamp, a header or a comment.
        Images,
        // The whole page, in place of its extracted text: a scan without
        // any text, or a page whose characters are mostly unmapped.
        Whole,
    } kind = None;
    // The page's largest image: its pixels, and its resolution on the page
    // in pixels per inch (0 if the page draws none).
    int imageWidth = 0, imageHeight = 0;
    float imageDpi = 0;
    // Images: the boxes of the page's lines of text.
    std::vector<fz_rect> covered;
};

// The plan for `page`, whose extracted text is `extracted`; no image is
// decoded. Throws MupdfError if the page cannot be run.
RecognitionPlan planRecognition(fz_context *ctx, fz_page *page, fz_stext_page *extracted);
