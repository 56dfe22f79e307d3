// Writing a PDF document as a new file of its own: only what its trailer
// reaches, the small objects packed into compressed object streams behind a
// cross-reference stream, streams stored without compression deflated, and
// what is the same written once.
#pragma once

#include "pdf/bridge.h"

#include <string>

// Writes `doc` to `path` (created or truncated) as an unencrypted PDF of the
// document's version.
//
// The file holds the objects that the trailer's entries reach (but its
// encryption and cross-reference entries), numbered anew; a reference to an
// object that does not exist or cannot be read becomes null, as do object
// and cross-reference streams of the source. Objects other than streams go
// into object streams behind a cross-reference stream, and the file is then
// of version 1.5 at least; a file whose objects fit into one object stream
// is written with a cross-reference table instead where that is shorter.
// A stream keeps its data and filters as they are; one stored without a
// filter is deflated where that makes it smaller, but for XML metadata,
// which readers outside PDF look for, and data kept in an external file.
//
// Objects equal in value are written once: streams with the same dictionary
// and the same stored data, or, where the dictionary says more than how
// they are stored (fonts, images, colour profiles, forms) and every filter
// compresses any data (deflate, LZW, run length, ASCII), the same decoded
// data; other objects with the same content. References count by what they
// lead to, not by their numbers. Objects whose identity matters are never
// merged: pages and their tree, annotations and their appearance streams,
// form fields, layers, bookmarks, articles, structure elements, signatures
// and the catalog.
//
// Throws MupdfError if MuPDF cannot read a stream's data, DamagedError for
// objects nested deeper than Guard::maxDepth, std::system_error if the file
// cannot be written.
void writePdf(fz_context *ctx, pdf_document *doc, const std::string &path);
