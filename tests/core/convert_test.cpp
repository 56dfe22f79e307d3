#include "convert/conversions.h"
#include "pdf/bridge.h"
#include "pdf/opening.h"
#include "shared/failure.h"
#include "shared/files.h"
#include "testkit/image_kinds.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(Render, OneImagePerPageAtTwoAndAHalfTimesItsSize)
{
    TempDir dir;
    const std::string in = dir / "report.pdf";
    writeNumberedPdf(in, 12);
    EXPECT_EQ(PDF_Pic(in, 2, 4), "\n操作完成!\n");
    EXPECT_EQ(listFolder(dir.path()),
              (Names{"report.pdf", "report第2页.png", "report第3页.png", "report第4页.png"}));
    // 595 × 842 points: 1487.5 is brought up to whole pixels.
    const Image image = readImage(dir / "report第3页.png");
    EXPECT_EQ(image.w, 1488);
    EXPECT_EQ(image.h, 2105);
    ASSERT_TRUE(image.alpha);
    // The page paints only its number near the top: the corners are transparent,
    // the text is not.
    EXPECT_EQ(image.alphaAt(0, 0), 0);
    EXPECT_EQ(image.alphaAt(image.w - 1, image.h - 1), 0);
    int painted = 0;
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < image.w; ++x)
            painted += image.alphaAt(x, y) != 0;
    EXPECT_GT(painted, 100);

    // Numbers are not padded; a rerun replaces the images.
    PDF_Pic(in, 10, 10);
    EXPECT_TRUE(exists(dir / "report第10页.png"));
    PDF_Pic(in, 10, 10);
    EXPECT_EQ(listFolder(dir.path()).size(), 5u);
}

TEST(Render, PixelsAreThoseOfMupdfsOwnPngWriter)
{
    // The slanted edges of coloured shapes are partly transparent: there the
    // samples are unpremultiplied on the way to the file.
    TempDir dir;
    writeDrawingPdf(dir / "doc.pdf", "0.2 0.6 0.9 rg 40 40 m 550 300 l 90 800 l f "
                                     "0.9 0.5 0.1 rg 300 500 m 560 830 l 20 700 l f");
    PDF_Pic(dir / "doc.pdf", 1, 1);
    const std::string reference = dir / "reference.png";
    {
        Context ctx;
        Document doc = openDocument(ctx, dir / "doc.pdf");
        Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, doc.get(), 0); }));
        Pixmap pix(ctx, call(ctx, [&] {
                       return fz_new_pixmap_from_page(ctx, page.get(), fz_scale(2.5f, 2.5f),
                                                      fz_device_rgb(ctx), 1);
                   }));
        // As drawn at 180 pixels per inch.
        fz_set_pixmap_resolution(ctx, pix.get(), 180, 180);
        call(ctx, [&] { fz_save_pixmap_as_png(ctx, pix.get(), reference.c_str()); });
    }
    EXPECT_TRUE(storedPngSamples(dir / "doc第1页.png") == storedPngSamples(reference));
    EXPECT_EQ(pageSizes(dir / "doc第1页.png"), pageSizes(reference)); // size and resolution
    // At its resolution, the image is as large as the page.
    const auto page = pageSizes(dir / "doc.pdf").at(0),
               image = pageSizes(dir / "doc第1页.png").at(0);
    EXPECT_NEAR(image.w, page.w, 0.5);
    EXPECT_NEAR(image.h, page.h, 0.5);
}

TEST(Render, AReversedRangeRendersNothing)
{
    TempDir dir;
    writeNumberedPdf(dir / "doc.pdf", 3);
    EXPECT_EQ(PDF_Pic(dir / "doc.pdf", 3, 2), "\n操作完成!\n");
    EXPECT_EQ(listFolder(dir.path()), Names{"doc.pdf"});
}

TEST(Render, APageOutsideTheDocumentStopsAfterTheEarlierImages)
{
    TempDir dir;
    writeNumberedPdf(dir / "doc.pdf", 3);
    const auto failure = [&](int from, int to) {
        try {
            PDF_Pic(dir / "doc.pdf", from, to);
        } catch (const Failure &e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    EXPECT_EQ(failure(2, 5), "doc.pdf 只有 3 页，第 4 页超出范围：请输入 1 到 3 之间的页码");
    EXPECT_EQ(listFolder(dir.path()), (Names{"doc.pdf", "doc第2页.png", "doc第3页.png"}));
    EXPECT_EQ(failure(0, 1), "doc.pdf 只有 3 页，第 0 页超出范围：请输入 1 到 3 之间的页码");
    EXPECT_THROW(PDF_Pic(dir / "missing.pdf", 1, 1), Failure);
    EXPECT_EQ(listFolder(dir.path()).size(), 3u);
}

TEST(TextExport, EveryPageInOrderAsUtf8)
{
    TempDir dir;
    const std::string in = dir / "报告.pdf";
    writeTextPdf(in, {"Hello world", "你好，世界"});
    EXPECT_EQ(pdfToword(in), "操作完成，文件以保存在:\n" + dir / "报告.doc");
    // Each line of text ends in a line feed, each block in one more.
    EXPECT_EQ(readFile(dir / "报告.doc"), "Hello world\n\n你好，世界\n\n");

    // A rerun replaces the whole earlier content.
    writeTextPdf(in, {"Short"});
    pdfToword(in);
    EXPECT_EQ(readFile(dir / "报告.doc"), "Short\n\n");
}

// Pages are found through MuPDF's page map where it can find them all; a tree
// holding a page as a direct object instead of a reference is walked instead.
// Both give every page, in order, from flat and nested trees alike.
TEST(TextExport, EveryPageOfAnyPageTree)
{
    auto page = [](const char *content) {
        return std::string("<< /Type /Page /MediaBox [0 0 200 50] /Contents ") + content +
               " /Resources << /Font << /F 4 0 R >> >> >>";
    };
    auto text = [](const std::string &word) {
        const std::string data = "BT /F 12 Tf 10 10 Td (" + word + ") Tj ET";
        return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
    };
    const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    const struct {
        const char *tree;
        std::vector<std::string> objects; // from object 2, the root of the tree
    } cases[] = {
        {"nested, all references",
         {"<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 3 >>", page("6 0 R"), font,
          "<< /Type /Pages /Kids [8 0 R 9 0 R] /Count 2 >>", text("One"), text("Two"),
          page("7 0 R"), page("10 0 R"), text("Three")}},
        {"a direct page between references",
         {"<< /Type /Pages /Kids [3 0 R " + page("7 0 R") + " 5 0 R] /Count 3 >>", page("6 0 R"),
          font, page("8 0 R"), text("One"), text("Two"), text("Three")}},
    };
    for (const auto &c : cases) {
        TempDir dir;
        std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
        objects.insert(objects.end(), c.objects.begin(), c.objects.end());
        writeObjectsPdf(dir / "tree.pdf", objects);
        pdfToword(dir / "tree.pdf");
        EXPECT_EQ(readFile(dir / "tree.doc"), "One\n\nTwo\n\nThree\n\n") << c.tree;
    }
}

TEST(TextExport, PagesWithoutTextGiveAnEmptyFile)
{
    TempDir dir;
    writePng(dir / "picture.png", 4, 4, 0x336699);
    // An image has a page but no text.
    EXPECT_EQ(pdfToword(dir / "picture.png"), "操作完成，文件以保存在:\n" + dir / "picture.doc");
    EXPECT_EQ(readFile(dir / "picture.doc"), "");
}

TEST(TextExport, AnUnreadableInputCreatesNoFile)
{
    TempDir dir;
    writeFile(dir / "broken.pdf", "%PDF-1.4 nothing else");
    EXPECT_THROW(pdfToword(dir / "broken.pdf"), std::exception);
    EXPECT_THROW(pdfToword(dir / "missing.pdf"), std::exception);
    EXPECT_EQ(listFolder(dir.path()), Names{"broken.pdf"});
}

TEST(TextExport, ADocumentNamedLikeItsTextIsNeverWrittenOver)
{
    // "report.doc" less four characters, and ".doc": the document itself,
    // by its own name or by a link to it.
    TempDir dir;
    writeNumberedPdf(dir / "report.doc", 2);
    const std::string original = readFile(dir / "report.doc");
    fs::create_directory(dir / "link");
    fs::create_symlink(dir / "report.doc", dir / "link/report.doc");
    for (const std::string &in :
         {dir / "report.doc", dir / "link/report.doc", dir / "link/../report.doc"}) {
        EXPECT_THROW(pdfToword(in), std::runtime_error) << in;
        EXPECT_EQ(readFile(dir / "report.doc"), original) << in;
    }
    fs::rename(dir / "link/report.doc", dir / "link/other.pdf");
    fs::create_hard_link(dir / "report.doc", dir / "link/other.doc");
    EXPECT_THROW(pdfToword(dir / "link/other.pdf"), std::runtime_error);
    EXPECT_EQ(readFile(dir / "report.doc"), original);
}

// The pipe on which an export in a child process says that its text is
// written, just before the file would take the output's place.
static int exportWritten = -1;

TEST(TextExport, AKilledExportLeavesTheEarlierFileWhole)
{
    TempDir dir;
    writeNumberedPdf(dir / "report.pdf", 40);
    writeFile(dir / "report.doc", "the earlier export\n");
    int written[2];
    ASSERT_EQ(pipe(written), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Flushing the written text to the disk never ends: the export is
        // killed with every page written but the file not yet in place.
        exportWritten = written[1];
        setSyncFunction([](int) {
            const char done = 1;
            if (write(exportWritten, &done, 1) == 1)
                pause();
            return 0;
        });
        try {
            pdfToword(dir / "report.pdf", 1);
        } catch (...) {
        }
        _exit(0);
    }
    close(written[1]);
    char done = 0;
    ASSERT_EQ(read(written[0], &done, 1), 1);
    close(written[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(readFile(dir / "report.doc"), "the earlier export\n");
    const Names left = listFolder(dir.path());
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].rfind(".korvimo-report.doc-", 0), 0u) << left[0];
    // The next export takes the killed one's temporary file away.
    pdfToword(dir / "report.pdf", 1);
    EXPECT_EQ(listFolder(dir.path()), (Names{"report.doc", "report.pdf"}));
    EXPECT_EQ(readFile(dir / "report.doc").rfind("Page 1\n", 0), 0u);
}

TEST(ImagesToPdf, EveryVisibleEntryInCodePointOrder)
{
    TempDir dir;
    writePng(dir / "2.png", 20, 10, 0xFF0000);
    writePng(dir / "10.png", 10, 20, 0x00FF00);
    fs::copy_file(testData("red-30x40.jpg"), dir / "A.jpg");
    writePng(dir / ".hidden.png", 5, 5, 0x0000FF);
    EXPECT_EQ(pic2pdf2(dir / "*"), "\n操作完成，文件以保存在:\n" + dir / "Image.pdf");

    std::vector<Size> expected;
    for (const char *name : {"10.png", "2.png", "A.jpg"})
        expected.push_back(pageSizes(dir / name).at(0));
    EXPECT_EQ(pageSizes(dir / "Image.pdf"), expected);

    // A rerun takes the first run's Image.pdf too, at its place in the order.
    pic2pdf2(dir / "*");
    // "Image.pdf" sorts after "A.jpg": the three pages come twice over.
    std::vector<Size> again;
    for (int round = 0; round < 2; ++round)
        for (const Size &s : expected)
            again.push_back(s);
    EXPECT_EQ(pageSizes(dir / "Image.pdf"), again);
}

TEST(ImagesToPdf, EveryPageShowsTheImageAsTheImageItselfShows)
{
    TempDir dir;
    writePatternPng(dir / "1 rgb.png", 60, 40, 3, false);
    writePatternPng(dir / "2 grey.png", 50, 30, 1, false);
    writePatternPng(dir / "3 rgb with alpha.png", 40, 40, 3, true);
    writePatternPng(dir / "4 grey with alpha.png", 30, 20, 1, true);
    fs::copy_file(testData("red-30x40.jpg"), dir / "5 photo.jpg");
    fs::copy_file(testData("two-pages.tif"), dir / "6 scan.tif");
    pic2pdf2(dir / "*");

    int index = 0;
    for (const std::string name : {"1 rgb.png", "2 grey.png", "3 rgb with alpha.png",
                                   "4 grey with alpha.png", "5 photo.jpg", "6 scan.tif"}) {
        for (int page = 0; page < pageCount(dir / name); ++page, ++index) {
            const Image expected = renderPage(dir / name, page);
            const Image actual = renderPage(dir / "Image.pdf", index);
            EXPECT_EQ(actual.w, expected.w) << name;
            EXPECT_EQ(actual.h, expected.h) << name;
            ASSERT_EQ(actual.samples.size(), expected.samples.size());
            int difference = 0;
            for (std::size_t i = 0; i < actual.samples.size(); ++i)
                difference =
                    std::max(difference, std::abs(actual.samples[i] - expected.samples[i]));
            // Alpha is kept apart from the colours in a PDF; undoing and
            // redoing the premultiplication rounds colours by a few steps.
            EXPECT_LE(difference, name.find("alpha") == std::string::npos ? 0 : 3)
                << name << " page " << page;
        }
    }
    EXPECT_EQ(pageCount(dir / "Image.pdf"), index);
}

TEST(ImagesToPdf, JpegAndPlainPngDataGoInAsTheyAre)
{
    TempDir dir;
    fs::copy_file(testData("red-30x40.jpg"), dir / "a.jpg");
    writePatternPng(dir / "b.png", 300, 200, 3, false);
    pic2pdf2(dir / "*");
    const std::string pdf = readFile(dir / "Image.pdf");
    EXPECT_NE(pdf.find(readFile(dir / "a.jpg")), std::string::npos);
    // The PNG's one IDAT chunk: its data follows its length and type.
    const std::string png = readFile(dir / "b.png");
    const auto idat = png.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    const std::size_t length = (static_cast<unsigned char>(png[idat - 4]) << 24) |
                               (static_cast<unsigned char>(png[idat - 3]) << 16) |
                               (static_cast<unsigned char>(png[idat - 2]) << 8) |
                               static_cast<unsigned char>(png[idat - 1]);
    EXPECT_NE(pdf.find(png.substr(idat + 4, length)), std::string::npos);
}

TEST(ImagesToPdf, OrderIsByCodePointNotByUtf16)
{
    // U+FF21 (Ａ) sorts before U+1F600 (😀) by code point, after it by UTF-16 unit.
    TempDir dir;
    writePng(dir / "😀.png", 10, 10, 0xFF0000);
    writePng(dir / "Ａ.png", 30, 10, 0x00FF00);
    writePng(dir / "B.png", 20, 10, 0x0000FF);
    writePng(dir / "a.png", 40, 10, 0x0000FF);
    pic2pdf2(dir / "*");
    std::vector<float> widths;
    for (const Size &s : pageSizes(dir / "Image.pdf"))
        widths.push_back(s.w);
    std::vector<float> expected;
    for (const char *name : {"B.png", "a.png", "Ａ.png", "😀.png"})
        expected.push_back(pageSizes(dir / name).at(0).w);
    EXPECT_EQ(widths, expected);
}

TEST(ImagesToPdf, AMultiPageImageGivesAllItsPages)
{
    TempDir dir;
    fs::copy_file(testData("two-pages.tif"), dir / "scan.tif");
    pic2pdf2(dir / "*");
    EXPECT_EQ(pageSizes(dir / "Image.pdf"), pageSizes(dir / "scan.tif"));
    EXPECT_EQ(pageCount(dir / "Image.pdf"), 2);
}

TEST(ImagesToPdf, AnEntryThatIsNoDocumentStopsEverythingAndIsNamed)
{
    const struct {
        const char *name;
        std::string bytes; // "" for a folder
        std::string message;
    } cases[] = {
        {"sub", "", "sub 是一个文件夹，不是图片：请把它移出这个文件夹后再试"},
        {"Thumbs.db", "not an image",
         "Thumbs.db 不是 Korvimo 能读取的图片或文档：请把它移出这个文件夹后再试"},
        {"empty.png", std::string(),
         "empty.png 是一个空文件，不是图片：请把它移出这个文件夹后再试"},
        {"smile.ico", std::string("\0\0\1\0\1\0\x10\x10", 8) + std::string(64, '\0'),
         "smile.ico 是 Windows 图标，Korvimo 不能转换这种图片：请把它移出这个文件夹后再试"},
        // Named as a JPEG, but its bytes are a PNG's, whose data is cut off:
        // MuPDF's words follow.
        {"photo.jpg", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR",
         "无法转换 photo.jpg：这是一个已损坏的 PNG 图片，请把它移出这个文件夹后再试（"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writePng(dir / "1.png", 10, 10, 0xFF0000);
        if (std::string(c.name) == "sub")
            fs::create_directory(dir / c.name);
        else
            writeFile(dir / c.name, c.bytes);
        try {
            pic2pdf2(dir / "*");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            const std::string line = e.what();
            if (c.message.ends_with("（"))
                EXPECT_EQ(line.rfind(c.message, 0), 0u) << line;
            else
                EXPECT_EQ(line, c.message);
        }
        EXPECT_EQ(listFolder(dir.path()), (Names{"1.png", c.name}));
    }
}

TEST(ImagesToPdf, AnImageIsKnownByItsBytesNotItsName)
{
    TempDir dir;
    fs::copy_file(testData("red-30x40.jpg"), dir / "photo");
    writePng(dir / "scan.pdf", 20, 10, 0x00FF00);
    pic2pdf2(dir / "*");
    EXPECT_EQ(pageSizes(dir / "Image.pdf"),
              (std::vector<Size>{pageSizes(testData("red-30x40.jpg")).at(0), {15, 7.5}}));
}

TEST(ImagesToPdf, ADamagedPngStopsEverything)
{
    TempDir dir;
    writePatternPng(dir / "1.png", 300, 200, 3, false);
    std::string png = readFile(dir / "1.png");
    const auto idat = png.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    for (std::size_t i = idat + 100; i < idat + 140; ++i)
        png[i] = static_cast<char>(png[i] ^ 0x55);
    writeFile(dir / "1.png", png);
    EXPECT_THROW(pic2pdf2(dir / "*"), std::exception);
    EXPECT_EQ(listFolder(dir.path()), Names{"1.png"});
}

// A little-endian TIFF of grey images, one per directory, with one strip of
// `width` bytes each. `widthValues` above 1 stores the width as that many
// LONGs at `widthOffset` instead of in the entry.
struct TiffImage {
    uint32_t width;
    uint16_t samples = 1;
    uint32_t widthValues = 1;
    uint32_t widthOffset = 0;
};
static std::string tiffFile(const std::vector<TiffImage> &images)
{
    std::string out = "II*";
    out += '\0';
    auto put = [&out](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>(value >> (8 * i));
    };
    put(8, 4);
    const uint32_t ifdSize = 2 + 9 * 12 + 4;
    const uint32_t pixels = 8 + ifdSize * static_cast<uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const TiffImage &image = images[i];
        const auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
            put(tag, 2), put(type, 2), put(count, 4), put(value, 4);
        };
        put(9, 2);
        if (image.widthValues > 1)
            entry(256, 4, image.widthValues, image.widthOffset);
        else
            entry(256, 4, 1, image.width);
        entry(257, 4, 1, 1);      // one row
        entry(258, 3, 1, 8);      // 8 bits per sample
        entry(259, 3, 1, 1);      // uncompressed
        entry(262, 3, 1, 1);      // black is zero
        entry(273, 4, 1, pixels); // the strip
        entry(277, 3, 1, image.samples);
        entry(278, 4, 1, 1);
        entry(279, 4, 1, 4);
        put(i + 1 < images.size() ? 8 + ifdSize * static_cast<uint32_t>(i + 1) : 0, 4);
    }
    out += std::string(64, '\x80');
    return out;
}

TEST(ImagesToPdf, ATiffWhoseRowsCannotBeDecodedStopsEverything)
{
    // MuPDF 1.21 computes a row's length in 32 bits, overflows on these and
    // reads far past its buffer.
    const struct {
        const char *what;
        std::vector<TiffImage> images;
    } cases[] = {
        {"rows of 2^32 bits", {{0x08000000, 4}}},
        {"overflow on the second page", {{4}, {0x40000000, 1}}},
        {"width stored outside the file", {{0, 1, 8, 0x7FFFFFF0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writePng(dir / "1.png", 10, 10, 0xFF0000);
        writeFile(dir / "2.tif", tiffFile(c.images));
        try {
            pic2pdf2(dir / "*");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            const std::string line = e.what();
            EXPECT_EQ(
                line.rfind("无法转换 2.tif：这是一个已损坏的 TIFF 图片，请把它移出这个文件夹后"
                           "再试（its ",
                           0),
                0u)
                << line;
        }
        EXPECT_EQ(listFolder(dir.path()), (Names{"1.png", "2.tif"}));
    }
    // The same files with sound widths convert, a width stored outside its
    // entry among them (the first image's width, at offset 18).
    TempDir dir;
    writeFile(dir / "scan.tif", tiffFile({{4}, {2, 1, 2, 18}}));
    pic2pdf2(dir / "*");
    EXPECT_EQ(pageCount(dir / "Image.pdf"), 2);
}

TEST(ImagesToPdf, AnEmptyOrMissingFolderSavesNothing)
{
    TempDir dir;
    writePng(dir / ".only-hidden.png", 10, 10, 0xFF0000);
    EXPECT_THROW(pic2pdf2(dir / "*"), std::runtime_error);
    EXPECT_THROW(pic2pdf2(dir / "missing/*"), std::runtime_error);
    EXPECT_EQ(listFolder(dir.path()), Names{".only-hidden.png"});
}

TEST(ImagesToPdf, WritingOutEveryEntryAtOnceGivesTheSameCleanPdf)
{
    // The same entries in one batch and written out after every entry.
    TempDir dir, other;
    writePatternPng(dir / "1 rgb.png", 60, 40, 3, false);
    writePatternPng(dir / "2 alpha.png", 30, 20, 1, true);
    fs::copy_file(testData("red-30x40.jpg"), dir / "3.jpg");
    fs::copy_file(testData("two-pages.tif"), dir / "4.tif");
    writeNumberedPdf(dir / "5.pdf", 3);
    const Names entries = listFolder(dir.path());
    pic2pdf2(dir / "*");
    fs::rename(dir / "Image.pdf", other / "whole.pdf");
    pic2pdf2(dir / "*", 1, 1);
    Names withOutput = entries;
    withOutput.push_back("Image.pdf");
    EXPECT_EQ(listFolder(dir.path()), withOutput); // no temporary file left

    const std::string batched = dir / "Image.pdf";
    const std::string whole = other / "whole.pdf";
    ASSERT_EQ(pageCount(batched), 8);
    EXPECT_EQ(pageTexts(batched), pageTexts(whole));
    for (int page = 0; page < 8; ++page) {
        const Image a = renderPage(batched, page), b = renderPage(whole, page);
        EXPECT_EQ(a.w, b.w);
        EXPECT_EQ(a.samples, b.samples) << "page " << page;
    }
    // One clean file: a single cross-reference section, no updates appended.
    const std::string pdf = readFile(batched);
    EXPECT_EQ(pdf.find("startxref"), pdf.rfind("startxref"));
    EXPECT_EQ(pdf.find("/Prev"), std::string::npos);
    EXPECT_EQ(pdf.size(), readFile(whole).size());
}

// A folder of entries of every kind, images compressed again and images
// the decoders module reads among them; returns how many pages they make.
static int fillMixedFolder(const TempDir &dir)
{
    int pages = 13;
    for (const ImageKindCase &c : imageKindCases())
        if (c.failure.empty()) {
            writeFile(dir / ("kind " + c.name), c.bytes);
            ++pages;
        }
    for (int i = 0; i < 6; ++i)
        writePatternPng(dir / ("rgba " + std::to_string(i) + ".png"), 90 + i, 60, 3, true);
    writePatternPng(dir / "grey alpha.png", 40, 30, 1, true);
    writePatternPng(dir / "plain.png", 50, 40, 3, false);
    fs::copy_file(testData("red-30x40.jpg"), dir / "photo.jpg");
    fs::copy_file(testData("two-pages.tif"), dir / "scan.tif");
    writeNumberedPdf(dir / "text.pdf", 2);
    return pages;
}

TEST(ImagesToPdf, WorkerThreadsGiveTheSameFileAsOne)
{
    TempDir one, four;
    const int pages = fillMixedFolder(one);
    fillMixedFolder(four);
    pic2pdf2(one / "*", 1);
    pic2pdf2(four / "*", 4);
    EXPECT_EQ(pageCount(one / "Image.pdf"), pages);
    EXPECT_TRUE(readFile(one / "Image.pdf") == readFile(four / "Image.pdf"));
    // Written out after every entry, too.
    fs::remove(four / "Image.pdf");
    pic2pdf2(four / "*", 4, 1);
    EXPECT_TRUE(readFile(one / "Image.pdf") == readFile(four / "Image.pdf"));
}

TEST(ImagesToPdf, AFailingEntryStopsEveryThreadCountAlike)
{
    // An entry that is no document, and an image that cannot be decoded, in
    // the middle of the folder, while workers handle the entries around it.
    const struct {
        const char *name;
        void (*write)(const std::string &path);
    } cases[] = {
        {"rgba 3.db", [](const std::string &path) { writeFile(path, "not an image"); }},
        {"rgba 3.png",
         [](const std::string &path) {
             writePatternPng(path, 300, 200, 3, true);
             std::string png = readFile(path);
             const auto idat = png.find("IDAT");
             for (std::size_t i = idat + 100; i < idat + 140; ++i)
                 png[i] = static_cast<char>(png[i] ^ 0x55);
             writeFile(path, png);
         }},
    };
    for (const auto &c : cases)
        for (int threads : {1, 4}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            TempDir dir;
            fillMixedFolder(dir);
            fs::remove(dir / "rgba 3.png");
            c.write(dir / c.name);
            const Names before = listFolder(dir.path());
            EXPECT_THROW(pic2pdf2(dir / "*", threads, 1), std::exception);
            EXPECT_EQ(listFolder(dir.path()), before);
        }
}
