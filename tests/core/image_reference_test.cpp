// Images to PDF against the codecs' own decoders: each kind of image written
// with its codec's library in many encodings, and the page it gives drawn
// pixel for pixel against what the same library decodes of the file. Lossless
// kinds must match exactly; photos that go in re-encoded as JPEG data of
// quality 92 may stray within the bound that such a re-encoding keeps to.
#include "convert/conversions.h"
#include "pdf/bridge.h"
#include "pdf/opening.h"
#include "testkit/reference_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace
{
// Page 1 of `pdf` drawn so that each pixel of an image at 96 pixels per inch
// is one pixel: RGBA, premultiplied as MuPDF draws.
ReferencePixels drawnPage(const std::string &pdf)
{
    Context ctx;
    Document doc = openDocument(ctx, pdf);
    Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, doc.get(), 0); }));
    Pixmap pix(ctx, call(ctx, [&] {
                   return fz_new_pixmap_from_page(ctx, page.get(), fz_scale(96 / 72.f, 96 / 72.f),
                                                  fz_device_rgb(ctx), 1);
               }));
    ReferencePixels drawn{fz_pixmap_width(ctx, pix.get()), fz_pixmap_height(ctx, pix.get()), {}};
    const unsigned char *samples = fz_pixmap_samples(ctx, pix.get());
    for (int y = 0; y < drawn.h; ++y)
        drawn.rgba.insert(drawn.rgba.end(), samples + y * fz_pixmap_stride(ctx, pix.get()),
                          samples + y * fz_pixmap_stride(ctx, pix.get()) + drawn.w * 4);
    return drawn;
}
} // namespace

TEST(ImageReference, EveryKindDrawsAsItsCodecDecodesIt)
{
    for (const ReferenceCase &c : referenceCases()) {
        SCOPED_TRACE(c.name);
        if (!c.plain.rgba.empty()) {
            EXPECT_TRUE(c.reference.rgba == c.plain.rgba)
                << "the reference differs from the same picture written plain";
        }
        TempDir dir;
        writeFile(dir / c.name, c.bytes);
        pic2pdf2(dir / "*", 1);
        const ReferencePixels page = drawnPage(dir / "Image.pdf");
        ASSERT_EQ(page.w, c.reference.w);
        ASSERT_EQ(page.h, c.reference.h);
        int worst = 0;
        double total = 0;
        for (std::size_t i = 0; i < page.rgba.size(); i += 4) {
            // The reference premultiplied, as the page is drawn.
            const int alpha = c.reference.rgba[i + 3];
            for (int k = 0; k < 4; ++k) {
                const int want = k == 3 ? alpha : (c.reference.rgba[i + k] * alpha + 127) / 255;
                const int off = std::abs(int(page.rgba[i + k]) - want);
                worst = std::max(worst, off);
                total += off;
            }
        }
        EXPECT_LE(worst, c.most) << "the largest difference of a sample";
        EXPECT_LE(total / double(page.rgba.size()), c.mean) << "the mean difference of a sample";
    }
}
