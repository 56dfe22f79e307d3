// A new PDF whose stream data can leave memory before it is saved.
#pragma once

#include "pdf/bridge.h"
#include "shared/files.h"

#include <cstdint>
#include <string>

// A new, empty PDF and a hidden temporary file beside `output`. spill()
// appends the data of every stream the document holds in memory to the file
// and lets go of it there: the document then finds those streams in the
// file, and MuPDF reads each back once, when the PDF is saved. Each byte is
// written to the file once. The file is removed when this is destroyed, on
// every path.
class SpilledPdf
{
  public:
    // Throws a Failure (cannotWrite) if the file cannot be made.
    SpilledPdf(fz_context *ctx, const std::string &output);
    ~SpilledPdf();
    SpilledPdf(const SpilledPdf &) = delete;
    SpilledPdf &operator=(const SpilledPdf &) = delete;

    pdf_document *get() const noexcept { return doc_.get(); }

    // Moves the streams held in memory out to the file. Throws a Failure
    // (cannotWrite) if they cannot be written (a full disk).
    void spill();

    // The document, for saving; it reads spilled streams from the file as
    // long as this lives.
    PdfDocument take() noexcept { return std::move(doc_); }

  private:
    void append(const void *data, std::size_t size);

    fz_context *ctx_;
    std::string output_;
    TemporaryFile file_;
    PdfDocument doc_;
    // Closed also when the constructor fails after opening it.
    FileDescriptor fd_;
    std::int64_t offset_ = 0;
};
