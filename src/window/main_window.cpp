// Builds the window and runs OK. Every button runs its handler through one
// guard, so a failure is written to standard error and the window carries on.
#include "window/main_window.h"

#include "shared/failure.h"
#include "window/convert_handlers.h"
#include "window/page_handlers.h"
#include "window/page_field.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>

namespace {

const QColor blue("blue");       // #0000FF
const QColor skyBlue("skyblue"); // #87CEEB

// Runs a handler; a failure stops it and is reported on standard error only,
// on one line.
void guarded(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const Failure &failure) {
        std::fprintf(stderr, "korvimo: %s\n", failure.what());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "korvimo: %s\n", Failure(Failure::Kind::other, {}, e.what()).what());
    } catch (...) {
        std::fprintf(stderr, "korvimo: %s\n", Failure(Failure::Kind::other, {}, "原因不明").what());
    }
}

// Changes a copy of the widget's palette and sets it back, so the roles not listed keep their
// colours. The background must be filled explicitly because a plain QLabel otherwise lets its
// parent show through and the sky blue would not appear.
void paintBlueOnSkyBlue(QWidget *widget)
{
    QPalette palette = widget->palette();
    for (auto role : {QPalette::Window, QPalette::Button})
        palette.setColor(role, skyBlue);
    for (auto role : {QPalette::WindowText, QPalette::ButtonText})
        palette.setColor(role, blue);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

QLabel *colouredLabel(const QString &text)
{
    auto *label = new QLabel(text);
    paintBlueOnSkyBlue(label);
    return label;
}

// A button that runs `handler` when clicked, unless a command runs: a click
// from the mouse or keys is dropped then, but assistive technology can still
// press a button.
QPushButton *commandButton(const MainWindow &window, const QString &text,
                           std::function<void()> handler)
{
    auto *button = new QPushButton(text);
    paintBlueOnSkyBlue(button);
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, button,
                     [&window, handler = std::move(handler)] {
                         if (!window.busy())
                             guarded(handler);
                     });
    return button;
}

// What assistive technology reads of the window: Qt's own, and busy while a
// command runs.
class AccessibleWindow : public QAccessibleWidget
{
  public:
    explicit AccessibleWindow(MainWindow *window) : QAccessibleWidget(window) {}
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.busy = static_cast<const MainWindow *>(widget())->busy();
        return state;
    }
};

QAccessibleInterface *accessibleWindow(const QString &, QObject *object)
{
    auto *window = dynamic_cast<MainWindow *>(object);
    return window ? new AccessibleWindow(window) : nullptr;
}

// A font for the log that holds Chinese as well as Latin letters, so that
// every line of the log has the same height whatever it holds.
QFont logFont()
{
    QFont font = QApplication::font();
    // The preferred families are tried in order and the first one installed wins. Failing those,
    // any family with simplified Chinese will do, and without one the application's own font
    // stays.
    const QStringList chinese = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    for (const QString &preferred : {QStringLiteral("Noto Sans CJK SC"),
                                     QStringLiteral("WenQuanYi Micro Hei"),
                                     QStringLiteral("Droid Sans Fallback")}) {
        if (chinese.contains(preferred)) {
            font.setFamily(preferred);
            return font;
        }
    }
    if (!chinese.isEmpty())
        font.setFamily(chinese.first());
    return font;
}

// The height of one line of the log holding Latin and Chinese text.
qreal lineHeight(const QFont &font)
{
    QTextLayout layout(QStringLiteral("Korvimo 文档拆分 0"), font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // A width far beyond the text keeps it all on one line, whose height then covers the tallest
    // font used in it, including one that Qt substitutes for missing characters.
    line.setLineWidth(1e6);
    layout.endLayout();
    return line.height();
}

// The log: 28 characters wide, 12 lines tall, wrapping at any character,
// with no scroll bars and no undo.
QPlainTextEdit *newLog()
{
    auto *log = new QPlainTextEdit;
    log->setObjectName(QStringLiteral("log"));
    log->setFont(logFont());
    log->setWordWrapMode(QTextOption::WrapAnywhere);
    log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log->setUndoRedoEnabled(false);
    // The font must be set before this, since the size comes from its metrics. With digits 8
    // pixels wide, a margin of 4 and a frame of 1, the width is 28 * 8 + 8 + 1 = 233, plus 2 for
    // the frame: 235. The spare pixel keeps rounding from pushing the 28th digit onto the next
    // line.
    const QFontMetricsF metrics(log->font());
    const qreal margin = log->document()->documentMargin();
    const int frame = log->frameWidth();
    const int width = int(std::ceil(28 * metrics.horizontalAdvance(QLatin1Char('0')) +
                                    2 * margin + 1)) + 2 * frame;
    const int height = int(std::ceil(12 * lineHeight(log->font()) + 2 * margin)) + 2 * frame;
    log->setFixedSize(width, height);
    return log;
}

QLineEdit *newPageField(const char *name)
{
    auto *field = new QLineEdit;
    field->setObjectName(QLatin1String(name));
    const QFontMetrics metrics(field->font());
    // 10 characters and the frame and text margins that QLineEdit adds.
    QStyleOptionFrame option;
    // The style works out the frame from the field's own state and font. With digits 8 pixels wide
    // the content is 10 * 8 + 4 = 84 pixels, and the style adds its borders to that. Only the
    // width is fixed; the height stays the field's own.
    option.initFrom(field);
    const QSize content(10 * metrics.horizontalAdvance(QLatin1Char('0')) + 4,
                        metrics.height());
    field->setFixedWidth(
        field->style()->sizeFromContents(QStyle::CT_LineEdit, &option, content, field).width());
    return field;
}

} // namespace

QString PlatformChooser::openPdf(QWidget *parent)
{
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QStringLiteral("PDF (*.pdf)"));
    dialog.setDefaultSuffix(QStringLiteral("pdf"));
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles().value(0);
}

QString PlatformChooser::chooseFolder(QWidget *parent)
{
    return QFileDialog::getExistingDirectory(parent);
}

MainWindow::MainWindow(App &app, Chooser &chooser, QWidget *parent)
    : QWidget(parent), app_(app), chooser_(chooser)
{
    app_.window = this;
    [[maybe_unused]] static const bool accessible =
        (QAccessible::installFactory(accessibleWindow), true);
    // The first command's worker loads while the user chooses its file.
    engine_.prepare();
    setWindowTitle(QStringLiteral("Korvimo"));

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(10, 10, 10, 10);
    root->setSpacing(20);
    root->setSizeConstraint(QLayout::SetFixedSize);

    auto *frame = new QWidget;
    auto *upper = new QVBoxLayout(frame);
    upper->setContentsMargins(0, 0, 0, 0);
    upper->addWidget(colouredLabel(QStringLiteral("  Korvimo ")), 0, Qt::AlignHCenter);
    text_ = newLog();
    upper->addWidget(text_, 0, Qt::AlignHCenter);
    upper->addWidget(new QLabel(QStringLiteral("新文件保存在所选文件的旁边，出错时原因见终端输出")),
                     0, Qt::AlignHCenter);
    auto button = [this](const QString &text, std::function<void()> handler) {
        return commandButton(*this, text, std::move(handler));
    };
    auto *pageRow = new QHBoxLayout;
    pageRow->addWidget(colouredLabel(QStringLiteral(" 起始页: ")));
    v1_ = newPageField("v1");
    pageRow->addWidget(v1_);
    pageRow->addWidget(colouredLabel(QStringLiteral(" 终止页: ")));
    v2_ = newPageField("v2");
    pageRow->addWidget(v2_);
    pageRow->addWidget(button(QStringLiteral("  确定  "), [this] { app_.enter(); }));
    pageRow->addStretch();
    upper->addLayout(pageRow);
    root->addWidget(frame, 0, Qt::AlignHCenter);

    auto *frame1 = new QWidget;
    auto *lower = new QHBoxLayout(frame1);
    lower->setContentsMargins(0, 0, 0, 0);
    lower->addWidget(button(QStringLiteral("  文档拆分  "), [this] { app_.splits(); }));
    lower->addWidget(button(QStringLiteral("  文档合并  "), [this] { merges(*this); }));
    lower->addWidget(button(QStringLiteral("  删除页面  "), [this] { app_.deletes(); }));
    lower->addWidget(button(QStringLiteral("PDF转word"), [this] { PDF2word(*this); }));
    lower->addWidget(button(QStringLiteral(" PDF转图片 "), [this] { app_.PDF2Pic(); }));
    lower->addWidget(button(QStringLiteral(" 图片转PDF "), [this] { Pic2PDF(*this); }));
    lower->addStretch();
    root->addWidget(frame1, 0, Qt::AlignHCenter);
}

void MainWindow::load() { text_->clear(); }

void MainWindow::append(const std::string &text)
{
    // Insert through a copy of the log's cursor: the log's own cursor moves
    // behind the text with it, but the view is not scrolled.
    QTextCursor cursor = text_->textCursor();
    // The insertion point is wherever the log's cursor stands, so a click into the log moves the
    // place where the next text goes.
    cursor.insertText(QString::fromStdString(text));
}

std::string MainWindow::choosePdf() { return chooser_.openPdf(this).toStdString(); }

std::string MainWindow::chooseFolder() { return chooser_.chooseFolder(this).toStdString(); }

QString MainWindow::firstPageText() const { return v1_->text(); }

QString MainWindow::lastPageText() const { return v2_->text(); }

std::string MainWindow::run(const Request &request)
{
    return waiter_.run(*this, [&] { return engine_.run(request); });
}

void App::choosePending(int code, const std::string &rangePrompt)
{
    window->load();
    x = code;
    window->append("请选择文件\n");
    // A cancelled chooser replaces the earlier document with "", which still counts as a chosen
    // one in enter().
    doc = window->choosePdf();
    window->append(rangePrompt);
}

void App::enter()
{
    const std::optional<int> first = parsePageField(window->firstPageText());
    if (!first)
        throw Failure(Failure::Kind::firstPage);
    const std::optional<int> last = parsePageField(window->lastPageText());
    if (!last)
        throw Failure(Failure::Kind::lastPage);
    if (!doc)
        throw Failure(Failure::Kind::noDocument);
    const char *const operations[] = {"split", "delete", "PDF_Pic"};
    if (x < 1 || x > 3)
        return;
    window->append(window->run({operations[x - 1], {*doc}, *first, *last}));
}
