// The real window, offscreen, with its real buttons; only the file and folder
// dialogs are replaced by scripted answers.
#include "shared/failure.h"
#include "shared/files.h"
#include "testkit/image_kinds.h"
#include "testkit/testkit.h"
#include "window/language.h"
#include "window/main_window.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>

namespace
{

class ScriptedChooser : public Chooser
{
  public:
    std::deque<QString> answers;
    int asked = 0;
    // How often a dialog was asked for under the busy cursor.
    int askedWhileBusy = 0;
    QString openPdf(QWidget *) override { return next(); }
    QString chooseFolder(QWidget *) override { return next(); }

  private:
    QString next()
    {
        ++asked;
        if (QApplication::overrideCursor())
            ++askedWhileBusy;
        if (answers.empty())
            return {};
        QString answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

class WindowTest : public ::testing::Test
{
  protected:
    App app;
    ScriptedChooser chooser;
    MainWindow window{app, chooser};
    TempDir dir;

    WindowTest() { window.show(); }

    QPushButton *button(const QString &text)
    {
        for (QPushButton *b : window.findChildren<QPushButton *>())
            if (b->text() == text)
                return b;
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }
    QPlainTextEdit *log() { return window.findChild<QPlainTextEdit *>("log"); }
    std::string logText() { return log()->toPlainText().toStdString(); }

    void click(const QString &text, std::deque<QString> answers = {})
    {
        chooser.answers = std::move(answers);
        QTest::mouseClick(button(text), Qt::LeftButton);
        expectIdleCursor();
    }
    void typePages(const QString &first, const QString &last)
    {
        for (auto [name, text] : {std::pair{"v1", first}, std::pair{"v2", last}}) {
            auto *field = window.findChild<QLineEdit *>(name);
            field->clear();
            // QTest types ASCII only; other text goes in as an input method would.
            bool ascii = true;
            for (QChar c : text)
                ascii = ascii && c.unicode() < 128;
            if (ascii)
                QTest::keyClicks(field, text);
            else
                field->insert(text);
        }
    }
    void ok()
    {
        QTest::mouseClick(button("  确定  "), Qt::LeftButton);
        expectIdleCursor();
    }
    // After a command, whatever its end, the busy cursor is gone, and no
    // dialog was ever shown under it.
    void expectIdleCursor()
    {
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(chooser.askedWhileBusy, 0);
    }
    QString path(const std::string &name) { return QString::fromStdString(dir / name); }
};

// The worker that this process started and that is still running, or 0.
pid_t runningWorker()
{
    for (const ChildProcess &child : childProcesses("korvimo-worker"))
        if (child.state != 'Z')
            return child.pid;
    return 0;
}

// Whether the worker has made a hidden temporary file in its private folder
// in `folder`.
bool workerHasWritten(const std::string &folder)
{
    for (const std::string &name : temporaryFiles(folder + "/"))
        if (!listFolder(folder + "/" + name).empty())
            return true;
    return false;
}

// Holds a command of images to PDF in the middle of its work: its folder
// gets an entry of 64 GiB of nothing, which the worker reads for minutes.
// Once the worker of this process works there (its temporary output made),
// `during` runs on a thread of its own; then the entry is emptied until the
// command has ended, so that a worker still alive comes to its end, which
// fails the command.
class HeldWorker
{
  public:
    HeldWorker(const std::string &folder, std::function<void()> during)
    {
        const std::string slow = folder + "/z.pdf";
        writeFile(slow, "");
        if (truncate(slow.c_str(), 64LL << 30) != 0)
            ADD_FAILURE() << "cannot make " << slow;
        thread_ = std::thread([=, this] {
            for (int tries = 0; tries < 6000 && !held_; ++tries) {
                held_ = runningWorker() && workerHasWritten(folder);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (held_)
                during();
            for (int tries = 0; tries < 6000 && !temporaryFiles(folder + "/").empty(); ++tries) {
                truncate(slow.c_str(), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~HeldWorker()
    {
        if (thread_.joinable())
            thread_.join();
    }
    // Whether the worker was seen at work, once the command has ended.
    bool held()
    {
        thread_.join();
        return held_;
    }

  private:
    std::atomic<bool> held_ = false;
    std::thread thread_;
};

// Waits until `done` is true, ten seconds at most.
void waitUntil(const std::function<bool()> &done)
{
    for (int tries = 0; tries < 1000 && !done(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

const QString splitButton = "  文档拆分  ";
const QString deleteButton = "  删除页面  ";
const QString mergeButton = "  文档合并  ";
const QString textButton = "PDF转word";
const QString renderButton = " PDF转图片 ";
const QString imagesButton = " 图片转PDF ";
const std::string usage =
    "使用介绍：\n你需要把转换的图片放在一个新建的目录下,程序会按名称进行排序转换成PDF文件";

} // namespace

TEST_F(WindowTest, ShowsItsWidgetsInOrder)
{
    EXPECT_EQ(window.windowTitle(), "Korvimo");
    QStringList labels;
    for (QLabel *label : window.findChildren<QLabel *>())
        labels << label->text();
    EXPECT_EQ(labels.mid(0, 1), QStringList{"  Korvimo "});
    EXPECT_TRUE(labels.contains(" 起始页: "));
    EXPECT_TRUE(labels.contains(" 终止页: "));

    QStringList buttons;
    for (QPushButton *b : window.findChildren<QPushButton *>()) {
        buttons << b->text();
        EXPECT_EQ(b->palette().color(QPalette::ButtonText), QColor(0x00, 0x00, 0xFF));
        EXPECT_EQ(b->palette().color(QPalette::Button), QColor(0x87, 0xCE, 0xEB));
        EXPECT_FALSE(b->isDefault());
        EXPECT_FALSE(b->autoDefault());
    }
    EXPECT_EQ(buttons, (QStringList{"  确定  ", "  文档拆分  ", "  文档合并  ", "  删除页面  ",
                                    "PDF转word", " PDF转图片 ", " 图片转PDF "}));
    EXPECT_TRUE(window.findChild<QLineEdit *>("v1")->text().isEmpty());
    EXPECT_TRUE(window.findChild<QLineEdit *>("v2")->text().isEmpty());
    EXPECT_TRUE(logText().empty());
}

TEST_F(WindowTest, TheLogShowsTwelveLinesOfTwentyEightCharacters)
{
    QPlainTextEdit *text = log();
    EXPECT_EQ(text->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_FALSE(text->isUndoRedoEnabled());
    // 28 characters fit on one line, 29 do not.
    text->setPlainText(QString(28, '0'));
    EXPECT_EQ(text->document()->firstBlock().layout()->lineCount(), 1);
    text->setPlainText(QString(29, '0'));
    EXPECT_EQ(text->document()->firstBlock().layout()->lineCount(), 2);
    // A long word wraps at the character that no longer fits, not after "a ".
    text->setPlainText("a " + QString(40, 'x'));
    EXPECT_GT(text->document()->firstBlock().layout()->lineAt(0).textLength(), 20);

    // Twelve lines, of Latin and Chinese text alike, fit; a thirteenth does not.
    QStringList lines;
    for (int i = 1; i <= 13; ++i)
        lines << (i % 2 ? QString("line %1").arg(i) : QString("请选择文件 %1").arg(i));
    text->setPlainText(lines.join('\n'));
    const int height = text->viewport()->height();
    QTextBlock block = text->document()->firstBlock();
    for (int i = 1; i <= 13; ++i, block = block.next()) {
        // The cursor's rectangle spans the line, in viewport coordinates.
        const QRect r = text->cursorRect(QTextCursor(block));
        if (i <= 12)
            EXPECT_LE(r.bottom(), height) << "line " << i;
        else
            EXPECT_GT(r.bottom(), height) << "line " << i;
    }
}

TEST_F(WindowTest, SplitFromButtonToFile)
{
    writeNumberedPdf(dir / "报告.pdf", 6);
    click(splitButton, {path("报告.pdf")});
    EXPECT_EQ(logText(), "请选择文件\n\n请在下面输入要拆分的始、末页\n");
    EXPECT_EQ(app.x, 1);

    typePages("3", "5");
    ok();
    const std::string out = dir / "报告(拆分).pdf";
    EXPECT_EQ(logText(),
              "请选择文件\n\n请在下面输入要拆分的始、末页\n\n操作完成，文件以保存在:\n" + out);
    EXPECT_EQ(pageTexts(out), (std::vector<std::string>{"Page 3", "Page 4", "Page 5"}));

    // OK again runs it again and appends the message again.
    typePages("1", "1");
    ok();
    EXPECT_EQ(pageTexts(out), std::vector<std::string>{"Page 1"});
    EXPECT_EQ(logText(), "请选择文件\n\n请在下面输入要拆分的始、末页\n\n操作完成，文件以保存在:\n" +
                             out + "\n操作完成，文件以保存在:\n" + out);
}

TEST_F(WindowTest, DeleteReplacesThePendingCommand)
{
    writeNumberedPdf(dir / "a.pdf", 4);
    writeNumberedPdf(dir / "b.pdf", 4);
    click(splitButton, {path("a.pdf")});
    click(deleteButton, {path("b.pdf")});
    EXPECT_EQ(logText(), "请选择文件\n\n请在下面输入要删除的始、末页\n");
    typePages(" 2 ", "３");
    ok();
    EXPECT_EQ(app.x, 2);
    EXPECT_EQ(pageTexts(dir / "b(new).pdf"), (std::vector<std::string>{"Page 1", "Page 4"}));
    EXPECT_FALSE(exists(dir / "a(拆分).pdf"));
    EXPECT_FALSE(exists(dir / "a(new).pdf"));
}

TEST_F(WindowTest, TheMessageGoesWhereTheUserPutTheCursor)
{
    writeNumberedPdf(dir / "a.pdf", 2);
    click(splitButton, {path("a.pdf")});
    QTextCursor cursor = log()->textCursor();
    cursor.setPosition(2);
    log()->setTextCursor(cursor);
    typePages("1", "2");
    ok();
    const std::string message = "\n操作完成，文件以保存在:\n" + dir / "a(拆分).pdf";
    EXPECT_EQ(logText(), "请选" + message + "择文件\n\n请在下面输入要拆分的始、末页\n");
}

TEST_F(WindowTest, AppendingNeverScrollsTheLog)
{
    writeNumberedPdf(dir / "a.pdf", 2);
    click(splitButton, {path("a.pdf")});
    typePages("1", "2");
    for (int i = 0; i < 8; ++i)
        ok();
    ASSERT_GT(log()->document()->lineCount(), 12);
    EXPECT_EQ(log()->verticalScrollBar()->value(), 0);
}

TEST_F(WindowTest, FailuresLeaveTheWindowAsItWas)
{
    // Right after start-up: split with no document.
    typePages("1", "2");
    ok();
    EXPECT_TRUE(logText().empty());
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{});

    writeNumberedPdf(dir / "a.pdf", 2);
    click(splitButton, {path("a.pdf")});
    const std::string prompts = logText();
    for (auto [first, last] : {std::pair{"x", "2"}, std::pair{"1", ""}, std::pair{"2", "9"}}) {
        typePages(first, last);
        ok();
        EXPECT_EQ(logText(), prompts);
    }
    EXPECT_EQ(app.x, 1);
    EXPECT_EQ(app.doc, dir / "a.pdf");
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"a.pdf"});

    // The window still works.
    typePages("2", "2");
    ok();
    EXPECT_TRUE(exists(dir / "a(拆分).pdf"));
}

// Each way a command of the window fails is told on one line of standard
// error, in Chinese.
TEST_F(WindowTest, EachFailureIsOneLineInChinese)
{
    using Kind = Failure::Kind;
    auto line = [](Kind kind, const std::string &file, const std::string &detail) {
        return "korvimo: " + std::string(Failure(kind, file, detail).what()) + "\n";
    };
    writeNumberedPdf(dir / "a.pdf", 2);
    // OK before any file was chosen, then with page fields that do not parse.
    for (const auto &[first, last, said] : {std::tuple{"1", "2", line(Kind::noDocument, "", "")},
                                            std::tuple{"x", "2", line(Kind::firstPage, "", "")},
                                            std::tuple{"1", "", line(Kind::lastPage, "", "")},
                                            std::tuple{"", "", line(Kind::firstPage, "", "")}}) {
        if (std::string(first) == "x")
            click(splitButton, {path("a.pdf")});
        typePages(first, last);
        testing::internal::CaptureStderr();
        ok();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
    }

    // A refusal of the operation, through the worker.
    typePages("2", "9");
    testing::internal::CaptureStderr();
    ok();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "korvimo: a.pdf 只有 2 页，第 2 至 9 页超出范围：请输入 1 到 2 之间的页码\n");

    // A worker killed, as the system's out-of-memory killer does.
    TempDir photos;
    writePng(photos / "1.png", 20, 10, 0xFF0000);
    HeldWorker held(photos.path(), [] { kill(runningWorker(), SIGKILL); });
    testing::internal::CaptureStderr();
    click(imagesButton, {QString::fromStdString(photos.path())});
    ASSERT_TRUE(held.held());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              line(Kind::engineKilled, photos.path(), "信号 9，SIGKILL"));
}

TEST_F(WindowTest, FailedButtonCommandsRestoreTheCursor)
{
    writeFile(dir / "damaged.pdf", "%PDF-1.4 this is no PDF");
    writeNumberedPdf(dir / "a.pdf", 2);
    const std::pair<QString, std::deque<QString>> failures[] = {
        {"  文档合并  ", {path("a.pdf"), path("damaged.pdf")}},
        {"PDF转word", {path("missing.pdf")}},
        {" 图片转PDF ", {path("damaged.pdf")}},
    };
    for (const auto &[text, answers] : failures) {
        click(text, answers);
        EXPECT_EQ(logText().find("操作完成"), std::string::npos) << text.toStdString();
    }
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"a.pdf", "damaged.pdf"}));
}

TEST_F(WindowTest, ACancelledChooserStillClearsTheLog)
{
    writeNumberedPdf(dir / "a.pdf", 2);
    click(splitButton, {path("a.pdf")});
    typePages("1", "1");
    ok();
    click(deleteButton, {});
    EXPECT_EQ(logText(), "请选择文件\n\n请在下面输入要删除的始、末页\n");
    EXPECT_EQ(app.doc, "");
    ok();
    EXPECT_EQ(logText(), "请选择文件\n\n请在下面输入要删除的始、末页\n");
}

// The one-shot commands leave the pending page-range command alone: OK then
// runs the earlier split on its earlier document, below their log.
TEST_F(WindowTest, OneShotCommandsKeepThePendingCommand)
{
    writeNumberedPdf(dir / "a.pdf", 3);
    writeNumberedPdf(dir / "b.pdf", 2, "B");
    writeNumberedPdf(dir / "文本.pdf", 1, "Text");
    TempDir photos;
    writePng(photos / "2.png", 20, 10, 0xFF0000);
    writePng(photos / "10.png", 10, 20, 0x00FF00);
    click(splitButton, {path("a.pdf")});
    typePages("2", "3");
    const std::string splitMessage = "\n操作完成，文件以保存在:\n" + dir / "a(拆分).pdf";

    const struct {
        QString button;
        std::deque<QString> answers;
        std::string log;
    } commands[] = {
        {mergeButton,
         {path("a.pdf"), path("b.pdf")},
         "请选择第一个文件\n\n请选择第二个文件\n\n操作完成，文件以保存在:\n" + dir / "a(合并).pdf"},
        {textButton,
         {path("文本.pdf")},
         "请选择文件\n\n操作完成，文件以保存在:\n" + dir / "文本.doc"},
        {imagesButton,
         {QString::fromStdString(photos.path())},
         usage + "\n\n请选择文件夹\n\n\n操作完成，文件以保存在:\n" + photos / "Image.pdf"},
    };
    for (const auto &c : commands) {
        click(c.button, c.answers);
        EXPECT_EQ(logText(), c.log);
        ok();
        EXPECT_EQ(logText(), c.log + splitMessage);
        EXPECT_EQ(app.x, 1);
        EXPECT_EQ(app.doc, dir / "a.pdf");
    }
    EXPECT_EQ(pageTexts(dir / "a(合并).pdf"),
              (std::vector<std::string>{"Page 1", "Page 2", "Page 3", "B 1", "B 2"}));
    EXPECT_EQ(readFile(dir / "文本.doc"), "Text 1\n\n");
    EXPECT_EQ(pageCount(photos / "Image.pdf"), 2);
    EXPECT_EQ(pageTexts(dir / "a(拆分).pdf"), (std::vector<std::string>{"Page 2", "Page 3"}));
}

TEST_F(WindowTest, RenderIsThePendingCommandAfterItsButton)
{
    writeNumberedPdf(dir / "图.pdf", 4);
    click(renderButton, {path("图.pdf")});
    EXPECT_EQ(app.x, 3);
    EXPECT_EQ(logText(), "请选择文件\n\n请在下面输入要转换的始、末页\n");
    typePages("3", "4");
    ok();
    EXPECT_EQ(logText(), "请选择文件\n\n请在下面输入要转换的始、末页\n\n操作完成!\n");
    EXPECT_EQ(listFolder(dir.path()),
              (std::vector<std::string>{"图.pdf", "图第3页.png", "图第4页.png"}));
    EXPECT_EQ(readImage(dir / "图第3页.png").w, 1488);
}

TEST_F(WindowTest, FailedOneShotCommandsStopAfterTheirPrompts)
{
    writeNumberedPdf(dir / "a.pdf", 1);
    // Merge with the second chooser cancelled, text export of a broken file.
    writeFile(dir / "broken.pdf", "%PDF-1.7 nothing more");
    click(mergeButton, {path("a.pdf")});
    EXPECT_EQ(logText(), "请选择第一个文件\n\n请选择第二个文件\n\n");
    EXPECT_EQ(chooser.asked, 2);
    click(textButton, {path("broken.pdf")});
    EXPECT_EQ(logText(), "请选择文件\n\n");
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"a.pdf", "broken.pdf"}));
}

// A worker killed in the middle of images to PDF, while it reads an entry
// of 64 GiB of nothing: the window stays as it was, with only the
// description on standard error, and the next command works.
TEST_F(WindowTest, AWorkerThatDiesLeavesTheWindowAsItWas)
{
    writeNumberedPdf(dir / "a.pdf", 3);
    click(splitButton, {path("a.pdf")});
    typePages("1", "2");
    TempDir photos;
    writePng(photos / "1.png", 20, 10, 0xFF0000);
    click(imagesButton, {QString::fromStdString(photos.path())});
    const std::string earlier = readFile(photos / "Image.pdf");

    testing::internal::CaptureStderr();
    std::atomic<bool> killed = false;
    HeldWorker held(photos.path(), [&] { killed = kill(runningWorker(), SIGSEGV) == 0; });
    click(imagesButton, {QString::fromStdString(photos.path())});
    ASSERT_TRUE(held.held());
    ASSERT_TRUE(killed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "korvimo: 处理 " + photos.path() +
                  " 时文档引擎崩溃，命令没有完成：文件可能已损坏（信号 11，SIGSEGV）\n");
    EXPECT_EQ(logText(), usage + "\n\n请选择文件夹\n\n");
    EXPECT_EQ(listFolder(photos.path()), (std::vector<std::string>{"1.png", "Image.pdf", "z.pdf"}));
    EXPECT_EQ(readFile(photos / "Image.pdf"), earlier);
    EXPECT_EQ(app.x, 1);
    EXPECT_EQ(app.doc, dir / "a.pdf");

    ok();
    EXPECT_EQ(logText(),
              usage + "\n\n请选择文件夹\n\n\n操作完成，文件以保存在:\n" + dir / "a(拆分).pdf");
    EXPECT_EQ(pageTexts(dir / "a(拆分).pdf"), (std::vector<std::string>{"Page 1", "Page 2"}));
}

// What the user does while a command works acts neither then nor afterwards:
// a click on a button, keys typed into a page field, closing the window, a
// button pressed by assistive technology. The window takes the next input.
TEST_F(WindowTest, InputDuringACommandIsDropped)
{
    writeNumberedPdf(dir / "a.pdf", 3);
    click(splitButton, {path("a.pdf")});
    typePages("1", "2");
    TempDir photos;
    writePng(photos / "1.png", 20, 10, 0xFF0000);
    const std::string prompts = usage + "\n\n请选择文件夹\n\n";

    std::atomic<bool> done = false;
    HeldWorker held(photos.path(), [&] {
        QMetaObject::invokeMethod(
            qApp,
            [&] {
                QTest::mouseClick(button(splitButton), Qt::LeftButton);
                QTest::keyClicks(window.findChild<QLineEdit *>("v1"), "9");
                window.close();
                button(deleteButton)->click();
                done = true;
            },
            Qt::QueuedConnection);
        waitUntil([&] { return bool(done); });
    });
    testing::internal::CaptureStderr();
    click(imagesButton, {QString::fromStdString(photos.path())});
    ASSERT_TRUE(held.held());
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    QApplication::processEvents();

    EXPECT_TRUE(done);
    EXPECT_EQ(chooser.asked, 2);
    EXPECT_EQ(logText(), prompts);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.findChild<QLineEdit *>("v1")->text(), "1");
    EXPECT_EQ(app.x, 1);
    EXPECT_EQ(app.doc, dir / "a.pdf");

    ok();
    EXPECT_EQ(logText(), prompts + "\n操作完成，文件以保存在:\n" + dir / "a(拆分).pdf");
}

// While a worker works, the window paints what changed (the prompt appended
// before the worker started) and says busy to assistive technology; once
// the command has ended, it no longer does.
TEST_F(WindowTest, TheWindowRedrawsWhileAWorkerWorks)
{
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    TempDir photos;
    writePng(photos / "1.png", 20, 10, 0xFF0000);

    struct PaintWatch : QObject {
        QPlainTextEdit *log;
        QWidget *window;
        std::atomic<int> whileBusy = 0;
        bool saidBusy = false;
        bool showedPrompt = false;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Paint && QApplication::overrideCursor()) {
                ++whileBusy;
                saidBusy = QAccessible::queryAccessibleInterface(window)->state().busy;
                showedPrompt = log->toPlainText().endsWith("请选择文件夹\n\n");
            }
            return false;
        }
    } watch;
    watch.log = log();
    watch.window = &window;
    log()->viewport()->installEventFilter(&watch);

    HeldWorker held(photos.path(), [&] { waitUntil([&] { return watch.whileBusy > 0; }); });
    testing::internal::CaptureStderr();
    click(imagesButton, {QString::fromStdString(photos.path())});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(held.held());
    EXPECT_GT(watch.whileBusy, 0);
    EXPECT_TRUE(watch.saidBusy);
    EXPECT_TRUE(watch.showedPrompt);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(&window)->state().busy);
}

// The folders of the image kinds test, each chosen in the window: a page for
// every kind that is read, and nothing but the prompts for the others.
TEST_F(WindowTest, ImagesToPdfTakesEveryKindOfImage)
{
    const std::string prompts = usage + "\n\n请选择文件夹\n\n";
    for (const ImageKindCase &c : imageKindCases()) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        writeFile(folder / c.name, c.bytes);
        click(imagesButton, {QString::fromStdString(folder.path())});
        if (c.failure.empty()) {
            EXPECT_EQ(logText(), prompts + "\n操作完成，文件以保存在:\n" + folder / "Image.pdf");
            EXPECT_EQ(pageSizes(folder / "Image.pdf"), std::vector<Size>{c.size});
        } else {
            EXPECT_EQ(logText(), prompts);
            EXPECT_EQ(listFolder(folder.path()), std::vector<std::string>{c.name});
        }
    }
}

TEST_F(WindowTest, ACancelledFolderChooserTouchesNothing)
{
    click(imagesButton, {});
    EXPECT_EQ(logText(), usage + "\n\n请选择文件夹\n\n");
}

// The dialogs that the program really opens speak Chinese: every label and
// button in them, none left in Qt's English.
TEST(Choosers, SpeakChinese)
{
    PlatformChooser chooser;
    QWidget parent;
    const QStringList english = {"Look in:", "File &name:", "Files of type:", "&Open",
                                 "Open",     "Cancel",      "&Choose",        "Directory:"};
    for (auto choose : {&PlatformChooser::openPdf, &PlatformChooser::chooseFolder}) {
        QStringList texts;
        // Reads the dialog once it is open, then closes it as a cancel would.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            for (QLabel *label : dialog->findChildren<QLabel *>())
                if (label->isVisible() && !label->text().isEmpty())
                    texts << label->text();
            for (QPushButton *button : dialog->findChildren<QPushButton *>())
                if (button->isVisible())
                    texts << button->text();
            dialog->reject();
        });
        poll.start(10);
        EXPECT_EQ((chooser.*choose)(&parent), QString());
        EXPECT_GE(texts.size(), 4) << texts.join('|').toStdString();
        for (const QString &text : texts) {
            EXPECT_FALSE(english.contains(text)) << text.toStdString();
            EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](QChar c) {
                return c.script() == QChar::Script_Han;
            })) << text.toStdString();
        }
    }
}

// Qt's other texts in the window, those of the context menus of the log and
// of the page fields, are Chinese too.
TEST_F(WindowTest, ContextMenusSpeakChinese)
{
    std::unique_ptr<QMenu> menus[] = {
        std::unique_ptr<QMenu>(log()->createStandardContextMenu()),
        std::unique_ptr<QMenu>(window.findChild<QLineEdit *>("v1")->createStandardContextMenu())};
    for (const auto &menu : menus) {
        int texts = 0;
        for (QAction *action : menu->actions()) {
            if (action->isSeparator())
                continue;
            ++texts;
            const QString text = action->text();
            EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](QChar c) {
                return c.script() == QChar::Script_Han;
            })) << text.toStdString();
        }
        EXPECT_GE(texts, 5);
    }
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    if (!loadChineseTranslations()) {
        std::fputs("Qt's Chinese translations are not installed\n", stderr);
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
