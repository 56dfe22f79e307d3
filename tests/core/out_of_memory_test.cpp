// Running out of memory: every conversion, with an allocation failing at
// points spread over its work, with one thread and with several, stops with
// one line that says memory ran out, and leaves what any failure leaves.
#include "convert/conversions.h"
#include "pdf/bridge.h"
#include "pdf/failures.h"
#include "shared/out_of_memory.h"
#include "testkit/scans.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace
{
using Files = std::map<std::string, std::string>;

// Every file of a folder with its bytes, but `skip`.
Files contents(const std::string &folder, const std::string &skip)
{
    Files files;
    for (const std::string &name : listFolder(folder))
        if (name != skip)
            files[name] = readFile(folder + "/" + name);
    return files;
}

// Where allocations fail: in MuPDF's contexts, in operator new, in malloc.
enum class At { mupdf, cxx, malloc };

void arm(At at, long n)
{
    (at == At::mupdf ? injected::failMupdf
     : at == At::cxx ? injected::failNew
                     : injected::failMalloc)(n);
}

// Runs `run` in a new folder made by `make`, with the nth allocation of
// `at` failing, for n = 1, `step`, `step`² … until a run ends before its nth
// allocation. Each run either fails for want of memory, reported on one
// line, and then `leftAfterFailure` judges what it left; or it succeeds and
// leaves exactly the files of a run without a failure. No run leaves a
// hidden temporary file.
void failEverywhere(
    At at, const std::function<void(const TempDir &)> &make,
    const std::function<void(const TempDir &)> &run, const std::string &input,
    const std::function<void(const Files &left, const Files &whole)> &leftAfterFailure,
    long step = 2)
{
    Files whole;
    {
        TempDir dir;
        make(dir);
        run(dir);
        whole = contents(dir.path(), input);
    }
    int failures = 0;
    for (long n = 1;; n *= step) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        TempDir dir;
        make(dir);
        arm(at, n);
        std::string line;
        bool failed = false;
        try {
            run(dir);
        } catch (const std::exception &e) {
            failed = true;
            EXPECT_TRUE(isOutOfMemory(e)) << e.what();
            line = failureOf(std::current_exception(), "doc.pdf").what();
        }
        const bool reached = !injected::pending();
        arm(at, 0);
        const Files left = contents(dir.path(), input);
        for (const auto &[name, bytes] : left)
            EXPECT_NE(name.rfind(".korvimo-", 0), 0u) << name;
        if (failed) {
            ++failures;
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
            EXPECT_NE(line.find("内存"), std::string::npos) << line;
            EXPECT_NE(line.find("，命令没有完成："), std::string::npos) << line;
            leftAfterFailure(left, whole);
        } else {
            EXPECT_TRUE(left == whole) << "a run reported done left other files";
        }
        // Under the sanitizers, whose allocators are their own, only
        // MuPDF's allocations are made to fail.
        if (n == 1 && !reached && at != At::mupdf)
            return;
        if (!reached || ::testing::Test::HasFailure())
            break;
    }
    EXPECT_GT(failures, 2);
}
std::string nameOf(At at)
{
    return at == At::mupdf ? "MuPDF" : at == At::cxx ? "operator new" : "malloc";
}

// Calls `test` with each allocator made to fail, with one thread and four.
void eachWay(const std::function<void(At, int)> &test)
{
    for (At at : {At::mupdf, At::cxx, At::malloc})
        for (int threads : {1, 4}) {
            SCOPED_TRACE(nameOf(at) + ", " + std::to_string(threads) + " threads");
            test(at, threads);
        }
}
} // namespace

TEST(OutOfMemory, RenderingKeepsTheImagesOfThePagesBeforeTheOneThatRanOut)
{
    eachWay([&](At at, int threads) {
        failEverywhere(
            at, [](const TempDir &dir) { writeNumberedPdf(dir / "doc.pdf", 6); },
            [&](const TempDir &dir) { PDF_Pic(dir / "doc.pdf", 1, 6, threads); }, "doc.pdf",
            [](const Files &left, const Files &whole) {
                // The images of pages 1 to k, each whole.
                std::size_t k = 0;
                while (left.count("doc第" + std::to_string(k + 1) + "页.png"))
                    ++k;
                EXPECT_EQ(left.size(), k);
                for (const auto &[name, bytes] : left)
                    EXPECT_TRUE(whole.count(name) && whole.at(name) == bytes) << name;
            });
    });
}

TEST(OutOfMemory, TextExportKeepsExactlyTheTextOfThePagesBeforeTheOneThatRanOut)
{
    eachWay([&](At at, int threads) {
        failEverywhere(
            at, [](const TempDir &dir) { writeNumberedPdf(dir / "doc.pdf", 40); },
            [&](const TempDir &dir) { pdfToword(dir / "doc.pdf", threads); }, "doc.pdf",
            [](const Files &left, const Files &whole) {
                if (left.empty())
                    return; // it ran out before the file was made
                ASSERT_EQ(left.size(), 1u);
                const std::string &text = left.at("doc.doc");
                const std::string &all = whole.at("doc.doc");
                // The text of pages 1 to k: all of it, or up to where a
                // page's text begins.
                EXPECT_EQ(all.compare(0, text.size(), text), 0);
                EXPECT_TRUE(text.size() < all.size() && all.compare(text.size(), 5, "Page ") == 0)
                    << text.size() << " of " << all.size();
            });
    });
}

TEST(OutOfMemory, ImagesToPdfLeavesNothing)
{
    const auto make = [](const TempDir &dir) {
        writePatternPng(dir / "a.png", 60, 40, 3, true);
        writePatternPng(dir / "b.png", 50, 30, 1, false);
        writeNumberedPdf(dir / "c.pdf", 2);
        writePng(dir / "d.png", 20, 20, 0x336699);
    };
    eachWay([&](At at, int threads) {
        failEverywhere(
            at, make, [&](const TempDir &dir) { pic2pdf2(dir.path() + "/*", threads, 1); }, "",
            [](const Files &left, const Files &whole) {
                Files inputs = whole;
                inputs.erase("Image.pdf");
                EXPECT_TRUE(left == inputs);
            });
    });
}

// Recognition's libraries (Tesseract, Leptonica) take a failed allocation
// for a model that is missing or a line that cannot be read, and go on.
TEST(OutOfMemory, AScannedPageIsReadWholeOrNotAtAll)
{
    for (At at : {At::cxx, At::malloc}) {
        SCOPED_TRACE(nameOf(at));
        failEverywhere(
            at,
            [](const TempDir &dir) {
                writeScanPdf(dir / "scan.pdf", {{ScanPage::Scan,
                                                 {"Please return the signed contract",
                                                  "before the end of the month."}}});
            },
            [](const TempDir &dir) { pdfToword(dir / "scan.pdf", 1); }, "scan.pdf",
            [](const Files &left, const Files &) {
                // Nothing, or the text of no page at all.
                EXPECT_TRUE(left.empty() || left.at("scan.doc").empty());
            },
            2);
    }
}

TEST(OutOfMemory, APageTooLargeForTheMemorySaysWhatItNeeds)
{
    for (int threads : {1, 4}) {
        TempDir dir;
        writeNumberedPdf(dir / "doc.pdf", 4);
        resizePage(dir / "doc.pdf", 3, 1e5f);
        try {
            PDF_Pic(dir / "doc.pdf", 1, 4, threads);
            ADD_FAILURE() << "rendered";
        } catch (const OutOfMemory &e) {
            const std::string line = failureOf(std::current_exception(), "doc.pdf").what();
            const std::string says = "doc.pdf 的第 3 页按每英寸 180 像素绘制需要 250.0 GB 内存，"
                                     "命令没有完成：可用的只有 ";
            EXPECT_EQ(line.compare(0, says.size(), says), 0) << line;
            EXPECT_TRUE(line.ends_with("B，请关闭其他程序后再试")) << line;
        }
        EXPECT_EQ(listFolder(dir.path()),
                  (std::vector<std::string>{"doc.pdf", "doc第1页.png", "doc第2页.png"}));
    }
}
