/*
 * Keeps the current interface language and the two Qt translators that belong to it.
 * InstallTranslations replaces both translators and may be called again to switch language; it
 * needs the application object to exist. SetCurrentLanguage changes only the remembered value.
 */
#include "Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <atomic>

namespace frontend {
namespace {

// Atomic, so a thread can read the language while another sets it.
std::atomic<omvmsg::Language> g_language{omvmsg::Language::Chinese};

}  // namespace

omvmsg::Language ChooseLanguage(const QString& word) {
    if (word == QLatin1String("en")) return omvmsg::Language::English;
    if (word == QLatin1String("zh")) return omvmsg::Language::Chinese;
    return QLocale::system().language() == QLocale::Chinese ? omvmsg::Language::Chinese : omvmsg::Language::English;
}

void InstallTranslations(omvmsg::Language language) {
    g_language = language;
    // The page texts are written in Chinese; English comes from the front-end's catalogue.
    const QLocale locale(language == omvmsg::Language::English ? QStringLiteral("en") : QStringLiteral("zh_CN"));
    QLocale::setDefault(locale);
    static QTranslator* own = nullptr;
    static QTranslator* qt = nullptr;
    // The old translators are taken out of the application before deletion, so a repeated call
    // doesn't stack catalogues.
    for (QTranslator** translator : {&own, &qt}) {
        if (*translator) {
            QCoreApplication::removeTranslator(*translator);
            delete *translator;
            *translator = nullptr;
        }
    }
    if (language == omvmsg::Language::English) {
        own = new QTranslator;
        // If the catalogue fails to load, it isn't installed and the page texts stay Chinese.
        if (own->load(QStringLiteral(":/i18n/convertomvs_en.qm"))) QCoreApplication::installTranslator(own);
    }
    // Qt's own dialogs (file dialogs, message box buttons) from the system's Qt translations.
    qt = new QTranslator;
    if (qt->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt);
}

omvmsg::Language CurrentLanguage() { return g_language.load(); }

void SetCurrentLanguage(omvmsg::Language language) { g_language = language; }

}  // namespace frontend
