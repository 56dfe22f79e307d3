// The second reader: qpdf, for the PDF files that MuPDF cannot open or finds
// no page in. qpdf reads the file with its recovery on and writes it back,
// decrypted, as a plain PDF held in memory, which MuPDF then opens.
#pragma once

#include "shared/mupdf.h"
#include "shared/qpdf_rewrite.h"

#include <string>

// The PDF at `path` as qpdf reads it, written back as a plain PDF into a
// buffer of `ctx`, so that it counts under the operation's memory ceiling.
// Goes on only if the file is not encrypted or its user password is empty.
// None if the file is not one to hand to qpdf: not meant as a PDF, or too
// large for qpdf's memory, which is outside the ceiling. Throws
// NeedsPassword if the user password is set; std::runtime_error with qpdf's
// message if qpdf cannot read or write it or finds no page in it;
// MupdfError if the buffer cannot grow.
Buffer repairedPdf(fz_context *ctx, const std::string &path);
