// Opening a document: with MuPDF, then, where MuPDF gives up, through qpdf,
// and with the page tree mended to agree with the page list.
#include "pdf/opening.h"

#include "pdf/file_stream.h"
#include "pdf/object.h"
#include "pdf/page_list.h"
#include "pdf/qpdf_repair.h"
#include "shared/failure.h"
#include "shared/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

using Kind = Failure::Kind;

// Mends the page tree of `doc`, if it is a PDF, and says whether MuPDF then
// finds its first page. Where it finds no page (the page tree's objects lost
// in a damaged file), qpdf may. A document that is to be changed is read
// whole first (settlePageTree). Throws DamagedError where the tree nests past
// what the page list follows.
static bool firstPageFound(fz_context *ctx, fz_document *doc, Opening opening)
{
    pdf_document *pdf = pdf_document_from_fz_document(ctx, doc);
    if (!pdf)
        return true;
    const int pages =
        opening == Opening::ToChange ? settlePageTree(ctx, pdf) : mendPageTree(ctx, pdf);
    return pages > 0 && call(ctx, [&] { return pdf_lookup_page_obj(ctx, pdf, 0); }) != nullptr;
}

// The object numbers that the object stream `num` of `doc` says it holds.
static std::vector<int> objectStreamNumbers(fz_context *ctx, pdf_document *doc, int num)
{
    std::vector<int> numbers;
    const PdfObject object(ctx, call(ctx, [&] { return pdf_load_object(ctx, doc, num); }));
    const Obj dict(ctx, object.get());
    if (!dict[PDF_NAME(Type)].is(PDF_NAME(ObjStm)))
        return numbers;
    const int count = dict[PDF_NAME(N)].toInt();
    Stream stream(ctx, call(ctx, [&] { return pdf_open_stream_number(ctx, doc, num); }));
    struct Lexer {
        fz_context *ctx;
        pdf_lexbuf buffer;
        explicit Lexer(fz_context *c) : ctx(c) { pdf_lexbuf_init(ctx, &buffer, PDF_LEXBUF_SMALL); }
        ~Lexer() { pdf_lexbuf_fin(ctx, &buffer); }
        bool integer(fz_stream *stm)
        {
            return call(ctx, [&] { return pdf_lex(ctx, stm, &buffer); }) == PDF_TOK_INT;
        }
    } lexer(ctx);
    // Pairs of an object number and where the object starts.
    for (int i = 0; i < count && lexer.integer(stream.get()); ++i) {
        numbers.push_back(int(lexer.buffer.i));
        if (!lexer.integer(stream.get()))
            break;
    }
    return numbers;
}

// Whether MuPDF rebuilt the cross-reference table of `doc` and lost objects
// of the file on the way. Its rebuild makes the table as long as the highest
// number of an object that stands in the file on its own, and passes over the
// objects of object streams numbered past it: where a file packs its last
// objects into an object stream (a linearized file, its first page), a page
// goes missing that every other reader finds, and qpdf finds it. Every object
// of an object stream that the rebuild kept is in the table as one of an
// object stream; a lost one is not, or has had its number given to an object
// made since (a page listed twice, as the page tree was mended).
static bool lostInRebuild(fz_context *ctx, fz_document *doc)
{
    pdf_document *pdf = pdf_document_from_fz_document(ctx, doc);
    if (!pdf || !call(ctx, [&] { return pdf_was_repaired(ctx, pdf); }))
        return false;
    const int length = call(ctx, [&] { return pdf_xref_len(ctx, pdf); });
    const auto held = [&](int num) {
        return num < length &&
               call(ctx, [&] { return pdf_get_xref_entry_no_null(ctx, pdf, num); })->type == 'o';
    };
    for (int num = 1; num < length; ++num) {
        const pdf_xref_entry *entry =
            call(ctx, [&] { return pdf_get_xref_entry_no_null(ctx, pdf, num); });
        if (entry->type != 'n' || !entry->stm_ofs)
            continue;
        try {
            for (int object : objectStreamNumbers(ctx, pdf, num))
                if (object > 0 && !held(object))
                    return true;
        } catch (const MupdfError &e) {
            if (e.code() == FZ_ERROR_MEMORY || e.code() == FZ_ERROR_ABORT)
                throw;
        }
    }
    return false;
}

// Why `path` cannot be opened, now that neither MuPDF nor qpdf reads it and
// they said `detail`: it cannot be read at all, it is no file or an empty
// one, it is no PDF (no PDF header where one would be), or it is a damaged
// PDF.
static Failure unreadable(const std::string &path, const std::string &detail)
{
    const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status;
    if (file.fd < 0 || fstat(file.fd, &status) != 0)
        return Failure::ofErrno(Kind::cannotOpen, path, errno);
    if (!S_ISREG(status.st_mode))
        return Failure(Kind::notAFile, path, {}, {std::to_string(status.st_mode & S_IFMT)});
    if (status.st_size == 0)
        return Failure(Kind::emptyFile, path);
    char start[1024];
    const ssize_t n = pread(file.fd, start, sizeof start, 0);
    if (n >= 0 && std::string_view(start, std::size_t(n)).find("%PDF-") == std::string_view::npos)
        return Failure(Kind::notPdf, path, detail);
    return Failure(Kind::damaged, path, detail);
}

// `path` as qpdf reads and writes it back, opened by MuPDF from memory; none
// if it is not a file for qpdf. Throws as repairedPdf, and if MuPDF finds no
// page in qpdf's copy either.
static Document openRepaired(fz_context *ctx, const std::string &path, Opening opening)
{
    Buffer repaired = repairedPdf(ctx, path);
    if (!repaired)
        return {};
    // The document keeps the stream, and the stream the buffer.
    Stream stream(ctx, call(ctx, [&] { return fz_open_buffer(ctx, repaired.get()); }));
    Document doc(ctx,
                 call(ctx, [&] { return fz_open_document_with_stream(ctx, "pdf", stream.get()); }));
    if (!firstPageFound(ctx, doc.get(), opening))
        throw std::runtime_error("qpdf's copy has no page either");
    return doc;
}

// `path` through qpdf, where MuPDF could not open it and refused it with
// `refusal`: a file that qpdf cannot open either is refused so (a damaged
// one or one that is no PDF with qpdf's message after MuPDF's); one whose
// user password is set as locked. A missing qpdf module, or qpdf's memory
// running short, is told as it is.
static Document openRepaired(fz_context *ctx, const std::string &path, Opening opening,
                             const Failure &refusal)
{
    Document doc;
    try {
        doc = openRepaired(ctx, path, opening);
    } catch (const NeedsPassword &) {
        throw Failure(Kind::locked, path);
    } catch (const Failure &) {
        throw;
    } catch (const std::runtime_error &e) {
        if (refusal.kind() != Kind::damaged && refusal.kind() != Kind::notPdf)
            throw refusal;
        throw Failure(refusal.kind(), path, refusal.detail() + "; " + e.what());
    }
    if (!doc)
        throw refusal;
    return doc;
}

// Opens a document through `open`, which makes the one MuPDF call that opens
// `path`. A PDF that MuPDF cannot open, cannot open with the empty password,
// finds no page in, or loses objects of in its rebuild is handed to qpdf. A
// failure names the file; a document that needs a password is refused, since
// its content could not be read, and so is one whose page tree cannot be
// mended, where qpdf cannot read it either.
template <typename Open>
static Document opened(fz_context *ctx, const std::string &path, Opening opening, Open open)
{
    if (path.empty())
        throw Failure(Kind::noFile);
    Document doc;
    try {
        doc = Document(ctx, call(ctx, open));
    } catch (const MupdfError &e) {
        if (e.code() == FZ_ERROR_MEMORY || e.code() == FZ_ERROR_ABORT)
            throw;
        return openRepaired(ctx, path, opening, unreadable(path, e.what()));
    }
    if (call(ctx, [&] { return fz_needs_password(ctx, doc.get()); }) &&
        !call(ctx, [&] { return fz_authenticate_password(ctx, doc.get(), ""); })) {
        doc.reset();
        return openRepaired(ctx, path, opening, Failure(Kind::locked, path));
    }
    std::optional<Failure> unmended;
    bool found = false;
    try {
        found = firstPageFound(ctx, doc.get(), opening);
    } catch (const MupdfError &e) {
        if (e.code() == FZ_ERROR_MEMORY || e.code() == FZ_ERROR_ABORT)
            throw;
        unmended.emplace(Kind::damaged, path, e.what());
    } catch (const std::runtime_error &e) {
        unmended.emplace(Kind::damaged, path, e.what());
    }
    if (!found || lostInRebuild(ctx, doc.get())) {
        // Where qpdf cannot read it either, MuPDF's reading stands: one
        // without pages is refused as usual.
        try {
            if (Document repaired = openRepaired(ctx, path, opening))
                return repaired;
        } catch (const std::runtime_error &) {
        }
        // MuPDF would page a tree that cannot be mended by its counts.
        if (unmended)
            throw *unmended;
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
            return opened(ctx, path, Opening::ToRead, [&] {
                return fz_open_document_with_stream(ctx, path.c_str(), stream.get());
            });
    return opened(ctx, path, Opening::ToRead, [&] { return fz_open_document(ctx, path.c_str()); });
}

PdfDocument openPdf(fz_context *ctx, const std::string &path, Opening opening)
{
    // Copying pages reads many small objects from all over the file: they
    // are read through a buffer that spares most seeks and reads, without
    // holding the file in memory.
    Document doc;
    if (Stream stream = openBuffered(ctx, path)) {
        doc = opened(ctx, path, opening,
                     [&] { return fz_open_document_with_stream(ctx, path.c_str(), stream.get()); });
    } else {
        doc = opened(ctx, path, opening, [&] { return fz_open_document(ctx, path.c_str()); });
    }
    if (!pdf_document_from_fz_document(ctx, doc.get()))
        throw Failure(Kind::notPdf, path);
    // A pdf_document is an fz_document; the handle just changes its type.
    return PdfDocument(ctx, pdf_document_from_fz_document(ctx, doc.release()));
}

static int nonEmpty(int count, const std::string &path)
{
    if (count <= 0)
        throw Failure(Kind::noPages, path);
    return count;
}

int requirePages(fz_context *ctx, fz_document *doc, const std::string &path)
{
    // A PDF's pages are those of its page list, whatever its tree counts.
    if (pdf_document *pdf = pdf_document_from_fz_document(ctx, doc))
        return requirePages(ctx, pdf, path);
    return nonEmpty(countPages(ctx, doc), path);
}

int requirePages(fz_context *ctx, pdf_document *doc, const std::string &path)
{
    return nonEmpty(countPages(ctx, doc), path);
}
