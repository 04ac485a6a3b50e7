/*
 * Keeps the state that engine callbacks write and the interface reads: progress, pending message
 * text and the main dialog pointer. Progress and messages are guarded by FrontendLock, which their
 * accessors do not take themselves, while the pointer and the log flag are atomic. Messages go to
 * the log in full and to the pending text only in their displayable form. DescribeProgress uses
 * none of this state and turns the stage numbers into text and bar values.
 */
#include "FrontendState.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <atomic>

#include "FrontendHooks.h"
#include "FrontendPaths.h"
#include "Translations.h"

namespace frontend {
namespace {

std::atomic<CConvertOmvDlg*> g_mainDialog{nullptr};
std::atomic<bool> g_logBegun{false};

QString Tr(const char* text) { return QCoreApplication::translate("FrontendState", text); }

}  // namespace

std::mutex& FrontendLock() {
    static std::mutex lock;
    return lock;
}

ProgressState& Progress() {
    static ProgressState state = [] {
        ProgressState s;
        // Starts at the current time, so the age of the state is not measured from zero.
        s.iUpdateTick = Hooks().clockMs ? Hooks().clockMs() : 0;
        return s;
    }();
    return state;
}

QString& PendingMessages() {
    static QString pending;
    return pending;
}

CConvertOmvDlg* MainDialog() { return g_mainDialog.load(); }
void SetMainDialog(CConvertOmvDlg* dialog) { g_mainDialog.store(dialog); }

// Returns the finished stages 6 and 7 to 0 once they have been shown long enough. The caller must
// hold FrontendLock, as this reads and changes the shared state without locking.
void ExpireFinishedStage() {
    ProgressState& state = Progress();
    if ((state.iStage == 6 || state.iStage == 7) && Hooks().clockMs() - state.iUpdateTick > kFinishedStageShownMs) {
        state.iStage = 0;
    }
}

void OnEngineMessage(const char* text) {
    if (!text) return;
    const QString message = QString::fromUtf8(text);
    // The log keeps every line as the engine posted it; people see the catalogue's text in the
    // interface language, and internal diagnostics not at all.
    LogMessage(message);
    const std::string shown = omvmsg::ShowEngineMessage(text, CurrentLanguage());
    if (shown.empty()) return;
    std::lock_guard<std::mutex> guard(FrontendLock());
    // Appended, so messages arriving in quick succession all survive.
    PendingMessages() += QString::fromStdString(shown);
}

void OnEngineProgress(int current, int total, int stage) {
    if (!MainDialog()) return;
    // The clock is a replaceable hook, so it is called before the lock is taken, and the lock
    // covers just the four assignments that must change together.
    const qint64 now = Hooks().clockMs();
    std::lock_guard<std::mutex> guard(FrontendLock());
    ProgressState& state = Progress();
    state.iStage = stage;
    state.iCurrent = current;
    state.iTotal = total;
    state.iUpdateTick = now;
}

void LogMessage(const QString& text) {
    // The exchange lets just one caller start the log, even with several threads. It empties the
    // old file and writes the UTF-16 little-endian byte order mark; later calls only append.
    if (!g_logBegun.exchange(true)) {
        QDir().mkpath(LogFolder());
        QFile log(LogFilePath());
        if (log.open(QIODevice::WriteOnly | QIODevice::Truncate)) log.write("\xFF\xFE", 2);
    }
    // An overlong message is left out whole, not shortened.
    if (text.size() > kMaxLoggedUnits) return;
    QByteArray bytes;
    bytes.reserve((text.size() + 2) * 2);
    // Writes the low byte first to match the mark, on any machine: 'A' becomes 41 00.
    auto append = [&bytes](char16_t unit) {
        bytes.append(static_cast<char>(unit & 0xFF));
        bytes.append(static_cast<char>(unit >> 8));
    };
    for (QChar c : text) append(c.unicode());
    append(u'\r');
    append(u'\n');
    QFile log(LogFilePath());
    if (log.open(QIODevice::WriteOnly | QIODevice::Append)) log.write(bytes);
}

// Does not touch the file itself; the next LogMessage empties it and writes the mark again.
void RestartMessageLog() { g_logBegun.store(false); }

ProgressDisplay DescribeProgress(int stage, int current, int total, bool cancelled) {
    const char* format = nullptr;
    switch (stage) {
        case 1: format = QT_TRANSLATE_NOOP("FrontendState", "  预处理     %6d / %6d"); break;
        case 2: format = QT_TRANSLATE_NOOP("FrontendState", "视频转化     %6d / %6d"); break;
        case 3: format = QT_TRANSLATE_NOOP("FrontendState", "音频转化     %6d / %6d"); break;
        case 4: format = QT_TRANSLATE_NOOP("FrontendState", "字幕转化     %6d / %6d"); break;
        case 5: format = QT_TRANSLATE_NOOP("FrontendState", "文件保存      %6d / %6d"); break;
        case 8: format = QT_TRANSLATE_NOOP("FrontendState", "建映射表(仅第一次需要)     %6d / %6d"); break;
        case 9: format = QT_TRANSLATE_NOOP("FrontendState", "转化全景图     %6d / %6d"); break;
        case 6: return {QCoreApplication::translate("FrontendState", "OMB文件转化成功并保存！"), 100, 100};
        case 7:
            return {cancelled ? QCoreApplication::translate("FrontendState", "OMB文件转化已取消！")
                              : QCoreApplication::translate("FrontendState", "OMB文件转化失败！"),
                    100, 100};
        // An unknown or idle stage gives no text and an empty bar, 0 of 100.
        default: return {QString(), 100, 0};
    }
    // The text shows current before total, but the result holds total first: stage 2 at 30 of 120
    // gives a text with 30 / 120, then 120 and 30. Translations must keep both integer
    // placeholders in this order.
    return {QString::asprintf(Tr(format).toUtf8().constData(), current, total).left(1024), total, current};
}

}  // namespace frontend
