// The audio, subtitle and CDN page: the Process checks and the export each mode calls, the
// rows each mode enables, locking, and its four file dialogs.
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QtTest>

#include "CAddAudioDlg.h"
#include "FrontendTestSupport.h"

using frontendtest::Click;
using frontendtest::FakeUser;
using Page = CAddAudioDlg;

namespace {

// The texts are compared in full with what the page shows, so a changed wording or punctuation
// mark on the page has to be changed here too.
const QString kNoContainer = QStringLiteral("请选择OMV输出文件路径，文件名！");
const QString kNoAudio = QStringLiteral("请选择需要合并的音频文件！");
const QString kNoSubtitles = QStringLiteral("请选择需要添加的字幕文件！");
// Taken from the frontend's own constant, unlike the three above, so this text can change without
// touching the test.
const QString kTooLong = QString::fromUtf8(frontend::kPathTooLongText);

// A path of exactly `units` UTF-16 units ending in `suffix`.
QString PathOfLength(int units, const QString& suffix) {
    // The fixed start is 4 units long. For 500 units and the suffix "/c.omb" (6 units) the middle
    // is filled with 500 - 4 - 6 = 490 letters. `units` must be at least the start and the suffix
    // together.
    QString path = QStringLiteral("/媒体/");
    path += QString(units - path.size() - suffix.size(), QLatin1Char('a'));
    return path + suffix;
}

// Kept at namespace scope because the engine entry is a plain function pointer and the function
// below has no object to store its result in.
bool NonNullSecondLayer = false;
int RecordNonNullLayers(const char* first, const char* second, const char*, ConvertOmvProgressCallback) {
    NonNullSecondLayer = first != nullptr && second != nullptr;
    return 0;
}

}  // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name. Tests build their own Page and call Create before touching controls.
// FakeUser takes the place of the person and the engine: it answers file dialogs from a prepared
// list and records the messages, dialog requests and export calls.
class AddAudioPageTest : public QObject {
    Q_OBJECT

private slots:
    void startsInCdnModeWithBothLists() {
        Page page;
        page.Create(nullptr);
        QVERIFY(page.ControlAs<QRadioButton>(Page::IDC_MODE_CDN)->isChecked());
        QCOMPARE(page.iMode, 0);
        // Entry 0 is not checked by text here; the rows of processChecksAndExportCall show that it
        // sends "zip".
        auto* suffixes = page.ControlAs<QComboBox>(Page::IDC_SUFFIX);
        QCOMPARE(suffixes->count(), 3);
        QCOMPARE(suffixes->itemText(1), QStringLiteral("pkom"));
        QCOMPARE(suffixes->itemText(2), QStringLiteral("omn"));
        QCOMPARE(suffixes->currentIndex(), 0);
        auto* layouts = page.ControlAs<QComboBox>(Page::IDC_AUDIO_LAYOUT_LIST);
        QCOMPARE(layouts->count(), 3);
        QCOMPARE(layouts->currentText(), QStringLiteral("Ambisonic(WYZX)"));
        QCOMPARE(page.ControlAs<QAbstractButton>(IDC_START)->text(), QStringLiteral("处理"));
    }

    // One row per Process outcome: the page's choices, then the message shown (if any) and the
    // export called (if any) with its text and number arguments.
    void processChecksAndExportCall_data() {
        // The rows below stream their values in this column order, and QFETCH finds them by these
        // names and types, so a change to a column has to be made in all three places.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("container");
        QTest::addColumn<QString>("audio");
        QTest::addColumn<QString>("subtitle1");
        QTest::addColumn<QString>("subtitle2");
        QTest::addColumn<int>("suffixIndex");
        QTest::addColumn<int>("layoutIndex");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("exportName");
        QTest::addColumn<QList<QByteArray>>("paths");
        QTest::addColumn<QList<qint64>>("numbers");

        const QString omb = QStringLiteral("/v/电影.omb");
        // Exports take UTF-8 bytes. The Chinese name makes a conversion through any other encoding
        // show up as a mismatch.
        const QByteArray ombUtf8 = QStringLiteral("/v/电影.omb").toUtf8();
        const QList<qint64> none;
        QTest::newRow("no container, CDN") << 0 << QString() << QString() << QString() << QString() << 0 << 2
                                           << kNoContainer << QString() << QList<QByteArray>() << none;
        // The container check comes first in every mode.
        QTest::newRow("no container, audio mode without audio")
            << 1 << QString() << QString() << QString() << QString() << 0 << 2 << kNoContainer << QString()
            << QList<QByteArray>() << none;
        QTest::newRow("CDN as started: zip") << 0 << omb << QString() << QString() << QString() << 0 << 2 << QString()
                                             << QStringLiteral("ConvToHttpCdnFile")
                                             << QList<QByteArray>{ombUtf8, "zip"} << none;
        QTest::newRow("CDN pkom") << 0 << omb << QString() << QString() << QString() << 1 << 2 << QString()
                                  << QStringLiteral("ConvToHttpCdnFile") << QList<QByteArray>{ombUtf8, "pkom"} << none;
        // Index -1 clears the selection in the combo box, and the page has to fall back to "zip"
        // instead of sending an empty suffix.
        QTest::newRow("CDN without a suffix selection: zip")
            << 0 << omb << QString() << QString() << QString() << -1 << 2 << QString()
            << QStringLiteral("ConvToHttpCdnFile") << QList<QByteArray>{ombUtf8, "zip"} << none;
        QTest::newRow("audio mode without audio") << 1 << omb << QString() << QString() << QString() << 0 << 2
                                                  << kNoAudio << QString() << QList<QByteArray>() << none;
        // AddAudioData takes the audio path before the container. The number it gets is not the
        // list index: layouts 0, 1 and 2 are sent as 0, 2 and 4, as this row and the next two
        // show.
        QTest::newRow("audio, Quat Surround") << 1 << omb << QStringLiteral("/a/声音.wav") << QString() << QString()
                                              << 0 << 0 << QString() << QStringLiteral("AddAudioData")
                                              << QList<QByteArray>{QStringLiteral("/a/声音.wav").toUtf8(), ombUtf8}
                                              << QList<qint64>{0};
        QTest::newRow("audio, Ambisonic(WXYZ)") << 1 << omb << QStringLiteral("/a/s.mp3") << QString() << QString()
                                                << 0 << 1 << QString() << QStringLiteral("AddAudioData")
                                                << QList<QByteArray>{"/a/s.mp3", ombUtf8} << QList<qint64>{2};
        QTest::newRow("audio, Ambisonic(WYZX) as started")
            << 1 << omb << QStringLiteral("/a/s.mp3") << QString() << QString() << 0 << 2 << QString()
            << QStringLiteral("AddAudioData") << QList<QByteArray>{"/a/s.mp3", ombUtf8} << QList<qint64>{4};
        // The audio path is filled in on purpose: a file chosen for another mode must not satisfy
        // the subtitle check.
        QTest::newRow("subtitles, none chosen") << 2 << omb << QStringLiteral("/a/s.mp3") << QString() << QString()
                                                << 0 << 2 << kNoSubtitles << QString() << QList<QByteArray>() << none;
        // One layer is enough. The missing first layer keeps its place as an empty text, so the
        // second file does not slide into the first position.
        QTest::newRow("subtitles, second layer only")
            << 2 << omb << QString() << QString() << QStringLiteral("/s/2.srt") << 0 << 2 << QString()
            << QStringLiteral("AddSubTitlesData") << QList<QByteArray>{"", "/s/2.srt", ombUtf8} << none;
        QTest::newRow("subtitles, both layers")
            << 2 << omb << QString() << QStringLiteral("/s/1.srt") << QStringLiteral("/s/2.srt") << 0 << 2
            << QString() << QStringLiteral("AddSubTitlesData") << QList<QByteArray>{"/s/1.srt", "/s/2.srt", ombUtf8}
            << none;
    }

    void processChecksAndExportCall() {
        QFETCH(int, mode);
        QFETCH(QString, container);
        QFETCH(QString, audio);
        QFETCH(QString, subtitle1);
        QFETCH(QString, subtitle2);
        QFETCH(int, suffixIndex);
        QFETCH(int, layoutIndex);
        QFETCH(QString, message);
        QFETCH(QString, exportName);
        QFETCH(QList<QByteArray>, paths);
        QFETCH(QList<qint64>, numbers);

        FakeUser user;
        Page page;
        page.Create(nullptr);
        // The fields are set directly, then UpdateData(false) copies them into the controls, so
        // that Process finds the same values in both.
        page.sContainerPath = container;
        page.sAudioPath = audio;
        page.sSubtitle1Path = subtitle1;
        page.sSubtitle2Path = subtitle2;
        page.UpdateData(false);
        // The mode number is the index into this array: 0 CDN, 1 audio, 2 subtitles.
        Click(&page, std::array{Page::IDC_MODE_CDN, Page::IDC_MODE_AUDIO, Page::IDC_MODE_SUBTITLES}[mode]);
        page.ControlAs<QComboBox>(Page::IDC_SUFFIX)->setCurrentIndex(suffixIndex);
        page.ControlAs<QComboBox>(Page::IDC_AUDIO_LAYOUT_LIST)->setCurrentIndex(layoutIndex);

        Click(&page, IDC_START);

        // Comparing the whole list also catches a second message, or a message next to a
        // successful call.
        QCOMPARE(user.messages, message.isEmpty() ? QStringList() : QStringList{message});
        // A refused row must not reach the engine at all; the checks on the call's arguments below
        // apply only to rows that name an export.
        if (exportName.isEmpty()) {
            QCOMPARE(user.calls.size(), size_t(0));
            return;
        }
        QCOMPARE(user.calls.size(), size_t(1));
        QCOMPARE(user.calls[0].name, exportName);
        QCOMPARE(user.calls[0].paths, paths);
        QCOMPARE(user.calls[0].numbers, numbers);
        QVERIFY(user.calls[0].hasProgressCallback);
    }

    // The engine reads an empty layer as "no file": it must get an empty text, not a null name.
    void emptySubtitleLayerIsAnEmptyText() {
        FakeUser user;
        // The recording function looks at the raw pointers. The table test cannot settle this,
        // because a null QByteArray compares equal to an empty one.
        frontend::Engine().AddSubTitlesData = RecordNonNullLayers;
        Page page;
        page.Create(nullptr);
        page.sContainerPath = QStringLiteral("/v/a.omb");
        page.sSubtitle1Path = QStringLiteral("/s/1.srt");
        page.UpdateData(false);
        Click(&page, Page::IDC_MODE_SUBTITLES);
        // Cleared just before the click, so that a true value can only come from this call.
        NonNullSecondLayer = false;
        Click(&page, IDC_START);
        QVERIFY(NonNullSecondLayer);
    }

    // Which rows each mode enables, after a click on its radio; switching modes takes effect at
    // once, and unlocking after a job re-applies the mode.
    void modeEnablesItsRows_data() {
        QTest::addColumn<QList<int>>("clicks");
        QTest::addColumn<bool>("audioRow");
        QTest::addColumn<bool>("subtitleRows");
        QTest::addColumn<bool>("layoutList");
        QTest::newRow("CDN") << QList<int>{Page::IDC_MODE_CDN} << false << false << true;
        QTest::newRow("audio") << QList<int>{Page::IDC_MODE_AUDIO} << true << false << true;
        QTest::newRow("subtitles") << QList<int>{Page::IDC_MODE_SUBTITLES} << false << true << false;
        // The rows with two clicks check that the second mode also switches off what the first one
        // had enabled.
        QTest::newRow("subtitles then CDN") << QList<int>{Page::IDC_MODE_SUBTITLES, Page::IDC_MODE_CDN} << false
                                            << false << true;
        QTest::newRow("audio then subtitles") << QList<int>{Page::IDC_MODE_AUDIO, Page::IDC_MODE_SUBTITLES} << false
                                              << true << false;
    }

    void modeEnablesItsRows() {
        QFETCH(QList<int>, clicks);
        QFETCH(bool, audioRow);
        QFETCH(bool, subtitleRows);
        QFETCH(bool, layoutList);
        Page page;
        page.Create(nullptr);
        // Shared by both moments, after the clicks and after unlocking, so the two states must be
        // identical; `when` tells in the failure text which one broke.
        auto check = [&](const char* when) {
            for (int id : {Page::IDC_AUDIO_PATH, Page::IDC_AUDIO_BROWSE}) {
                QVERIFY2(page.Control(id)->isEnabled() == audioRow, when);
            }
            for (int id : {Page::IDC_SUBTITLE1_PATH, Page::IDC_SUBTITLE1_BROWSE, Page::IDC_SUBTITLE2_PATH,
                           Page::IDC_SUBTITLE2_BROWSE}) {
                QVERIFY2(page.Control(id)->isEnabled() == subtitleRows, when);
            }
            QVERIFY2(page.Control(Page::IDC_AUDIO_LAYOUT_LIST)->isEnabled() == layoutList, when);
            // These stay enabled in all three modes. The element type is spelled out so that the
            // page's own ids and IDC_PROGRESS_BAR, cast to int, fit into one list.
            for (int id : std::initializer_list<int>{Page::IDC_MODE_CDN, Page::IDC_MODE_AUDIO, Page::IDC_MODE_SUBTITLES,
                           Page::IDC_CONTAINER_PATH, Page::IDC_CONTAINER_BROWSE, Page::IDC_SUFFIX,
                           int(IDC_PROGRESS_BAR)}) {
                QVERIFY2(page.Control(id)->isEnabled(), when);
            }
        };
        for (int id : clicks) Click(&page, id);
        check("after the clicks");

        // Locking has to switch off the rows of every mode, including those the current mode had
        // already disabled.
        page.LockControls();
        for (int id : std::initializer_list<int>{Page::IDC_AUDIO_LAYOUT_LIST, Page::IDC_MODE_CDN, Page::IDC_MODE_AUDIO, Page::IDC_MODE_SUBTITLES,
                       Page::IDC_CONTAINER_PATH, Page::IDC_AUDIO_PATH, Page::IDC_SUBTITLE1_PATH,
                       Page::IDC_SUBTITLE2_PATH, Page::IDC_CONTAINER_BROWSE, Page::IDC_AUDIO_BROWSE,
                       Page::IDC_SUBTITLE1_BROWSE, Page::IDC_SUBTITLE2_BROWSE, int(IDC_PROGRESS_BAR)}) {
            // The message carries the control's number, as the loop alone would not show which one
            // stayed enabled.
            QVERIFY2(!page.Control(id)->isEnabled(), qPrintable(QString::number(id)));
        }
        // The suffix can still be changed while a job runs.
        QVERIFY(page.Control(Page::IDC_SUFFIX)->isEnabled());

        // Enabling everything would be wrong here: in CDN mode, for example, the audio and
        // subtitle rows must still be disabled after the job.
        page.UnlockControls();
        check("after unlocking");
    }

    // Container dialog: a save dialog whose next initial name is the file title of the last
    // choice; only .omv/.omb (any case) are taken, others dropped without a word; paths over
    // 500 units are refused with the message.
    void containerBrowse_data() {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("nextInitialName");
        // The file title is the name without folder and extension, so "/v/片.omb" gives "片".
        QTest::newRow("omb") << QStringLiteral("/v/片.omb") << true << QString() << QStringLiteral("片");
        // Only the last extension is removed, so "out.two.OMV" becomes "out.two"; the capitals
        // check that the extension test ignores case.
        QTest::newRow("OMV") << QStringLiteral("/v/out.two.OMV") << true << QString() << QStringLiteral("out.two");
        // The path is dropped, yet its title is still offered next time: the name is remembered
        // before the extension is judged.
        QTest::newRow("mp4 dropped") << QStringLiteral("/v/out.mp4") << false << QString() << QStringLiteral("out");
        // 500 units is the last accepted length. The suffix begins with a slash, so the long
        // filler is a folder name and the title is just "c".
        const QString longest = PathOfLength(500, QStringLiteral("/c.omb"));
        QTest::newRow("500 units") << longest << true << QString() << QStringLiteral("c");
        // One unit more is refused before the name is remembered, so the next dialog still starts
        // from "Default", unlike the dropped mp4.
        QTest::newRow("501 units") << PathOfLength(501, QStringLiteral("/c.omb")) << false << kTooLong
                                   << QStringLiteral("Default");
    }

    void containerBrowse() {
        QFETCH(QString, chosen);
        QFETCH(bool, taken);
        QFETCH(QString, message);
        QFETCH(QString, nextInitialName);
        FakeUser user;
        Page page;
        page.Create(nullptr);
        // The second answer, nullopt, is a cancelled dialog. That second click is there only to
        // capture the initial name left behind by the first, and it must change neither the row
        // nor the messages.
        user.fileAnswers = {chosen, std::nullopt};
        Click(&page, Page::IDC_CONTAINER_BROWSE);
        Click(&page, Page::IDC_CONTAINER_BROWSE);
        QCOMPARE(user.messages, message.isEmpty() ? QStringList() : QStringList{message});
        // The control and the page's field are checked separately, since a browse that updated
        // only one of them would leave the page inconsistent.
        QCOMPARE(page.ControlAs<QLineEdit>(Page::IDC_CONTAINER_PATH)->text(), taken ? chosen : QString());
        QCOMPARE(page.sContainerPath, taken ? chosen : QString());
        QCOMPARE(user.fileRequests.size(), size_t(2));
        const frontend::FileDialogRequest& first = user.fileRequests[0];
        QVERIFY(first.save);
        QCOMPARE(first.filter, QStringLiteral("KALO的VR视频文件(*.omb)|*.omb||"));
        QCOMPARE(first.defaultExtension, QStringLiteral("*.omb"));
        QCOMPARE(first.initialName, QStringLiteral("Default"));
        QCOMPARE(user.fileRequests[1].initialName, nextInitialName);
    }

    // The audio and subtitle dialogs: open dialogs with their own filters, each remembering the
    // full path of its last file; a refused path changes neither the row nor the name.
    void sourceBrowses_data() {
        // Control ids go through the table as int, which is why the rows cast the page's
        // enumerators.
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("button");
        QTest::addColumn<int>("edit");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("extension");
        QTest::newRow("audio") << int(Page::IDC_MODE_AUDIO) << int(Page::IDC_AUDIO_BROWSE) << int(Page::IDC_AUDIO_PATH)
                               << QStringLiteral(
                                      "视频文件(*.mp4;*.mpeg4;*.wmv;*.wma;*.wmv;*.wma;*.mov;*.qt;*.mkv)|*.mp4;*.mpeg4;"
                                      "*.wmv;*.wma;*.wmv;*.wma;*.mov;*.qt;*.mkv|音频文件(*.mp3;*.ogg;*.act;*.wav)|*."
                                      "mp3;*.ogg;*.act;*.wav|其他格式媒体文件(*.*)|*.*||")
                               << QStringLiteral("*.mp4");
        QTest::newRow("first layer") << int(Page::IDC_MODE_SUBTITLES) << int(Page::IDC_SUBTITLE1_BROWSE) << int(Page::IDC_SUBTITLE1_PATH)
                                     << QStringLiteral("字幕文件(*.srt)|*.srt||") << QStringLiteral("*.srt");
        // The description in this filter differs from the first layer's although the pattern is
        // the same, so the two dialogs need separate expected texts.
        QTest::newRow("second layer") << int(Page::IDC_MODE_SUBTITLES) << int(Page::IDC_SUBTITLE2_BROWSE) << int(Page::IDC_SUBTITLE2_PATH)
                                      << QStringLiteral("文本文件(*.srt)|*.srt||") << QStringLiteral("*.srt");
    }

    void sourceBrowses() {
        QFETCH(int, mode);
        QFETCH(int, button);
        QFETCH(int, edit);
        QFETCH(QString, filter);
        QFETCH(QString, extension);
        FakeUser user;
        Page page;
        page.Create(nullptr);
        // The mode has to be chosen first, because its browse button is disabled in the other
        // modes.
        Click(&page, mode);
        // Shown but not yet saved into the page: the browse must save the controls before it
        // loads them, or this text would be lost.
        auto* container = page.ControlAs<QLineEdit>(Page::IDC_CONTAINER_PATH);
        container->setText(QStringLiteral("/v/shown.omb"));
        const QString first = PathOfLength(500, QStringLiteral("/第一.wav"));
        // Three dialogs in a row: a path at the limit is taken, one a unit too long is refused
        // with the message, and the last is cancelled.
        user.fileAnswers = {first, PathOfLength(501, QStringLiteral("/x.srt")), std::nullopt};
        for (int i = 0; i < 3; ++i) Click(&page, button);
        QCOMPARE(user.messages, QStringList{kTooLong});
        // The row still shows the first file after the refusal and the cancel.
        QCOMPARE(page.ControlAs<QLineEdit>(edit)->text(), first);
        QCOMPARE(user.fileRequests.size(), size_t(3));
        // Here the whole accepted path becomes the next initial name, where the container dialog
        // uses only the title. The third request repeats it, because the refused path was not
        // remembered.
        QCOMPARE(user.fileRequests[0].initialName, QStringLiteral("Default"));
        QCOMPARE(user.fileRequests[1].initialName, first);
        QCOMPARE(user.fileRequests[2].initialName, first);
        for (const auto& request : user.fileRequests) {
            QVERIFY(!request.save);
            QCOMPARE(request.filter, filter);
            QCOMPARE(request.defaultExtension, extension);
        }
        QCOMPARE(container->text(), QStringLiteral("/v/shown.omb"));
    }
};

// Supplies main() with an application object, which the widgets need. The .moc include after it
// brings in the meta-object code for the Q_OBJECT class defined in this .cpp, without which its
// slots could not be found.
QTEST_MAIN(AddAudioPageTest)
#include "AddAudioPageTest.moc"
