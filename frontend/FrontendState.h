// The state the engine's threads share with the user-interface thread: the last progress
// report, the messages waiting for the next display, the message log, and the two callbacks
// that fill them.
#pragma once

#include <QString>
#include <QtGlobal>

#include <mutex>

class CConvertOmvDlg;

namespace frontend {

// The last progress report. Stage 0 means idle; the engine never sends it.
struct ProgressState {
    int iStage = 0;
    int iCurrent = 0;
    int iTotal = 1;
    qint64 iUpdateTick = 0;  // clock of the last report, in milliseconds
};

// A finished stage (6 or 7) is shown this long after the last report, then the display goes idle.
inline constexpr qint64 kFinishedStageShownMs = 4000;

// The one lock over the pending messages and the progress fields.
std::mutex& FrontendLock();
// Guarded by FrontendLock().
ProgressState& Progress();
QString& PendingMessages();

// The main window the callbacks and pages reach; null while none exists.
CConvertOmvDlg* MainDialog();
void SetMainDialog(CConvertOmvDlg* dialog);

// Sets the stage back to idle when a finished stage has been shown long enough. The caller
// holds FrontendLock().
void ExpireFinishedStage();

// The message callback given to InitConvertOMV (engine message thread).
void OnEngineMessage(const char* text);
// The progress callback given to every job export (engine progress thread).
void OnEngineProgress(int current, int total, int stage);

// Message log "log_OK_M.log" in the user's state folder (FrontendPaths.h): UTF-16 LE with a byte-order mark, truncated
// by the first message of a run; each message followed by CR LF; messages longer than
// kMaxLoggedUnits are left out.
inline constexpr const char* kLogFileName = "log_OK_M.log";
inline constexpr int kMaxLoggedUnits = 2000;
void LogMessage(const QString& text);
// Lets the next message begin a new log, as at the start of a run.
void RestartMessageLog();

// Stages that mean a job is running.
inline bool IsRunningStage(int stage) { return (stage >= 1 && stage <= 5) || stage >= 8; }
inline bool IsFinishedOrIdleStage(int stage) { return stage == 0 || stage == 6 || stage == 7; }

// What the progress line and bar show for one stage.
struct ProgressDisplay {
    QString text;
    int maximum = 100;
    int position = 0;
};
// `cancelled`: the user's Abort ended the job, so code 7 reads as cancelled, not failed.
ProgressDisplay DescribeProgress(int stage, int current, int total, bool cancelled = false);

}  // namespace frontend
