// The audio, subtitle and CDN tab in the main window with the library's own exports: a file
// that is no container, chosen under a Chinese name, makes the job end without success; the
// tab shows the failure text until it expires, and the file is left exactly as it was.
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QTabBar>
#include <QtTest>

#include "CAddAudioDlg.h"
#include "CConvertOmvDlg.h"
#include "FrontendState.h"
#include "FrontendTestSupport.h"

using frontendtest::Click;
using frontendtest::FakeUser;
using frontendtest::ScratchFolder;
using Page = CAddAudioDlg;

class AudioTabEngineTest : public QObject {
    Q_OBJECT

private slots:
    void foreignFileEndsInFailureAndStaysUntouched_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("sourceBrowse");
        QTest::newRow("audio") << int(Page::IDC_MODE_AUDIO) << int(Page::IDC_AUDIO_BROWSE);
        QTest::newRow("subtitles") << int(Page::IDC_MODE_SUBTITLES) << int(Page::IDC_SUBTITLE2_BROWSE);
    }

    void foreignFileEndsInFailureAndStaysUntouched() {
        QFETCH(int, mode);
        QFETCH(int, sourceBrowse);
        ScratchFolder scratch(QStringLiteral("audio_tab_engine"));
        const QString foreign = scratch.File(QStringLiteral("不是容器.omb"));
        QByteArray bytes(8192, '\0');
        for (int i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
        {
            QFile file(foreign);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
        const QString audio = scratch.File(QStringLiteral("声音.wav"));
        QVERIFY(frontendtest::RunFfmpeg(QStringLiteral("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.5 \"%1\"").arg(audio)));
        const QString subtitles = scratch.File(QStringLiteral("字幕.srt"));
        {
            QFile file(subtitles);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("1\r\n00:00:00,000 --> 00:00:01,000\r\n你好\r\n\r\n");
        }

        FakeUser user;
        frontend::ResetEngineApi();  // the library's own exports; dialogs and clock stay scripted
        {
            CConvertOmvDlg window;
            window.SetTimersRunning(false);
            window.show();
            window.TabBar()->setCurrentIndex(7);
            auto* page = static_cast<Page*>(window.Page(7));
            QCOMPARE(window.VisiblePage(), page);

            Click(page, mode);
            user.fileAnswers = {foreign, mode == Page::IDC_MODE_AUDIO ? audio : subtitles};
            Click(page, Page::IDC_CONTAINER_BROWSE);
            Click(page, sourceBrowse);
            Click(page, IDC_START);

            auto* line = page->ControlAs<QLineEdit>(IDC_PROGRESS_TEXT);
            QTRY_COMPARE_WITH_TIMEOUT((window.OnTimerTick(kProgressTimer), line->text()),
                                      QStringLiteral("OMB文件转化失败！"), 60000);
            QCOMPARE(page->ProgressBar()->maximum(), 100);
            QCOMPARE(page->ProgressBar()->value(), 100);
            QVERIFY(page->Control(IDC_START)->isVisible());
            QCOMPARE(user.messages, QStringList());

            user.nowMs += frontend::kFinishedStageShownMs + 1;
            window.OnTimerTick(kProgressTimer);
            QCOMPARE(line->text(), QString());
            QCOMPARE(page->ProgressBar()->value(), 0);
        }

        QFile file(foreign);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytes);
        // Nothing but the inputs is left beside them; the work folder and the log live in the
        // user's cache and state folders (here inside the scratch folder).
        const QStringList left = QDir(scratch.Path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& name : left) {
            QVERIFY2(QStringList({"不是容器.omb", "声音.wav", "字幕.srt", "cache", "state"}).contains(name),
                     qPrintable(name));
        }
    }
};

QTEST_MAIN(AudioTabEngineTest)
#include "AudioTabEngineTest.moc"
