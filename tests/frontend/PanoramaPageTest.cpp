// The panorama batch page: the resolution list, the sorted picture list and how it is filled
// and emptied, the call Process makes, and the life of the names the engine keeps pointers to.
#include <QComboBox>
#include <QFile>
#include <QListWidget>
#include <QRadioButton>
#include <QtTest>

#include <mutex>
#include <vector>

#include "CConvStaticImageDlg.h"
#include "CConvertOmvDlg.h"
#include "FrontendState.h"
#include "FrontendTestSupport.h"

using frontendtest::Click;
using frontendtest::FakeUser;
using frontendtest::ScratchFolder;
using Page = CConvStaticImageDlg;

namespace {

// The name pointers of the last batch handed to the engine, as the engine would keep them.
std::vector<const char*> g_sourcePointers;
std::vector<const char*> g_targetPointers;
// What KeepPointers returns to the page: 0 means the batch is accepted, and the test uses 9 for a
// refusal.
int g_keepingResult = 0;
// Copies the pointer values but not the texts behind them, as both arrays need only last for the
// call. The tests can then ask whether the buffers at those addresses are still held after the
// call has returned.
int KeepPointers(bool, const char** sources, const char** targets, int count, int, ConvertOmvProgressCallback) {
    g_sourcePointers.assign(sources, sources + count);
    g_targetPointers.assign(targets, targets + count);
    return g_keepingResult;
}

// Creates an empty file; the folder scan is tested by name alone, so no content is needed. A
// failing QVERIFY leaves this helper only, and the calling test goes on.
void Touch(const QString& path) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

}  // namespace

class PanoramaPageTest : public QObject {
    Q_OBJECT

private slots:
    void resolutionListFromSixToThirteen() {
        Page page;
        page.Create(nullptr);
        auto* list = page.ControlAs<QComboBox>(Page::IDC_PANORAMA_RESOLUTION);
        const QStringList texts = {"7.5", "8.5", "9.6", "10.8", "12.0", "13.0", "15.0", "16.0"};
        QCOMPARE(list->count(), texts.size());
        for (int i = 0; i < list->count(); ++i) {
            QCOMPARE(list->itemText(i), texts[i] + QStringLiteral("K的全景图"));
            // The item's data carries the resolution number, 6 to 13, separately from its row. The
            // row selected at the start, 2, therefore stands for number 8 and the text 9.6K.
            QCOMPARE(list->itemData(i).toInt(), 6 + i);
        }
        QCOMPARE(list->currentIndex(), 2);
        QVERIFY(page.ControlAs<QRadioButton>(Page::IDC_MONO)->isChecked());
    }

    // One call for the whole sorted list; every target is its picture's name with ".omp";
    // duplicates are converted twice.
    void processConvertsEveryEntry_data() {
        QTest::addColumn<bool>("stereoRadio");
        QTest::addColumn<int>("resolutionIndex");
        QTest::addColumn<qint64>("stereoFlag");
        QTest::addColumn<qint64>("resolution");
        // The engine receives the resolution number times 256: 8 gives 2048, 6 gives 1536 and 13
        // gives 3328. A resolution index of -2 leaves the page's initial selection untouched.
        QTest::newRow("as started: 2D, N 8") << false << -2 << qint64(0) << qint64(2048);
        QTest::newRow("3D") << true << -2 << qint64(1) << qint64(2048);
        QTest::newRow("first item") << false << 0 << qint64(0) << qint64(1536);
        QTest::newRow("last item") << true << 7 << qint64(1) << qint64(3328);
    }

    void processConvertsEveryEntry() {
        QFETCH(bool, stereoRadio);
        QFETCH(int, resolutionIndex);
        QFETCH(qint64, stereoFlag);
        QFETCH(qint64, resolution);
        FakeUser user;
        Page page;
        page.Create(nullptr);
        // Added out of order, with one duplicate and mixed case. Sorting ignores case, so "a.xyze"
        // comes before "B.rgbe", which a plain byte comparison would put first.
        for (const char* path : {"/p/x.hdr", "/p/B.rgbe", "/p/a.xyze", "/p/x.hdr"}) page.AddPictureEntry(path);
        if (stereoRadio) Click(&page, Page::IDC_STEREO);
        if (resolutionIndex >= 0) {
            page.ControlAs<QComboBox>(Page::IDC_PANORAMA_RESOLUTION)->setCurrentIndex(resolutionIndex);
        }
        Click(&page, IDC_START);
        QCOMPARE(user.messages, QStringList());
        QCOMPARE(user.calls.size(), size_t(1));
        const frontendtest::ExportCall& call = user.calls[0];
        QCOMPARE(call.name, QStringLiteral("CreateOMVStaticImage"));
        // The numbers are the stereo flag, the number of pictures and the resolution; the
        // duplicate counts, hence 4.
        QCOMPARE(call.numbers, (QList<qint64>{stereoFlag, 4, resolution}));
        // The recorded paths hold all sources first and then all targets in the same order, so
        // target i belongs to source i. The suffix is added after the existing extension, not put
        // in its place.
        QCOMPARE(call.paths, (QList<QByteArray>{"/p/a.xyze", "/p/B.rgbe", "/p/x.hdr", "/p/x.hdr", "/p/a.xyze.omp",
                                                "/p/B.rgbe.omp", "/p/x.hdr.omp", "/p/x.hdr.omp"}));
        QVERIFY(call.hasProgressCallback);
        // The list stays for another run.
        QCOMPARE(page.PictureEntries().size(), 4);
    }

    // Chinese names take three bytes per character in UTF-8; none may be cut short.
    void longChineseNamesReachTheEngineWhole() {
        FakeUser user;
        Page page;
        page.Create(nullptr);
        // The path has 88 characters but 252 bytes: 8 for the folder part, 240 for the 80 repeated
        // characters and 4 for the extension. With ".omp" it is 256 bytes plus the terminator, so
        // buffers sized by character count would be far too small.
        const QString path = QStringLiteral("/全景/") + QString(80, QChar(0x5168)) + QStringLiteral(".hdr");
        page.AddPictureEntry(path);
        Click(&page, IDC_START);
        QCOMPARE(user.calls.size(), size_t(1));
        QCOMPARE(user.calls[0].paths, (QList<QByteArray>{path.toUtf8(), (path + QStringLiteral(".omp")).toUtf8()}));
    }

    void nothingStartsWithoutPicturesOrResolution() {
        FakeUser user;
        Page page;
        page.Create(nullptr);
        const int keptBefore = Page::NameBufferCount();
        Click(&page, IDC_START);
        // An empty list must stop Process before it allocates any name. The count is compared with
        // its earlier value because it is kept for the class and not for one page.
        QCOMPARE(Page::NameBufferCount(), keptBefore);
        page.AddPictureEntry(QStringLiteral("/p/x.hdr"));
        // Index -1 deselects everything in a QComboBox. With a picture present, the missing
        // resolution alone has to stop the start, and it does so without a message.
        page.ControlAs<QComboBox>(Page::IDC_PANORAMA_RESOLUTION)->setCurrentIndex(-1);
        Click(&page, IDC_START);
        QCOMPARE(user.calls.size(), size_t(0));
        QCOMPARE(user.messages, QStringList());
    }

    // With a main window, a finished stage that has been shown long enough is cleared before
    // the call, so the next tick sees the new job start.
    void processExpiresAFinishedStage() {
        ScratchFolder scratch(QStringLiteral("panorama_expire"));
        FakeUser user(true);
        CConvertOmvDlg window;
        window.SetTimersRunning(false);
        // Tab 8 is the panorama page. The cast is unchecked, so the index must change along with
        // any change to the tab order.
        auto* page = static_cast<Page*>(window.Page(8));
        page->AddPictureEntry(QStringLiteral("/p/x.hdr"));
        {
            std::lock_guard<std::mutex> lock(frontend::FrontendLock());
            frontend::Progress().iStage = 6;
            frontend::Progress().iUpdateTick = user.nowMs;
        }
        // One millisecond past the limit, the first moment at which the stage counts as expired.
        user.nowMs += frontend::kFinishedStageShownMs + 1;
        Click(page, IDC_START);
        QCOMPARE(user.calls.size(), size_t(1));
        // No timer tick has run, so the stage can only have been cleared by the click on start.
        QCOMPARE(frontend::Progress().iStage, 0);
    }

    void addPictureKeepsTheListSorted() {
        FakeUser user;
        Page page;
        page.Create(nullptr);
        // One answer is used per click; the third stands for a cancelled dialog, so five clicks
        // yield four entries, with c.hdr in the list twice.
        user.fileAnswers = {QStringLiteral("/p/c.hdr"), QStringLiteral("/p/A.hdr"), std::nullopt,
                            QStringLiteral("/p/b.hdr"), QStringLiteral("/p/c.hdr")};
        for (int i = 0; i < 5; ++i) Click(&page, Page::IDC_ADD_PICTURE);
        QCOMPARE(page.PictureEntries(), (QStringList{"/p/A.hdr", "/p/b.hdr", "/p/c.hdr", "/p/c.hdr"}));
        QCOMPARE(user.fileRequests.size(), size_t(5));
        QCOMPARE(user.fileRequests[0].initialName, QStringLiteral("Default"));
        QCOMPARE(user.fileRequests[1].initialName, QStringLiteral("/p/c.hdr"));
        // Each dialog opens with the name chosen last. The cancelled third request leaves that
        // name alone, so the fourth still starts from A.hdr.
        QCOMPARE(user.fileRequests[3].initialName, QStringLiteral("/p/A.hdr"));
        for (const auto& request : user.fileRequests) {
            QVERIFY(!request.save);
            QCOMPARE(request.filter, QStringLiteral("HDR全景图(*.hdr;*.rgbe;*.xyze)|*.hdr;*.rgbe;*.xyze||"));
            QCOMPARE(request.defaultExtension, QStringLiteral("*.hdr"));
        }
    }

    // Only names longer than five characters whose last four are ".hdr", "rgbe" or "xyze" in
    // any case; folders and cancelled choices add nothing.
    void addFolderTakesPictureNames() {
        ScratchFolder scratch(QStringLiteral("panorama_folder"));
        // "a.hdr", ".rgbe" and "xrgbe" have exactly five characters and fall to the length rule,
        // while "b.rgbe" with six passes. "c.xyze.txt" fails because only its last four characters
        // are looked at.
        for (const char* name : {"a.hdr", "pano.HDR", "b.rgbe", "c.xyze.txt", "d.XYZE", "e.png", ".rgbe", "xrgbe"}) {
            Touch(scratch.File(QString::fromUtf8(name)));
        }
        // A folder whose name would pass the test, so that only the check for folders can keep it
        // out.
        QVERIFY(QDir(scratch.Path()).mkdir(QStringLiteral("folder.hdr")));
        FakeUser user;
        Page page;
        page.Create(nullptr);
        // Added by hand and never created on disk: the scan must keep existing entries and sort
        // the new names in around them.
        page.AddPictureEntry(scratch.File(QStringLiteral("c.hdr")));
        // Only the third answer leads to a scan; the first two must leave the list as it is.
        user.folderAnswers = {std::nullopt, QString(), scratch.Path()};
        for (int i = 0; i < 3; ++i) Click(&page, Page::IDC_ADD_FOLDER);
        QCOMPARE(user.folderTitles.size(), 3);
        QCOMPARE(user.folderTitles[0], QStringLiteral("请选择全景图片所在文件夹："));
        QCOMPARE(page.PictureEntries(), (QStringList{scratch.File("b.rgbe"), scratch.File("c.hdr"),
                                                     scratch.File("d.XYZE"), scratch.File("pano.HDR")}));
    }

    void removeAndRemoveAll() {
        Page page;
        page.Create(nullptr);
        for (const char* path : {"/p/a.hdr", "/p/b.hdr", "/p/c.hdr"}) page.AddPictureEntry(path);
        auto* list = page.ControlAs<QListWidget>(Page::IDC_PICTURES);
        list->clearSelection();
        // With nothing selected, Remove must not fall back on some other row: all three entries
        // stay.
        Click(&page, Page::IDC_REMOVE);
        QCOMPARE(page.PictureEntries().size(), 3);
        list->item(1)->setSelected(true);
        Click(&page, Page::IDC_REMOVE);
        // Row 1 was "/p/b.hdr" and goes; its neighbours keep their order.
        QCOMPARE(page.PictureEntries(), (QStringList{"/p/a.hdr", "/p/c.hdr"}));
        Click(&page, Page::IDC_REMOVE_ALL);
        QCOMPARE(page.PictureEntries(), QStringList());
    }

    void lockDisablesTheListAndItsButtons() {
        Page page;
        page.Create(nullptr);
        const QList<int> ids = {Page::IDC_PICTURES, Page::IDC_ADD_PICTURE, Page::IDC_ADD_FOLDER, Page::IDC_REMOVE,
                                Page::IDC_REMOVE_ALL,  Page::IDC_MONO,        Page::IDC_STEREO,     Page::IDC_PANORAMA_RESOLUTION,
                                IDC_PROGRESS_BAR};
        // Locking covers the progress bar as well as the page's own controls, and unlocking must
        // enable every one of them again.
        page.LockControls();
        for (int id : ids) QVERIFY2(!page.Control(id)->isEnabled(), qPrintable(QString::number(id)));
        page.UnlockControls();
        for (int id : ids) QVERIFY2(page.Control(id)->isEnabled(), qPrintable(QString::number(id)));
    }

    // The names of the batch the engine accepted last stay allocated whatever the trimming to
    // a thousand buffers wants; once a later batch is accepted they may go, oldest first.
    void namesOfTheAcceptedBatchStay() {
        FakeUser user;
        // Replaces the engine entry so that the page's calls land in KeepPointers, which exposes
        // the raw addresses.
        frontend::Engine().CreateOMVStaticImage = KeepPointers;
        {
            Page page;
            page.Create(nullptr);
            // The numbers are padded to four digits so that sorting by name equals numeric order.
            // That makes 0000 the first source and 0599 the last target further down.
            for (int i = 0; i < 600; ++i) page.AddPictureEntry(QStringLiteral("/p/%1.hdr").arg(i, 4, 10, QLatin1Char('0')));
            g_keepingResult = 0;
            Click(&page, IDC_START);
            // Copied because the next start overwrites the global lists, and these addresses are
            // needed after it.
            const std::vector<const char*> running = g_sourcePointers;
            const std::vector<const char*> runningTargets = g_targetPointers;
            // 600 sources and 600 targets. This is already above a thousand, but all belong to the
            // accepted batch and so none may be freed.
            QCOMPARE(Page::NameBufferCount(), 1200);

            // Refused while the first batch runs: its 2 names are kept too, nothing is freed.
            Click(&page, Page::IDC_REMOVE_ALL);
            page.AddPictureEntry(QStringLiteral("/p/second.hdr"));
            g_keepingResult = 9;
            Click(&page, IDC_START);
            QCOMPARE(Page::NameBufferCount(), 1202);
            for (const char* name : running) QVERIFY(Page::HoldsNameBuffer(name));
            for (const char* name : runningTargets) QVERIFY(Page::HoldsNameBuffer(name));
            // Reads the text through the old addresses, so the contents have to be intact and not
            // just the buffers held.
            QCOMPARE(QByteArray(running.front()), QByteArray("/p/0000.hdr"));
            QCOMPARE(QByteArray(runningTargets.back()), QByteArray("/p/0599.hdr.omp"));

            // Accepted: the first batch has ended, the oldest buffers go down to a thousand.
            g_keepingResult = 0;
            Click(&page, IDC_START);
            // The 1202 older buffers shrink to 1000 by dropping the oldest 202, and the 2 names of
            // the new batch come on top: 1002.
            QCOMPARE(Page::NameBufferCount(), 1002);
            // The address is only looked up and not read, since its buffer has been freed by now.
            QVERIFY(!Page::HoldsNameBuffer(running.front()));
            QVERIFY(Page::HoldsNameBuffer(runningTargets.back()));
            QVERIFY(Page::HoldsNameBuffer(g_sourcePointers.front()));
            QVERIFY(Page::HoldsNameBuffer(g_targetPointers.front()));
        }
        // The page went out of scope with the block above, and its destruction releases every
        // buffer, those of the last accepted batch included.
        QCOMPARE(Page::NameBufferCount(), 0);
    }
};

QTEST_MAIN(PanoramaPageTest)
#include "PanoramaPageTest.moc"
