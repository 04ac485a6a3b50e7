// Abort at each stage of a real conversion through the window: the engine's progress codes are
// recorded as they arrive; each run ends with exactly one final code 7, after which nothing
// more comes, and the window stays locked until that code and then reads "cancelled".
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QTabBar>
#include <QtTest>

#include <memory>
#include <mutex>
#include <vector>

#include "CConvertOmvDlg.h"
#include "CVideoPage.h"
#include "FrontendState.h"
#include "FrontendTestSupport.h"

using frontendtest::Click;
using frontendtest::FakeUser;
using frontendtest::ScratchFolder;

namespace {

QByteArray g_workDir;
bool InitInWorkDir(int flags, ConvertOmvMessageCallback message, const char*) {
    return ::InitConvertOMV(flags, message, g_workDir.constData());
}

// Codes as the engine sent them; the first report of the target stage cancels at once, from the
// progress thread, so even a short stage is caught.
std::mutex g_codesLock;
std::vector<int> g_codes;
int g_cancelAt = 0;
bool g_cancelled = false;
CPageBase* g_page = nullptr;

void RecordProgress(int current, int total, int code) {
    bool cancelNow = false;
    {
        std::lock_guard<std::mutex> guard(g_codesLock);
        g_codes.push_back(code);
        cancelNow = code == g_cancelAt && !g_cancelled;
        if (cancelNow) g_cancelled = true;
    }
    frontend::OnEngineProgress(current, total, code);
    if (cancelNow) {
        ::CancelCurConvert();
        // The user's Abort, as the window sees it.
        QMetaObject::invokeMethod(g_page, [] { Click(g_page, IDC_ABORT); }, Qt::QueuedConnection);
    }
}

int ConvertRecorded(bool isSphere, bool isStereo, const char* src, const char* dst, int speed, int quality, int res,
                    ConvertOmvProgressCallback, unsigned long long options) {
    return ::ConvertOMV(isSphere, isStereo, src, dst, speed, quality, res, &RecordProgress, options);
}

std::vector<int> Codes() {
    std::lock_guard<std::mutex> guard(g_codesLock);
    return g_codes;
}

QString Join(const std::vector<int>& codes) {
    QStringList words;
    for (int code : codes) words << QString::number(code);
    return words.join(QLatin1Char(' '));
}

}  // namespace

class StageCancelTest : public QObject {
    Q_OBJECT

private slots:
    void cancelAtEachStage_data() {
        QTest::addColumn<int>("stage");
        QTest::addColumn<bool>("freshTables");
        // The tables are built in an empty work folder; the other runs share the built ones.
        QTest::newRow("tables") << 8 << true;
        QTest::newRow("scanning") << 1 << false;
        QTest::newRow("video") << 2 << false;
        QTest::newRow("audio") << 3 << false;
        QTest::newRow("saving") << 5 << false;
    }

    void cancelAtEachStage() {
        QFETCH(int, stage);
        QFETCH(bool, freshTables);
        ScratchFolder scratch(QStringLiteral("stage_cancel"));
        g_workDir = freshTables ? scratch.File(QStringLiteral("tables")).toUtf8()
                                : (frontendtest::SharedFixtureFolder() + QStringLiteral("/mapping-cache")).toUtf8();
        QDir().mkpath(QString::fromUtf8(g_workDir));
        const QString source = scratch.File(QStringLiteral("source.mkv"));
        QVERIFY(frontendtest::RunFfmpeg(
            QStringLiteral("-f lavfi -i testsrc2=size=5760x2880:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                           "-filter_complex '[0:v]trim=end_frame=40[v];[1:a]atrim=end=1.4[a]' -map '[v]' -map '[a]' "
                           "-c:v mjpeg -q:v 5 -pix_fmt yuvj420p -c:a pcm_s16le '%1'")
                .arg(source)));

        FakeUser user(false, true);
        frontend::Engine().InitConvertOMV = InitInWorkDir;
        frontend::Engine().ConvertOMV = ConvertRecorded;
        {
            std::lock_guard<std::mutex> guard(g_codesLock);
            g_codes.clear();
            g_cancelAt = stage;
            g_cancelled = false;
        }
        auto dialog = std::make_unique<CConvertOmvDlg>();
        dialog->show();
        CPageBase* page = dialog->Page(2);
        g_page = page;
        auto locked = [&] {
            return !page->Control(IDC_ABORT)->isHidden() && page->Control(IDC_START)->isHidden() &&
                   !dialog->TabBar()->isEnabled() && !dialog->Page(7)->Control(IDC_ABORT)->isHidden();
        };
        const QString output = scratch.File(QStringLiteral("cancelled.omb"));
        user.fileAnswers = {source, output};
        Click(page, IDC_SOURCE_BROWSE);
        Click(page, IDC_TARGET_BROWSE);
        const int fiveTiles = 5 * 5 * CVideoPage::kResolutionUnit;
        auto* resolutions = page->ControlAs<QComboBox>(IDC_RESOLUTION);
        if (resolutions->findData(fiveTiles) < 0) resolutions->addItem(QStringLiteral("N = 5"), fiveTiles);
        resolutions->setCurrentIndex(resolutions->findData(fiveTiles));
        Click(page, IDC_SPEED_FAST);
        Click(page, IDC_START);
        QVERIFY(user.messages.isEmpty());

        // Locked from the start until the final code has been shown.
        QVERIFY(locked());
        QElapsedTimer waited;
        waited.start();
        auto finalSeen = [] {
            for (int code : Codes())
                if (code == 6 || code == 7) return true;
            return false;
        };
        while (!finalSeen() && waited.elapsed() < 900000) {
            QVERIFY2(locked(), qPrintable(Join(Codes())));
            QTest::qWait(10);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!locked(), 5000);
        // Many progress cycles later nothing more has come.
        QTest::qWait(1000);
        const std::vector<int> codes = Codes();
        QVERIFY2(std::find(codes.begin(), codes.end(), stage) != codes.end(), qPrintable(Join(codes)));
        int finals = 0;
        for (int code : codes) finals += (code == 6 || code == 7);
        QVERIFY2(finals == 1 && codes.back() == 7, qPrintable(Join(codes)));
        QCOMPARE(page->ControlAs<QLineEdit>(IDC_PROGRESS_TEXT)->text(), QStringLiteral("OMB文件转化已取消！"));
        QVERIFY2(page->ResultText().startsWith(QStringLiteral("已取消")), qPrintable(page->ResultText()));
        for (const char* suffix : {".datahi", ".datacb", ".databk", ".dataau0", ".dataau1", ".saving"})
            QVERIFY2(!QFile::exists(output + QLatin1String(suffix)), suffix);
        dialog.reset();
    }
};

QTEST_MAIN(StageCancelTest)
#include "StageCancel_slow.moc"
