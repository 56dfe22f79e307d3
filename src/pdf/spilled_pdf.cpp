// Stream data of a new PDF moved out of memory to a hidden file beside it.
#include "pdf/spilled_pdf.h"

#include "pdf/file_stream.h"
#include "shared/failure.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

SpilledPdf::SpilledPdf(fz_context *ctx, const std::string &output)
    : ctx_(ctx), output_(output), file_(output), doc_(newPdf(ctx)),
      fd_(open(file_.path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC))
{
    if (fd_.fd < 0)
        throw Failure::ofErrno(Failure::Kind::cannotWrite, output, errno);
    // A stream's offset is never 0, which would mean "no stream".
    append("%streams\n", 9);
    // The document reads the streams it no longer holds from the file,
    // through a buffer of 64 KiB: MuPDF's own file stream reads a saved
    // stream a kilobyte at a time (200,000 reads for 200 MB of images).
    Stream stream = openBuffered(ctx, file_.path());
    if (!stream)
        throw Failure::ofErrno(Failure::Kind::cannotWrite, output, errno);
    doc_.get()->file = stream.release();
}

SpilledPdf::~SpilledPdf()
{
    // The document goes before the file it reads.
    doc_.reset();
}

void SpilledPdf::append(const void *data, std::size_t size)
{
    writeAll(fd_.fd, data, size, output_);
    offset_ += std::int64_t(size);
}

// Each stream goes to the end of the file, followed by "endstream" as MuPDF
// expects, and the document's entry for it points there instead of at its
// buffer. Its Length stays as MuPDF set it.
void SpilledPdf::spill()
{
    const int count = call(ctx_, [&] { return pdf_xref_len(ctx_, doc_.get()); });
    for (int num = 1; num < count; ++num) {
        pdf_xref_entry *entry =
            call(ctx_, [&] { return pdf_get_xref_entry_no_null(ctx_, doc_.get(), num); });
        if (!entry->stm_buf)
            continue;
        unsigned char *data = nullptr;
        const std::size_t size = fz_buffer_storage(ctx_, entry->stm_buf, &data);
        const std::int64_t at = offset_;
        append(data, size);
        append("\nendstream\n", 11);
        entry->stm_ofs = at;
        fz_drop_buffer(ctx_, entry->stm_buf);
        entry->stm_buf = nullptr;
    }
}
