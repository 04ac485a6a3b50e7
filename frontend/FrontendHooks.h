// Everything the front-end asks of the outside world goes through here, so tests can answer in
// place of the user (message boxes, file and folder dialogs), drive the millisecond clock and
// record which engine export a page calls.
#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

#include "ConvertOmvLib.h"

class QWidget;

namespace frontend {

// One file dialog as a page asks for it. `filter` is in the "text|patterns|...||" form the pages
// keep; QtFileFilter turns it into Qt's syntax. `defaultExtension` is given as "*.omb".
struct FileDialogRequest {
    bool save = false;
    QString filter;
    QString defaultExtension;
    QString initialName;
    // Where the dialog opens when `initialName` names no folder (the last one used for the kind).
    QString folder;
};

struct FrontendHooks {
    // Shows `text` in a modal box with an OK button and the application's name as caption.
    std::function<void(QWidget* parent, const QString& text)> showMessage;
    // Returns the chosen full path, or nothing when the user cancelled.
    std::function<std::optional<QString>(QWidget* parent, const FileDialogRequest& request)> chooseFile;
    // Returns the chosen folder, or nothing when the user cancelled; the dialog opens in `start`.
    std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& start)> chooseFolder;
    // Milliseconds of a monotonic clock.
    std::function<qint64()> clockMs;
    // Shows a folder in the desktop's file manager.
    std::function<void(const QString& folder)> openFolder;
    // Closing while a job runs: true to abort the job and close, false to go on.
    std::function<bool(QWidget* parent)> confirmAbortAndClose;
};

// The hooks in use; they start as the real dialogs and the real clock.
FrontendHooks& Hooks();
// Puts the real dialogs and clock back.
void ResetHooks();

// The engine exports the front-end calls. They start as the library's functions.
struct EngineApi {
    decltype(&::InitConvertOMV) InitConvertOMV;
    decltype(&::UnInitConvertOMV) UnInitConvertOMV;
    decltype(&::CancelCurConvert) CancelCurConvert;
    decltype(&::ConvertOMV) ConvertOMV;
    decltype(&::ConvertOMV180) ConvertOMV180;
    decltype(&::ConvertOMV_3D2S) ConvertOMV_3D2S;
    decltype(&::AddAudioData) AddAudioData;
    decltype(&::AddSubTitlesData) AddSubTitlesData;
    decltype(&::ConvToHttpCdnFile) ConvToHttpCdnFile;
    decltype(&::CreateOMVStaticImage) CreateOMVStaticImage;
};
EngineApi& Engine();
void ResetEngineApi();

// The application's name, the caption of every message box.
QString ApplicationName();

// Shows a message box through the hook.
void ShowAppMessage(QWidget* parent, const QString& text);
// Opens a folder through the hook.
void OpenFolder(const QString& folder);
// Runs a file dialog through the hook.
std::optional<QString> ChooseFile(QWidget* parent, const FileDialogRequest& request);

// "Desc(*.a;*.b)|*.a;*.b|All(*.*)|*.*||" becomes "Desc(*.a;*.b) (*.a *.b);;All(*.*) (*)".
QString QtFileFilter(const QString& pageFilter);

// File names cross the exports as UTF-8.
QByteArray ToEnginePath(const QString& path);

// Paths longer than this many UTF-16 units are refused by the file dialogs of every page.
inline constexpr int kMaxPathUnits = 500;
inline const char* const kPathTooLongText =
    QT_TRANSLATE_NOOP("FrontendHooks", "文件名（含路径）的总字符数太长，请换个文件路径！");
// kPathTooLongText in the interface language.
QString PathTooLongText();

}  // namespace frontend
