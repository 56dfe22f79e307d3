// Korvimo: everyday chores on PDF files from one window.
#include "shared/failure.h"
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
        const Failure failure(Failure::Kind::noDisplay, {}, "没有 DISPLAY，也没有 WAYLAND_DISPLAY");
        std::fprintf(stderr, "korvimo: %s\n", failure.what());
        return 1;
    }
    chooseChineseMessages();
    QApplication application(argc, argv);
    // Desktops find the program's menu entry and icon by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.korvimo.Korvimo"));
    if (!loadChineseTranslations())
        std::fputs("korvimo: 找不到 Qt 的中文翻译，文件对话框将显示英文：请安装 "
                   "qt6-translations-l10n\n",
                   stderr);
    PlatformChooser chooser;
    MainWindow root(app, chooser);
    root.show();
    return application.exec();
}
