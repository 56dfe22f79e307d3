// Saving a new PDF: the check of what it would keep, the atomic write, and
// the read-back that proves MuPDF alone finds its pages.
#include "pdf/saving.h"

#include "pdf/page_list.h"
#include "pdf/reachable.h"
#include "pdf/writer.h"
#include "shared/budget.h"
#include "shared/failure.h"
#include "shared/files.h"

#include <string>
#include <unordered_set>

using Kind = Failure::Kind;

void checkForSaving(fz_context *ctx, pdf_document *doc)
{
    std::unordered_set<int> inTree;
    for (pdf_obj *page : pageObjects(ctx, doc))
        inTree.insert(pdf_to_num(ctx, page));
    int stray = 0;
    walkReachable(ctx, doc, [&](int num, pdf_obj *object) {
        if (!stray && !inTree.contains(num) && isTreePage(ctx, object))
            stray = num;
        return true;
    });
    if (stray)
        throw Failure(Kind::unsoundOutput, {},
                      "the new PDF would keep a page that is not one of its own (object " +
                          std::to_string(stray) + ")");
}

void savePdf(fz_context *ctx, PdfDocument doc, const std::string &path, int expectedPages)
{
    requireWholeWork(ctx);
    const int pages = countPages(ctx, doc.get());
    if (pages == 0)
        throw Failure(Kind::unsoundOutput, {}, "the new PDF would have no pages");
    if (pages != expectedPages)
        throw Failure(Kind::unsoundOutput, {},
                      "only " + std::to_string(pages) + " of " + std::to_string(expectedPages) +
                          " pages could be copied");
    replaceFile(path, [&](const std::string &temporary) {
        // Like every new PDF the program makes, the file is unencrypted: only
        // documents that open without a password get here.
        writePdf(ctx, doc.get(), temporary);
        doc.reset();
        // Read the file back before it replaces anything: MuPDF alone, which
        // is all that another reader has, must find the pages in its tree.
        Document saved(ctx, call(ctx, [&] { return fz_open_document(ctx, temporary.c_str()); }));
        pdf_document *pdf = pdf_document_from_fz_document(ctx, saved.get());
        if (!pdf || pdf_was_repaired(ctx, pdf) || countPages(ctx, pdf) != expectedPages ||
            !pageTreeSound(ctx, pdf))
            throw Failure(Kind::unsoundOutput, {}, "the new PDF could not be read back");
        // MuPDF may have left out what it had no memory for.
        if (memoryRanOut(ctx))
            throw OutOfMemory(ranOutWriting(path, freeMemory()));
    });
}
