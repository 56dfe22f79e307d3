// Saving a new PDF: what it may keep, and a write that replaces an earlier
// file only with one that MuPDF alone reads back whole.
#pragma once

#include "pdf/bridge.h"

#include <string>

// How a PDF is saved.
struct SaveOptions {
    // Objects that nothing refers to any more are left out of the file.
    bool dropUnused = false;
    // Every token is set apart by a blank. MuPDF's compact form writes none
    // after a name, so a name without characters ("/") runs into the token
    // after it: "/ 5 0 R" would read back as the name "/5".
    bool spaced = false;
};

// Checks a PDF before it is saved and says how: throws if a page of some page
// tree other than the document's own can be reached from its trailer (a
// deleted page that something still refers to, or a page of a source
// document that came along with what was copied): saving would keep a page
// that is not one of the document's. Sets options.spaced where the document
// holds a name without characters.
SaveOptions checkForSaving(fz_context *ctx, pdf_document *doc, SaveOptions options = {});

// Saves `doc` to `path` through a temporary file that replaces `path` only
// once complete. Refuses, with nothing written, a document that does not hold
// exactly `expectedPages` pages or holds none, and a file that MuPDF, reading
// it back without the program's mending, would repair or page otherwise. The
// document is let go of once written, before the file is read back, so the
// two are never in memory together.
void savePdf(fz_context *ctx, PdfDocument doc, const std::string &path, int expectedPages,
             SaveOptions options = {});
