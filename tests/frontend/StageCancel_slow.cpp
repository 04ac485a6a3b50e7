// Abort at each stage of a real conversion through the window: the engine's progress codes are
// recorded as they arrive; each run ends with exactly one final code 7, after which nothing
// more comes, and the window stays locked until that code and then reads "cancelled".
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QTabBar>
#include <QtTest>

#include <cstring>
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

// Codes as the engine sent them. The first report of the target stage, or the message the job
// posts as it enters that stage, cancels at once from the engine's thread, so that even a
// stage shorter than a progress cycle is caught.
std::mutex g_codesLock;
std::vector<int> g_codes;
int g_cancelAt = 0;
const char* g_cancelAtMessage = nullptr;
bool g_cancelled = false;
CPageBase* g_page = nullptr;

void CancelOnce() {
    {
        std::lock_guard<std::mutex> guard(g_codesLock);
        if (g_cancelled) return;
        g_cancelled = true;
    }
    ::CancelCurConvert();
    // The user's Abort, as the window sees it.
    QMetaObject::invokeMethod(g_page, [] { Click(g_page, IDC_ABORT); }, Qt::QueuedConnection);
}

void RecordProgress(int current, int total, int code) {
    bool cancelNow = false;
    {
        std::lock_guard<std::mutex> guard(g_codesLock);
        g_codes.push_back(code);
        cancelNow = code == g_cancelAt;
    }
    frontend::OnEngineProgress(current, total, code);
    if (cancelNow) CancelOnce();
}

void WatchMessages(const char* text) {
    if (g_cancelAtMessage && std::strncmp(text, g_cancelAtMessage, std::strlen(g_cancelAtMessage)) == 0) CancelOnce();
    frontend::OnEngineMessage(text);
}

QByteArray g_workDir;
bool InitInWorkDir(int flags, ConvertOmvMessageCallback, const char*) {
    return ::InitConvertOMV(flags, &WatchMessages, g_workDir.constData());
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
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("freshTables");
        QTest::addColumn<int>("frames");
        // The tables are built in an empty work folder; the other runs share the built ones.
        QTest::newRow("tables") << 8 << QString() << true << 40;
        QTest::newRow("scanning") << 1 << QStringLiteral("开始检测源VR视频文件！") << false << 40;
        QTest::newRow("video") << 2 << QStringLiteral("开始视频流数据的解码、编码") << false << 40;
        QTest::newRow("audio") << 3 << QStringLiteral("开始音频流数据的格式转化！") << false << 12;
        QTest::newRow("saving") << 5 << QStringLiteral("开始保存新的OMV的VR视频文件！") << false << 12;
    }

    void cancelAtEachStage() {
        QFETCH(int, stage);
        QFETCH(QString, message);
        QFETCH(bool, freshTables);
        QFETCH(int, frames);
        const QByteArray messageBytes = message.toUtf8();
        ScratchFolder scratch(QStringLiteral("stage_cancel"));
        g_workDir = freshTables ? scratch.File(QStringLiteral("tables")).toUtf8()
                                : (frontendtest::SharedFixtureFolder() + QStringLiteral("/mapping-cache")).toUtf8();
        QDir().mkpath(QString::fromUtf8(g_workDir));
        const QString source = scratch.File(QStringLiteral("source.mkv"));
        QVERIFY(frontendtest::RunFfmpeg(
            QStringLiteral("-f lavfi -i testsrc2=size=5760x2880:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                           "-filter_complex '[0:v]trim=end_frame=%2[v];[1:a]atrim=end=1.4[a]' -map '[v]' -map '[a]' "
                           "-c:v mjpeg -q:v 5 -pix_fmt yuvj420p -c:a pcm_s16le '%1'")
                .arg(source)
                .arg(frames)));

        FakeUser user(false, true);
        frontend::Engine().InitConvertOMV = InitInWorkDir;
        frontend::Engine().ConvertOMV = ConvertRecorded;
        {
            std::lock_guard<std::mutex> guard(g_codesLock);
            g_codes.clear();
            g_cancelAt = stage;
            g_cancelAtMessage = messageBytes.isEmpty() ? nullptr : messageBytes.constData();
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
        {
            std::lock_guard<std::mutex> guard(g_codesLock);
            QVERIFY2(g_cancelled, qPrintable(Join(codes)));
            g_cancelAtMessage = nullptr;
        }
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
