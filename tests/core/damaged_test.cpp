// Damaged and protected inputs: every command refuses them with a message
// and writes nothing, rather than writing an empty, short or unreadable file.
#include "convert/conversions.h"
#include "pages/page_ops.h"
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
    expectRefused(dir / "locked.pdf", "password");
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

TEST(Damaged, APageTreeThatMiscountsIsNotCopiedFrom)
{
    // Copying would silently leave pages out, or fail half-way; reading and
    // rendering take the pages that can be found.
    for (int claimed : {1, 5}) {
        TempDir dir;
        writeNumberedPdf(dir / "miscounted.pdf", 3);
        setPageCount(dir / "miscounted.pdf", claimed);
        expectRefused(dir / "miscounted.pdf", "page tree", true);
        PDF_Pic(dir / "miscounted.pdf", 1, 1);
        EXPECT_TRUE(exists(dir / "miscounted第1页.png"));
    }
}

TEST(Damaged, ADocumentWithoutPagesIsRefused)
{
    TempDir dir;
    writeNumberedPdf(dir / "empty.pdf", 0);
    expectRefused(dir / "empty.pdf", "no pages");
}
