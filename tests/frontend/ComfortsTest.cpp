// What the window remembers and takes for the user: files dropped onto every path field and the
// panorama list, the folder each kind of file dialog opens in, the choices of every page, and
// the rate and time left on the progress line while the video stage runs.
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QRadioButton>
#include <QSettings>
#include <QTabBar>
#include <QUrl>
#include <QtTest>

#include <memory>

#include "CAddAudioDlg.h"
#include "CConvStaticImageDlg.h"
#include "CConvertOmvDlg.h"
#include "CVideoPage.h"
#include "FrontendState.h"
#include "FrontendTestSupport.h"

using frontendtest::Click;
using frontendtest::FakeUser;
using frontendtest::ScratchFolder;

namespace {

// A main window whose settings live in the scratch folder and are remembered as in the program.
struct Window {
    explicit Window(const QString& name) : scratch(name), user(true) {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, scratch.File(QStringLiteral("config")));
        QCoreApplication::setOrganizationName(QStringLiteral("convertomv-test"));
        {
            std::lock_guard<std::mutex> guard(frontend::FrontendLock());
            frontend::Progress() = frontend::ProgressState{};
        }
        Open();
    }
    ~Window() {
        dialog.reset();
        QCoreApplication::setOrganizationName(QString());
    }
    void Open() {
        dialog.reset();
        dialog = std::make_unique<CConvertOmvDlg>();
        dialog->SetTimersRunning(false);
        dialog->show();
    }
    CPageBase* Page(int tab) const { return dialog->Page(tab); }

    ScratchFolder scratch;
    FakeUser user;
    std::unique_ptr<CConvertOmvDlg> dialog;
};

// Drags `paths` onto `target`; true when the drag was taken and dropped.
bool DropOnto(QWidget* target, const QStringList& paths) {
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

QString FieldText(CPageBase* page, int id) { return page->ControlAs<QLineEdit>(id)->text(); }

}  // namespace

class ComfortsTest : public QObject {
    Q_OBJECT

private slots:
    // One row per path field: the tab, the mode radio to click first (0: none), the field, the
    // file dropped, and whether the field takes it.
    void dropOntoEveryPathField_data() {
        QTest::addColumn<int>("tab");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("taken");
        QTest::newRow("cube source") << 0 << 0 << int(IDC_SOURCE_PATH) << "a.mp4" << true;
        QTest::newRow("180 3D output") << 6 << 0 << int(IDC_TARGET_PATH) << "b.omb" << true;
        QTest::newRow("output not a container") << 2 << 0 << int(IDC_TARGET_PATH) << "b.mp4" << false;
        QTest::newRow("two files, left eye") << 4 << 0 << int(IDC_LEFT_PATH) << "left.mov" << true;
        QTest::newRow("two files, right eye") << 4 << 0 << int(IDC_SOURCE_PATH) << "right.mov" << true;
        QTest::newRow("container") << 7 << 0 << int(CAddAudioDlg::IDC_CONTAINER_PATH) << "c.OMV" << true;
        QTest::newRow("container not a container") << 7 << 0 << int(CAddAudioDlg::IDC_CONTAINER_PATH) << "c.mp4"
                                                    << false;
        QTest::newRow("sound") << 7 << int(CAddAudioDlg::IDC_MODE_AUDIO) << int(CAddAudioDlg::IDC_AUDIO_PATH)
                               << "s.wav" << true;
        QTest::newRow("sound field of the CDN mode") << 7 << 0 << int(CAddAudioDlg::IDC_AUDIO_PATH) << "s.wav"
                                                     << false;
        QTest::newRow("subtitles 1") << 7 << int(CAddAudioDlg::IDC_MODE_SUBTITLES)
                                     << int(CAddAudioDlg::IDC_SUBTITLE1_PATH) << "t.srt" << true;
        QTest::newRow("subtitles 2") << 7 << int(CAddAudioDlg::IDC_MODE_SUBTITLES)
                                     << int(CAddAudioDlg::IDC_SUBTITLE2_PATH) << "t.SRT" << true;
        QTest::newRow("subtitles not srt") << 7 << int(CAddAudioDlg::IDC_MODE_SUBTITLES)
                                           << int(CAddAudioDlg::IDC_SUBTITLE1_PATH) << "t.txt" << false;
    }
    void dropOntoEveryPathField() {
        QFETCH(int, tab);
        QFETCH(int, mode);
        QFETCH(int, field);
        QFETCH(QString, name);
        QFETCH(bool, taken);
        Window w(QStringLiteral("comforts_drop"));
        w.dialog->TabBar()->setCurrentIndex(tab);
        CPageBase* page = w.Page(tab);
        if (mode != 0) Click(page, mode);
        const QString path = w.scratch.File(QStringLiteral("媒体/") + name);
        DropOnto(page->Control(field), {path});
        QCOMPARE(FieldText(page, field), taken ? path : QString());
        QVERIFY(w.user.messages.isEmpty());
        // A taken file's folder is where the next dialog of its kind opens.
        if (taken) {
            w.user.fileAnswers = {std::nullopt};
            Click(page, field + 1);
            QCOMPARE(w.user.fileRequests.size(), size_t(1));
            QCOMPARE(w.user.fileRequests[0].folder, w.scratch.File(QStringLiteral("媒体")));
        }
    }

    // The panorama list takes several pictures and folders at once, skips other files (and
    // names of five characters or fewer, as the folder scan does), and
    // refuses drops while it is locked.
    void dropOntoThePanoramaList() {
        Window w(QStringLiteral("comforts_list"));
        w.dialog->TabBar()->setCurrentIndex(8);
        auto* page = static_cast<CConvStaticImageDlg*>(w.Page(8));
        const QString folder = w.scratch.File(QStringLiteral("panoramas"));
        QVERIFY(QDir().mkpath(folder));
        for (const char* name : {"bb.hdr", "a.XYZE", "note.txt", "c.hdr"}) {
            QFile file(folder + QLatin1Char('/') + QLatin1String(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QWidget* viewport = page->ControlAs<QListWidget>(CConvStaticImageDlg::IDC_PICTURES)->viewport();
        QVERIFY(DropOnto(viewport, {w.scratch.File(QStringLiteral("one.rgbe")), w.scratch.File(QStringLiteral("x.png")),
                                    folder}));
        QCOMPARE(page->PictureEntries(), QStringList({w.scratch.File(QStringLiteral("one.rgbe")),
                                                      folder + QStringLiteral("/a.XYZE"),
                                                      folder + QStringLiteral("/bb.hdr")}));
        w.dialog->BeginJob(page, {frontend::JobKind::Panorama, QString(), {}});
        QVERIFY(!DropOnto(viewport, {w.scratch.File(QStringLiteral("two.hdr"))}));
        QCOMPARE(page->PictureEntries().size(), 3);
        // The folder dialog opens where the dropped folder was.
        w.dialog->OnTimerTick(kProgressTimer);
        frontend::OnEngineProgress(1, 1, 6);
        w.dialog->OnTimerTick(kProgressTimer);
        w.user.folderAnswers = {std::nullopt};
        Click(page, CConvStaticImageDlg::IDC_ADD_FOLDER);
        QCOMPARE(w.user.folderStarts, QStringList{folder});
    }

    // Each kind of file dialog opens in the folder last used for that kind, across runs.
    void lastFolderPerKindOfFile() {
        Window w(QStringLiteral("comforts_folders"));
        CPageBase* sphere = w.Page(2);
        w.user.fileAnswers = {QStringLiteral("/videos/in/a.mp4"), QStringLiteral("/out/films/a.omb")};
        Click(sphere, IDC_SOURCE_BROWSE);
        Click(sphere, IDC_TARGET_BROWSE);
        w.Open();
        w.user.fileRequests.clear();
        w.user.fileAnswers.clear();
        Click(w.Page(5), IDC_SOURCE_BROWSE);  // another video page: same kind
        Click(w.Page(7), CAddAudioDlg::IDC_CONTAINER_BROWSE);
        Click(w.Page(8), CConvStaticImageDlg::IDC_ADD_PICTURE);  // never used yet
        QCOMPARE(w.user.fileRequests.size(), size_t(3));
        QCOMPARE(w.user.fileRequests[0].folder, QStringLiteral("/videos/in"));
        QCOMPARE(w.user.fileRequests[1].folder, QStringLiteral("/out/films"));
        QCOMPARE(w.user.fileRequests[2].folder, QString());
    }

    // The choices of a page whose job was accepted come back in the next run.
    void choicesComeBack() {
        Window w(QStringLiteral("comforts_choices"));
        CPageBase* video = w.Page(3);
        video->ControlAs<QComboBox>(IDC_RESOLUTION)->setCurrentIndex(4);
        video->ControlAs<QComboBox>(IDC_AUDIO_LAYOUT)->setCurrentIndex(0);
        Click(video, IDC_SPEED_FAST);
        Click(video, IDC_QUALITY_LOW);
        w.user.fileAnswers = {QStringLiteral("/v/a.mp4"), QStringLiteral("/v/a.omb")};
        Click(video, IDC_SOURCE_BROWSE);
        Click(video, IDC_TARGET_BROWSE);
        Click(video, IDC_START);
        frontend::OnEngineProgress(1, 1, 6);
        w.dialog->OnTimerTick(kProgressTimer);

        CPageBase* audio = w.Page(7);
        Click(audio, CAddAudioDlg::IDC_MODE_AUDIO);
        audio->ControlAs<QComboBox>(CAddAudioDlg::IDC_AUDIO_LAYOUT_LIST)->setCurrentIndex(1);
        w.user.fileAnswers = {QStringLiteral("/v/a.omb"), QStringLiteral("/v/s.wav")};
        Click(audio, CAddAudioDlg::IDC_CONTAINER_BROWSE);
        Click(audio, CAddAudioDlg::IDC_AUDIO_BROWSE);
        Click(audio, IDC_START);
        frontend::OnEngineProgress(1, 1, 6);
        w.dialog->OnTimerTick(kProgressTimer);

        auto* panorama = static_cast<CConvStaticImageDlg*>(w.Page(8));
        Click(panorama, CConvStaticImageDlg::IDC_STEREO);
        panorama->ControlAs<QComboBox>(CConvStaticImageDlg::IDC_PANORAMA_RESOLUTION)->setCurrentIndex(5);
        panorama->AddPictureEntry(QStringLiteral("/p/a.hdr"));
        Click(panorama, IDC_START);
        QCOMPARE(w.user.calls.size(), size_t(3));

        w.Open();
        video = w.Page(3);
        QCOMPARE(video->ControlAs<QComboBox>(IDC_RESOLUTION)->currentIndex(), 4);
        QCOMPARE(video->ControlAs<QComboBox>(IDC_AUDIO_LAYOUT)->currentIndex(), 0);
        QVERIFY(video->ControlAs<QRadioButton>(IDC_SPEED_FAST)->isChecked());
        QVERIFY(video->ControlAs<QRadioButton>(IDC_QUALITY_LOW)->isChecked());
        // Another page keeps its own.
        QVERIFY(w.Page(2)->ControlAs<QRadioButton>(IDC_SPEED_BEST)->isChecked());
        QVERIFY(w.Page(2)->ControlAs<QRadioButton>(IDC_QUALITY_HIGH)->isChecked());
        QCOMPARE(w.Page(2)->ControlAs<QComboBox>(IDC_RESOLUTION)->currentIndex(), 1);
        audio = w.Page(7);
        QVERIFY(audio->ControlAs<QRadioButton>(CAddAudioDlg::IDC_MODE_AUDIO)->isChecked());
        QVERIFY(audio->Control(CAddAudioDlg::IDC_AUDIO_PATH)->isEnabled());
        QCOMPARE(audio->ControlAs<QComboBox>(CAddAudioDlg::IDC_AUDIO_LAYOUT_LIST)->currentIndex(), 1);
        panorama = static_cast<CConvStaticImageDlg*>(w.Page(8));
        QVERIFY(panorama->ControlAs<QRadioButton>(CConvStaticImageDlg::IDC_STEREO)->isChecked());
        QCOMPARE(panorama->ControlAs<QComboBox>(CConvStaticImageDlg::IDC_PANORAMA_RESOLUTION)->currentIndex(), 5);
    }

    // While the video stage runs the progress line adds the frames per second seen since the
    // stage began and the whole job's time left: the frames left and the batch still encoding
    // at that rate, and the fixed pauses after the video. Other stages add nothing.
    void rateAndTimeLeftOfTheVideoStage() {
        qputenv("CONVERTOMV_TIME_SCALE", "0.02");
        Window w(QStringLiteral("comforts_rate"));
        auto line = [&] { return FieldText(w.Page(2), IDC_PROGRESS_TEXT); };
        auto report = [&](int done, int total, int stage, qint64 advanceMs) {
            w.user.nowMs += advanceMs;
            frontend::OnEngineProgress(done, total, stage);
            w.dialog->OnTimerTick(kProgressTimer);
        };
        report(0, 5, 8, 0);
        report(3, 5, 8, 5000);
        QVERIFY2(!line().contains(QStringLiteral("帧/秒")), qPrintable(line()));
        report(0, 300, 2, 1000);
        QVERIFY2(!line().contains(QStringLiteral("帧/秒")), qPrintable(line()));  // no rate yet
        // 100 frames in 10 s: 200 frames and a batch of 31 at 10 fps, 0.164 s of pauses.
        report(100, 300, 2, 10000);
        QVERIFY2(line().endsWith(QStringLiteral("  10.0 帧/秒  剩余 00:23")), qPrintable(line()));
        // A tick without a new report does not slow the rate down.
        w.user.nowMs += 5000;
        w.dialog->OnTimerTick(kProgressTimer);
        QVERIFY2(line().endsWith(QStringLiteral("  10.0 帧/秒  剩余 00:23")), qPrintable(line()));
        // Past an hour.
        report(101, 40000, 2, 100000);
        QVERIFY2(line().endsWith(QStringLiteral("剩余 12:37:45")), qPrintable(line()));
        report(10, 20, 5, 1000);
        QVERIFY2(!line().contains(QStringLiteral("帧/秒")), qPrintable(line()));
    }
};

QTEST_MAIN(ComfortsTest)
#include "ComfortsTest.moc"
