// The seven video tabs inside a main window whose job exports are recorded: the resolution
// lists, the export and arguments of each tab, the Convert checks in their order, the file
// dialogs (filters, remembered names, the 500-unit limit, the output suffix) and locking.
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabBar>
#include <QtTest>

#include <memory>

#include "CConvertOmvDlg.h"
#include "CSphereMapDlg.h"
#include "CVideoPage.h"
#include "FrontendState.h"
#include "FrontendTestSupport.h"

using frontendtest::Click;
using frontendtest::FakeUser;
using frontendtest::ScratchFolder;

namespace {

// Fixture that each test builds for itself. Members are constructed in the order they are declared
// and destroyed in reverse, and the dialog is made in the constructor body, so the fake user is in
// place before the window exists and outlives it. Moving dialog above user would break the second
// half of that.
struct Window {
    Window() : scratch(QStringLiteral("video_pages")), user(true) {
        dialog = std::make_unique<CConvertOmvDlg>();
        dialog->SetTimersRunning(false);
    }
    CPageBase* Page(int tab) const { return dialog->Page(tab); }
    QComboBox* Resolutions(int tab) const { return Page(tab)->ControlAs<QComboBox>(IDC_RESOLUTION); }
    // Chooses a file through the page's browse button.
    void Choose(int tab, int button, const QString& path) {
        // The answer has to be queued before the click, because the page opens its file dialog
        // while handling the click. A click with nothing queued acts as a cancelled dialog, which
        // fileDialogs relies on.
        user.fileAnswers.push_back(path);
        Click(Page(tab), button);
    }

    ScratchFolder scratch;
    FakeUser user;
    std::unique_ptr<CConvertOmvDlg> dialog;
};

// The space and the Chinese characters make the path comparison in exportOfEachTab a check of the
// UTF-8 conversion too. None of these files has to exist, since the exports are recorded instead
// of run.
const QString kSource = QStringLiteral("/media/源 视频/in.mp4");
const QString kLeft = QStringLiteral("/media/left.mp4");
const QString kTarget = QStringLiteral("/media/输出/out.omb");

}  // namespace

// The slots run in declaration order. exportOfEachTab chooses a source on tab 0, yet fileDialogs
// later expects tab 0 to offer "Default", so remembered file names have to start afresh with each
// Window and must not survive from one test to the next.
class VideoPagesTest : public QObject {
    Q_OBJECT

private slots:
    void resolutionLists() {
        Window w;
        const QStringList mono = {"7.5K的2D VR视频", "8.5K的2D VR视频 骁龙835/XR1", "9.6K的2D VR视频 骁龙835/XR1",
                                  "10.8K的2D VR视频 骁龙845", "12.0K的2D VR视频 骁龙855",
                                  "13.0K的2D VR视频 骁龙865/XR2", "15.0K的2D VR视频"};
        const QStringList stereo = {"7.5K的3D VR视频 骁龙835/XR1", "8.5K的3D VR视频 骁龙835/XR1",
                                    "9.6K的3D VR视频 骁龙845",     "10.8K的3D VR视频 骁龙855",
                                    "12.0K的3D VR视频 骁龙865/XR2", "13.0K的3D VR视频", "15.0K的3D VR视频"};
        // tab → (3D labels, 3D item values)
        const std::pair<bool, bool> modes[7] = {{false, false}, {true, true}, {false, false}, {true, true},
                                                 {true, false},  {false, false}, {true, true}};
        for (int tab = 0; tab < 7; ++tab) {
            QComboBox* list = w.Resolutions(tab);
            QCOMPARE(list->count(), 7);
            // Item 1, N = 7, is the preselected resolution on all seven tabs.
            QCOMPARE(list->currentIndex(), 1);
            for (int i = 0; i < 7; ++i) {
                // The seven items stand for N = 6 to 12.
                const int n = i + 6;
                QCOMPARE(list->itemText(i), (modes[tab].first ? stereo : mono)[i]);
                // The item value grows with N squared: item 1 has N = 7, so it holds 49 * 0x60000
                // = 19267584, or twice that with 0xC0000. Tab 4 mixes the two modes: it shows the
                // 3D labels but keeps the smaller factor in its values.
                QCOMPARE(list->itemData(i).toInt(), n * n * (modes[tab].second ? 0xC0000 : 0x60000));
            }
            auto* layouts = w.Page(tab)->ControlAs<QComboBox>(IDC_AUDIO_LAYOUT);
            QCOMPARE(layouts->count(), 3);
            QCOMPARE(layouts->itemText(0), QStringLiteral("Quat Surround"));
            QCOMPARE(layouts->currentIndex(), 2);
            QVERIFY(w.Page(tab)->ControlAs<QRadioButton>(IDC_SPEED_BEST)->isChecked());
            QVERIFY(w.Page(tab)->ControlAs<QRadioButton>(IDC_QUALITY_HIGH)->isChecked());
        }
    }

    // Each tab calls its export with its layout flags, the chosen names as UTF-8, the speed,
    // bit-rate class, 256·N of the selected item and the audio layout's option bits.
    void exportOfEachTab_data() {
        QTest::addColumn<int>("tab");
        QTest::addColumn<int>("item");
        QTest::addColumn<int>("layout");
        QTest::addColumn<QString>("name");
        // Holds just the leading layout arguments, whose number depends on the export: two for
        // ConvertOMV, one for ConvertOMV180, none for ConvertOMV_3D2S.
        QTest::addColumn<QList<qint64>>("flags");
        QTest::addColumn<int>("resolution");
        QTest::addColumn<qint64>("options");
        using L = QList<qint64>;
        // Item 1 means N = 1 + 6 = 7, and 256 * 7 = 1792 is the expected resolution. Layout entry
        // 2 gives option value 4, entry 1 gives 2 and entry 0 gives 0.
        QTest::newRow("0 youtube 2D") << 0 << 1 << 2 << "ConvertOMV" << L{0, 0} << 1792 << qint64(4);
        QTest::newRow("1 youtube 3D") << 1 << 6 << 1 << "ConvertOMV" << L{0, 1} << 3072 << qint64(2);
        QTest::newRow("2 360 2D") << 2 << 0 << 0 << "ConvertOMV" << L{1, 0} << 1536 << qint64(0);
        QTest::newRow("3 360 3D N=9") << 3 << 3 << 2 << "ConvertOMV" << L{1, 1} << 2304 << qint64(4);
        QTest::newRow("4 two files N=9") << 4 << 3 << 1 << "ConvertOMV_3D2S" << L{} << 2304 << qint64(2);
        QTest::newRow("5 180 2D") << 5 << 1 << 0 << "ConvertOMV180" << L{0} << 1792 << qint64(0);
        // Layout -1 leaves the audio list without a selection; the export must still be called,
        // with the same options value 0 that entry 0 gives.
        QTest::newRow("6 180 3D") << 6 << 6 << -1 << "ConvertOMV180" << L{1} << 3072 << qint64(0);
    }
    // Runs once per row above. It drives the page only through its widgets, then compares the
    // single recorded call.
    void exportOfEachTab() {
        QFETCH(int, tab);
        QFETCH(int, item);
        QFETCH(int, layout);
        QFETCH(QString, name);
        QFETCH(QList<qint64>, flags);
        QFETCH(int, resolution);
        QFETCH(qint64, options);
        Window w;
        w.dialog->TabBar()->setCurrentIndex(tab);
        CPageBase* page = w.Page(tab);
        w.Choose(tab, IDC_SOURCE_BROWSE, kSource);
        if (tab == 4) w.Choose(tab, IDC_LEFT_BROWSE, kLeft);
        w.Choose(tab, IDC_TARGET_BROWSE, kTarget);
        w.Resolutions(tab)->setCurrentIndex(item);
        page->ControlAs<QComboBox>(IDC_AUDIO_LAYOUT)->setCurrentIndex(layout);
        Click(page, IDC_SPEED_FAST);
        Click(page, IDC_QUALITY_STANDARD);
        Click(page, IDC_START);
        QVERIFY(w.user.messages.isEmpty());
        QCOMPARE(w.user.calls.size(), size_t(1));
        const frontendtest::ExportCall& call = w.user.calls[0];
        QCOMPARE(call.name, name);
        // The two-file export takes the left eye's file first, then the one from the ordinary
        // source row, although the test chooses them the other way round. Swapping them would
        // exchange the eyes.
        const QList<QByteArray> paths = tab == 4 ? QList<QByteArray>{kLeft.toUtf8(), kSource.toUtf8(), kTarget.toUtf8()}
                                                 : QList<QByteArray>{kSource.toUtf8(), kTarget.toUtf8()};
        QCOMPARE(call.paths, paths);
        // After the layout flags come speed 0 for Fast and quality 1 for Standard, then the
        // resolution and the options. Tab 4 has no flags, so its numbers are 0, 1, 2304, 2.
        QCOMPARE(call.numbers, flags + (QList<qint64>{0, 1, resolution, options}));
        QVERIFY(call.hasProgressCallback);
    }

    // The first failing check shows its message and ends the handling.
    void convertChecksInOrder() {
        Window w;
        CPageBase* page = w.Page(2);
        QComboBox* list = w.Resolutions(2);
        Click(page, IDC_START);
        QCOMPARE(w.user.messages, QStringList{"请选择OMV输出文件路径，文件名！"});

        w.Choose(2, IDC_TARGET_BROWSE, kTarget);
        list->setCurrentIndex(-1);
        Click(page, IDC_START);
        // Start judges the selected item, so item 0 must be selected again before its value is
        // replaced; with the index still at -1 the changed values would never be looked at.
        list->setCurrentIndex(0);
        list->setItemData(0, 0x60000 * 4 + 1);
        Click(page, IDC_START);
        // 3145728 is a whole multiple of 0x60000 and ends in error 2, while the value before it,
        // 1572865, is one past a multiple and ends in error 1.
        list->setItemData(0, 0x60000 * 8);  // N = 2
        Click(page, IDC_START);
        // Clearing also leaves the current index at -1, but an empty list must give the
        // low-resolution message and not the error for a missing selection.
        list->clear();
        Click(page, IDC_START);
        QCOMPARE(w.user.messages, (QStringList{"请选择OMV输出文件路径，文件名！", "分辨率选择组合框出现意外错误！ 1",
                                               "分辨率选择组合框出现意外错误！ 1", "分辨率选择组合框出现意外错误！ 2",
                                               "源视频的分辨率过低，建议使用更高分辨率的高质量的原视频来转化！"}));
        // No source: the engine refuses it, not the page.
        QVERIFY(w.user.calls.empty());
        w.user.messages.clear();
        // Tab 2 already has an output, yet tab 5 must still ask for one: the chosen path belongs
        // to the page, even though these two tabs share the names their dialogs start with.
        Click(w.Page(5), IDC_START);
        w.Choose(5, IDC_TARGET_BROWSE, kTarget);
        Click(w.Page(5), IDC_START);
        QCOMPARE(w.user.messages, QStringList{"请选择OMV输出文件路径，文件名！"});
        QCOMPARE(w.user.calls.size(), size_t(1));
        // A null and an empty QByteArray compare equal, so this accepts either form of a missing
        // source.
        QCOMPARE(w.user.calls[0].paths[0], QByteArray());
    }

    // The two-file tab refuses the same file (or none) for both eyes; one empty row goes through.
    void twoFileTabEyes() {
        Window w;
        CPageBase* page = w.Page(4);
        const QString same = QStringLiteral("/media/same.mp4");
        w.Choose(4, IDC_TARGET_BROWSE, kTarget);
        Click(page, IDC_START);
        w.Choose(4, IDC_LEFT_BROWSE, same);
        w.Choose(4, IDC_SOURCE_BROWSE, same);
        Click(page, IDC_START);
        // One message comes from the click with both rows empty, which count as equal, and one
        // from the click with the same file in both.
        QCOMPARE(w.user.messages, QStringList(2, "左右眼，不能够使用同一个VR视频源文件！ 2"));
        QVERIFY(w.user.calls.empty());
        w.Choose(4, IDC_SOURCE_BROWSE, kSource);
        Click(page, IDC_START);
        QCOMPARE(w.user.calls.size(), size_t(1));
        QCOMPARE(w.user.calls[0].paths[0], same.toUtf8());
        // Both source dialogs start with "Default" and use filter A.
        for (const auto& request : w.user.fileRequests) {
            if (request.save) continue;
            // The source row is browsed twice here, and its second dialog must again offer
            // "Default", so this tab does not carry a chosen source name over as tab 2 does.
            QCOMPARE(request.initialName, QStringLiteral("Default"));
            QVERIFY(!request.filter.contains(QStringLiteral("*.srt")));
        }
    }

    void fileDialogs() {
        Window w;
        CPageBase* page = w.Page(2);
        auto text = [&](int tab, int id) { return w.Page(tab)->ControlAs<QLineEdit>(id)->text(); };

        // 500 units are taken, 501 refused with the message and nothing changed.
        const QString longest = QStringLiteral("/") + QString(495, QLatin1Char('a')) + QStringLiteral(".mp4");
        // One slash, 495 letters and the four characters of ".mp4" make exactly 500 UTF-16 units,
        // the longest path accepted.
        QCOMPARE(longest.size(), 500);
        w.Choose(2, IDC_SOURCE_BROWSE, longest);
        QCOMPARE(text(2, IDC_SOURCE_PATH), longest);
        w.Choose(2, IDC_SOURCE_BROWSE, longest + QLatin1Char('4'));
        QCOMPARE(w.user.messages, QStringList{"文件名（含路径）的总字符数太长，请换个文件路径！"});
        QCOMPARE(text(2, IDC_SOURCE_PATH), longest);
        // A cancelled dialog changes nothing.
        Click(page, IDC_SOURCE_BROWSE);
        QCOMPARE(text(2, IDC_SOURCE_PATH), longest);

        // Output: omv/omb in any case is taken, anything else dropped silently.
        w.Choose(2, IDC_TARGET_BROWSE, QStringLiteral("/media/out.OMV"));
        QCOMPARE(text(2, IDC_TARGET_PATH), QStringLiteral("/media/out.OMV"));
        w.Choose(2, IDC_TARGET_BROWSE, QStringLiteral("/media/other.mp4"));
        QCOMPARE(text(2, IDC_TARGET_PATH), QStringLiteral("/media/out.OMV"));
        // Still only the message about the long path; the refused .mp4 output added none.
        QCOMPARE(w.user.messages.size(), 1);

        // Pages of one class share their remembered names; the output dialog starts with the
        // file title of the last output chosen.
        w.user.fileRequests.clear();
        Click(w.Page(5), IDC_SOURCE_BROWSE);
        Click(w.Page(5), IDC_TARGET_BROWSE);
        Click(w.Page(0), IDC_SOURCE_BROWSE);
        // No answers are queued for these three clicks, so each dialog is cancelled, but its
        // request is recorded all the same.
        QCOMPARE(w.user.fileRequests.size(), size_t(3));
        const frontend::FileDialogRequest& source = w.user.fileRequests[0];
        // The refused 501-unit path must not have replaced the remembered name, and tab 5 sees
        // what was chosen on tab 2.
        QCOMPARE(source.initialName, longest);
        QVERIFY(!source.save);
        QCOMPARE(source.defaultExtension, QStringLiteral("*.mp4"));
        QVERIFY(source.filter.startsWith(QStringLiteral("Mpeg的VR视频文件(*.mp4;*.mpeg4)|*.srt;*.ssa;*.ass;*.mp4;*.mpeg4|")));
        const frontend::FileDialogRequest& output = w.user.fileRequests[1];
        // "/media/other.mp4" was dropped as an output path, yet its title, without folder and
        // extension, is what the next dialog offers.
        QCOMPARE(output.initialName, QStringLiteral("other"));
        QVERIFY(output.save);
        QCOMPARE(output.defaultExtension, QStringLiteral("*.omb"));
        QCOMPARE(output.filter, QStringLiteral("KALO的VR视频文件(*.omb)|*.omb||"));
        // Another class keeps its own.
        QCOMPARE(w.user.fileRequests[2].initialName, QStringLiteral("Default"));
        QVERIFY(w.user.fileRequests[2].filter.startsWith(QStringLiteral("Mpeg的VR视频文件(*.mp4;*.mpeg4)|*.mp4;*.mpeg4|")));

        QCOMPARE(frontend::QtFileFilter(output.filter), QStringLiteral("KALO的VR视频文件(*.omb) (*.omb)"));
        // The pattern *.* has to become a plain *, which also matches names without a dot.
        QCOMPARE(frontend::QtFileFilter(QString::fromUtf8(kVideoFilterA)).split(QStringLiteral(";;")).last(),
                 QStringLiteral("其他格式VR视频文件(*.*) (*)"));
    }

    void lockDisablesTheChoices() {
        Window w;
        const QList<int> choices = {IDC_RESOLUTION, IDC_SOURCE_BROWSE, IDC_TARGET_BROWSE, IDC_AUDIO_LAYOUT,
                                    IDC_SPEED_FAST, IDC_SPEED_MEDIUM, IDC_SPEED_BEST, IDC_QUALITY_LOW,
                                    IDC_QUALITY_STANDARD, IDC_QUALITY_HIGH, IDC_SOURCE_PATH, IDC_TARGET_PATH,
                                    IDC_PROGRESS_BAR};
        // Tab 4 is the one with a second source row, so its two extra controls join the list for
        // that page alone.
        for (int tab : {0, 4, 6}) {
            CPageBase* page = w.Page(tab);
            QList<int> ids = choices;
            if (tab == 4) ids << IDC_LEFT_PATH << IDC_LEFT_BROWSE;
            page->LockControls();
            for (int id : ids) QVERIFY2(!page->Control(id)->isEnabled(), qPrintable(QString::number(id)));
            // Abort has to stay usable while the page is locked, or a running job could not be
            // stopped from it.
            QVERIFY(page->Control(IDC_ABORT)->isEnabled());
            page->UnlockControls();
            for (int id : ids) QVERIFY(page->Control(id)->isEnabled());
        }
    }

    // Without a main window the start button does nothing.
    void convertWithoutMainWindowDoesNothing() {
        FakeUser user;
        CSphereMapDlg page;
        page.Create(nullptr);
        // On the tabs tried above, Start without an output shows a message. Here not even that may
        // appear, so the handler has to leave before its checks.
        Click(&page, IDC_START);
        QVERIFY(user.messages.isEmpty());
        QVERIFY(user.calls.empty());
    }
};

// Supplies main() with the application object, which must exist before a test creates widgets.
QTEST_MAIN(VideoPagesTest)
#include "VideoPagesTest.moc"
