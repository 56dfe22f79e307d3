// Layers travel with copied pages: split, merge and delete on a small PDF
// whose pages draw in optional-content groups, checked by each output page's
// look against its source page and by the layers the new catalog lists.
#include "convert/conversions.h"
#include "pages/page_ops.h"
#include "pdf/bridge.h"
#include "pdf/opening.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

using Objects = std::vector<std::string>;

static std::string stream(const std::string &dict, const std::string &data)
{
    return "<<" + dict + "/Length " + std::to_string(data.size()) + ">>stream\n" + data +
           "\nendstream";
}

// Three 200 × 200 pages and three layers: A on, B off, C on and locked.
// Page 1 draws a red square in A (marked content), a blue one in B (marked
// content through a membership dictionary) and has a yellow square
// annotation in C; page 2 draws a green square through a form XObject in B,
// whose resources name the form itself; page 3 draws in no layer. The
// layer panel shows "Layers" holding A, with B and C under A. `config` is
// the default configuration's entries besides /Order, /RBGroups and /Locked;
// `alternates` the alternate configurations, if any.
static Objects layeredPdf(const std::string &config = "/OFF[7 0 R]",
                          const std::string &alternates = "")
{
    const auto page = [](const std::string &rest) {
        return "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]" + rest + ">>";
    };
    return {
        /* 1 */ "<</Type/Catalog/Pages 2 0 R/Outlines 15 0 R/PageMode/UseOC"
                "/OCProperties<</OCGs[6 0 R 7 0 R 8 0 R]/D<<" +
            config +
            "/Name(Default)/Order[[(Layers)6 0 R[7 0 R 8 0 R]]]"
            "/RBGroups[[6 0 R 7 0 R]]/Locked[8 0 R]>>" +
            (alternates.empty() ? "" : "/Configs[" + alternates + "]") + ">>>>",
        /* 2 */ "<</Type/Pages/Count 3/Kids[3 0 R 4 0 R 5 0 R]>>",
        /* 3 */
        page("/Resources<</Properties<</MA 6 0 R/MB 9 0 R>>>>/Contents 10 0 R"
             "/Annots[12 0 R]"),
        /* 4 */ page("/Resources<</XObject<</XB 11 0 R>>>>/Contents 13 0 R"),
        /* 5 */ page("/Contents 14 0 R"),
        /* 6 */ "<</Type/OCG/Name(A)>>",
        /* 7 */ "<</Type/OCG/Name(B)>>",
        /* 8 */ "<</Type/OCG/Name(C)>>",
        /* 9 */ "<</Type/OCMD/OCGs[7 0 R]/P/AnyOn>>",
        /* 10 */
        stream("", "/OC /MA BDC 1 0 0 rg 10 10 80 80 re f EMC "
                   "/OC /MB BDC 0 0 1 rg 110 110 80 80 re f EMC"),
        /* 11 */
        stream("/Type/XObject/Subtype/Form/BBox[0 0 200 200]/OC 7 0 R"
               "/Resources<</XObject<</Self 11 0 R>>>>",
               "0 1 0 rg 10 110 80 80 re f"),
        /* 12 */ "<</Type/Annot/Subtype/Square/Rect[110 10 190 90]/OC 8 0 R/AP<</N 16 0 R>>>>",
        /* 13 */ stream("", "/XB Do"),
        /* 14 */ stream("", "0 0 0 rg 50 50 100 100 re f"),
        /* 15 */ "<</Type/Outlines/First 17 0 R/Last 17 0 R/Count 1>>",
        /* 16 */
        stream("/Type/XObject/Subtype/Form/BBox[0 0 80 80]", "1 1 0 rg 0 0 80 80 re f"),
        /* 17 */ "<</Title(One)/Parent 15 0 R/Dest[3 0 R/Fit]>>",
    };
}

// An object in words: a group by its name, a label string in parentheses,
// names with their slash, arrays in brackets and dictionaries as
// <<Key:value ...>> with their keys sorted.
static std::string describe(fz_context *ctx, pdf_obj *obj, int depth = 0)
{
    if (depth > 20)
        return "...";
    if (pdf_is_array(ctx, obj)) {
        std::string text = "[";
        for (int i = 0; i < pdf_array_len(ctx, obj); ++i)
            text += (i ? " " : "") + describe(ctx, pdf_array_get(ctx, obj, i), depth + 1);
        return text + "]";
    }
    if (pdf_is_dict(ctx, obj)) {
        if (pdf_name_eq(ctx, pdf_dict_get(ctx, obj, PDF_NAME(Type)), PDF_NAME(OCG)))
            return pdf_to_text_string(ctx, pdf_dict_get(ctx, obj, PDF_NAME(Name)));
        std::vector<std::pair<std::string, std::string>> entries;
        for (int i = 0; i < pdf_dict_len(ctx, obj); ++i)
            entries.emplace_back(pdf_to_name(ctx, pdf_dict_get_key(ctx, obj, i)),
                                 describe(ctx, pdf_dict_get_val(ctx, obj, i), depth + 1));
        std::sort(entries.begin(), entries.end());
        std::string text = "<<";
        for (const auto &[key, value] : entries)
            text += (text.size() > 2 ? " " : "") + key + ":" + value;
        return text + ">>";
    }
    if (pdf_is_name(ctx, obj))
        return std::string("/") + pdf_to_name(ctx, obj);
    if (pdf_is_string(ctx, obj))
        return std::string("(") + pdf_to_text_string(ctx, obj) + ")";
    return "?";
}

struct Catalog {
    std::string layers;         // /OCProperties in words; "" if there is none
    std::set<std::string> keys; // the catalog's keys
    int listed = 0;             // entries of /OCGs
    int distinct = 0;           // distinct objects among them
    int groupObjects = 0;       // objects in the file that are groups
};

static Catalog readCatalog(const std::string &path)
{
    Context ctx;
    PdfDocument doc = openPdf(ctx, path);
    pdf_obj *root = pdf_dict_get(ctx, pdf_trailer(ctx, doc.get()), PDF_NAME(Root));
    Catalog result;
    for (int i = 0; i < pdf_dict_len(ctx, root); ++i)
        result.keys.insert(pdf_to_name(ctx, pdf_dict_get_key(ctx, root, i)));
    pdf_obj *properties = pdf_dict_get(ctx, root, PDF_NAME(OCProperties));
    if (properties)
        result.layers = describe(ctx, properties);
    pdf_obj *groups = pdf_dict_get(ctx, properties, PDF_NAME(OCGs));
    std::set<int> distinct;
    for (int i = 0; i < pdf_array_len(ctx, groups); ++i)
        distinct.insert(pdf_to_num(ctx, pdf_array_get(ctx, groups, i)));
    result.listed = pdf_array_len(ctx, groups);
    result.distinct = int(distinct.size());
    for (int num = 1; num < pdf_xref_len(ctx, doc.get()); ++num) {
        pdf_obj *obj = call(ctx, [&] { return pdf_load_object(ctx, doc.get(), num); });
        if (pdf_name_eq(ctx, pdf_dict_get(ctx, obj, PDF_NAME(Type)), PDF_NAME(OCG)))
            ++result.groupObjects;
        pdf_drop_obj(ctx, obj);
    }
    return result;
}

// Each page of `out` must look exactly as the source page given for it: a
// file and a page index.
static void expectLooks(const std::string &out,
                        const std::vector<std::pair<std::string, int>> &sources,
                        const std::string &what)
{
    ASSERT_EQ(pageCount(out), int(sources.size())) << what;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const Image copy = renderPage(out, int(i));
        const Image source = renderPage(sources[i].first, sources[i].second);
        EXPECT_TRUE(copy.w == source.w && copy.h == source.h && copy.samples == source.samples)
            << what << ": page " << i + 1 << " renders differently from its source page";
    }
}

// MuPDF draws by the first alternate configuration where there is one, so
// the fixture with alternates shows its pages as "Print" says: B and C off.
static const std::string withAlternates =
    "<</Name(Print)/OFF[7 0 R 8 0 R]>><</Name(All)/BaseState/ON/ON[7 0 R]>>";

// The fixture's layers, all of them: what split 1..2 keeps.
static const std::string allConfig =
    "D:<<Locked:[C] Name:(Default) OFF:[B] Order:[[(Layers) A [B C]]] RBGroups:[[A B]]>>";
static const std::string allLayers = "<<" + allConfig + " OCGs:[A B C]>>";

// Page 2 alone uses B, the child of A in the layer panel: it moves up into
// A's place under the label.
static const std::string configB =
    "D:<<Name:(Default) OFF:[B] Order:[[(Layers) B]] RBGroups:[[B]]>>";
static const std::string layerB = "<<" + configB + " OCGs:[B]>>";

TEST(OptionalContent, SplitCarriesTheLayersOfTheCopiedPagesOnly)
{
    TempDir dir;
    const std::string plain = dir / "layers.pdf", alternate = dir / "alternate.pdf";
    writeObjectsPdf(plain, layeredPdf());
    writeObjectsPdf(alternate, layeredPdf("/OFF[7 0 R]", withAlternates));
    // The source hides B: the green square of page 2 does not show.
    ASSERT_EQ(renderPage(plain, 1).alphaAt(50, 50), 0) << "the fixture must hide layer B";

    const struct {
        std::string in;
        int from, to;
        std::string layers;
    } cases[] = {
        {plain, 1, 2, allLayers},
        {plain, 2, 2, layerB},
        {plain, 3, 3, ""},
        {alternate, 1, 2,
         "<<Configs:[<<Name:(Print) OFF:[B C]>> <<BaseState:/ON Name:(All) ON:[B]>>] " + allConfig +
             " OCGs:[A B C]>>"},
        {alternate, 2, 2,
         "<<Configs:[<<Name:(Print) OFF:[B]>> <<BaseState:/ON Name:(All) ON:[B]>>] " + configB +
             " OCGs:[B]>>"},
    };
    for (const auto &c : cases) {
        const std::string what =
            "split " + c.in + " " + std::to_string(c.from) + ".." + std::to_string(c.to);
        split(c.in, c.from, c.to);
        const std::string out = c.in.substr(0, c.in.size() - 4) + "(拆分).pdf";
        std::vector<std::pair<std::string, int>> sources;
        for (int p = c.from; p <= c.to; ++p)
            sources.emplace_back(c.in, p - 1);
        expectLooks(out, sources, what);
        const Catalog catalog = readCatalog(out);
        EXPECT_EQ(catalog.layers, c.layers) << what;
        // Nothing else of the source's catalog travels: no outline, no page mode.
        std::set<std::string> keys{"Type", "Pages"};
        if (!c.layers.empty())
            keys.insert("OCProperties");
        EXPECT_EQ(catalog.keys, keys) << what;
        // The groups left behind are not in the file either.
        EXPECT_EQ(catalog.groupObjects, catalog.listed) << what;
    }
}

TEST(OptionalContent, MergeKeepsEachDocumentsLayerStates)
{
    TempDir dir;
    const std::string plain = dir / "layers.pdf";
    writeObjectsPdf(plain, layeredPdf());
    // A copy whose layers are off but for A and B: B shows, C does not.
    const std::string shown = dir / "shown.pdf";
    writeObjectsPdf(shown, layeredPdf("/BaseState/OFF/ON[6 0 R 7 0 R]"));
    const std::string alternate = dir / "alternate.pdf";
    writeObjectsPdf(alternate, layeredPdf("/OFF[7 0 R]", withAlternates));
    ASSERT_NE(renderPage(shown, 1).samples, renderPage(plain, 1).samples);

    // The second document's groups are equal to the first's, so MuPDF would
    // show and hide them together: they are renamed.
    const std::string order = "Order:[[(Layers) A [B C]] [(Layers) A-2 [B-2 C-2]]] "
                              "RBGroups:[[A B] [A-2 B-2]]";
    const std::string plainAndShown =
        "<<D:<<Locked:[C C-2] Name:(Default) OFF:[B C-2] ON:[A-2 B-2] " + order +
        ">> OCGs:[A B C A-2 B-2 C-2]>>";
    const struct {
        std::string first, second, layers;
        bool gathered = false; // images to PDF on a folder of the two
    } cases[] = {
        // The first's base state (on) rules: the second's C, off by its base
        // state, is listed off.
        {plain, shown, plainAndShown},
        // Gathered from a folder, the second is added after the first.
        {plain, shown, plainAndShown, true},
        // The first's base state is off: the second's A and C are listed on.
        {shown, plain,
         "<<D:<<BaseState:/OFF Locked:[C C-2] Name:(Default) OFF:[B-2] ON:[A B A-2 C-2] " + order +
             ">> OCGs:[A B C A-2 B-2 C-2]>>"},
        // A file with itself: two copies of each group, each listed once.
        {plain, plain,
         "<<D:<<Locked:[C C-2] Name:(Default) OFF:[B B-2] " + order +
             ">> OCGs:[A B C A-2 B-2 C-2]>>"},
        // The first's alternates join the second's default configuration;
        // where they have no layer panel of their own, they show the first's.
        {alternate, shown,
         "<<Configs:[<<Locked:[C-2] Name:(Print) OFF:[B C C-2] ON:[A-2 B-2] " + order +
             ">> <<BaseState:/ON Locked:[C-2] Name:(All) OFF:[C-2] ON:[B A-2 B-2] " + order +
             ">>] " + plainAndShown.substr(2)},
    };
    for (const auto &c : cases) {
        const std::string what = "merge " + c.first + " + " + c.second;
        std::string out = c.first.substr(0, c.first.size() - 4) + "(合并).pdf";
        if (c.gathered) {
            TempDir folder;
            writeFile(folder / "1.pdf", readFile(c.first));
            writeFile(folder / "2.pdf", readFile(c.second));
            pic2pdf2(folder / "*");
            out = dir / "gathered.pdf";
            writeFile(out, readFile(folder / "Image.pdf"));
        } else {
            merge(c.first, c.second);
        }
        expectLooks(
            out,
            {{c.first, 0}, {c.first, 1}, {c.first, 2}, {c.second, 0}, {c.second, 1}, {c.second, 2}},
            what);
        const Catalog catalog = readCatalog(out);
        EXPECT_EQ(catalog.layers, c.layers) << what;
        EXPECT_EQ(catalog.listed, 6) << what;
        EXPECT_EQ(catalog.distinct, 6) << what;
        EXPECT_EQ(catalog.groupObjects, 6) << what;
    }
}

TEST(OptionalContent, DeleteDropsTheLayersOfDeletedPagesOnly)
{
    TempDir dir;
    const std::string plain = dir / "layers.pdf", alternate = dir / "alternate.pdf";
    writeObjectsPdf(plain, layeredPdf());
    writeObjectsPdf(alternate, layeredPdf("/OFF[7 0 R]", withAlternates));
    const struct {
        std::string in;
        int from, to;
        std::string layers;
        std::vector<int> kept; // source page indexes
    } cases[] = {
        {plain, 1, 2, "", {2}},
        {plain, 1, 1, layerB, {1, 2}},
        // Page 1 draws in B too: nothing goes.
        {plain, 2, 3, allLayers, {0}},
        {alternate,
         1,
         1,
         "<<Configs:[<<Name:(Print) OFF:[B]>> <<BaseState:/ON Name:(All) ON:[B]>>] " + configB +
             " OCGs:[B]>>",
         {1, 2}},
    };
    for (const auto &c : cases) {
        const std::string what =
            "delete " + c.in + " " + std::to_string(c.from) + ".." + std::to_string(c.to);
        delete_(c.in, c.from, c.to);
        const std::string out = c.in.substr(0, c.in.size() - 4) + "(new).pdf";
        std::vector<std::pair<std::string, int>> sources;
        for (int index : c.kept)
            sources.emplace_back(c.in, index);
        expectLooks(out, sources, what);
        const Catalog catalog = readCatalog(out);
        EXPECT_EQ(catalog.layers, c.layers) << what;
        // No group of a deleted page stays in the file.
        EXPECT_EQ(catalog.groupObjects, catalog.listed) << what;
    }
}

TEST(OptionalContent, ResourcesNestedPastTheBoundAreDamage)
{
    // Page 3 uses no layer, but its resources lead down a chain of 600
    // dictionaries: looking for layers there reports damage, and nothing is
    // written.
    TempDir dir;
    Objects objects = layeredPdf();
    const int chain = int(objects.size()) + 1;
    objects[4] = "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 14 0 R"
                 "/Resources<</Extra " +
                 std::to_string(chain) + " 0 R>>>>";
    for (int i = 0; i < 600; ++i)
        objects.push_back("<</Next " + std::to_string(chain + i + 1) + " 0 R>>");
    objects.push_back("<<>>");
    writeObjectsPdf(dir / "deep.pdf", objects);
    EXPECT_THROW(split(dir / "deep.pdf", 3, 3), std::runtime_error);
    EXPECT_FALSE(exists(dir / "deep(拆分).pdf"));
}

// Two 100 × 100 pages and a layer, named `name`: page 1 draws a red square
// in it through its /Properties under the name `key`, page 2 a blue one in
// no layer. `properties` holds the catalog's /OCProperties entries besides
// /OCGs, `group` more entries of the layer, `page1` more entries of page 1;
// objects from 8 on are `more`, and `groups` the catalog's layers.
static Objects oneLayer(const std::string &name, const std::string &properties,
                        const std::string &group = "", const std::string &key = "L",
                        const std::string &page1 = "", const Objects &more = {},
                        const std::string &groups = "5 0 R")
{
    Objects objects = {
        "<</Type/Catalog/Pages 2 0 R/OCProperties<</OCGs[" + groups + "]" + properties + ">>>>",
        "<</Type/Pages/Count 2/Kids[3 0 R 4 0 R]>>",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]/Resources<</Properties<</" + key +
            " 5 0 R>>>>/Contents 6 0 R" + page1 + ">>",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]/Contents 7 0 R>>",
        "<</Type/OCG/Name(" + name + ")" + group + ">>",
        stream("", "/OC /" + key + " BDC 1 0 0 rg 10 10 80 80 re f EMC"),
        stream("", "0 0 1 rg 20 20 10 10 re f"),
    };
    objects.insert(objects.end(), more.begin(), more.end());
    return objects;
}

TEST(OptionalContent, EveryCopiedPageLooksAsItsSourceWhateverTheConfiguration)
{
    TempDir dir;
    const struct {
        const char *what;
        Objects first, second; // a second document to merge with, or none
        int pages;             // split 1..pages of the first, if not merged
        std::string layers;    // what the new catalog lists
    } cases[] = {
        {"a hidden layer named /P in the page's /Properties",
         oneLayer("L", "/D<</OFF[5 0 R]>>", "", "P"),
         {},
         1,
         "<<D:<<OFF:[L]>> OCGs:[L]>>"},
        {"a layer that only a link to a page left behind uses",
         oneLayer("L", "/D<<>>", "", "L", "/Annots[8 0 R]",
                  {"<</Type/Annot/Subtype/Link/Rect[0 0 10 10]/OC 9 0 R/Dest[4 0 R/Fit]>>",
                   "<</Type/OCG/Name(Link)>>"},
                  "5 0 R 9 0 R"),
         {},
         1,
         "<<D:<<>> OCGs:[L]>>"},
        {"a second document whose base state is unchanged, a first whose is off",
         oneLayer("A", "/D<</BaseState/OFF/ON[5 0 R]>>"),
         oneLayer("B", "/D<</BaseState/Unchanged>>"), 0,
         "<<D:<<BaseState:/OFF ON:[A B]>> OCGs:[A B]>>"},
        {"the same in alternate configurations",
         oneLayer("A", "/D<<>>/Configs[<</BaseState/OFF/ON[5 0 R]>>]"),
         oneLayer("B", "/D<</OFF[5 0 R]>>/Configs[<</BaseState/Unchanged>>]"), 0,
         "<<Configs:[<<BaseState:/OFF ON:[A B]>>] D:<<OFF:[B]>> OCGs:[A B]>>"},
        {"a second document whose intents take in its design layer", oneLayer("A", "/D<<>>"),
         oneLayer("B", "/D<</Intent[/View/Design]>>", "/Intent/Design"), 0,
         "<<D:<<Intent:[/Design /View]>> OCGs:[A B]>>"},
        {"a first document whose design layer its intent leaves hidden",
         oneLayer("A", "/D<<>>", "/Intent/Design"),
         oneLayer("B", "/D<</Intent/Design>>", "/Intent/Design"), 0,
         "<<D:<<Intent:[/Design /View] OFF:[A]>> OCGs:[A B]>>"},
    };
    for (const auto &c : cases) {
        writeObjectsPdf(dir / "first.pdf", c.first);
        std::vector<std::pair<std::string, int>> sources;
        std::string out;
        if (c.second.empty()) {
            split(dir / "first.pdf", 1, c.pages);
            out = dir / "first(拆分).pdf";
            for (int page = 0; page < c.pages; ++page)
                sources.emplace_back(dir / "first.pdf", page);
        } else {
            writeObjectsPdf(dir / "second.pdf", c.second);
            merge(dir / "first.pdf", dir / "second.pdf");
            out = dir / "first(合并).pdf";
            sources = {{dir / "first.pdf", 0},
                       {dir / "first.pdf", 1},
                       {dir / "second.pdf", 0},
                       {dir / "second.pdf", 1}};
        }
        expectLooks(out, sources, c.what);
        EXPECT_EQ(readCatalog(out).layers, c.layers) << c.what;
    }
}
