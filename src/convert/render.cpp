// Pages to PNG images: each page of a range rendered at 2.5 times its size
// with an alpha channel, one PNG file per page.
#include "convert/conversions.h"

#include "shared/files.h"
#include "shared/messages.h"
#include "shared/mupdf.h"

#include <stdexcept>

// 180 pixels per inch of the page at 72 points to the inch.
static constexpr float zoom = 100.0f / 40.0f;

std::string PDF_Pic(const std::string &doc, int from_page, int to_page)
{
    const std::string base = outputBase(doc);
    Context ctx;
    Document document = openDocument(ctx, doc);
    const fz_matrix scale = fz_pre_rotate(fz_scale(zoom, zoom), 0);
    const int count = from_page <= to_page ? requirePages(ctx, document.get(), doc) : 0;
    for (int index = from_page - 1; index <= to_page - 1; ++index) {
        if (index < 0 || index >= count)
            throw std::out_of_range("page " + std::to_string(index + 1) +
                                    " is not in the document, which has " +
                                    std::to_string(count) + " pages");
        Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, document.get(), index); }));
        Pixmap image(ctx, call(ctx, [&] {
                         return fz_new_pixmap_from_page(ctx, page.get(), scale,
                                                        fz_device_rgb(ctx), 1);
                     }));
        page.reset();
        replaceFile(base + "第" + std::to_string(index + 1) + "页.png",
                    [&](const std::string &temporary) {
                        call(ctx, [&] { fz_save_pixmap_as_png(ctx, image.get(), temporary.c_str()); });
                    });
    }
    return renderDone;
}
