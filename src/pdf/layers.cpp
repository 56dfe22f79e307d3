// Optional content (layers) that travels with copied pages and leaves with
// deleted ones.
//
// Which groups a page uses is found by a walk over what the page refers to:
// its resources (the /Properties that marked content names, form XObjects
// with their /OC and their own resources, patterns, soft masks), its
// annotations with their /OC and appearance streams, and their actions. The
// walk stops at what belongs to the document around the page (other pages,
// the page tree, the catalog, the structure tree, the outline) and notes
// every object that the catalog's /OCGs lists; a membership dictionary
// (/Type /OCMD) is walked through, so the groups it names count as used.
//
// The catalog's configurations are then rebuilt from the source's, keeping
// of each list only the groups that are carried, through a Carrier that says
// what each source group becomes in the target document (its copy, itself,
// or nothing).
#include "pdf/layers.h"

#include "pdf/object.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace
{

using Groups = std::unordered_set<int>; // object numbers

Obj catalog(fz_context *ctx, pdf_document *doc)
{
    return Obj(ctx, call(ctx, [&] { return pdf_trailer(ctx, doc); }))[PDF_NAME(Root)];
}

// The groups that an /OCProperties dictionary lists, in its order, each
// once: indirect dictionaries only, as groups must be.
std::vector<Obj> listedGroups(const Obj &properties)
{
    std::vector<Obj> groups;
    Groups seen;
    const Obj list = properties[PDF_NAME(OCGs)];
    for (int i = 0, n = list.isArray() ? list.size() : 0; i < n; ++i) {
        const Obj group = list.at(i);
        if (group.num() && group.isDict() && seen.insert(group.num()).second)
            groups.push_back(group);
    }
    return groups;
}

// The elements of an array; none of anything else.
std::vector<pdf_obj *> elements(const Obj &array)
{
    std::vector<pdf_obj *> result;
    for (int i = 0, n = array.isArray() ? array.size() : 0; i < n; ++i)
        result.push_back(array.at(i).get());
    return result;
}

Groups numbers(const std::vector<Obj> &groups)
{
    Groups result;
    for (const Obj &group : groups)
        result.insert(group.num());
    return result;
}

PdfObject newArray(fz_context *ctx, pdf_document *doc)
{
    return PdfObject(ctx, call(ctx, [&] { return pdf_new_array(ctx, doc, 4); }));
}

PdfObject newDict(fz_context *ctx, pdf_document *doc)
{
    return PdfObject(ctx, call(ctx, [&] { return pdf_new_dict(ctx, doc, 4); }));
}

// The listed groups that some pages use.
class UsedGroups
{
  public:
    explicit UsedGroups(const Groups &listed) : listed_(listed) {}

    // The groups that `page` uses, but through the annotations in
    // `leftBehind` (as its /Annots holds them).
    void addPage(const Obj &page, const std::unordered_set<pdf_obj *> &leftBehind = {});
    const Groups &used() const { return used_; }

  private:
    // `map`: `o` is a dictionary of resources of one kind, whose keys are
    // names the document chose: every value is followed.
    void walk(const Obj &o, bool map = false);

    const Groups &listed_;
    Groups used_;
    Guard guard_{"page resources"};
};

// Whether a dictionary belongs to the document around the pages: nothing
// that a page looks like depends on it.
bool outsidePage(const Obj &dict)
{
    const std::string_view type = dict[PDF_NAME(Type)].name();
    for (std::string_view outside :
         {"Page", "Pages", "Catalog", "Outlines", "StructTreeRoot", "StructElem"})
        if (type == outside)
            return true;
    return false;
}

// The keys of a resource dictionary whose values are dictionaries of
// resources named by the document.
bool namesResources(const Obj &key)
{
    for (pdf_obj *kind :
         {PDF_NAME(Properties), PDF_NAME(XObject), PDF_NAME(Font), PDF_NAME(ExtGState),
          PDF_NAME(ColorSpace), PDF_NAME(Pattern), PDF_NAME(Shading)})
        if (key.is(kind))
            return true;
    return false;
}

void UsedGroups::addPage(const Obj &page, const std::unordered_set<pdf_obj *> &leftBehind)
{
    if (!page.isDict())
        return;
    Guard::Level level(guard_);
    for (int i = 0, n = page.size(); i < n; ++i) {
        // Not the page tree above, nor the article beads, which lead from
        // page to page.
        const Obj key = page.key(i);
        const Obj value = page.value(i);
        if (key.is(PDF_NAME(Annots)) && value.isArray()) {
            for (int j = 0, m = value.size(); j < m; ++j)
                if (!leftBehind.contains(value.at(j).get()))
                    walk(value.at(j));
        } else if (!key.is(PDF_NAME(Parent)) && !key.is(PDF_NAME(B))) {
            walk(value);
        }
    }
    if (!page[PDF_NAME(Resources)]) {
        fz_context *ctx = page.ctx();
        walk(Obj(ctx, call(ctx, [&] {
                     return pdf_dict_get_inheritable(ctx, page.get(), PDF_NAME(Resources));
                 })));
    }
}

void UsedGroups::walk(const Obj &o, bool map)
{
    if (o.isIndirect()) {
        if (listed_.contains(o.num())) {
            used_.insert(o.num());
            return;
        }
        if (!guard_.firstVisit(o))
            return;
    }
    Guard::Level level(guard_);
    if (o.isArray()) {
        for (int i = 0, n = o.size(); i < n; ++i)
            walk(o.at(i));
        return;
    }
    if (!o.isDict() || outsidePage(o))
        return;
    for (int i = 0, n = o.size(); i < n; ++i) {
        // Not the page or field above an annotation, nor annotations that
        // are not on the page's own list; but every resource, whatever its
        // name.
        const Obj key = o.key(i);
        const std::string_view name = key.name();
        if (map || (name != "Parent" && name != "P" && name != "Popup" && name != "IRT"))
            walk(o.value(i), !map && namesResources(key));
    }
}

// Rebuilds lists of groups and whole configurations for a target document.
class Carrier
{
  public:
    // What a source group becomes in the target: null if it is left out.
    using GroupMap = std::function<pdf_obj *(const Obj &group)>;
    // A copy of any other value (a name, a string, an array of names) for
    // the target.
    using ValueMap = std::function<PdfObject(const Obj &value)>;

    Carrier(fz_context *ctx, pdf_document *target, GroupMap group, ValueMap value)
        : ctx_(ctx), target_(target), group_(std::move(group)), value_(std::move(value))
    {
    }

    // The groups of `list` that are carried, each once.
    PdfObject groups(const Obj &list) const;
    // A configuration dictionary with only the carried groups: /ON, /OFF,
    // /Locked, /Order, /RBGroups and /AS restricted, /Name, /Creator,
    // /BaseState, /Intent and /ListMode kept.
    PdfObject config(const Obj &from) const;

  private:
    PdfObject order(const Obj &array, Guard &guard) const;

    fz_context *ctx_;
    pdf_document *target_;
    GroupMap group_;
    ValueMap value_;
};

const char *const keptConfigKeys[] = {"Name", "Creator", "BaseState", "Intent", "ListMode"};

PdfObject Carrier::groups(const Obj &list) const
{
    PdfObject result = newArray(ctx_, target_);
    const Obj out(ctx_, result.get());
    Groups seen;
    for (int i = 0, n = list.isArray() ? list.size() : 0; i < n; ++i)
        if (pdf_obj *group = group_(list.at(i));
            group && seen.insert(Obj(ctx_, group).num()).second)
            out.push(group);
    return result;
}

// An /Order array, or an array nested in one: groups, arrays that hold the
// children of the group before them, and arrays whose first element is a
// label string. A nested array left with no group goes; the children of a
// group that is left out take its place.
PdfObject Carrier::order(const Obj &array, Guard &guard) const
{
    Guard::Level level(guard);
    PdfObject result = newArray(ctx_, target_);
    const Obj out(ctx_, result.get());
    bool parentLeftOut = false;
    for (int i = 0, n = array.size(); i < n; ++i) {
        const Obj item = array.at(i);
        if (item.isArray()) {
            if (!guard.firstVisit(item))
                continue;
            PdfObject nested = order(item, guard);
            const Obj kept(ctx_, nested.get());
            const int size = kept.size();
            const bool labelled = size > 0 && kept.at(0).isString();
            if (size > (labelled ? 1 : 0)) {
                if (parentLeftOut && !labelled)
                    for (int k = 0; k < size; ++k)
                        out.push(kept.at(k));
                else
                    out.push(kept);
            }
            parentLeftOut = false;
        } else if (item.isString()) {
            if (PdfObject label = value_(item))
                out.push(label.get());
            parentLeftOut = false;
        } else {
            pdf_obj *group = group_(item);
            if (group)
                out.push(group);
            parentLeftOut = !group;
        }
    }
    return result;
}

PdfObject Carrier::config(const Obj &from) const
{
    PdfObject result = newDict(ctx_, target_);
    const Obj out(ctx_, result.get());
    if (!from.isDict())
        return result;
    for (pdf_obj *key : {PDF_NAME(ON), PDF_NAME(OFF), PDF_NAME(Locked)}) {
        PdfObject kept = groups(from[key]);
        if (Obj(ctx_, kept.get()).size() > 0)
            out.put(key, kept.get());
    }
    if (const Obj list = from[PDF_NAME(Order)]; list.isArray()) {
        Guard guard("layer lists");
        out.put(PDF_NAME(Order), order(list, guard).get());
    }
    PdfObject radio = newArray(ctx_, target_);
    const Obj rb = from[PDF_NAME(RBGroups)];
    for (int i = 0, n = rb.isArray() ? rb.size() : 0; i < n; ++i) {
        PdfObject kept = groups(rb.at(i));
        if (Obj(ctx_, kept.get()).size() > 0)
            Obj(ctx_, radio.get()).push(kept.get());
    }
    if (Obj(ctx_, radio.get()).size() > 0)
        out.put(PDF_NAME(RBGroups), radio.get());
    PdfObject usages = newArray(ctx_, target_);
    const Obj as = from[PDF_NAME(AS)];
    for (int i = 0, n = as.isArray() ? as.size() : 0; i < n; ++i) {
        const Obj usage = as.at(i);
        PdfObject kept = groups(usage[PDF_NAME(OCGs)]);
        if (!usage.isDict() || Obj(ctx_, kept.get()).size() == 0)
            continue;
        PdfObject copy = newDict(ctx_, target_);
        const Obj dict(ctx_, copy.get());
        dict.put(PDF_NAME(OCGs), kept.get());
        for (const char *key : {"Event", "Category"})
            if (const Obj value = usage[key])
                if (PdfObject copied = value_(value))
                    dict.put(key, copied.get());
        Obj(ctx_, usages.get()).push(copy.get());
    }
    if (Obj(ctx_, usages.get()).size() > 0)
        out.put(PDF_NAME(AS), usages.get());
    for (const char *key : keptConfigKeys)
        if (const Obj value = from[key])
            if (PdfObject copied = value_(value))
                out.put(key, copied.get());
    return result;
}

// What a configuration's /BaseState makes of the groups it does not list: on
// unless it says off. MuPDF, which starts with every group on, leaves them on
// for /Unchanged too, as a default configuration must.
pdf_obj *baseState(const Obj &config)
{
    return config[PDF_NAME(BaseState)].is(PDF_NAME(OFF)) ? PDF_NAME(OFF) : PDF_NAME(ON);
}

// The intents that a configuration's /Intent names, or that a group's
// /Intent gives it: View where it names none. "All" stands for every intent.
std::set<std::string> intents(const Obj &value)
{
    std::set<std::string> names;
    if (value.isName())
        names.insert(value.name());
    for (int i = 0, n = value.isArray() ? value.size() : 0; i < n; ++i)
        if (value.at(i).isName())
            names.insert(value.at(i).name());
    if (!value)
        names.insert("View");
    return names;
}

// Whether a group with the intents `group` counts under a configuration
// with the intents `config`; one that does not is hidden, whatever its
// state.
bool counts(const std::set<std::string> &config, const std::set<std::string> &group)
{
    if (config.contains("All") || group.contains("All"))
        return true;
    for (const std::string &intent : group)
        if (config.contains(intent))
            return true;
    return false;
}

// One configuration for the groups of two: the front's, with the back's
// lists following its own. Each document's groups keep the state that its
// own configuration gives them: the back's groups that its /BaseState sets,
// and the front's would set otherwise, are listed in /ON or /OFF; /Intent
// names the intents of both, and a group that its own configuration's
// intents hid, and the joined ones take in, is listed in /OFF. Where an
// alternate configuration has no /Order or /RBGroups, those of its
// document's default configuration (given beside it) stand for them, as
// viewers show them.
PdfObject joinConfigs(fz_context *ctx, pdf_document *doc, const Obj &front, const Obj &frontDefault,
                      const Obj &back, const Obj &backDefault,
                      const std::vector<pdf_obj *> &frontGroups,
                      const std::vector<pdf_obj *> &backGroups)
{
    PdfObject result = newDict(ctx, doc);
    const Obj out(ctx, result.get());
    for (const char *key : keptConfigKeys) {
        Obj value = front[key];
        if (!value && std::string_view(key) != "BaseState" && std::string_view(key) != "Intent")
            value = back[key];
        if (value)
            out.put(key, value.get());
    }
    for (pdf_obj *key : {PDF_NAME(Order), PDF_NAME(ON), PDF_NAME(OFF), PDF_NAME(Locked),
                         PDF_NAME(RBGroups), PDF_NAME(AS)}) {
        // An alternate without its own layer panel shows the default's.
        const bool panel = key == PDF_NAME(Order) || key == PDF_NAME(RBGroups);
        const Obj fromFront = front[key] || !panel ? front[key] : frontDefault[key];
        const Obj fromBack = back[key] || !panel ? back[key] : backDefault[key];
        if (!fromFront.isArray() && !fromBack.isArray())
            continue;
        PdfObject joined = newArray(ctx, doc);
        const Obj list(ctx, joined.get());
        for (const Obj &side : {fromFront, fromBack})
            for (int i = 0, n = side.isArray() ? side.size() : 0; i < n; ++i)
                list.push(side.at(i));
        out.put(key, joined.get());
    }
    // A list of `out`, made if it has none.
    const auto list = [&](pdf_obj *key) {
        if (!out[key].isArray()) {
            PdfObject made = newArray(ctx, doc);
            out.put(key, made.get());
        }
        return out[key];
    };
    if (pdf_obj *base = baseState(back); base != baseState(front)) {
        Groups listed;
        for (pdf_obj *key : {PDF_NAME(ON), PDF_NAME(OFF)})
            for (int i = 0, n = back[key].isArray() ? back[key].size() : 0; i < n; ++i)
                listed.insert(back[key].at(i).num());
        const Obj states = list(base);
        for (pdf_obj *group : backGroups)
            if (!listed.contains(Obj(ctx, group).num()))
                states.push(group);
    }
    const std::set<std::string> frontIntents = intents(front[PDF_NAME(Intent)]);
    const std::set<std::string> backIntents = intents(back[PDF_NAME(Intent)]);
    if (frontIntents == backIntents)
        return result;
    std::set<std::string> joinedIntents = frontIntents;
    joinedIntents.insert(backIntents.begin(), backIntents.end());
    PdfObject names = newArray(ctx, doc);
    for (const std::string &intent : joinedIntents)
        call(ctx, [&] { pdf_array_push_name(ctx, names.get(), intent.c_str()); });
    out.put(PDF_NAME(Intent), names.get());
    Groups hidden;
    for (const auto &[groups, own] :
         {std::pair{&frontGroups, &frontIntents}, {&backGroups, &backIntents}})
        for (pdf_obj *group : *groups) {
            const std::set<std::string> of = intents(Obj(ctx, group)[PDF_NAME(Intent)]);
            if (!counts(*own, of) && counts(joinedIntents, of))
                hidden.insert(Obj(ctx, group).num());
        }
    if (hidden.empty())
        return result;
    const Obj on = out[PDF_NAME(ON)];
    for (int i = on.isArray() ? on.size() - 1 : -1; i >= 0; --i)
        if (hidden.contains(on.at(i).num()))
            on.erase(i);
    const Obj off = list(PDF_NAME(OFF));
    for (int i = 0, n = off.size(); i < n; ++i)
        hidden.erase(off.at(i).num());
    for (pdf_obj *group : frontGroups)
        if (hidden.contains(Obj(ctx, group).num()))
            off.push(group);
    for (pdf_obj *group : backGroups)
        if (hidden.contains(Obj(ctx, group).num()))
            off.push(group);
    return result;
}

// MuPDF tells groups apart by their dictionaries, not by their objects: two
// groups whose dictionaries are equal show and hide together, as the first
// of them is set. Each group of `renamed` equal to one of `others` gets the
// first free name "<name>-2", "<name>-3" and so on, so that the two differ.
void renameTwins(fz_context *ctx, const std::vector<pdf_obj *> &renamed,
                 const std::vector<pdf_obj *> &others)
{
    std::set<std::string> taken;
    for (const auto *list : {&renamed, &others})
        for (pdf_obj *group : *list)
            taken.insert(Obj(ctx, group)[PDF_NAME(Name)].text());
    for (pdf_obj *group : renamed) {
        bool twin = false;
        for (pdf_obj *other : others)
            twin = twin || !call(ctx, [&] { return pdf_objcmp_resolve(ctx, group, other); });
        if (!twin)
            continue;
        const std::string name = Obj(ctx, group)[PDF_NAME(Name)].text();
        std::string fresh;
        for (int suffix = 2; taken.contains(fresh = name + "-" + std::to_string(suffix));
             ++suffix) {
        }
        taken.insert(fresh);
        PdfObject text(ctx, call(ctx, [&] { return pdf_new_text_string(ctx, fresh.c_str()); }));
        Obj(ctx, group).put(PDF_NAME(Name), text.get());
    }
}

// The copies of the groups that copied pages use.
struct Copies {
    std::vector<PdfObject> held;                 // a reference to each
    std::vector<pdf_obj *> added;                // those not yet listed, in order
    std::unordered_map<int, pdf_obj *> ofSource; // source group → copy, for those
};

// Grafts each group of `listed` that is `used` through `graft`, which gives
// the copy that the pages' copies refer to. Groups whose copy the new PDF
// lists already (in `present`) are not added again.
Copies copyGroups(fz_context *ctx, pdf_graft_map *graft, const std::vector<Obj> &listed,
                  const Groups &used, const Groups &present)
{
    Copies copies;
    for (const Obj &group : listed) {
        if (!used.contains(group.num()))
            continue;
        copies.held.emplace_back(
            ctx, call(ctx, [&] { return pdf_graft_mapped_object(ctx, graft, group.get()); }));
        pdf_obj *copy = copies.held.back().get();
        if (!present.contains(Obj(ctx, copy).num())) {
            copies.added.push_back(copy);
            copies.ofSource[group.num()] = copy;
        }
    }
    return copies;
}

// Gives the catalog `root` an /OCProperties that lists the groups `added`
// with the configuration `config` and the alternates `configs` (all made for
// the new PDF), joined with those of `existing`, its /OCProperties so far.
void joinProperties(fz_context *ctx, pdf_document *dst, const Obj &root, const Obj &existing,
                    const std::vector<pdf_obj *> &added, const Obj &config,
                    const std::vector<PdfObject> &configs, bool front, bool renameExisting)
{
    const std::vector<pdf_obj *> oldGroups = elements(existing[PDF_NAME(OCGs)]);
    renameTwins(ctx, renameExisting ? oldGroups : added, renameExisting ? added : oldGroups);
    PdfObject made = newDict(ctx, dst);
    const Obj properties(ctx, made.get());
    // The front's groups and configurations come first.
    PdfObject groupList = newArray(ctx, dst);
    const Obj groups(ctx, groupList.get());
    for (pdf_obj *group : front ? added : oldGroups)
        groups.push(group);
    for (pdf_obj *group : front ? oldGroups : added)
        groups.push(group);
    properties.put(PDF_NAME(OCGs), groups);
    const Obj oldConfig = existing[PDF_NAME(D)];
    const auto join = [&](const Obj &mine, const Obj &theirs) {
        return front ? joinConfigs(ctx, dst, mine, config, theirs, oldConfig, added, oldGroups)
                     : joinConfigs(ctx, dst, theirs, oldConfig, mine, config, oldGroups, added);
    };
    properties.put(PDF_NAME(D), join(config, oldConfig).get());
    // Alternate configuration i sets each document's groups as its own
    // alternate i does, or its default configuration if it has fewer.
    const std::vector<pdf_obj *> oldAlternates = elements(existing[PDF_NAME(Configs)]);
    PdfObject alternateList = newArray(ctx, dst);
    const Obj alternates(ctx, alternateList.get());
    for (std::size_t i = 0; i < std::max(configs.size(), oldAlternates.size()); ++i) {
        const Obj mine = i < configs.size() ? Obj(ctx, configs[i].get()) : config;
        const Obj theirs = i < oldAlternates.size() ? Obj(ctx, oldAlternates[i]) : oldConfig;
        alternates.push(join(mine, theirs).get());
    }
    if (alternates.size() > 0)
        properties.put(PDF_NAME(Configs), alternates);
    root.put(PDF_NAME(OCProperties), properties);
}

} // namespace

void addOptionalContent(fz_context *ctx, pdf_document *dst, pdf_document *src,
                        const std::vector<pdf_obj *> &pages, int first, int last,
                        const std::unordered_set<pdf_obj *> &leftBehind, pdf_graft_map *graft,
                        bool front, bool renameExisting)
{
    const Obj source = catalog(ctx, src)[PDF_NAME(OCProperties)];
    if (!source.isDict())
        return;
    const std::vector<Obj> listed = listedGroups(source);
    if (listed.empty())
        return;
    const Groups listedNumbers = numbers(listed);
    UsedGroups walk(listedNumbers);
    for (int i = first; i <= last; ++i)
        walk.addPage(Obj(ctx, pages[i]), leftBehind);
    if (walk.used().empty())
        return;
    const Obj root = catalog(ctx, dst);
    const Obj existing = root[PDF_NAME(OCProperties)];
    const Groups present = existing.isDict() ? numbers(listedGroups(existing)) : Groups();
    const Copies copies = copyGroups(ctx, graft, listed, walk.used(), present);
    if (copies.added.empty())
        return;

    const Carrier carrier(
        ctx, dst,
        [&](const Obj &group) -> pdf_obj * {
            auto found = copies.ofSource.find(group.num());
            return group.num() && found != copies.ofSource.end() ? found->second : nullptr;
        },
        [&](const Obj &value) {
            return PdfObject(
                ctx, call(ctx, [&] { return pdf_graft_mapped_object(ctx, graft, value.get()); }));
        });
    PdfObject config = carrier.config(source[PDF_NAME(D)]);
    std::vector<PdfObject> configs;
    const Obj alternates = source[PDF_NAME(Configs)];
    for (int i = 0, n = alternates.isArray() ? alternates.size() : 0; i < n; ++i)
        if (alternates.at(i).isDict())
            configs.push_back(carrier.config(alternates.at(i)));
    if (existing.isDict()) {
        joinProperties(ctx, dst, root, existing, copies.added, Obj(ctx, config.get()), configs,
                       front, renameExisting);
        return;
    }
    PdfObject made = newDict(ctx, dst);
    const Obj properties(ctx, made.get());
    PdfObject groups = newArray(ctx, dst);
    for (pdf_obj *group : copies.added)
        Obj(ctx, groups.get()).push(group);
    properties.put(PDF_NAME(OCGs), groups.get());
    properties.put(PDF_NAME(D), config.get());
    if (!configs.empty()) {
        PdfObject list = newArray(ctx, dst);
        for (const PdfObject &alternate : configs)
            Obj(ctx, list.get()).push(alternate.get());
        properties.put(PDF_NAME(Configs), list.get());
    }
    root.put(PDF_NAME(OCProperties), properties);
}

void dropDeletedLayers(fz_context *ctx, pdf_document *doc, const std::vector<pdf_obj *> &pages,
                       int first, int last)
{
    const Obj root = catalog(ctx, doc);
    const Obj properties = root[PDF_NAME(OCProperties)];
    if (!properties.isDict())
        return;
    const Groups listed = numbers(listedGroups(properties));
    if (listed.empty())
        return;
    UsedGroups gone(listed);
    for (int i = first; i <= last; ++i)
        gone.addPage(Obj(ctx, pages[i]));
    if (gone.used().empty())
        return;
    UsedGroups staying(listed);
    for (int i = 0; i < int(pages.size()); ++i)
        if (i < first || i > last)
            staying.addPage(Obj(ctx, pages[i]));
    Groups dropped;
    for (int num : gone.used())
        if (!staying.used().contains(num))
            dropped.insert(num);
    if (dropped.empty())
        return;

    const Carrier carrier(
        ctx, doc,
        [&](const Obj &group) -> pdf_obj * {
            return group.num() && !dropped.contains(group.num()) ? group.get() : nullptr;
        },
        [&](const Obj &value) { return PdfObject(ctx, pdf_keep_obj(ctx, value.get())); });
    PdfObject groups = carrier.groups(properties[PDF_NAME(OCGs)]);
    if (Obj(ctx, groups.get()).size() == 0) {
        root.remove(PDF_NAME(OCProperties));
        return;
    }
    properties.put(PDF_NAME(OCGs), groups.get());
    if (const Obj config = properties[PDF_NAME(D)]; config.isDict())
        properties.put(PDF_NAME(D), carrier.config(config).get());
    const Obj alternates = properties[PDF_NAME(Configs)];
    if (alternates.isArray()) {
        PdfObject kept = newArray(ctx, doc);
        for (int i = 0, n = alternates.size(); i < n; ++i)
            if (alternates.at(i).isDict())
                Obj(ctx, kept.get()).push(carrier.config(alternates.at(i)).get());
        properties.put(PDF_NAME(Configs), kept.get());
    }
}
