// Damaged and hostile structure: page trees that MuPDF alone would read
// otherwise than their kids say, loops, and nesting far deeper than any real
// document. Every command either gives the pages that the tree's kids hold,
// in a file that MuPDF reads without repair, or refuses with a message and
// writes nothing; none crashes or hangs.
#include "convert/conversions.h"
#include "pages/page_ops.h"
#include "pdf/bridge.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

namespace fs = std::filesystem;
using Names = std::vector<std::string>;
using Objects = std::vector<std::string>;

namespace
{

std::string stream(const std::string &dict, const std::string &data)
{
    return "<</Length " + std::to_string(data.size()) + dict + ">>stream\n" + data + "\nendstream";
}

// A page whose /Parent is object `parent` and whose contents are object
// `contents`, with more resources and more entries.
std::string page(int parent, int contents, const std::string &resources = "",
                 const std::string &more = "")
{
    return "<</Type/Page/Parent " + std::to_string(parent) +
           " 0 R/MediaBox[0 0 200 200]/Resources<</Font<</F<</Type/Font/Subtype/Type1/BaseFont"
           "/Helvetica>>>>" +
           resources + ">>/Contents " + std::to_string(contents) + " 0 R" + more + ">>";
}

std::string text(int n)
{
    return stream("", "BT /F 12 Tf 20 100 Td (Page " + std::to_string(n) + ") Tj ET");
}

// Objects 1 (catalog) and 2 (root node with `root`'s entries), then pages
// 1..n as objects 3, 5, 7 ... with their contents after each.
Objects pagesUnder(int n, const std::string &root, int parent = 2)
{
    Objects objects = {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages" + root + ">>"};
    for (int i = 1; i <= n; ++i) {
        objects.push_back(page(parent, int(objects.size()) + 2));
        objects.push_back(text(i));
    }
    return objects;
}

// The pages' texts as MuPDF alone reads them, with no mending; throws if it
// has to repair the file.
Names plainPageTexts(const std::string &path)
{
    Context ctx;
    Document doc(ctx, call(ctx, [&] { return fz_open_document(ctx, path.c_str()); }));
    pdf_document *pdf = pdf_document_from_fz_document(ctx, doc.get());
    if (!pdf || pdf_was_repaired(ctx, pdf))
        throw std::runtime_error(path + " is damaged");
    Names texts;
    for (int i = 0, n = countPages(ctx, doc.get()); i < n; ++i) {
        Page p(ctx, call(ctx, [&] { return fz_load_page(ctx, doc.get(), i); }));
        const fz_stext_options options{};
        TextPage t(ctx,
                   call(ctx, [&] { return fz_new_stext_page_from_page(ctx, p.get(), &options); }));
        Buffer b(ctx, call(ctx, [&] { return fz_new_buffer_from_stext_page(ctx, t.get()); }));
        std::string s(fz_string_from_buffer(ctx, b.get()));
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        texts.push_back(s);
    }
    return texts;
}

Names numbered(int from, int to)
{
    Names names;
    for (int i = from; i <= to; ++i)
        names.push_back("Page " + std::to_string(i));
    return names;
}

struct Case {
    const char *name;
    Objects objects;
    int pages;      // that the kids hold: none, and every command refuses
    bool mayRefuse; // nesting that no real document has: a refusal is right too
    Names texts{};  // the pages' texts, where they are not "Page 1" to "Page N"
};

std::vector<Case> cases()
{
    std::vector<Case> all;

    // Root claims 4; node A claims 1 and holds two pages, node B 3 and two.
    Objects counts = {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Count 4/Kids[3 0 R 4 0 R]>>",
                      "<</Type/Pages/Parent 2 0 R/Count 1/Kids[5 0 R 7 0 R]>>",
                      "<</Type/Pages/Parent 2 0 R/Count 3/Kids[9 0 R 11 0 R]>>"};
    for (int i = 1; i <= 4; ++i) {
        counts.push_back(page(i <= 2 ? 3 : 4, int(counts.size()) + 2));
        counts.push_back(text(i));
    }
    all.push_back({"wrong counts", counts, 4, false});

    Objects empty = pagesUnder(2, "/Count 2/Kids[3 0 R 7 0 R 5 0 R]");
    empty.push_back("<</Type/Pages/Parent 2 0 R/Count 0>>");
    all.push_back({"an empty node between two pages", empty, 2, false});

    all.push_back({"a null and a missing kid",
                   pagesUnder(2, "/Count 4/Kids[3 0 R null 99 0 R 5 0 R]"), 2, false});
    all.push_back(
        {"a root that lists itself", pagesUnder(2, "/Count 3/Kids[3 0 R 2 0 R 5 0 R]"), 2, false});
    all.push_back({"a root that claims too many", pagesUnder(3, "/Count 7/Kids[3 0 R 5 0 R 7 0 R]"),
                   3, false});
    all.push_back({"a root that claims too few", pagesUnder(3, "/Count 1/Kids[3 0 R 5 0 R 7 0 R]"),
                   3, false});

    // Node 7 is its own parent, between the root and two pages.
    Objects parent = pagesUnder(2, "/Count 2/Kids[7 0 R]", 7);
    parent.push_back("<</Type/Pages/Parent 7 0 R/Count 2/Kids[3 0 R 5 0 R]>>");
    all.push_back({"a node that is its own parent", parent, 2, false});

    // The catalog names a page where the root belongs.
    Objects root = pagesUnder(1, "");
    root[0] = "<</Type/Catalog/Pages 3 0 R>>";
    all.push_back({"a page for a root", root, 1, false});

    // A chain of 5000 nodes, each holding the next, the last holding a page.
    Objects chain = {"<</Type/Catalog/Pages 2 0 R>>"};
    for (int i = 0; i < 5000; ++i)
        chain.push_back("<</Type/Pages/Count 1/Kids[" + std::to_string(i + 3) + " 0 R]" +
                        (i ? "/Parent " + std::to_string(i + 1) + " 0 R" : "") + ">>");
    chain.push_back(page(5001, 5003));
    chain.push_back(text(1));
    all.push_back({"a page tree 5000 deep", chain, 1, true});

    // A chain of 150 nodes holding two pages: deeper than MuPDF climbs for
    // what a page inherits, not so deep that it is damage.
    Objects deep = {"<</Type/Catalog/Pages 2 0 R>>"};
    for (int i = 0; i < 150; ++i)
        deep.push_back("<</Type/Pages/Count 2/Kids[" +
                       (i < 149 ? std::to_string(i + 3) + " 0 R" : "152 0 R 154 0 R") + "]" +
                       (i ? "/Parent " + std::to_string(i + 1) + " 0 R" : "") + ">>");
    for (int i = 1; i <= 2; ++i) {
        deep.push_back(page(151, int(deep.size()) + 2));
        deep.push_back(text(i));
    }
    all.push_back({"a page tree 150 deep", deep, 2, false});

    // Forms 20000 deep: each draws the next.
    Objects forms = pagesUnder(1, "/Count 1/Kids[3 0 R]");
    forms[2] = page(2, 4, "/XObject<</X 5 0 R>>");
    forms[3] = stream("", "BT /F 12 Tf 20 100 Td (Page 1) Tj ET /X Do");
    for (int i = 0; i < 20000; ++i)
        forms.push_back(
            stream("/Type/XObject/Subtype/Form/BBox[0 0 10 10]/Resources<</XObject<</X " +
                       std::to_string(forms.size() + 2) + " 0 R>>>>",
                   "/X Do"));
    all.push_back({"forms 20000 deep", forms, 1, true});

    // A field tree 60000 deep above a widget on page 1.
    Objects fields = pagesUnder(2, "/Count 2/Kids[3 0 R 5 0 R]");
    fields[0] = "<</Type/Catalog/Pages 2 0 R/AcroForm<</Fields[7 0 R]>>>>";
    fields[2] = page(2, 4, "", "/Annots[" + std::to_string(7 + 60000) + " 0 R]");
    for (int i = 0; i < 60000; ++i) {
        const int num = 7 + i;
        fields.push_back(
            "<<" + (i ? "/Parent " + std::to_string(num - 1) + " 0 R" : std::string()) + "/T(f" +
            std::to_string(i) + ")/Kids[" + std::to_string(num + 1) + " 0 R]>>");
    }
    fields.push_back("<</Type/Annot/Subtype/Widget/FT/Tx/Rect[0 0 50 20]/P 3 0 R/Parent " +
                     std::to_string(7 + 59999) + " 0 R>>");
    all.push_back({"a field tree 60000 deep", fields, 2, true});

    // A chain of 100000 objects from the catalog, each naming the next: saving
    // with unused objects left out would follow it one step of the stack each.
    Objects chained = pagesUnder(2, "/Count 2/Kids[3 0 R 5 0 R]");
    chained[0] = "<</Type/Catalog/Pages 2 0 R/Chain 7 0 R>>";
    for (int i = 0; i < 100000; ++i)
        chained.push_back("<</Next " + std::to_string(chained.size() + 2) + " 0 R>>");
    chained.back() = "<<>>";
    all.push_back({"a chain of objects 100000 deep", chained, 2, true});

    // Page 1 listed again after page 2: a page at each place, as every
    // reader shows it.
    all.push_back({"a page listed twice", pagesUnder(2, "/Count 3/Kids[3 0 R 5 0 R 3 0 R]"), 3,
                   false, Names{"Page 1", "Page 2", "Page 1"}});

    // Page 2 has neither /Type nor /MediaBox, and /Kids that are no array:
    // MuPDF, finding pages by /Count, would take it for a node.
    Objects typeless = pagesUnder(3, "/Count 3/Kids[3 0 R 5 0 R 7 0 R]");
    typeless[4] = "<</Parent 2 0 R/Kids 5/Resources<</Font<</F<</Type/Font/Subtype/Type1"
                  "/BaseFont/Helvetica>>>>>>/Contents 6 0 R>>";
    all.push_back({"a page without /Type whose /Kids are no array", typeless, 3, false});

    // A root that only counts, with no kids and no /Type, holds no page.
    Objects counting = pagesUnder(1, "/Count 1/Kids[3 0 R]");
    counting[1] = "<</Count 0>>";
    all.push_back({"a root with a count and nothing else", counting, 0, false});

    // A root that claims 2147483647 pages above a chain of 600 nodes, which
    // the page list refuses as damage, whose last node lists the root again:
    // a loop that qpdf refuses too.
    Objects claims = {"<</Type/Catalog/Pages 2 0 R>>"};
    for (int i = 0; i < 600; ++i)
        claims.push_back("<</Type/Pages/Count 2147483647/Kids[" + std::to_string(i + 3) + " 0 R" +
                         (i == 599 ? " 2 0 R" : "") + "]>>");
    claims.push_back(page(601, 603));
    claims.push_back(text(1));
    all.push_back({"a huge count above a tree deeper than any real one", claims, 1, true});

    // The catalog names a node without kids whose /Parent holds pages and
    // it: the document holds no page, and none is made up for it.
    Objects orphan = pagesUnder(1, "/Count 2/Kids[3 0 R 5 0 R]");
    orphan[0] = "<</Type/Catalog/Pages 5 0 R>>";
    orphan.push_back("<</Type/Pages/Parent 2 0 R/Count 0>>");
    all.push_back({"a root without kids that has a parent", orphan, 0, false});

    // A property list of marked content that calls itself a page.
    Objects property = pagesUnder(2, "/Count 2/Kids[3 0 R 5 0 R]");
    property[2] = page(2, 4, "/Properties<</P0 7 0 R>>");
    property.push_back("<</Type/Page/Name(not a page)>>");
    all.push_back({"a property list that calls itself a page", property, 2, false});
    return all;
}

// Runs every command on `in`, whose pages are to show `all`, each page's
// text. A command either gives exactly those pages, in a file that MuPDF
// reads without repair, or refuses with a message and writes nothing; the
// input is never changed.
void checkCommands(const TempDir &dir, const std::string &in, const Names &all, bool mayRefuse)
{
    const std::string original = readFile(in);
    const int n = int(all.size());
    const Names afterFirst(all.begin() + std::min<std::size_t>(1, all.size()), all.end());
    // Each command, and what it must give if it succeeds.
    const struct {
        const char *name;
        std::function<void()> run;
        std::function<void()> check;
    } commands[] = {
        {"split", [&] { split(in, 1, n); },
         [&] { EXPECT_EQ(plainPageTexts(dir / "in(拆分).pdf"), all); }},
        {"delete", [&] { delete_(in, 1, 1); },
         [&] { EXPECT_EQ(plainPageTexts(dir / "in(new).pdf"), afterFirst); }},
        {"merge", [&] { merge(in, in); },
         [&] {
             Names twice = all;
             twice.insert(twice.end(), all.begin(), all.end());
             EXPECT_EQ(plainPageTexts(dir / "in(合并).pdf"), twice);
         }},
        {"text", [&] { pdfToword(in); },
         [&] {
             std::string expected;
             for (const auto &t : all)
                 expected += t + "\n\n";
             EXPECT_EQ(readFile(dir / "in.doc"), expected);
         }},
        {"render", [&] { PDF_Pic(in, 1, std::max(n, 1)); },
         [&] { EXPECT_TRUE(exists(dir / ("in第" + std::to_string(n) + "页.png"))); }},
    };
    for (const auto &command : commands) {
        SCOPED_TRACE(command.name);
        const Names before = listFolder(dir.path());
        try {
            command.run();
        } catch (const std::exception &e) {
            const bool emptied = n <= 1 && std::string(command.name) == "delete";
            EXPECT_TRUE(mayRefuse || emptied || n == 0) << "refused: " << e.what();
            EXPECT_NE(std::string(e.what()), "");
            // Only text export leaves its file, with the pages before the failure.
            Names after = listFolder(dir.path()), kept = before;
            std::erase(after, "in.doc");
            std::erase(kept, "in.doc");
            EXPECT_EQ(after, kept);
            continue;
        }
        EXPECT_GT(n, 0) << "succeeded on a document without pages";
        command.check();
    }
    EXPECT_EQ(readFile(in), original);
}

// How a linearized PDF is built whose objects are packed into object
// streams, the first page's highest of all.
struct Packed {
    const char *name;
    bool pageTwice;   // page 2 listed again after page 3: 30 places, 29 pages
    bool staleEntry;  // an unused object's entry points at another object
    bool leadingJunk; // a line before the header
};

// Objects 1 (an object stream holding the page tree's root, 3, and every
// page but the first) and 2 (the main cross-reference stream), the pages'
// contents and a stale entry; then the first page's part, as linearization
// puts it at the start of the file: the linearization dictionary, its own
// cross-reference stream, the catalog, a hint stream, the first page's
// contents and an object stream holding the first page, the last object of
// all. Where MuPDF rebuilds the cross-reference table, which a stale entry
// makes it do once every object is read, the rebuild ends with the last
// object that stands on its own, and loses the first page.
std::string packedPdf(const Packed &how, Names &texts)
{
    const int count = how.pageTwice ? 29 : 30;
    auto content = [](int n) {
        const std::string data = "BT /F 12 Tf 20 100 Td (Page " + std::to_string(n) + ") Tj ET";
        return stream("", data);
    };
    auto pageDict = [](int contents) {
        return "<</Type/Page/Parent 3 0 R/MediaBox[0 0 200 200]/Resources<</Font<</F<</Type/Font"
               "/Subtype/Type1/BaseFont/Helvetica>>>>>>/Contents " +
               std::to_string(contents) + " 0 R>>";
    };
    // Loose objects of the main part, and the objects packed in object 1.
    std::map<int, std::string> loose, packed;
    std::vector<int> pages;
    int num = 4;
    for (int n = 2; n <= count; ++n, num += 2) {
        loose[num] = content(n);
        packed[num + 1] = pageDict(num);
        pages.push_back(num + 1);
    }
    const int stale = num++;
    const int lin = num, firstXref = lin + 1, catalog = lin + 2, hint = lin + 3,
              firstContents = lin + 4, firstStream = lin + 5, firstPage = lin + 6, size = lin + 7;
    pages.insert(pages.begin(), firstPage);
    std::vector<int> kids = pages;
    if (how.pageTwice)
        kids.insert(kids.begin() + 3, pages[1]);
    std::string list;
    for (int kid : kids)
        list += std::to_string(kid) + " 0 R ";
    packed[3] = "<</Type/Pages/Count " + std::to_string(kids.size()) + "/Kids[" + list + "]>>";
    texts.clear();
    for (int kid : kids)
        texts.push_back("Page " + std::to_string(kid == firstPage ? 1 : (kid - 1) / 2));

    auto objectStream = [](const std::map<int, std::string> &objects) {
        std::string head, body;
        for (const auto &[n, object] : objects) {
            head += std::to_string(n) + " " + std::to_string(body.size()) + " ";
            body += object + "\n";
        }
        return stream("/Type/ObjStm/N " + std::to_string(objects.size()) + "/First " +
                          std::to_string(head.size()),
                      head + body);
    };
    // An entry of a cross-reference stream: type, field 2 (4 bytes), field 3 (2 bytes).
    auto entry = [](int type, std::size_t second, int third) {
        std::string e(1, char(type));
        for (int shift = 24; shift >= 0; shift -= 8)
            e += char((second >> shift) & 0xff);
        return e + char((third >> 8) & 0xff) + char(third & 0xff);
    };
    auto number = [](std::size_t value) {
        char text[11];
        std::snprintf(text, sizeof text, "%010zu", value);
        return std::string(text);
    };
    // Built twice: the numbers that point ahead are written at a fixed width,
    // so the second pass puts every object where the first found it.
    std::map<int, std::size_t> at;
    std::size_t mainXref = 0, firstEnd = 0, hintLength = 0, length = 0;
    std::string pdf;
    for (int pass = 0; pass < 2; ++pass) {
        pdf = "%PDF-1.6\n%\xE2\xE3\xCF\xD3\n";
        auto put = [&](int n, const std::string &body) {
            at[n] = pdf.size();
            pdf += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
        };
        put(lin, "<</Linearized 1/L " + number(length) + "/O " + std::to_string(firstPage) + "/E " +
                     number(firstEnd) + "/N " + std::to_string(kids.size()) + "/T " +
                     number(mainXref) + "/H[" + number(at[hint]) + " " + number(hintLength) +
                     "]>>");
        std::string rows;
        for (int n = lin; n < size; ++n)
            rows += n == firstPage ? entry(2, firstStream, 0) : entry(1, at[n], 0);
        put(firstXref,
            stream("/Type/XRef/W[1 4 2]/Index[" + std::to_string(lin) + " " +
                       std::to_string(size - lin) + "]/Size " + std::to_string(size) + "/Root " +
                       std::to_string(catalog) + " 0 R/Prev " + number(mainXref),
                   rows));
        pdf += "startxref\n0\n%%EOF\n";
        put(catalog, "<</Type/Catalog/Pages 3 0 R>>");
        put(hint, stream("/S 8", std::string(16, '\0')));
        hintLength = pdf.size() - at[hint];
        put(firstContents, content(1));
        std::map<int, std::string> first = {{firstPage, pageDict(firstContents)}};
        put(firstStream, objectStream(first));
        firstEnd = pdf.size();
        put(1, objectStream(packed));
        for (const auto &[n, object] : loose)
            put(n, object);
        mainXref = pdf.size();
        std::map<int, int> index; // of each packed object in object 1
        int packedSoFar = 0;
        for (const auto &[n, object] : packed)
            index[n] = packedSoFar++;
        rows = entry(0, 0, 0xffff);
        for (int n = 1; n < lin; ++n)
            rows += index.count(n) ? entry(2, 1, index[n])
                    : n == 2       ? entry(1, mainXref, 0)
                    : n == stale   ? (how.staleEntry ? entry(1, at[1], 0) : entry(0, 0, 0))
                                   : entry(1, at[n], 0);
        put(2, stream("/Type/XRef/W[1 4 2]/Size " + std::to_string(lin), rows));
        pdf += "startxref\n" + std::to_string(at[firstXref]) + "\n%%EOF\n";
        length = pdf.size();
    }
    return how.leadingJunk ? "Content-Type: application/pdf\r\n\r\n" + pdf : pdf;
}

} // namespace

// Other readers find every page of these files; MuPDF's rebuild of the
// cross-reference table would lose the first, and the program reads them
// through qpdf instead.
TEST(PageTree, ObjectsThatMupdfsRebuildLosesAreReadThroughQpdf)
{
    const Packed shapes[] = {
        {"a page listed twice, and a stale entry that only reading every object meets", true, true,
         false},
        {"a stale entry: delete reads every object", false, true, false},
        {"a line before the header, which MuPDF rebuilds the table for", false, false, true},
    };
    for (const Packed &how : shapes) {
        SCOPED_TRACE(how.name);
        TempDir dir;
        const std::string in = dir / "in.pdf";
        Names texts;
        writeFile(in, packedPdf(how, texts));
        ASSERT_EQ(texts.size(), 30u);
        checkCommands(dir, in, texts, false);
    }
}

TEST(PageTree, EveryCommandGivesTheKidsPagesOrRefuses)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir / "in.pdf";
        writeObjectsPdf(in, c.objects);
        checkCommands(dir, in, c.texts.empty() ? numbered(1, c.pages) : c.texts, c.mayRefuse);
    }
}
