// Deleting pages from a PDF so that they are really gone: everything in the
// document that referred to a deleted page is mended or dropped, so that no
// deleted page stays in the saved file and nothing that stays is broken.
#pragma once

extern "C" {
#include <mupdf/pdf.h>
}

// Deletes the pages first..last (zero-based, both included) of `doc`, then
// mends what referred to them:
//  - bookmarks that open a deleted page go, their children take their place;
//  - links to deleted pages leave the remaining pages' annotations, and
//    go-to actions to them leave the actions of the remaining pages, their
//    annotations and form widgets, the document and the chains of other
//    actions, with the actions that would have followed them;
//  - named destinations and an open action that show a deleted page go;
//  - structure elements of deleted pages leave the structure tree, and their
//    entries leave its parent tree and ID tree;
//  - form widgets of deleted pages leave their fields, and fields left with
//    no widget leave the form, which then loses its XFA data, where the
//    values of those fields would stay;
//  - page labels are rebased, so every remaining page keeps its label;
//  - any other reference to a deleted page or to an annotation of one (a
//    reply's /IRT, a pop-up's /Parent), or to a page object outside the page
//    tree, is replaced by null; a dictionary loses the entry.
// Damaged structures (loops, deep nesting, wrong types) are walked with
// cycle and depth checks. Throws std::out_of_range for pages outside the
// document, MupdfError if MuPDF fails.
void deletePages(fz_context *ctx, pdf_document *doc, int first, int last);
