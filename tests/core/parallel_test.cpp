// Work spread over threads: the ordered pipeline itself, and the operations
// that use it giving the same files, and the same failures, with one thread
// as with several.
#include "convert/conversions.h"
#include "shared/workers.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Each case makes one part fail at one step, or none, and runs with one, two and four threads.
// Whatever the thread count, the steps before the failure must be finished in order, the failing
// one and those after it must not, and the error must reach the caller.
TEST(RunOrdered, FinishesInOrderAndStopsAtTheFirstFailure)
{
    enum Part { none, produce, work, finish };
    struct Case {
        Part part;
        int step;
    };
    // Of the twelve steps, 0 is the first, with nothing finished before it, 5 lies in the middle
    // and 11 is the last, where all other items may already be done.
    const Case cases[] = {{none, 0}, {produce, 0}, {produce, 5}, {work, 0},
                          {work, 5}, {work, 11},   {finish, 0},  {finish, 5}};
    const int count = 12;
    for (int threads : {1, 2, 4}) {
        for (const Case &c : cases) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", part " + std::to_string(c.part) +
                         " fails at step " + std::to_string(c.step));
            const auto caller = std::this_thread::get_id();
            // Guards only the two sets that work fills, possibly from several threads at once. The
            // list of finished steps and the counters need no lock, as only produce and finish
            // touch them, and both must run on the calling thread.
            std::mutex mutex;
            std::set<std::thread::id> workerThreads;
            std::set<int> workerNumbers;
            std::vector<int> finished;
            int open = 0, mostOpen = 0;
            auto fails = [&](Part part, int step) {
                if (c.part == part && c.step == step)
                    throw std::runtime_error("step " + std::to_string(step));
            };
            auto run = [&] {
                runOrdered(
                    count, threads,
                    [&](int i) {
                        EXPECT_EQ(std::this_thread::get_id(), caller);
                        fails(produce, i);
                        // Counts items produced but not yet finished, and keeps the peak. A
                        // produce step that fails throws before this and is not counted.
                        mostOpen = std::max(mostOpen, ++open);
                        return std::to_string(i);
                    },
                    [&](int worker, std::string item) {
                        // Later steps take less time, so they tend to be done first.
                        std::this_thread::sleep_for(
                            std::chrono::microseconds(200 * (count - 1 - std::stoi(item))));
                        {
                            std::lock_guard lock(mutex);
                            workerThreads.insert(std::this_thread::get_id());
                            workerNumbers.insert(worker);
                        }
                        fails(work, std::stoi(item));
                        // Ten times the step number lets finish tell whether it got its own step's
                        // result: step 7 must receive 70.
                        return std::stoi(item) * 10;
                    },
                    [&](int i, int result) {
                        EXPECT_EQ(std::this_thread::get_id(), caller);
                        EXPECT_EQ(result, i * 10);
                        // Fails before the step is recorded, so a failing finish counts as not
                        // finished, just like a failure in produce or work.
                        fails(finish, i);
                        finished.push_back(i);
                        --open;
                    });
            };
            // A failure at step 5 leaves the five steps 0 to 4; one at step 0 leaves none.
            const int finishedSteps = c.part == none ? count : c.step;
            if (c.part == none) {
                run();
            } else {
                try {
                    run();
                    ADD_FAILURE() << "no failure";
                } catch (const std::runtime_error &e) {
                    EXPECT_EQ(e.what(), "step " + std::to_string(c.step));
                }
            }
            std::vector<int> expected(finishedSteps);
            for (int i = 0; i < finishedSteps; ++i)
                expected[i] = i;
            EXPECT_EQ(finished, expected);
            // Limits how far produce may run ahead, and so how many items are held at once: with
            // four threads at most 5 of the 12, with one thread at most 2.
            EXPECT_LE(mostOpen, threads + 1);
            for (int worker : workerNumbers)
                EXPECT_TRUE(worker >= 0 && worker < threads) << worker;
            // One thread: work runs on the calling thread; more: never there.
            for (std::thread::id id : workerThreads)
                EXPECT_EQ(id == caller, threads == 1);
        }
    }
}

// Every file of a folder with its bytes.
static std::map<std::string, std::string> contents(const std::string &folder)
{
    std::map<std::string, std::string> files;
    // The keys are names without the folder, so maps taken from two different temporary folders
    // can be compared directly.
    for (const std::string &name : listFolder(folder))
        files[name] = readFile(folder + "/" + name);
    return files;
}

// Each case runs twice from scratch, in a folder of its own. The input is written anew each time
// and is part of the comparison, so the functions that write it must give the same bytes on both
// runs.
TEST(Threads, OneThreadAndFourGiveTheSameFiles)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &)> write;
        // The last page to render, which need not be the document's last: the first case renders 5
        // of its 70 pages, while text export still reads them all.
        int renderedPages;
    };
    const Case cases[] = {
        // Many runs of pages, and the memory of each thread's document let
        // go between them.
        {"文档.pdf", [](const std::string &p) { writeNumberedPdf(p, 70); }, 5},
        {"mixed.pdf",
         [](const std::string &p) {
             writeTextPdf(p, {"Hello", "中文文本", "", "混合 mixed"});
         },
         4},
        {"shapes.pdf",
         [](const std::string &p) {
             writeDrawingPdf(p, "0.2 0.4 0.8 rg 50 50 400 300 re f "
                                "/GS1 gs 1 0 0 rg 100 100 m 500 700 l 300 750 l f");
         },
         1},
        {"two-pages.tif", [](const std::string &p) { fs::copy_file(testData("two-pages.tif"), p); },
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> outputs[2];
        for (int run = 0; run < 2; ++run) {
            const int threads = run == 0 ? 1 : 4;
            TempDir dir;
            c.write(dir / c.name);
            PDF_Pic(dir / c.name, 1, c.renderedPages, threads);
            pdfToword(dir / c.name, threads);
            outputs[run] = contents(dir.path());
        }
        // The input, the .doc file and one PNG for each rendered page: 2 + 5 = 7 files in the
        // first case. This keeps two equally incomplete runs from passing as equal.
        EXPECT_EQ(outputs[0].size(), 2u + c.renderedPages);
        // Not EXPECT_EQ: a difference would print megabytes of PNG.
        EXPECT_TRUE(outputs[0] == outputs[1]);
        // Names the files that differ in size. A file missing from the second run is looked up as
        // an empty string, so it shows up here as size 0.
        for (const auto &[name, bytes] : outputs[0])
            EXPECT_EQ(outputs[1][name].size(), bytes.size()) << name;
    }
}

TEST(Threads, APageThatCannotBeRenderedStopsAtItWhateverTheThreads)
{
    // Page 3 of 6 cannot be looked up, or is too large to render within the
    // memory ceiling; pages after it may be rendered by then, but none is kept.
    const std::function<void(const std::string &)> damages[] = {
        [](const std::string &p) { breakPage(p, 3); },
        [](const std::string &p) { resizePage(p, 3, 1e5f); },
    };
    for (const auto &damage : damages) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(threads);
            TempDir dir;
            writeNumberedPdf(dir / "doc.pdf", 6);
            damage(dir / "doc.pdf");
            EXPECT_THROW(PDF_Pic(dir / "doc.pdf", 1, 6, threads), std::exception);
            // Pages 1 and 2 must stay, unlike in split or delete_, where a refusal writes nothing.
            // A PNG for page 4 or later would mean that a result was written before its turn.
            EXPECT_EQ(listFolder(dir.path()), (Names{"doc.pdf", "doc第1页.png", "doc第2页.png"}));
        }
    }
}

TEST(Threads, APageThatCannotBeReadLeavesExactlyTheTextBeforeIt)
{
    TempDir dir;
    // The reference is the export of a 23-page document, whose pages have the same texts as the
    // first 23 of the 40-page one below.
    writeNumberedPdf(dir / "first.pdf", 23);
    pdfToword(dir / "first.pdf", 1);
    const std::string before = readFile(dir / "first.doc");
    // Makes sure the reference reaches its last page; an empty or shortened one could match an
    // export that stopped too early.
    ASSERT_NE(before.find("Page 23"), std::string::npos);
    // Page 24 of 40 is in the middle of a run of pages with one thread and
    // with four.
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        TempDir broken;
        writeNumberedPdf(broken / "doc.pdf", 40);
        breakPage(broken / "doc.pdf", 24);
        EXPECT_THROW(pdfToword(broken / "doc.pdf", threads), std::exception);
        // Exact equality catches both errors: text lost from the pages before 24, such as those
        // read in the same run, and text let through from pages after it.
        EXPECT_EQ(readFile(broken / "doc.doc"), before);
    }
}
