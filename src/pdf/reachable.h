// Walks over every object of a PDF that can be reached from its trailer.
#pragma once

#include "pdf/bridge.h"

#include <functional>

// Visits every object reachable from the trailer of `doc` once, depth first
// in the order of their keys and elements, without recursion. For each
// indirect object met, `keep(num, object)` is asked once (`object` is the
// object itself, or null if it cannot be read): if it answers false, every
// reference to that object is replaced by null (an array keeps its length, a
// dictionary loses the key) and the walk does not go into it. Throws
// DamagedError where the objects lead deeper than MuPDF, which follows them
// by recursion where it copies them, can; MupdfError if MuPDF fails.
void walkReachable(fz_context *ctx, pdf_document *doc,
                   const std::function<bool(int num, pdf_obj *object)> &keep);

// Whether `object` is a page of a page tree: a page dictionary whose /Parent
// is a node of a tree. Other dictionaries that call themselves a page (a
// property list, say) are not.
bool isTreePage(fz_context *ctx, pdf_obj *object);
