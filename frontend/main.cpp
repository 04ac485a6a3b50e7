// ConvertOmvS: the desktop front-end. Starts the engine through the main window and runs until
// the window is closed.
#include <QApplication>

#include "CConvertOmvDlg.h"
#include "FrontendHooks.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(frontend::ApplicationName());
    QApplication::setApplicationDisplayName(frontend::ApplicationName());
    QApplication::setDesktopFileName(QStringLiteral("ConvertOmvS"));
    const bool titlePlus = HasTitlePlusWord(QApplication::arguments());
    CConvertOmvDlg dialog(titlePlus);
    dialog.show();
    return app.exec();
}
