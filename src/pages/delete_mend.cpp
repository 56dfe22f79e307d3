// Deleting pages from a PDF and mending everything that referred to them.
//
// The deleted pages' objects are noted before MuPDF takes them out of the
// page tree; afterwards each structure that may point at a page is mended on
// its own terms (bookmarks, links, named destinations, the open action, the
// structure tree, form fields, page labels), and a last walk over every
// reachable object nulls whatever still refers to a deleted page. Saving with
// unused objects dropped then leaves nothing of them in the file.
#include "pages/delete_mend.h"

#include "shared/mupdf.h"
#include "shared/optional_content.h"
#include "shared/page_list.h"
#include "shared/reachable.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// Deeper nesting than this is taken as damage: the walk goes no further.
static constexpr int maxTreeDepth = 64;    // name and number trees
static constexpr int maxOutlineDepth = 64; // bookmarks
static constexpr int maxNestDepth = 256;   // structure elements, form fields

static pdf_obj *get(fz_context *ctx, pdf_obj *dict, pdf_obj *key)
{
    return call(ctx, [&] { return pdf_dict_get(ctx, dict, key); });
}

// Keys that MuPDF has no constant name for.
static pdf_obj *get(fz_context *ctx, pdf_obj *dict, const char *key)
{
    return call(ctx, [&] { return pdf_dict_gets(ctx, dict, key); });
}

static int length(fz_context *ctx, pdf_obj *array)
{
    return call(ctx, [&] { return pdf_array_len(ctx, array); });
}

static pdf_obj *at(fz_context *ctx, pdf_obj *array, int i)
{
    return call(ctx, [&] { return pdf_array_get(ctx, array, i); });
}

static pdf_obj *resolved(fz_context *ctx, pdf_obj *obj)
{
    return call(ctx, [&] { return pdf_resolve_indirect(ctx, obj); });
}

static bool isDict(fz_context *ctx, pdf_obj *obj)
{
    return call(ctx, [&] { return pdf_is_dict(ctx, obj); });
}

static bool isArray(fz_context *ctx, pdf_obj *obj)
{
    return call(ctx, [&] { return pdf_is_array(ctx, obj); });
}

static bool isName(fz_context *ctx, pdf_obj *obj, pdf_obj *name)
{
    return call(ctx, [&] { return pdf_name_eq(ctx, obj, name); });
}

static bool isName(fz_context *ctx, pdf_obj *obj, const char *name)
{
    return call(ctx, [&] { return pdf_is_name(ctx, obj) && !strcmp(pdf_to_name(ctx, obj), name); });
}

// The object number of an indirect reference; 0 for a direct object.
static int objectNumber(fz_context *ctx, pdf_obj *obj)
{
    return call(ctx, [&] { return pdf_is_indirect(ctx, obj) ? pdf_to_num(ctx, obj) : 0; });
}

static void put(fz_context *ctx, pdf_obj *dict, pdf_obj *key, pdf_obj *value)
{
    call(ctx, [&] { pdf_dict_put(ctx, dict, key, value); });
}

static void remove(fz_context *ctx, pdf_obj *dict, pdf_obj *key)
{
    call(ctx, [&] { pdf_dict_del(ctx, dict, key); });
}

static void remove(fz_context *ctx, pdf_obj *dict, const char *key)
{
    call(ctx, [&] { pdf_dict_dels(ctx, dict, key); });
}

static void removeAt(fz_context *ctx, pdf_obj *array, int i)
{
    call(ctx, [&] { pdf_array_delete(ctx, array, i); });
}

static PdfObject kept(fz_context *ctx, pdf_obj *obj)
{
    return PdfObject(ctx, pdf_keep_obj(ctx, obj));
}

// Walks a name tree (entries under /Names) or a number tree (/Nums) and
// removes every pair for which drop(key, value) is true.
static void filterTree(fz_context *ctx, pdf_obj *tree, pdf_obj *entriesKey,
                       const std::function<bool(pdf_obj *key, pdf_obj *value)> &drop)
{
    std::unordered_set<pdf_obj *> seen;
    std::vector<std::pair<pdf_obj *, int>> todo{{tree, 0}};
    while (!todo.empty()) {
        auto [node, depth] = todo.back();
        todo.pop_back();
        node = resolved(ctx, node);
        if (!isDict(ctx, node) || depth > maxTreeDepth || !seen.insert(node).second)
            continue;
        pdf_obj *entries = get(ctx, node, entriesKey);
        if (isArray(ctx, entries)) {
            for (int i = 0; i + 1 < length(ctx, entries);) {
                if (drop(at(ctx, entries, i), at(ctx, entries, i + 1))) {
                    removeAt(ctx, entries, i + 1);
                    removeAt(ctx, entries, i);
                } else {
                    i += 2;
                }
            }
        }
        pdf_obj *kids = get(ctx, node, PDF_NAME(Kids));
        if (isArray(ctx, kids))
            for (int i = length(ctx, kids) - 1; i >= 0; --i)
                todo.emplace_back(at(ctx, kids, i), depth + 1);
    }
}

namespace
{

// A bookmark kept, with what its parent's /Count needs to know of it.
struct Bookmark {
    PdfObject ref;
    bool open;
    int visible; // its descendants that show when it is open
};

class Mender
{
  public:
    Mender(fz_context *ctx, pdf_document *doc) : ctx_(ctx), doc_(doc) {}

    // Notes the pages that go and those that stay, before the page tree changes.
    void notePages(const std::vector<pdf_obj *> &pages, int first, int last);
    void mend(int first, int last, int oldCount);

  private:
    bool deadPage(pdf_obj *page) const;
    bool deadDestValue(pdf_obj *value) const;
    bool deadDest(pdf_obj *dest) const;
    bool deadAction(pdf_obj *action) const;
    bool deadTarget(pdf_obj *holder) const;
    bool removedElement(pdf_obj *element) const;

    void mendNamedDestinations();
    void mendStructure();
    int mendStructureKids(pdf_obj *holder, bool pageDead, std::unordered_set<pdf_obj *> &seen,
                          int depth);
    bool deadStructureKid(pdf_obj *kid, bool pageDead, std::unordered_set<pdf_obj *> &seen,
                          int depth);
    void mendOutline();
    std::vector<Bookmark> outlineChildren(pdf_obj *parent, std::unordered_set<pdf_obj *> &seen,
                                          int depth);
    int relink(pdf_obj *parentRef, pdf_obj *parent, const std::vector<Bookmark> &children,
               bool root);
    void mendLinks();
    void mendOpenAction();
    void mendForm();
    void mendFields(pdf_obj *fields, std::unordered_set<pdf_obj *> &seen, int depth);
    bool deadField(pdf_obj *field, std::unordered_set<pdf_obj *> &seen, int depth);
    void mendPageLabels(int first, int last, int oldCount);
    void nullReferences();

    fz_context *ctx_;
    pdf_document *doc_;
    pdf_obj *root_ = nullptr;
    std::unordered_set<int> deleted_;   // object numbers of the deleted pages
    std::unordered_set<int> remaining_; // and of the pages that stay
    std::vector<PdfObject> remainingPages_;
    std::unordered_set<int> deletedAnnots_;     // annotations of deleted pages
    std::unordered_set<int> deletedStructKeys_; // their keys in the parent tree
    // Named destinations: whether each shows a deleted page. Names look in
    // the catalog's dictionary first, strings in the name tree first.
    std::unordered_map<std::string, bool> dictNames_, treeNames_;
    std::unordered_set<int> removedElements_;
    std::unordered_set<int> removedFields_;
};

} // namespace

void Mender::notePages(const std::vector<pdf_obj *> &pages, int first, int last)
{
    for (int i = 0; i < int(pages.size()); ++i)
        if (i < first || i > last) {
            remaining_.insert(objectNumber(ctx_, pages[i]));
            remainingPages_.push_back(kept(ctx_, resolved(ctx_, pages[i])));
        }
    for (int i = first; i <= last; ++i) {
        const int num = objectNumber(ctx_, pages[i]);
        if (num > 0 && remaining_.contains(num))
            continue; // the same page object stays elsewhere in the tree
        if (num > 0)
            deleted_.insert(num);
        pdf_obj *page = resolved(ctx_, pages[i]);
        pdf_obj *key = get(ctx_, page, PDF_NAME(StructParents));
        if (call(ctx_, [&] { return pdf_is_int(ctx_, key); }))
            deletedStructKeys_.insert(call(ctx_, [&] { return pdf_to_int(ctx_, key); }));
        pdf_obj *annots = get(ctx_, page, PDF_NAME(Annots));
        for (int j = 0, n = length(ctx_, annots); j < n; ++j) {
            pdf_obj *annot = at(ctx_, annots, j);
            if (const int annotNum = objectNumber(ctx_, annot))
                deletedAnnots_.insert(annotNum);
            key = get(ctx_, annot, PDF_NAME(StructParent));
            if (call(ctx_, [&] { return pdf_is_int(ctx_, key); }))
                deletedStructKeys_.insert(call(ctx_, [&] { return pdf_to_int(ctx_, key); }));
        }
    }
}

void Mender::mend(int first, int last, int oldCount)
{
    root_ = call(ctx_, [&] { return pdf_dict_get(ctx_, pdf_trailer(ctx_, doc_), PDF_NAME(Root)); });
    if (!deleted_.empty() || !deletedAnnots_.empty()) {
        mendNamedDestinations();
        mendStructure();
        mendOutline();
        mendLinks();
        mendOpenAction();
        mendForm();
    }
    mendPageLabels(first, last, oldCount);
    nullReferences();
}

bool Mender::deadPage(pdf_obj *page) const
{
    const int num = objectNumber(ctx_, page);
    return num > 0 && deleted_.contains(num);
}

// The value of a named destination: an array or a dictionary whose /D is one.
bool Mender::deadDestValue(pdf_obj *value) const
{
    if (isDict(ctx_, value))
        value = get(ctx_, value, PDF_NAME(D));
    return isArray(ctx_, value) && deadPage(at(ctx_, value, 0));
}

bool Mender::deadDest(pdf_obj *dest) const
{
    if (isArray(ctx_, dest))
        return deadPage(at(ctx_, dest, 0));
    const bool isName = call(ctx_, [&] { return pdf_is_name(ctx_, dest); });
    if (!isName && !call(ctx_, [&] { return pdf_is_string(ctx_, dest); }))
        return false;
    const std::string name = call(
        ctx_, [&] { return isName ? pdf_to_name(ctx_, dest) : pdf_to_text_string(ctx_, dest); });
    const auto &first = isName ? dictNames_ : treeNames_;
    const auto &second = isName ? treeNames_ : dictNames_;
    auto found = first.find(name);
    if (found == first.end() && (found = second.find(name)) == second.end())
        return false;
    return found->second;
}

bool Mender::deadAction(pdf_obj *action) const
{
    return isName(ctx_, get(ctx_, action, PDF_NAME(S)), PDF_NAME(GoTo)) &&
           deadDest(get(ctx_, action, PDF_NAME(D)));
}

// Whether a bookmark or link goes to a deleted page.
bool Mender::deadTarget(pdf_obj *holder) const
{
    return deadDest(get(ctx_, holder, PDF_NAME(Dest))) ||
           deadAction(get(ctx_, holder, PDF_NAME(A)));
}

bool Mender::removedElement(pdf_obj *element) const
{
    const int num = objectNumber(ctx_, element);
    return num > 0 && removedElements_.contains(num);
}

// The catalog's /Dests dictionary and the /Names /Dests name tree.
void Mender::mendNamedDestinations()
{
    pdf_obj *dests = get(ctx_, root_, PDF_NAME(Dests));
    if (isDict(ctx_, dests)) {
        for (int i = call(ctx_, [&] { return pdf_dict_len(ctx_, dests); }) - 1; i >= 0; --i) {
            pdf_obj *key = call(ctx_, [&] { return pdf_dict_get_key(ctx_, dests, i); });
            const bool dead =
                deadDestValue(call(ctx_, [&] { return pdf_dict_get_val(ctx_, dests, i); }));
            dictNames_.try_emplace(call(ctx_, [&] { return pdf_to_name(ctx_, key); }), dead);
            if (dead)
                remove(ctx_, dests, key);
        }
    }
    pdf_obj *tree = call(ctx_, [&] { return pdf_dict_getp(ctx_, root_, "Names/Dests"); });
    filterTree(ctx_, tree, PDF_NAME(Names), [&](pdf_obj *key, pdf_obj *value) {
        const bool dead = deadDestValue(value);
        treeNames_.try_emplace(call(ctx_, [&] { return pdf_to_text_string(ctx_, key); }), dead);
        return dead;
    });
}

// Removes the content of deleted pages from the structure tree: marked
// content and object references on them, and elements left with nothing.
void Mender::mendStructure()
{
    pdf_obj *tree = get(ctx_, root_, "StructTreeRoot");
    if (!isDict(ctx_, tree))
        return;
    std::unordered_set<pdf_obj *> seen{resolved(ctx_, tree)};
    mendStructureKids(tree, false, seen, 0);
    filterTree(
        ctx_, get(ctx_, tree, "ParentTree"), PDF_NAME(Nums), [&](pdf_obj *key, pdf_obj *value) {
            if (call(ctx_, [&] { return pdf_is_int(ctx_, key); }) &&
                deletedStructKeys_.contains(call(ctx_, [&] { return pdf_to_int(ctx_, key); })))
                return true;
            if (removedElement(value))
                return true;
            if (isArray(ctx_, value))
                for (int i = 0, n = length(ctx_, value); i < n; ++i)
                    if (removedElement(at(ctx_, value, i)))
                        call(ctx_, [&] { pdf_array_put(ctx_, value, i, PDF_NULL); });
            return false;
        });
    filterTree(ctx_, get(ctx_, tree, "IDTree"), PDF_NAME(Names),
               [&](pdf_obj *, pdf_obj *value) { return removedElement(value); });
}

// Mends the /K of a structure element (or of the tree's root); `pageDead`
// says whether the page of its marked content was deleted. Returns how many
// kids stay.
int Mender::mendStructureKids(pdf_obj *holder, bool pageDead, std::unordered_set<pdf_obj *> &seen,
                              int depth)
{
    pdf_obj *kids = get(ctx_, holder, PDF_NAME(K));
    if (!kids)
        return 0;
    if (!isArray(ctx_, kids)) {
        if (!deadStructureKid(kids, pageDead, seen, depth))
            return 1;
        remove(ctx_, holder, PDF_NAME(K));
        return 0;
    }
    for (int i = length(ctx_, kids) - 1; i >= 0; --i)
        if (deadStructureKid(at(ctx_, kids, i), pageDead, seen, depth))
            removeAt(ctx_, kids, i);
    return length(ctx_, kids);
}

bool Mender::deadStructureKid(pdf_obj *kid, bool pageDead, std::unordered_set<pdf_obj *> &seen,
                              int depth)
{
    if (call(ctx_, [&] { return pdf_is_int(ctx_, kid); }))
        return pageDead; // marked content on the element's page
    pdf_obj *object = resolved(ctx_, kid);
    if (!isDict(ctx_, object))
        return false;
    pdf_obj *type = get(ctx_, object, PDF_NAME(Type));
    pdf_obj *page = get(ctx_, object, "Pg");
    if (isName(ctx_, type, "MCR") || isName(ctx_, type, "OBJR")) {
        const int target = objectNumber(ctx_, get(ctx_, object, "Obj"));
        return (page ? deadPage(page) : pageDead) ||
               (target > 0 && deletedAnnots_.contains(target));
    }
    // A structure element.
    if (depth >= maxNestDepth || !seen.insert(object).second)
        return false;
    const bool dead = page ? deadPage(page) : pageDead;
    const bool hadKids = get(ctx_, object, PDF_NAME(K)) != nullptr;
    if (mendStructureKids(object, dead, seen, depth + 1) > 0 || (!dead && !hadKids)) {
        if (page && dead)
            remove(ctx_, object, "Pg");
        return false;
    }
    if (const int num = objectNumber(ctx_, kid))
        removedElements_.insert(num);
    return true;
}

void Mender::mendOutline()
{
    pdf_obj *outlines = get(ctx_, root_, PDF_NAME(Outlines));
    pdf_obj *object = resolved(ctx_, outlines);
    if (!isDict(ctx_, object))
        return;
    std::unordered_set<pdf_obj *> seen{object};
    const std::vector<Bookmark> top = outlineChildren(object, seen, 0);
    if (top.empty()) {
        remove(ctx_, root_, PDF_NAME(Outlines));
        return;
    }
    PdfObject ref =
        objectNumber(ctx_, outlines) > 0
            ? kept(ctx_, outlines)
            : PdfObject(ctx_, call(ctx_, [&] { return pdf_add_object(ctx_, doc_, object); }));
    put(ctx_, root_, PDF_NAME(Outlines), ref.get());
    relink(ref.get(), object, top, true);
}

// The bookmarks below `parent` once mended, in order: one that opened a
// deleted page gives way to its own children. A loop ends the chain.
std::vector<Bookmark> Mender::outlineChildren(pdf_obj *parent, std::unordered_set<pdf_obj *> &seen,
                                              int depth)
{
    std::vector<Bookmark> items;
    for (pdf_obj *item = get(ctx_, parent, PDF_NAME(First)); item;) {
        pdf_obj *object = resolved(ctx_, item);
        if (!isDict(ctx_, object) || !seen.insert(object).second)
            break;
        PdfObject ref =
            objectNumber(ctx_, item) > 0
                ? kept(ctx_, item)
                : PdfObject(ctx_, call(ctx_, [&] { return pdf_add_object(ctx_, doc_, object); }));
        std::vector<Bookmark> children;
        if (depth < maxOutlineDepth)
            children = outlineChildren(object, seen, depth + 1);
        // Read before this level is linked anew; relinking the children
        // below changes only /First, /Last and /Count of this item.
        pdf_obj *next = get(ctx_, object, PDF_NAME(Next));
        if (deadTarget(object)) {
            std::move(children.begin(), children.end(), std::back_inserter(items));
        } else {
            const int structNum = objectNumber(ctx_, get(ctx_, object, "SE"));
            if (structNum > 0 && removedElements_.contains(structNum))
                remove(ctx_, object, "SE");
            const int count =
                call(ctx_, [&] { return pdf_dict_get_int(ctx_, object, PDF_NAME(Count)); });
            const int visible = relink(ref.get(), object, children, false);
            items.push_back({std::move(ref), count > 0, visible});
        }
        item = next;
    }
    return items;
}

// Links `children` below `parent` (whose reference is `parentRef`) and sets
// its /First, /Last and /Count. Returns how many bookmarks show below it when
// it is open.
int Mender::relink(pdf_obj *parentRef, pdf_obj *parent, const std::vector<Bookmark> &children,
                   bool root)
{
    const int n = int(children.size());
    int visible = 0;
    for (int i = 0; i < n; ++i) {
        pdf_obj *child = resolved(ctx_, children[i].ref.get());
        put(ctx_, child, PDF_NAME(Parent), parentRef);
        if (i > 0)
            put(ctx_, child, PDF_NAME(Prev), children[i - 1].ref.get());
        else
            remove(ctx_, child, PDF_NAME(Prev));
        if (i + 1 < n)
            put(ctx_, child, PDF_NAME(Next), children[i + 1].ref.get());
        else
            remove(ctx_, child, PDF_NAME(Next));
        visible += 1 + (children[i].open ? children[i].visible : 0);
    }
    if (n == 0) {
        remove(ctx_, parent, PDF_NAME(First));
        remove(ctx_, parent, PDF_NAME(Last));
        remove(ctx_, parent, PDF_NAME(Count));
        return 0;
    }
    put(ctx_, parent, PDF_NAME(First), children.front().ref.get());
    put(ctx_, parent, PDF_NAME(Last), children.back().ref.get());
    // An open bookmark (and the outline itself) counts the bookmarks that
    // show below it; a closed one the same number, negated.
    const bool open =
        root || call(ctx_, [&] { return pdf_dict_get_int(ctx_, parent, PDF_NAME(Count)); }) > 0;
    call(ctx_, [&] { pdf_dict_put_int(ctx_, parent, PDF_NAME(Count), open ? visible : -visible); });
    return visible;
}

void Mender::mendLinks()
{
    for (const PdfObject &page : remainingPages_) {
        pdf_obj *annots = get(ctx_, page.get(), PDF_NAME(Annots));
        for (int i = length(ctx_, annots) - 1; i >= 0; --i) {
            pdf_obj *annot = at(ctx_, annots, i);
            if (isName(ctx_, get(ctx_, annot, PDF_NAME(Subtype)), PDF_NAME(Link)) &&
                deadTarget(annot))
                removeAt(ctx_, annots, i);
        }
    }
}

void Mender::mendOpenAction()
{
    pdf_obj *action = get(ctx_, root_, "OpenAction");
    if (isDict(ctx_, action) ? deadAction(action) : deadDest(action))
        remove(ctx_, root_, "OpenAction");
}

void Mender::mendForm()
{
    pdf_obj *form = get(ctx_, root_, PDF_NAME(AcroForm));
    pdf_obj *fields = get(ctx_, form, PDF_NAME(Fields));
    if (!isArray(ctx_, fields))
        return;
    std::unordered_set<pdf_obj *> seen;
    mendFields(fields, seen, 0);
    pdf_obj *order = get(ctx_, form, "CO");
    for (int i = length(ctx_, order) - 1; i >= 0; --i) {
        const int num = objectNumber(ctx_, at(ctx_, order, i));
        if (num > 0 && removedFields_.contains(num))
            removeAt(ctx_, order, i);
    }
}

// Removes from an array of fields those whose every widget was on a deleted page.
void Mender::mendFields(pdf_obj *fields, std::unordered_set<pdf_obj *> &seen, int depth)
{
    for (int i = length(ctx_, fields) - 1; i >= 0; --i) {
        pdf_obj *field = at(ctx_, fields, i);
        if (!deadField(field, seen, depth))
            continue;
        if (const int num = objectNumber(ctx_, field))
            removedFields_.insert(num);
        removeAt(ctx_, fields, i);
    }
}

bool Mender::deadField(pdf_obj *field, std::unordered_set<pdf_obj *> &seen, int depth)
{
    pdf_obj *object = resolved(ctx_, field);
    if (!isDict(ctx_, object) || !seen.insert(object).second)
        return false;
    pdf_obj *kids = get(ctx_, object, PDF_NAME(Kids));
    if (length(ctx_, kids) > 0) {
        if (depth >= maxNestDepth)
            return false;
        mendFields(kids, seen, depth + 1);
        return length(ctx_, kids) == 0;
    }
    // A widget, or a field that is its own widget.
    const int num = objectNumber(ctx_, field);
    return (num > 0 && deletedAnnots_.contains(num)) || deadPage(get(ctx_, object, PDF_NAME(P)));
}

// Rewrites the page labels as one flat number tree in which every remaining
// page keeps the label it had.
void Mender::mendPageLabels(int first, int last, int oldCount)
{
    pdf_obj *labels = resolved(ctx_, get(ctx_, root_, "PageLabels"));
    if (!isDict(ctx_, labels))
        return;
    std::vector<std::pair<int, PdfObject>> ranges; // first page index, label style
    filterTree(ctx_, labels, PDF_NAME(Nums), [&](pdf_obj *key, pdf_obj *value) {
        if (call(ctx_, [&] { return pdf_is_int(ctx_, key); }))
            ranges.emplace_back(call(ctx_, [&] { return pdf_to_int(ctx_, key); }),
                                kept(ctx_, value));
        return false;
    });
    if (ranges.empty())
        return;
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    const int next = last + 1, gone = last - first + 1;
    const std::pair<int, PdfObject> *covering = nullptr; // the range of page `next`
    for (const auto &range : ranges)
        if (range.first <= next)
            covering = &range;
    PdfObject nums(ctx_,
                   call(ctx_, [&] { return pdf_new_array(ctx_, doc_, 2 * ranges.size() + 2); }));
    auto add = [&](int key, pdf_obj *value) {
        call(ctx_, [&] { pdf_array_push_int(ctx_, nums.get(), key); });
        call(ctx_, [&] { pdf_array_push(ctx_, nums.get(), value); });
    };
    int previous = INT_MIN;
    for (const auto &[key, value] : ranges)
        if (key < first && key != previous)
            add(previous = key, value.get());
    if (next < oldCount && covering) {
        pdf_obj *style = resolved(ctx_, covering->second.get());
        if (covering->first == next || !isDict(ctx_, style)) {
            add(first, covering->second.get());
        } else {
            // The range goes on across the deleted pages: start its numbers
            // where the first page after them had got to.
            PdfObject rebased(ctx_, call(ctx_, [&] { return pdf_copy_dict(ctx_, style); }));
            const long long start =
                call(ctx_, [&] { return pdf_to_int(ctx_, pdf_dict_gets(ctx_, style, "St")); });
            const long long number = (start > 0 ? start : 1) + (next - covering->first);
            call(ctx_, [&] {
                pdf_dict_puts_drop(ctx_, rebased.get(), "St",
                                   pdf_new_int(ctx_, std::min<long long>(number, INT_MAX)));
            });
            add(first, rebased.get());
        }
    }
    previous = INT_MIN;
    for (const auto &[key, value] : ranges)
        if (key > next && key != previous)
            add((previous = key) - gone, value.get());
    put(ctx_, labels, PDF_NAME(Nums), nums.get());
    remove(ctx_, labels, PDF_NAME(Kids));
    remove(ctx_, labels, PDF_NAME(Limits));
}

// Whatever else still refers to a deleted page, or to any page object that
// is not in the page tree, now refers to nothing.
void Mender::nullReferences()
{
    walkReachable(ctx_, doc_, [&](int num, pdf_obj *object) {
        if (deleted_.contains(num))
            return false;
        return remaining_.contains(num) || !isTreePage(ctx_, object);
    });
}

void deletePages(fz_context *ctx, pdf_document *doc, int first, int last)
{
    const std::vector<pdf_obj *> pages = pageObjects(ctx, doc);
    const int count = int(pages.size());
    if (first < 0 || last >= count || first > last)
        throw std::out_of_range("cannot find those pages in the document");
    Mender mender(ctx, doc);
    mender.notePages(pages, first, last);
    dropDeletedLayers(ctx, doc, pages, first, last);
    // `pages` borrows from the page tree: no use of it past this point.
    call(ctx, [&] { pdf_delete_page_range(ctx, doc, first, last + 1); });
    mender.mend(first, last, count);
}
