// Opening a document: with MuPDF, then, where MuPDF gives up, through qpdf,
// and with the page tree mended to agree with the page list.
#include "pdf/opening.h"

#include "pdf/file_stream.h"
#include "pdf/page_list.h"
#include "pdf/qpdf_repair.h"

#include <stdexcept>
#include <string_view>

// Mends the page tree of `doc`, if it is a PDF, and says whether MuPDF then
// finds its first page. Where it finds no page (the page tree's objects lost
// in a damaged file, or nested past what the page list follows), qpdf may.
static bool firstPageFound(fz_context *ctx, fz_document *doc)
{
    pdf_document *pdf = pdf_document_from_fz_document(ctx, doc);
    if (!pdf)
        return true;
    try {
        return mendPageTree(ctx, pdf) > 0 &&
               call(ctx, [&] { return pdf_lookup_page_obj(ctx, pdf, 0); }) != nullptr;
    } catch (const std::runtime_error &) {
        return false;
    }
}

// `path` as qpdf reads and writes it back, opened by MuPDF from memory; none
// if it is not a file for qpdf. Throws as repairedPdf, and if MuPDF finds no
// page in qpdf's copy either.
static Document openRepaired(fz_context *ctx, const std::string &path)
{
    Buffer repaired = repairedPdf(ctx, path);
    if (!repaired)
        return {};
    // The document keeps the stream, and the stream the buffer.
    Stream stream(ctx, call(ctx, [&] { return fz_open_buffer(ctx, repaired.get()); }));
    Document doc(ctx,
                 call(ctx, [&] { return fz_open_document_with_stream(ctx, "pdf", stream.get()); }));
    if (!firstPageFound(ctx, doc.get()))
        throw std::runtime_error("qpdf's copy has no page either");
    return doc;
}

// `path` through qpdf, where MuPDF could not open it and refused it with
// `refusal`: a file that qpdf cannot open either is refused with MuPDF's
// message and qpdf's, one whose user password is set with MuPDF's.
template <typename Refusal>
static Document openRepaired(fz_context *ctx, const std::string &path, const Refusal &refusal)
{
    Document doc;
    try {
        doc = openRepaired(ctx, path);
    } catch (const NeedsPassword &) {
        throw std::runtime_error("cannot open " + path + ": it is protected by a password");
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(std::string(refusal.what()) + "; " + e.what());
    }
    if (!doc)
        throw refusal;
    return doc;
}

// Opens a document through `open`, which makes the one MuPDF call that opens
// `path`. A PDF that MuPDF cannot open, cannot open with the empty password,
// or finds no page in is handed to qpdf. A failure names the file; a
// document that needs a password is refused, since its content could not be
// read.
template <typename Open> static Document opened(fz_context *ctx, const std::string &path, Open open)
{
    if (path.empty())
        throw std::runtime_error("no file was chosen");
    Document doc;
    try {
        doc = Document(ctx, call(ctx, open));
    } catch (const MupdfError &e) {
        if (e.code() == FZ_ERROR_MEMORY || e.code() == FZ_ERROR_ABORT)
            throw;
        // Say which file, unless MuPDF's message does already.
        if (std::string_view(e.what()).find(path) != std::string_view::npos)
            return openRepaired(ctx, path, e);
        return openRepaired(ctx, path,
                            MupdfError(e.code(), "cannot open " + path + ": " + e.what()));
    }
    if (call(ctx, [&] { return fz_needs_password(ctx, doc.get()); }) &&
        !call(ctx, [&] { return fz_authenticate_password(ctx, doc.get(), ""); })) {
        doc.reset();
        return openRepaired(
            ctx, path,
            std::runtime_error("cannot open " + path + ": it is protected by a password"));
    }
    if (!firstPageFound(ctx, doc.get())) {
        // Where qpdf finds no page either, the document is refused as usual.
        try {
            if (Document repaired = openRepaired(ctx, path))
                return repaired;
        } catch (const std::runtime_error &) {
        }
    }
    return doc;
}

Document openDocument(fz_context *ctx, const std::string &path)
{
    // A PDF is read through a buffer that spares most seeks and reads.
    // Other kinds are left to MuPDF, which may need the file's name: a page
    // of HTML finds its images beside it.
    const fz_document_handler *handler =
        call(ctx, [&] { return fz_recognize_document(ctx, path.c_str()); });
    if (handler && handler == call(ctx, [&] { return fz_recognize_document(ctx, ".pdf"); }))
        if (Stream stream = openBuffered(ctx, path))
            return opened(ctx, path, [&] {
                return fz_open_document_with_stream(ctx, path.c_str(), stream.get());
            });
    return opened(ctx, path, [&] { return fz_open_document(ctx, path.c_str()); });
}

PdfDocument openPdf(fz_context *ctx, const std::string &path)
{
    // Copying pages reads many small objects from all over the file: they
    // are read through a buffer that spares most seeks and reads, without
    // holding the file in memory.
    Document doc;
    if (Stream stream = openBuffered(ctx, path)) {
        doc = opened(ctx, path,
                     [&] { return fz_open_document_with_stream(ctx, path.c_str(), stream.get()); });
    } else {
        doc = openDocument(ctx, path);
    }
    if (!pdf_document_from_fz_document(ctx, doc.get()))
        throw std::runtime_error("cannot open " + path + ": it is not a PDF file");
    // A pdf_document is an fz_document; the handle just changes its type.
    return PdfDocument(ctx, pdf_document_from_fz_document(ctx, doc.release()));
}

static int nonEmpty(int count, const std::string &path)
{
    if (count <= 0)
        throw std::runtime_error(path + " has no pages that can be read");
    return count;
}

int requirePages(fz_context *ctx, fz_document *doc, const std::string &path)
{
    return nonEmpty(countPages(ctx, doc), path);
}

int requirePages(fz_context *ctx, pdf_document *doc, const std::string &path)
{
    return nonEmpty(countPages(ctx, doc), path);
}
