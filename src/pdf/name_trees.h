// Name and number trees, and the named destinations that a document keeps in
// one of them or in its catalog's dictionary.
#pragma once

#include "pdf/object.h"

#include <functional>
#include <string>
#include <unordered_map>

// Walks a name tree (entries under /Names) or a number tree (/Nums) from
// `tree`, and removes every pair for which visit(key, value) says true. Loops
// end where they close; throws DamagedError for a tree deeper than
// Guard::maxDepth.
void filterTree(const Obj &tree, pdf_obj *entriesKey,
                const std::function<bool(const Obj &key, const Obj &value)> &visit);

// The named destinations of a document, in both places where a PDF may keep
// them: the catalog's /Dests dictionary, keyed by names, and the /Names
// /Dests name tree, keyed by strings. Read once, at the first lookup or by
// read(); what they hold is kept, so a lookup still finds what they held
// then once they change.
class NamedDestinations
{
  public:
    NamedDestinations(fz_context *ctx, pdf_document *doc) : ctx_(ctx), doc_(doc) {}

    // Reads both places, unless they have been read.
    void read();

    // What the destination `name` (a name or a string, as a link, bookmark
    // or action gives it) stands for: an explicit destination (an array) or
    // a dictionary whose /D is one. A name is looked for in the dictionary
    // first, a string in the name tree first, each then in the other place
    // by its text. Null if neither holds it, or if `name` is neither.
    Obj find(const Obj &name);

  private:
    fz_context *ctx_;
    pdf_document *doc_;
    bool read_ = false;
    std::unordered_map<std::string, PdfObject> byName_, byString_;
};
