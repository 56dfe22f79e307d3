// Deleting pages leaves nothing of them in the file, and mends what referred
// to them: bookmarks, links, named destinations, the open action, the
// structure tree, form fields, page labels.
#include "pages/page_ops.h"
#include "pdf/bridge.h"
#include "pdf/opening.h"
#include "pdf/page_list.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

using Objects = std::vector<std::string>;

// A three-page PDF in which everything that can refer to a page does, each
// page showing "Page N" as tagged content. Object numbers are the comments'.
static Objects linkedPdf()
{
    // Object numbers follow from the page number: page 2 takes content object 7 and StructParents
    // 1. That last number is its key in the parent tree (object 28), so the two must change
    // together.
    const auto page = [](int n, const std::string &annots) {
        return "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Contents " + std::to_string(n + 5) +
               " 0 R/Resources<</Font<</F1 9 0 R>>>>/StructParents " + std::to_string(n - 1) +
               "/Annots[" + annots + "]>>";
    };
    // The text sits in marked content with MCID 0, which the paragraph elements 25 to 27 name by
    // the 0 in their K. The stream's Length is taken from the finished text, so the wording can
    // change freely.
    const auto content = [](int n) {
        const std::string text =
            "/P <</MCID 0>> BDC BT /F1 12 Tf 20 200 Td (Page " + std::to_string(n) + ") Tj ET EMC";
        return "<</Length " + std::to_string(text.size()) + ">>stream\n" + text + "\nendstream";
    };
    // An entry's place in this list is its object number, so inserting one in the middle would
    // shift every reference after it. The tests put changed bodies in place or append new objects
    // at the end.
    return {
        /* 1 */ "<</Type/Catalog/Pages 2 0 R/Outlines 10 0 R/Names<</Dests 17 0 R>>"
                "/OpenAction[4 0 R/Fit]/StructTreeRoot 23 0 R/MarkInfo<</Marked true>>"
                "/AcroForm<</Fields[29 0 R 32 0 R]/CO[32 0 R 29 0 R]>>/Threads[33 0 R]"
                "/PageLabels<</Nums[0<</S/r>>1<</S/D/St 5>>]>>>>",
        /* 2 */ "<</Type/Pages/Count 3/Kids[3 0 R 4 0 R 5 0 R]>>",
        /* 3 */ page(1, "20 0 R 21 0 R 22 0 R"),
        /* 4 */ page(2, "30 0 R 32 0 R"),
        /* 5 */ page(3, "31 0 R"),
        /* 6 */ content(1),
        /* 7 */ content(2),
        /* 8 */ content(3),
        /* 9 */ "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>",
        // The outline: One (p1), Two (p2) with Two.a (named: p3) and Two.b
        // (named: p2), Three (p3) with Three.a (p1).
        /* 10 */ "<</Type/Outlines/First 11 0 R/Last 13 0 R/Count 6>>",
        /* 11 */ "<</Title(One)/Parent 10 0 R/Next 12 0 R/Dest[3 0 R/Fit]>>",
        /* 12 */
        "<</Title(Two)/Parent 10 0 R/Prev 11 0 R/Next 13 0 R/First 14 0 R/Last 15 0 R"
        "/Count 2/Dest[4 0 R/Fit]>>",
        /* 13 */
        "<</Title(Three)/Parent 10 0 R/Prev 12 0 R/First 16 0 R/Last 16 0 R/Count 1"
        "/A<</S/GoTo/D[5 0 R/XYZ 0 300 0]>>>>",
        /* 14 */ "<</Title(Two.a)/Parent 12 0 R/Next 15 0 R/A<</S/GoTo/D(three)>>>>",
        /* 15 */ "<</Title(Two.b)/Parent 12 0 R/Prev 14 0 R/Dest(two)>>",
        /* 16 */ "<</Title(Three.a)/Parent 13 0 R/Dest[3 0 R/Fit]>>",
        /* 17 */ "<</Kids[18 0 R]>>",
        /* 18 */
        "<</Limits[(one)(two)]/Names[(one)[3 0 R/Fit](three)[5 0 R/Fit]"
        "(two)<</D[4 0 R/Fit]>>]>>",
        /* 19 */ "<<>>",
        // Links on page 1: to page 2, to page 3, to the web.
        /* 20 */ "<</Type/Annot/Subtype/Link/Rect[0 0 10 10]/Dest[4 0 R/Fit]>>",
        /* 21 */ "<</Type/Annot/Subtype/Link/Rect[0 20 10 30]/A<</S/GoTo/D[5 0 R/Fit]>>>>",
        /* 22 */
        "<</Type/Annot/Subtype/Link/Rect[0 40 10 50]/A<</S/URI/URI(https://example.com/)>>>>",
        // The structure: a Document of one paragraph per page.
        /* 23 */
        "<</Type/StructTreeRoot/K 24 0 R/ParentTree 28 0 R"
        "/IDTree<</Names[(p2)26 0 R(p3)27 0 R]>>>>",
        /* 24 */ "<</S/Document/P 23 0 R/K[25 0 R 26 0 R 27 0 R]>>",
        /* 25 */ "<</S/P/P 24 0 R/Pg 3 0 R/K 0>>",
        /* 26 */ "<</S/P/P 24 0 R/Pg 4 0 R/ID(p2)/K[0<</Type/OBJR/Obj 30 0 R>>]>>",
        /* 27 */ "<</S/P/P 24 0 R/Pg 5 0 R/ID(p3)/K 0>>",
        /* 28 */ "<</Nums[0[25 0 R]1[26 0 R]2[27 0 R]]>>",
        // A field with widgets on pages 2 and 3; one that is its own widget
        // on page 2.
        /* 29 */ "<</FT/Tx/T(name)/V(Kept value)/Kids[30 0 R 31 0 R]>>",
        /* 30 */ "<</Type/Annot/Subtype/Widget/Rect[0 0 10 10]/P 4 0 R/Parent 29 0 R>>",
        /* 31 */ "<</Type/Annot/Subtype/Widget/Rect[0 0 10 10]/P 5 0 R/Parent 29 0 R>>",
        /* 32 */
        "<</FT/Tx/T(gone)/V(Typed on page two)/Type/Annot/Subtype/Widget"
        "/Rect[0 20 10 30]/P 4 0 R>>",
        // An article thread with its one bead on page 2.
        /* 33 */ "<</Type/Thread/F 34 0 R>>",
        /* 34 */ "<</Type/Bead/T 33 0 R/N 34 0 R/V 34 0 R/P 4 0 R/R[0 0 10 10]>>",
    };
}

// Number of a page object, from 1; 0 if it is none of the document's.
static int pageNumber(fz_context *ctx, pdf_document *doc, pdf_obj *page)
{
    // MuPDF counts pages from 0 and gives a negative number for an object that is not in the page
    // tree; adding 1 turns these into 1, 2, 3 and 0.
    return call(ctx, [&] { return pdf_lookup_page_number(ctx, doc, page); }) + 1;
}

// Writes an outline depth first: one dash per level, the title, ">" and the page from 1, then the
// children before the next sibling. Bookmark Two with a child on page 3 reads "Two>2 -Two.a>3 ".
// The trailing space is part of the expected texts.
static std::string outlineText(fz_outline *item, int depth = 0)
{
    std::string text;
    for (; item; item = item->next)
        text += std::string(depth, '-') + item->title + ">" + std::to_string(item->page.page + 1) +
                " " + outlineText(item->down, depth + 1);
    return text;
}

// Covers 1 to 9, which is as far as the roman labels in these tests run; anything else becomes "?"
// and so fails a comparison visibly.
static std::string romanLower(int n)
{
    static const char *const ones[] = {"", "i", "ii", "iii", "iv", "v", "vi", "vii", "viii", "ix"};
    return n > 0 && n < 10 ? ones[n] : "?";
}

// The label of each page, read from the page-label tree (its root and one
// level of kids); decimal and lower-case roman styles.
static std::string labels(fz_context *ctx, pdf_document *doc)
{
    // Keyed by the index, from 0, of the page where a range starts. The map's order is what lets
    // the loop below find the range of a page, even if the kids list their ranges out of order.
    std::map<int, pdf_obj *> ranges;
    pdf_obj *tree = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/PageLabels");
    // The root is read as a node too, so a tree with its Nums in the root and one that spreads
    // them over Kids both work.
    std::vector<pdf_obj *> nodes{tree};
    for (int i = 0; i < pdf_array_len(ctx, pdf_dict_gets(ctx, tree, "Kids")); ++i)
        nodes.push_back(pdf_array_get(ctx, pdf_dict_gets(ctx, tree, "Kids"), i));
    for (pdf_obj *node : nodes) {
        pdf_obj *nums = pdf_dict_gets(ctx, node, "Nums");
        // Nums alternates a start index and its label dictionary; a last key without a value is
        // skipped.
        for (int i = 0; i + 1 < pdf_array_len(ctx, nums); i += 2)
            ranges[pdf_to_int(ctx, pdf_array_get(ctx, nums, i))] = pdf_array_get(ctx, nums, i + 1);
    }
    std::string text;
    for (int page = 0; page < pdf_count_pages(ctx, doc); ++page) {
        // upper_bound gives the first range that starts after this page, so the one before it
        // covers the page. If there is none before, no range reaches the page and its label is
        // "?".
        auto range = ranges.upper_bound(page);
        if (range == ranges.begin()) {
            text += "? ";
            continue;
        }
        --range;
        pdf_obj *start = pdf_dict_gets(ctx, range->second, "St");
        // St defaults to 1 and numbering runs on from the start of the range. With a range at
        // index 1 and St 5, the page at index 2 gets 5 + 2 - 1 = 6.
        const int n = (start ? pdf_to_int(ctx, start) : 1) + page - range->first;
        // A range without S gives an empty name here, and then the label is the prefix P alone,
        // with no number.
        const char *style = pdf_to_name(ctx, pdf_dict_gets(ctx, range->second, "S"));
        text += pdf_to_text_string(ctx, pdf_dict_gets(ctx, range->second, "P"));
        text += std::string(style) == "r" ? romanLower(n) : *style ? std::to_string(n) : "";
        text += " ";
    }
    return text;
}

// The page objects that a file holds outside its page tree.
static int strayPages(fz_context *ctx, pdf_document *doc)
{
    // Collects the object numbers of the pages in the tree first, so that the scan below can tell
    // a page that is merely left in the file from one that is shown.
    std::set<int> inTree;
    for (pdf_obj *page : pageObjects(ctx, doc))
        inTree.insert(pdf_to_num(ctx, page));
    int stray = 0;
    // Goes through the cross-reference table rather than following references, so a page is found
    // even where nothing refers to it. Number 0 is the head of the free list and holds no object;
    // a free number resolves to null and is not counted.
    for (int num = 1; num < pdf_xref_len(ctx, doc); ++num) {
        PdfObject ref(ctx, pdf_new_indirect(ctx, doc, num, 0));
        pdf_obj *type = pdf_dict_get(ctx, pdf_resolve_indirect(ctx, ref.get()), PDF_NAME(Type));
        stray += pdf_name_eq(ctx, type, PDF_NAME(Page)) && !inTree.contains(num);
    }
    return stray;
}

// What a PDF's pages, bookmarks, links and the rest show, one text each.
static std::map<std::string, std::string> describe(const std::string &path)
{
    // Reads the file back through MuPDF and turns each kind of reference to a page into a short
    // text with page numbers from 1, so that whole documents can be compared as one map.
    Context ctx;
    PdfDocument pdf = openPdf(ctx, path);
    pdf_document *doc = pdf.get();
    fz_document *fz = &doc->super;
    // Entries built with += exist only if something was found; "stray pages", "outline", "open
    // action" and "page labels" are set in every case. A comparison of whole maps therefore also
    // notices a kind of entry that should have gone altogether.
    std::map<std::string, std::string> seen;
    for (const std::string &text : pageTexts(path))
        seen["pages"] += text + ";";
    seen["stray pages"] = std::to_string(strayPages(ctx, doc));
    // The outline belongs to this function, so it is dropped once its text has been copied out;
    // the links below are handled in the same way.
    fz_outline *outline = call(ctx, [&] { return fz_load_outline(ctx, fz); });
    seen["outline"] = outlineText(outline);
    fz_drop_outline(ctx, outline);

    Page first(ctx, call(ctx, [&] { return fz_load_page(ctx, fz, 0); }));
    fz_link *links = call(ctx, [&] { return fz_load_links(ctx, first.get()); });
    std::vector<std::string> targets;
    // An outside link keeps its address as text; an inside one is resolved to a page index from 0,
    // then raised by 1.
    for (fz_link *link = links; link; link = link->next)
        targets.push_back(
            fz_is_external_link(ctx, link->uri)
                ? std::string(link->uri)
                : "page " + std::to_string(
                                fz_resolve_link(ctx, fz, link->uri, nullptr, nullptr).page + 1));
    fz_drop_link(ctx, links);
    // Sorting makes the text independent of the order in which the links are loaded; addresses
    // starting with "https" come before "page".
    std::sort(targets.begin(), targets.end());
    for (const std::string &target : targets)
        seen["links on page 1"] += target + ";";

    pdf_obj *root = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root));
    for (const char *name : {"one", "two", "three"}) {
        PdfObject needle(ctx, pdf_new_text_string(ctx, name));
        // The same lookup has to serve names kept in a name tree and names kept in the catalog's
        // own dictionary, since the test expects the same text for both.
        pdf_obj *dest = call(ctx, [&] { return pdf_lookup_dest(ctx, doc, needle.get()); });
        // A named destination is either the array itself or a dictionary with the array under D.
        // The fixtures write "two" in the second form and the other names in the first.
        if (pdf_is_dict(ctx, dest))
            dest = pdf_dict_get(ctx, dest, PDF_NAME(D));
        if (dest)
            seen["named destinations"] +=
                std::string(name) + ">" +
                std::to_string(pageNumber(ctx, doc, pdf_array_get(ctx, dest, 0))) + ";";
    }
    // Read as a destination array, whose element 0 is the page; this is the form linkedPdf writes.
    pdf_obj *open = pdf_dict_gets(ctx, root, "OpenAction");
    seen["open action"] =
        open ? "page " + std::to_string(pageNumber(ctx, doc, pdf_array_get(ctx, open, 0))) : "none";

    pdf_obj *structure = pdf_dict_gets(ctx, root, "StructTreeRoot");
    // The first K is the single Document element under the root, the second its list of
    // paragraphs. A root with an array in K would yield nothing here.
    pdf_obj *kids = pdf_dict_getp(ctx, structure, "K/K");
    for (int i = 0; i < pdf_array_len(ctx, kids); ++i) {
        pdf_obj *element = pdf_array_get(ctx, kids, i);
        seen["structure"] +=
            std::string(pdf_to_name(ctx, pdf_dict_get(ctx, element, PDF_NAME(S)))) + "@" +
            std::to_string(pageNumber(ctx, doc, pdf_dict_gets(ctx, element, "Pg"))) + ";";
    }
    // Keys and values alternate, so the step of 2 reads the keys alone: 0, 1 and 2 before a
    // deletion, each matching a page's StructParents.
    pdf_obj *nums = pdf_dict_getp(ctx, structure, "ParentTree/Nums");
    for (int i = 0; i < pdf_array_len(ctx, nums); i += 2)
        seen["parent tree keys"] +=
            std::to_string(pdf_to_int(ctx, pdf_array_get(ctx, nums, i))) + ";";
    // Pairs again: the ID string first, then the element it names, which is not looked at.
    pdf_obj *ids = pdf_dict_getp(ctx, structure, "IDTree/Names");
    for (int i = 0; i < pdf_array_len(ctx, ids); i += 2)
        seen["structure ids"] +=
            std::string(pdf_to_text_string(ctx, pdf_array_get(ctx, ids, i))) + ";";

    pdf_obj *form = pdf_dict_get(ctx, root, PDF_NAME(AcroForm));
    pdf_obj *fields = pdf_dict_get(ctx, form, PDF_NAME(Fields));
    for (int i = 0; i < pdf_array_len(ctx, fields); ++i) {
        pdf_obj *field = pdf_array_get(ctx, fields, i);
        std::string text = std::string(pdf_dict_get_text_string(ctx, field, PDF_NAME(T))) + "=" +
                           pdf_dict_get_text_string(ctx, field, PDF_NAME(V)) + " on page";
        // The pages come from the P entry of each kid. A field that is its own widget, such as
        // object 32, has no Kids, so its text ends at "on page" without a number.
        pdf_obj *widgets = pdf_dict_get(ctx, field, PDF_NAME(Kids));
        for (int j = 0; j < pdf_array_len(ctx, widgets); ++j)
            text += " " +
                    std::to_string(pageNumber(
                        ctx, doc, pdf_dict_get(ctx, pdf_array_get(ctx, widgets, j), PDF_NAME(P))));
        seen["form fields"] += text + ";";
    }
    // Shows fields by name, so a field that was removed from Fields but is still listed for
    // calculation would appear here.
    pdf_obj *order = pdf_dict_gets(ctx, form, "CO");
    for (int i = 0; i < pdf_array_len(ctx, order); ++i)
        seen["calculation order"] +=
            std::string(pdf_dict_get_text_string(ctx, pdf_array_get(ctx, order, i), PDF_NAME(T))) +
            ";";
    seen["page labels"] = labels(ctx, doc);
    return seen;
}

// Replaces object `num` (from 1) of `objects`.
static Objects with(Objects objects, const std::map<int, std::string> &changes)
{
    // `objects` is a copy of the caller's list, so each case starts from an unchanged document.
    // Object numbers start at 1 and vector places at 0, hence the subtraction.
    for (const auto &[num, body] : changes)
        objects[num - 1] = body;
    return objects;
}

TEST(DeleteMend, EverythingThatReferredToTheDeletedPageIsMended)
{
    // The older way to name destinations: a dictionary in the catalog, looked up by name objects
    // (/three) instead of strings. Object 19, empty in linkedPdf, is kept free for that
    // dictionary.
    Objects oldStyle = with(
        linkedPdf(), {
                         {14, "<</Title(Two.a)/Parent 12 0 R/Next 15 0 R/A<</S/GoTo/D/three>>>>"},
                         {15, "<</Title(Two.b)/Parent 12 0 R/Prev 14 0 R/Dest/two>>"},
                         {19, "<</one[3 0 R/Fit]/three[5 0 R/Fit]/two<</D[4 0 R/Fit]>>>>"},
                     });
    // 23 is the length of the text being replaced and must change with it; otherwise the catalog
    // loses or keeps part of an entry.
    oldStyle[0].replace(oldStyle[0].find("/Names<</Dests 17 0 R>>"), 23, "/Dests 19 0 R");
    // A hybrid form whose XFA data holds the value typed on page 2 as well.
    Objects xfa = linkedPdf();
    const std::string data = "<xfa:datasets><gone>Typed on page two</gone></xfa:datasets>";
    // The stream gets the next free number, 35 after the 34 objects of linkedPdf. The number has
    // to be taken before the push_back below adds that object.
    xfa[0].replace(xfa[0].find("/AcroForm<<"), 11,
                   "/AcroForm<</XFA[(datasets)" + std::to_string(xfa.size() + 1) + " 0 R]");
    xfa.push_back("<</Length " + std::to_string(data.size()) + ">>stream\n" + data + "\nendstream");
    const struct {
        const char *what;
        Objects objects;
    } cases[] = {
        {"destinations named in a name tree", linkedPdf()},
        {"destinations named in the catalog's dictionary", oldStyle},
        {"a form with XFA data", xfa},
    };
    // One result serves all three cases, as they differ only in how the same references are
    // stored. Old page 3 is now page 2. The parent tree keeps keys 0 and 2, since the remaining
    // pages still carry those StructParents. The labels were "i 5 6", so the last page must go on
    // showing 6.
    const std::map<std::string, std::string> expected = {
        {"pages", "Page 1;Page 3;"},
        {"stray pages", "0"},
        // Two opened page 2: its child Two.a takes its place; Two.b goes.
        {"outline", "One>1 Two.a>2 Three>2 -Three.a>1 "},
        {"links on page 1", "https://example.com/;page 2;"},
        {"named destinations", "one>1;three>2;"},
        {"open action", "none"},
        {"structure", "P@1;P@2;"},
        {"parent tree keys", "0;2;"},
        {"structure ids", "p3;"},
        {"form fields", "name=Kept value on page 2;"},
        {"calculation order", "name;"},
        {"page labels", "i 6 "},
    };
    TempDir dir;
    for (const auto &c : cases) {
        // Each case overwrites the input and the output of the one before; the outline check on
        // the input makes sure that the deletion starts from intact bookmarks.
        writeObjectsPdf(dir / "linked.pdf", c.objects);
        // The fixture is what it claims to be.
        ASSERT_EQ(describe(dir / "linked.pdf")["outline"],
                  "One>1 Two>2 -Two.a>3 -Two.b>2 Three>3 -Three.a>1 ")
            << c.what;

        // Removes pages 2 to 2 and writes the result beside the input, with "(new)" added to the
        // name.
        delete_(dir / "linked.pdf", 2, 2);
        const std::string out = dir / "linked(new).pdf";
        EXPECT_EQ(describe(out), expected) << c.what;
        // Nothing of page 2 stays: neither its content nor the value typed
        // into its field.
        const std::string bytes = readFile(out);
        // Searching the bytes reaches what describe() does not: a content stream or a field that
        // nothing refers to any more but that was still written out.
        EXPECT_EQ(bytes.find("Page 2"), std::string::npos) << c.what;
        EXPECT_EQ(bytes.find("Typed on page two"), std::string::npos) << c.what;
    }
}

// A number-tree text of page labels for a PDF of `pages` numbered pages.
static Objects labelledPdf(int pages, const std::string &labels, const Objects &more = {})
{
    // Objects 1 and 2 are the catalog and the page tree. Page n is object 2n + 1 and its content
    // 2n + 2, so for 2 pages `more` starts at object 7. Tests that pass further objects rely on
    // these numbers.
    Objects objects = {"<</Type/Catalog/Pages 2 0 R/PageLabels " + labels + ">>", ""};
    std::string kids;
    for (int n = 1; n <= pages; ++n) {
        const std::string text = "BT /F1 12 Tf 20 200 Td (Page " + std::to_string(n) + ") Tj ET";
        // The page about to be added gets number size() + 1, and its content, added right after
        // it, size() + 2. Both are worked out before the first push_back.
        kids += std::to_string(objects.size() + 1) + " 0 R ";
        objects.push_back("<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Resources<</Font<</F1"
                          "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>>>>>/Contents " +
                          std::to_string(objects.size() + 2) + " 0 R>>");
        objects.push_back("<</Length " + std::to_string(text.size()) + ">>stream\n" + text +
                          "\nendstream");
    }
    // Object 2 was left empty until now because its Kids are known only after the loop.
    objects[1] = "<</Type/Pages/Count " + std::to_string(pages) + "/Kids[" + kids + "]>>";
    objects.insert(objects.end(), more.begin(), more.end());
    return objects;
}

TEST(DeleteMend, RemainingPagesKeepTheirLabels)
{
    // `before` and `after` are the labels as labels() writes them. In the second case the range
    // with St 5 starts on the deleted page; page 3 showed 6, so its range must now start one page
    // earlier and count from 6.
    const struct {
        int pages;
        std::string tree;
        int from, to;
        std::string before, after;
    } cases[] = {
        // One range runs on across the deleted page.
        {4, "<</Nums[0<</S/D>>]>>", 2, 2, "1 2 3 4 ", "1 3 4 "},
        // A range that starts on a deleted page.
        {3, "<</Nums[0<</S/r>>1<</S/D/St 5>>]>>", 2, 2, "i 5 6 ", "i 6 "},
        // A range that starts right after the deleted pages moves down.
        {4, "<</Nums[0<</S/r>>2<</S/D/P(A-)>>]>>", 1, 2, "i ii A-1 A-2 ", "A-1 A-2 "},
        // A tree of kids, the deleted page at the end of its range.
        {5, "<</Kids[<</Nums[0<</S/r>>]>><</Nums[3<</S/D>>]>>]>>", 3, 3, "i ii iii 1 2 ",
         "i ii 1 2 "},
        // The last page: nothing after it to rebase.
        {3, "<</Nums[0<</S/D/St 7>>]>>", 3, 3, "7 8 9 ", "7 8 "},
    };
    TempDir dir;
    for (const auto &c : cases) {
        writeObjectsPdf(dir / "labels.pdf", labelledPdf(c.pages, c.tree));
        // Checks the labels of the untouched file first, so a wrong tree in the table is not
        // mistaken for a wrong deletion.
        EXPECT_EQ(describe(dir / "labels.pdf")["page labels"], c.before) << c.tree;
        delete_(dir / "labels.pdf", c.from, c.to);
        EXPECT_EQ(describe(dir / "labels(new).pdf")["page labels"], c.after)
            << c.tree << " without " << c.from << ".." << c.to;
    }
}

TEST(DeleteMend, DamagedStructuresNeitherHangNorLeak)
{
    // Nesting deeper than any walk goes: 300 bookmarks each inside the last,
    // all opening page 2, and a name tree 300 kids deep.
    Objects deep = linkedPdf();
    // linkedPdf has 34 objects, so the bookmarks take 35 to 334 and the nodes of the name tree 335
    // to 634.
    const int firstDeep = int(deep.size()) + 1;
    // Bookmark i is object firstDeep + i. The first has the outline root (10) as its parent, the
    // others the bookmark before; the last has no First, which ends the chain.
    for (int i = 0; i < 300; ++i)
        deep.push_back("<</Title(Deep)/Parent " + std::to_string(i ? firstDeep + i - 1 : 10) +
                       " 0 R/Dest[4 0 R/Fit]" +
                       (i < 299 ? "/First " + std::to_string(firstDeep + i + 1) + " 0 R" : "") +
                       ">>");
    // Node i is object firstDeep + 300 + i and its only kid is the next number: 335 leads to 336.
    // Only the last node, 634, holds a name.
    for (int i = 0; i < 300; ++i)
        deep.push_back(i < 299 ? "<</Kids[" + std::to_string(firstDeep + 301 + i) + " 0 R]>>"
                               : "<</Names[(deep)[4 0 R/Fit]]>>");
    // Puts the two chains in place of the usual outline and name tree: the root bookmark is object
    // 35, the root of the names 335. The 13 is the length of "/Dests 17 0 R".
    deep[9] = "<</Type/Outlines/First " + std::to_string(firstDeep) + " 0 R>>";
    deep[0].replace(deep[0].find("/Dests 17 0 R"), 13,
                    "/Dests " + std::to_string(firstDeep + 300) + " 0 R");

    // In the looping cases an object reaches itself directly or through its parent, so a walk
    // without a limit would not end. The entries of the wrong type put numbers, strings and even
    // page 2 itself where a dictionary or an array belongs.
    const struct {
        const char *what;
        Objects objects;
    } cases[] = {
        {"bookmarks that loop",
         with(linkedPdf(),
              {{13, "<</Title(Three)/Parent 10 0 R/Prev 12 0 R/Next 11 0 R"
                    "/First 16 0 R/Dest[5 0 R/Fit]>>"},
               {16, "<</Title(Three.a)/Parent 13 0 R/First 10 0 R/Dest[4 0 R/Fit]>>"}})},
        {"a structure element inside itself",
         with(linkedPdf(), {{24, "<</S/Document/P 23 0 R/K[25 0 R 24 0 R 26 0 R 27 0 R]>>"},
                            {26, "<</S/P/P 24 0 R/Pg 4 0 R/K[0 26 0 R 24 0 R]>>"}})},
        {"name and number trees that loop",
         with(linkedPdf(),
              {{17, "<</Kids[18 0 R 17 0 R]>>"}, {28, "<</Kids[28 0 R]/Nums[1[26 0 R]]>>"}})},
        {"a field among its own kids",
         with(linkedPdf(), {{29, "<</FT/Tx/T(name)/Kids[30 0 R 29 0 R 31 0 R]>>"}})},
        {"entries of the wrong type",
         with(linkedPdf(), {{1, "<</Type/Catalog/Pages 2 0 R/Outlines 7/Names<</Dests[1 2]>>"
                                "/Dests(x)/OpenAction 3/StructTreeRoot<</K(x)/ParentTree 5>>"
                                "/AcroForm<</Fields 4 0 R/CO 1>>/PageLabels<</Nums[(a)1 2]>>"
                                "/Threads[33 0 R]>>"},
                            {12, "<</Title(Two)/First 9/Dest 4 0 R>>"}})},
        {"nesting too deep", deep},
    };
    TempDir dir;
    for (const auto &c : cases) {
        writeObjectsPdf(dir / "damaged.pdf", c.objects);
        // Damage of this kind must not make the deletion fail; the asserts that follow need its
        // output file.
        ASSERT_NO_THROW(delete_(dir / "damaged.pdf", 2, 2)) << c.what;
        // describe() walks the outline, the names and the structure of the result, so it also has
        // to get through whatever damage the deletion left in place.
        const auto seen = describe(dir / "damaged(new).pdf");
        EXPECT_EQ(seen.at("pages"), "Page 1;Page 3;") << c.what;
        // A reference to page 2 that survived beyond the depth or the loop where a walk stops
        // would bring the page into the saved file, and it would be counted here.
        EXPECT_EQ(seen.at("stray pages"), "0") << c.what;
        EXPECT_EQ(readFile(dir / "damaged(new).pdf").find("Page 2"), std::string::npos) << c.what;
    }
}

TEST(DeleteMend, APageListedTwiceIsAPageAtEachPlace)
{
    // Page 1 is listed again as a third page, as every reader shows it; its
    // bookmark opens the first place.
    TempDir dir;
    // With two pages the added objects are 7, the outline, and 8, its bookmark, which opens object
    // 3. The labels passed here are dropped again when the catalog is replaced below.
    Objects objects = labelledPdf(
        2, "<</Nums[0<</S/D>>]>>",
        {"<</First 8 0 R/Last 8 0 R/Count 1>>", "<</Title(First)/Parent 7 0 R/Dest[3 0 R/Fit]>>"});
    objects[0] = "<</Type/Catalog/Pages 2 0 R/Outlines 7 0 R>>";
    // Object 3 stands at places 1 and 3, and Count says 3 although there are only two page
    // objects.
    objects[1] = "<</Type/Pages/Count 3/Kids[3 0 R 5 0 R 3 0 R]>>";
    const std::string in = dir / "twice.pdf";
    writeObjectsPdf(in, objects);
    EXPECT_EQ(describe(in).at("pages"), "Page 1;Page 2;Page 1;");
    split(in, 1, 3);
    EXPECT_EQ(pageTexts(dir / "twice(拆分).pdf"),
              (std::vector<std::string>{"Page 1", "Page 2", "Page 1"}));
    // Deleting place 1 takes the bookmark along, although the same page is still shown at the
    // other place. Deleting place 3 leaves the bookmark as it was.
    const struct {
        int deleted;
        const char *pages, *outline;
    } cases[] = {
        {1, "Page 2;Page 1;", ""},
        {2, "Page 1;Page 1;", "First>1 "},
        {3, "Page 1;Page 2;", "First>1 "},
    };
    for (const auto &c : cases) {
        delete_(in, c.deleted, c.deleted);
        const std::string out = dir / "twice(new).pdf";
        const auto seen = describe(out);
        EXPECT_EQ(seen.at("pages"), c.pages) << c.deleted;
        EXPECT_EQ(seen.at("outline"), c.outline) << c.deleted;
        // Each place is an object of its own in the file, unmended.
        Context ctx;
        // Opened with MuPDF directly instead of openPdf, so the object numbers are those that the
        // saved file itself lists.
        Document doc(ctx, call(ctx, [&] { return fz_open_document(ctx, out.c_str()); }));
        // A set counts an object listed twice only once. After deleting place 2, both remaining
        // pages show "Page 1", and the size is 2 only if they are separate objects.
        std::set<int> objects;
        for (pdf_obj *page : pageObjects(ctx, pdf_document_from_fz_document(ctx, doc.get())))
            objects.insert(pdf_to_num(ctx, page));
        EXPECT_EQ(objects.size(), 2u) << c.deleted;
    }
}

TEST(DeleteMend, ASaveThatWouldKeepAPageOutsideThePageTreeFails)
{
    // Page 1's resources refer to page 2, so a copy of page 1 alone would
    // carry page 2 along, outside the new page tree.
    TempDir dir;
    Objects objects = labelledPdf(2, "<</Nums[0<</S/D>>]>>");
    // objects[2] is page 1 (object 3) and 5 0 R is page 2. The 12 is the length of "/Resources<<",
    // so the new key goes in as the first of the dictionary.
    objects[2].replace(objects[2].find("/Resources<<"), 12, "/Resources<</Extra 5 0 R");
    writeObjectsPdf(dir / "carried.pdf", objects);
    // The split has to fail as a whole: it throws, and the next line checks that no output file is
    // left.
    EXPECT_THROW(split(dir / "carried.pdf", 1, 1), std::runtime_error);
    EXPECT_FALSE(exists(dir / "carried(拆分).pdf"));
    // Deleting page 2 nulls the reference instead.
    delete_(dir / "carried.pdf", 2, 2);
    EXPECT_EQ(describe(dir / "carried(new).pdf").at("stray pages"), "0");
}

// Moves the cross-reference entry of object `num` in the file at `path` three
// bytes on, into the middle of the object's "N 0 obj": MuPDF finds the object
// only once it rebuilds the table, which it does the first time it reads it.
static void misplace(const std::string &path, int num)
{
    std::string bytes = readFile(path);
    // The last "xref" on a line of its own starts the table. The newline in front keeps the search
    // from stopping at "startxref".
    const std::size_t table = bytes.rfind("\nxref\n") + 1;
    // Skips "xref" and the line with the first number and the count, then 20 bytes for each entry;
    // object 8 lies 160 bytes after entry 0. This needs a table of one section that starts at
    // object 0.
    const std::size_t entry = bytes.find('\n', table + 5) + 1 + 20 * std::size_t(num);
    // The offset is written back with zeros up to 10 digits, so 0000000998 becomes 0000001001. The
    // file keeps its length, and the other offsets and the start of the table stay right.
    const std::string moved = std::to_string(std::stoll(bytes.substr(entry, 10)) + 3);
    writeFile(path, bytes.replace(entry, 10, std::string(10 - moved.size(), '0') + moved));
}

// How many go-to actions and destinations in the file lead to no page of it,
// among every object and what it holds.
static int leadingNowhere(fz_context *ctx, pdf_document *doc, pdf_obj *obj, int depth = 0)
{
    // Indirect values are not followed: the caller goes through every object number, so following
    // them would count an action twice and could run in circles. The depth limit stops the descent
    // into nested direct objects.
    if (depth > 30 || (depth > 0 && pdf_is_indirect(ctx, obj)))
        return 0;
    int count = 0;
    // Looks at destination arrays only; a named destination is a string or a name and is not
    // counted.
    const auto nowhere = [&](pdf_obj *dest) {
        return pdf_is_array(ctx, dest) &&
               call(ctx, [&] {
                   return pdf_lookup_page_number(ctx, doc, pdf_array_get(ctx, dest, 0));
               }) < 0;
    };
    if (pdf_is_dict(ctx, obj)) {
        if (pdf_name_eq(ctx, pdf_dict_get(ctx, obj, PDF_NAME(S)), PDF_NAME(GoTo)))
            count += nowhere(pdf_dict_get(ctx, obj, PDF_NAME(D)));
        // Links and bookmarks hold their destination here without an action. The loop after it
        // descends into the values, which is how actions under A, AA or Next are reached.
        count += nowhere(pdf_dict_get(ctx, obj, PDF_NAME(Dest)));
        for (int i = 0; i < pdf_dict_len(ctx, obj); ++i)
            count += leadingNowhere(ctx, doc, pdf_dict_get_val(ctx, obj, i), depth + 1);
    } else if (pdf_is_array(ctx, obj)) {
        for (int i = 0; i < pdf_array_len(ctx, obj); ++i)
            count += leadingNowhere(ctx, doc, pdf_array_get(ctx, obj, i), depth + 1);
    }
    return count;
}

// What a PDF left by delete holds: its pages' texts and annotations (each
// with the page a link leads to, and the annotations it refers to), its
// layers, and how many actions lead nowhere.
static std::map<std::string, std::string> remains(const std::string &path)
{
    // As in describe(), a kind of which nothing is found has no entry, so expected maps without
    // "layers" demand that no layer is listed.
    std::map<std::string, std::string> seen;
    for (const std::string &text : pageTexts(path))
        seen["pages"] += text + ";";
    Context ctx;
    PdfDocument pdf = openPdf(ctx, path);
    pdf_document *doc = pdf.get();
    for (int i = 0; i < pdf_count_pages(ctx, doc); ++i) {
        pdf_obj *annots = pdf_dict_get(ctx, pdf_lookup_page_obj(ctx, doc, i), PDF_NAME(Annots));
        for (int j = 0; j < pdf_array_len(ctx, annots); ++j) {
            pdf_obj *annot = pdf_array_get(ctx, annots, j);
            // Builds texts such as "1:Link->2": page 1 of the file has a link that leads to its
            // page 2.
            std::string text = std::to_string(i + 1) + ":" +
                               pdf_to_name(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)));
            pdf_obj *dest = pdf_dict_get(ctx, annot, PDF_NAME(Dest));
            // An annotation without a Dest may have the destination in its action. A web action
            // has no D, so such a link is written without an arrow.
            if (!dest)
                dest = pdf_dict_getp(ctx, annot, "A/D");
            if (dest)
                text += "->" + std::to_string(pageNumber(ctx, doc, pdf_array_get(ctx, dest, 0)));
            // The mere presence of a key is noted. "1:Text;1:Popup;" thus says that the reply and
            // the pop-up stayed but no longer refer to a comment that is gone.
            for (const char *key : {"IRT", "Popup", "Parent"})
                if (pdf_dict_gets(ctx, annot, key))
                    text += std::string(" ") + key;
            seen["annotations"] += text + ";";
        }
    }
    pdf_obj *groups = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/OCProperties/OCGs");
    for (int i = 0; i < pdf_array_len(ctx, groups); ++i)
        seen["layers"] += std::string(pdf_dict_get_text_string(ctx, pdf_array_get(ctx, groups, i),
                                                               PDF_NAME(Name))) +
                          ";";
    int nowhere = 0;
    // Takes in all object numbers, also objects that no page leads to. Each is resolved first,
    // because leadingNowhere() counts nothing inside a reference below the top level.
    for (int num = 1; num < pdf_xref_len(ctx, doc); ++num) {
        PdfObject ref(ctx, pdf_new_indirect(ctx, doc, num, 0));
        nowhere += leadingNowhere(ctx, doc, pdf_resolve_indirect(ctx, ref.get()));
    }
    seen["leading nowhere"] = std::to_string(nowhere);
    return seen;
}

TEST(DeleteMend, NothingLeftPointsAtADeletedPageOrItsAnnotations)
{
    // Three pages, each showing "Page N"; the catalog, the pages and the
    // first annotations take what each case adds.
    const auto pdf = [](const std::string &catalog, const std::array<std::string, 3> &pages,
                        const Objects &more) {
        // Pages are objects 3 to 5, their contents 6 to 8, the font 9 and the layer 10. What a
        // case passes in `more` therefore starts at 11, and the references in the table below rely
        // on that.
        Objects objects = {"<</Type/Catalog/Pages 2 0 R" + catalog + ">>",
                           "<</Type/Pages/Count 3/Kids[3 0 R 4 0 R 5 0 R]>>"};
        for (int n = 1; n <= 3; ++n)
            objects.push_back("<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Resources<</Font"
                              "<</F1 9 0 R>>" +
                              std::string(n == 1 ? "/Properties<</L 10 0 R>>" : "") +
                              ">>/Contents " + std::to_string(n + 5) + " 0 R" + pages[n - 1] +
                              ">>");
        for (int n = 1; n <= 3; ++n) {
            // Page 1 wraps its text in the layer under the name L, which the Properties of its
            // resources map to object 10.
            const std::string text = (n == 1 ? "/OC /L BDC " : "") +
                                     std::string("BT /F1 12 Tf 20 200 Td (Page ") +
                                     std::to_string(n) + ") Tj ET" + (n == 1 ? " EMC" : "");
            objects.push_back("<</Length " + std::to_string(text.size()) + ">>stream\n" + text +
                              "\nendstream");
        }
        objects.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
        // 10: the layer that page 1 alone draws in.
        objects.push_back("<</Type/OCG/Name(Page one's layer)>>");
        objects.insert(objects.end(), more.begin(), more.end());
        return objects;
    };
    // Only the case that uses this string lists the layer in the catalog; in the others page 1
    // alone leads to it.
    const std::string layers = "/OCProperties<</OCGs[10 0 R]/D<<>>>>";
    const std::string link = "<</Type/Annot/Subtype/Link/Rect[0 0 10 10]/Dest[3 0 R/Fit]>>";
    const std::string goToPageOne = "<</S/GoTo/D[3 0 R/Fit]>>";
    // The object in `misplaced` is the content of a page that stays, 8 for page 3 and 7 for page
    // 2, so its entry is wrong while the deletion needs it. In the last case the link keeps its
    // web action and must lose only the follow-up to page 1, not the one to page 3.
    const struct {
        const char *what;
        Objects objects;
        int misplaced; // the object whose entry in the table is wrong, or 0
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"page 3's content lies elsewhere than the table says",
         pdf("", {"", "", ""}, {}),
         8,
         {{"pages", "Page 2;Page 3;"}, {"leading nowhere", "0"}}},
        {"page 2, whose content lies elsewhere, links to page 1, which alone has a layer",
         pdf(layers, {"", "/Annots[11 0 R]", ""}, {link}),
         7,
         {{"pages", "Page 2;Page 3;"}, {"leading nowhere", "0"}}},
        {"a reply on page 2 to a comment on page 1, and a pop-up of that comment",
         pdf("", {"/Annots[11 0 R]", "/Annots[12 0 R 13 0 R]", ""},
             {"<</Type/Annot/Subtype/Text/Rect[0 0 10 10]/Contents(Deleted comment)/P 3 0 R>>",
              "<</Type/Annot/Subtype/Text/Rect[0 0 10 10]/Contents(A reply)/IRT 11 0 R/P 4 0 R>>",
              "<</Type/Annot/Subtype/Popup/Rect[0 0 10 10]/Parent 11 0 R>>"}),
         0,
         {{"pages", "Page 2;Page 3;"},
          {"annotations", "1:Text;1:Popup;"},
          {"leading nowhere", "0"}}},
        {"go-to actions to page 1 on a widget, in chains of actions and on a page",
         pdf("/AcroForm<</Fields[11 0 R]>>/OpenAction<</S/GoTo/D[4 0 R/Fit]/Next " + goToPageOne +
                 ">>",
             {"", "/Annots[11 0 R 12 0 R]/AA<</O " + goToPageOne + ">>", ""},
             {"<</Type/Annot/Subtype/Widget/FT/Btn/Ff 65536/T(go)/Rect[0 0 10 10]/P 4 0 R/A " +
                  goToPageOne + ">>",
              "<</Type/Annot/Subtype/Link/Rect[0 0 10 10]/A<</S/URI/URI(https://example.org/)"
              "/Next[" +
                  goToPageOne + "<</S/GoTo/D[5 0 R/Fit]>>]>>>>"}),
         0,
         {{"pages", "Page 2;Page 3;"},
          {"annotations", "1:Widget;1:Link;"},
          {"leading nowhere", "0"}}},
    };
    TempDir dir;
    for (const auto &c : cases) {
        const std::string in = dir / "in.pdf";
        writeObjectsPdf(in, c.objects);
        if (c.misplaced)
            misplace(in, c.misplaced);
        // Page 1 goes in each case, so old pages 2 and 3 are pages 1 and 2 in the expected texts.
        ASSERT_NO_THROW(delete_(in, 1, 1)) << c.what;
        std::map<std::string, std::string> seen = remains(dir / "in(new).pdf");
        // A case that says nothing about annotations has them left out of the comparison.
        // Otherwise the key erased is "", which remains() does not set, so nothing is removed.
        seen.erase(c.expected.contains("annotations") ? "" : "annotations");
        EXPECT_EQ(seen, c.expected) << c.what;
        // The texts are sought in the whole file, so a comment or layer left behind as an unused
        // object is found too. The brackets in "(Page 1)" match the string as the content stream
        // writes it.
        const std::string bytes = readFile(dir / "in(new).pdf");
        for (const char *gone : {"(Page 1)", "Deleted comment", "Page one's layer"})
            EXPECT_EQ(bytes.find(gone), std::string::npos) << c.what << ": " << gone;
    }
}
