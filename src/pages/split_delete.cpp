// Split keeps a range of pages of a PDF in a new PDF; delete pages writes a
// copy of a PDF without a range of pages. The input file is never written.
#include "pages/page_ops.h"

#include "pages/delete_mend.h"

#include "pdf/bridge.h"
#include "pdf/opening.h"
#include "pdf/page_copy.h"
#include "pdf/saving.h"
#include "shared/files.h"
#include "shared/messages.h"

#include <stdexcept>
#include <utility>

// Both commands take the same range: from..to, counted from 1, within the
// document and not reversed. Anything else is refused before any writing.
static void checkRange(int from, int to, int count)
{
    if (from > to)
        throw std::invalid_argument("the first page (" + std::to_string(from) +
                                    ") comes after the last page (" + std::to_string(to) + ")");
    if (from < 1 || to > count)
        throw std::out_of_range("pages " + std::to_string(from) + " to " + std::to_string(to) +
                                " are not all in the document, which has " + std::to_string(count) +
                                " pages");
}

std::string split(const std::string &doc, int from_pa, int to_pa)
{
    const std::string out = outputBase(doc) + "(拆分).pdf";
    Context ctx;
    PdfDocument src = openPdf(ctx, doc);
    checkRange(from_pa, to_pa, requirePages(ctx, src.get(), doc));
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
    checkRange(from_pa, to_pa, count);
    deletePages(ctx, pdf.get(), from_pa - 1, to_pa - 1);
    // The deleted pages' objects stay out of the file, which holds only what
    // its trailer reaches: what was deleted is gone.
    checkForSaving(ctx, pdf.get());
    savePdf(ctx, std::move(pdf), out, count - (to_pa - from_pa + 1));
    return savedAt(out, true);
}
