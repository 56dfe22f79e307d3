// Split keeps a range of pages of a PDF in a new PDF; delete pages writes a
// copy of a PDF without a range of pages. The input file is never written.
#include "pages/page_ops.h"

#include "pages/delete_mend.h"

#include "pdf/bridge.h"
#include "pdf/opening.h"
#include "pdf/page_copy.h"
#include "pdf/saving.h"
#include "shared/failure.h"
#include "shared/files.h"
#include "shared/messages.h"

#include <utility>

// Both commands take the same range: from..to, counted from 1, within the
// document `doc` and not reversed. Anything else is refused before any
// writing.
static void checkRange(const std::string &doc, int from, int to, int count)
{
    using Kind = Failure::Kind;
    if (from > to)
        throw Failure(Kind::pagesReversed, doc, {}, {std::to_string(from), std::to_string(to)});
    if (from < 1 || to > count)
        throw Failure(Kind::pagesOutside, doc, {},
                      {std::to_string(from), std::to_string(to), std::to_string(count)});
}

std::string split(const std::string &doc, int from_pa, int to_pa)
{
    const std::string out = outputBase(doc) + "(拆分).pdf";
    Context ctx;
    PdfDocument src = openPdf(ctx, doc);
    checkRange(doc, from_pa, to_pa, requirePages(ctx, src.get(), doc));
    PdfDocument dst = newPdf(ctx);
    startAtLowestVersion(dst.get());
    insertPages(ctx, dst.get(), 0, src.get(), from_pa - 1, to_pa - 1);
    // The new PDF holds copies of all it takes: the source goes before saving.
    src.reset();
    checkForSaving(ctx, dst.get());
    savePdf(ctx, std::move(dst), out, to_pa - from_pa + 1);
    return savedAt(out, true);
}

std::string delete_(const std::string &doc, int from_pa, int to_pa)
{
    const std::string out = outputBase(doc) + "(new).pdf";
    Context ctx;
    // The document is changed and saved: any repair MuPDF makes of it comes
    // as it is opened, before the changes that it would undo.
    PdfDocument pdf = openPdf(ctx, doc, Opening::ToChange);
    const int count = requirePages(ctx, pdf.get(), doc);
    checkRange(doc, from_pa, to_pa, count);
    if (from_pa == 1 && to_pa == count)
        throw Failure(Failure::Kind::deletesAll, doc, {}, {std::to_string(count)});
    deletePages(ctx, pdf.get(), from_pa - 1, to_pa - 1);
    // The deleted pages' objects stay out of the file, which holds only what
    // its trailer reaches: what was deleted is gone.
    checkForSaving(ctx, pdf.get());
    savePdf(ctx, std::move(pdf), out, count - (to_pa - from_pa + 1));
    return savedAt(out, true);
}
