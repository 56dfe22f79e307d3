// Text export of scanned pages: pages without text that draw an image are
// read by recognition; every other page gives what it gave before.
#include "convert/conversions.h"
#include "convert/text/ocr.h"
#include "testkit/scans.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace
{
const std::vector<std::string> notice = {
    "关于报送安全责任人名单的通知", "请各部门于三月十五日前报送名单，",
    "并认真检查本部门的消防设施。", "发现隐患应及时报告后勤部门维修。",
    "本通知自发布之日起施行。",
};
const std::vector<std::string> memo = {
    "Please return the signed contract",
    "before the end of the month, together",
    "with a copy of your identity card.",
};

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// The text that export writes for `pages`, with `threads` workers.
std::string exported(const TempDir &dir, const std::vector<ScanPage> &pages, int threads = 2)
{
    writeScanPdf(dir / "scan.pdf", pages);
    pdfToword(dir / "scan.pdf", threads);
    return readFile(dir / "scan.doc");
}
} // namespace

TEST(ScannedPages, AChineseScanGivesItsTextWithoutBlanksBetweenHan)
{
    TempDir dir;
    const std::string text = exported(dir, {{ScanPage::Scan, notice}});
    EXPECT_LE(errorRate(joined(notice), text), 0.04) << text;
    EXPECT_EQ(blanksBetweenHan(text), 0) << text;
    // Punctuation as the page has it, full-width.
    EXPECT_NE(text.find("名单，"), std::string::npos) << text;
}

// Recognition puts blanks between Han characters where the page has none, and
// gives ASCII punctuation for the page's full-width punctuation beside them;
// text in other scripts keeps its blanks and punctuation.
TEST(ScannedPages, RecognisedTextReadsAsThePageDoes)
{
    const struct {
        const char *recognised, *tidied;
    } cases[] = {
        {"关 于 报送 名单\n", "关于报送名单\n"},
        {"名单 ， 并 检查 。 电话:010-6852", "名单，并检查。电话：010-6852"},
        {"合同(节选)第 八 条 ;", "合同（节选）第八条；"},
        {"共计 12 个月, 从 2024 年起", "共计 12 个月，从 2024 年起"},
        {"Hello, world: (yes) ; no", "Hello, world: (yes) ; no"},
        {"行一\n行二", "行一\n行二"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tidyRecognised(c.recognised), c.tidied) << c.recognised;
}

TEST(ScannedPages, ASidewaysScanIsReadUpright)
{
    const struct {
        std::vector<std::string> lines;
        int quarterTurns;
    } cases[] = {{notice, 1}, {memo, 3}};
    for (const auto &c : cases) {
        TempDir dir;
        const std::string text = exported(dir, {{ScanPage::Scan, c.lines, c.quarterTurns}});
        EXPECT_LE(errorRate(joined(c.lines), text), 0.04) << c.quarterTurns << ": " << text;
    }
}

TEST(ScannedPages, APhotographGivesNothing)
{
    TempDir dir;
    EXPECT_EQ(exported(dir, {{ScanPage::Photo}}), "");
}

TEST(ScannedPages, TextScannedAndBlankPagesInPageOrder)
{
    for (int threads : {1, 3}) {
        TempDir dir;
        const std::string textPage = exported(dir, {{ScanPage::Text, memo}}, threads);
        ASSERT_NE(textPage, "");
        const std::string all = exported(
            dir, {{ScanPage::Text, memo}, {ScanPage::Scan, notice}, {ScanPage::Blank}}, threads);
        // The text page exactly as on its own, then the scan's text.
        ASSERT_EQ(all.substr(0, textPage.size()), textPage) << threads;
        EXPECT_LE(errorRate(joined(notice), all.substr(textPage.size())), 0.04) << all;
    }
}

// Without the data of one language, or of any, the export completes with the
// text that can be had, and says once what is missing.
TEST(ScannedPages, WithoutLanguageDataTheExportCompletesAndSaysWhyOnce)
{
    // Where Debian's packages put Tesseract's data.
    const std::string installed = "/usr/share/tesseract-ocr/5/tessdata/";
    const struct {
        std::vector<std::string> data;
        std::string said;
    } cases[] = {
        {{}, "scanned pages give no text: Tesseract's language data chi_sim, eng, osd is missing"},
        {{"eng", "osd"},
         "scanned pages are read without part of the language data: Tesseract's "
         "language data chi_sim is missing"},
    };
    const char *before = std::getenv("TESSDATA_PREFIX");
    const std::string saved = before ? before : "";
    for (const auto &c : cases) {
        TempDir dir, data;
        for (const std::string &language : c.data)
            fs::create_symlink(installed + language + ".traineddata",
                               data / (language + ".traineddata"));
        setenv("TESSDATA_PREFIX", data.path().c_str(), 1);
        testing::internal::CaptureStderr();
        const std::string text =
            exported(dir, {{ScanPage::Text, memo}, {ScanPage::Scan, memo}, {ScanPage::Scan, memo}});
        const std::string said = testing::internal::GetCapturedStderr();
        before ? setenv("TESSDATA_PREFIX", saved.c_str(), 1) : unsetenv("TESSDATA_PREFIX");
        const std::string textPage = exported(dir, {{ScanPage::Text, memo}});
        ASSERT_EQ(text.substr(0, textPage.size()), textPage) << said;
        if (c.data.empty())
            EXPECT_EQ(text, textPage);
        else
            EXPECT_LE(errorRate(joined(memo) + joined(memo), text.substr(textPage.size())), 0.04)
                << text;
        ASSERT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(said.find("korvimo:"), said.rfind("korvimo:")) << said;
    }
}

// An image that claims more pixels than any scan has is never decoded: its
// page stops the export, which keeps the text of the pages before it.
TEST(ScannedPages, AnImageLargerThanAnyScanStopsTheExportAtItsPage)
{
    TempDir dir;
    writeObjectsPdf(
        dir / "giant.pdf",
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 50] /Contents 5 0 R"
         " /Resources << /Font << /F 6 0 R >> >> >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 7 0 R"
         " /Resources << /XObject << /Im 8 0 R >> >> >>",
         "<< /Length 32 >>\nstream\nBT /F 12 Tf 10 10 Td (One) Tj ET\nendstream",
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
         "<< /Length 29 >>\nstream\nq 200 0 0 200 0 0 cm /Im Do Q\nendstream",
         "<< /Type /XObject /Subtype /Image /Width 30000 /Height 30000 /BitsPerComponent 1"
         " /ColorSpace /DeviceGray /Filter /FlateDecode /Length 1 >>\nstream\nx\nendstream"});
    EXPECT_THROW(pdfToword(dir / "giant.pdf"), std::runtime_error);
    EXPECT_EQ(readFile(dir / "giant.doc"), "One\n\n");
}
