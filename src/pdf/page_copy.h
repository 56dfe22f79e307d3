// Page copying: the one step that split, merge and images to PDF use to take
// pages from one PDF into another.
//
// A copied page keeps its whole page dictionary (inherited values included),
// its annotations with their pop-ups and replies, its links and its form
// fields. Only what makes sense in the source document alone stays behind:
// the page's place in the source's page tree, article beads, the structure
// tree, the outline and the rest of the catalog; and signed signatures, which
// cannot stay valid in another file: each is drawn into its page as it
// looks, and its field stays behind.
#pragma once

#include "pdf/bridge.h"

// Makes `doc`, a new PDF that is to hold copied pages only, of the lowest
// version: insertPages raises it to each source's.
void startAtLowestVersion(pdf_document *doc);

// What to do when a copied form field has the same name as a field that the
// new PDF already holds: rename the top-level field of the copied pages or of
// the pages already there, by appending "-2" (or "-3", and so on, until the
// name is unique). Either way the two forms stay independent. Layers whose
// groups are equal are renamed on the same side.
enum class FieldNameClash { RenameCopied, RenameExisting };

// Copies the pages first..last (zero-based, both included) of `src` into
// `dst` in source order, in front of the page that has index `at` in `dst`
// (at == 0 puts them first). Resources that several of these pages share are
// copied once; fonts and XObjects of shared resources that a page does not
// draw stay behind. `dst` becomes at least of `src`'s version.
//
// Links to pages among the copied ones point at their copies; links to other
// pages of `src` are left out, named destinations become explicit ones.
// Form fields that have a widget on a copied page go with it, with their
// parent fields, and are listed in `dst`'s form, which also receives the
// source form's default resources, appearance and flags. The layers
// (optional-content groups) that the pages use go with them, with their
// states, as addOptionalContent says.
//
// Throws std::out_of_range if the pages are not all in `src`, MupdfError or
// std::runtime_error if the source cannot be read.
void insertPages(fz_context *ctx, pdf_document *dst, int at, pdf_document *src, int first, int last,
                 FieldNameClash clash = FieldNameClash::RenameCopied);
