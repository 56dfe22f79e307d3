// Copied pages keep their annotations, links and form fields: split and
// merge on a small PDF that has each kind, checked page by page against what
// each page must hold and against its source page's rendering.
#include "convert/conversions.h"
#include "pages/page_ops.h"
#include "pdf/bridge.h"
#include "pdf/opening.h"
#include "pdf/page_list.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Texts = std::vector<std::string>;

// One page in words: "annotations | link targets | fields".
// Annotations are listed by kind in order; "+popup" marks one whose /Popup
// is a pop-up on the same page that names it as its parent, "+reply" one
// whose /IRT is an annotation on the same page, and "!P" one whose /P is not
// this page. Links are given as the page number they go to, or their URI.
// Fields are the widgets' full names with their values.
static std::string describePage(fz_context *ctx, pdf_document *doc, int index)
{
    pdf_obj *page = call(ctx, [&] { return pdf_lookup_page_obj(ctx, doc, index); });
    pdf_obj *annots = pdf_dict_get(ctx, page, PDF_NAME(Annots));
    auto onPage = [&](pdf_obj *annot) {
        for (int j = 0; j < pdf_array_len(ctx, annots); ++j)
            if (pdf_objcmp(ctx, pdf_array_get(ctx, annots, j), annot) == 0)
                return true;
        return false;
    };
    std::string kinds, fields;
    for (int i = 0; i < pdf_array_len(ctx, annots); ++i) {
        pdf_obj *annot = pdf_array_get(ctx, annots, i);
        kinds += std::string(kinds.empty() ? "" : " ") +
                 pdf_to_name(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)));
        pdf_obj *popup = pdf_dict_get(ctx, annot, PDF_NAME(Popup));
        if (popup && onPage(popup) &&
            !pdf_objcmp(ctx, pdf_dict_get(ctx, popup, PDF_NAME(Parent)), annot))
            kinds += "+popup";
        pdf_obj *irt = pdf_dict_get(ctx, annot, PDF_NAME(IRT));
        if (irt && onPage(irt))
            kinds += "+reply";
        if (pdf_objcmp(ctx, pdf_dict_get(ctx, annot, PDF_NAME(P)), page))
            kinds += "!P";
        if (pdf_name_eq(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)), PDF_NAME(Widget))) {
            char *name = call(ctx, [&] { return pdf_field_name(ctx, annot); });
            fields +=
                std::string(fields.empty() ? "" : " ") + name + "=" + pdf_field_value(ctx, annot);
            fz_free(ctx, name);
        }
    }
    fz_document *fz = &doc->super;
    Page loaded(ctx, call(ctx, [&] { return fz_load_page(ctx, fz, index); }));
    fz_link *links = call(ctx, [&] { return fz_load_links(ctx, loaded.get()); });
    std::string targets;
    for (fz_link *link = links; link; link = link->next) {
        std::string target = link->uri;
        if (!fz_is_external_link(ctx, link->uri)) {
            const fz_location at = fz_resolve_link(ctx, fz, link->uri, nullptr, nullptr);
            target = std::to_string(fz_page_number_from_location(ctx, fz, at) + 1);
        }
        targets += (targets.empty() ? "" : " ") + target;
    }
    fz_drop_link(ctx, links);
    return kinds + " | " + targets + " | " + fields;
}

struct Described {
    Texts pages;
    Texts form; // the top-level fields that the document's form lists
};

static Described describe(const std::string &path)
{
    Context ctx;
    PdfDocument doc = openPdf(ctx, path);
    Described result;
    for (int i = 0; i < countPages(ctx, doc.get()); ++i)
        result.pages.push_back(describePage(ctx, doc.get(), i));
    pdf_obj *fields = pdf_dict_getp(ctx, pdf_trailer(ctx, doc.get()), "Root/AcroForm/Fields");
    for (int i = 0; i < pdf_array_len(ctx, fields); ++i)
        result.form.push_back(
            pdf_to_text_string(ctx, pdf_dict_get(ctx, pdf_array_get(ctx, fields, i), PDF_NAME(T))));
    return result;
}

const std::string page1 = "Highlight+popup Popup Text+reply Link Link | 2 https://example.org/ | ";
const std::string page2 = "Link Widget Widget | 1 | person.name=Ada agree=Yes";

TEST(PageCopy, TheFixtureHoldsWhatItShould)
{
    TempDir dir;
    writeAnnotatedPdf(dir / "form.pdf");
    const Described source = describe(dir / "form.pdf");
    EXPECT_EQ(source.pages, (Texts{page1, page2}));
    EXPECT_EQ(source.form, (Texts{"person", "agree"}));
}

TEST(PageCopy, SplitAndMergeKeepAnnotationsLinksAndFields)
{
    const struct {
        const char *what;
        int from, to; // split pages from..to; merge with itself when 0, and
                      // gather a folder of two copies when -1
        Texts pages;
        std::vector<int> sources; // the source page (from 1) of each output page
        Texts form;
        // Text that must not be in the output file: the content of pages not
        // copied (the fixture's content is not compressed), and the named
        // destination, which becomes an explicit one.
        Texts absent = {"(back)"};
    } cases[] = {
        // The link to page 2 has nowhere to go and stays behind.
        {"split 1",
         1,
         1,
         {"Highlight+popup Popup Text+reply Link | https://example.org/ | "},
         {1},
         {},
         {"(back)", "(Page 2)"}},
        // So does the named link back to page 1.
        {"split 2",
         2,
         2,
         {"Widget Widget |  | person.name=Ada agree=Yes"},
         {2},
         {"person", "agree"},
         {"(back)", "(Page 1)"}},
        {"split 1-2", 1, 2, {page1, page2}, {1, 2}, {"person", "agree"}},
        // Links go to the copy in their own half; the second form is renamed.
        {"merge",
         0,
         0,
         {page1, page2, "Highlight+popup Popup Text+reply Link Link | 4 https://example.org/ | ",
          "Link Widget Widget | 3 | person-2.name=Ada agree-2=Yes"},
         {1, 2, 1, 2},
         {"person", "agree", "person-2", "agree-2"}},
        // The same for two PDFs gathered from a folder.
        {"images to PDF",
         -1,
         -1,
         {page1, page2, "Highlight+popup Popup Text+reply Link Link | 4 https://example.org/ | ",
          "Link Widget Widget | 3 | person-2.name=Ada agree-2=Yes"},
         {1, 2, 1, 2},
         {"person", "agree", "person-2", "agree-2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string in = dir / "form.pdf";
        writeAnnotatedPdf(in);
        std::string out;
        if (c.from > 0) {
            split(in, c.from, c.to);
            out = dir / "form(拆分).pdf";
        } else if (c.from < 0) {
            writeAnnotatedPdf(dir / "second.pdf");
            pic2pdf2(dir / "*");
            out = dir / "Image.pdf";
        } else {
            merge(in, in);
            out = dir / "form(合并).pdf";
        }
        const Described got = describe(out);
        const std::string bytes = readFile(out);
        for (const std::string &text : c.absent) {
            EXPECT_NE(readFile(in).find(text), std::string::npos) << text << " not in the input";
            EXPECT_EQ(bytes.find(text), std::string::npos) << text;
        }
        EXPECT_EQ(got.pages, c.pages);
        EXPECT_EQ(got.form, c.form);
        for (std::size_t i = 0; i < c.sources.size() && i < got.pages.size(); ++i) {
            const Image copy = renderPage(out, int(i));
            const Image source = renderPage(in, c.sources[i] - 1);
            EXPECT_TRUE(copy.w == source.w && copy.h == source.h && copy.samples == source.samples)
                << "page " << i + 1 << " renders differently from its source page";
        }
    }
}

TEST(PageCopy, NamedDestinationsAreFoundInBothPlaces)
{
    const std::string toPage2 = "[4 0 R/Fit]";
    const struct {
        const char *what;
        std::string catalog; // the catalog's named destinations
        std::string link;    // how the link on page 1 names its destination
        std::string target;  // the page it goes to once copied; none if left behind
    } cases[] = {
        {"a string in the name tree, beside a dictionary of names",
         "/Dests<</other[3 0 R/Fit]>>/Names<</Dests<</Names[(there)" + toPage2 + "]>>>>",
         "/Dest(there)", "2"},
        {"a name in the dictionary", "/Dests<</there" + toPage2 + ">>", "/Dest/there", "2"},
        {"a name that only the name tree holds, by its text",
         "/Names<</Dests<</Names[(there)" + toPage2 + "]>>>>", "/A<</S/GoTo/D/there>>", "2"},
        {"a string that only the dictionary holds, as a destination dictionary",
         "/Dests<</there<</D" + toPage2 + ">>>>", "/Dest(there)", "2"},
        {"a name tree of kids with limits", "/Names<</Dests<</Kids[5 0 R]>>>>", "/Dest(there)",
         "2"},
        {"a name that neither place holds", "/Dests<<>>/Names<</Dests<</Names[]>>>>",
         "/Dest(nowhere)", ""},
    };
    TempDir dir;
    for (const auto &c : cases) {
        writeObjectsPdf(dir / "named.pdf",
                        {"<</Type/Catalog/Pages 2 0 R" + c.catalog + ">>",
                         "<</Type/Pages/Count 2/Kids[3 0 R 4 0 R]>>",
                         "<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]/Annots[6 0 R]>>",
                         "<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]>>",
                         "<</Limits[(a)(z)]/Names[(there)" + toPage2 + "]>>",
                         "<</Type/Annot/Subtype/Link/Rect[0 0 10 10]" + c.link + ">>"});
        split(dir / "named.pdf", 1, 2);
        EXPECT_EQ(describe(dir / "named(拆分).pdf").pages[0],
                  (c.target.empty() ? " |  | " : "Link | " + c.target + " | "))
            << c.what;
        // Deleting the page it goes to takes the link away; one that went
        // nowhere stays as it was.
        delete_(dir / "named.pdf", 2, 2);
        EXPECT_EQ(describe(dir / "named(new).pdf").pages[0],
                  c.target.empty() ? "Link!P |  | " : " |  | ")
            << c.what;
    }
}

TEST(PageCopy, ASignedSignatureKeepsItsLookAsPartOfThePage)
{
    const auto stream = [](const std::string &dict, const std::string &data) {
        return "<<" + dict + "/Length " + std::to_string(data.size()) + ">>stream\n" + data +
               "\nendstream";
    };
    // Page 1: a signed signature whose appearance is drawn in a box of its
    // own, moved and scaled into the widget's rectangle; a signed one that
    // is hidden; one in a layer that is off; and a signature field that is
    // not signed yet, which stays a field. Page 2 is plain.
    const std::string signature =
        "/Type/Annot/Subtype/Widget/FT/Sig/P 3 0 R/V 9 0 R/AP<</N 10 0 R>>";
    const std::vector<std::string> objects = {
        "<</Type/Catalog/Pages 2 0 R/AcroForm<</Fields[5 0 R 6 0 R 7 0 R 8 0 R]/SigFlags 3>>"
        "/OCProperties<</OCGs[11 0 R]/D<</OFF[11 0 R]>>>>>>",
        "<</Type/Pages/Count 2/Kids[3 0 R 4 0 R]>>",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Rotate 90"
        "/Annots[5 0 R 6 0 R 7 0 R 8 0 R]>>",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]>>",
        "<<" + signature + "/T(Signed)/Rect[40 50 240 100]>>",
        "<<" + signature + "/T(Hidden)/F 2/Rect[40 150 240 200]>>",
        "<<" + signature + "/T(Layered)/OC 11 0 R/Rect[40 200 240 250]>>",
        "<</Type/Annot/Subtype/Widget/FT/Sig/T(Unsigned)/P 3 0 R/Rect[40 250 240 290]>>",
        "<</Type/Sig/Filter/Adobe.PPKLite/SubFilter/adbe.pkcs7.detached/ByteRange[0 1 2 3]"
        "/Contents<00>/Name(Ada)>>",
        stream("/Type/XObject/Subtype/Form/BBox[100 100 300 150]/Matrix[0.5 0 0 1 0 0]",
               "0 0 1 rg 100 100 200 50 re f 1 0 0 rg 110 110 20 20 re f"),
        "<</Type/OCG/Name(Signatures)>>",
    };
    TempDir dir;
    const std::string in = dir / "signed.pdf";
    writeObjectsPdf(in, objects);
    split(in, 1, 2);
    const std::string out = dir / "signed(拆分).pdf";
    for (int page = 0; page < 2; ++page)
        EXPECT_EQ(renderPage(out, page).samples, renderPage(in, page).samples) << page + 1;
    const Described copied = describe(out);
    EXPECT_EQ(copied.pages[0], "Widget |  | Unsigned=");
    EXPECT_EQ(copied.form, (Texts{"Unsigned"}));
    // The signature shows, filling its rectangle of 200 × 50 points: blue
    // but for a red mark, halved in width by the matrix and doubled by the
    // rectangle. Nothing else on the page is blue.
    const Image look = renderPage(out, 0);
    int blue = 0;
    for (std::size_t i = 0; i + 3 < look.samples.size(); i += 4)
        blue += look.samples[i] < 50 && look.samples[i + 1] < 50 && look.samples[i + 2] > 200;
    EXPECT_NEAR(blue, 200 * 50 - 20 * 20, 300);
}
