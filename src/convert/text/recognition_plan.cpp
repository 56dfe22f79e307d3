// Which pages and parts of pages recognition reads, from the page's
// extracted characters and the images it draws (their places and sizes,
// never their pixels).
#include "convert/text/recognition_plan.h"

#include <algorithm>
#include <cmath>

namespace
{
// An image is a scan of the page when it fills at least this share of it;
// smaller ones (a photograph, a logo, a chart among a page's text) are left
// to the page's text, as before recognition.
constexpr double scanShare = 0.25;
// A page's text is its own, and covers whatever its images show, when it
// has this many lines, or its lines over its scan cover this share of it. A
// page number, a stamp, a header, a copier's line or a short typed comment
// have one to five lines over 0.1 to 2 % of the page; the text layer that
// recognition leaves over a page of text has a line for each of the page's
// lines, and even over a sparse form covers 5 % and more; a page of text
// with a picture among it has lines of its own around the picture.
constexpr int layerLines = 10;
constexpr double layerShare = 0.05;

bool isBlank(int c)
{
    return c == ' ' || c == '\t' || c == 0xA0 || c == 0x3000;
}

// A character whose font gave no Unicode mapping: MuPDF's replacement
// character, private use, or a control character.
bool isUnmapped(int c)
{
    return c == 0xFFFD || (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || c < 0x20 ||
           (c >= 0x7F && c <= 0x9F);
}

double area(fz_rect r)
{
    return fz_is_empty_rect(r) ? 0 : double(r.x1 - r.x0) * (r.y1 - r.y0);
}

// The images a page draws: the largest's pixels, and the one that covers
// most of the page, where and at what resolution.
struct Images {
    int width = 0, height = 0;
    fz_rect largest = fz_empty_rect;
    double largestArea = 0;
    float largestDpi = 0;
};

// A device that only notes the images a page draws and where, without
// decoding them.
struct ImageFinder {
    fz_device super;
    fz_rect page;
    Images found;

    void note(const fz_image *image, fz_matrix ctm)
    {
        const fz_rect where = fz_intersect_rect(fz_transform_rect(fz_unit_rect, ctm), page);
        if (double(image->w) * image->h > double(found.width) * found.height) {
            found.width = image->w;
            found.height = image->h;
        }
        if (area(where) > found.largestArea) {
            found.largestArea = area(where);
            found.largest = where;
            found.largestDpi = float(std::sqrt(double(image->w) * image->h / area(where)) * 72);
        }
    }
    static void fill(fz_context *, fz_device *dev, fz_image *image, fz_matrix ctm, float,
                     fz_color_params)
    {
        reinterpret_cast<ImageFinder *>(dev)->note(image, ctm);
    }
    static void fillMask(fz_context *, fz_device *dev, fz_image *image, fz_matrix ctm,
                         fz_colorspace *, const float *, float, fz_color_params)
    {
        reinterpret_cast<ImageFinder *>(dev)->note(image, ctm);
    }
};

Images imagesOf(fz_context *ctx, fz_page *page, fz_rect bounds)
{
    Device device(ctx, reinterpret_cast<fz_device *>(
                           call(ctx, [&] { return fz_new_derived_device(ctx, ImageFinder); })));
    auto *finder = reinterpret_cast<ImageFinder *>(device.get());
    finder->super.fill_image = ImageFinder::fill;
    finder->super.fill_image_mask = ImageFinder::fillMask;
    finder->page = bounds;
    finder->found = {};
    call(ctx, [&] { fz_run_page(ctx, page, device.get(), fz_identity, nullptr); });
    call(ctx, [&] { fz_close_device(ctx, device.get()); });
    return finder->found;
}
} // namespace

RecognitionPlan planRecognition(fz_context *ctx, fz_page *page, fz_stext_page *extracted)
{
    RecognitionPlan plan;
    int characters = 0, unmapped = 0;
    std::vector<fz_rect> lines;
    for (fz_stext_block *block = extracted->first_block; block; block = block->next) {
        if (block->type != FZ_STEXT_BLOCK_TEXT)
            continue;
        for (fz_stext_line *line = block->u.t.first_line; line; line = line->next) {
            int shown = 0;
            for (fz_stext_char *ch = line->first_char; ch; ch = ch->next)
                if (!isBlank(ch->c)) {
                    ++shown;
                    unmapped += isUnmapped(ch->c);
                }
            characters += shown;
            if (shown)
                lines.push_back(line->bbox);
        }
    }

    const bool unmappedText = characters > 0 && unmapped * 2 >= characters;
    // A page of text is left as it is without a look at its images.
    if (!unmappedText && lines.size() >= std::size_t(layerLines))
        return plan;
    const fz_rect bounds = call(ctx, [&] { return fz_bound_page(ctx, page); });
    const Images images = imagesOf(ctx, page, bounds);
    plan.imageWidth = images.width;
    plan.imageHeight = images.height;
    plan.imageDpi = images.largestDpi;
    if (unmappedText || (characters == 0 && images.largestArea > 0)) {
        plan.kind = RecognitionPlan::Whole;
        return plan;
    }
    if (images.largestArea < scanShare * area(bounds))
        return plan;
    double covered = 0;
    for (const fz_rect &line : lines)
        covered += area(fz_intersect_rect(line, images.largest));
    if (covered >= layerShare * images.largestArea)
        return plan;
    plan.kind = RecognitionPlan::Images;
    plan.covered = std::move(lines);
    return plan;
}
