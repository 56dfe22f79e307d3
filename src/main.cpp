// Korvimo: everyday chores on PDF files from one window.
#include "window/language.h"
#include "window/main_window.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

// Qt aborts with a long message when there is no display; say it plainly.
static bool haveDisplay()
{
#if defined(__linux__)
    return std::getenv("QT_QPA_PLATFORM") || std::getenv("DISPLAY") ||
           std::getenv("WAYLAND_DISPLAY");
#else
    return true;
#endif
}

int main(int argc, char *argv[])
{
    App app;
    if (!haveDisplay()) {
        std::fputs("Korvimo needs a graphical desktop, but no display was found.\n", stderr);
        return 1;
    }
    chooseChineseMessages();
    QApplication application(argc, argv);
    // Desktops find the program's menu entry and icon by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.korvimo.Korvimo"));
    if (!loadChineseTranslations())
        std::fputs("korvimo: Qt's Chinese translations (qt6-translations-l10n) are missing: "
                   "the file dialogs speak English\n",
                   stderr);
    PlatformChooser chooser;
    MainWindow root(app, chooser);
    root.show();
    return application.exec();
}
