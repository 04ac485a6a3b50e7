// The main window: nine tabs with one page each, the periodic display of the engine's progress
// and messages on the visible page, locking every page while a job runs, and the engine's
// start and shut-down.
#pragma once

#include <QPen>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>

class CPageBase;
class QTabBar;
class QTimer;

inline constexpr int kMainClientWidth = 1240;
inline constexpr int kMainClientHeight = 731;
inline constexpr int kTabCount = 9;
inline constexpr int IDC_TABS = 1000;
// Timer 1 shows the messages (and the progress); timer 2 only the progress.
inline constexpr int kDisplayTimer = 1;
inline constexpr int kProgressTimer = 2;
inline constexpr int kDisplayTimerMs = 2000;
inline constexpr int kProgressTimerMs = 300;

// "-SHCR" or "SHCR" among the command-line words, in any letter case.
bool HasTitlePlusWord(const QStringList& arguments);
// "ConvertOmv 1.15BS", then "+" and two blanks or three blanks, then the web address.
QString MainWindowTitle(bool titlePlus);

class CConvertOmvDlg : public QWidget {
    Q_OBJECT

public:
    explicit CConvertOmvDlg(bool titlePlus = false, QWidget* parent = nullptr);
    ~CConvertOmvDlg() override;

    static const QStringList& TabTexts();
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

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnInitDialog();
    void OnTabChanged(int index);
    void ShutDownEngine();

    bool m_titlePlus;
    QTabBar* m_tabs = nullptr;
    std::array<CPageBase*, kTabCount> m_pages{};
    QPen m_framePen;
    QTimer* m_displayTimer = nullptr;
    QTimer* m_progressTimer = nullptr;
    int m_shownStage = 0;  // stage the last tick handled; user-interface thread only
    QString m_workDir;
    bool m_engineShutDown = false;
};
