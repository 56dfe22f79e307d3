// Page copying between PDFs, with annotations, links and form fields.
//
// Pages are made in two passes. The first makes an empty page object for each
// copied page and inserts it into the new page tree, walking the source
// backwards so that every insertion is next to a page that is quick to find.
// Once every page has its copy, the second pass fills the pages and copies
// what refers to pages: annotations (whose /P, /Popup, /IRT and /Parent point
// at each other and at pages), link destinations and form fields.
//
// Most of a page (its content and resources) refers to no page and is copied
// through MuPDF's graft map, so what several pages share is copied once. An
// object that leads to a page, an annotation, a field or the catalog is
// copied here by hand instead: grafting it would drag in whatever it leads
// to, up to the whole source document. References to copied pages,
// annotations and fields become references to their copies; anything else of
// that kind is left out.
#include "pdf/page_copy.h"

#include "pdf/layers.h"
#include "pdf/name_trees.h"
#include "pdf/object.h"
#include "pdf/page_list.h"
#include "pdf/used_resources.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace
{

using Object = PdfObject;

class PageCopier
{
  public:
    PageCopier(fz_context *ctx, pdf_document *dst, pdf_document *src,
               const std::vector<pdf_obj *> &pages, int first, int last)
        : ctx_(ctx), dst_(dst), src_(src), pages_(pages), first_(first), last_(last),
          graft_(ctx, call(ctx, [&] { return pdf_new_graft_map(ctx, dst); }))
    {
        for (pdf_obj *page : pages_)
            if (int n = Obj(ctx, page).num())
                sourcePages_.insert(n);
    }

    void makePages(int at);
    void planAnnotations();
    Object copyResources(const Obj &page, const Obj &value, bool inherited);
    bool shared(const Obj &o);
    void fillPages();
    void drawSignatures(const Obj &page, const std::vector<Obj> &widgets);
    void fillAnnotations();
    void fillFields();
    void addForm(int at, FieldNameClash clash);
    void takeFormDefaults(const Obj &form, const Obj &sourceForm);
    // Grafting a source object through this gives its copy, made once.
    pdf_graft_map *graftMap() const { return graft_.get(); }
    // The annotations of the copied pages that the copy leaves out, as the
    // pages' /Annots hold them.
    const std::unordered_set<pdf_obj *> &leftBehind() const { return leftBehind_; }

  private:
    struct CopiedAnnotation {
        Obj source;
        Object copy;
    };

    Obj obj(pdf_obj *o) const { return {ctx_, o}; }
    Object newDict() const
    {
        return Object(ctx_, call(ctx_, [&] { return pdf_add_new_dict(ctx_, dst_, 8); }));
    }
    Object newArray(int size) const
    {
        return Object(ctx_, call(ctx_, [&] { return pdf_new_array(ctx_, dst_, size); }));
    }
    Object keep(pdf_obj *o) const { return Object(ctx_, pdf_keep_obj(ctx_, o)); }
    Object graft(const Obj &o)
    {
        return Object(
            ctx_, call(ctx_, [&] { return pdf_graft_mapped_object(ctx_, graft_.get(), o.get()); }));
    }

    pdf_obj *pageCopy(const Obj &target) const;
    pdf_obj *destinationPage(const Obj &dest);
    Obj explicitDestination(Obj dest);
    bool isForeign(const Obj &ref) const;
    bool leadsToPages(const Obj &o);
    bool leadsToPagesIndirect(const Obj &ref);
    Object copy(const Obj &o);
    Object copyIndirect(const Obj &ref);
    Object copyDestination(const Obj &dest);
    void copyItems(const Obj &to, const Obj &from);
    void copyEntries(const Obj &to, const Obj &from, std::initializer_list<pdf_obj *> skip);
    void collectField(const Obj &widget);

    fz_context *ctx_;
    pdf_document *dst_, *src_;
    const std::vector<pdf_obj *> &pages_;
    int first_, last_;
    GraftMap graft_;
    // How deep the copy and the look for pages have gone: deeper nesting
    // is damage, and a partial copy would be wrong.
    Guard depth_{"copied objects"};
    std::unordered_set<int> sourcePages_;
    std::vector<Object> newPages_; // the copy of page first_ + i at i
    std::unordered_map<int, pdf_obj *> pageCopies_;
    std::vector<std::vector<CopiedAnnotation>> annotations_; // per copied page
    std::vector<std::vector<Obj>> signatures_;               // signed signatures, per copied page
    std::unordered_map<int, pdf_obj *> annotationCopies_;
    std::vector<std::pair<Obj, Object>> fields_; // source field, its copy
    std::unordered_map<int, pdf_obj *> fieldCopies_;
    std::vector<pdf_obj *> rootFields_; // top-level copied fields, in order
    std::unordered_set<pdf_obj *> rootSet_;
    std::unordered_map<int, Object> copies_; // objects copied by hand; empty if left out
    std::unordered_map<int, bool> leads_;
    std::unordered_set<pdf_obj *> leftBehind_;
    NamedDestinations names_{ctx_, src_};
    // How many source pages refer to each object that holds resources, once
    // a copy asks.
    std::unordered_map<int, int> resourceUsers_;
    // Resources that go whole with every page, whatever it draws.
    std::unordered_set<int> wholeResources_;
};

bool isGoTo(const Obj &dict)
{
    return dict[PDF_NAME(S)].is(PDF_NAME(GoTo));
}

void PageCopier::makePages(int at)
{
    newPages_.resize(last_ - first_ + 1);
    for (int i = last_; i >= first_; --i) {
        Object page = newDict();
        obj(page.get()).put(PDF_NAME(Type), PDF_NAME(Page));
        call(ctx_, [&] { pdf_insert_page(ctx_, dst_, at, page.get()); });
        if (int n = obj(pages_[i]).num())
            pageCopies_[n] = page.get();
        newPages_[i - first_] = std::move(page);
    }
}

// The copy of the page that `target` names (a page object or, as some
// writers put it, a page index), or null if that page is not copied.
pdf_obj *PageCopier::pageCopy(const Obj &target) const
{
    if (target.isIndirect()) {
        auto found = pageCopies_.find(target.num());
        return found == pageCopies_.end() ? nullptr : found->second;
    }
    if (target.isInt()) {
        const int index = target.toInt();
        return index >= first_ && index <= last_ ? newPages_[index - first_].get() : nullptr;
    }
    return nullptr;
}

// The explicit destination array that `dest` stands for: itself, a named
// destination looked up in the source, or the /D of a destination dictionary.
Obj PageCopier::explicitDestination(Obj dest)
{
    if (dest.isName() || dest.isString())
        dest = names_.find(dest);
    if (dest.isDict())
        dest = dest[PDF_NAME(D)];
    return dest.isArray() ? dest : Obj();
}

// The copy of the page a destination leads to, or null.
pdf_obj *PageCopier::destinationPage(const Obj &dest)
{
    const Obj array = explicitDestination(dest);
    return array ? pageCopy(array.at(0)) : nullptr;
}

// Whether an object that no map knows is something that must not be copied
// on its own: a page or part of the page tree, the catalog, an annotation, a
// form field or part of the structure tree.
bool PageCopier::isForeign(const Obj &ref) const
{
    if (sourcePages_.count(ref.num()))
        return true;
    if (!ref.isDict())
        return false;
    const std::string_view name = ref[PDF_NAME(Type)].name();
    for (std::string_view foreign :
         {"Page", "Pages", "Catalog", "Annot", "StructElem", "StructTreeRoot", "Outlines"})
        if (name == foreign)
            return true;
    if (ref[PDF_NAME(Subtype)] && ref[PDF_NAME(Rect)])
        return true; // an annotation
    if (ref[PDF_NAME(FT)])
        return true; // a form field
    return ref[PDF_NAME(Kids)] && (ref[PDF_NAME(T)] || ref[PDF_NAME(Parent)]);
}

// Whether grafting `o` as it is would be wrong: it leads to something
// foreign, or holds a destination that must be translated.
bool PageCopier::leadsToPages(const Obj &o)
{
    Guard::Level level(depth_);
    if (o.isIndirect())
        return leadsToPagesIndirect(o);
    if (o.isArray()) {
        for (int i = 0, n = o.size(); i < n; ++i)
            if (leadsToPages(o.at(i)))
                return true;
        return false;
    }
    if (!o.isDict())
        return false;
    if (o[PDF_NAME(Dest)] || isGoTo(o))
        return true;
    for (int i = 0, n = o.size(); i < n; ++i)
        if (leadsToPages(o.value(i)))
            return true;
    return false;
}

bool PageCopier::leadsToPagesIndirect(const Obj &ref)
{
    const int n = ref.num();
    if (auto found = leads_.find(n); found != leads_.end())
        return found->second;
    if (pageCopies_.count(n) || annotationCopies_.count(n) || fieldCopies_.count(n) ||
        isForeign(ref))
        return leads_[n] = true;
    // While this object is being looked through, a loop back to it counts
    // as leading to pages: the hand copy handles loops.
    leads_[n] = true;
    const Obj resolved = ref.resolved();
    const bool result = resolved.isIndirect() ? true : leadsToPages(resolved);
    return leads_[n] = result;
}

// Appends a copy of each element of `from` to the array `to`; null for one
// that is left out, so that the array keeps its length.
void PageCopier::copyItems(const Obj &to, const Obj &from)
{
    for (int i = 0, n = from.size(); i < n; ++i) {
        Object item = copy(from.at(i));
        to.push(item ? item.get() : PDF_NULL);
    }
}

Object PageCopier::copy(const Obj &o)
{
    if (!o)
        return {};
    Guard::Level level(depth_);
    if (o.isIndirect())
        return copyIndirect(o);
    if (o.isArray()) {
        Object array = newArray(o.size());
        copyItems(obj(array.get()), o);
        return array;
    }
    if (o.isDict()) {
        if (isGoTo(o) && !destinationPage(o[PDF_NAME(D)]))
            return {}; // an action that goes to a page not copied
        Object dict(ctx_, call(ctx_, [&] { return pdf_new_dict(ctx_, dst_, o.size()); }));
        copyEntries(obj(dict.get()), o, {});
        return dict;
    }
    return keep(o.get());
}

Object PageCopier::copyIndirect(const Obj &ref)
{
    const int n = ref.num();
    for (auto *map : {&pageCopies_, &annotationCopies_, &fieldCopies_})
        if (auto found = map->find(n); found != map->end())
            return keep(found->second);
    if (auto found = copies_.find(n); found != copies_.end())
        return found->second ? keep(found->second.get()) : Object();
    if (isForeign(ref))
        return {};
    if (!leadsToPages(ref))
        return graft(ref);
    const Obj resolved = ref.resolved();
    if (resolved.isDict()) {
        if (isGoTo(resolved) && !destinationPage(resolved[PDF_NAME(D)])) {
            copies_[n] = Object();
            return {};
        }
        // Registered before its entries are copied, so that loops end here.
        Object dict = newDict();
        copies_[n] = keep(dict.get());
        copyEntries(obj(dict.get()), resolved, {PDF_NAME(Length)});
        if (ref.isStream()) {
            Buffer raw(ctx_, call(ctx_, [&] { return pdf_load_raw_stream(ctx_, ref.get()); }));
            call(ctx_, [&] { pdf_update_stream(ctx_, dst_, dict.get(), raw.get(), 1); });
        }
        return dict;
    }
    if (resolved.isArray()) {
        Object array(ctx_, call(ctx_, [&] { return pdf_add_new_array(ctx_, dst_, 4); }));
        copies_[n] = keep(array.get());
        copyItems(obj(array.get()), resolved);
        return array;
    }
    return {};
}

// An explicit destination to the copy of its page, or nothing if that page
// is not copied.
Object PageCopier::copyDestination(const Obj &dest)
{
    const Obj array = explicitDestination(dest);
    pdf_obj *page = array ? pageCopy(array.at(0)) : nullptr;
    if (!page)
        return {};
    const int n = array.size();
    Object result = newArray(n);
    const Obj copied = obj(result.get());
    copied.push(page);
    for (int i = 1; i < n; ++i) {
        Object item = copy(array.at(i));
        copied.push(item ? item.get() : PDF_NULL);
    }
    return result;
}

// Copies the entries of `from` into `to`, but those in `skip`. Destinations
// become explicit ones to copied pages; entries whose value is left out are
// left out. No structure tree travels, so no entry points into one.
void PageCopier::copyEntries(const Obj &to, const Obj &from, std::initializer_list<pdf_obj *> skip)
{
    const bool goTo = isGoTo(from);
    for (int i = 0, n = from.size(); i < n; ++i) {
        const Obj key = from.key(i);
        bool skipped = key.is(PDF_NAME(StructParent)) || key.is(PDF_NAME(StructParents));
        for (pdf_obj *name : skip)
            skipped = skipped || key.is(name);
        if (skipped)
            continue;
        const Obj value = from.value(i);
        const bool isDest = key.is(PDF_NAME(Dest)) || (goTo && key.is(PDF_NAME(D)));
        Object copied = isDest ? copyDestination(value) : copy(value);
        if (copied)
            to.put(key.get(), copied.get());
    }
}

void PageCopier::planAnnotations()
{
    annotations_.resize(newPages_.size());
    signatures_.resize(newPages_.size());
    for (int i = first_; i <= last_; ++i) {
        const Obj annots = obj(pages_[i])[PDF_NAME(Annots)];
        const int n = annots.isArray() ? annots.size() : 0;
        for (int j = 0; j < n; ++j) {
            const Obj annot = annots.at(j);
            if (!annot.isDict())
                continue;
            // A link inside the document whose page is not copied would
            // point nowhere: it stays behind.
            if (annot[PDF_NAME(Subtype)].is(PDF_NAME(Link))) {
                Obj dest = annot[PDF_NAME(Dest)];
                const Obj action = annot[PDF_NAME(A)];
                if (!dest && action.isDict() && isGoTo(action))
                    dest = action[PDF_NAME(D)];
                if (dest && !destinationPage(dest)) {
                    leftBehind_.insert(annot.get());
                    continue;
                }
            }
            // A signature cannot stay valid in a new file: a signed one is
            // drawn into the page as it looks, and its field stays behind.
            if (call(ctx_, [&] { return pdf_signature_is_signed(ctx_, src_, annot.get()); })) {
                signatures_[i - first_].push_back(annot);
                continue;
            }
            Object copy = newDict();
            // An annotation listed twice gets a second copy that nothing
            // else refers to.
            if (const int num = annot.num(); num && !annotationCopies_.count(num))
                annotationCopies_[num] = copy.get();
            annotations_[i - first_].push_back({annot, std::move(copy)});
        }
    }
    // Fields are found once every annotation is known: a widget may also be
    // a field.
    for (auto &page : annotations_)
        for (auto &annot : page)
            if (annot.source[PDF_NAME(Subtype)].is(PDF_NAME(Widget)))
                collectField(annot.source);
}

// Registers the fields above a widget, up to its top-level field.
void PageCopier::collectField(const Obj &widget)
{
    Guard fields("form fields");
    Obj field = widget;
    for (int depth = 1;; ++depth) {
        const Obj parent = field[PDF_NAME(Parent)];
        const int n = parent.isIndirect() && parent.isDict() ? parent.num() : 0;
        if (!n) {
            // `field` is a top-level field, unless it is a bare widget.
            const int top = field.num();
            if (field.get() != widget.get() || field[PDF_NAME(T)] || field[PDF_NAME(FT)]) {
                pdf_obj *copy = nullptr;
                if (auto found = annotationCopies_.find(top); found != annotationCopies_.end())
                    copy = found->second;
                else if (auto found = fieldCopies_.find(top); found != fieldCopies_.end())
                    copy = found->second;
                if (copy && rootSet_.insert(copy).second)
                    rootFields_.push_back(copy);
            }
            return;
        }
        if (fieldCopies_.count(n) || annotationCopies_.count(n) || sourcePages_.count(n))
            return; // already on its way up, or not a field at all
        fields.requireDepth(depth);
        Object copy = newDict();
        fieldCopies_[n] = copy.get();
        fields_.emplace_back(parent, std::move(copy));
        field = parent;
    }
}

// What a copied page takes from its source page besides its own keys.
static pdf_obj *const inheritedKeys[] = {PDF_NAME(Resources), PDF_NAME(MediaBox), PDF_NAME(CropBox),
                                         PDF_NAME(Rotate)};

void PageCopier::fillPages()
{
    for (int i = first_; i <= last_; ++i) {
        const Obj source = obj(pages_[i]).resolved();
        const Obj page = obj(newPages_[i - first_].get());
        for (int k = 0, n = source.size(); k < n; ++k) {
            const Obj key = source.key(k);
            bool skipped = false;
            for (pdf_obj *name : {PDF_NAME(Type), PDF_NAME(Parent), PDF_NAME(B),
                                  PDF_NAME(StructParents), PDF_NAME(Annots)})
                skipped = skipped || key.is(name);
            if (skipped)
                continue;
            const Obj value = source.value(k);
            // Content and resources refer to no page: they are grafted as
            // they are, which is what makes copying plain pages fast.
            Object copied = key.is(PDF_NAME(Resources))  ? copyResources(source, value, false)
                            : key.is(PDF_NAME(Contents)) ? graft(value)
                                                         : copy(value);
            if (copied)
                page.put(key.get(), copied.get());
        }
        for (pdf_obj *key : inheritedKeys) {
            if (page[key])
                continue;
            const Obj value(ctx_, call(ctx_, [&] {
                                return pdf_dict_get_inheritable(ctx_, source.get(), key);
                            }));
            if (value) {
                Object copied =
                    key == PDF_NAME(Resources) ? copyResources(source, value, true) : graft(value);
                page.put(key, copied.get());
            }
        }
        const auto &annots = annotations_[i - first_];
        if (!annots.empty()) {
            Object array = newArray(int(annots.size()));
            for (const auto &annot : annots)
                obj(array.get()).push(annot.copy.get());
            page.put(PDF_NAME(Annots), array.get());
        }
        if (!signatures_[i - first_].empty())
            drawSignatures(page, signatures_[i - first_]);
    }
}

// Whether an object that holds resources is shared by more than one page of
// the source.
bool PageCopier::shared(const Obj &o)
{
    if (!o.isIndirect())
        return false;
    if (resourceUsers_.empty()) {
        resourceUsers_[0] = 0;
        for (pdf_obj *page : pages_) {
            const Obj resources = obj(page)[PDF_NAME(Resources)];
            for (const Obj &holder :
                 {resources, resources[PDF_NAME(Font)], resources[PDF_NAME(XObject)]})
                if (holder.isIndirect())
                    ++resourceUsers_[holder.num()];
        }
    }
    auto found = resourceUsers_.find(o.num());
    return found != resourceUsers_.end() && found->second > 1;
}

// Whether `font` carries its glyphs: an embedded font program, or a Type 3
// font's own glyph procedures.
static bool carriesGlyphs(const Obj &font)
{
    Obj descriptor = font[PDF_NAME(FontDescriptor)];
    if (!descriptor)
        descriptor = font[PDF_NAME(DescendantFonts)].at(0)[PDF_NAME(FontDescriptor)];
    return descriptor[PDF_NAME(FontFile)] || descriptor[PDF_NAME(FontFile2)] ||
           descriptor[PDF_NAME(FontFile3)] || font[PDF_NAME(Subtype)].is(PDF_NAME(Type3));
}

// A copied page's resources (`value`, its own or `inherited`). They are
// grafted as they are, unless other pages share them: those may list fonts
// and XObjects of some size (images, forms, embedded fonts) that this page
// never draws, which then stay behind.
Object PageCopier::copyResources(const Obj &page, const Obj &value, bool inherited)
{
    // Pages that share their resources all ask the same of them.
    if (value.isIndirect() && wholeResources_.count(value.num()))
        return graft(value);
    const Obj resources = value.resolved();
    const Obj fonts = resources[PDF_NAME(Font)], xobjects = resources[PDF_NAME(XObject)];
    const int fontCount = fonts.isDict() ? fonts.size() : 0;
    const int xobjectCount = xobjects.isDict() ? xobjects.size() : 0;
    bool large = xobjectCount > 0;
    for (int i = 0; !large && i < fontCount; ++i)
        large = carriesGlyphs(fonts.value(i));
    if (!large || fontCount + xobjectCount < 2 ||
        !(inherited || shared(value) || shared(fonts) || shared(xobjects))) {
        if (value.isIndirect())
            wholeResources_.insert(value.num());
        return graft(value);
    }
    const auto used = usedResourceNames(ctx_, page.get(), resources.get());
    auto unused = [&](const Obj &kind, int count) {
        for (int i = 0; i < count; ++i)
            if (!used->count(kind.key(i).name()))
                return true;
        return false;
    };
    if (!used || !(unused(fonts, fontCount) || unused(xobjects, xobjectCount)))
        return graft(value);
    Object copy(ctx_, call(ctx_, [&] { return pdf_new_dict(ctx_, dst_, resources.size()); }));
    for (int i = 0, n = resources.size(); i < n; ++i) {
        const Obj key = resources.key(i), kind = resources.value(i).resolved();
        if (!(key.is(PDF_NAME(Font)) || key.is(PDF_NAME(XObject))) || !kind.isDict()) {
            Object grafted = graft(resources.value(i));
            obj(copy.get()).put(key.get(), grafted.get());
            continue;
        }
        Object kept(ctx_, call(ctx_, [&] { return pdf_new_dict(ctx_, dst_, kind.size()); }));
        for (int k = 0, m = kind.size(); k < m; ++k)
            if (used->count(kind.key(k).name())) {
                Object grafted = graft(kind.value(k));
                obj(kept.get()).put(kind.key(k).get(), grafted.get());
            }
        obj(copy.get()).put(key.get(), kept.get());
    }
    return copy;
}

// A name for a new entry of the dictionary `dict`: `stem` and the first
// number that no entry has.
static std::string freeName(const Obj &dict, const std::string &stem)
{
    std::string name;
    for (int n = 1; dict[(name = stem + std::to_string(n)).c_str()]; ++n) {
    }
    return name;
}

// Draws the appearance of each signature widget of `widgets` (source
// objects) on `page`, a copy, after its own content and where the widget
// shows it, as a viewer draws it: its form's box, moved by its matrix, made
// to fill the widget's rectangle; in the widget's layer, if it has one.
// Widgets that are hidden, or not to be viewed, draw nothing.
void PageCopier::drawSignatures(const Obj &page, const std::vector<Obj> &widgets)
{
    Object resources(ctx_, call(ctx_, [&] {
                         const Obj own = page[PDF_NAME(Resources)];
                         return own.isDict() ? pdf_copy_dict(ctx_, own.resolved().get())
                                             : pdf_new_dict(ctx_, dst_, 2);
                     }));
    const auto ownDict = [&](pdf_obj *key) {
        const Obj current = obj(resources.get())[key];
        Object made(ctx_, call(ctx_, [&] {
                        return current.isDict() ? pdf_copy_dict(ctx_, current.resolved().get())
                                                : pdf_new_dict(ctx_, dst_, 2);
                    }));
        obj(resources.get()).put(key, made.get());
        return obj(resources.get())[key];
    };
    std::string content;
    for (const Obj &widget : widgets) {
        if (widget[PDF_NAME(F)].toInt() & (PDF_ANNOT_IS_HIDDEN | PDF_ANNOT_IS_NO_VIEW))
            continue;
        Obj appearance = widget[PDF_NAME(AP)][PDF_NAME(N)];
        if (!appearance.isStream())
            appearance = appearance[widget[PDF_NAME(AS)].get()];
        const fz_rect rect =
            call(ctx_, [&] { return pdf_to_rect(ctx_, widget[PDF_NAME(Rect)].get()); });
        const fz_rect shown = call(ctx_, [&] {
            return fz_transform_rect(pdf_to_rect(ctx_, appearance[PDF_NAME(BBox)].get()),
                                     pdf_to_matrix(ctx_, appearance[PDF_NAME(Matrix)].get()));
        });
        Object form = appearance.isStream() ? copy(appearance) : Object();
        if (!form || fz_is_empty_rect(rect) || fz_is_empty_rect(shown))
            continue;
        const Obj forms = ownDict(PDF_NAME(XObject));
        const std::string name = freeName(forms, "Signature");
        forms.put(name.c_str(), form.get());
        const float sx = (rect.x1 - rect.x0) / (shown.x1 - shown.x0);
        const float sy = (rect.y1 - rect.y0) / (shown.y1 - shown.y0);
        char draw[256];
        std::snprintf(draw, sizeof draw, "q %g 0 0 %g %g %g cm /%s Do Q\n", sx, sy,
                      rect.x0 - shown.x0 * sx, rect.y0 - shown.y0 * sy, name.c_str());
        Object layer = widget[PDF_NAME(OC)] ? copy(widget[PDF_NAME(OC)]) : Object();
        if (layer) {
            const Obj properties = ownDict(PDF_NAME(Properties));
            const std::string tag = freeName(properties, "Signature");
            properties.put(tag.c_str(), layer.get());
            content += "/OC /" + tag + " BDC " + draw + "EMC\n";
        } else {
            content += draw;
        }
    }
    if (content.empty())
        return;
    // The page's own content in a state of its own, then the signatures.
    const auto stream = [&](const std::string &text) {
        Buffer data(ctx_, call(ctx_, [&] {
                        return fz_new_buffer_from_copied_data(
                            ctx_, reinterpret_cast<const unsigned char *>(text.data()),
                            text.size());
                    }));
        return Object(
            ctx_, call(ctx_, [&] { return pdf_add_stream(ctx_, dst_, data.get(), nullptr, 0); }));
    };
    Object contents = newArray(4);
    const Obj list = obj(contents.get());
    const Obj own = page[PDF_NAME(Contents)];
    list.push(stream("q\n").get());
    for (int k = 0, n = own.isArray() ? own.size() : 0; k < n; ++k)
        list.push(own.at(k));
    if (own && !own.isArray())
        list.push(own);
    list.push(stream("Q\n" + content).get());
    page.put(PDF_NAME(Contents), contents.get());
    page.put(PDF_NAME(Resources), resources.get());
}

void PageCopier::fillAnnotations()
{
    for (std::size_t i = 0; i < annotations_.size(); ++i)
        for (auto &annot : annotations_[i]) {
            const Obj copy = obj(annot.copy.get());
            copyEntries(copy, annot.source, {PDF_NAME(P)});
            copy.put(PDF_NAME(P), newPages_[i].get());
        }
}

void PageCopier::fillFields()
{
    for (auto &[source, copied] : fields_) {
        copyEntries(obj(copied.get()), source, {PDF_NAME(Kids)});
        // Only the kids that were copied: widgets on copied pages and the
        // fields above them.
        const Obj kids = source[PDF_NAME(Kids)];
        const int n = kids.isArray() ? kids.size() : 0;
        Object array = newArray(n);
        for (int k = 0; k < n; ++k) {
            const int num = kids.at(k).num();
            for (auto *map : {&annotationCopies_, &fieldCopies_})
                if (auto found = map->find(num); num && found != map->end())
                    obj(array.get()).push(found->second);
        }
        obj(copied.get()).put(PDF_NAME(Kids), array.get());
    }
}

// The partial names (/T) of the top-level fields in `fields`.
static std::set<std::string> topNames(fz_context *ctx, const std::vector<pdf_obj *> &fields)
{
    std::set<std::string> names;
    for (pdf_obj *field : fields)
        if (const Obj t = Obj(ctx, field)[PDF_NAME(T)])
            names.insert(t.text());
    return names;
}

// Renames each field of `renamed` whose name is among `others` with the first
// free suffix "-2", "-3" and so on.
static void renameClashes(fz_context *ctx, const std::vector<pdf_obj *> &renamed,
                          const std::vector<pdf_obj *> &others)
{
    const std::set<std::string> clashing = topNames(ctx, others);
    std::set<std::string> taken = clashing;
    taken.merge(topNames(ctx, renamed));
    for (pdf_obj *field : renamed) {
        const Obj t = Obj(ctx, field)[PDF_NAME(T)];
        if (!t || !clashing.count(t.text()))
            continue;
        const std::string name = t.text();
        std::string fresh;
        for (int suffix = 2; taken.count(fresh = name + "-" + std::to_string(suffix)); ++suffix) {
        }
        taken.insert(fresh);
        call(ctx, [&] { pdf_dict_put_text_string(ctx, field, PDF_NAME(T), fresh.c_str()); });
    }
}

void PageCopier::addForm(int at, FieldNameClash clash)
{
    if (rootFields_.empty())
        return;
    const Obj sourceForm(ctx_, call(ctx_, [&] {
                             return pdf_dict_getp(ctx_, pdf_trailer(ctx_, src_), "Root/AcroForm");
                         }));
    const Obj root(ctx_, call(ctx_, [&] {
                       return pdf_dict_get(ctx_, pdf_trailer(ctx_, dst_), PDF_NAME(Root));
                   }));
    Obj form = root[PDF_NAME(AcroForm)];
    if (!form.isDict()) {
        Object made = newDict();
        root.put(PDF_NAME(AcroForm), made.get());
        form = root[PDF_NAME(AcroForm)];
    }
    const Obj fields = form[PDF_NAME(Fields)];
    std::vector<pdf_obj *> existing;
    for (int i = 0, n = fields.isArray() ? fields.size() : 0; i < n; ++i)
        existing.push_back(fields.at(i).get());
    if (clash == FieldNameClash::RenameCopied)
        renameClashes(ctx_, rootFields_, existing);
    else
        renameClashes(ctx_, existing, rootFields_);

    // The fields of pages put in front come first.
    Object list = newArray(int(existing.size() + rootFields_.size()));
    const bool front = at == 0;
    for (pdf_obj *field : front ? rootFields_ : existing)
        obj(list.get()).push(field);
    for (pdf_obj *field : front ? existing : rootFields_)
        obj(list.get()).push(field);
    form.put(PDF_NAME(Fields), list.get());
    if (sourceForm.isDict())
        takeFormDefaults(form, sourceForm);
}

// Gives the new PDF's form what the copied fields need of the source's form:
// default resources, appearance and alignment, and its flags.
void PageCopier::takeFormDefaults(const Obj &form, const Obj &sourceForm)
{
    // Default resources: the new PDF's, with the source's added where absent.
    const Obj sourceResources = sourceForm[PDF_NAME(DR)];
    const Obj resources = form[PDF_NAME(DR)];
    if (sourceResources.isDict() && !resources.isDict()) {
        if (Object copied = copy(sourceResources))
            form.put(PDF_NAME(DR), copied.get());
    } else if (sourceResources.isDict()) {
        for (int i = 0, n = sourceResources.size(); i < n; ++i) {
            const Obj kind = sourceResources.key(i);
            const Obj from = sourceResources.value(i);
            const Obj to = resources[kind.get()];
            if (!from.isDict())
                continue;
            if (!to.isDict()) {
                if (Object copied = copy(from))
                    resources.put(kind.get(), copied.get());
                continue;
            }
            for (int k = 0, m = from.size(); k < m; ++k)
                if (!to[from.key(k).get()])
                    if (Object copied = copy(from.value(k)))
                        to.put(from.key(k).get(), copied.get());
        }
    }

    // The default appearance and alignment: where the new PDF has others
    // already, the copied top-level fields carry the source's themselves.
    for (pdf_obj *key : {PDF_NAME(DA), PDF_NAME(Q)}) {
        const Obj value = sourceForm[key];
        if (!value)
            continue;
        const Obj current = form[key];
        if (!current) {
            Object copied = copy(value);
            form.put(key, copied.get());
        } else if (call(ctx_,
                        [&] { return pdf_objcmp_resolve(ctx_, current.get(), value.get()); })) {
            for (pdf_obj *field : rootFields_)
                if (!obj(field)[key]) {
                    Object copied = copy(value);
                    obj(field).put(key, copied.get());
                }
        }
    }
    if (call(ctx_, [&] { return pdf_to_bool(ctx_, sourceForm["NeedAppearances"].get()); }))
        form.put("NeedAppearances", PDF_TRUE);
    const int flags = sourceForm[PDF_NAME(SigFlags)].toInt() | form[PDF_NAME(SigFlags)].toInt();
    if (flags)
        call(ctx_, [&] { pdf_dict_put_int(ctx_, form.get(), PDF_NAME(SigFlags), flags); });
}

} // namespace

void startAtLowestVersion(pdf_document *doc)
{
    doc->version = 10;
}

void insertPages(fz_context *ctx, pdf_document *dst, int at, pdf_document *src, int first, int last,
                 FieldNameClash clash)
{
    const std::vector<pdf_obj *> pages = pageObjects(ctx, src);
    if (first < 0 || last >= int(pages.size()) || first > last)
        throw std::out_of_range("cannot find those pages in the document");
    // The new PDF may hold what the source's version allows.
    dst->version = std::max(dst->version, call(ctx, [&] { return pdf_version(ctx, src); }));
    PageCopier copier(ctx, dst, src, pages, first, last);
    copier.makePages(at);
    copier.planAnnotations();
    copier.fillPages();
    copier.fillAnnotations();
    copier.fillFields();
    copier.addForm(at, clash);
    addOptionalContent(ctx, dst, src, pages, first, last, copier.leftBehind(), copier.graftMap(),
                       at == 0, clash == FieldNameClash::RenameExisting);
}
