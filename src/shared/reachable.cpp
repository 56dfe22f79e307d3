// Walks over every object of a PDF that can be reached from its trailer, and
// the check that no page is reachable except through the page tree.
#include "shared/reachable.h"

#include "shared/mupdf.h"

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

// An explicit stack carries the walk: a container is popped, its values are examined, and direct
// containers and newly met indirect bodies are pushed. The callback's verdict on an object number
// is stored and applied to later references to it, so the walk can both inspect and prune. The
// stray page check uses it only to inspect: it first collects the numbers of the tree's pages,
// then compares them with what the walk meets.
void walkReachable(fz_context *ctx, pdf_document *doc,
                   const std::function<bool(int num, pdf_obj *object)> &keep)
{
    enum : signed char { unseen, kept, nulled };
    std::vector<signed char> state(call(ctx, [&] { return pdf_xref_len(ctx, doc); }), unseen);
    // Containers still to look into: direct ones, or the bodies of indirect
    // objects. A direct object has one holder, so none is met twice.
    std::vector<pdf_obj *> todo{call(ctx, [&] { return pdf_trailer(ctx, doc); })};
    std::vector<pdf_obj *> nulledKeys;
    while (!todo.empty()) {
        pdf_obj *container = todo.back();
        todo.pop_back();
        const bool dict = call(ctx, [&] { return pdf_is_dict(ctx, container); });
        const int n = call(ctx, [&] {
            return dict ? pdf_dict_len(ctx, container) : pdf_array_len(ctx, container);
        });
        nulledKeys.clear();
        for (int i = 0; i < n; ++i) {
            pdf_obj *value = call(ctx, [&] {
                return dict ? pdf_dict_get_val(ctx, container, i)
                            : pdf_array_get(ctx, container, i);
            });
            // This test comes first because pdf_is_dict follows references: an indirect body would
            // otherwise be pushed without asking `keep`, and a loop would never end.
            if (!call(ctx, [&] { return pdf_is_indirect(ctx, value); })) {
                if (call(ctx, [&] { return pdf_is_dict(ctx, value) || pdf_is_array(ctx, value); }))
                    todo.push_back(value);
                continue;
            }
            const int num = call(ctx, [&] { return pdf_to_num(ctx, value); });
            if (num <= 0)
                continue;
            // A reference may name a number past the xref table: with 10 entries, object 12 grows
            // `state` to 13.
            if (std::size_t(num) >= state.size())
                state.resize(num + 1, unseen);
            if (state[num] == unseen) {
                pdf_obj *object = call(ctx, [&] { return pdf_resolve_indirect(ctx, value); });
                // The verdict is recorded before the body is pushed, so an object that refers back
                // to itself is not pushed again.
                state[num] = keep(num, object) ? kept : nulled;
                if (state[num] == kept && call(ctx, [&] {
                        return pdf_is_dict(ctx, object) || pdf_is_array(ctx, object);
                    }))
                    todo.push_back(object);
            }
            if (state[num] != nulled)
                continue;
            // Dictionary keys wait until the loop ends, since deleting one now would shift the
            // entries that `i` still has to visit. An array slot is overwritten in place.
            if (dict)
                nulledKeys.push_back(
                    call(ctx, [&] { return pdf_dict_get_key(ctx, container, i); }));
            else
                call(ctx, [&] { pdf_array_put(ctx, container, i, PDF_NULL); });
        }
        // Last key first: deleting a key leaves the ones before it in place.
        for (auto key = nulledKeys.rbegin(); key != nulledKeys.rend(); ++key)
            call(ctx, [&] { pdf_dict_del(ctx, container, *key); });
    }
}

bool isPageObject(fz_context *ctx, pdf_obj *object)
{
    return call(ctx, [&] {
        return pdf_name_eq(ctx, pdf_dict_get(ctx, object, PDF_NAME(Type)), PDF_NAME(Page));
    });
}

void requireNoStrayPages(fz_context *ctx, pdf_document *doc)
{
    std::unordered_set<int> inTree;
    for (pdf_obj *page : pageObjects(ctx, doc))
        inTree.insert(call(ctx, [&] { return pdf_to_num(ctx, page); }));
    // Zero can mean none, because the walk passes only positive numbers to the callback. With
    // several strays, the last one met is reported.
    int stray = 0;
    walkReachable(ctx, doc, [&](int num, pdf_obj *object) {
        if (!inTree.contains(num) && isPageObject(ctx, object))
            stray = num;
        // True even for a stray, so the check leaves the document unchanged.
        return true;
    });
    if (stray)
        throw std::runtime_error(
            "the new PDF would keep a page that is not one of its own (object " +
            std::to_string(stray) + "); nothing was saved");
}
