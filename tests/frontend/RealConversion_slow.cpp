// One real conversion through the window on tab "360度2D": the pages lock while the engine
// works, the progress line moves, the success text shows and expires; Abort on a second run
// and closing the window during a third end the job without leaving part files.
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QComboBox>
#include <QSet>
#include <QTabBar>
#include <QtTest>

#include <memory>

#include "CConvertOmvDlg.h"
#include "CVideoPage.h"
#include "FrontendPaths.h"
#include "FrontendState.h"
#include "FrontendTestSupport.h"

using frontendtest::Click;
using frontendtest::FakeUser;
using frontendtest::ScratchFolder;

namespace {

bool NoPartFiles(const QString& output) {
    for (const char* suffix :
         {".datahi", ".datacb", ".databk", ".dataau0", ".dataau1", ".imagebk", ".saving", ".lock"}) {
        if (QFile::exists(output + QLatin1String(suffix))) return false;
    }
    return true;
}

}  // namespace

class RealConversionTest : public QObject {
    Q_OBJECT

private slots:
    void convertAbortAndClose() {
        ScratchFolder scratch(QStringLiteral("real_conversion"));
        const QString shortSource = frontendtest::MakeTestClip(scratch, QStringLiteral("short.mkv"), 3);
        const QString longSource = frontendtest::MakeTestClip(scratch, QStringLiteral("long.mkv"), 90);
        QVERIFY(!shortSource.isEmpty() && !longSource.isEmpty());

        FakeUser user(false, true);
        frontend::Engine().InitConvertOMV = frontendtest::InitWithSharedMappingCache;
        frontend::RestartMessageLog();
        auto dialog = std::make_unique<CConvertOmvDlg>();
        dialog->show();
        QCOMPARE(dialog->TabBar()->currentIndex(), 2);
        CPageBase* page = dialog->Page(2);
        auto progressLine = [&] { return page->ControlAs<QLineEdit>(IDC_PROGRESS_TEXT)->text(); };
        auto locked = [&] {
            return !page->Control(IDC_ABORT)->isHidden() && page->Control(IDC_START)->isHidden() &&
                   !dialog->TabBar()->isEnabled() && !dialog->Page(8)->Control(IDC_ABORT)->isHidden();
        };
        auto start = [&](const QString& source, const QString& target) {
            user.fileAnswers = {source, target};
            Click(page, IDC_SOURCE_BROWSE);
            Click(page, IDC_TARGET_BROWSE);
            // N = 5 shares the tables the other end-to-end runs build instead of building 600 MB of its own.
            frontendtest::ChooseFiveTiles(page);
            Click(page, IDC_SPEED_FAST);
            Click(page, IDC_START);
            QVERIFY(user.messages.isEmpty());
        };

        // First run: to the end.
        const QString output = scratch.File(QStringLiteral("短片.omb"));
        start(shortSource, output);
        bool sawLock = false;
        QSet<QString> lines;
        QElapsedTimer waited;
        waited.start();
        while (progressLine() != QStringLiteral("OMB文件转化成功并保存！") && waited.elapsed() < 900000) {
            QTest::qWait(50);
            sawLock = sawLock || locked();
            if (locked()) lines.insert(progressLine());
            if (progressLine() == QStringLiteral("OMB文件转化失败！")) break;
        }
        QCOMPARE(progressLine(), QStringLiteral("OMB文件转化成功并保存！"));
        QVERIFY(sawLock);
        QVERIFY2(lines.size() >= 2, qPrintable(QStringList(lines.values()).join(" | ")));
        QCOMPARE(page->ProgressBar()->value(), 100);
        QVERIFY(QFileInfo(output).size() > 0);
        QVERIFY(NoPartFiles(output));
        QTRY_VERIFY_WITH_TIMEOUT(!locked() && !page->Control(IDC_START)->isHidden(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!page->ControlAs<QPlainTextEdit>(IDC_MESSAGES)->toPlainText().isEmpty(), 5000);
        QFile log(frontend::LogFilePath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.read(2) == QByteArray("\xFF\xFE", 2));
        // The clock the display reads moves on: the success text expires.
        user.nowMs += 4001;
        QTRY_COMPARE_WITH_TIMEOUT(progressLine(), QString(), 2000);
        QCOMPARE(page->ProgressBar()->value(), 0);

        // Second run: Abort as soon as the pages are locked.
        const QString aborted = scratch.File(QStringLiteral("aborted.omb"));
        start(longSource, aborted);
        QTRY_VERIFY_WITH_TIMEOUT(locked(), 600000);
        Click(page, IDC_ABORT);
        QTRY_COMPARE_WITH_TIMEOUT(progressLine(), QStringLiteral("OMB文件转化已取消！"), 600000);
        QVERIFY(page->ResultText().startsWith(QStringLiteral("已取消")));
        QTRY_VERIFY_WITH_TIMEOUT(!locked(), 5000);
        // The engine may keep a shortened container of the frames done; never the parts.
        QVERIFY(NoPartFiles(aborted));
        user.nowMs += 4001;

        // Third run: closing during the job asks; "go on" keeps it running, "abort and close"
        // keeps the window showing the wind-down and closes it at the job's end.
        const QString closed = scratch.File(QStringLiteral("closed.omb"));
        start(longSource, closed);
        QTRY_VERIFY_WITH_TIMEOUT(locked(), 600000);
        dialog->close();
        QCOMPARE(user.closeQuestions, 1);
        QVERIFY(dialog->isVisible() && locked());
        user.closeAnswers = {true};
        dialog->close();
        QCOMPARE(user.closeQuestions, 2);
        QVERIFY(dialog->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 600000);
        QVERIFY(NoPartFiles(closed));
        dialog.reset();
    }
};

QTEST_MAIN(RealConversionTest)
#include "RealConversion_slow.moc"
