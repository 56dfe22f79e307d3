// libFuzzer target: damaged and hostile PDF structure. The input is not a PDF
// but a recipe for one: its bytes choose, one choice at a time, the shape of
// a small PDF's page tree (wrong counts, nulls and missing objects among the
// kids, empty nodes, loops through /Kids and /Parent, a page where the root
// belongs, deep chains of nodes, pages outside the tree) and of what points
// into it (bookmarks, form fields and widgets, a structure tree, named
// destinations, page labels, annotations with pop-ups and replies, links,
// nested forms), with loops and depth everywhere, names without characters,
// and a cross-reference table that is right or, by choice, broken. Once the
// bytes run out every choice is the plainest one.
//
// The PDF is written to a file and every command runs on it: split, delete,
// merge with itself, text export and rendering. A refusal is always
// acceptable. What the recipe built is known, so the pages the program must
// find are known too: those that the walk of /Kids from the catalog's /Pages
// reaches, in order, skipping nulls, missing objects, empty nodes and nodes
// met before, and counting a page listed twice twice. Each page draws its own text ("Page 7." for
// object 7) on a page of its own size, so a command that succeeds is checked by what a user would
// see: its output, read back by MuPDF alone without repair, holds exactly the expected pages in the
// expected order, each with its text and size; a text export holds the pages' texts in order; the
// images have the pages' sizes; and the input file is unchanged. A mismatch aborts.
//
// An input that begins with "%PDF-" is no recipe but a PDF made by hand, a
// hostile one among the saved inputs: every command runs on it as it is, and
// what succeeds must hold as many pages as the program finds in the input
// (split: the range; delete: the others; merge: twice as many), read back
// without repair. Its last two bytes choose the range, as for the other
// targets.
//
// To look at a find: FUZZ_STRUCTURE_KEEP=FILE saves the PDF built from an
// input, FUZZ_STRUCTURE_VERBOSE=1 prints whether each command succeeded.
#include "convert/conversions.h"
#include "fuzz_common.h"
#include "pages/page_ops.h"
#include "pdf/bridge.h"
#include "pdf/opening.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Enough for deep chains of nodes and forms, few enough to stay cheap.
constexpr int maxObjects = 3000;

// The input read as a sequence of choices, one byte each. Once the bytes run
// out every choice is 0: the plainest shape.
class Recipe
{
  public:
    Recipe(const uint8_t *data, std::size_t size) : at_(data), end_(data + size) {}
    unsigned byte() { return at_ < end_ ? *at_++ : 0; }
    // A choice among n, 0 the plainest.
    unsigned below(unsigned n) { return byte() % n; }
    // A choice that is rarely made: never once the bytes run out.
    bool rarely(unsigned n) { return byte() % n == n - 1; }

  private:
    const uint8_t *at_;
    const uint8_t *end_;
};

std::string ref(int num)
{
    return num > 0 ? std::to_string(num) + " 0 R" : "null";
}

std::string stream(const std::string &dict, const std::string &data)
{
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
           "\nendstream";
}

struct Box {
    int w = 0, h = 0; // 0 × 0: none given
    bool operator==(const Box &) const = default;
};

// An element of a /Kids array.
struct Kid {
    int num = 0;         // 0: null
    bool direct = false; // the object's dictionary is written inside the array
};

// A dictionary of the page tree or one that looks like part of it: a node, a
// page, an empty node, a page outside the tree.
struct TreeDict {
    std::string type = "/Page"; // "" for none
    std::optional<std::vector<Kid>> kids;
    std::string kidsValue;             // written in place of a kids array, when not empty
    int kidsArrayObject = 0;           // the kids array is written as this object
    std::optional<std::string> count;  // as written; none: what the walk counts
    std::optional<std::string> parent; // as written; none: the node it was put under
    int treeParent = 0;
    Box box;
    bool resources = true;
    int contents = 0; // the stream that draws "Page N."; 0 for none
    int form = 0;     // the first of a chain of forms that the page draws
    std::vector<std::string> annots;
    int structParents = -1;
    std::string extra; // more entries, as written
};

// A page as the user sees it: the number in its text (0 for no text) and its size.
struct PageSeen {
    int label = 0;
    Box box;
    bool operator==(const PageSeen &) const = default;
};

std::string describe(const std::vector<PageSeen> &pages)
{
    std::string text;
    for (const PageSeen &page : pages)
        text += " [" + std::to_string(page.label) + " " + std::to_string(page.box.w) + "x" +
                std::to_string(page.box.h) + "]";
    return text.empty() ? " none" : text;
}

[[noreturn]] void mismatch(const std::string &what)
{
    std::fprintf(stderr, "MISMATCH: %s\n", what.c_str());
    std::abort();
}

// Builds the PDF that a recipe describes and knows its expected pages.
class Builder
{
  public:
    explicit Builder(Recipe &recipe) : r_(recipe) {}

    std::string build();
    const std::vector<PageSeen> &expected() const { return expected_; }

  private:
    int add(std::string body)
    {
        bodies_.push_back(std::move(body));
        return int(bodies_.size()) - 1;
    }
    bool full() const { return bodies_.size() >= maxObjects; }
    int newDict(const std::string &type, bool labelled);
    void attach(int node, Kid kid);
    int anyDict();
    int missing() { return r_.below(2) ? missing_[r_.below(2)] : 90000 + int(r_.below(9)); }
    int target();
    Kid anyKid();

    void buildTree();
    void editTree(unsigned op);
    void chain();
    void walk();
    void forms();
    void outlines();
    void fields();
    void structure();
    void nameTrees();
    void annotations();
    void writeTree();
    std::string serialize();

    Recipe &r_;
    std::vector<std::string> bodies_{""}; // by object number; "" for a free entry
    std::map<int, TreeDict> tree_;
    std::vector<int> dicts_; // the tree dictionaries that choices pick among
    std::vector<int> nodes_;
    std::vector<int> pages_;
    std::vector<int> junk_;    // objects that are not dictionaries
    std::set<int> inlined_;    // written only inside a kids array
    std::vector<int> missing_; // free entries of the table
    std::map<int, int> counted_;
    int catalog_ = 0, font_ = 0;
    Kid root_;
    std::vector<std::string> catalogExtra_;
    std::vector<PageSeen> expected_;
};

// A new tree dictionary; a labelled one draws its own text.
int Builder::newDict(const std::string &type, bool labelled)
{
    const int num = add("");
    TreeDict &dict = tree_[num];
    dict.type = type;
    if (labelled) {
        const std::string text = "BT /F 6 Tf 2 2 Td (Page " + std::to_string(num) + ".) Tj ET";
        dict.contents = add(stream("", text));
        dict.box = {60 + int(r_.below(64)), 30 + int(r_.below(64))};
        dicts_.push_back(num);
    }
    return num;
}

void Builder::attach(int node, Kid kid)
{
    TreeDict &dict = tree_[node];
    if (!dict.kids)
        dict.kids.emplace();
    dict.kids->push_back(kid);
    if (kid.num > 0 && tree_.count(kid.num) && !tree_[kid.num].treeParent)
        tree_[kid.num].treeParent = node;
}

int Builder::anyDict()
{
    return dicts_[r_.below(unsigned(dicts_.size()))];
}

// Any object a reference in the document might point to: mostly a tree
// dictionary, else null, a missing object, one that is not a dictionary or
// the catalog.
int Builder::target()
{
    switch (r_.below(12)) {
    case 8:
        return 0;
    case 9:
        return missing();
    case 10:
        return junk_.empty() ? 0 : junk_[r_.below(unsigned(junk_.size()))];
    case 11:
        return catalog_;
    default:
        return anyDict();
    }
}

Kid Builder::anyKid()
{
    if (r_.rarely(10)) {
        // A page written inside the kids array, in no other place.
        const int num = newDict("/Page", true);
        dicts_.pop_back();
        inlined_.insert(num);
        return {num, true};
    }
    if (r_.rarely(8)) {
        // A node without kids.
        const int num = newDict("/Pages", false);
        tree_[num].count = "0";
        return {num, false};
    }
    return {target(), false};
}

void Builder::buildTree()
{
    catalog_ = add("");
    font_ = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    missing_ = {add(""), add("")};
    for (unsigned n = r_.below(3); n > 0; --n)
        junk_.push_back(add(std::vector<std::string>{"42", "[1 0 R]", "(text)"}[r_.below(3)]));
    nodes_.push_back(newDict("/Pages", false));
    for (unsigned n = r_.below(6); n > 0; --n) {
        const int node = newDict("/Pages", r_.rarely(4));
        attach(nodes_[r_.below(unsigned(nodes_.size()))], {node, false});
        nodes_.push_back(node);
    }
    for (unsigned n = 1 + r_.below(8); n > 0; --n) {
        const int page = newDict("/Page", true);
        attach(nodes_[r_.below(unsigned(nodes_.size()))], {page, false});
        pages_.push_back(page);
    }
    // Pages outside the tree: only other structures point at them.
    for (unsigned n = r_.below(3); n > 0; --n)
        newDict("/Page", true);
    root_ = {nodes_[0], false};
    switch (r_.below(10)) {
    case 6: // a page where the root belongs
        root_.num = pages_[0];
        break;
    case 7: // an empty node
        root_.num = newDict("/Pages", false);
        tree_[root_.num].count = "0";
        break;
    case 8: // nothing, or no dictionary
        root_.num = r_.below(2) ? missing() : junk_.empty() ? 0 : junk_[0];
        break;
    case 9: // a node that holds no kids but a single page
        root_.num = newDict(r_.rarely(2) ? "/Pages" : "", false);
        tree_[root_.num].kidsValue = ref(pages_[0]);
        break;
    }
    for (unsigned n = r_.below(12); n > 0; --n)
        editTree(r_.byte());
}

// One change to a tree that is otherwise sound.
void Builder::editTree(unsigned op)
{
    std::vector<int> withKids;
    for (const auto &[num, dict] : tree_)
        if (dict.kids && !dict.kids->empty())
            withKids.push_back(num);
    TreeDict &node = tree_[nodes_[r_.below(unsigned(nodes_.size()))]];
    TreeDict &dict = tree_[anyDict()];
    switch (op % 12) {
    case 0: // one more kid: a loop, a shared page, a null, a missing object...
        attach(nodes_[r_.below(unsigned(nodes_.size()))], anyKid());
        break;
    case 1: // a wrong count
        node.count = std::vector<std::string>{"0",          "-1",   "1",   "7",
                                              "2147483647", "null", "(3)", "1.5"}[r_.below(8)];
        break;
    case 2: // a wrong parent
        dict.parent = r_.rarely(3) ? "<< /Type /Pages >>" : ref(target());
        break;
    case 3:
        if (!full())
            chain();
        break;
    case 4: // kids that are no array, or an array of its own
        if (r_.rarely(2))
            node.kidsValue = std::vector<std::string>{"null", "5", "<< >>", ref(anyDict()),
                                                      ref(missing())}[r_.below(5)];
        else
            node.kidsArrayObject = add("");
        break;
    case 5: // a type that lies
        dict.type = std::vector<std::string>{"", "/Pages", "/Page", "/Catalog"}[r_.below(4)];
        break;
    case 6: // a kid replaced
        if (!withKids.empty()) {
            auto &kids = *tree_[withKids[r_.below(unsigned(withKids.size()))]].kids;
            kids[r_.below(unsigned(kids.size()))] = anyKid();
        }
        break;
    case 7: // kids in another order
        if (!withKids.empty()) {
            auto &kids = *tree_[withKids[r_.below(unsigned(withKids.size()))]].kids;
            std::swap(kids[r_.below(unsigned(kids.size()))], kids.back());
        }
        break;
    case 8: // a size inherited from a node, or none
        node.box = {60 + int(r_.below(64)), 30 + int(r_.below(64))};
        if (r_.rarely(2))
            dict.box = {};
        break;
    case 9: // resources inherited, or none
        node.resources = true;
        dict.resources = false;
        break;
    case 10: // a node becomes the root
        root_ = {nodes_[r_.below(unsigned(nodes_.size()))], false};
        break;
    case 11: // a kid that is dropped
        if (!withKids.empty()) {
            auto &kids = *tree_[withKids[r_.below(unsigned(withKids.size()))]].kids;
            kids.erase(kids.begin() + r_.below(unsigned(kids.size())));
        }
        break;
    }
}

// A chain of nodes, each the only kid of the one above it, from a node of
// the tree down to a page, a loop back into the chain, or nothing.
void Builder::chain()
{
    const int length = 1 + int(r_.byte()) * 8;
    int above = nodes_[r_.below(unsigned(nodes_.size()))];
    std::vector<int> links;
    for (int i = 0; i < length && !full(); ++i) {
        const int node = newDict("/Pages", false);
        attach(above, {node, false});
        links.push_back(node);
        above = node;
    }
    if (links.empty())
        return;
    switch (r_.below(3)) {
    case 0: {
        const int page = newDict("/Page", true);
        attach(above, {page, false});
        break;
    }
    case 1:
        attach(above, {links[r_.below(unsigned(links.size()))], false});
        break;
    case 2:
        tree_[above].kids.emplace();
        break;
    }
}

bool isNode(const TreeDict &dict)
{
    return dict.type != "/Page" && dict.kids && dict.kidsValue.empty();
}

// The expected pages: the walk of /Kids from the root, as the program's page
// list is specified, computed from what was built.
void Builder::walk()
{
    auto find = [&](const Kid &kid) -> const TreeDict * {
        auto it = tree_.find(kid.num);
        if (it == tree_.end() || (inlined_.count(kid.num) && !kid.direct))
            return nullptr;
        return &it->second;
    };
    auto page = [&](int num, const TreeDict &dict, Box inherited) {
        expected_.push_back({dict.contents ? num : 0, dict.box.w ? dict.box : inherited});
    };
    const TreeDict *root = find(root_);
    if (!root)
        return;
    if (!isNode(*root)) {
        // A root that says it is a node, or counts like one, holds no page,
        // whatever its /Parent leads to: the document is refused.
        const bool counts = root->count || root->kids || !root->kidsValue.empty();
        if (root->type != "/Pages" && !(root->type.empty() && counts))
            page(root_.num, *root, {});
        return;
    }
    std::set<int> visited{root_.num};
    struct Step {
        int num;
        std::size_t next, first;
        Box box;
    };
    std::vector<Step> path{{root_.num, 0, 0, root->box}};
    while (!path.empty()) {
        Step &step = path.back();
        const auto &kids = *tree_[step.num].kids;
        if (step.next == kids.size()) {
            counted_.emplace(step.num, int(expected_.size() - step.first));
            path.pop_back();
            continue;
        }
        const Kid kid = kids[step.next++];
        // Anything but a node is a page at each place it is listed: the
        // catalog too, a page without content.
        if (kid.num == catalog_) {
            expected_.push_back({0, step.box});
            continue;
        }
        const TreeDict *dict = find(kid);
        if (!dict)
            continue;
        if (isNode(*dict)) {
            if (kid.direct || visited.insert(kid.num).second) // else a loop
                path.push_back({kid.num, 0, expected_.size(), dict->box.w ? dict->box : step.box});
        } else if (dict->type != "/Pages") {
            page(kid.num, *dict, step.box);
        }
    }
}

// A chain of forms that the pages draw, as deep as a few thousand, maybe
// closed into a loop.
void Builder::forms()
{
    const unsigned shape = r_.below(4);
    if (shape == 0)
        return;
    const int length = shape == 1 ? 1 + int(r_.below(3)) : 1 + int(r_.byte()) * 8;
    const int first = int(bodies_.size());
    const int count = std::min(length, maxObjects - first);
    const bool loop = r_.rarely(2);
    for (int i = 0; i < count; ++i) {
        const bool last = i == count - 1;
        const int next = last ? (loop ? first + int(r_.below(unsigned(count))) : 0) : first + i + 1;
        const std::string dict =
            "/Type /XObject /Subtype /Form /BBox [0 0 10 10]" +
            (next ? " /Resources << /XObject << /X " + ref(next) + " >> >>" : std::string());
        add(stream(dict, next ? "/X Do" : "0 0 1 1 re f"));
    }
    if (count > 0)
        for (int page : pages_)
            if (!r_.rarely(4))
                tree_[page].form = first;
}

// Bookmarks in a tree of /First, /Next, /Parent and /Count, with loops where
// the recipe says, each opening a page in one of the ways a PDF may.
void Builder::outlines()
{
    const unsigned count = r_.below(6);
    if (count == 0)
        return;
    const int root = add("");
    const int first = int(bodies_.size());
    for (unsigned i = 0; i < count; ++i) {
        const int num = first + int(i);
        const int parent = i == 0 || r_.below(3) ? root : first + int(r_.below(i));
        const int next = i + 1 < count ? num + 1 : 0;
        std::string body = "<< /Title (Mark " + std::to_string(i) + ") /Parent " + ref(parent);
        if (next)
            body += " /Next " + ref(r_.rarely(6) ? first + int(r_.below(count)) : next);
        if (i > 0)
            body += " /Prev " + ref(num - 1);
        if (r_.rarely(4)) {
            const int child = first + int(r_.below(count));
            body += " /First " + ref(child) + " /Last " + ref(child) + " /Count " +
                    std::to_string(int(r_.below(5)) - 2);
        }
        switch (r_.below(5)) {
        case 0:
            body += " /Dest [" + ref(target()) + " /XYZ 0 0 0]";
            break;
        case 1:
            body += " /A << /S /GoTo /D [" + ref(target()) + " /Fit] >>";
            break;
        case 2:
            body += " /Dest (d" + std::to_string(r_.below(3)) + ")";
            break;
        case 3:
            body += " /Dest [" + std::to_string(r_.below(4)) + " /Fit]";
            break;
        case 4:
            body += " /A << /S /GoTo /D /d" + std::to_string(r_.below(3)) + " >>";
            break;
        }
        add(body + " >>");
    }
    bodies_[root] = "<< /Type /Outlines /First " + ref(first) + " /Last " +
                    ref(first + int(count) - 1) + " /Count " + std::to_string(count) + " >>";
    catalogExtra_.push_back("/Outlines " + ref(root));
    if (r_.rarely(3))
        catalogExtra_.push_back("/PageMode /UseOutlines /OpenAction [" + ref(target()) + " /Fit]");
}

// Form fields in a tree of /Kids and /Parent, deep or looping where the
// recipe says, with widgets on pages (/P) and appearances whose states may
// be names without characters.
void Builder::fields()
{
    const unsigned count = r_.below(5);
    if (count == 0)
        return;
    const bool deep = r_.rarely(4);
    const int total = deep ? std::min(int(count) + int(r_.byte()) * 4, maxObjects / 4) : int(count);
    const int first = int(bodies_.size());
    std::vector<std::vector<int>> kids(total);
    std::vector<int> parents(total, 0);
    for (int i = 1; i < total; ++i) {
        const int parent = deep ? i - 1 : int(r_.below(unsigned(i) + 1)) - 1;
        if (parent >= 0) {
            parents[i] = first + parent;
            kids[parent].push_back(first + i);
        }
    }
    if (r_.rarely(3) && total > 1) {
        // A loop: a field among the kids of one below it.
        const int low = total - 1;
        kids[low].push_back(first + int(r_.below(unsigned(total))));
    }
    for (int i = 0; i < total; ++i)
        add("");
    const std::string off = ref(add(stream("/BBox [0 0 10 10]", "0 0 1 1 re f")));
    const std::string on = ref(add(stream("/BBox [0 0 10 10]", "0 0 5 5 re f")));
    const bool emptyNames = r_.rarely(3);
    std::string list;
    for (int i = 0; i < total; ++i) {
        const int num = first + i;
        std::string body = "<< /FT /Btn /T (f" + std::to_string(i) + ")";
        if (parents[i])
            body += " /Parent " +
                    ref(r_.rarely(8) ? first + int(r_.below(unsigned(total))) : parents[i]);
        else
            list += ref(num) + " ";
        if (!kids[i].empty()) {
            body += " /Kids [";
            for (int kid : kids[i])
                body += ref(kid) + " ";
            body += "]";
        }
        if (kids[i].empty() || r_.rarely(4)) {
            // The field is its own widget, on a page or elsewhere.
            const int page = target();
            body += " /Type /Annot /Subtype /Widget /Rect [0 0 10 10] /P " + ref(page) +
                    " /AP << /N << /Off " + off + (emptyNames ? " / " : " /On ") + on +
                    " >> >> /AS " + (emptyNames ? "/" : "/Off");
            auto it = tree_.find(page);
            if (it != tree_.end() && !r_.rarely(4))
                it->second.annots.push_back(ref(num));
        }
        bodies_[num] = body + " >>";
    }
    if (list.empty())
        list = ref(first);
    catalogExtra_.push_back("/AcroForm << /Fields [" + list + "] /DA (/Helv 0 Tf 0 g) >>");
}

// A structure tree: elements under /K with /P and /Pg, marked content of the
// pages, and the parent tree that leads back from the pages to the
// elements, as a number tree whose nodes may loop.
void Builder::structure()
{
    const unsigned count = r_.below(6);
    if (count == 0)
        return;
    const int root = add("");
    const int first = int(bodies_.size());
    std::vector<std::string> kids(count);
    std::string top;
    for (unsigned i = 0; i < count; ++i) {
        const int parent = i == 0 || r_.below(2) ? root : first + int(r_.below(i));
        if (parent == root)
            top += ref(first + int(i)) + " ";
        else
            kids[parent - first] += ref(first + int(i)) + " ";
        add("");
    }
    if (r_.rarely(4))
        kids[count - 1] += ref(first + int(r_.below(count))) + " "; // a loop
    std::string nums;
    for (unsigned i = 0; i < count; ++i) {
        const int page = target();
        std::string k = kids[i] + std::to_string(r_.below(3));
        if (r_.rarely(3))
            k += " << /Type /MCR /Pg " + ref(target()) + " /MCID 0 >>";
        bodies_[first + int(i)] = "<< /Type /StructElem /S /P /P " +
                                  ref(r_.rarely(8) ? target() : root) + " /Pg " + ref(page) +
                                  " /K [" + k + "] >>";
        auto it = tree_.find(page);
        if (it != tree_.end() && it->second.structParents < 0) {
            it->second.structParents = int(i);
            nums += std::to_string(i) + " [" + ref(first + int(i)) + "] ";
        }
    }
    std::string parentTree = "<< /Nums [" + nums + "] >>";
    if (r_.rarely(3)) {
        const int leaf = add(parentTree);
        const int middle = add("");
        bodies_[middle] = "<< /Kids [" + ref(leaf) + " " + ref(r_.rarely(2) ? middle : leaf) +
                          "] /Limits [0 9] >>";
        parentTree = "<< /Kids [" + ref(middle) + "] >>";
    }
    bodies_[root] = "<< /Type /StructTreeRoot /K [" + top + "] /ParentTree " + parentTree +
                    " /ParentTreeNextKey " + std::to_string(count) + " >>";
    catalogExtra_.push_back("/StructTreeRoot " + ref(root) + " /MarkInfo << /Marked true >>");
}

// Named destinations as a name tree and as the catalog's old /Dests
// dictionary, and page labels as a number tree; tree nodes may loop.
void Builder::nameTrees()
{
    if (r_.below(2)) {
        std::string names;
        for (unsigned i = 0, n = 1 + r_.below(3); i < n; ++i)
            names += "(d" + std::to_string(i) + ") " +
                     (r_.rarely(3) ? "<< /D [" + ref(target()) + " /Fit] >> "
                                   : "[" + ref(target()) + " /XYZ null null null] ");
        std::string tree = "<< /Names [" + names + "] >>";
        if (r_.rarely(2)) {
            const int leaf = add(tree);
            const int node = add("");
            bodies_[node] = "<< /Kids [" + ref(leaf) + (r_.rarely(2) ? " " + ref(node) : "") +
                            "] /Limits [(d0) (d2)] >>";
            tree = "<< /Kids [" + ref(node) + "] >>";
        }
        catalogExtra_.push_back("/Names << /Dests " + tree + " >>");
    }
    if (r_.rarely(3))
        catalogExtra_.push_back("/Dests << /d1 [" + ref(target()) + " /Fit] /d2 << /D [" +
                                ref(target()) + " /Fit] >> >>");
    if (r_.below(2)) {
        std::string nums = "0 << /S /D >> ";
        for (unsigned i = 0, n = r_.below(3); i < n; ++i)
            nums += std::to_string(1 + r_.below(6)) + " << /S /r /St " +
                    std::to_string(int(r_.below(5)) - 1) + " /P (x) >> ";
        std::string labels = "<< /Nums [" + nums + "] >>";
        if (r_.rarely(2)) {
            const int leaf = add(labels);
            const int node = add("");
            bodies_[node] = "<< /Kids [" + ref(leaf) + (r_.rarely(2) ? " " + ref(node) : "") +
                            "] /Limits [0 9] >>";
            labels = "<< /Kids [" + ref(node) + "] >>";
        }
        catalogExtra_.push_back("/PageLabels " + labels);
    }
}

// Annotations of the pages: notes with pop-ups, replies, links to pages.
void Builder::annotations()
{
    for (unsigned n = r_.below(5); n > 0 && !full(); --n) {
        const int page = anyDict();
        TreeDict &dict = tree_[page];
        switch (r_.below(3)) {
        case 0: { // a note, its pop-up and maybe a reply to it
            const int note = add(""), popup = add("");
            bodies_[note] = "<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] /Contents (n) /P " +
                            ref(r_.rarely(4) ? target() : page) + " /Popup " + ref(popup) + " >>";
            bodies_[popup] = "<< /Type /Annot /Subtype /Popup /Rect [10 10 20 20] /Parent " +
                             ref(r_.rarely(4) ? popup : note) + " >>";
            dict.annots.push_back(ref(note));
            if (!r_.rarely(3))
                dict.annots.push_back(ref(popup));
            if (r_.below(2)) {
                const int reply = add("");
                bodies_[reply] = "<< /Type /Annot /Subtype /Text /Rect [0 0 5 5] /IRT " +
                                 ref(r_.rarely(3) ? reply : note) + " /P " + ref(page) + " >>";
                dict.annots.push_back(ref(reply));
            }
            break;
        }
        case 1: // a link to a page, by an explicit destination or an action
            dict.annots.push_back(ref(
                add("<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] " +
                    std::string(r_.below(2)
                                    ? "/Dest [" + ref(target()) + " /Fit]"
                                    : "/A << /S /GoTo /D [" + ref(target()) + " /XYZ 0 0 0] >>") +
                    " >>")));
            break;
        case 2: // a link to a named destination, or an annotation written in place
            dict.annots.push_back(
                r_.below(2) ? ref(add("<< /Type /Annot /Subtype /Link /Rect [0 0 10 10]"
                                      " /Dest (d" +
                                      std::to_string(r_.below(3)) + ") >>"))
                            : "<< /Subtype /Square /Rect [0 0 10 10] /P " + ref(target()) + " >>");
            break;
        }
    }
}

// Writes the bodies of the tree dictionaries, and the catalog.
void Builder::writeTree()
{
    for (auto &[num, dict] : tree_) {
        std::string body = "<<";
        if (!dict.type.empty())
            body += " /Type " + dict.type;
        if (!dict.kidsValue.empty()) {
            body += " /Kids " + dict.kidsValue;
        } else if (dict.kids) {
            std::string kids = "[";
            for (const Kid &kid : *dict.kids)
                kids += (kid.direct ? std::string("<<>>") : ref(kid.num)) + " ";
            kids += "]";
            if (dict.kidsArrayObject) {
                bodies_[dict.kidsArrayObject] = kids;
                body += " /Kids " + ref(dict.kidsArrayObject);
            } else {
                body += " /Kids " + kids;
            }
        }
        if (dict.count) {
            body += " /Count " + *dict.count;
        } else if (dict.kids || !dict.kidsValue.empty()) {
            auto it = counted_.find(num);
            const int kids = dict.kids ? int(dict.kids->size()) : 1;
            body += " /Count " + std::to_string(it != counted_.end() ? it->second : kids);
        }
        if (dict.parent)
            body += " /Parent " + *dict.parent;
        else if (dict.treeParent)
            body += " /Parent " + ref(dict.treeParent);
        if (dict.box.w)
            body += " /MediaBox [0 0 " + std::to_string(dict.box.w) + " " +
                    std::to_string(dict.box.h) + "]";
        if (dict.resources)
            body += " /Resources << /Font << /F " + ref(font_) + " >>" +
                    (dict.form ? " /XObject << /X0 " + ref(dict.form) + " >>" : "") + " >>";
        if (dict.contents) {
            if (dict.form && dict.resources) {
                const std::string text =
                    "BT /F 6 Tf 2 2 Td (Page " + std::to_string(num) + ".) Tj ET /X0 Do";
                bodies_[dict.contents] = stream("", text);
            }
            body += " /Contents " + ref(dict.contents);
        }
        if (!dict.annots.empty()) {
            body += " /Annots [";
            for (const std::string &annot : dict.annots)
                body += annot + " ";
            body += "]";
        }
        if (dict.structParents >= 0)
            body += " /StructParents " + std::to_string(dict.structParents);
        bodies_[num] = body + dict.extra + " >>";
    }
    // Pages written inside a kids array take their place there.
    for (auto &[num, dict] : tree_)
        if (dict.kids && dict.kidsValue.empty()) {
            std::string &body = dict.kidsArrayObject ? bodies_[dict.kidsArrayObject] : bodies_[num];
            std::size_t at = 0;
            for (const Kid &kid : *dict.kids) {
                if (!kid.direct)
                    continue;
                at = body.find("<<>>", at);
                body.replace(at, 4, bodies_[kid.num]);
                at += bodies_[kid.num].size();
            }
        }
    for (int num : inlined_)
        bodies_[num].clear();
    std::string catalog = "<< /Type /Catalog /Pages " + ref(root_.num);
    for (const std::string &entry : catalogExtra_)
        catalog += " " + entry;
    bodies_[catalog_] = catalog + " >>";
}

// The objects, then the cross-reference table, correct or broken as the
// recipe says, and the trailer.
std::string Builder::serialize()
{
    const unsigned damage = r_.below(10);
    std::string pdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets(bodies_.size(), 0);
    for (std::size_t num = 1; num < bodies_.size(); ++num) {
        if (bodies_[num].empty())
            continue;
        offsets[num] = pdf.size();
        pdf += std::to_string(num) + " 0 obj\n" + bodies_[num] + "\nendobj\n";
    }
    const std::size_t start = pdf.size();
    if (damage != 7) {
        pdf += "xref\n0 " + std::to_string(bodies_.size()) + "\n";
        // Broken: one offset, or all of them, a little off; the table cut short.
        const std::size_t wrong = 1 + r_.below(unsigned(bodies_.size()));
        const std::size_t end = damage == 8 ? bodies_.size() / 2 : bodies_.size();
        for (std::size_t num = 0; num < end; ++num) {
            std::size_t at = offsets[num];
            if (at && (damage == 9 || (damage == 6 && num == wrong)))
                at += 3;
            char entry[24];
            std::snprintf(entry, sizeof entry, "%010zu %05d %c \n", at, at ? 0 : 65535,
                          at ? 'n' : 'f');
            pdf += entry;
        }
    }
    return pdf + "trailer\n<< /Size " + std::to_string(bodies_.size()) + " /Root " + ref(catalog_) +
           " >>\nstartxref\n" + std::to_string(start) + "\n%%EOF\n";
}

std::string Builder::build()
{
    buildTree();
    walk();
    forms();
    outlines();
    fields();
    structure();
    nameTrees();
    annotations();
    writeTree();
    return serialize();
}

// ---- Reading back what a command wrote ----

std::vector<int> labelsIn(const std::string &text)
{
    static const std::regex label("Page ([0-9]{1,6})\\.");
    std::vector<int> labels;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), label);
         it != std::sregex_iterator(); ++it)
        labels.push_back(std::stoi((*it)[1]));
    return labels;
}

std::string fileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Opens a PDF that a command wrote with MuPDF alone, as any reader would,
// and says what its pages show; aborts if MuPDF had to repair it or cannot
// read it.
std::vector<PageSeen> readBack(const std::string &path)
{
    std::vector<PageSeen> pages;
    try {
        Context ctx;
        Document doc(ctx, call(ctx, [&] { return fz_open_document(ctx, path.c_str()); }));
        pdf_document *pdf = pdf_document_from_fz_document(ctx, doc.get());
        const int count = countPages(ctx, doc.get());
        if (!pdf || call(ctx, [&] { return pdf_was_repaired(ctx, pdf); }))
            mismatch(path + " is not a sound PDF");
        for (int i = 0; i < count; ++i) {
            Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, doc.get(), i); }));
            const fz_rect bounds = call(ctx, [&] { return fz_bound_page(ctx, page.get()); });
            PageSeen seen{0, {int(bounds.x1 - bounds.x0), int(bounds.y1 - bounds.y0)}};
            TextPage text(ctx, call(ctx, [&] {
                              return fz_new_stext_page_from_page(ctx, page.get(), nullptr);
                          }));
            Buffer buffer(
                ctx, call(ctx, [&] { return fz_new_buffer_from_stext_page(ctx, text.get()); }));
            const std::vector<int> labels =
                labelsIn(call(ctx, [&] { return fz_string_from_buffer(ctx, buffer.get()); }));
            if (labels.size() > 1)
                mismatch(path + ": page " + std::to_string(i + 1) + " shows more than one text");
            if (!labels.empty())
                seen.label = labels[0];
            pages.push_back(seen);
        }
    } catch (const std::exception &e) {
        mismatch(path + " cannot be read back: " + e.what());
    }
    return pages;
}

// A page as expected in an output: a size that the input left to the
// reader's default is not compared.
bool matches(const std::vector<PageSeen> &seen, std::vector<PageSeen> expected)
{
    if (seen.size() != expected.size())
        return false;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (!expected[i].box.w)
            expected[i].box = seen[i].box;
        if (!(seen[i] == expected[i]))
            return false;
    }
    return true;
}

void requirePages(const std::string &command, const std::string &path,
                  const std::vector<PageSeen> &expected)
{
    if (expected.empty())
        mismatch(command + " succeeded where no page was to be written");
    const std::vector<PageSeen> seen = readBack(path);
    if (!matches(seen, expected))
        mismatch(command + " wrote" + describe(seen) + "; expected" + describe(expected));
}

// Whether `command` succeeds; a refusal must come as an exception with a message.
template <typename F> bool succeeds(F command)
{
    static const bool verbose = std::getenv("FUZZ_STRUCTURE_VERBOSE");
    try {
        command();
        if (verbose)
            std::fprintf(stderr, "succeeded\n");
        return true;
    } catch (const std::exception &e) {
        if (verbose)
            std::fprintf(stderr, "refused: %s\n", e.what());
        if (!*e.what())
            mismatch("a refusal without a message");
        return false;
    }
}

std::vector<PageSeen> slice(const std::vector<PageSeen> &pages, int from, int to)
{
    return {pages.begin() + (from - 1), pages.begin() + to};
}

// The width and height in a PNG's header.
Box pngSize(const std::string &png)
{
    if (png.size() < 24 || png.compare(12, 4, "IHDR") != 0)
        return {};
    auto word = [&](std::size_t at) {
        return int((uint8_t(png[at]) << 24) | (uint8_t(png[at + 1]) << 16) |
                   (uint8_t(png[at + 2]) << 8) | uint8_t(png[at + 3]));
    };
    return {word(16), word(20)};
}

// Every command on a PDF made by hand: what succeeds holds the pages it
// should, as many as the program finds in the input.
void checkMadeByHand(const uint8_t *data, std::size_t size)
{
    const std::string in = fuzz::writeInput(data, size, "in.pdf");
    const std::string base = fuzz::folder() + "/in";
    int count = 0;
    try {
        Context ctx;
        PdfDocument pdf = openPdf(ctx, in);
        count = requirePages(ctx, pdf.get(), in);
    } catch (const std::exception &) {
    }
    const auto requireCount = [&](const std::string &command, const std::string &path, int n) {
        if (int(readBack(path).size()) != n)
            mismatch(command + " wrote other than " + std::to_string(n) + " pages");
    };
    const fuzz::Range range = fuzz::rangeFrom(data, size);
    const int taken = range.last - range.first + 1;
    if (succeeds([&] { split(in, range.first, range.last); }))
        requireCount("split", base + "(拆分).pdf", taken);
    if (succeeds([&] { delete_(in, range.first, range.last); }))
        requireCount("delete", base + "(new).pdf", count - taken);
    if (succeeds([&] { merge(in, in); }))
        requireCount("merge", base + "(合并).pdf", 2 * count);
    succeeds([&] { pdfToword(in, 1); });
    succeeds([&] { PDF_Pic(in, range.first, range.first, 1); });
    if (fileText(in) != std::string(reinterpret_cast<const char *>(data), size))
        mismatch("a command changed its input");
    fuzz::emptyFolder();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= 5 && std::memcmp(data, "%PDF-", 5) == 0) {
        checkMadeByHand(data, size);
        return 0;
    }
    Recipe recipe(data, size);
    Builder builder(recipe);
    const std::string pdf = builder.build();
    const std::vector<PageSeen> &pages = builder.expected();
    const int count = int(pages.size());
    const std::string in =
        fuzz::writeInput(reinterpret_cast<const uint8_t *>(pdf.data()), pdf.size(), "in.pdf");
    const std::string base = fuzz::folder() + "/in";
    // The PDF built, for a look at a find.
    if (const char *keep = std::getenv("FUZZ_STRUCTURE_KEEP"))
        fuzz::writeFile(keep, pdf.data(), pdf.size());
    const fuzz::Range range = fuzz::rangeFrom(data, size);
    const bool inside = range.first >= 1 && range.first <= range.last && range.last <= count;

    if (succeeds([&] { split(in, range.first, range.last); })) {
        if (!inside)
            mismatch("split succeeded outside the document");
        requirePages("split", base + "(拆分).pdf", slice(pages, range.first, range.last));
    }
    if (succeeds([&] { delete_(in, range.first, range.last); })) {
        if (!inside)
            mismatch("delete succeeded outside the document");
        std::vector<PageSeen> left = slice(pages, 1, range.first - 1);
        const std::vector<PageSeen> after = slice(pages, range.last + 1, count);
        left.insert(left.end(), after.begin(), after.end());
        requirePages("delete", base + "(new).pdf", left);
    }
    if (succeeds([&] { merge(in, in); })) {
        std::vector<PageSeen> twice = pages;
        twice.insert(twice.end(), pages.begin(), pages.end());
        requirePages("merge", base + "(合并).pdf", twice);
    }
    if (succeeds([&] { pdfToword(in, 1); })) {
        std::vector<int> labels;
        for (const PageSeen &page : pages)
            if (page.label)
                labels.push_back(page.label);
        if (count == 0 || labelsIn(fileText(base + ".doc")) != labels)
            mismatch("text export does not hold the pages' texts in order");
    }
    const int first = range.first, last = range.first + (size > 0 ? data[0] % 2 : 0);
    if (succeeds([&] { PDF_Pic(in, first, last, 1); })) {
        if (first <= last && (first < 1 || last > count))
            mismatch("rendering succeeded outside the document");
        for (int n = std::max(first, 1); n <= last && n <= count; ++n) {
            const Box box = pngSize(fileText(base + "第" + std::to_string(n) + "页.png"));
            const Box want = pages[n - 1].box;
            if (!box.w || (want.w && (std::abs(box.w - want.w * 5 / 2) > 1 ||
                                      std::abs(box.h - want.h * 5 / 2) > 1)))
                mismatch("page " + std::to_string(n) + " rendered at " + std::to_string(box.w) +
                         "x" + std::to_string(box.h));
        }
    }
    if (fileText(in) != pdf)
        mismatch("a command changed its input");
    fuzz::emptyFolder();
    return 0;
}
