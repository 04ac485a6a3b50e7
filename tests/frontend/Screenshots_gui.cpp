// Pictures of the window from a real conversion, in English and in Chinese, into the build
// folder (tests/frontend/screenshots): every tab idle, the tab 360度2D while the engine converts a
// short 5760 x 2880 clip (its messages, the progress line with the rate and time left), and the
// same tab with the result row after the job. The README's pictures are two of these.
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QtTest>

#include <memory>

#include "CConvertOmvDlg.h"
#include "CVideoPage.h"
#include "FrontendState.h"
#include "FrontendTestSupport.h"
#include "JobResult.h"
#include "Translations.h"

using frontendtest::Click;
using frontendtest::FakeUser;
using frontendtest::ScratchFolder;

namespace {

// Long enough for the video stage to report twice, so the rate shows; short enough to run in
// seconds once the shared tables exist.
constexpr int kClipFrames = 24;

}  // namespace

class ScreenshotsTest : public QObject {
    Q_OBJECT

private slots:
    void everyTabAndARealJob_data() {
        QTest::addColumn<int>("language");
        QTest::addRow("en") << int(omvmsg::Language::English);
        QTest::addRow("zh") << int(omvmsg::Language::Chinese);
    }
    void everyTabAndARealJob() {
        QFETCH(int, language);
        const QString prefix = QString::fromLatin1(QTest::currentDataTag());
        const QString folder = QStringLiteral(CONVERTOMV_SCREENSHOT_DIR);
        QVERIFY(QDir().mkpath(folder));
        auto save = [&](const QPixmap& picture, const QString& name) {
            const QString path = folder + QLatin1Char('/') + prefix + QLatin1Char('_') + name + QStringLiteral(".png");
            QVERIFY2(picture.save(path), qPrintable(path));
        };

        ScratchFolder scratch(QStringLiteral("screenshots"));
        const QString clip = frontendtest::MakeTestClip(scratch, QStringLiteral("clip.mkv"), kClipFrames);
        QVERIFY(!clip.isEmpty());
        FakeUser user(false, true);
        // The rate on the progress line needs the real clock.
        QElapsedTimer clock;
        clock.start();
        frontend::Hooks().clockMs = [&clock] { return clock.elapsed(); };
        frontend::Engine().InitConvertOMV = frontendtest::InitWithSharedMappingCache;
        frontend::InstallTranslations(static_cast<omvmsg::Language>(language));
        auto dialog = std::make_unique<CConvertOmvDlg>();
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        for (int tab = 0; tab < kTabCount; ++tab) {
            dialog->TabBar()->setCurrentIndex(tab);
            save(dialog->grab(), QStringLiteral("tab%1").arg(tab));
        }

        dialog->TabBar()->setCurrentIndex(2);
        CPageBase* page = dialog->Page(2);
        user.fileAnswers = {clip, scratch.File(QStringLiteral("clip.omb"))};
        Click(page, IDC_SOURCE_BROWSE);
        Click(page, IDC_TARGET_BROWSE);
        frontendtest::ChooseFiveTiles(page);
        Click(page, IDC_SPEED_FAST);
        Click(page, IDC_START);
        QVERIFY2(user.messages.isEmpty(), qPrintable(user.messages.join(QLatin1Char('\n'))));
        QVERIFY(dialog->JobInFlight());
        // The picture of the running job: the first view a third into the video stage with the rate
        // on the progress line and the engine's messages in the box; else the last view of the job.
        auto* line = page->ControlAs<QLineEdit>(IDC_PROGRESS_TEXT);
        auto* box = page->ControlAs<QPlainTextEdit>(IDC_MESSAGES);
        const QString rateWord = language == int(omvmsg::Language::English) ? QStringLiteral("fps")
                                                                               : QStringLiteral("帧/秒");
        QPixmap running;
        bool withRate = false;
        QString shown;
        QElapsedTimer waited;
        waited.start();
        while (dialog->JobInFlight() && waited.elapsed() < 900000) {
            QTest::qWait(50);
            if (!dialog->JobInFlight() || withRate || line->text() == shown) continue;
            shown = line->text();
            running = dialog->grab();
            int done, total;
            {
                std::lock_guard<std::mutex> guard(frontend::FrontendLock());
                done = frontend::Progress().iCurrent;
                total = frontend::Progress().iTotal;
            }
            // A third of the frames in, the rate is past the pipeline's start.
            withRate = shown.contains(rateWord) && !box->toPlainText().isEmpty() && 3 * done >= total;
        }
        QVERIFY(!dialog->JobInFlight());
        QVERIFY2(page->ResultText().startsWith(frontend::OutcomeWord(frontend::JobOutcome::Succeeded)),
                 qPrintable(page->ResultText()));
        QVERIFY(!running.isNull());
        if (!withRate) qWarning("the video stage never showed a rate; the running picture has none");
        save(running, QStringLiteral("tab2_running"));
        save(dialog->grab(), QStringLiteral("tab2_done"));
        dialog.reset();
        frontend::InstallTranslations(omvmsg::Language::Chinese);
        qInfo("pictures in %s", qPrintable(folder));
    }
};

QTEST_MAIN(ScreenshotsTest)
#include "Screenshots_gui.moc"
