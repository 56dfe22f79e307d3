// Text export of scanned pages: the images of a page that show text its own
// text does not cover are read by recognition; every other page gives what
// it gave before.
#include "convert/conversions.h"
#include "convert/text/ocr.h"
#include "convert/text/recognition_plan.h"
#include "pdf/failures.h"
#include "testkit/scans.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
// A receipt's lines and a table of figures, which have few words for the
// detectors of script and orientation to go by.
const std::vector<std::string> receipt = {
    "NDS 55.57 JALAN SAGU 18",
    "TOTAL RM 12.90 CASH 20.00",
    "CHANGE 7.10 GST 0.00",
    "THANK YOU PLEASE COME AGAIN",
};
const std::vector<std::string> figures = {
    "2019   1,204.50   387.10   12.5%",
    "2020   1,318.75   402.60   13.1%",
    "2021   1,275.00   398.45   11.8%",
    "2022   1,402.20   455.30   14.6%",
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

// The plan of recognition for each of `pages`.
std::vector<RecognitionPlan> plans(const TempDir &dir, const std::vector<ScanPage> &pages)
{
    const std::string path = dir / "plan.pdf";
    writeScanPdf(path, pages);
    Context ctx;
    Document doc(ctx, call(ctx, [&] { return fz_open_document(ctx, path.c_str()); }));
    std::vector<RecognitionPlan> found;
    for (int i = 0; i < int(pages.size()); ++i) {
        Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, doc.get(), i); }));
        const fz_rect bounds = call(ctx, [&] { return fz_bound_page(ctx, page.get()); });
        TextPage text(ctx, call(ctx, [&] { return fz_new_stext_page(ctx, bounds); }));
        const fz_stext_options options{};
        Device device(ctx,
                      call(ctx, [&] { return fz_new_stext_device(ctx, text.get(), &options); }));
        call(ctx, [&] { fz_run_page(ctx, page.get(), device.get(), fz_identity, nullptr); });
        call(ctx, [&] { fz_close_device(ctx, device.get()); });
        found.push_back(planRecognition(ctx, page.get(), text.get()));
    }
    return found;
}

// The characters of `text` in code point order: error rates of two such
// texts ignore the order of lines and columns, as a table may be read.
std::string sorted(const std::string &text)
{
    std::vector<int> runes = runesOf(text);
    std::sort(runes.begin(), runes.end());
    std::string out;
    for (int c : runes) {
        char bytes[FZ_UTFMAX];
        out.append(bytes, fz_runetochar(bytes, c));
    }
    return out;
}

// Whether `text` holds a Han character or full-width punctuation.
bool hasChinese(const std::string &text)
{
    for (int c : runesOf(text))
        if ((c >= 0x3400 && c <= 0x9FFF) || (c >= 0x3000 && c <= 0x303F) ||
            (c >= 0xFF00 && c <= 0xFF65))
            return true;
    return false;
}
} // namespace

// A page's images are read where they show text that the page's own text
// does not cover; a text layer, visible or not, covers its scan.
TEST(ScannedPages, WhichPagesAndWhichPartsAreRead)
{
    using Plan = RecognitionPlan;
    const std::string header = "SUPERIOR COURT  Case 24-117  Filed 03/02/2024";
    const struct {
        const char *what;
        ScanPage page;
        Plan::Kind kind;
        std::size_t covered;
        float dpi;
    } cases[] = {
        {"a plain scan", {ScanPage::Scan, memo}, Plan::Whole, 0, 300},
        {"a fax at 100 dpi",
         {.kind = ScanPage::Scan, .lines = memo, .dpi = 100},
         Plan::Whole,
         0,
         100},
        {"a scan with a page number",
         {.kind = ScanPage::Scan, .lines = memo, .footer = "- 1 -"},
         Plan::Images,
         1,
         300},
        {"a scan with a header line",
         {.kind = ScanPage::Scan, .lines = memo, .header = header},
         Plan::Images,
         1,
         300},
        {"a scan with both",
         {.kind = ScanPage::Scan, .lines = notice, .header = header, .footer = "3"},
         Plan::Images,
         2,
         300},
        {"a scan under an invisible text layer",
         {.kind = ScanPage::Scan, .lines = memo, .layer = ScanPage::Invisible},
         Plan::None,
         0,
         300},
        {"a scan under a visible text layer",
         {.kind = ScanPage::Scan, .lines = notice, .layer = ScanPage::Visible},
         Plan::None,
         0,
         300},
        {"a page of text", {ScanPage::Text, memo}, Plan::None, 0, 0},
        {"a page of text with a photograph",
         {.kind = ScanPage::Text, .lines = memo, .logo = true},
         Plan::None,
         0,
         150},
        {"a page whose font has no Unicode mapping", {ScanPage::Unmapped, memo}, Plan::Whole, 0, 0},
        {"a blank page", {ScanPage::Blank}, Plan::None, 0, 0},
    };
    std::vector<ScanPage> pages;
    for (const auto &c : cases)
        pages.push_back(c.page);
    TempDir dir;
    const std::vector<RecognitionPlan> found = plans(dir, pages);
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].kind, cases[i].kind) << cases[i].what;
        EXPECT_EQ(found[i].covered.size(), cases[i].covered) << cases[i].what;
        EXPECT_NEAR(found[i].imageDpi, cases[i].dpi, 1) << cases[i].what;
    }
}

// A stamped scan gives the stamp and the scanned text, each once, in their
// places on the page; a text layer over a scan gives exactly what the same
// text gives on a page of its own.
TEST(ScannedPages, AStampedScanGivesBothAndATextLayerItsTextAlone)
{
    TempDir dir;
    const std::string header = "SUPERIOR COURT Case 24-117";
    const std::string stamped = exported(
        dir, {{.kind = ScanPage::Scan, .lines = memo, .header = header, .footer = "- 1 -"}});
    ASSERT_EQ(stamped.substr(0, header.size() + 2), header + "\n\n") << stamped;
    ASSERT_GE(stamped.size(), header.size() + 9);
    EXPECT_EQ(stamped.substr(stamped.size() - 7), "- 1 -\n\n") << stamped;
    EXPECT_EQ(stamped.find("- 1 -"), stamped.size() - 7) << stamped;
    EXPECT_LE(errorRate(joined(memo),
                        stamped.substr(header.size() + 2, stamped.size() - header.size() - 9)),
              0.04)
        << stamped;

    for (const auto &lines : {memo, notice}) {
        const std::string alone = exported(dir, {{ScanPage::Text, lines}});
        ASSERT_NE(alone, "");
        for (ScanPage::Layer layer : {ScanPage::Invisible, ScanPage::Visible})
            EXPECT_EQ(exported(dir, {{.kind = ScanPage::Scan, .lines = lines, .layer = layer}}),
                      alone);
    }
}

// A page whose characters are mostly unmapped is read in place of them: no
// replacement character reaches the text.
TEST(ScannedPages, AnUnmappedPageGivesNoReplacementCharacters)
{
    TempDir dir;
    EXPECT_EQ(exported(dir, {{ScanPage::Unmapped, memo}}).find("\xEF\xBF\xBD"), std::string::npos);
}

// English pages are read in English alone, whatever their resolution or
// words: no Han character, no full-width punctuation; a Chinese page keeps
// its Chinese. A scan of low resolution (a receipt photographed at 60 dpi)
// is read as well as one of 300 dpi.
TEST(ScannedPages, AnEnglishScanGivesNoChineseAndAChineseScanKeepsIt)
{
    const struct {
        std::vector<std::string> lines;
        float dpi;
        bool chinese;
    } cases[] = {
        {memo, 300, false},    {memo, 100, false},  {figures, 300, false},
        {figures, 100, false}, {notice, 300, true}, {notice, 150, true},
    };
    for (const auto &c : cases) {
        TempDir dir;
        const std::string text =
            exported(dir, {{.kind = ScanPage::Scan, .lines = c.lines, .dpi = c.dpi}});
        EXPECT_LE(errorRate(sorted(joined(c.lines)), sorted(text)), c.dpi < 300 ? 0.06 : 0.04)
            << c.dpi << ": " << text;
        EXPECT_EQ(hasChinese(text), c.chinese) << c.dpi << ": " << text;
    }
}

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

// A page's lines are read on as many threads as the export has to spare,
// each by an engine of its own: the text is the same whichever read it.
TEST(ScannedPages, TheTextIsTheSameOnOneThreadAsOnMany)
{
    const std::vector<ScanPage> pages = {{ScanPage::Scan, memo}, {ScanPage::Scan, notice, 1}};
    TempDir dir;
    const std::string alone = exported(dir, pages, 1);
    ASSERT_NE(alone, "");
    EXPECT_EQ(exported(dir, pages, 8), alone);
}

// Read line by line, a page still gives the paragraphs that only the indent
// of their first lines shows, as Chinese text has them.
TEST(ScannedPages, AnIndentedFirstLineBeginsAParagraph)
{
    const std::vector<std::string> lines = {
        "\u3000\u3000请各部门于三月十五日前报送安全责任人名单，",
        "并认真检查本部门的消防设施。",
        "\u3000\u3000发现隐患应及时报告后勤部门维修，",
        "本通知自发布之日起施行。",
    };
    TempDir dir;
    const std::string text = exported(dir, {{ScanPage::Scan, lines}});
    const std::size_t second = text.find("发现");
    ASSERT_NE(second, std::string::npos) << text;
    // Two paragraphs, each followed by a blank line.
    EXPECT_EQ(text.find("\n\n"), text.rfind("\n", second - 1) - 1) << text;
    EXPECT_EQ(text.find("\n\n", second), text.size() - 2) << text;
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
        {{},
         "扫描的页面没有读出文字：缺少文字识别所需的语言数据，请重新安装 Korvimo（Tesseract's "
         "language data chi_sim, eng, osd is missing"},
        {{"eng", "osd"},
         "缺少部分文字识别所需的语言数据，扫描的页面可能读得不全：请重新安装 Korvimo（Tesseract's "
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

#if !defined(KORVIMO_SANITIZERS)
// Exports `path` with one thread where the process may map only a little
// more than it does now, not enough for Tesseract and the libraries it
// loads; exits 3 saying why the export failed, or 0.
[[noreturn]] void exportUnderAddressLimit(const std::string &path)
{
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t most = rlim_t(pages) * 4096 + (16 << 20);
    const rlimit limit{most, most};
    setrlimit(RLIMIT_AS, &limit);
    try {
        pdfToword(path, 1);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        std::exit(3);
    }
    std::exit(0);
}

// A recognition module that cannot be loaded while a page needs it (here its
// libraries cannot be mapped; on a machine where they map, Tesseract cannot
// start) fails the export, which keeps the pages before; it never completes
// without the page's text.
TEST(ScannedPagesDeathTest, AModuleThatCannotBeLoadedFailsTheExport)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    writeScanPdf(dir / "scan.pdf", {{ScanPage::Text, memo}, {ScanPage::Scan, memo}});
    EXPECT_EXIT(
        exportUnderAddressLimit(dir / "scan.pdf"), testing::ExitedWithCode(3),
        "failed: (第 2 页的文字识别失败|.*内存不足|无法载入 Korvimo 的组件 korvimo-ocr.so)");
    const std::string textPage = exported(dir, {{ScanPage::Text, memo}});
    EXPECT_EQ(readFile(dir / "scan.doc"), textPage);
}
#endif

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
    try {
        pdfToword(dir / "giant.pdf");
        ADD_FAILURE() << "read";
    } catch (const Failure &e) {
        EXPECT_STREQ(failureOf(std::current_exception(), "giant.pdf").what(),
                     "giant.pdf 的第 2 页无法识别：页面上的图像有 30000 × 30000 像素，比任何扫描件"
                     "都大，命令没有完成");
    }
    EXPECT_EQ(readFile(dir / "giant.doc"), "One\n\n");
}
