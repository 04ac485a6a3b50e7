// The main window: nine tabs with one page each, the periodic display of the engine's progress
// and messages on the visible page, locking every page while a job runs, and the engine's
// start and shut-down.
#pragma once

#include <QDateTime>
#include <QPen>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>

#include "ProgressEstimate.h"

class CPageBase;
class QTabBar;
class QTimer;

namespace frontend {

// What a page asked the engine to do, for the result row once the engine reports the end.
enum class JobKind { Video, Audio, Subtitles, Cdn, Panorama };
struct JobRequest {
    JobKind kind = JobKind::Video;
    QString output;       // container written or changed; the CDN job's source container
    QStringList targets;  // panorama targets, in order
};

}  // namespace frontend

inline constexpr int kMainClientWidth = 1240;
// Fits a 1366 x 768 screen with its title bar and a panel.
inline constexpr int kMainClientHeight = 700;
inline constexpr int kTabCount = 9;
inline constexpr int IDC_TABS = 1000;
// Timer 1 shows the messages (and the progress); timer 2 only the progress.
inline constexpr int kDisplayTimer = 1;
inline constexpr int kProgressTimer = 2;
inline constexpr int kDisplayTimerMs = 2000;
inline constexpr int kProgressTimerMs = 300;
// After a job, the engine's tables are kept this long for a next job, then released.
inline constexpr int kIdleReleaseMs = 60000;

// "-SHCR" or "SHCR" among the command-line words, in any letter case.
bool HasTitlePlusWord(const QStringList& arguments);
// "ConvertOmv 1.15BS", then "+" and two blanks or three blanks, then the web address.
QString MainWindowTitle(bool titlePlus);

class CConvertOmvDlg : public QWidget {
    Q_OBJECT

public:
    explicit CConvertOmvDlg(bool titlePlus = false, QWidget* parent = nullptr);
    ~CConvertOmvDlg() override;

    // The tab titles in the interface language.
    static QStringList TabTexts();
    // Layout folder of each tab's page under <working folder>/dir.
    static const QStringList& LayoutFolders();

    QTabBar* TabBar() const { return m_tabs; }
    CPageBase* Page(int tab) const { return m_pages[tab]; }
    QString WorkingDirectory() const { return m_workDir; }

    // One tick of a timer: lock or unlock the pages when a job started or ended, show the
    // pending messages (display timer only), and show the progress on the visible page.
    void OnTimerTick(int timerId);
    // Stops or restarts both timers (tests drive the ticks themselves).
    void SetTimersRunning(bool running);

    // The page of the visible tab, in the order the display looks for it; null when none.
    CPageBase* VisiblePage() const;

    // A page's export accepted a job: every page and the tab row are locked at once and stay
    // locked until the engine reports the job's final code (6 or 7), whatever comes between.
    void BeginJob(CPageBase* page, const frontend::JobRequest& request);
    // Abort on any page: asks the engine to cancel and remembers that the user did, so the end
    // reads "cancelled" and not "failed".
    void RequestAbort();
    bool JobInFlight() const { return m_job.active; }

signals:
    // The engine reported the end of a job this window tracked (a frontend::JobOutcome).
    void JobFinished(int outcome);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnInitDialog();
    void OnTabChanged(int index);
    void ShutDownEngine();

    void LockAll();
    void ReleaseEngineMemory();
    void FinishJob(int finalStage);

    struct RunningJob {
        bool active = false;
        bool abortRequested = false;
        bool outputExisted = false;
        qint64 startMs = 0;
        QDateTime startTime;
        CPageBase* page = nullptr;
        frontend::JobRequest request;
    };

    bool m_titlePlus;
    bool m_locked = false;
    bool m_lastEndCancelled = false;
    bool m_closeAfterJob = false;  // the user chose "abort and close"; close at the final code
    RunningJob m_job;
    QTabBar* m_tabs = nullptr;
    std::array<CPageBase*, kTabCount> m_pages{};
    QPen m_framePen;
    QTimer* m_displayTimer = nullptr;
    QTimer* m_progressTimer = nullptr;
    QTimer* m_idleRelease = nullptr;
    int m_shownStage = 0;  // stage the last tick handled; user-interface thread only
    frontend::ProgressEstimate m_estimate;  // rate and time left while the video stage runs
    QString m_workDir;
    bool m_engineShutDown = false;
};
