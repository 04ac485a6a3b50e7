// The main window: tabs and title, the timer tick's progress display and its expiry, locking
// all pages while a job runs, Abort, the message display and the message log.
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QtEndian>
#include <QtTest>

#include <memory>

#include "CConvertOmvDlg.h"
#include "CPageBase.h"
#include "FrontendPaths.h"
#include "FrontendState.h"
#include "FrontendTestSupport.h"

using frontendtest::FakeUser;
using frontendtest::ScratchFolder;

namespace {

// A shown main window with the engine's start and stop recorded, its timers stopped so the test
// drives every tick, and a fresh progress state.
struct Window {
    explicit Window(const QString& name, bool titlePlus = false) : scratch(name), user(true) {
        {
            // Progress state and pending messages are reached through free functions and outlive a
            // window, so both are reset here under the front-end lock. Without this, a stage or
            // message left by one test would appear on the first tick of the next.
            std::lock_guard<std::mutex> guard(frontend::FrontendLock());
            frontend::Progress() = frontend::ProgressState{};
            frontend::PendingMessages().clear();
        }
        frontend::RestartMessageLog();
        // Built only after the reset, with its timers stopped straight away, so the first tick the
        // dialog sees is one the test makes itself.
        dialog = std::make_unique<CConvertOmvDlg>(titlePlus);
        dialog->SetTimersRunning(false);
        dialog->show();
    }
    // Follows the tab bar rather than a fixed page, so ProgressLine and MessageBox read whichever
    // page is current at that moment; after start that is index 2.
    CPageBase* Visible() const { return dialog->Page(dialog->TabBar()->currentIndex()); }
    QString ProgressLine() const { return Visible()->ControlAs<QLineEdit>(IDC_PROGRESS_TEXT)->text(); }
    QString MessageBox() const { return Visible()->ControlAs<QPlainTextEdit>(IDC_MESSAGES)->toPlainText(); }

    // Member order matters: the dialog is declared last, so it is built after the scratch folder
    // and the fake user and destroyed before them. Its shutdown can still be counted by a living
    // FakeUser.
    ScratchFolder scratch;
    FakeUser user;
    std::unique_ptr<CConvertOmvDlg> dialog;
};

// Writes each UTF-16 unit low byte first, whatever the byte order of the host: "x" (0x0078)
// becomes 78 00. The expected log bytes are put together from this.
QByteArray Utf16Le(const QString& text) {
    QByteArray bytes;
    for (QChar c : text) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

}  // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills a table for the
// slot of the same name, which then runs once per row with a new Window.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void tabsTitleAndSize() {
        Window w(QStringLiteral("main_tabs"));
        QTabBar* tabs = w.dialog->TabBar();
        const QStringList expected = {"360-youtube 2D", "360-youtube 3D", "360度2D", "360度3D", "360度3D 双源",
                                      "180度2D",        "180度3D",        "更换音频字幕", "全景图"};
        QCOMPARE(tabs->count(), 9);
        for (int i = 0; i < 9; ++i) QCOMPARE(tabs->tabText(i), expected[i]);
        QCOMPARE(tabs->currentIndex(), 2);
        // All nine tabs lie inside the window, no scroll arrows; the window fits 1366 x 768.
        for (int i = 0; i < 9; ++i) QVERIFY2(tabs->rect().contains(tabs->tabRect(i)), qPrintable(QString::number(i)));
        // The height limit leaves 60 pixels of the 768 free, so the window may be at most 708
        // high.
        QVERIFY(w.dialog->width() <= 1366 && w.dialog->height() <= 768 - 60);
        for (int i = 0; i < 9; ++i) {
            QCOMPARE(w.dialog->Page(i)->isVisible(), i == 2);
            // Pages are inset 20 pixels at the left, right and bottom and start 44 below the top.
            // That gives a width of the window minus 40 and a height of the window minus 64 (44 +
            // 20).
            QCOMPARE(w.dialog->Page(i)->geometry(), QRect(20, 44, w.dialog->width() - 40, w.dialog->height() - 64));
            // Every control of every page lies inside its page.
            for (QWidget* control : w.dialog->Page(i)->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                QVERIFY2(w.dialog->Page(i)->rect().contains(control->geometry()), qPrintable(control->objectName()));
        }
        QCOMPARE(w.dialog->windowTitle(), QStringLiteral("ConvertOmv 1.15BS   https://convertomv.example.org"));
        // The plus sign takes the place of one of the three spaces, so the address starts at the
        // same column in both titles.
        QCOMPARE(MainWindowTitle(true), QStringLiteral("ConvertOmv 1.15BS+  https://convertomv.example.org"));
        // Building and showing the window must initialise the engine exactly once; the matching
        // shutdown is counted at the end of this test.
        QCOMPARE(w.user.initCalls, 1);
        for (const QString& folder : CConvertOmvDlg::LayoutFolders()) {
            QVERIFY2(QDir(w.scratch.File("cache/convertomv/dir/" + folder)).exists(), qPrintable(folder));
        }
        // Nothing is made in the folder the program was started from.
        QVERIFY(!QDir(w.scratch.File("dir")).exists());

        tabs->setCurrentIndex(5);
        for (int i = 0; i < 9; ++i) QCOMPARE(w.dialog->Page(i)->isVisible(), i == 5);

        // Enter and Esc close nothing.
        QTest::keyClick(w.dialog.get(), Qt::Key_Escape);
        QTest::keyClick(tabs, Qt::Key_Return);
        QVERIFY(w.dialog->isVisible());

        // Closing does the shutdown and destroying the dialog afterwards must not repeat it, hence
        // the same count is checked twice.
        w.dialog->close();
        QCOMPARE(w.user.uninitCalls, 1);
        w.dialog.reset();
        QCOMPARE(w.user.uninitCalls, 1);
    }

    void titleWordOfTheCommandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("plus");
        QTest::newRow("none") << QStringList{"ConvertOmvS"} << false;
        QTest::newRow("-SHCR") << QStringList{"ConvertOmvS", "-SHCR"} << true;
        QTest::newRow("shcr") << QStringList{"ConvertOmvS", "x", "shcr"} << true;
        QTest::newRow("-sHcR") << QStringList{"ConvertOmvS", "-sHcR"} << true;
        // The word must match as a whole: a trailing X or a leading slash fails, while letter
        // case, a leading "-" and the position among the arguments make no difference.
        QTest::newRow("longer") << QStringList{"ConvertOmvS", "-SHCRX", "/SHCR"} << false;
    }
    void titleWordOfTheCommandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, plus);
        QCOMPARE(HasTitlePlusWord(arguments), plus);
    }

    void progressDisplay_data() {
        QTest::addColumn<int>("stage");
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("total");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<int>("position");
        // Both numbers are right-aligned in six columns, so 10 is printed as four spaces and "10"
        // after the space that follows the slash. The comparison is exact, which makes every blank
        // in these rows count.
        QTest::newRow("prepare") << 1 << 3 << 10 << "  预处理          3 /     10" << 10 << 3;
        QTest::newRow("video") << 2 << 12 << 345 << "视频转化         12 /    345" << 345 << 12;
        QTest::newRow("audio") << 3 << 1 << 2 << "音频转化          1 /      2" << 2 << 1;
        QTest::newRow("subtitles") << 4 << 0 << 5 << "字幕转化          0 /      5" << 5 << 0;
        QTest::newRow("save") << 5 << 7 << 9 << "文件保存           7 /      9" << 9 << 7;
        QTest::newRow("tables") << 8 << 2 << 6 << "建映射表(仅第一次需要)          2 /      6" << 6 << 2;
        QTest::newRow("panorama") << 9 << 1 << 4 << "转化全景图          1 /      4" << 4 << 1;
        // A total of 0 is raised to 1 in both the text and the bar. A QProgressBar with minimum
        // and maximum both 0 would switch to its busy animation instead of showing an empty bar.
        QTest::newRow("total 0 shown as 1") << 2 << 0 << 0 << "视频转化          0 /      1" << 1 << 0;
        // Seven digits do not fit six columns; the line grows by one place for each number and no
        // digit is lost.
        QTest::newRow("wide numbers") << 2 << 1234567 << 7654321 << "视频转化     1234567 / 7654321" << 7654321
                                      << 1234567;
        // For the finished stages 6 and 7 the reported counts (5 of 9 here) are ignored and the
        // bar stands full at 100 of 100.
        QTest::newRow("success") << 6 << 5 << 9 << "OMB文件转化成功并保存！" << 100 << 100;
        QTest::newRow("failure") << 7 << 5 << 9 << "OMB文件转化失败！" << 100 << 100;
        // A code outside the known stages gives the idle display: no text and the bar at 0 of 100,
        // again without regard to the counts.
        QTest::newRow("unknown code is idle") << 10 << 5 << 9 << "" << 100 << 0;
        QTest::newRow("negative code is idle") << -1 << 5 << 9 << "" << 100 << 0;
    }
    void progressDisplay() {
        QFETCH(int, stage);
        QFETCH(int, current);
        QFETCH(int, total);
        QFETCH(QString, text);
        QFETCH(int, maximum);
        QFETCH(int, position);
        Window w(QStringLiteral("main_progress"));
        // The report is only stored here; the page changes when the progress tick on the next line
        // reads it.
        frontend::OnEngineProgress(current, total, stage);
        w.dialog->OnTimerTick(kProgressTimer);
        QCOMPARE(w.ProgressLine(), text);
        const QProgressBar* bar = w.Visible()->ProgressBar();
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), maximum);
        QCOMPARE(bar->value(), position);
        // Only the visible page shows progress.
        QCOMPARE(w.dialog->Page(0)->ControlAs<QLineEdit>(IDC_PROGRESS_TEXT)->text(), QString());
    }

    // A finished text stays 4000 ms after the engine's last report, then the display is idle.
    void finishedStageExpires() {
        Window w(QStringLiteral("main_expiry"));
        frontend::OnEngineProgress(10, 10, 7);
        // The fake clock stands at exactly 4000 ms after the report, which still counts as shown.
        // One more millisecond, added below, makes it expire.
        w.user.nowMs += 4000;
        w.dialog->OnTimerTick(kProgressTimer);
        QCOMPARE(w.ProgressLine(), QStringLiteral("OMB文件转化失败！"));
        QCOMPARE(w.Visible()->ProgressBar()->value(), 100);
        w.user.nowMs += 1;
        w.dialog->OnTimerTick(kProgressTimer);
        QCOMPARE(w.ProgressLine(), QString());
        QCOMPARE(w.Visible()->ProgressBar()->value(), 0);
        // Expiry resets the shared stage itself and not just the display, so code that reads the
        // stage later finds 0 as well.
        QCOMPARE(frontend::Progress().iStage, 0);
        // A running stage never expires.
        frontend::OnEngineProgress(1, 10, 2);
        w.user.nowMs += 60000;
        w.dialog->OnTimerTick(kProgressTimer);
        QCOMPARE(frontend::Progress().iStage, 2);
    }

    void pagesLockWhileAJobRuns() {
        Window w(QStringLiteral("main_lock"));
        // Uses isHidden, the control's own state, because isVisible is false for every control on
        // the eight pages that are not the current tab and could not tell locked from unlocked
        // there.
        auto locked = [&](int tab) { return w.dialog->Page(tab)->Control(IDC_START)->isHidden() &&
                                            !w.dialog->Page(tab)->Control(IDC_ABORT)->isHidden(); };
        frontend::OnEngineProgress(0, 5, 8);
        w.dialog->OnTimerTick(kProgressTimer);
        for (int tab = 0; tab < 9; ++tab) QVERIFY2(locked(tab), qPrintable(QString::number(tab)));
        QVERIFY(!w.dialog->TabBar()->isEnabled());

        // Abort cancels while a stage of a running job is shown.
        QTest::mouseClick(w.Visible()->ControlAs<QPushButton>(IDC_ABORT), Qt::LeftButton);
        QCOMPARE(w.user.cancelCalls, 1);

        // Stage 6 ends the job; the tick that shows it also unlocks all nine pages and the tab
        // bar, although the success text is still on display.
        frontend::OnEngineProgress(5, 5, 6);
        w.dialog->OnTimerTick(kProgressTimer);
        for (int tab = 0; tab < 9; ++tab) QVERIFY(!locked(tab));
        QVERIFY(w.dialog->TabBar()->isEnabled());

        // After the job: Abort does nothing.
        frontendtest::Click(w.Visible(), IDC_ABORT);
        QCOMPARE(w.user.cancelCalls, 1);

        // A job that starts and ends between two ticks never locks.
        frontend::OnEngineProgress(1, 5, 2);
        // The second report replaces the first before a tick has run, so the tick sees stage 7
        // alone and finds no running job to lock for.
        frontend::OnEngineProgress(5, 5, 7);
        w.dialog->OnTimerTick(kProgressTimer);
        for (int tab = 0; tab < 9; ++tab) QVERIFY(!locked(tab));
    }

    void abortOnlyWhileAStageRuns_data() {
        QTest::addColumn<int>("stage");
        QTest::addColumn<bool>("cancels");
        for (int stage : {0, 6, 7}) QTest::newRow(qPrintable(QString::number(stage))) << stage << false;
        // Code 12 is no stage the display knows, yet Abort still cancels. The rule is "anything
        // but 0, 6 and 7", so an unfamiliar running stage can be stopped too.
        for (int stage : {1, 2, 3, 4, 5, 8, 9, 12}) QTest::newRow(qPrintable(QString::number(stage))) << stage << true;
    }
    void abortOnlyWhileAStageRuns() {
        QFETCH(int, stage);
        QFETCH(bool, cancels);
        Window w(QStringLiteral("main_abort"));
        frontend::OnEngineProgress(0, 1, stage);
        // The click goes to page 7, which is not the current tab, and no tick has run since the
        // report. Abort must therefore decide from the stored stage and not from what a page
        // shows.
        frontendtest::Click(w.dialog->Page(7), IDC_ABORT);
        QCOMPARE(w.user.cancelCalls, cancels ? 1 : 0);
    }

    // Messages of one display period appear together in arrival order, replacing the box;
    // the progress timer leaves them waiting; a period without messages changes nothing.
    void messagesOfOnePeriodShownTogether() {
        Window w(QStringLiteral("main_messages"));
        frontend::OnEngineMessage("第一条！\n");
        frontend::OnEngineMessage("second\n");
        // A null message is accepted and adds nothing, as the two-line text expected below shows.
        frontend::OnEngineMessage(nullptr);
        w.dialog->OnTimerTick(kProgressTimer);
        QCOMPARE(w.MessageBox(), QString());
        w.dialog->OnTimerTick(kDisplayTimer);
        QCOMPARE(w.MessageBox(), QStringLiteral("第一条！\nsecond\n"));
        w.dialog->OnTimerTick(kDisplayTimer);
        QCOMPARE(w.MessageBox(), QStringLiteral("第一条！\nsecond\n"));
        frontend::OnEngineMessage("third\n");
        w.dialog->OnTimerTick(kDisplayTimer);
        QCOMPARE(w.MessageBox(), QStringLiteral("third\n"));
    }

    void messageLogBytes() {
        Window w(QStringLiteral("main_log"));
        QVERIFY(QDir().mkpath(w.scratch.File("state/convertomv")));
        const QString logPath = w.scratch.File("state/convertomv/log_OK_M.log");
        QCOMPARE(frontend::LogFilePath(), logPath);
        {
            // Window has already called RestartMessageLog, so this old content is put in place
            // after the restart. It is the first message logged afterwards that has to replace the
            // file; later ones append.
            QFile old(logPath);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("from an earlier run");
        }
        // 2000 characters is the longest message the log takes. One of 2001 is left out whole, not
        // shortened, so the expected bytes hold no "y" at all.
        const QString longest(2000, QLatin1Char('x'));
        const QString tooLong(2001, QLatin1Char('y'));
        frontend::OnEngineMessage("转化开始！\n");
        frontend::OnEngineMessage(tooLong.toUtf8().constData());
        frontend::OnEngineMessage(longest.toUtf8().constData());
        QFile log(logPath);
        QVERIFY(log.open(QIODevice::ReadOnly));
        // The file starts with the UTF-16 little-endian byte order mark, once. Each message is
        // followed by CR LF in addition to its own line feed, so the first entry ends in LF CR LF.
        const QByteArray expected = QByteArray("\xFF\xFE", 2) + Utf16Le(QStringLiteral("转化开始！\n\r\n")) +
                                    Utf16Le(longest + QStringLiteral("\r\n"));
        QCOMPARE(log.readAll(), expected);
        // Shown all the same.
        w.dialog->OnTimerTick(kDisplayTimer);
        QVERIFY(w.MessageBox().contains(tooLong));
    }
};

// Supplies a main() for this file, which makes it a test program of its own. The .moc include
// after it is needed because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
