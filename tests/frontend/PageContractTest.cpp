// What every page offers the main window, checked on the pages with the fewest controls of
// their own: locking swaps start and Abort, Enter never reaches a control, and the control
// layout files move controls.
#include <QFile>
#include <QLineEdit>
#include <QSignalSpy>
#include <QtEndian>
#include <QtTest>

#include "CAddAudioDlg.h"
#include "CConvStaticImageDlg.h"
#include "FrontendTestSupport.h"

using frontendtest::ScratchFolder;

namespace {

// Builds a layout file from 32-bit little-endian numbers in the order left, right, top, bottom, 16
// bytes when complete. A smaller keepBytes cuts the tail off: {7, 300, 0, 0} with 8 leaves just 7
// and 300. A failing QVERIFY records the failure but returns from this helper alone.
void WriteLayout(const QString& path, const QList<qint32>& values, int keepBytes = 16) {
    QByteArray bytes;
    for (qint32 v : values) {
        char le[4];
        qToLittleEndian(v, le);
        bytes.append(le, 4);
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes.left(keepBytes));
}

}  // namespace

class PageContractTest : public QObject {
    Q_OBJECT

private slots:
    void lockSwapsStartAndAbortOnBothPages() {
        CAddAudioDlg audio;
        audio.Create(nullptr);
        CConvStaticImageDlg panorama;
        panorama.Create(nullptr);
        for (CPageBase* page : {static_cast<CPageBase*>(&audio), static_cast<CPageBase*>(&panorama)}) {
            // A control reports isVisible only while its parent is shown too, so the page has to
            // be shown before the checks below mean anything.
            page->show();
            QVERIFY(page->Control(IDC_START)->isVisible());
            QVERIFY(!page->Control(IDC_ABORT)->isVisible());
            // Start and Abort share one rectangle, so exactly one of them may be visible at a
            // time.
            QCOMPARE(page->Control(IDC_START)->geometry(), page->Control(IDC_ABORT)->geometry());
            page->LockControls();
            QVERIFY(!page->Control(IDC_START)->isVisible());
            QVERIFY(page->Control(IDC_ABORT)->isVisible());
            page->UnlockControls();
            QVERIFY(page->Control(IDC_START)->isVisible());
            QVERIFY(!page->Control(IDC_ABORT)->isVisible());
            QVERIFY(page->ProgressBar());
        }
    }

    void dataExchangeRunsBothWays() {
        CAddAudioDlg page;
        page.Create(nullptr);
        page.sMessageText = QStringLiteral("一\n二\n");
        page.sProgressText = QStringLiteral("视频转化");
        page.UpdateData(false);
        QCOMPARE(page.ControlAs<QLineEdit>(IDC_PROGRESS_TEXT)->text(), QStringLiteral("视频转化"));
        // Clearing both fields first proves that UpdateData(true) fetches the texts back from the
        // controls; otherwise the old field values would satisfy the comparison.
        page.sMessageText.clear();
        page.sProgressText.clear();
        page.UpdateData(true);
        QCOMPARE(page.sMessageText, QStringLiteral("一\n二\n"));
        QCOMPARE(page.sProgressText, QStringLiteral("视频转化"));
    }

    void enterAndEscapeNeverReachAControl() {
        CConvStaticImageDlg page;
        page.Create(nullptr);
        page.show();
        auto* line = page.ControlAs<QLineEdit>(IDC_PROGRESS_TEXT);
        // A QLineEdit emits returnPressed for Return and Enter when the key reaches it, so a count
        // of 0 shows that the page caught both.
        QSignalSpy returns(line, &QLineEdit::returnPressed);
        QTest::keyClick(line, Qt::Key_Return);
        QTest::keyClick(line, Qt::Key_Enter);
        QTest::keyClick(line, Qt::Key_Escape);
        QCOMPARE(returns.count(), 0);
        QVERIFY(page.isVisible());
    }

    // A full file places the control; a short one replaces only the bytes it holds, the rest
    // keeping the control's own left, right, top, bottom.
    void layoutFilesMoveControls() {
        ScratchFolder scratch(QStringLiteral("page_layout"));
        CAddAudioDlg page;
        page.Create(nullptr);
        const QString folder = scratch.Path() + QStringLiteral("/dir/AddAudioDlg");
        QVERIFY(QDir().mkpath(folder));
        // Taken before loading, because the parts a short file lacks must come from these
        // positions.
        const QRect barBefore = page.Control(IDC_PROGRESS_BAR)->geometry();
        const QRect abortBefore = page.Control(IDC_ABORT)->geometry();
        // Right and bottom are edges, not sizes: 110 - 10 gives width 100 and 40 - 20 gives height
        // 20, at position (10, 20).
        WriteLayout(folder + QStringLiteral("/APPID1014"), {10, 110, 20, 40});
        // Eight bytes: left and right only; top and bottom stay.
        WriteLayout(folder + QStringLiteral("/APPID1011"), {7, 300, 0, 0}, 8);
        // An empty file replaces no bytes and must be harmless.
        WriteLayout(folder + QStringLiteral("/APPID1013"), {}, 0);
        page.LoadControlLayout(scratch.Path(), QStringLiteral("AddAudioDlg"));
        QCOMPARE(page.Control(IDC_MESSAGES)->geometry(), QRect(10, 20, 100, 20));
        // The width is 300 - 7 = 293, while y and height are the control's own.
        QCOMPARE(page.Control(IDC_PROGRESS_BAR)->geometry(), QRect(7, barBefore.y(), 293, barBefore.height()));
        QCOMPARE(page.Control(IDC_ABORT)->geometry(), abortBefore);
        QVERIFY(QDir(folder).exists());
    }
};

QTEST_MAIN(PageContractTest)
#include "PageContractTest.moc"
