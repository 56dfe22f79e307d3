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
#include "shared/page_copy.h"

#include "shared/optional_content.h"
#include "shared/page_list.h"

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

// Deeper nesting than this is left out rather than followed.
constexpr int maxDepth = 100;

// Small wrappers so that each MuPDF call below stays one line.
struct Pdf {
    fz_context *ctx;

    pdf_obj *get(pdf_obj *dict, pdf_obj *key) const
    {
        return call(ctx, [&] { return pdf_dict_get(ctx, dict, key); });
    }
    bool isDict(pdf_obj *o) const
    {
        return call(ctx, [&] { return pdf_is_dict(ctx, o); });
    }
    bool isArray(pdf_obj *o) const
    {
        return call(ctx, [&] { return pdf_is_array(ctx, o); });
    }
    bool isName(pdf_obj *o) const
    {
        return call(ctx, [&] { return pdf_is_name(ctx, o); });
    }
    bool isString(pdf_obj *o) const
    {
        return call(ctx, [&] { return pdf_is_string(ctx, o); });
    }
    bool isInt(pdf_obj *o) const
    {
        return call(ctx, [&] { return pdf_is_int(ctx, o); });
    }
    bool isIndirect(pdf_obj *o) const
    {
        return call(ctx, [&] { return pdf_is_indirect(ctx, o); });
    }
    bool isStream(pdf_obj *o) const
    {
        return call(ctx, [&] { return pdf_is_stream(ctx, o); });
    }
    int num(pdf_obj *o) const
    {
        return call(ctx, [&] { return pdf_to_num(ctx, o); });
    }
    int toInt(pdf_obj *o) const
    {
        return call(ctx, [&] { return pdf_to_int(ctx, o); });
    }
    bool nameIs(pdf_obj *o, pdf_obj *name) const
    {
        return call(ctx, [&] { return pdf_name_eq(ctx, o, name); });
    }
    int len(pdf_obj *array) const
    {
        return call(ctx, [&] { return pdf_array_len(ctx, array); });
    }
    pdf_obj *at(pdf_obj *array, int i) const
    {
        return call(ctx, [&] { return pdf_array_get(ctx, array, i); });
    }
    int dictLen(pdf_obj *dict) const
    {
        return call(ctx, [&] { return pdf_dict_len(ctx, dict); });
    }
    pdf_obj *key(pdf_obj *dict, int i) const
    {
        return call(ctx, [&] { return pdf_dict_get_key(ctx, dict, i); });
    }
    pdf_obj *value(pdf_obj *dict, int i) const
    {
        return call(ctx, [&] { return pdf_dict_get_val(ctx, dict, i); });
    }
    void put(pdf_obj *dict, pdf_obj *key, pdf_obj *value) const
    {
        call(ctx, [&] { pdf_dict_put(ctx, dict, key, value); });
    }
    void push(pdf_obj *array, pdf_obj *value) const
    {
        call(ctx, [&] { pdf_array_push(ctx, array, value); });
    }
    std::string text(pdf_obj *o) const
    {
        const char *s = call(ctx, [&] { return pdf_to_text_string(ctx, o); });
        return s ? s : "";
    }
};

class PageCopier
{
  public:
    PageCopier(fz_context *ctx, pdf_document *dst, pdf_document *src,
               const std::vector<pdf_obj *> &pages, int first, int last)
        : ctx_(ctx), pdf_{ctx}, dst_(dst), src_(src), pages_(pages), first_(first), last_(last),
          graft_(ctx, call(ctx, [&] { return pdf_new_graft_map(ctx, dst); }))
    {
        for (pdf_obj *page : pages_)
            if (int n = pdf_.num(page))
                sourcePages_.insert(n);
    }

    void makePages(int at);
    void planAnnotations();
    void fillPages();
    void fillAnnotations();
    void fillFields();
    void addForm(int at, FieldNameClash clash);
    void takeFormDefaults(pdf_obj *form, pdf_obj *sourceForm);
    // Grafting a source object through this gives its copy, made once.
    pdf_graft_map *graftMap() const { return graft_.get(); }

  private:
    struct CopiedAnnotation {
        pdf_obj *source;
        Object copy;
    };

    Object newDict() const
    {
        return Object(ctx_, call(ctx_, [&] { return pdf_add_new_dict(ctx_, dst_, 8); }));
    }
    Object newArray(int size) const
    {
        return Object(ctx_, call(ctx_, [&] { return pdf_new_array(ctx_, dst_, size); }));
    }
    Object keep(pdf_obj *o) const { return Object(ctx_, pdf_keep_obj(ctx_, o)); }
    Object graft(pdf_obj *o)
    {
        return Object(ctx_,
                      call(ctx_, [&] { return pdf_graft_mapped_object(ctx_, graft_.get(), o); }));
    }

    pdf_obj *pageCopy(pdf_obj *target) const;
    pdf_obj *destinationPage(pdf_obj *dest);
    bool isGoTo(pdf_obj *dict) const;
    bool isForeign(pdf_obj *ref) const;
    bool leadsToPages(pdf_obj *o, int depth);
    bool leadsToPagesIndirect(pdf_obj *ref, int depth);
    Object copy(pdf_obj *o, int depth);
    Object copyIndirect(pdf_obj *ref, int depth);
    Object copyDestination(pdf_obj *dest, int depth);
    void copyEntries(pdf_obj *to, pdf_obj *from, int depth, std::initializer_list<pdf_obj *> skip);
    void collectField(pdf_obj *widget);

    fz_context *ctx_;
    Pdf pdf_;
    pdf_document *dst_, *src_;
    const std::vector<pdf_obj *> &pages_;
    int first_, last_;
    GraftMap graft_;
    std::unordered_set<int> sourcePages_;
    std::vector<Object> newPages_; // the copy of page first_ + i at i
    std::unordered_map<int, pdf_obj *> pageCopies_;
    std::vector<std::vector<CopiedAnnotation>> annotations_; // per copied page
    std::unordered_map<int, pdf_obj *> annotationCopies_;
    std::vector<std::pair<pdf_obj *, Object>> fields_; // source field, its copy
    std::unordered_map<int, pdf_obj *> fieldCopies_;
    std::vector<pdf_obj *> rootFields_; // top-level copied fields, in order
    std::unordered_set<pdf_obj *> rootSet_;
    std::unordered_map<int, Object> copies_; // objects copied by hand; empty if left out
    std::unordered_map<int, bool> leads_;
};

void PageCopier::makePages(int at)
{
    newPages_.resize(last_ - first_ + 1);
    for (int i = last_; i >= first_; --i) {
        Object page = newDict();
        pdf_.put(page.get(), PDF_NAME(Type), PDF_NAME(Page));
        call(ctx_, [&] { pdf_insert_page(ctx_, dst_, at, page.get()); });
        if (int n = pdf_.num(pages_[i]))
            pageCopies_[n] = page.get();
        newPages_[i - first_] = std::move(page);
    }
}

// The copy of the page that `target` names (a page object or, as some
// writers put it, a page index), or null if that page is not copied.
pdf_obj *PageCopier::pageCopy(pdf_obj *target) const
{
    if (pdf_.isIndirect(target)) {
        auto found = pageCopies_.find(pdf_.num(target));
        return found == pageCopies_.end() ? nullptr : found->second;
    }
    if (pdf_.isInt(target)) {
        const int index = pdf_.toInt(target);
        return index >= first_ && index <= last_ ? newPages_[index - first_].get() : nullptr;
    }
    return nullptr;
}

// The explicit destination array that `dest` stands for: itself, a named
// destination looked up in the source, or the /D of a destination dictionary.
static pdf_obj *explicitDestination(const Pdf &pdf, pdf_document *src, pdf_obj *dest)
{
    fz_context *ctx = pdf.ctx;
    if (pdf.isName(dest) || pdf.isString(dest)) {
        pdf_obj *found = call(ctx, [&] { return pdf_lookup_dest(ctx, src, dest); });
        if (!found && pdf.isName(dest)) {
            // The name tree is keyed by strings; a link may give a name.
            const char *name = call(ctx, [&] { return pdf_to_name(ctx, dest); });
            Object key(ctx, call(ctx, [&] { return pdf_new_text_string(ctx, name); }));
            found = call(ctx, [&] { return pdf_lookup_dest(ctx, src, key.get()); });
        }
        dest = found;
    }
    if (pdf.isDict(dest))
        dest = pdf.get(dest, PDF_NAME(D));
    return pdf.isArray(dest) ? dest : nullptr;
}

// The copy of the page a destination leads to, or null.
pdf_obj *PageCopier::destinationPage(pdf_obj *dest)
{
    pdf_obj *array = explicitDestination(pdf_, src_, dest);
    return array ? pageCopy(pdf_.at(array, 0)) : nullptr;
}

bool PageCopier::isGoTo(pdf_obj *dict) const
{
    return pdf_.nameIs(pdf_.get(dict, PDF_NAME(S)), PDF_NAME(GoTo));
}

// Whether an object that no map knows is something that must not be copied
// on its own: a page or part of the page tree, the catalog, an annotation, a
// form field or part of the structure tree.
bool PageCopier::isForeign(pdf_obj *ref) const
{
    if (sourcePages_.count(pdf_.num(ref)))
        return true;
    if (!pdf_.isDict(ref))
        return false;
    pdf_obj *type = pdf_.get(ref, PDF_NAME(Type));
    const std::string_view name = call(ctx_, [&] { return pdf_to_name(ctx_, type); });
    for (std::string_view foreign :
         {"Page", "Pages", "Catalog", "Annot", "StructElem", "StructTreeRoot", "Outlines"})
        if (name == foreign)
            return true;
    if (pdf_.get(ref, PDF_NAME(Subtype)) && pdf_.get(ref, PDF_NAME(Rect)))
        return true; // an annotation
    if (pdf_.get(ref, PDF_NAME(FT)))
        return true; // a form field
    return pdf_.get(ref, PDF_NAME(Kids)) &&
           (pdf_.get(ref, PDF_NAME(T)) || pdf_.get(ref, PDF_NAME(Parent)));
}

// Whether grafting `o` as it is would be wrong: it leads to something
// foreign, or holds a destination that must be translated.
bool PageCopier::leadsToPages(pdf_obj *o, int depth)
{
    if (depth > maxDepth)
        return true;
    if (pdf_.isIndirect(o))
        return leadsToPagesIndirect(o, depth);
    if (pdf_.isArray(o)) {
        const int n = pdf_.len(o);
        for (int i = 0; i < n; ++i)
            if (leadsToPages(pdf_.at(o, i), depth + 1))
                return true;
        return false;
    }
    if (!pdf_.isDict(o))
        return false;
    if (pdf_.get(o, PDF_NAME(Dest)) || isGoTo(o))
        return true;
    const int n = pdf_.dictLen(o);
    for (int i = 0; i < n; ++i)
        if (leadsToPages(pdf_.value(o, i), depth + 1))
            return true;
    return false;
}

bool PageCopier::leadsToPagesIndirect(pdf_obj *ref, int depth)
{
    const int n = pdf_.num(ref);
    if (auto found = leads_.find(n); found != leads_.end())
        return found->second;
    if (pageCopies_.count(n) || annotationCopies_.count(n) || fieldCopies_.count(n) ||
        isForeign(ref))
        return leads_[n] = true;
    // While this object is being looked through, a loop back to it counts
    // as leading to pages: the hand copy handles loops.
    leads_[n] = true;
    pdf_obj *resolved = call(ctx_, [&] { return pdf_resolve_indirect(ctx_, ref); });
    const bool result = pdf_.isIndirect(resolved) ? true : leadsToPages(resolved, depth);
    return leads_[n] = result;
}

Object PageCopier::copy(pdf_obj *o, int depth)
{
    if (!o || depth > maxDepth)
        return {};
    if (pdf_.isIndirect(o))
        return copyIndirect(o, depth);
    if (pdf_.isArray(o)) {
        const int n = pdf_.len(o);
        Object array = newArray(n);
        for (int i = 0; i < n; ++i) {
            Object item = copy(pdf_.at(o, i), depth + 1);
            pdf_.push(array.get(), item ? item.get() : PDF_NULL);
        }
        return array;
    }
    if (pdf_.isDict(o)) {
        if (isGoTo(o) && !destinationPage(pdf_.get(o, PDF_NAME(D))))
            return {}; // an action that goes to a page not copied
        Object dict(ctx_, call(ctx_, [&] { return pdf_new_dict(ctx_, dst_, pdf_.dictLen(o)); }));
        copyEntries(dict.get(), o, depth, {});
        return dict;
    }
    return keep(o);
}

Object PageCopier::copyIndirect(pdf_obj *ref, int depth)
{
    const int n = pdf_.num(ref);
    for (auto *map : {&pageCopies_, &annotationCopies_, &fieldCopies_})
        if (auto found = map->find(n); found != map->end())
            return keep(found->second);
    if (auto found = copies_.find(n); found != copies_.end())
        return found->second ? keep(found->second.get()) : Object();
    if (isForeign(ref))
        return {};
    if (!leadsToPages(ref, depth))
        return graft(ref);
    pdf_obj *resolved = call(ctx_, [&] { return pdf_resolve_indirect(ctx_, ref); });
    if (pdf_.isDict(resolved)) {
        if (isGoTo(resolved) && !destinationPage(pdf_.get(resolved, PDF_NAME(D)))) {
            copies_[n] = Object();
            return {};
        }
        // Registered before its entries are copied, so that loops end here.
        Object dict = newDict();
        copies_[n] = keep(dict.get());
        copyEntries(dict.get(), resolved, depth, {PDF_NAME(Length)});
        if (pdf_.isStream(ref)) {
            Buffer raw(ctx_, call(ctx_, [&] { return pdf_load_raw_stream(ctx_, ref); }));
            call(ctx_, [&] { pdf_update_stream(ctx_, dst_, dict.get(), raw.get(), 1); });
        }
        return dict;
    }
    if (pdf_.isArray(resolved)) {
        Object array(ctx_, call(ctx_, [&] { return pdf_add_new_array(ctx_, dst_, 4); }));
        copies_[n] = keep(array.get());
        const int count = pdf_.len(resolved);
        for (int i = 0; i < count; ++i) {
            Object item = copy(pdf_.at(resolved, i), depth + 1);
            pdf_.push(array.get(), item ? item.get() : PDF_NULL);
        }
        return array;
    }
    return {};
}

// An explicit destination to the copy of its page, or nothing if that page
// is not copied.
Object PageCopier::copyDestination(pdf_obj *dest, int depth)
{
    pdf_obj *array = explicitDestination(pdf_, src_, dest);
    pdf_obj *page = array ? pageCopy(pdf_.at(array, 0)) : nullptr;
    if (!page)
        return {};
    const int n = pdf_.len(array);
    Object result = newArray(n);
    pdf_.push(result.get(), page);
    for (int i = 1; i < n; ++i) {
        Object item = copy(pdf_.at(array, i), depth + 1);
        pdf_.push(result.get(), item ? item.get() : PDF_NULL);
    }
    return result;
}

// Copies the entries of `from` into `to`, but those in `skip`. Destinations
// become explicit ones to copied pages; entries whose value is left out are
// left out. No structure tree travels, so no entry points into one.
void PageCopier::copyEntries(pdf_obj *to, pdf_obj *from, int depth,
                             std::initializer_list<pdf_obj *> skip)
{
    const bool goTo = isGoTo(from);
    const int n = pdf_.dictLen(from);
    for (int i = 0; i < n; ++i) {
        pdf_obj *key = pdf_.key(from, i);
        bool skipped =
            pdf_.nameIs(key, PDF_NAME(StructParent)) || pdf_.nameIs(key, PDF_NAME(StructParents));
        for (pdf_obj *name : skip)
            skipped = skipped || pdf_.nameIs(key, name);
        if (skipped)
            continue;
        pdf_obj *value = pdf_.value(from, i);
        const bool isDest =
            pdf_.nameIs(key, PDF_NAME(Dest)) || (goTo && pdf_.nameIs(key, PDF_NAME(D)));
        Object copied = isDest ? copyDestination(value, depth + 1) : copy(value, depth + 1);
        if (copied)
            pdf_.put(to, key, copied.get());
    }
}

void PageCopier::planAnnotations()
{
    annotations_.resize(newPages_.size());
    for (int i = first_; i <= last_; ++i) {
        pdf_obj *annots = pdf_.get(pages_[i], PDF_NAME(Annots));
        const int n = pdf_.isArray(annots) ? pdf_.len(annots) : 0;
        for (int j = 0; j < n; ++j) {
            pdf_obj *annot = pdf_.at(annots, j);
            if (!pdf_.isDict(annot))
                continue;
            // A link inside the document whose page is not copied would
            // point nowhere: it stays behind.
            if (pdf_.nameIs(pdf_.get(annot, PDF_NAME(Subtype)), PDF_NAME(Link))) {
                pdf_obj *dest = pdf_.get(annot, PDF_NAME(Dest));
                pdf_obj *action = pdf_.get(annot, PDF_NAME(A));
                if (!dest && pdf_.isDict(action) && isGoTo(action))
                    dest = pdf_.get(action, PDF_NAME(D));
                if (dest && !destinationPage(dest))
                    continue;
            }
            Object copy = newDict();
            // An annotation listed twice gets a second copy that nothing
            // else refers to.
            if (const int num = pdf_.num(annot); num && !annotationCopies_.count(num))
                annotationCopies_[num] = copy.get();
            annotations_[i - first_].push_back({annot, std::move(copy)});
        }
    }
    // Fields are found once every annotation is known: a widget may also be
    // a field.
    for (auto &page : annotations_)
        for (auto &annot : page)
            if (pdf_.nameIs(pdf_.get(annot.source, PDF_NAME(Subtype)), PDF_NAME(Widget)))
                collectField(annot.source);
}

// Registers the fields above a widget, up to its top-level field.
void PageCopier::collectField(pdf_obj *widget)
{
    pdf_obj *field = widget;
    for (int depth = 0; depth < 32; ++depth) {
        pdf_obj *parent = pdf_.get(field, PDF_NAME(Parent));
        const int n = pdf_.isIndirect(parent) && pdf_.isDict(parent) ? pdf_.num(parent) : 0;
        if (!n) {
            // `field` is a top-level field, unless it is a bare widget.
            const int top = pdf_.num(field);
            if (field != widget || pdf_.get(field, PDF_NAME(T)) || pdf_.get(field, PDF_NAME(FT))) {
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
        pdf_obj *source = pages_[i];
        pdf_obj *page = newPages_[i - first_].get();
        const int n = pdf_.dictLen(source);
        for (int k = 0; k < n; ++k) {
            pdf_obj *key = pdf_.key(source, k);
            bool skipped = false;
            for (pdf_obj *name : {PDF_NAME(Type), PDF_NAME(Parent), PDF_NAME(B),
                                  PDF_NAME(StructParents), PDF_NAME(Annots)})
                skipped = skipped || pdf_.nameIs(key, name);
            if (skipped)
                continue;
            pdf_obj *value = pdf_.value(source, k);
            // Content and resources refer to no page: they are grafted as
            // they are, which is what makes copying plain pages fast.
            const bool plain =
                pdf_.nameIs(key, PDF_NAME(Contents)) || pdf_.nameIs(key, PDF_NAME(Resources));
            Object copied = plain ? graft(value) : copy(value, 0);
            if (copied)
                pdf_.put(page, key, copied.get());
        }
        for (pdf_obj *key : inheritedKeys) {
            if (pdf_.get(page, key))
                continue;
            pdf_obj *value =
                call(ctx_, [&] { return pdf_dict_get_inheritable(ctx_, source, key); });
            if (value) {
                Object copied = graft(value);
                pdf_.put(page, key, copied.get());
            }
        }
        const auto &annots = annotations_[i - first_];
        if (!annots.empty()) {
            Object array = newArray(int(annots.size()));
            for (const auto &annot : annots)
                pdf_.push(array.get(), annot.copy.get());
            pdf_.put(page, PDF_NAME(Annots), array.get());
        }
    }
}

void PageCopier::fillAnnotations()
{
    for (std::size_t i = 0; i < annotations_.size(); ++i)
        for (auto &annot : annotations_[i]) {
            copyEntries(annot.copy.get(), annot.source, 0, {PDF_NAME(P)});
            pdf_.put(annot.copy.get(), PDF_NAME(P), newPages_[i].get());
        }
}

void PageCopier::fillFields()
{
    for (auto &[source, copied] : fields_) {
        copyEntries(copied.get(), source, 0, {PDF_NAME(Kids)});
        // Only the kids that were copied: widgets on copied pages and the
        // fields above them.
        pdf_obj *kids = pdf_.get(source, PDF_NAME(Kids));
        const int n = pdf_.isArray(kids) ? pdf_.len(kids) : 0;
        Object array = newArray(n);
        for (int k = 0; k < n; ++k) {
            const int num = pdf_.num(pdf_.at(kids, k));
            for (auto *map : {&annotationCopies_, &fieldCopies_})
                if (auto found = map->find(num); num && found != map->end())
                    pdf_.push(array.get(), found->second);
        }
        pdf_.put(copied.get(), PDF_NAME(Kids), array.get());
    }
}

// The partial names (/T) of the top-level fields in `fields`.
static std::set<std::string> topNames(const Pdf &pdf, const std::vector<pdf_obj *> &fields)
{
    std::set<std::string> names;
    for (pdf_obj *field : fields)
        if (pdf_obj *t = pdf.get(field, PDF_NAME(T)))
            names.insert(pdf.text(t));
    return names;
}

// Renames each field of `renamed` whose name is among `others` with the first
// free suffix "-2", "-3" and so on.
static void renameClashes(const Pdf &pdf, const std::vector<pdf_obj *> &renamed,
                          const std::vector<pdf_obj *> &others)
{
    const std::set<std::string> clashing = topNames(pdf, others);
    std::set<std::string> taken = clashing;
    taken.merge(topNames(pdf, renamed));
    for (pdf_obj *field : renamed) {
        pdf_obj *t = pdf.get(field, PDF_NAME(T));
        if (!t || !clashing.count(pdf.text(t)))
            continue;
        const std::string name = pdf.text(t);
        std::string fresh;
        for (int suffix = 2; taken.count(fresh = name + "-" + std::to_string(suffix)); ++suffix) {
        }
        taken.insert(fresh);
        call(pdf.ctx,
             [&] { pdf_dict_put_text_string(pdf.ctx, field, PDF_NAME(T), fresh.c_str()); });
    }
}

void PageCopier::addForm(int at, FieldNameClash clash)
{
    if (rootFields_.empty())
        return;
    pdf_obj *sourceForm =
        call(ctx_, [&] { return pdf_dict_getp(ctx_, pdf_trailer(ctx_, src_), "Root/AcroForm"); });
    pdf_obj *root =
        call(ctx_, [&] { return pdf_dict_get(ctx_, pdf_trailer(ctx_, dst_), PDF_NAME(Root)); });
    pdf_obj *form = pdf_.get(root, PDF_NAME(AcroForm));
    if (!pdf_.isDict(form)) {
        Object made = newDict();
        pdf_.put(root, PDF_NAME(AcroForm), made.get());
        form = pdf_.get(root, PDF_NAME(AcroForm));
    }
    pdf_obj *fields = pdf_.get(form, PDF_NAME(Fields));
    std::vector<pdf_obj *> existing;
    for (int i = 0, n = pdf_.isArray(fields) ? pdf_.len(fields) : 0; i < n; ++i)
        existing.push_back(pdf_.at(fields, i));
    if (clash == FieldNameClash::RenameCopied)
        renameClashes(pdf_, rootFields_, existing);
    else
        renameClashes(pdf_, existing, rootFields_);

    // The fields of pages put in front come first.
    Object list = newArray(int(existing.size() + rootFields_.size()));
    const bool front = at == 0;
    for (pdf_obj *field : front ? rootFields_ : existing)
        pdf_.push(list.get(), field);
    for (pdf_obj *field : front ? existing : rootFields_)
        pdf_.push(list.get(), field);
    pdf_.put(form, PDF_NAME(Fields), list.get());
    if (pdf_.isDict(sourceForm))
        takeFormDefaults(form, sourceForm);
}

// Gives the new PDF's form what the copied fields need of the source's form:
// default resources, appearance and alignment, and its flags.
void PageCopier::takeFormDefaults(pdf_obj *form, pdf_obj *sourceForm)
{
    // Default resources: the new PDF's, with the source's added where absent.
    pdf_obj *sourceResources = pdf_.get(sourceForm, PDF_NAME(DR));
    pdf_obj *resources = pdf_.get(form, PDF_NAME(DR));
    if (pdf_.isDict(sourceResources) && !pdf_.isDict(resources)) {
        Object copied = copy(sourceResources, 0);
        if (copied)
            pdf_.put(form, PDF_NAME(DR), copied.get());
    } else if (pdf_.isDict(sourceResources)) {
        for (int i = 0, n = pdf_.dictLen(sourceResources); i < n; ++i) {
            pdf_obj *kind = pdf_.key(sourceResources, i);
            pdf_obj *from = pdf_.value(sourceResources, i);
            pdf_obj *to = pdf_.get(resources, kind);
            if (!pdf_.isDict(from))
                continue;
            if (!pdf_.isDict(to)) {
                Object copied = copy(from, 0);
                if (copied)
                    pdf_.put(resources, kind, copied.get());
                continue;
            }
            for (int k = 0, m = pdf_.dictLen(from); k < m; ++k)
                if (!pdf_.get(to, pdf_.key(from, k)))
                    if (Object copied = copy(pdf_.value(from, k), 0))
                        pdf_.put(to, pdf_.key(from, k), copied.get());
        }
    }

    // The default appearance and alignment: where the new PDF has others
    // already, the copied top-level fields carry the source's themselves.
    for (pdf_obj *key : {PDF_NAME(DA), PDF_NAME(Q)}) {
        pdf_obj *value = pdf_.get(sourceForm, key);
        if (!value)
            continue;
        pdf_obj *current = pdf_.get(form, key);
        if (!current) {
            Object copied = copy(value, 0);
            pdf_.put(form, key, copied.get());
        } else if (call(ctx_, [&] { return pdf_objcmp_resolve(ctx_, current, value); })) {
            for (pdf_obj *field : rootFields_)
                if (!pdf_.get(field, key)) {
                    Object copied = copy(value, 0);
                    pdf_.put(field, key, copied.get());
                }
        }
    }
    if (call(ctx_,
             [&] { return pdf_to_bool(ctx_, pdf_dict_gets(ctx_, sourceForm, "NeedAppearances")); }))
        call(ctx_, [&] { pdf_dict_puts(ctx_, form, "NeedAppearances", PDF_TRUE); });
    const int flags = pdf_.toInt(pdf_.get(sourceForm, PDF_NAME(SigFlags))) |
                      pdf_.toInt(pdf_.get(form, PDF_NAME(SigFlags)));
    if (flags)
        call(ctx_, [&] { pdf_dict_put_int(ctx_, form, PDF_NAME(SigFlags), flags); });
}

} // namespace

void insertPages(fz_context *ctx, pdf_document *dst, int at, pdf_document *src, int first, int last,
                 FieldNameClash clash)
{
    const std::vector<pdf_obj *> pages = pageObjects(ctx, src);
    if (first < 0 || last >= int(pages.size()) || first > last)
        throw std::out_of_range("cannot find those pages in the document");
    PageCopier copier(ctx, dst, src, pages, first, last);
    copier.makePages(at);
    copier.planAnnotations();
    copier.fillPages();
    copier.fillAnnotations();
    copier.fillFields();
    copier.addForm(at, clash);
    addOptionalContent(ctx, dst, src, pages, first, last, copier.graftMap(), at == 0,
                       clash == FieldNameClash::RenameExisting);
}
