/*
 * Hosts the nine pages under a tab bar and runs the life of the engine and of its current job. A
 * page whose job was accepted calls BeginJob, which locks the window; timer ticks then copy the
 * shared progress state under FrontendLock, refresh the pages and call FinishJob once a final
 * stage shows up. FinishJob unlocks the pages, derives the outcome and completes a close that was
 * waiting for the job. An abort is only a request to the engine, so cancelled jobs end along the
 * same path.
 */
#include "CConvertOmvDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPainter>
#include <QProgressBar>
#include <QTabBar>
#include <QTimer>

#include "CAddAudioDlg.h"
#include "ConvertOmvFormat.h"
#include "CConvStaticImageDlg.h"
#include "CCubeMap2Dlg.h"
#include "CSphereMap2Dlg.h"
#include "CSphereMapDlg.h"
#include "FrontendHooks.h"
#include "FrontendPaths.h"
#include "FrontendState.h"
#include "JobResult.h"

namespace {

const char* const kWebAddress = "https://convertomv.example.org";
// The order in which the display looks for the visible page.
constexpr std::array<int, kTabCount> kVisibleSearchOrder = {0, 1, 2, 3, 5, 6, 4, 7, 8};
// Each order has to name all nine tabs once. An entry left out of the array would be filled with
// 0, so tab 0 would be created twice and another page not at all.
constexpr std::array<int, kTabCount> kCreationOrder = {0, 1, 2, 3, 8, 5, 6, 4, 7};
constexpr std::array<int, kTabCount> kLayoutOrder = {0, 1, 2, 3, 5, 6, 4, 8, 7};
constexpr int kInitialTab = 2;

}  // namespace

bool HasTitlePlusWord(const QStringList& arguments) {
    for (const QString& word : arguments) {
        if (word.compare(QStringLiteral("-SHCR"), Qt::CaseInsensitive) == 0 ||
            word.compare(QStringLiteral("SHCR"), Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

QString MainWindowTitle(bool titlePlus) {
    return QStringLiteral("ConvertOmv 1.15BS") + (titlePlus ? QStringLiteral("+  ") : QStringLiteral("   ")) +
           QString::fromLatin1(kWebAddress);
}

// The position of a text is the tab number, shared with m_pages and LayoutFolders, so a new tab
// has to be entered at the same place in all three. The table only marks the texts; they are
// translated on each call.
QStringList CConvertOmvDlg::TabTexts() {
    static const char* const kTexts[kTabCount] = {
        QT_TR_NOOP("360-youtube 2D"), QT_TR_NOOP("360-youtube 3D"), QT_TR_NOOP("360度2D"),
        QT_TR_NOOP("360度3D"),        QT_TR_NOOP("360度3D 双源"),  QT_TR_NOOP("180度2D"),
        QT_TR_NOOP("180度3D"),        QT_TR_NOOP("更换音频字幕"),  QT_TR_NOOP("全景图")};
    QStringList texts;
    for (const char* text : kTexts) texts << tr(text);
    return texts;
}

const QStringList& CConvertOmvDlg::LayoutFolders() {
    static const QStringList folders = {
        QStringLiteral("CubeMapDlg"),         QStringLiteral("3DCubeMapDlg"),    QStringLiteral("SphereMapDlg"),
        QStringLiteral("3DSphereMapDlg"),     QStringLiteral("3DSphereMap2SrcDlg"), QStringLiteral("180SphereMapDlg"),
        QStringLiteral("1803DSphereMapDlg"),  QStringLiteral("AddAudioDlg"),     QStringLiteral("ConvStaticImageDlg")};
    return folders;
}

CConvertOmvDlg::CConvertOmvDlg(bool titlePlus, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_titlePlus(titlePlus) {
    m_tabs = new QTabBar(this);
    m_tabs->setObjectName(QString::number(IDC_TABS));

    // Page objects with their mode flags, then their windows in the fixed creation order.
    m_pages[0] = new CCubeMap2Dlg(false);
    m_pages[1] = new CCubeMap2Dlg(true);
    m_pages[2] = new CSphereMapDlg(false, false);
    m_pages[3] = new CSphereMapDlg(true, false);
    m_pages[4] = new CSphereMap2Dlg();
    m_pages[5] = new CSphereMapDlg(false, true);
    m_pages[6] = new CSphereMapDlg(true, true);
    m_pages[7] = new CAddAudioDlg();
    m_pages[8] = new CConvStaticImageDlg();
    for (int tab : kCreationOrder) {
        m_pages[tab]->setObjectName(QStringLiteral("page%1").arg(tab));
        m_pages[tab]->Create(this);
    }
    for (int tab = 0; tab < kTabCount; ++tab) m_pages[tab]->setVisible(tab == kInitialTab);

    // Needs the page windows created above, since it loads a layout into each. The dialog is
    // registered only afterwards, so until then MainDialog() does not return it.
    OnInitDialog();
    frontend::SetMainDialog(this);
}

// The engine goes down first, while the pages still exist. The registration is cleared only if
// this window still holds it, so another registered window stays in place.
CConvertOmvDlg::~CConvertOmvDlg() {
    ShutDownEngine();
    if (frontend::MainDialog() == this) frontend::SetMainDialog(nullptr);
}

void CConvertOmvDlg::OnInitDialog() {
    setWindowIcon(QIcon(QStringLiteral(":/resources/convertomvs.png")));
    setWindowTitle(MainWindowTitle(m_titlePlus));
    setFixedSize(kMainClientWidth, kMainClientHeight);

    // Tables, layout folders and the like live in the work folder, never where the program was
    // started from.
    m_workDir = frontend::WorkFolder();
    QDir(m_workDir).mkpath(QStringLiteral("dir"));
    for (int tab : kLayoutOrder) m_pages[tab]->LoadControlLayout(m_workDir, LayoutFolders()[tab]);

    m_framePen = QPen(QColor(205, 221, 227), 1, Qt::SolidLine);

    for (const QString& text : TabTexts()) m_tabs->addTab(text);
    // The change signal is connected further down, so this call does not reach OnTabChanged; the
    // constructor has already shown the matching page.
    m_tabs->setCurrentIndex(kInitialTab);
    // Fixed-width tab items that share the window's width, so all nine are always in view.
    const int tabWidth = (kMainClientWidth - 4) / kTabCount;
    m_tabs->setExpanding(false);
    m_tabs->setUsesScrollButtons(false);
    m_tabs->setElideMode(Qt::ElideRight);
    m_tabs->setStyleSheet(QStringLiteral("QTabBar::tab { width: %1px; height: 24px; }").arg(tabWidth));
    connect(m_tabs, &QTabBar::currentChanged, this, &CConvertOmvDlg::OnTabChanged);

    installEventFilter(this);
    m_tabs->installEventFilter(this);

    m_displayTimer = new QTimer(this);
    connect(m_displayTimer, &QTimer::timeout, this, [this] { OnTimerTick(kDisplayTimer); });
    // The engine keeps a job's mapping tables for the next job; after a minute without one the
    // engine is restarted, which hands them back.
    m_idleRelease = new QTimer(this);
    m_idleRelease->setSingleShot(true);
    m_idleRelease->setInterval(kIdleReleaseMs);
    connect(m_idleRelease, &QTimer::timeout, this, &CConvertOmvDlg::ReleaseEngineMemory);
    m_progressTimer = new QTimer(this);
    connect(m_progressTimer, &QTimer::timeout, this, [this] { OnTimerTick(kProgressTimer); });
    SetTimersRunning(true);

    // ReleaseEngineMemory repeats this call, so a changed argument has to be changed there as
    // well.
    frontend::Engine().InitConvertOMV(0, &frontend::OnEngineMessage, m_workDir.toUtf8().constData());
}

void CConvertOmvDlg::SetTimersRunning(bool running) {
    if (running) {
        m_displayTimer->start(kDisplayTimerMs);
        m_progressTimer->start(kProgressTimerMs);
    } else {
        m_displayTimer->stop();
        m_progressTimer->stop();
    }
}

void CConvertOmvDlg::OnTabChanged(int index) {
    // QTabBar reports -1 when no tab is current; without this check that would hide every page.
    if (index < 0 || index >= kTabCount) return;
    for (int tab = 0; tab < kTabCount; ++tab) m_pages[tab]->setVisible(tab == index);
    for (CPageBase* page : m_pages) page->update();
}

// Returns null when no page counts as visible. isVisible is also false while a parent widget is
// hidden, so callers have to check the result.
CPageBase* CConvertOmvDlg::VisiblePage() const {
    for (int tab : kVisibleSearchOrder) {
        if (m_pages[tab]->isVisible()) return m_pages[tab];
    }
    return nullptr;
}

void CConvertOmvDlg::OnTimerTick(int timerId) {
    int stage, current, total;
    qint64 reportMs;
    {
        // Stage, counts and report time are copied in one locked step so that they fit together.
        // The rest of the tick works on the copies and does not hold this lock during widget
        // updates.
        std::lock_guard<std::mutex> guard(frontend::FrontendLock());
        frontend::ExpireFinishedStage();
        const frontend::ProgressState& state = frontend::Progress();
        stage = state.iStage;
        current = state.iCurrent;
        total = state.iTotal;
        reportMs = state.iUpdateTick;
    }
    // Rates come from the reports' own times: a tick may see the same report twice.
    m_estimate.Observe(stage, current, total, reportMs);
    if (static_cast<unsigned>(total) < 1u) total = 1;

    if (m_job.active) {
        // Only the engine's final code ends a job; nothing before it unlocks the pages.
        if (stage == 6 || stage == 7) FinishJob(stage);
    } else if (frontend::IsRunningStage(stage)) {
        // A job this window did not start through a page still locks everything.
        m_job = RunningJob{};
        // Page and request stay empty here, so FinishJob unlocks everything but shows no result
        // row.
        m_job.active = true;
        m_job.startMs = frontend::Hooks().clockMs();
        LockAll();
    }

    if (timerId == kDisplayTimer) {
        QString messages;
        {
            std::lock_guard<std::mutex> guard(frontend::FrontendLock());
            // The swap takes the text and empties the shared one in a single step, so no message
            // is shown twice and the page is updated outside the lock.
            messages.swap(frontend::PendingMessages());
        }
        if (!messages.isEmpty()) {
            if (CPageBase* page = VisiblePage()) {
                // Reads the controls into the members first. The write back covers the page's
                // exchanged fields, so input typed since the last exchange would otherwise be
                // overwritten.
                page->UpdateData(true);
                page->sMessageText = messages;
                page->UpdateData(false);
            }
        }
    }

    for (CPageBase* page : m_pages) page->UpdateData(true);
    if (CPageBase* page = VisiblePage()) {
        // Stage 7 stands for both failure and abort; m_lastEndCancelled, set by FinishJob, tells
        // them apart.
        const frontend::ProgressDisplay display =
            frontend::DescribeProgress(stage, current, total, stage == 7 && m_lastEndCancelled);
        page->sProgressText = display.text;
        if (stage == kProgressVideo) page->sProgressText += frontend::DescribeRateAndTimeLeft(m_estimate);
        if (QProgressBar* bar = page->ProgressBar()) {
            // The range comes before the value, because QProgressBar ignores a value outside its
            // current range.
            bar->setRange(0, display.maximum);
            bar->setValue(display.position);
        }
    }
    for (CPageBase* page : m_pages) page->UpdateData(false);
    m_shownStage = stage;
}

void CConvertOmvDlg::LockAll() {
    m_locked = true;
    m_tabs->setEnabled(false);
    for (CPageBase* page : m_pages) page->LockControls();
}

// Records what the later ticks and FinishJob need. The fresh RunningJob also clears an abort
// request left by an earlier job, which would otherwise turn a failure into a cancellation.
void CConvertOmvDlg::BeginJob(CPageBase* page, const frontend::JobRequest& request) {
    {
        // A finished stage of the previous job must not end this one.
        std::lock_guard<std::mutex> guard(frontend::FrontendLock());
        frontend::Progress().iStage = 0;
    }
    m_job = RunningJob{};
    m_job.active = true;
    m_job.page = page;
    m_job.request = request;
    m_job.startMs = frontend::Hooks().clockMs();
    m_job.startTime = QDateTime::currentDateTime();
    m_job.outputExisted = !request.output.isEmpty() && QFileInfo::exists(request.output);
    m_estimate.Reset();
    for (CPageBase* each : m_pages) each->ClearResult();
    // The restart timer is stopped so that its minute does not run out during the new job.
    if (m_idleRelease) m_idleRelease->stop();
    LockAll();
}

// Ends nothing by itself: it notes the request and asks the engine to cancel, and the job stays
// active until a tick sees stage 6 or 7.
void CConvertOmvDlg::RequestAbort() {
    int stage;
    {
        std::lock_guard<std::mutex> guard(frontend::FrontendLock());
        stage = frontend::Progress().iStage;
    }
    // An active job passes even at stage 0, which BeginJob sets, so an abort also goes through
    // before the first report arrives.
    if (!m_job.active && !frontend::IsRunningStage(stage)) return;
    m_job.abortRequested = true;
    frontend::Engine().CancelCurConvert();
}

void CConvertOmvDlg::FinishJob(int finalStage) {
    // Copied and cleared before anything else: close() further down leads into closeEvent, which
    // refuses to close while m_job.active is set.
    const RunningJob job = m_job;
    m_job = RunningJob{};
    m_lastEndCancelled = finalStage == 7 && job.abortRequested;
    m_locked = false;
    m_tabs->setEnabled(true);
    for (CPageBase* page : m_pages) page->UnlockControls();

    frontend::JobResult result;
    // Stage 6 counts as success even if an abort was requested too late. Stage 7 gives Cancelled
    // with a request and Failed without one.
    result.outcome = finalStage == 6 ? frontend::JobOutcome::Succeeded
                     : job.abortRequested ? frontend::JobOutcome::Cancelled
                                          : frontend::JobOutcome::Failed;
    result.request = job.request;
    result.elapsedMs = std::max<qint64>(0, frontend::Hooks().clockMs() - job.startMs);
    result.startTime = job.startTime;
    result.outputExisted = job.outputExisted;
    CPageBase* page = job.page ? job.page : VisiblePage();
    frontend::ResultRow row;
    if (!job.request.output.isEmpty()) row = frontend::DescribeResult(result);
    if (page && !job.request.output.isEmpty()) page->ShowResult(row);
    emit JobFinished(static_cast<int>(result.outcome));
    // The engine is shut down before close(), so the call in closeEvent returns at once. The early
    // return also keeps the idle timer from starting for a stopped engine.
    if (m_closeAfterJob) {
        m_closeAfterJob = false;
        // Say what the aborted job left before the window goes.
        if (job.request.kind == frontend::JobKind::Video && result.outcome != frontend::JobOutcome::Succeeded &&
            !row.text.isEmpty())
            frontend::ShowAppMessage(this, row.text);
        ShutDownEngine();
        close();
        return;
    }
    if (m_idleRelease && job.request.kind != frontend::JobKind::Cdn) m_idleRelease->start();
}

void CConvertOmvDlg::ReleaseEngineMemory() {
    // A restart would break off a running job, and after the final shutdown the engine must not be
    // started again.
    if (m_job.active || m_engineShutDown) return;
    frontend::Engine().UnInitConvertOMV();
    frontend::Engine().InitConvertOMV(0, &frontend::OnEngineMessage, m_workDir.toUtf8().constData());
}

void CConvertOmvDlg::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int w = width(), h = height();
    m_tabs->setGeometry(0, 0, w, m_tabs->sizeHint().height());
    // The page starts at y = 44 and is h - 64 high, so it ends at h - 20. Left, right and bottom
    // margins are thus 20 pixels, clear of the frame lines at 6 and 11.
    for (CPageBase* page : m_pages) page->setGeometry(20, 44, w - 40, h - 64);
}

void CConvertOmvDlg::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(m_framePen);
    for (int inset : {6, 11}) {
        const QPoint topLeft(inset, inset);
        const QPoint bottomLeft(inset, height() - inset);
        const QPoint bottomRight(width() - inset, height() - inset);
        const QPoint topRight(width() - inset, inset);
        const QPoint corners[] = {topLeft, bottomLeft, bottomRight, topRight, topLeft};
        painter.drawPolyline(corners, 5);
    }
}

bool CConvertOmvDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && IsSwallowedKey(static_cast<QKeyEvent*>(event)->key())) return true;
    return QWidget::eventFilter(watched, event);
}

void CConvertOmvDlg::closeEvent(QCloseEvent* event) {
    if (m_job.active && !m_engineShutDown) {
        // The window stays and keeps showing the engine winding down; it closes once the
        // engine reports the end.
        event->ignore();
        // A second close while the first is still waiting neither asks again nor repeats the
        // abort.
        if (m_closeAfterJob) return;
        const auto& ask = frontend::Hooks().confirmAbortAndClose;
        // With no hook set the close is refused, as if the user had answered no.
        if (!ask || !ask(this)) return;
        m_closeAfterJob = true;
        RequestAbort();
        return;
    }
    ShutDownEngine();
    event->accept();
}

// Reached from closeEvent, FinishJob and the destructor; the flag lets only the first call through
// to the engine.
void CConvertOmvDlg::ShutDownEngine() {
    if (m_engineShutDown) return;
    m_engineShutDown = true;
    if (m_displayTimer) SetTimersRunning(false);
    frontend::Engine().UnInitConvertOMV();
}
