// Every kind of failure has its line: plain Chinese naming the file, then
// the technical detail in full-width parentheses, on one line.
#include "shared/failure.h"

#include <gtest/gtest.h>

TEST(Failure, EachKindHasItsLine)
{
    using Kind = Failure::Kind;
    const std::string doc = "/home/李雷/报告.pdf";
    const struct {
        Kind kind;
        std::string file, detail, line;
    } cases[] = {
        {Kind::noDisplay, "", "没有 DISPLAY，也没有 WAYLAND_DISPLAY",
         "找不到图形桌面，无法打开窗口：请在桌面上启动 Korvimo（没有 DISPLAY，也没有 "
         "WAYLAND_DISPLAY）"},
        {Kind::firstPage, "", "", "起始页不是整数"},
        {Kind::lastPage, "", "", "终止页不是整数"},
        {Kind::noDocument, "", "",
         "还没有选择文件：请先点击“文档拆分”、“删除页面”或“PDF转图片”，选择一个 PDF 文件"},
        {Kind::engineMissing, "", "",
         "找不到文档引擎 korvimo-worker：Korvimo 没有装全，请重新安装"},
        {Kind::engineStart, "/usr/lib/korvimo/korvimo-worker", "Permission denied",
         "无法启动文档引擎 /usr/lib/korvimo/korvimo-worker：请稍后再试，如果一直如此，请重新安装 "
         "Korvimo（Permission denied）"},
        {Kind::engineStart, "", "Too many open files",
         "无法启动文档引擎：请稍后再试，如果一直如此，请重新安装 Korvimo（Too many open files）"},
        {Kind::engineCrashed, doc, "信号 11，SIGSEGV",
         "处理 " + doc + " 时文档引擎崩溃，命令没有完成：文件可能已损坏（信号 11，SIGSEGV）"},
        {Kind::engineKilled, doc + " 和 /tmp/b.pdf", "信号 9，SIGKILL",
         "处理 " + doc +
             " 和 /tmp/b.pdf 时文档引擎被强行停止，命令没有完成：可能是内存不足，请关闭其他程序后"
             "再试（信号 9，SIGKILL）"},
        {Kind::engineExited, doc, "退出状态 3",
         "处理 " + doc + " 时文档引擎意外退出，命令没有完成（退出状态 3）"},
        {Kind::engineGarbled, doc, "", "处理 " + doc + " 时文档引擎的回答无法读取，命令没有完成"},
        {Kind::engineAfterAnswer, doc, "退出状态 5",
         "处理 " + doc + " 时文档引擎在结束时出错，结果不可靠，请再试一次（退出状态 5）"},
        {Kind::engineStalled, doc, "120 秒",
         "处理 " + doc + " 时文档引擎长时间没有进展，已被停止，命令没有完成（120 秒）"},
        {Kind::engineForged, doc, "/home/李雷/.bashrc",
         "处理 " + doc + " 时文档引擎要写入不属于这个命令的文件，已被停止，命令没有完成：" +
             "文件可能是恶意构造的（/home/李雷/.bashrc）"},
        // Not yet in Chinese of its own: a plain head, its words after it,
        // their line breaks made blanks.
        {Kind::other, doc, "cannot open it:\nno objects found\r\n",
         "处理 " + doc + " 时命令没有完成（cannot open it: no objects found  ）"},
        {Kind::other, "", "原因不明", "命令没有完成（原因不明）"},
    };
    for (const auto &c : cases) {
        const Failure failure(c.kind, c.file, c.detail);
        EXPECT_EQ(failure.what(), c.line);
        EXPECT_EQ(std::string(failure.what()).find('\n'), std::string::npos);

        // Handed from the worker to the window, it is the same failure.
        const std::optional<Failure> back = decodeFailure(encodeFailure(failure));
        ASSERT_TRUE(back) << c.line;
        EXPECT_EQ(back->kind(), c.kind);
        EXPECT_EQ(back->file(), c.file);
        EXPECT_EQ(back->detail(), c.detail);
        EXPECT_EQ(back->what(), c.line);
    }
}

TEST(Failure, OnlyAnEncodedFailureDecodes)
{
    for (const std::string &bytes :
         {std::string(), std::string("cannot open a.pdf"), std::string("F"),
          std::string("Fo\0a.pdf", 8), std::string("Fz\0a.pdf\0", 9), std::string("Xo\0\0", 4)})
        EXPECT_FALSE(decodeFailure(bytes)) << bytes;
    // A path may hold a line feed; only NUL ends it.
    const Failure failure(Failure::Kind::engineCrashed, "/tmp/a\nb.pdf", "");
    EXPECT_EQ(decodeFailure(encodeFailure(failure))->file(), "/tmp/a\nb.pdf");
}
