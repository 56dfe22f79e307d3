// Walks over every object of a PDF that can be reached from its trailer.
#include "pdf/reachable.h"

#include "pdf/object.h"

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

// MuPDF follows objects by recursion where it marks or copies them (its
// writer marked the objects to keep so, one frame for each step down from
// the trailer, in the order of this walk): a step takes about a hundred
// bytes of stack, and 8 MiB ran out between 60000 and 100000 steps. Real
// documents go a few thousand steps deep at most (a long chain of bookmarks
// through /Next); past this many steps the document is taken as damaged.
static constexpr std::size_t maxWriterDepth = 40000;

void walkReachable(fz_context *ctx, pdf_document *doc,
                   const std::function<bool(int num, pdf_obj *object)> &keep)
{
    enum : signed char { unseen, kept, nulled };
    std::vector<signed char> state(call(ctx, [&] { return pdf_xref_len(ctx, doc); }), unseen);
    // The containers on the way down: direct ones, or the bodies of indirect
    // objects, each with the index of its next entry. A direct object has one
    // holder, so none is met twice.
    struct Frame {
        Obj container;
        int next;
        int size;
        bool dict;
    };
    std::vector<Frame> path;
    auto enter = [&](pdf_obj *container) {
        if (path.size() >= maxWriterDepth)
            throw DamagedError("the document is damaged: its objects lead more than " +
                               std::to_string(maxWriterDepth) + " steps deep");
        const Obj obj(ctx, container);
        path.push_back({obj, 0, obj.size(), obj.isDict()});
    };
    enter(call(ctx, [&] { return pdf_trailer(ctx, doc); }));
    while (!path.empty()) {
        Frame &frame = path.back();
        if (frame.next == frame.size) {
            path.pop_back();
            continue;
        }
        const int i = frame.next++;
        const Obj &container = frame.container;
        const Obj value = frame.dict ? container.value(i) : container.at(i);
        if (!value.isIndirect()) {
            if (value.isDict() || value.isArray())
                enter(value.get());
            continue;
        }
        const int num = value.num();
        if (num <= 0)
            continue;
        if (std::size_t(num) >= state.size())
            state.resize(num + 1, unseen);
        if (state[num] == unseen) {
            const Obj object = value.resolved();
            state[num] = keep(num, object.get()) ? kept : nulled;
            if (state[num] == kept) {
                if (object.isDict() || object.isArray())
                    enter(object.get()); // `frame` and `container` may move
                continue;
            }
        }
        if (state[num] != nulled)
            continue;
        // The container is the top of the path again.
        const Frame &top = path.back();
        if (top.dict) {
            top.container.remove(top.container.key(i).get());
            --path.back().next;
            --path.back().size;
        } else {
            top.container.set(i, PDF_NULL);
        }
    }
}

bool isTreePage(fz_context *ctx, pdf_obj *object)
{
    const Obj page(ctx, object);
    if (!page[PDF_NAME(Type)].is(PDF_NAME(Page)))
        return false;
    const Obj parent = page[PDF_NAME(Parent)];
    return parent[PDF_NAME(Kids)].isArray() || parent[PDF_NAME(Type)].is(PDF_NAME(Pages));
}
