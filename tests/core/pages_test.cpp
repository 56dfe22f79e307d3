/*
 * Runs split, delete_ and merge on small PDFs made in a temporary folder, then reads the results
 * back as page texts, page sizes, raw bytes or folder listings. The number drawn on a test page
 * tells which source page it was, so comparing lists of texts checks both selection and order.
 * Results land beside the first input under its name plus a bracketed suffix, which is how the
 * tests find them. Where a command must fail, the folder listing shows that no output was left.
 * The last test also looks at the PDF objects themselves through MuPDF and has qpdf check the
 * files.
 */
#include "pages/page_ops.h"
#include "pdf/bridge.h"
#include "pdf/opening.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

using Texts = std::vector<std::string>;

// Both ends are included: numbered(3, 5) gives "Page 3", "Page 4", "Page 5". The strings must
// match what writeNumberedPdf draws for the same label, since they are compared whole.
static Texts numbered(int first, int last, const std::string &label = "Page")
{
    Texts texts;
    for (int i = first; i <= last; ++i)
        texts.push_back(label + " " + std::to_string(i));
    return texts;
}

TEST(Split, CopiesTheRangeInOrderAndLeavesTheInput)
{
    TempDir dir;
    const std::string in = dir / "report.pdf";
    writeNumberedPdf(in, 7);
    const std::string before = readFile(in);

    // The operator / binds tighter than +, so the path is joined first and then appended to the
    // message.
    EXPECT_EQ(split(in, 3, 5), "\n操作完成，文件以保存在:\n" + dir / "report(拆分).pdf");
    EXPECT_EQ(pageTexts(dir / "report(拆分).pdf"), numbered(3, 5));
    EXPECT_EQ(readFile(in), before);

    // A rerun with another range replaces the earlier result; one page works.
    split(in, 7, 7);
    EXPECT_EQ(pageTexts(dir / "report(拆分).pdf"), numbered(7, 7));
}

TEST(Split, ChineseNamesAndOddEndings)
{
    TempDir dir;
    writeNumberedPdf(dir / "年度报告.pdf", 3);
    split(dir / "年度报告.pdf", 1, 2);
    EXPECT_EQ(pageTexts(dir / "年度报告(拆分).pdf"), numbered(1, 2));

    // The last four characters go whatever they are.
    writeNumberedPdf(dir / "contract", 2);
    // "contract" has no extension, so cutting four characters takes "ract" and leaves "cont".
    EXPECT_EQ(split(dir / "contract", 2, 2),
              "\n操作完成，文件以保存在:\n" + dir / "cont(拆分).pdf");
    EXPECT_EQ(pageTexts(dir / "cont(拆分).pdf"), numbered(2, 2));
}

TEST(Delete, DropsTheRangeAndLeavesTheInput)
{
    TempDir dir;
    const std::string in = dir / "report.pdf";
    writeNumberedPdf(in, 7);
    const std::string before = readFile(in);

    EXPECT_EQ(delete_(in, 3, 5), "\n操作完成，文件以保存在:\n" + dir / "report(new).pdf");
    // The surviving pages keep the numbers drawn on them, so the list is 1, 2, 6, 7 and not 1 to
    // 4.
    Texts expected = numbered(1, 2);
    for (const auto &t : numbered(6, 7))
        expected.push_back(t);
    EXPECT_EQ(pageTexts(dir / "report(new).pdf"), expected);
    EXPECT_EQ(readFile(in), before);

    // Each run starts again from the unchanged input.
    delete_(in, 3, 5);
    EXPECT_EQ(pageTexts(dir / "report(new).pdf"), expected);

    // Seven pages less one is six. Had the run started from the four-page result before it, three
    // would be left.
    delete_(in, 4, 4);
    EXPECT_EQ(pageTexts(dir / "report(new).pdf").size(), 6u);
}

TEST(Delete, TheDeletedPagesAreGoneFromTheFile)
{
    TempDir dir;
    writeNumberedPdf(dir / "secret.pdf", 3, "Confidential");
    delete_(dir / "secret.pdf", 2, 2);
    // The test's pages keep their content uncompressed, so it would show here.
    const std::string bytes = readFile(dir / "secret(new).pdf");
    // Finding page 1's text proves that a search of the raw bytes can see page text; without it,
    // the check for page 2 could pass for the wrong reason.
    EXPECT_NE(bytes.find("Confidential 1"), std::string::npos);
    EXPECT_EQ(bytes.find("Confidential 2"), std::string::npos);
}

TEST(PageRange, OutsideTheDocumentOrReversedWritesNothing)
{
    TempDir dir;
    const std::string in = dir / "doc.pdf";
    writeNumberedPdf(in, 4);
    // Against four pages: two ranges starting below 1, one ending past the last page, one wholly
    // past it, and two reversed. In {1, 0} the end is also below 1.
    const struct {
        int from, to;
    } ranges[] = {{0, 2}, {-1, 2}, {3, 5}, {5, 6}, {3, 2}, {1, 0}};
    for (const auto &r : ranges) {
        EXPECT_THROW(split(in, r.from, r.to), std::exception) << r.from << ".." << r.to;
        EXPECT_THROW(delete_(in, r.from, r.to), std::exception) << r.from << ".." << r.to;
    }
    // Deleting every page would leave an empty PDF.
    EXPECT_THROW(delete_(in, 1, 4), std::runtime_error);
    EXPECT_EQ(listFolder(dir.path()), Texts{"doc.pdf"});
}

TEST(PageOps, InputsThatCannotBeOpenedWriteNothing)
{
    TempDir dir;
    writeFile(dir / "broken.pdf", "this is not a PDF at all");
    writeNumberedPdf(dir / "good.pdf", 2);
    EXPECT_THROW(split(dir / "missing.pdf", 1, 1), std::exception);
    EXPECT_THROW(split(dir / "broken.pdf", 1, 1), std::exception);
    EXPECT_THROW(delete_(dir / "broken.pdf", 1, 1), std::exception);
    EXPECT_THROW(split("", 1, 1), std::exception);
    // Here the first input opens and the second does not, so merge must fail without leaving a
    // partial result beside the good file.
    EXPECT_THROW(merge(dir / "good.pdf", dir / "missing.pdf"), std::exception);
    EXPECT_THROW(merge("", dir / "good.pdf"), std::exception);
    // The parentheses keep the preprocessor from splitting the macro's arguments at the comma
    // inside the braces.
    EXPECT_EQ(listFolder(dir.path()), (Texts{"broken.pdf", "good.pdf"}));
}

TEST(Merge, FirstThenSecondBesideTheFirst)
{
    // Two folders make the place of the output visible: it must appear beside the first input, and
    // the second folder must stay as it was.
    TempDir one, two;
    writeNumberedPdf(one / "one.pdf", 2, "One");
    writeNumberedPdf(two / "two.pdf", 3, "Two");
    // Unlike the messages of split and delete_, this one has no leading line break.
    EXPECT_EQ(merge(one / "one.pdf", two / "two.pdf"),
              "操作完成，文件以保存在:\n" + one / "one(合并).pdf");
    Texts expected = numbered(1, 2, "One");
    for (const auto &t : numbered(1, 3, "Two"))
        expected.push_back(t);
    EXPECT_EQ(pageTexts(one / "one(合并).pdf"), expected);
    EXPECT_EQ(listFolder(two.path()), Texts{"two.pdf"});
}

TEST(Merge, TheSameFileTwiceAndChineseNames)
{
    TempDir dir;
    writeNumberedPdf(dir / "合同.pdf", 2);
    merge(dir / "合同.pdf", dir / "合同.pdf");
    EXPECT_EQ(pageTexts(dir / "合同(合并).pdf"), (Texts{"Page 1", "Page 2", "Page 1", "Page 2"}));
}

TEST(PageOps, PagesWrittenInsideThePageTreeAreFound)
{
    // The pages are dictionaries in the Kids array itself, not objects of
    // their own; without an xref table MuPDF finds the objects by scanning.
    TempDir dir;
    // The content stream is empty, so the pages have no text to compare; their widths, 200 and
    // 300, tell them apart instead.
    writeFile(dir / "inline.pdf",
              "%PDF-1.4\n"
              "1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n"
              "2 0 obj <</Type/Pages/Count 2/Kids["
              "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]/Contents 3 0 R>>"
              "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 100]/Contents 3 0 R>>]>> endobj\n"
              "3 0 obj <</Length 0>> stream\nendstream endobj\n"
              "trailer <</Root 1 0 R>>\n%%EOF\n");
    split(dir / "inline.pdf", 2, 2);
    EXPECT_EQ(pageSizes(dir / "inline(拆分).pdf"), (std::vector<Size>{{300, 100}}));
    merge(dir / "inline.pdf", dir / "inline.pdf");
    EXPECT_EQ(pageSizes(dir / "inline(合并).pdf"),
              (std::vector<Size>{{200, 100}, {300, 100}, {200, 100}, {300, 100}}));
}

// A name without characters ("/") is a name like any other; written without
// a blank after it, it would run into the token after it.
TEST(Save, NamesWithoutCharactersReadBackUnchanged)
{
    const std::string look = "<</Length 0/Subtype/Form/BBox[0 0 20 20]>>stream\n\nendstream";
    const std::string page = "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]";
    TempDir dir;
    const std::string in = dir / "form.pdf";
    // An object's number is its place in this list: 1 catalog, 2 page tree, 3 and 4 pages, 5 the
    // widget, 6 and 7 its two appearance streams. Inserting an object means renumbering the
    // references.
    writeObjectsPdf(
        in, {"<</Type/Catalog/Pages 2 0 R/AcroForm<</Fields[5 0 R]>>>>",
             "<</Type/Pages/Count 2/Kids[3 0 R 4 0 R]>>",
             page + "/Annots[5 0 R]/X<</A/ /B[/ 1/ true/ null/ /C]/ 7>>>>", page + ">>",
             "<</Type/Annot/Subtype/Widget/FT/Btn/Ff 32768/T(choice)/Rect[0 0 20 20]/P 3 0 R"
             "/AS/Off/AP<</N<</Off 6 0 R/ 7 0 R>>>>>>",
             look, look});
    // What page 1 of `path` holds, as MuPDF reads it.
    auto entries = [](const std::string &path) {
        // The context is declared before the document so that it is destroyed after it.
        Context ctx;
        PdfDocument doc = openPdf(ctx, path);
        pdf_obj *p = pdf_lookup_page_obj(ctx, doc.get(), 0);
        pdf_obj *x = pdf_dict_gets(ctx, p, "X");
        std::string seen;
        // Appends one object and a blank, so an empty name shows as "/ ". What matches none of the
        // tests is shown as an integer.
        auto show = [&](pdf_obj *o) {
            seen += pdf_is_name(ctx, o)       ? "/" + std::string(pdf_to_name(ctx, o))
                    : pdf_is_indirect(ctx, o) ? std::string("R")
                    : pdf_is_bool(ctx, o)     ? std::string("true")
                    : pdf_is_null(ctx, o)     ? std::string("null")
                                              : std::to_string(pdf_to_int(ctx, o));
            seen += " ";
        };
        for (int i = 0; i < pdf_dict_len(ctx, x); ++i) {
            show(pdf_dict_get_key(ctx, x, i));
            pdf_obj *value = pdf_dict_get_val(ctx, x, i);
            if (pdf_is_array(ctx, value))
                for (int k = 0; k < pdf_array_len(ctx, value); ++k)
                    show(pdf_array_get(ctx, value, k));
            else
                show(value);
        }
        pdf_obj *widget = pdf_array_get(ctx, pdf_dict_get(ctx, p, PDF_NAME(Annots)), 0);
        pdf_obj *states = pdf_dict_getp(ctx, widget, "AP/N");
        for (int i = 0; i < pdf_dict_len(ctx, states); ++i) {
            show(pdf_dict_get_key(ctx, states, i));
            // An empty state name that swallowed the token after it would no longer lead to its
            // stream.
            seen += pdf_is_stream(ctx, pdf_dict_get_val(ctx, states, i)) ? "stream " : "? ";
        }
        return seen;
    };
    // In order: key A with an empty name, key B with its array laid out flat, the empty key with
    // 7, then the states Off and the empty name, each leading to a stream.
    const std::string expected = "/A / /B / 1 / true / null / /C / 7 /Off stream / stream ";
    // The input must read this way first, or the comparisons of the outputs below would say
    // nothing about saving.
    ASSERT_EQ(entries(in), expected);
    // Each of the three commands keeps the page with the odd names as page 1 of its output, which
    // is the page entries looks at.
    split(in, 1, 1);
    delete_(in, 2, 2);
    merge(in, in);
    for (const std::string out : {"form(拆分).pdf", "form(new).pdf", "form(合并).pdf"}) {
        EXPECT_EQ(entries(dir / out), expected) << out;
        // A second parser must accept the file too. The single quotes keep the shell from
        // interpreting the brackets in the file name.
        EXPECT_EQ(std::system(("qpdf --check '" + dir / out + "' >/dev/null 2>&1").c_str()), 0)
            << out;
    }
}
