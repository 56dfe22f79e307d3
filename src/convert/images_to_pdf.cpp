// Images to PDF: every entry of a folder, in code-point order of its name,
// opened as a document and its pages gathered into one new PDF in the folder.
#include "convert/conversions.h"

#include "shared/files.h"
#include "shared/messages.h"
#include "shared/mupdf.h"

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <vector>

// The folder's entries whose names do not begin with ".", each as folder +
// name, sorted by code point (byte order of UTF-8 is code-point order). A
// folder that cannot be read has no entries.
static std::vector<std::string> listEntries(const std::string &folder)
{
    std::vector<std::string> entries;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder.empty() ? "." : folder.c_str()),
                                             closedir);
    if (!dir)
        return entries;
    while (const dirent *entry = readdir(dir.get())) {
        if (entry->d_name[0] != '.')
            entries.push_back(folder + entry->d_name);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Turns any document MuPDF reads into a PDF held in memory, page by page.
static PdfDocument toPdf(fz_context *ctx, fz_document *doc)
{
    Buffer buffer(ctx, call(ctx, [&] { return fz_new_buffer(ctx, 1024); }));
    {
        // The writer owns the output from the moment it is handed over.
        fz_output *out = call(ctx, [&] { return fz_new_output_with_buffer(ctx, buffer.get()); });
        DocumentWriter writer(ctx, call(ctx, [&] {
                                  return fz_new_pdf_writer_with_output(ctx, out, "compress-images");
                              }));
        const int count = countPages(ctx, doc);
        for (int index = 0; index < count; ++index) {
            Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, doc, index); }));
            const fz_rect bounds = call(ctx, [&] { return fz_bound_page(ctx, page.get()); });
            fz_device *device =
                call(ctx, [&] { return fz_begin_page(ctx, writer.get(), bounds); });
            call(ctx, [&] { fz_run_page(ctx, page.get(), device, fz_identity, nullptr); });
            call(ctx, [&] { fz_end_page(ctx, writer.get()); });
        }
        call(ctx, [&] { fz_close_document_writer(ctx, writer.get()); });
    }
    Stream stream(ctx, call(ctx, [&] { return fz_open_buffer(ctx, buffer.get()); }));
    Document pdf(ctx, call(ctx, [&] { return fz_open_document_with_stream(ctx, "pdf", stream.get()); }));
    return PdfDocument(ctx, pdf_document_from_fz_document(ctx, pdf.release()));
}

std::string pic2pdf2(const std::string &doc1)
{
    const std::string base = dropLastCharacter(doc1);
    const std::string out = base + "Image.pdf";
    Context ctx;
    PdfDocument dst = newPdf(ctx);
    int total = 0;
    for (const std::string &entry : listEntries(base)) {
        Document doc = openDocument(ctx, entry);
        // A PDF's pages are taken as they are; anything else is converted.
        PdfDocument pdf = pdf_document_from_fz_document(ctx, doc.get())
                              ? PdfDocument(ctx, pdf_document_from_fz_document(ctx, doc.release()))
                              : toPdf(ctx, doc.get());
        const int count = requirePages(ctx, pdf.get(), entry);
        insertPages(ctx, dst.get(), total, pdf.get(), 0, count - 1);
        total += count;
    }
    savePdf(ctx, dst.get(), out, total);
    return savedAt(out, true);
}
