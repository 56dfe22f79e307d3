#include "window/language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <utility>

void chooseChineseMessages()
{
    setenv("LANGUAGE", "zh_CN", 1);
    const char *locale = std::setlocale(LC_ALL, "");
    const char *messages = locale ? std::setlocale(LC_MESSAGES, nullptr) : nullptr;
    if (messages && std::strcmp(messages, "C") != 0 && std::strcmp(messages, "POSIX") != 0)
        return;
    // A locale that this system lacks leaves every category C: all of them become C.UTF-8.
    // Otherwise only the messages' locale changes, through LC_ALL if that is what set it.
    const char *all = std::getenv("LC_ALL");
    setenv(!locale || (all && *all) ? "LC_ALL" : "LC_MESSAGES", "C.UTF-8", 1);
    std::setlocale(LC_ALL, "");
}

namespace
{

// What Qt's Chinese catalogue lacks: Qt 6 moved the file dialog's type names
// to a class of their own, whose texts it does not translate yet.
class CatalogueGaps : public QTranslator
{
  public:
    using QTranslator::QTranslator;
    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *source, const char *, int) const override
    {
        if (std::strcmp(context, "QAbstractFileIconProvider") != 0)
            return {};
        for (auto [english, chinese] : {std::pair{"Folder", "文件夹"}, std::pair{"Drive", "驱动器"},
                                        std::pair{"File", "文件"}})
            if (std::strcmp(source, english) == 0)
                return QString::fromUtf8(chinese);
        return {};
    }
};

} // namespace

bool loadChineseTranslations()
{
    const QLocale chinese(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    QLocale::setDefault(chinese);
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator) &&
           QCoreApplication::installTranslator(new CatalogueGaps(QCoreApplication::instance()));
}
