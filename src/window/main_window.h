// The main window: the log, the two page fields, OK, the six command buttons,
// the file and folder choosers, and the controller App that holds the
// pending page-range command.
#pragma once

#include "window/busy.h"
#include "worker/engine.h"

#include <QString>
#include <QWidget>

#include <optional>
#include <string>

class QLineEdit;
class QPlainTextEdit;
class MainWindow;

// Where the handlers get their paths from. The program uses the platform's
// dialogs; tests script the answers. Both return "" when the user cancels.
class Chooser {
public:
    virtual ~Chooser() = default;
    // An existing PDF file, through an open-file dialog filtered to PDF.
    virtual QString openPdf(QWidget *parent) = 0;
    virtual QString chooseFolder(QWidget *parent) = 0;
};

class PlatformChooser : public Chooser {
public:
    QString openPdf(QWidget *parent) override;
    QString chooseFolder(QWidget *parent) override;
};

// The controller: the pending page-range command and the handlers that set
// and run it.
class App {
public:
    // The pending command: 1 split, 2 delete pages, 3 render pages to PNG.
    int x = 1;
    // The document chosen for it (UTF-8); none until a page-range command
    // has asked for one, "" after a cancelled chooser.
    std::optional<std::string> doc;
    MainWindow *window = nullptr;

    void splits();  // pages/page_handlers.cpp
    void deletes(); // pages/page_handlers.cpp
    void PDF2Pic(); // convert/convert_handlers.cpp
    void enter();   // OK: runs the pending command on the page fields' numbers

    // What every page-range button does: clears the log, makes `code` the
    // pending command, asks for its document and then for the page range.
    void choosePending(int code, const std::string &rangePrompt);
};

class MainWindow : public QWidget {
public:
    MainWindow(App &app, Chooser &chooser, QWidget *parent = nullptr);

    // Clears the log.
    void load();
    // Inserts UTF-8 text at the log's insertion cursor; the view stays put.
    void append(const std::string &text);
    // The chosen path as UTF-8, "" if cancelled.
    std::string choosePdf();
    std::string chooseFolder();
    QString firstPageText() const;
    QString lastPageText() const;
    // Runs a command in a worker process and waits for it, busy: redrawing,
    // taking no input (see Waiter); returns its completion message (see
    // Engine).
    std::string run(const Request &request);
    // Whether a command runs.
    bool busy() const { return waiter_.busy(); }

private:
    App &app_;
    Chooser &chooser_;
    Engine engine_;
    // After the engine: its thread, which starts workers, ends first.
    Waiter waiter_;
    QPlainTextEdit *text_;
    QLineEdit *v1_;
    QLineEdit *v2_;
};
