// Every kind of failure has its line: plain Chinese naming the file, then
// the technical detail in full-width parentheses, on one line.
#include "shared/failure.h"

#include <gtest/gtest.h>

#include <cerrno>

// Drives Failure through a table: each row builds one from its four parts, compares the finished
// line in full, then encodes it, decodes it and compares every part again. The two later tests
// cover what the table cannot: bytes that decodeFailure must turn down, and failures built from an
// errno value by ofErrno rather than from ready parts.
TEST(Failure, EachKindHasItsLine)
{
    using Kind = Failure::Kind;
    using Arguments = std::vector<std::string>;
    // A full path, while the lines expected for it name only 报告.pdf. The shortening depends on the
    // kind: the engineGarbled row passes /home/李雷/扫描 and expects the whole path in its line.
    const std::string doc = "/home/李雷/报告.pdf";
    // Rows are filled by position, so the order of the members below is the order of the values in
    // each row; moving a member means reordering every row.
    const struct {
        Kind kind;
        // An empty file drops its phrase, as the second engineStart row shows, and an empty detail
        // drops the parentheses. For cannotWrite the path is split: /Image.pdf gives folder / and
        // name Image.pdf, while a path ending in a slash is told as a folder alone, without that
        // slash. Control characters in a detail become blanks one for one: in the row of kind
        // other, the \r, \n and \x1b before [2J become three spaces.
        std::string file, detail;
        // The meaning goes by kind and position, and numbers travel as decimal text. pagesOutside
        // takes first page, last page and page count: 15, 20, 12 gives pages 15 to 20 of 12, while
        // 0, 0, 1 folds into the single page 0 and a line saying that only page 1 will do.
        // cannotOpen and cannotWrite take an errno value, notAFile the file type bits of a mode,
        // 16384 being octal 040000, a directory. The memory kinds end with what is free, and an
        // empty string there leaves that phrase out.
        Arguments arguments;
        // The whole expected text, not a fragment, so any change of wording or punctuation must be
        // made here too. Neighbouring literals are joined as they stand, so a space at a break has
        // to be inside one of them.
        std::string line;
    } cases[] = {
        // clang-format off
        {Kind::noDisplay, "", "没有 DISPLAY，也没有 WAYLAND_DISPLAY", {},
         "找不到图形桌面，无法打开窗口：请在桌面上启动 Korvimo（没有 DISPLAY，也没有 "
         "WAYLAND_DISPLAY）"},
        {Kind::firstPage, "", "", {}, "起始页不是整数"},
        {Kind::lastPage, "", "", {}, "终止页不是整数"},
        {Kind::noDocument, "", "", {},
         "还没有选择文件：请先点击“文档拆分”、“删除页面”或“PDF转图片”，选择一个 PDF 文件"},
        {Kind::engineMissing, "", "", {},
         "找不到文档引擎 korvimo-worker：Korvimo 没有装全，请重新安装"},
        {Kind::engineStart, "/usr/lib/korvimo/korvimo-worker", "Permission denied", {},
         "无法启动文档引擎 /usr/lib/korvimo/korvimo-worker：请稍后再试，如果一直如此，请重新安装 "
         "Korvimo（Permission denied）"},
        {Kind::engineStart, "", "Too many open files", {},
         "无法启动文档引擎：请稍后再试，如果一直如此，请重新安装 Korvimo（Too many open files）"},
        {Kind::engineCrashed, "报告.pdf", "信号 11，SIGSEGV", {},
         "处理 报告.pdf 时文档引擎崩溃，命令没有完成：文件可能已损坏（信号 11，SIGSEGV）"},
        {Kind::engineKilled, "报告.pdf 和 b.pdf", "信号 9，SIGKILL", {},
         "处理 报告.pdf 和 b.pdf 时文档引擎被强行停止，命令没有完成：可能是内存不足，请关闭其他"
         "程序后再试（信号 9，SIGKILL）"},
        {Kind::engineExited, "报告.pdf", "退出状态 3", {},
         "处理 报告.pdf 时文档引擎意外退出，命令没有完成（退出状态 3）"},
        {Kind::engineGarbled, "/home/李雷/扫描", "", {},
         "处理 /home/李雷/扫描 时文档引擎的回答无法读取，命令没有完成"},
        {Kind::engineAfterAnswer, "报告.pdf", "退出状态 5", {},
         "处理 报告.pdf 时文档引擎在结束时出错，结果不可靠，请再试一次（退出状态 5）"},
        {Kind::engineStalled, "报告.pdf", "120 秒", {},
         "处理 报告.pdf 时文档引擎长时间没有进展，已被停止，命令没有完成（120 秒）"},
        {Kind::engineForged, "报告.pdf", "/home/李雷/.bashrc", {},
         "处理 报告.pdf 时文档引擎要写入不属于这个命令的文件，已被停止，命令没有完成：文件可能是"
         "恶意构造的（/home/李雷/.bashrc）"},
        {Kind::requestGarbled, "", "a request lacks its command", {},
         "文档引擎无法读取窗口发来的命令，命令没有执行：Korvimo 可能没有装全，请重新安装（a "
         "request lacks its command）"},
        {Kind::unconfined, "", "cannot limit the worker's memory: Operation not permitted", {},
         "文档引擎无法限制自己的权限，为了安全，命令没有执行（cannot limit the worker's memory: "
         "Operation not permitted）"},
        {Kind::noFile, "", "", {}, "没有选择文件：请重新点击按钮，选择一个文件"},
        // The system's reasons, each in words of its own; one without gets
        // the system's.
        {Kind::cannotOpen, doc, "", {"2"}, "无法打开 报告.pdf：文件不存在，可能已被移动或删除"},
        {Kind::cannotOpen, doc, "", {"13"}, "无法打开 报告.pdf：没有读取它的权限"},
        {Kind::cannotOpen, doc, "Value too large for defined data type，EOVERFLOW", {"75"},
         "无法打开 报告.pdf：系统拒绝打开它（Value too large for defined data type，EOVERFLOW）"},
        {Kind::notAFile, "/home/李雷/扫描", "", {"16384"}, "无法打开 扫描：这是一个文件夹，不是文件"},
        {Kind::notAFile, "/tmp/p.pdf", "", {"4096"}, "无法打开 p.pdf：这是一个命名管道，不是文件"},
        {Kind::notAFile, "/tmp/s.pdf", "", {"49152"}, "无法打开 s.pdf：这是一个套接字，不是文件"},
        {Kind::notAFile, "/dev/zero", "", {"8192"}, "无法打开 zero：这是一个设备，不是文件"},
        {Kind::emptyFile, doc, "", {}, "无法打开 报告.pdf：这是一个空文件"},
        {Kind::notPdf, doc, "no objects found", {},
         "无法打开 报告.pdf：这不是 PDF 文件（no objects found）"},
        {Kind::damaged, doc,
         "no objects found; qpdf: unable to find trailer dictionary while recovering damaged file",
         {},
         "无法打开 报告.pdf：文件已损坏，也无法修复（no objects found; qpdf: unable to find trailer "
         "dictionary while recovering damaged file）"},
        {Kind::repairTooLarge, doc, "", {"320"},
         "无法打开 报告.pdf：文件已损坏，修复它需要超过 320 MB 内存，无法修复"},
        {Kind::locked, doc, "", {}, "报告.pdf 有密码保护，无法打开：请先去掉密码再试"},
        {Kind::noPages, doc, "", {}, "报告.pdf 中没有能读取的页面：文件可能已损坏"},
        {Kind::moduleMissing, "korvimo-qpdf.so", "the qpdf module: cannot open shared object", {},
         "无法载入 Korvimo 的组件 korvimo-qpdf.so：Korvimo 没有装全，请重新安装（the qpdf module: "
         "cannot open shared object）"},
        {Kind::pagesReversed, doc, "", {"5", "3"}, "起始页 5 大于终止页 3：请重新输入页码"},
        {Kind::pagesOutside, doc, "", {"15", "20", "12"},
         "报告.pdf 只有 12 页，第 15 至 20 页超出范围：请输入 1 到 12 之间的页码"},
        {Kind::pagesOutside, doc, "", {"0", "0", "1"},
         "报告.pdf 只有 1 页，第 0 页超出范围：页码只能是 1"},
        {Kind::deletesAll, doc, "", {"12"}, "不能删除 报告.pdf 的全部 12 页：新文件中至少要留下一页"},
        {Kind::deletesAll, doc, "", {"1"}, "不能删除 报告.pdf 仅有的一页：新文件中至少要留下一页"},
        {Kind::overwritesItself, "/home/李雷/报告.doc", "", {},
         "无法导出 报告.doc 的文字：导出的文件与它同名，会覆盖它，请先给文件改名再试"},
        // The entries of images to PDF, each with what the user can do.
        {Kind::noImages, "/home/李雷/扫描/", "", {},
         "/home/李雷/扫描 中没有可以转换的文件：请把图片放进这个文件夹后再试"},
        {Kind::entryNotImage, "旧照片", "", {"16384"},
         "旧照片 是一个文件夹，不是图片：请把它移出这个文件夹后再试"},
        {Kind::entryEmpty, "1.png", "", {}, "1.png 是一个空文件，不是图片：请把它移出这个文件夹后再试"},
        {Kind::entryUnsupported, "smile.ico", "", {"Windows icon"},
         "smile.ico 是 Windows 图标，Korvimo 不能转换这种图片：请把它移出这个文件夹后再试"},
        {Kind::entryUnsupported, "big.psb", "a large document (PSB), which is not read",
         {"Photoshop image"},
         "big.psb 是 Photoshop 图片，Korvimo 不能转换这种图片：请把它移出这个文件夹后再试（a large "
         "document (PSB), which is not read）"},
        {Kind::entryUnknown, "Thumbs.db", "", {},
         "Thumbs.db 不是 Korvimo 能读取的图片或文档：请把它移出这个文件夹后再试"},
        {Kind::entryDamaged, "照片.heic", "cut short", {"HEIC image"},
         "无法转换 照片.heic：这是一个已损坏的 HEIC 图片，请把它移出这个文件夹后再试（cut short）"},
        {Kind::entryDamaged, "notes", "no objects found", {"file"},
         "无法转换 notes：这是一个已损坏的文件，请把它移出这个文件夹后再试（no objects found）"},
        {Kind::imageTooBig, "frame.gif", "its frame of 65535 × 65535 pixels", {"65535", "65535"},
         "无法转换 frame.gif：图片有 65535 × 65535 像素，大得放不进一页，请把它移出这个文件夹后再试"
         "（its frame of 65535 × 65535 pixels）"},
        {Kind::imageBeyondMemory, "pano.webp", "", {"16000", "16000", "9.2 GB", "4.1 GB"},
         "无法转换 pano.webp：解码这张 16000 × 16000 像素的图片需要 9.2 GB 内存，超过了 Korvimo 现在"
         "最多能用的 4.1 GB，请把它移出这个文件夹后再试"},
        // An output is told by its folder and its name; a folder alone by its
        // path.
        {Kind::cannotWrite, "/home/用户/扫描/", "", {"13"}, "无法在 /home/用户/扫描 中写入：没有权限"},
        {Kind::cannotWrite, "/home/李雷/报告(拆分).pdf", "", {"28"},
         "无法在 /home/李雷 中写入 报告(拆分).pdf：磁盘空间不足，请腾出一些空间后再试"},
        {Kind::cannotWrite, "/media/光盘/a.doc", "", {"30"},
         "无法在 /media/光盘 中写入 a.doc：这是只读的磁盘"},
        {Kind::cannotWrite, "/Image.pdf", "", {"5"},
         "无法在 / 中写入 Image.pdf：读写磁盘时出错，磁盘可能有故障"},
        {Kind::unsoundOutput, "报告.pdf", "only 3 of 4 pages could be copied", {},
         "处理 报告.pdf 时出错，新文件没有通过检查，没有保存：原文件可能已损坏（only 3 of 4 pages "
         "could be copied）"},
        {Kind::damagedContent, "报告.pdf 和 b.pdf", "the document is damaged", {},
         "处理 报告.pdf 和 b.pdf 时出错，命令没有完成：文件可能已损坏（the document is damaged）"},
        {Kind::damagedPage, "报告.pdf", "", {"3"}, "报告.pdf 的第 3 页已损坏，无法读取，命令没有完成"},
        {Kind::scanTooLarge, "扫描.pdf", "", {"2", "30000", "30000"},
         "扫描.pdf 的第 2 页无法识别：页面上的图像有 30000 × 30000 像素，比任何扫描件都大，命令"
         "没有完成"},
        {Kind::unrecognised, "扫描.pdf", "Tesseract could not read the page", {"4"},
         "扫描.pdf 的第 4 页的文字识别失败，命令没有完成（Tesseract could not read the page）"},
        // Memory, with what is free where something limits the process.
        {Kind::outOfMemory, "报告.pdf", "malloc of 40 bytes failed", {"480 MB"},
         "处理 报告.pdf 时内存不足，命令没有完成：可用的只有 480 MB，请关闭其他程序后再试（malloc "
         "of 40 bytes failed）"},
        {Kind::outOfMemory, "报告.pdf", "", {""},
         "处理 报告.pdf 时内存不足，命令没有完成：请关闭其他程序后再试"},
        {Kind::pageTooLarge, "报告.pdf", "", {"3", "5.2 GB", "180", "480 MB"},
         "报告.pdf 的第 3 页按每英寸 180 像素绘制需要 5.2 GB 内存，命令没有完成：可用的只有 480 "
         "MB，请关闭其他程序后再试"},
        {Kind::ranOutReadingPage, "报告.pdf", "", {"3", "不到 1 MB"},
         "读取 报告.pdf 的第 3 页时内存不足，命令没有完成：可用的已不到 1 MB，请关闭其他程序后再试"},
        {Kind::ranOutReadingText, "报告.pdf", "", {"65", "480 MB"},
         "读取 报告.pdf 第 65 页的文字时内存不足，命令没有完成：可用的只有 480 MB，请关闭其他程序"
         "后再试"},
        {Kind::ranOutStartingThread, "报告.pdf", "", {"5", "15", "480 MB"},
         "处理 报告.pdf 时内存不足，无法启动 15 个线程中的第 5 个，命令没有完成：可用的只有 480 MB，"
         "请关闭其他程序后再试"},
        {Kind::imageTooLarge, "photo.png", "", {"1.2 GB", "480 MB"},
         "解码 photo.png 需要 1.2 GB 内存，命令没有完成：可用的只有 480 MB，请关闭其他程序后再试"},
        {Kind::ranOutReadingEntry, "photo.png", "", {"480 MB"},
         "读取 photo.png 时内存不足，命令没有完成：可用的只有 480 MB，请关闭其他程序后再试"},
        {Kind::ranOutOpening, doc, "", {"480 MB"},
         "打开 报告.pdf 时内存不足，命令没有完成：可用的只有 480 MB，请关闭其他程序后再试"},
        {Kind::ranOutWriting, "/home/李雷/扫描/Image.pdf", "", {""},
         "写入 Image.pdf 时内存不足，命令没有完成：请关闭其他程序后再试"},
        {Kind::ranOutLoadingModule, "korvimo-ocr.so", "", {"480 MB"},
         "载入 Korvimo 的组件 korvimo-ocr.so 时内存不足，命令没有完成：可用的只有 480 MB，请关闭"
         "其他程序后再试"},
        {Kind::systemError, "报告.pdf", "cannot read the file", {"28"},
         "处理 报告.pdf 时出错，命令没有完成：磁盘空间不足，请腾出一些空间后再试（cannot read the "
         "file）"},
        // Not yet in Chinese of its own: a plain head, its words after it,
        // their control characters made blanks.
        {Kind::other, "报告.pdf", "cannot open it:\nno objects found\r\n\x1b[2J", {},
         "处理 报告.pdf 时命令没有完成（cannot open it: no objects found   [2J）"},
        {Kind::other, "", "原因不明", {}, "命令没有完成（原因不明）"},
        // clang-format on
    };
    // A failed EXPECT lets the loop go on to the next row, so one run can report several wrong
    // lines.
    for (const auto &c : cases) {
        const Failure failure(c.kind, c.file, c.detail, c.arguments);
        // The expected side is a std::string, so this compares the characters and not the pointer
        // that what() returns.
        EXPECT_EQ(failure.what(), c.line);
        // The comparison above would pass if a row's expected text itself held a line feed; this
        // check holds the table to one line as well.
        EXPECT_EQ(std::string(failure.what()).find('\n'), std::string::npos);

        // Handed from the worker to the window, it is the same failure.
        const std::optional<Failure> back = decodeFailure(encodeFailure(failure));
        // The checks below dereference the result, so an empty one has to end the test here. The
        // line is printed because all rows share this statement and nothing else would tell which
        // one failed.
        ASSERT_TRUE(back) << c.line;
        EXPECT_EQ(back->kind(), c.kind);
        // The full path has to survive: for the rows using doc the line shows only the name, so
        // equal lines would not reveal a lost folder.
        EXPECT_EQ(back->file(), c.file);
        // The detail travels raw. The row of kind other must get its line feeds and escape
        // character back, although its line shows blanks in their place.
        EXPECT_EQ(back->detail(), c.detail);
        // Count and order matter, and so do empty strings: the outOfMemory row with one empty
        // argument must not come back with none.
        EXPECT_EQ(back->arguments(), c.arguments);
        // The decoded failure must arrive at the same line from the parts it was given.
        EXPECT_EQ(back->what(), c.line);
    }
}

// Anything that is not a complete encoding must give an empty optional; an exception would fail
// the test too.
TEST(Failure, OnlyAnEncodedFailureDecodes)
{
    // The lengths are spelled out because a std::string made from a bare literal stops at the
    // first NUL, which would cut the third sample to Fo. That sample lacks the NUL after its path,
    // the next has its NUL but a question mark as second byte, and the last starts with X instead
    // of F.
    for (const std::string &bytes :
         {std::string(), std::string("cannot open a.pdf"), std::string("F"),
          std::string("Fo\0a.pdf", 8), std::string("F?\0a.pdf\0", 9), std::string("Xo\0\0", 4)})
        EXPECT_FALSE(decodeFailure(bytes)) << bytes;
    // A path may hold a line feed; only NUL ends it.
    const Failure failure(Failure::Kind::engineCrashed, "/tmp/a\nb.pdf", "");
    // Decoding by lines would return only /tmp/a here.
    EXPECT_EQ(decodeFailure(encodeFailure(failure))->file(), "/tmp/a\nb.pdf");
}

// The system's words follow only where the line has none of its own.
TEST(Failure, AnErrnoValueWithoutWordsOfItsOwnKeepsTheSystems)
{
    using Kind = Failure::Kind;
    // ENOENT is 2 on Linux, so this is the line of the table's cannotOpen row with argument 2,
    // reached from the errno value. No parentheses may follow, since the Chinese reason already
    // says it all.
    EXPECT_STREQ(Failure::ofErrno(Kind::cannotOpen, "/tmp/a.pdf", ENOENT).what(),
                 "无法打开 a.pdf：文件不存在，可能已被移动或删除");
    // With no Chinese reason for this value, the line falls back to a general refusal and the
    // detail carries the system's message, a full-width comma and the symbolic name. The message
    // is in glibc's English wording, so the expected text depends on the C library and its
    // language.
    EXPECT_STREQ(Failure::ofErrno(Kind::cannotWrite, "/tmp/a.pdf", EOVERFLOW).what(),
                 "无法在 /tmp 中写入 a.pdf：系统拒绝写入（Value too large for defined data "
                 "type，EOVERFLOW）");
}
