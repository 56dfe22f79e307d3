// The second reader: qpdf, for the PDF files that MuPDF cannot open or finds
// no page in. qpdf reads the file with its recovery on and writes it back,
// decrypted, as a plain PDF held in memory, which MuPDF then opens. qpdf is
// in a module of its own, opened the first time a file needs it.
#pragma once

#include "pdf/bridge.h"

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

// The file opens only with a password other than the empty one: its open
// (user) password is set.
class NeedsPassword : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// Receives the bytes that qpdf writes, in order.
using QpdfSink = std::function<void(const unsigned char *data, std::size_t length)>;

// Reads the PDF at `path` with qpdf, its recovery on and the empty password
// tried as the user and the owner password, and writes it back to `sink` as a
// plain PDF: decrypted, object streams kept as they were, stream data copied
// as it is. Goes on only if the file is not encrypted or its user password
// is empty. qpdf holds every object of the file in memory, and decodes its
// cross-reference and object streams whole: what it allocates is held under
// `memoryLimit` bytes (HeapLimit), and a file that would need more is
// refused, however its bytes are arranged. Throws NeedsPassword if the user
// password is set; std::runtime_error with qpdf's message if qpdf cannot read
// or write the file or finds no page in it; a Failure if it would need more
// memory (repairTooLarge) or if the qpdf module cannot be loaded
// (moduleMissing). What `sink` throws is passed on as it is.
void rewriteThroughQpdf(const std::string &path, std::size_t memoryLimit, const QpdfSink &sink);

// The PDF at `path` as qpdf reads it, written back as a plain PDF into a
// buffer of `ctx`, so that it counts under the operation's memory ceiling.
// qpdf itself may take 256 times the file's size and 64 MiB more, and no
// more than half the memory ceiling. Goes on only if
// the file is not encrypted or its user password is empty. None if the file
// is not meant as a PDF. Throws as rewriteThroughQpdf; MupdfError if the
// buffer cannot grow.
Buffer repairedPdf(fz_context *ctx, const std::string &path);

// While one lives, what qpdf writes for each file it repairs is kept, and
// opening the same file again, unchanged, takes a copy of that instead of
// another pass: the threads of text export each open the document for
// themselves. What is kept, about the size of each file, is outside the
// memory ceiling, as qpdf's own memory is, and goes with the last one.
class RepairedCopies
{
  public:
    RepairedCopies();
    ~RepairedCopies();
    RepairedCopies(const RepairedCopies &) = delete;
    RepairedCopies &operator=(const RepairedCopies &) = delete;
};

// How many files qpdf has read and written back in this process.
std::size_t qpdfPasses();
