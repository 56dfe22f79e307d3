// A guard against content that no real document has but that makes MuPDF
// work for minutes: page content encoded with an image codec.
#pragma once

#include "pdf/object.h"

#include <vector>

// Checks, before a page is drawn or its text read, the streams that MuPDF
// runs as content for it: the page's contents, the form XObjects, tiling
// patterns, soft masks and Type 3 glyphs that its resources name (nested ones
// too), and its annotations' appearances. Page content is operators and
// operands; the image codecs (JBIG2Decode, DCTDecode, JPXDecode,
// CCITTFaxDecode) are only ever used for images. A 40 KB JBIG2 stream that
// declares a 100000 × 100000 image decodes to 1.2 GB, which MuPDF would
// otherwise read as content, byte by byte. Streams already checked on earlier
// pages of the same document are not checked again.
class ContentCheck
{
  public:
    explicit ContentCheck(fz_context *ctx) : ctx_(ctx) {}

    // Throws a Failure (damagedPage) naming the page and the codec if the page
    // runs content encoded with an image codec, DamagedError if it nests
    // content deeper than any real page. Pages of other kinds than PDF pass.
    void check(fz_page *page);

  private:
    enum class Kind { Content, Resources };
    struct Step {
        Obj obj;
        Kind kind;
        int depth; // how many forms, patterns or glyphs run it
    };

    void push(const Obj &obj, Kind kind, int depth);
    void content(const Obj &stream, int depth);
    void resources(const Obj &dict, int depth);

    fz_context *ctx_;
    Guard guard_{"forms, patterns and glyphs"};
    std::vector<Step> todo_;
    int page_ = 0;
    std::size_t visitsBefore_ = 0; // objects looked at before this page
};
