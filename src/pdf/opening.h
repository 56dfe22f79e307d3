// Opening a document: MuPDF first, qpdf's repair where MuPDF gives up, and
// the page tree mended where MuPDF would page it otherwise.
#pragma once

#include "pdf/bridge.h"

#include <string>

// What a PDF is opened for. A document that is to be changed is read whole
// first, so that a rebuild of a damaged cross-reference table comes before
// any change it would undo (settlePageTree).
enum class Opening { ToRead, ToChange };

// Opens any document MuPDF reads. A PDF that MuPDF cannot open, cannot open
// with the empty password, or finds no page in is read through qpdf. Throws
// a Failure if it cannot be opened (noFile for an empty path, cannotOpen,
// emptyFile, notPdf, damaged, repairTooLarge, moduleMissing), or if it needs
// a password (locked): its content could not be read; MupdfError if MuPDF
// runs out of memory. A PDF's page tree is mended where MuPDF would not find
// the pages that the page list finds; one that cannot be mended is refused
// as damaged, unless qpdf reads the file. A PDF whose cross-reference table
// MuPDF rebuilt, losing objects of the file, is read through qpdf, which
// finds them.
Document openDocument(fz_context *ctx, const std::string &path);

// Opens a PDF file. Throws as openDocument, and a Failure (notPdf) if the
// file is not a PDF.
PdfDocument openPdf(fz_context *ctx, const std::string &path, Opening opening = Opening::ToRead);

// The page count of `doc`: for a PDF, that of its page list, whatever its
// tree claims. Throws a Failure (noPages) if it has no pages, as a damaged
// document may seem to have.
int requirePages(fz_context *ctx, fz_document *doc, const std::string &path);
int requirePages(fz_context *ctx, pdf_document *doc, const std::string &path);
