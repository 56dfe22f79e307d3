#include "shared/files.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

TEST(OutputBase, DropsTheLastFourCharactersWhateverTheyAre)
{
    const struct {
        const char *path, *base;
    } cases[] = {
        {"D:/docs/report.pdf", "D:/docs/report"},
        {"D:/docs/report.PDF", "D:/docs/report"},
        {"D:/docs/contract", "D:/docs/cont"},
        {"/home/李雷/年度报告.pdf", "/home/李雷/年度报告"},
        {"/tmp/报告总结", "/tmp/"},     // four Chinese characters, not twelve bytes
        {"/tmp/a😀😀😀😀", "/tmp/a"}, // characters beyond U+FFFF count once
        {".pdf", ""},
        {"abc", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(outputBase(c.path), c.base) << c.path;
    EXPECT_EQ(dropLastCharacter("D:/scans/*"), "D:/scans/");
    EXPECT_EQ(dropLastCharacter("图"), "");
}

TEST(ReplaceFile, ReplacesOnlyWhenTheWriteCompletes)
{
    TempDir dir;
    const std::string target = dir / "out.pdf";
    writeFile(target, "earlier");
    replaceFile(target, [](const std::string &tmp) { writeFile(tmp, "newer"); });
    EXPECT_EQ(readFile(target), "newer");

    EXPECT_THROW(replaceFile(target,
                             [](const std::string &tmp) {
                                 writeFile(tmp, "half");
                                 throw std::runtime_error("disk full");
                             }),
                 std::runtime_error);
    EXPECT_EQ(readFile(target), "newer");
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"out.pdf"}); // no temporary left
}

TEST(ReplaceFile, FailsWithoutTrace)
{
    TempDir dir;
    // The target is a folder: the rename fails and nothing is left behind.
    const std::string target = dir / "folder";
    std::filesystem::create_directory(target);
    EXPECT_THROW(replaceFile(target, [](const std::string &tmp) { writeFile(tmp, "x"); }),
                 std::system_error);
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"folder"});
    // A folder that does not exist.
    EXPECT_THROW(replaceFile(dir / "missing/out.pdf", [](const std::string &) {}),
                 std::system_error);
}
