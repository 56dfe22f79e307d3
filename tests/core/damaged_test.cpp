// Damaged and protected inputs: every command refuses them with a message
// and writes nothing, rather than writing an empty, short or unreadable file.
#include "convert/conversions.h"
#include "pages/page_ops.h"
#include "testkit/qpdf_probe.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Runs every command on `in` (in a folder of its own), or only those that
// copy pages into a new PDF; all must fail with a message that holds
// `reason`, and nothing may be written.
static void expectRefused(const std::string &in, const std::string &reason,
                          bool onlyPageCopying = false)
{
    const std::string folder = fs::path(in).parent_path().string();
    const Names before = listFolder(folder);
    std::vector<std::function<std::string()>> commands = {
        [&] { return split(in, 1, 1); },
        [&] { return delete_(in, 1, 1); },
        [&] { return merge(in, in); },
        [&] { return pic2pdf2(folder + "/*"); },
    };
    if (!onlyPageCopying) {
        commands.push_back([&] { return pdfToword(in); });
        commands.push_back([&] { return PDF_Pic(in, 1, 1); });
    }
    for (const auto &command : commands) {
        try {
            command();
            ADD_FAILURE() << in << ": a command succeeded";
        } catch (const std::exception &e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
        EXPECT_EQ(listFolder(folder), before);
    }
}

TEST(Protected, AUserPasswordIsRefused)
{
    TempDir dir;
    writeProtectedPdf(dir / "locked.pdf", 3, "user", "owner");
    expectRefused(dir / "locked.pdf", "locked.pdf 有密码保护，无法打开");
}

TEST(Protected, AUserPasswordIsRefusedEvenWhereTheOwnerPasswordIsEmpty)
{
    // qpdf opens such a file with the empty owner password; its author meant
    // to keep readers out all the same.
    TempDir dir;
    writeProtectedPdf(dir / "locked.pdf", 3, "user", "");
    ASSERT_TRUE(qpdfOpensWithEmptyPassword(dir / "locked.pdf"));
    expectRefused(dir / "locked.pdf", "locked.pdf 有密码保护，无法打开");
}

TEST(Protected, AnOwnerPasswordAloneDoesNotStopAnything)
{
    TempDir dir;
    const std::string in = dir / "owner-only.pdf";
    writeProtectedPdf(in, 3, "", "owner");
    split(in, 2, 3);
    EXPECT_EQ(pageTexts(dir / "owner-only(拆分).pdf"), (Names{"Page 2", "Page 3"}));
    delete_(in, 2, 2);
    EXPECT_EQ(pageTexts(dir / "owner-only(new).pdf"), (Names{"Page 1", "Page 3"}));
    merge(in, in);
    EXPECT_EQ(pageCount(dir / "owner-only(合并).pdf"), 6);
    pdfToword(in);
    EXPECT_EQ(readFile(dir / "owner-only.doc"), "Page 1\n\nPage 2\n\nPage 3\n\n");
}

TEST(Damaged, ADocumentWithoutPagesIsRefused)
{
    TempDir dir;
    writeNumberedPdf(dir / "empty.pdf", 0);
    expectRefused(dir / "empty.pdf", "empty.pdf 中没有能读取的页面");
}

// Page content encoded with an image codec (a 40 KB JBIG2 stream can declare
// a 1.2 GB image, which would be read as content byte by byte) is refused,
// wherever the page runs it; images encoded so are drawn as usual.
TEST(Hostile, ContentEncodedAsAnImageIsRefused)
{
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] ";
    const std::string pages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    auto stream = [](const std::string &dict, const std::string &data) {
        return "<< /Length " + std::to_string(data.size()) + " " + dict + " >>\nstream\n" + data +
               "\nendstream";
    };
    const std::string text = stream("", "BT /F 12 Tf 10 10 Td (Hello) Tj ET");
    const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    auto encoded = [&](const std::string &dict) { return stream(dict, "\x97JB2\r\n\x1a\n"); };
    const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 10 10] ";
    const struct {
        const char *where, *codec;
        std::vector<std::string> objects; // from object 3, the page
    } cases[] = {
        {"the page's contents",
         "JBIG2Decode",
         {page + "/Contents 4 0 R >>", encoded("/Filter /JBIG2Decode")}},
        {"a later part of the contents, after another filter",
         "DCTDecode",
         {page + "/Contents [4 0 R 5 0 R] /Resources << /Font << /F 6 0 R >> >> >>", text,
          encoded("/Filter [/FlateDecode /DCTDecode]"), font}},
        {"a form inside a form",
         "JPXDecode",
         {page + "/Contents 4 0 R /Resources << /XObject << /X 5 0 R >> >> >>", stream("", "/X Do"),
          stream(form + "/Resources << /XObject << /Y 6 0 R >> >>", "/Y Do"),
          encoded(form + "/Filter /JPXDecode")}},
        {"an annotation's appearance",
         "CCITTFaxDecode",
         {page + "/Contents 4 0 R /Annots [5 0 R] >>", stream("", ""),
          "<< /Type /Annot /Subtype /Square /Rect [0 0 50 50] /AP << /N 6 0 R >> >>",
          encoded(form + "/Filter /CCITTFaxDecode")}},
    };
    for (const auto &c : cases) {
        TempDir dir;
        const std::string in = dir / "in.pdf";
        std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", pages};
        objects.insert(objects.end(), c.objects.begin(), c.objects.end());
        writeObjectsPdf(in, objects);
        for (const auto &command : std::vector<std::function<std::string()>>{
                 [&] { return PDF_Pic(in, 1, 1); }, [&] { return pdfToword(in); }}) {
            try {
                command();
                ADD_FAILURE() << c.where << ": not refused";
            } catch (const std::runtime_error &e) {
                EXPECT_NE(std::string(e.what()).find(c.codec), std::string::npos)
                    << c.where << ": " << e.what();
            }
        }
        // Only the text file, created before the first page is read, is left: empty.
        EXPECT_EQ(listFolder(dir.path()), (Names{"in.doc", "in.pdf"})) << c.where;
        EXPECT_EQ(readFile(dir / "in.doc"), "") << c.where;
    }

    // A JPEG image on a page, with text beside it, is drawn and read.
    TempDir dir;
    const std::string in = dir / "photo.pdf";
    const std::string jpeg = readFile(testData("red-30x40.jpg"));
    writeObjectsPdf(
        in,
        {"<< /Type /Catalog /Pages 2 0 R >>", pages,
         page + "/Contents 4 0 R /Resources << /Font << /F 5 0 R >> /XObject << /I 6 0 R >> >> >>",
         stream("", "q 30 0 0 40 100 100 cm /I Do Q BT /F 12 Tf 10 10 Td (Hello) Tj ET"), font,
         stream("/Type /XObject /Subtype /Image /Width 30 /Height 40 /ColorSpace "
                "/DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                jpeg)});
    PDF_Pic(in, 1, 1);
    // The image covers x 100 to 130 and y 100 to 140 points: 2.5 pixels a point.
    EXPECT_EQ(readImage(dir / "photo第1页.png").alphaAt(290, 200), 255);
    pdfToword(in);
    EXPECT_NE(readFile(dir / "photo.doc").find("Hello"), std::string::npos);
}

TEST(Hostile, ContentEncodedAsAnImageIsRefusedHoweverMuchCameBefore)
{
    // Page 1's 500 Type 3 fonts have 401 glyphs each, every one an object of
    // its own that the check looks at; page 2's content is encoded as an
    // image.
    std::string fonts;
    int glyph = 6;
    for (int font = 0; font < 500; ++font) {
        fonts += "/F" + std::to_string(font) +
                 " << /Type /Font /Subtype /Type3 /FontBBox [0 0 1 1] /FontMatrix [1 0 0 1 0 0] "
                 "/CharProcs << ";
        for (int i = 0; i < 401; ++i)
            fonts += "/g" + std::to_string(i) + " " + std::to_string(glyph++) + " 0 R ";
        fonts += ">> >> ";
    }
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /Font << " + fonts +
            ">> >> >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 5 0 R >>",
        "<< /Length 9 /Filter /JBIG2Decode >>\nstream\n\x97JB2\r\n\x1a\n\nendstream"};
    objects.resize(std::size_t(glyph - 1), "<< >>");
    TempDir dir;
    writeObjectsPdf(dir / "in.pdf", objects);
    try {
        pdfToword(dir / "in.pdf", 1);
        ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("第 2 页已损坏"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("JBIG2Decode"), std::string::npos) << e.what();
    }
}
