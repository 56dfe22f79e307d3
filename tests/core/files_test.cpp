#include "convert/conversions.h"
#include "pages/page_ops.h"
#include "shared/failure.h"
#include "shared/files.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>

TEST(OutputBase, DropsTheLastFourCharactersWhateverTheyAre)
{
    const struct {
        const char *path, *base;
    } cases[] = {
        {"D:/docs/report.pdf", "D:/docs/report"},
        {"D:/docs/report.PDF", "D:/docs/report"},
        {"D:/docs/contract", "D:/docs/cont"},
        {"/home/李雷/年度报告.pdf", "/home/李雷/年度报告"},
        {"/tmp/报告总结", "/tmp/"}, // four Chinese characters, not twelve bytes
        {"/tmp/a😀😀😀😀", "/tmp/a"},   // characters beyond U+FFFF count once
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

// The line of the failure that `work` throws.
static std::string failureOf(const std::function<void()> &work)
{
    try {
        work();
    } catch (const Failure &failure) {
        return failure.what();
    }
    return "no failure";
}

TEST(ReplaceFile, FailsWithoutTrace)
{
    TempDir dir;
    // The target is a folder: the rename fails and nothing is left behind.
    const std::string target = dir / "folder";
    std::filesystem::create_directory(target);
    EXPECT_EQ(failureOf([&] {
                  replaceFile(target, [](const std::string &tmp) { writeFile(tmp, "x"); });
              }),
              "无法在 " + dir.path() + " 中写入 folder：已有同名的文件夹");
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"folder"});
    // A folder that does not exist; one that a file stands in the way of.
    EXPECT_EQ(failureOf([&] { replaceFile(dir / "missing/out.pdf", [](const std::string &) {}); }),
              "无法在 " + dir / "missing" + " 中写入 out.pdf：文件夹不存在");
    writeFile(dir / "file", "");
    EXPECT_EQ(failureOf([&] { replaceFile(dir / "file/out.pdf", [](const std::string &) {}); }),
              "无法在 " + dir / "file" + " 中写入 out.pdf：文件夹不存在");
    // A write that fails for want of room is told for the target.
    EXPECT_EQ(failureOf([&] {
                  replaceFile(dir / "full.pdf", [](const std::string &) {
                      throw std::system_error(ENOSPC, std::generic_category(), "cannot write");
                  });
              }),
              "无法在 " + dir.path() + " 中写入 full.pdf：磁盘空间不足，请腾出一些空间后再试");
}

static bool isFolder(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

// Flush functions that fail like a disk error on files, or on folders, and
// flush the rest as usual.
static int failOnFiles(int fd)
{
    errno = EIO;
    return isFolder(fd) ? fsync(fd) : -1;
}
static int failOnFolders(int fd)
{
    errno = EIO;
    return isFolder(fd) ? -1 : fsync(fd);
}

// Puts a flush function in place for one scope.
struct Flushing {
    explicit Flushing(SyncFunction sync) { setSyncFunction(sync); }
    ~Flushing() { setSyncFunction(nullptr); }
};

// What a flush saw: a folder, or a file and the bytes that the target held then.
static std::vector<std::string> flushes;
static std::string watchedTarget;
static int recordFlush(int fd)
{
    flushes.push_back(isFolder(fd) ? "folder" : "file, target: " + readFile(watchedTarget));
    return fsync(fd);
}

TEST(ReplaceFile, FlushesTheDataBeforeTheRenameAndTheFolderAfterIt)
{
    TempDir dir;
    watchedTarget = dir / "out.pdf";
    writeFile(watchedTarget, "earlier");
    flushes.clear();
    {
        Flushing recording(recordFlush);
        replaceFile(watchedTarget, [](const std::string &tmp) { writeFile(tmp, "newer"); });
    }
    EXPECT_EQ(flushes, (std::vector<std::string>{"file, target: earlier", "folder"}));
    EXPECT_EQ(readFile(watchedTarget), "newer");
}

TEST(ReplaceFile, AFailedFlushLeavesTheEarlierOutputAsItWas)
{
    for (const SyncFunction failing : {failOnFiles, failOnFolders}) {
        const char *which = failing == failOnFiles ? "file" : "folder";
        TempDir dir;
        const std::string target = dir / "out.pdf";
        // Larger than one read, so that putting it back takes several.
        const std::string earlier = std::string(200000, 'e') + std::string(1, '\0') + "end";
        writeFile(target, earlier);
        chmod(target.c_str(), 0640);
        const std::string fresh = dir / "fresh.pdf"; // no earlier output
        {
            Flushing failure(failing);
            for (const std::string &path : {target, fresh})
                EXPECT_EQ(failureOf([&] {
                              replaceFile(path,
                                          [](const std::string &tmp) { writeFile(tmp, "newer"); });
                          }),
                          "无法在 " + dir.path() + " 中写入 " + path.substr(path.rfind('/') + 1) +
                              "：读写磁盘时出错，磁盘可能有故障")
                    << which;
        }
        EXPECT_EQ(readFile(target), earlier) << which;
        struct stat status;
        ASSERT_EQ(stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0640u) << which;
        EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"out.pdf"}) << which;
    }
}

TEST(ReplaceFile, OperationsFailWhenTheirOutputCannotBeFlushed)
{
    TempDir dir;
    const std::string in = dir / "报告.pdf";
    writeNumberedPdf(in, 3);
    merge(in, in);
    const std::string merged = readFile(dir / "报告(合并).pdf");
    Flushing failure(failOnFiles);
    EXPECT_THROW(merge(in, in), Failure);
    EXPECT_EQ(readFile(dir / "报告(合并).pdf"), merged);
    EXPECT_THROW(pdfToword(in), Failure);
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"报告(合并).pdf", "报告.pdf"}));
}

TEST(ReplaceFile, TemporaryFilesLeftByKilledRunsGoWithTheNextRun)
{
    using Names = std::vector<std::string>;
    TempDir dir;
    // A name of 240 bytes: its temporary files keep its start and a hash of
    // the whole name, within a file name's 255 bytes.
    const std::string longName = "报告" + std::string(230, 'y') + ".doc";
    const Names targets = {"report.doc", "年度报告(拆分).pdf", longName};
    // What a killed run left for each: a temporary file that no one holds.
    Names stale;
    for (const std::string &name : targets) {
        const std::string made = TemporaryFile(dir / name).path();
        stale.push_back(made.substr(dir.path().size() + 1, made.size() - dir.path().size() - 7) +
                        "Ab12Cd");
        writeFile(dir / stale.back(), "cut short");
    }
    EXPECT_EQ(stale[0], ".korvimo-report.doc-Ab12Cd");
    EXPECT_EQ(stale[2].size(), 255u);
    EXPECT_NE(stale[2].find('~'), std::string::npos);
    // Not the program's, or another output's: they stay.
    const Names others = {".korvimo-report.doc-short", ".korvimo-report.doc-Ab12C!",
                          ".korvimo-other.doc-Ab12Cd", "report.doc-Ab12Cd"};
    for (const std::string &name : others)
        writeFile(dir / name, "not a stale file of these outputs");
    // A run still at work on report.doc holds its temporary file.
    const TemporaryFile working(dir / "report.doc");

    for (const std::string &name : targets)
        replaceFile(dir / name, [](const std::string &tmp) { writeFile(tmp, "new"); });
    Names expected = others;
    expected.insert(expected.end(), targets.begin(), targets.end());
    expected.push_back(working.path().substr(dir.path().size() + 1));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listFolder(dir.path()), expected);
}

TEST(ReplaceFile, AFullDiskLeavesTheEarlierOutputAsItWas)
{
    SmallDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a small file system here";
    const std::string in = disk.path() + "/report.pdf";
    writeNumberedPdf(in, 40);
    merge(in, in);
    const std::string out = disk.path() + "/report(合并).pdf";
    const std::string earlier = readFile(out);

    // Fill the disk, leaving less room than the output needs.
    struct statvfs fs;
    ASSERT_EQ(statvfs(disk.path().c_str(), &fs), 0);
    const std::size_t free = fs.f_bavail * fs.f_frsize;
    ASSERT_GT(free, earlier.size());
    writeFile(disk.path() + "/filler", std::string(free - earlier.size() / 2, 'x'));
    EXPECT_EQ(failureOf([&] { merge(in, in); }),
              "无法在 " + disk.path() +
                  " 中写入 report(合并).pdf：磁盘空间不足，请腾出一些空间后再试");
    EXPECT_EQ(readFile(out), earlier);
    EXPECT_EQ(listFolder(disk.path()),
              (std::vector<std::string>{"filler", "report(合并).pdf", "report.pdf"}));
}

TEST(ImagesToPdf, AFullDiskLeavesNoOutputAndNoTemporaryFile)
{
    SmallDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a small file system here";
    const std::string folder = disk.path() + "/scans";
    std::filesystem::create_directory(folder);
    // Images of different sizes, which the PDF cannot hold as one.
    for (int i = 1; i <= 4; ++i)
        writePatternPng(folder + "/" + std::to_string(i) + ".png", 200 + i, 100, 3, false);
    std::size_t images = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        images += entry.file_size();

    // Room for half the image data: the disk fills while the data is written
    // out entry by entry. Room for one and a half times: that all fits, and
    // the disk fills while the final PDF is saved beside it.
    for (const double room : {0.5, 1.5}) {
        struct statvfs fs;
        ASSERT_EQ(statvfs(disk.path().c_str(), &fs), 0);
        const std::size_t free = fs.f_bavail * fs.f_frsize;
        ASSERT_GT(free, images * 2);
        writeFile(disk.path() + "/filler", std::string(free - std::size_t(images * room), 'x'));
        EXPECT_THROW(pic2pdf2(folder + "/*", 1, 1), std::exception) << room;
        EXPECT_EQ(listFolder(folder),
                  (std::vector<std::string>{"1.png", "2.png", "3.png", "4.png"}))
            << room;
        std::filesystem::remove(disk.path() + "/filler");
    }
    // With the room it needs, the same folder gives its PDF.
    pic2pdf2(folder + "/*", 1, 1);
    EXPECT_EQ(pageCount(folder + "/Image.pdf"), 4);
}
