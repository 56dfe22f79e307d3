// Saving a new PDF: what it may keep, and a write that replaces an earlier
// file only with one that MuPDF alone reads back whole.
#pragma once

#include "pdf/bridge.h"

#include <string>

// Checks a PDF before it is saved: throws a Failure (unsoundOutput) if a
// page of some page tree other than the document's own can be reached from
// its trailer (a deleted page that something still refers to, or a page of a
// source document that came along with what was copied): saving would keep a
// page that is not one of the document's.
void checkForSaving(fz_context *ctx, pdf_document *doc);

// Saves `doc` to `path` through a temporary file that replaces `path` only
// once complete, as writePdf writes it: only what the trailer reaches, in
// object streams, what was stored raw deflated, what is the same once.
// Refuses, with nothing written (a Failure, unsoundOutput), a document that
// does not hold exactly `expectedPages` pages or holds none, and a file that
// MuPDF, reading it back without the program's mending, would repair or page
// otherwise. The document is let go of once written, before the file is read
// back, so the two are never in memory together.
void savePdf(fz_context *ctx, PdfDocument doc, const std::string &path, int expectedPages);
