// qpdf's side of the second reader, apart from the MuPDF bridge: qpdf names
// a class of its own Buffer, as the bridge names its buffer handle, so the
// two cannot be seen from one file.
#pragma once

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
// is empty. Throws NeedsPassword if it is not; std::runtime_error with qpdf's
// message if qpdf cannot read or write the file or finds no page in it, or
// if its object streams, which qpdf decompresses into memory, expand to more
// than `expandedLimit` bytes in all. What `sink` throws is passed on as it is.
void rewriteThroughQpdf(const std::string &path, std::size_t expandedLimit, const QpdfSink &sink);
