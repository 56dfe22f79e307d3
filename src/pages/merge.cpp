// Merge joins two PDFs, all pages of the first and then all of the second.
#include "pages/page_ops.h"

#include "pdf/bridge.h"
#include "pdf/opening.h"
#include "pdf/page_copy.h"
#include "pdf/saving.h"
#include "pdf/spilled_pdf.h"
#include "shared/files.h"
#include "shared/messages.h"

std::string merge(const std::string &doc1, const std::string &doc2)
{
    const std::string out = outputBase(doc1) + "(合并).pdf";
    Context ctx;
    PdfDocument first = openPdf(ctx, doc1);
    PdfDocument second = openPdf(ctx, doc2);
    const int firstCount = requirePages(ctx, first.get(), doc1);
    const int secondCount = requirePages(ctx, second.get(), doc2);
    SpilledPdf dst(ctx, out);
    startAtLowestVersion(dst.get());
    // Each source gets a graft map of its own; the second goes in first, then
    // the first in front of it. Form fields of the second that have the name
    // of a field of the first are renamed, so the two forms stay apart. The
    // new PDF holds copies of all it takes, so each source is let go of once
    // copied, and the data copied from the second leaves memory before the
    // first is copied: memory holds one source's data, not both.
    insertPages(ctx, dst.get(), 0, second.get(), 0, secondCount - 1);
    second.reset();
    dst.spill();
    insertPages(ctx, dst.get(), 0, first.get(), 0, firstCount - 1, FieldNameClash::RenameExisting);
    first.reset();
    checkForSaving(ctx, dst.get());
    savePdf(ctx, dst.take(), out, firstCount + secondCount);
    return savedAt(out, false);
}
