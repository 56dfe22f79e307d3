// Walking name and number trees, and looking up named destinations.
#include "pdf/name_trees.h"

#include <utility>
#include <vector>

// The walk keeps its own stack of nodes and depths instead of recursing, and edits the entry
// arrays in place. A visitor that returns false for each pair, as in NamedDestinations::read,
// makes it a plain traversal.
void filterTree(const Obj &tree, pdf_obj *entriesKey,
                const std::function<bool(const Obj &key, const Obj &value)> &visit)
{
    Guard guard(entriesKey == PDF_NAME(Nums) ? "number trees" : "name trees");
    std::vector<std::pair<Obj, int>> todo{{tree, 0}};
    while (!todo.empty()) {
        auto [ref, depth] = todo.back();
        todo.pop_back();
        const Obj node = ref.resolved();
        // The guard gets the unresolved reference, since a resolved node has no object number to
        // remember. Coming before the depth check, this ends a loop quietly instead of as damage.
        if (!node.isDict() || !guard.firstVisit(ref))
            continue;
        guard.requireDepth(depth);
        const Obj entries = node[entriesKey];
        if (entries.isArray()) {
            // The size is read anew each round because erasing shrinks the array; a last key
            // without a value is passed over.
            for (int i = 0; i + 1 < entries.size();) {
                if (visit(entries.at(i), entries.at(i + 1))) {
                    // The value goes first, while i still points at its key. In [k0 v0 k1 v1],
                    // removing the first pair leaves [k1 v1], so i stays 0 for the next one.
                    entries.erase(i + 1);
                    entries.erase(i);
                } else {
                    i += 2;
                }
            }
        }
        const Obj kids = node[PDF_NAME(Kids)];
        if (kids.isArray())
            for (int i = kids.size() - 1; i >= 0; --i)
                todo.emplace_back(kids.at(i), depth + 1);
    }
}

void NamedDestinations::read()
{
    if (read_)
        return;
    read_ = true;
    const Obj catalog(ctx_, call(ctx_, [&] {
                          return pdf_dict_get(ctx_, pdf_trailer(ctx_, doc_), PDF_NAME(Root));
                      }));
    const auto keep = [&](const Obj &value) {
        return PdfObject(ctx_, pdf_keep_obj(ctx_, value.get()));
    };
    const Obj dests = catalog[PDF_NAME(Dests)];
    for (int i = 0, n = dests.isDict() ? dests.size() : 0; i < n; ++i)
        byName_.try_emplace(dests.key(i).name(), keep(dests.value(i)));
    // The first of two entries with one key is the one a reader finds.
    filterTree(catalog[PDF_NAME(Names)][PDF_NAME(Dests)], PDF_NAME(Names),
               [&](const Obj &key, const Obj &value) {
                   byString_.try_emplace(key.text(), keep(value));
                   return false;
               });
}

Obj NamedDestinations::find(const Obj &name)
{
    const bool isName = name.isName();
    if (!isName && !name.isString())
        return {ctx_, nullptr};
    read();
    const std::string text = isName ? name.name() : name.text();
    const auto &first = isName ? byName_ : byString_;
    const auto &second = isName ? byString_ : byName_;
    auto found = first.find(text);
    // The second map is searched only when the first has no match: a string "A" missing from
    // byString_ is then looked up in byName_.
    if (found == first.end() && (found = second.find(text)) == second.end())
        return {ctx_, nullptr};
    return Obj(ctx_, found->second.get());
}
