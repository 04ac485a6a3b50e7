// Renders every tab of the main window, idle and while a job reports progress, into PNG files
// under the build folder (tests/frontend/screenshots) for a person to look at.
#include <QDir>
#include <QPixmap>
#include <QTabBar>
#include <QtTest>

#include <memory>

#include "CConvertOmvDlg.h"
#include "FrontendState.h"
#include "FrontendTestSupport.h"

using frontendtest::FakeUser;
using frontendtest::ScratchFolder;

class ScreenshotsTest : public QObject {
    Q_OBJECT

private slots:
    void everyTabIdleAndRunning() {
        ScratchFolder scratch(QStringLiteral("screenshots"));
        const QString folder = QStringLiteral(CONVERTOMV_SCREENSHOT_DIR);
        QVERIFY(QDir().mkpath(folder));
        FakeUser user(true);
        auto dialog = std::make_unique<CConvertOmvDlg>();
        dialog->SetTimersRunning(false);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        for (int tab = 0; tab < kTabCount; ++tab) {
            dialog->TabBar()->setCurrentIndex(tab);
            dialog->OnTimerTick(kDisplayTimer);
            const QString idle = folder + QStringLiteral("/tab%1_idle.png").arg(tab);
            QVERIFY(dialog->grab().save(idle));

            frontend::OnEngineMessage("开始转化视频！\n");
            frontend::OnEngineMessage("源视频：5760 x 2880，30 帧每秒！\n");
            frontend::OnEngineProgress(120, 300, 2);
            dialog->OnTimerTick(kDisplayTimer);
            const QString running = folder + QStringLiteral("/tab%1_running.png").arg(tab);
            QVERIFY(dialog->grab().save(running));
            QVERIFY(QFileInfo(running).size() > 0);

            // Back to idle for the next tab.
            frontend::OnEngineProgress(300, 300, 6);
            dialog->OnTimerTick(kProgressTimer);
            user.nowMs += 5000;
            dialog->OnTimerTick(kDisplayTimer);
            dialog->Page(tab)->sMessageText.clear();
            dialog->Page(tab)->UpdateData(false);
        }
        qInfo("pictures in %s", qPrintable(folder));
    }
};

QTEST_MAIN(ScreenshotsTest)
#include "Screenshots_gui.moc"
