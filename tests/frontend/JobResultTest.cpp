// What a person sees around a job: the window locks when a page's export accepts a job and stays
// locked through every running or idle report until the final code; code 7 reads "cancelled"
// after Abort and "failed" otherwise; the result row keeps outcome, what was written, the time
// taken and a folder button until the next job. Also where the work folder and the log live,
// and which engine lines reach the message box.
#include <QApplication>
#include <QFile>
#include <QMimeData>
#include <QUrl>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QtTest>

#include <memory>

#include "CConvertOmvDlg.h"
#include "CPageBase.h"
#include "FrontendPaths.h"
#include "FrontendState.h"
#include "FrontendTestSupport.h"
#include "JobResult.h"
#include "Translations.h"

using frontendtest::FakeUser;
using frontendtest::ScratchFolder;

namespace {

struct Window {
    explicit Window(const QString& name) : scratch(name), user(true) {
        {
            std::lock_guard<std::mutex> guard(frontend::FrontendLock());
            frontend::Progress() = frontend::ProgressState{};
            frontend::PendingMessages().clear();
        }
        frontend::RestartMessageLog();
        dialog = std::make_unique<CConvertOmvDlg>();
        dialog->SetTimersRunning(false);
        dialog->show();
    }
    CPageBase* Page() const { return dialog->Page(2); }
    bool Locked() const {
        for (int tab = 0; tab < kTabCount; ++tab) {
            if (!dialog->Page(tab)->Control(IDC_START)->isHidden()) return false;
        }
        return !dialog->TabBar()->isEnabled();
    }
    QString ProgressLine() const { return Page()->ControlAs<QLineEdit>(IDC_PROGRESS_TEXT)->text(); }
    void Report(int current, int total, int stage) {
        frontend::OnEngineProgress(current, total, stage);
        dialog->OnTimerTick(kProgressTimer);
    }

    ScratchFolder scratch;
    FakeUser user;
    std::unique_ptr<CConvertOmvDlg> dialog;
};

void Touch(const QString& path) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("x");
}

}  // namespace

class JobResultTest : public QObject {
    Q_OBJECT

private slots:
    // Locked from the accepted export until 6 or 7, whatever comes between; 7 after Abort reads
    // "cancelled", without Abort "failed"; the row stays after the progress line expired.
    void lockedUntilTheFinalCode_data() {
        QTest::addColumn<bool>("abort");
        QTest::addColumn<int>("finalStage");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("word");
        QTest::newRow("success") << false << 6 << QStringLiteral("OMB文件转化成功并保存！") << QStringLiteral("成功");
        QTest::newRow("failure") << false << 7 << QStringLiteral("OMB文件转化失败！") << QStringLiteral("失败");
        QTest::newRow("abort") << true << 7 << QStringLiteral("OMB文件转化已取消！") << QStringLiteral("已取消");
    }
    void lockedUntilTheFinalCode() {
        QFETCH(bool, abort);
        QFETCH(int, finalStage);
        QFETCH(QString, line);
        QFETCH(QString, word);
        Window w(QStringLiteral("result_lock"));
        const QString output = w.scratch.File(QStringLiteral("影片.omb"));
        // A finished stage of an earlier job must not end this one.
        w.Report(0, 0, 6);
        w.dialog->BeginJob(w.Page(), {frontend::JobKind::Video, output, {}});
        QVERIFY(w.Locked());
        w.dialog->OnTimerTick(kProgressTimer);
        QVERIFY(w.Locked());
        for (int stage : {1, 8, 2, 0, 3, 5, 0}) {
            w.Report(1, 4, stage);
            QVERIFY2(w.Locked(), qPrintable(QString::number(stage)));
        }
        if (abort) {
            frontendtest::Click(w.Page(), IDC_ABORT);
            QCOMPARE(w.user.cancelCalls, 1);
        }
        if (finalStage == 6) Touch(output);
        w.user.nowMs += 83000;
        w.Report(0, 0, finalStage);
        QVERIFY(!w.Locked());
        QCOMPARE(w.ProgressLine(), line);
        const QString row = w.Page()->ResultText();
        QVERIFY2(row.startsWith(word), qPrintable(row));
        QVERIFY2(row.contains(QStringLiteral("00:01:23")), qPrintable(row));
        if (finalStage == 6) QVERIFY2(row.contains(output), qPrintable(row));
        // The progress line expires, the row stays until the next job.
        w.user.nowMs += 4001;
        w.dialog->OnTimerTick(kProgressTimer);
        QCOMPARE(w.ProgressLine(), QString());
        QCOMPARE(w.Page()->ResultText(), row);
        w.dialog->BeginJob(w.Page(), {frontend::JobKind::Video, output, {}});
        QCOMPARE(w.Page()->ResultText(), QString());
    }

    void resultRowsOfEachKind() {
        Window w(QStringLiteral("result_rows"));
        const QString container = w.scratch.File(QStringLiteral("片.omb"));
        Touch(container);

        // Cancelled with a shortened container kept where nothing stood before.
        const QString shortened = w.scratch.File(QStringLiteral("short.omb"));
        w.dialog->BeginJob(w.Page(), {frontend::JobKind::Video, shortened, {}});
        frontendtest::Click(w.Page(), IDC_ABORT);
        Touch(shortened);
        w.Report(0, 0, 7);
        QVERIFY2(w.Page()->ResultText().contains(QStringLiteral("保留了截短的文件")), qPrintable(w.Page()->ResultText()));

        // CDN: the index and the number of pieces; the button opens the pieces' folder.
        const QString index = frontend::CdnIndexPath(container, QStringLiteral("zip"));
        const QString pieces = frontend::CdnPieceFolder(container);
        w.dialog->BeginJob(w.dialog->Page(7), {frontend::JobKind::Cdn, container, {index, pieces}});
        QDir().mkpath(pieces);
        Touch(index);
        for (const char* name : {"KALO_A0500_00000.zip", "KALO_A0500_00001.zip", "KALO_A0500_00002.zip"})
            Touch(pieces + QLatin1Char('/') + QLatin1String(name));
        w.Report(0, 0, 6);
        const QString cdnRow = w.dialog->Page(7)->ResultText();
        QVERIFY2(cdnRow.contains(index) && cdnRow.contains(QStringLiteral("3 个分片")), qPrintable(cdnRow));
        QVERIFY(!w.dialog->Page(7)->Control(IDC_OPEN_FOLDER)->isHidden());
        frontendtest::Click(w.dialog->Page(7), IDC_OPEN_FOLDER);
        QCOMPARE(w.user.openedFolders, QStringList{pieces});

        // Panoramas: each target with ok or failed.
        const QStringList targets = {w.scratch.File(QStringLiteral("a.hdr.omp")), w.scratch.File(QStringLiteral("b.hdr.omp"))};
        w.dialog->BeginJob(w.dialog->Page(8), {frontend::JobKind::Panorama, targets[0], targets});
        Touch(targets[0]);
        w.Report(0, 0, 6);
        const QString panoramaRow = w.dialog->Page(8)->ResultText();
        QVERIFY2(panoramaRow.contains(QStringLiteral("1 / 2")) && panoramaRow.contains(QStringLiteral("a.hdr.omp 成功")) &&
                     panoramaRow.contains(QStringLiteral("b.hdr.omp 失败")),
                 qPrintable(panoramaRow));
    }

    // Closing during a job asks; "go on" changes nothing; "abort and close" cancels, keeps the
    // window up and responsive until the final code, then says what was kept and closes.
    void closingDuringAJobAsksFirst() {
        Window w(QStringLiteral("result_close"));
        const QString output = w.scratch.File(QStringLiteral("closing.omb"));
        w.dialog->BeginJob(w.Page(), {frontend::JobKind::Video, output, {}});
        w.Report(3, 10, 2);
        w.dialog->close();
        QCOMPARE(w.user.closeQuestions, 1);
        QVERIFY(w.dialog->isVisible() && w.Locked());
        QCOMPARE(w.user.cancelCalls, 0);
        w.user.closeAnswers = {true};
        w.dialog->close();
        QCOMPARE(w.user.cancelCalls, 1);
        QVERIFY(w.dialog->isVisible());
        QCOMPARE(w.user.uninitCalls, 0);
        w.Report(0, 1, 5);
        QVERIFY(w.dialog->isVisible());
        Touch(output);
        w.Report(0, 0, 7);
        QVERIFY(!w.dialog->isVisible());
        QCOMPARE(w.user.uninitCalls, 1);
        QCOMPARE(w.user.messages.size(), 1);
        QVERIFY2(w.user.messages[0].contains(QStringLiteral("保留了截短的文件")), qPrintable(w.user.messages[0]));
    }

    // A file dropped onto the source field is taken, and an empty output follows it.
    void dropOntoTheSourceFieldFillsTheOutput() {
        Window w(QStringLiteral("result_drop"));
        auto* field = w.Page()->ControlAs<QLineEdit>(1001 /* source path */);
        const QString source = w.scratch.File(QStringLiteral("全景 片.mp4"));
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(source)});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(field, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(field, &drop);
        QCOMPARE(field->text(), source);
        QCOMPARE(w.Page()->ControlAs<QLineEdit>(1016 /* target path */)->text(),
                 w.scratch.File(QStringLiteral("全景 片.omb")));
        delete data;
    }

    // The work folder and the log follow the XDG variables; --work-dir wins.
    void foldersFromTheEnvironment() {
        Window w(QStringLiteral("result_folders"));
        QCOMPARE(w.dialog->WorkingDirectory(), w.scratch.File(QStringLiteral("cache/convertomv")));
        QCOMPARE(frontend::LogFilePath(), w.scratch.File(QStringLiteral("state/convertomv/log_OK_M.log")));
        const QByteArray cache = qgetenv("XDG_CACHE_HOME");
        const QByteArray state = qgetenv("XDG_STATE_HOME");
        qunsetenv("XDG_CACHE_HOME");
        qunsetenv("XDG_STATE_HOME");
        QCOMPARE(frontend::WorkFolder(), QDir::homePath() + QStringLiteral("/.cache/convertomv"));
        QCOMPARE(frontend::LogFolder(), QDir::homePath() + QStringLiteral("/.local/state/convertomv"));
        qputenv("XDG_CACHE_HOME", cache);
        qputenv("XDG_STATE_HOME", state);
        frontend::SetWorkFolderOverride(w.scratch.File(QStringLiteral("elsewhere")));
        QCOMPARE(frontend::WorkFolder(), w.scratch.File(QStringLiteral("elsewhere")));
        frontend::SetWorkFolderOverride(QString());
    }

    // Internal diagnostics reach the log only; in English the catalogue's text is shown.
    void messageBoxShowsMessagesForPeople() {
        Window w(QStringLiteral("result_messages"));
        frontend::OnEngineMessage("rScaleHeight = 512\n");
        frontend::OnEngineMessage("开始保存新的OMV的VR视频文件！lTotalAudioFrameNum=3 lAudioHeadInfoSize=8 lAudioStreamTotalSize=16\n");
        frontend::SetCurrentLanguage(omvmsg::Language::English);
        frontend::OnEngineMessage("成功转化成OMV，并存放在 /tmp/x.omb ！\n");
        frontend::SetCurrentLanguage(omvmsg::Language::Chinese);
        w.dialog->OnTimerTick(kDisplayTimer);
        QCOMPARE(w.Page()->ControlAs<QPlainTextEdit>(IDC_MESSAGES)->toPlainText(),
                 QStringLiteral("开始保存新的OMV的VR视频文件！\nConverted to OMV and saved as /tmp/x.omb.\n"));
        QFile log(frontend::LogFilePath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray bytes = log.readAll().mid(2);
        const QString logged = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2);
        QVERIFY(logged.contains(QStringLiteral("rScaleHeight = 512")));
        QVERIFY(logged.contains(QStringLiteral("lTotalAudioFrameNum=3")));
    }
};

QTEST_MAIN(JobResultTest)
#include "JobResultTest.moc"
