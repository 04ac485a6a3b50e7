/*
 * Routes dialogs, the clock, folder opening and engine calls through two replaceable tables.
 * Hooks() and Engine() each create their table on first use, filled with the real functions, and
 * return a reference, so an assignment through it takes effect for all later callers. The reset
 * functions overwrite the contents and keep the same object. Wrappers such as ShowAppMessage and
 * ChooseFile test a hook before calling it, so an empty one means no action or a cancelled choice.
 */
#include "FrontendHooks.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>


namespace frontend {
namespace {

void RealShowMessage(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Warning, ApplicationName(), text, QMessageBox::Ok, parent);
    box.exec();
}

// A cancelled dialog and an empty selection both come back as no value, so callers need a single
// test.
std::optional<QString> RealChooseFile(QWidget* parent, const FileDialogRequest& request) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(request.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setNameFilter(QtFileFilter(request.filter));
    QString suffix = request.defaultExtension;
    // Qt expects the bare suffix, so "*.omb" becomes "omb"; it is appended when the user types a
    // name without one.
    suffix.remove(QStringLiteral("*."));
    dialog.setDefaultSuffix(suffix);
    // The initial name is either a full path or a bare file title.
    const QFileInfo initial(request.initialName);
    // A full path brings its own folder and takes precedence over request.folder, which is used
    // only with a bare name.
    if (initial.isAbsolute()) {
        dialog.setDirectory(initial.absolutePath());
        dialog.selectFile(initial.fileName());
    } else {
        if (!request.folder.isEmpty()) dialog.setDirectory(request.folder);
        dialog.selectFile(request.initialName);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first();
}

std::optional<QString> RealChooseFolder(QWidget* parent, const QString& title, const QString& start) {
    const QString folder = QFileDialog::getExistingDirectory(parent, title, start);
    if (folder.isEmpty()) return std::nullopt;
    return folder;
}

qint64 RealClock() {
    // Started by the first call, so readings count from that moment and only differences between
    // them mean anything.
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

void RealOpenFolder(const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }

bool RealConfirmAbortAndClose(QWidget* parent) {
    QMessageBox box(QMessageBox::Question, ApplicationName(),
                    QCoreApplication::translate("CConvertOmvDlg", "转化正在进行。要放弃转化并关闭窗口吗？"),
                    QMessageBox::NoButton, parent);
    QPushButton* keep = box.addButton(QCoreApplication::translate("CConvertOmvDlg", "继续转化"), QMessageBox::RejectRole);
    QPushButton* close = box.addButton(QCoreApplication::translate("CConvertOmvDlg", "放弃并关闭"), QMessageBox::AcceptRole);
    // Enter therefore continues the job. Only a click on the other button returns true; dismissing
    // the box in another way counts as going on.
    box.setDefaultButton(keep);
    box.exec();
    return box.clickedButton() == close;
}

FrontendHooks RealHooks() {
    // Filled by position, so the order must match the fields of FrontendHooks.
    return FrontendHooks{RealShowMessage, RealChooseFile, RealChooseFolder, RealClock, RealOpenFolder,
                         RealConfirmAbortAndClose};
}

EngineApi RealEngine() {
    // Also positional: the order must follow EngineApi, and the compiler would not notice two
    // swapped functions of the same type.
    return EngineApi{&::InitConvertOMV,  &::UnInitConvertOMV, &::CancelCurConvert,  &::ConvertOMV,
                     &::ConvertOMV180,   &::ConvertOMV_3D2S,  &::AddAudioData,      &::AddSubTitlesData,
                     &::ConvToHttpCdnFile,
                     &::CreateOMVStaticImage};
}

}  // namespace

FrontendHooks& Hooks() {
    static FrontendHooks hooks = RealHooks();
    return hooks;
}

void ResetHooks() { Hooks() = RealHooks(); }

EngineApi& Engine() {
    static EngineApi api = RealEngine();
    return api;
}

void ResetEngineApi() { Engine() = RealEngine(); }

QString ApplicationName() { return QStringLiteral("ConvertOmvS"); }

QString PathTooLongText() { return QCoreApplication::translate("FrontendHooks", kPathTooLongText); }

void OpenFolder(const QString& folder) {
    // Calling an empty std::function throws std::bad_function_call, hence the test here and in the
    // wrappers below.
    if (Hooks().openFolder) Hooks().openFolder(folder);
}

void ShowAppMessage(QWidget* parent, const QString& text) {
    if (Hooks().showMessage) Hooks().showMessage(parent, text);
}

std::optional<QString> ChooseFile(QWidget* parent, const FileDialogRequest& request) {
    if (!Hooks().chooseFile) return std::nullopt;
    return Hooks().chooseFile(parent, request);
}

QString QtFileFilter(const QString& pageFilter) {
    const QStringList parts = pageFilter.split(QLatin1Char('|'));
    QStringList filters;
    // Walks the text in pairs of description and patterns. "A|*.a||" splits into "A", "*.a" and
    // two empty parts: the first pair becomes "A (*.a)" and the empty description ends the loop. A
    // last part without a partner is ignored.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty()) break;
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& pattern : patterns) {
            // In Qt "*.*" would match only names containing a dot, whereas "*" also shows files
            // without a suffix.
            if (pattern == QStringLiteral("*.*")) pattern = QStringLiteral("*");
        }
        filters << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return filters.join(QStringLiteral(";;"));
}

QByteArray ToEnginePath(const QString& path) { return path.toUtf8(); }

}  // namespace frontend
