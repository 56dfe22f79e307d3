// The page list of a PDF, and the page tree mended to agree with it.
#include "pdf/page_list.h"

#include "pdf/object.h"

#include <array>
#include <unordered_set>
#include <vector>

namespace
{

// MuPDF looks up what a page inherits by climbing at most this many /Parent
// steps; past them it fails to load the page ("too much recursion in tree").
constexpr std::size_t mupdfParentSteps = 100;

// What a page takes from the nodes above it when it does not set it itself.
const std::array<pdf_obj *, 4> inheritedKeys = {PDF_NAME(Resources), PDF_NAME(MediaBox),
                                                PDF_NAME(CropBox), PDF_NAME(Rotate)};

struct Leaf {
    pdf_obj *ref; // as the tree holds it
    std::array<pdf_obj *, 4> inherited;
};

struct Tree {
    Obj root; // the catalog's /Pages, as the catalog holds it
    std::vector<Leaf> pages;
    bool sound = true; // MuPDF's navigation finds exactly these pages
};

// A node of the tree on the way down.
struct Node {
    Obj object; // resolved
    Obj kids;
    int next = 0;
    std::size_t firstPage; // where its pages start in the list
    std::array<pdf_obj *, 4> inherited;
};

Node enter(const Obj &object, std::size_t firstPage, const std::array<pdf_obj *, 4> &above)
{
    Node node{object, object[PDF_NAME(Kids)], 0, firstPage, above};
    for (std::size_t k = 0; k < inheritedKeys.size(); ++k)
        if (Obj value = object[inheritedKeys[k]])
            node.inherited[k] = value.get();
    return node;
}

bool isNode(const Obj &object)
{
    return !object[PDF_NAME(Type)].is(PDF_NAME(Page)) && object[PDF_NAME(Kids)].isArray();
}

// Whether MuPDF, which finds pages by the /Count of each node, takes a page
// of the list for a node: one with no /Type and no /MediaBox of its own that
// has /Kids, though not an array of them, counts for it as a node without
// pages.
bool mupdfSeesNode(const Obj &page)
{
    return !page[PDF_NAME(Type)] && page[PDF_NAME(Kids)] && !page[PDF_NAME(MediaBox)];
}

// Whether `object`'s /Parent is `parent` (or it has none, for no parent).
bool hasParent(const Obj &object, const Obj &parent)
{
    const Obj up = object[PDF_NAME(Parent)];
    if (!parent)
        return !up;
    return up.isIndirect() && up.resolved().get() == parent.get();
}

Tree walk(fz_context *ctx, pdf_document *doc)
{
    Tree tree;
    const Obj catalog(
        ctx, call(ctx, [&] { return pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root)); }));
    tree.root = catalog[PDF_NAME(Pages)];
    const Obj root = tree.root.resolved();
    // A root without kids holds no page, whether it says it is a node or
    // only counts like one.
    if (!root.isDict() || (!isNode(root) && (root[PDF_NAME(Type)].is(PDF_NAME(Pages)) ||
                                             (!root[PDF_NAME(Type)] &&
                                              (root[PDF_NAME(Count)] || root[PDF_NAME(Kids)])))))
        return tree;
    if (!isNode(root)) {
        // The catalog names a page where the tree's root belongs.
        tree.pages.push_back({tree.root.get(), {}});
        tree.sound = false;
        return tree;
    }
    Guard guard("page tree nodes");
    guard.firstVisit(tree.root);
    std::unordered_set<int> pagesMet;
    tree.sound = hasParent(root, {}) && root[PDF_NAME(Type)].is(PDF_NAME(Pages));
    std::vector<Node> path{enter(root, 0, {})};
    while (!path.empty()) {
        Node &node = path.back();
        if (node.next == node.kids.size()) {
            const std::size_t count = tree.pages.size() - node.firstPage;
            const Obj claimed = node.object[PDF_NAME(Count)];
            if (!claimed.isInt() || claimed.toInt() != int(count))
                tree.sound = false;
            path.pop_back();
            continue;
        }
        const Obj kid = node.kids.at(node.next++);
        const Obj object = kid.resolved();
        if (!object.isDict() || (isNode(object) && !guard.firstVisit(kid))) {
            tree.sound = false; // a null, a missing object, or a node met before: a loop
            continue;
        }
        if (!hasParent(object, node.object))
            tree.sound = false;
        if (isNode(object)) {
            guard.requireDepth(int(path.size()) + 1);
            if (!object[PDF_NAME(Type)].is(PDF_NAME(Pages)))
                tree.sound = false;
            path.push_back(enter(object, tree.pages.size(), node.inherited));
        } else if (object[PDF_NAME(Type)].is(PDF_NAME(Pages))) {
            tree.sound = false; // a node without kids holds no page
        } else {
            // A page met before is a page again, at each place the tree lists
            // it; the tree is rebuilt to give each place an object of its own.
            if (path.size() > mupdfParentSteps || mupdfSeesNode(object) ||
                (kid.num() && !pagesMet.insert(kid.num()).second))
                tree.sound = false;
            tree.pages.push_back({kid.get(), node.inherited});
        }
    }
    return tree;
}

// Makes the root of `tree` (a new one if the catalog names none) the one
// node of the tree, holding every page of the list.
void rebuild(fz_context *ctx, pdf_document *doc, const Tree &tree)
{
    const Obj catalog(
        ctx, call(ctx, [&] { return pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root)); }));
    PdfObject made;
    Obj root = tree.root;
    if (!root.isIndirect() || !isNode(root.resolved())) {
        made = PdfObject(ctx, call(ctx, [&] { return pdf_add_new_dict(ctx, doc, 4); }));
        root = Obj(ctx, made.get());
        catalog.put(PDF_NAME(Pages), root);
    }
    const Obj node = root.resolved();
    // A page listed again takes a copy of itself as it is in the file, made
    // before any place adds what it inherits.
    std::vector<PdfObject> places;
    std::unordered_set<int> met;
    for (const Leaf &entry : tree.pages) {
        const Obj ref(ctx, entry.ref);
        if (!ref.num() || met.insert(ref.num()).second) {
            places.emplace_back(ctx, pdf_keep_obj(ctx, entry.ref));
            continue;
        }
        PdfObject copy(ctx,
                       call(ctx, [&] { return pdf_deep_copy_obj(ctx, ref.resolved().get()); }));
        places.emplace_back(ctx, call(ctx, [&] { return pdf_add_object(ctx, doc, copy.get()); }));
    }
    PdfObject kids(ctx, call(ctx, [&] { return pdf_new_array(ctx, doc, int(tree.pages.size())); }));
    for (std::size_t i = 0; i < tree.pages.size(); ++i) {
        const Obj page = Obj(ctx, places[i].get()).resolved();
        for (std::size_t k = 0; k < inheritedKeys.size(); ++k)
            if (tree.pages[i].inherited[k] && !page[inheritedKeys[k]])
                page.put(inheritedKeys[k], tree.pages[i].inherited[k]);
        // Where MuPDF would take it for a node, it says it is a page.
        if (mupdfSeesNode(page))
            page.put(PDF_NAME(Type), PDF_NAME(Page));
        page.put(PDF_NAME(Parent), root);
        Obj(ctx, kids.get()).push(places[i].get());
    }
    node.put(PDF_NAME(Type), PDF_NAME(Pages));
    node.put(PDF_NAME(Kids), kids.get());
    call(ctx, [&] { pdf_dict_put_int(ctx, node.get(), PDF_NAME(Count), int(tree.pages.size())); });
    node.remove(PDF_NAME(Parent));
}

// MuPDF rebuilds a damaged cross-reference table the first time it cannot
// read an object where the table says, and then reads every object anew from
// the file: a tree mended before would be lost halfway through a command.
// Reading every object once makes any such rebuild happen now.
void settle(fz_context *ctx, pdf_document *doc)
{
    if (call(ctx, [&] { return pdf_was_repaired(ctx, doc); }))
        return; // MuPDF rebuilds a table once at most
    const int count = call(ctx, [&] { return pdf_xref_len(ctx, doc); });
    for (int num = 1; num < count; ++num) {
        try {
            call(ctx, [&] { pdf_cache_object(ctx, doc, num); });
        } catch (const MupdfError &e) {
            if (e.code() == FZ_ERROR_MEMORY)
                throw;
        }
    }
}

} // namespace

std::vector<pdf_obj *> pageObjects(fz_context *ctx, pdf_document *doc)
{
    std::vector<pdf_obj *> pages;
    for (const Leaf &page : walk(ctx, doc).pages)
        pages.push_back(page.ref);
    return pages;
}

int mendPageTree(fz_context *ctx, pdf_document *doc)
{
    Tree tree = walk(ctx, doc);
    if (!tree.sound) {
        settle(ctx, doc);
        tree = walk(ctx, doc);
    }
    if (!tree.sound)
        rebuild(ctx, doc, tree);
    return int(tree.pages.size());
}

int settlePageTree(fz_context *ctx, pdf_document *doc)
{
    settle(ctx, doc);
    return mendPageTree(ctx, doc);
}

bool pageTreeSound(fz_context *ctx, pdf_document *doc)
{
    return walk(ctx, doc).sound;
}

int countPages(fz_context *ctx, pdf_document *doc)
{
    return static_cast<int>(pageObjects(ctx, doc).size());
}
