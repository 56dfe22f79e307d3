// Which objects of a PDF are its pages: the one place that knows.
//
// The pages are found by a walk of /Kids from the catalog's /Pages that
// follows only dictionaries and skips what no reader could show as a page:
// nulls, references to missing objects, nodes without kids and nodes met
// before (a loop). A page listed twice is a page at each place, as every
// reader shows it. /Count and /Parent play no part.
// MuPDF, however, finds, counts and deletes pages by the /Count of each node
// and climbs /Parent (no more than 100 steps); where the two disagree, or a
// page lies deeper than MuPDF climbs, the tree is rebuilt in memory
// when the document is opened, so that MuPDF and the program see the same
// pages before any of them is loaded, copied or deleted.
#pragma once

#include "pdf/bridge.h"

#include <vector>

// The page objects of a PDF in page order, as its tree holds them: mostly
// indirect references, borrowed from the tree, valid while it is unchanged.
// Throws DamagedError if the tree nests deeper than any real one.
std::vector<pdf_obj *> pageObjects(fz_context *ctx, pdf_document *doc);

// The number of pages that the page list finds.
int countPages(fz_context *ctx, pdf_document *doc);

// Rebuilds the page tree of `doc` as one node holding the pages that
// pageObjects finds, unless MuPDF already finds exactly those: every node
// counts the pages below it, every kid is a page or a node holding pages,
// every /Parent names the node that holds it, no page is listed twice and
// none lies more than 100 nodes deep. A page keeps what it inherited from
// the nodes above it; a page listed again gets a copy of itself for each
// further place, so that every page is an object of its own. Returns the
// page count.
int mendPageTree(fz_context *ctx, pdf_document *doc);

// Reads every object of `doc` once, so that if MuPDF is to rebuild a damaged
// cross-reference table, it does so now. MuPDF rebuilds one the first time it
// cannot read an object where the table says (in a file whose page tree is
// sound, the content of a page read last, say), and then reads every object
// anew from the file: whatever was changed in the objects before would be
// lost. Then mends the page tree as mendPageTree does, which a rebuild may
// have undone. For a document that is to be changed: call it before any
// change. Returns the page count.
int settlePageTree(fz_context *ctx, pdf_document *doc);

// Whether MuPDF finds exactly the pages of the page list in `doc`'s tree, as
// mendPageTree requires before it leaves a tree as it is.
bool pageTreeSound(fz_context *ctx, pdf_document *doc);
