// Walks over every object of a PDF that can be reached from its trailer, and
// the check that no page is reachable except through the page tree.
#pragma once

extern "C" {
#include <mupdf/pdf.h>
}

#include <functional>

// Visits every object reachable from the trailer of `doc` once, without
// recursion, so that loops and deep nesting cost nothing but time. For each
// indirect object met, `keep(num, object)` is asked once (`object` is the
// object itself, or null if it cannot be read): if it answers false, every
// reference to that object is replaced by null (an array keeps its length, a
// dictionary loses the key) and the walk does not go into it. Throws
// MupdfError.
void walkReachable(fz_context *ctx, pdf_document *doc,
                   const std::function<bool(int num, pdf_obj *object)> &keep);

// Whether `object` is a page dictionary (/Type /Page).
bool isPageObject(fz_context *ctx, pdf_obj *object);

// Throws if a page object outside the page tree of `doc` can be reached from
// its trailer: saving would keep a page that is not one of the document's.
void requireNoStrayPages(fz_context *ctx, pdf_document *doc);
