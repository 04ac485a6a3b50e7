// ConvertOmvS: the desktop front-end. Starts the engine through the main window and runs until
// the window is closed. Words: --work-dir DIR (the engine's work folder), --lang en|zh (the
// interface language; the system locale otherwise), SHCR (a "+" in the title).
#include <QApplication>

#include "CConvertOmvDlg.h"
#include "FrontendHooks.h"
#include "FrontendPaths.h"
#include "Translations.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("convertomv"));
    QApplication::setApplicationName(frontend::ApplicationName());
    QApplication::setApplicationDisplayName(frontend::ApplicationName());
    QApplication::setDesktopFileName(QStringLiteral("ConvertOmvS"));
    const QStringList arguments = QApplication::arguments();
    QString language;
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--work-dir")) frontend::SetWorkFolderOverride(arguments[i + 1]);
        if (arguments[i] == QLatin1String("--lang")) language = arguments[i + 1];
    }
    frontend::InstallTranslations(frontend::ChooseLanguage(language));
    const bool titlePlus = HasTitlePlusWord(arguments);
    CConvertOmvDlg dialog(titlePlus);
    dialog.show();
    return app.exec();
}
