// Deleting pages from a PDF and mending everything that referred to them.
//
// The deleted pages' objects are noted before MuPDF takes them out of the
// page tree; afterwards each structure that may point at a page is mended on
// its own terms (bookmarks, links, named destinations, the open action, the
// structure tree, form fields, page labels), and a last walk over every
// reachable object nulls whatever still refers to a deleted page. Saving with
// unused objects dropped then leaves nothing of them in the file.
#include "pages/delete_mend.h"

#include "pdf/bridge.h"
#include "pdf/layers.h"
#include "pdf/name_trees.h"
#include "pdf/object.h"
#include "pdf/page_list.h"
#include "pdf/reachable.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

static PdfObject kept(const Obj &obj)
{
    return PdfObject(obj.ctx(), pdf_keep_obj(obj.ctx(), obj.get()));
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
    Mender(fz_context *ctx, pdf_document *doc) : ctx_(ctx), doc_(doc), names_(ctx, doc) {}

    // Notes the pages that go and those that stay, before the page tree changes.
    void notePages(const std::vector<pdf_obj *> &pages, int first, int last);
    void mend(int first, int last, int oldCount);

  private:
    Obj obj(pdf_obj *o) const { return {ctx_, o}; }
    bool deadPage(const Obj &page) const;
    bool deadDestValue(Obj value) const;
    bool deadDest(const Obj &dest);
    bool deadAction(const Obj &action);
    bool deadTarget(const Obj &holder);
    bool removedElement(const Obj &element) const;
    // A reference to `object` as `ref` holds it, or a new indirect object
    // for it if it is direct.
    PdfObject indirect(const Obj &ref, const Obj &object) const;

    void mendNamedDestinations();
    void mendStructure();
    int mendStructureKids(const Obj &holder, bool pageDead, Guard &guard);
    bool deadStructureKid(const Obj &kid, bool pageDead, Guard &guard);
    void mendOutline();
    std::vector<Bookmark> outlineChildren(const Obj &parent, Guard &guard);
    int relink(pdf_obj *parentRef, const Obj &parent, const std::vector<Bookmark> &children,
               bool root);
    void mendLinks();
    void mendOpenAction();
    void mendActions();
    void mendAction(const Obj &holder, pdf_obj *key, Guard &guard);
    void mendChain(const Obj &action, Guard &guard);
    void mendForm();
    void mendFields(const Obj &fields, Guard &guard);
    bool deadField(const Obj &field, Guard &guard);
    void mendPageLabels(int first, int last, int oldCount);
    void nullReferences();

    fz_context *ctx_;
    pdf_document *doc_;
    Obj root_;
    std::unordered_set<int> deleted_;   // object numbers of the deleted pages
    std::unordered_set<int> remaining_; // and of the pages that stay
    std::vector<PdfObject> remainingPages_;
    std::unordered_set<int> deletedAnnots_;     // annotations of deleted pages
    std::unordered_set<int> deletedStructKeys_; // their keys in the parent tree
    NamedDestinations names_;
    std::unordered_set<int> removedElements_;
    std::unordered_set<int> removedFields_;
    bool fieldRemoved_ = false;
};

} // namespace

void Mender::notePages(const std::vector<pdf_obj *> &pages, int first, int last)
{
    // What the pages that stay hold: an annotation or a structure key of a
    // deleted page that one of them holds too stays.
    std::unordered_set<int> keptAnnots, keptStructKeys;
    const auto noteAnnots = [&](const Obj &page, std::unordered_set<int> &annotNums,
                                std::unordered_set<int> &structKeys) {
        if (const Obj key = page[PDF_NAME(StructParents)]; key.isInt())
            structKeys.insert(key.toInt());
        const Obj annots = page[PDF_NAME(Annots)];
        for (int j = 0, n = annots.isArray() ? annots.size() : 0; j < n; ++j) {
            const Obj annot = annots.at(j);
            if (const int annotNum = annot.num())
                annotNums.insert(annotNum);
            if (const Obj key = annot[PDF_NAME(StructParent)]; key.isInt())
                structKeys.insert(key.toInt());
        }
    };
    for (int i = 0; i < int(pages.size()); ++i)
        if (i < first || i > last) {
            remaining_.insert(obj(pages[i]).num());
            remainingPages_.push_back(kept(obj(pages[i]).resolved()));
            noteAnnots(obj(pages[i]).resolved(), keptAnnots, keptStructKeys);
        }
    for (int i = first; i <= last; ++i) {
        if (const int num = obj(pages[i]).num(); num && !remaining_.contains(num))
            deleted_.insert(num);
        noteAnnots(obj(pages[i]).resolved(), deletedAnnots_, deletedStructKeys_);
    }
    std::erase_if(deletedAnnots_, [&](int num) { return keptAnnots.contains(num); });
    std::erase_if(deletedStructKeys_, [&](int key) { return keptStructKeys.contains(key); });
}

void Mender::mend(int first, int last, int oldCount)
{
    root_ = obj(
        call(ctx_, [&] { return pdf_dict_get(ctx_, pdf_trailer(ctx_, doc_), PDF_NAME(Root)); }));
    if (!deleted_.empty() || !deletedAnnots_.empty()) {
        mendNamedDestinations();
        mendStructure();
        mendOutline();
        mendLinks();
        mendOpenAction();
        mendActions();
        mendForm();
    }
    mendPageLabels(first, last, oldCount);
    nullReferences();
}

bool Mender::deadPage(const Obj &page) const
{
    const int num = page.num();
    return num > 0 && deleted_.contains(num);
}

// The value of a named destination: an array or a dictionary whose /D is one.
bool Mender::deadDestValue(Obj value) const
{
    if (value.isDict())
        value = value[PDF_NAME(D)];
    return value.isArray() && deadPage(value.at(0));
}

bool Mender::deadDest(const Obj &dest)
{
    return dest.isArray() ? deadPage(dest.at(0)) : deadDestValue(names_.find(dest));
}

bool Mender::deadAction(const Obj &action)
{
    return action[PDF_NAME(S)].is(PDF_NAME(GoTo)) && deadDest(action[PDF_NAME(D)]);
}

// Whether a bookmark or link goes to a deleted page.
bool Mender::deadTarget(const Obj &holder)
{
    return deadDest(holder[PDF_NAME(Dest)]) || deadAction(holder[PDF_NAME(A)]);
}

bool Mender::removedElement(const Obj &element) const
{
    const int num = element.num();
    return num > 0 && removedElements_.contains(num);
}

PdfObject Mender::indirect(const Obj &ref, const Obj &object) const
{
    if (ref.num() > 0)
        return kept(ref);
    return PdfObject(ctx_, call(ctx_, [&] { return pdf_add_object(ctx_, doc_, object.get()); }));
}

// The catalog's /Dests dictionary and the /Names /Dests name tree. What they
// held is read first: what refers to a destination by its name finds it.
void Mender::mendNamedDestinations()
{
    names_.read();
    const Obj dests = root_[PDF_NAME(Dests)];
    for (int i = dests.isDict() ? dests.size() - 1 : -1; i >= 0; --i)
        if (deadDestValue(dests.value(i)))
            dests.remove(dests.key(i).get());
    filterTree(root_[PDF_NAME(Names)][PDF_NAME(Dests)], PDF_NAME(Names),
               [&](const Obj &, const Obj &value) { return deadDestValue(value); });
}

// Removes the content of deleted pages from the structure tree: marked
// content and object references on them, and elements left with nothing.
void Mender::mendStructure()
{
    const Obj tree = root_["StructTreeRoot"];
    if (!tree.isDict())
        return;
    Guard guard("structure elements");
    guard.firstVisit(tree);
    mendStructureKids(tree, false, guard);
    filterTree(tree["ParentTree"], PDF_NAME(Nums), [&](const Obj &key, const Obj &value) {
        if (key.isInt() && deletedStructKeys_.contains(key.toInt()))
            return true;
        if (removedElement(value))
            return true;
        if (value.isArray())
            for (int i = 0, n = value.size(); i < n; ++i)
                if (removedElement(value.at(i)))
                    value.set(i, PDF_NULL);
        return false;
    });
    filterTree(tree["IDTree"], PDF_NAME(Names),
               [&](const Obj &, const Obj &value) { return removedElement(value); });
}

// Mends the /K of a structure element (or of the tree's root); `pageDead`
// says whether the page of its marked content was deleted. Returns how many
// kids stay.
int Mender::mendStructureKids(const Obj &holder, bool pageDead, Guard &guard)
{
    Guard::Level level(guard);
    const Obj kids = holder[PDF_NAME(K)];
    if (!kids)
        return 0;
    if (!kids.isArray()) {
        if (!deadStructureKid(kids, pageDead, guard))
            return 1;
        holder.remove(PDF_NAME(K));
        return 0;
    }
    for (int i = kids.size() - 1; i >= 0; --i)
        if (deadStructureKid(kids.at(i), pageDead, guard))
            kids.erase(i);
    return kids.size();
}

bool Mender::deadStructureKid(const Obj &kid, bool pageDead, Guard &guard)
{
    if (kid.isInt())
        return pageDead; // marked content on the element's page
    const Obj object = kid.resolved();
    if (!object.isDict())
        return false;
    const Obj type = object[PDF_NAME(Type)];
    const Obj page = object["Pg"];
    if (type.is("MCR") || type.is("OBJR")) {
        const int target = object["Obj"].num();
        return (page ? deadPage(page) : pageDead) ||
               (target > 0 && deletedAnnots_.contains(target));
    }
    // A structure element.
    if (!guard.firstVisit(kid))
        return false;
    const bool dead = page ? deadPage(page) : pageDead;
    const bool hadKids = bool(object[PDF_NAME(K)]);
    if (mendStructureKids(object, dead, guard) > 0 || (!dead && !hadKids)) {
        if (page && dead)
            object.remove("Pg");
        return false;
    }
    if (const int num = kid.num())
        removedElements_.insert(num);
    return true;
}

void Mender::mendOutline()
{
    const Obj outlines = root_[PDF_NAME(Outlines)];
    const Obj object = outlines.resolved();
    if (!object.isDict())
        return;
    Guard guard("bookmarks");
    guard.firstVisit(outlines);
    const std::vector<Bookmark> top = outlineChildren(object, guard);
    if (top.empty()) {
        root_.remove(PDF_NAME(Outlines));
        return;
    }
    PdfObject ref = indirect(outlines, object);
    root_.put(PDF_NAME(Outlines), ref.get());
    relink(ref.get(), object, top, true);
}

// The bookmarks below `parent` once mended, in order: one that opened a
// deleted page gives way to its own children. A loop ends the chain.
std::vector<Bookmark> Mender::outlineChildren(const Obj &parent, Guard &guard)
{
    Guard::Level level(guard);
    std::vector<Bookmark> items;
    for (Obj item = parent[PDF_NAME(First)]; item;) {
        const Obj object = item.resolved();
        if (!object.isDict() || !guard.firstVisit(item))
            break;
        PdfObject ref = indirect(item, object);
        std::vector<Bookmark> children = outlineChildren(object, guard);
        // Read before this level is linked anew; relinking the children
        // below changes only /First, /Last and /Count of this item.
        const Obj next = object[PDF_NAME(Next)];
        if (deadTarget(object)) {
            std::move(children.begin(), children.end(), std::back_inserter(items));
        } else {
            if (removedElement(object["SE"]))
                object.remove("SE");
            mendAction(object, PDF_NAME(A), guard);
            const int count = object[PDF_NAME(Count)].toInt();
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
int Mender::relink(pdf_obj *parentRef, const Obj &parent, const std::vector<Bookmark> &children,
                   bool root)
{
    const int n = int(children.size());
    int visible = 0;
    for (int i = 0; i < n; ++i) {
        const Obj child = obj(children[i].ref.get()).resolved();
        child.put(PDF_NAME(Parent), parentRef);
        if (i > 0)
            child.put(PDF_NAME(Prev), children[i - 1].ref.get());
        else
            child.remove(PDF_NAME(Prev));
        if (i + 1 < n)
            child.put(PDF_NAME(Next), children[i + 1].ref.get());
        else
            child.remove(PDF_NAME(Next));
        visible += 1 + (children[i].open ? children[i].visible : 0);
    }
    if (n == 0) {
        parent.remove(PDF_NAME(First));
        parent.remove(PDF_NAME(Last));
        parent.remove(PDF_NAME(Count));
        return 0;
    }
    parent.put(PDF_NAME(First), children.front().ref.get());
    parent.put(PDF_NAME(Last), children.back().ref.get());
    // An open bookmark (and the outline itself) counts the bookmarks that
    // show below it; a closed one the same number, negated.
    const bool open = root || parent[PDF_NAME(Count)].toInt() > 0;
    call(ctx_,
         [&] { pdf_dict_put_int(ctx_, parent.get(), PDF_NAME(Count), open ? visible : -visible); });
    return visible;
}

void Mender::mendLinks()
{
    for (const PdfObject &page : remainingPages_) {
        const Obj annots = obj(page.get())[PDF_NAME(Annots)];
        for (int i = annots.isArray() ? annots.size() - 1 : -1; i >= 0; --i) {
            const Obj annot = annots.at(i);
            if (annot[PDF_NAME(Subtype)].is(PDF_NAME(Link)) && deadTarget(annot))
                annots.erase(i);
        }
    }
}

void Mender::mendOpenAction()
{
    const Obj action = root_["OpenAction"];
    if (action.isDict() ? deadAction(action) : deadDest(action))
        root_.remove("OpenAction");
}

// Go-to actions to deleted pages leave the actions of the pages that stay,
// of their annotations (form widgets among them) and of the document, and the
// chains of other actions (/Next): each goes with the actions that would
// have followed it.
void Mender::mendActions()
{
    Guard guard("actions");
    const auto mendAll = [&](const Obj &actions) {
        for (int i = 0, n = actions.isDict() ? actions.size() : 0; i < n; ++i)
            mendAction(actions, actions.key(i).get(), guard);
    };
    for (const PdfObject &page : remainingPages_) {
        mendAll(obj(page.get())[PDF_NAME(AA)]);
        const Obj annots = obj(page.get())[PDF_NAME(Annots)];
        for (int i = 0, n = annots.isArray() ? annots.size() : 0; i < n; ++i) {
            mendAction(annots.at(i), PDF_NAME(A), guard);
            mendAll(annots.at(i)[PDF_NAME(AA)]);
        }
    }
    if (const Obj open = root_["OpenAction"]; open.isDict() && guard.firstVisit(open))
        mendChain(open, guard);
    mendAll(root_[PDF_NAME(AA)]);
}

// Takes the action at `holder[key]` out if it goes to a deleted page, else
// mends the actions that follow it.
void Mender::mendAction(const Obj &holder, pdf_obj *key, Guard &guard)
{
    const Obj action = holder[key];
    if (deadAction(action))
        holder.remove(key);
    else if (action.isDict() && guard.firstVisit(action))
        mendChain(action, guard);
}

// Takes out of the actions that follow `action` (/Next: one, or an array)
// those that go to a deleted page.
void Mender::mendChain(const Obj &action, Guard &guard)
{
    Guard::Level level(guard);
    const Obj next = action[PDF_NAME(Next)];
    if (!next.isArray()) {
        mendAction(action, PDF_NAME(Next), guard);
        return;
    }
    for (int i = next.size() - 1; i >= 0; --i) {
        const Obj item = next.at(i);
        if (deadAction(item))
            next.erase(i);
        else if (item.isDict() && guard.firstVisit(item))
            mendChain(item, guard);
    }
}

void Mender::mendForm()
{
    const Obj form = root_[PDF_NAME(AcroForm)];
    const Obj fields = form[PDF_NAME(Fields)];
    if (!fields.isArray())
        return;
    Guard guard("form fields");
    mendFields(fields, guard);
    const Obj order = form["CO"];
    for (int i = order.isArray() ? order.size() - 1 : -1; i >= 0; --i) {
        const int num = order.at(i).num();
        if (num > 0 && removedFields_.contains(num))
            order.erase(i);
    }
    // An XFA form keeps the values typed into every field in its own data,
    // those of the fields just removed too: the form falls back to its
    // fields alone.
    if (fieldRemoved_)
        form.remove("XFA");
}

// Removes from an array of fields those whose every widget was on a deleted page.
void Mender::mendFields(const Obj &fields, Guard &guard)
{
    Guard::Level level(guard);
    for (int i = fields.size() - 1; i >= 0; --i) {
        const Obj field = fields.at(i);
        if (!deadField(field, guard))
            continue;
        if (const int num = field.num())
            removedFields_.insert(num);
        fields.erase(i);
        fieldRemoved_ = true;
    }
}

bool Mender::deadField(const Obj &field, Guard &guard)
{
    const Obj object = field.resolved();
    if (!object.isDict() || !guard.firstVisit(field))
        return false;
    const Obj kids = object[PDF_NAME(Kids)];
    if (kids.isArray() && kids.size() > 0) {
        mendFields(kids, guard);
        return kids.size() == 0;
    }
    // A widget, or a field that is its own widget.
    const int num = field.num();
    return (num > 0 && deletedAnnots_.contains(num)) || deadPage(object[PDF_NAME(P)]);
}

// Rewrites the page labels as one flat number tree in which every remaining
// page keeps the label it had.
void Mender::mendPageLabels(int first, int last, int oldCount)
{
    const Obj labels = root_["PageLabels"].resolved();
    if (!labels.isDict())
        return;
    std::vector<std::pair<int, PdfObject>> ranges; // first page index, label style
    filterTree(labels, PDF_NAME(Nums), [&](const Obj &key, const Obj &value) {
        if (key.isInt())
            ranges.emplace_back(key.toInt(), kept(value));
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
        obj(nums.get()).push(value);
    };
    int previous = INT_MIN;
    for (const auto &[key, value] : ranges)
        if (key < first && key != previous)
            add(previous = key, value.get());
    if (next < oldCount && covering) {
        const Obj style = obj(covering->second.get()).resolved();
        if (covering->first == next || !style.isDict()) {
            add(first, covering->second.get());
        } else {
            // The range goes on across the deleted pages: start its numbers
            // where the first page after them had got to.
            PdfObject rebased(ctx_, call(ctx_, [&] { return pdf_copy_dict(ctx_, style.get()); }));
            const long long start = style["St"].toInt();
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
    labels.put(PDF_NAME(Nums), nums.get());
    labels.remove(PDF_NAME(Kids));
    labels.remove(PDF_NAME(Limits));
}

// Whatever else still refers to a deleted page or to an annotation of one (a
// reply's /IRT, a pop-up's /Parent), or to any page of a page tree that is
// not in this document's, now refers to nothing.
void Mender::nullReferences()
{
    walkReachable(ctx_, doc_, [&](int num, pdf_obj *object) {
        if (deleted_.contains(num) || deletedAnnots_.contains(num))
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
