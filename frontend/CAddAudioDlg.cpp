/*
 * Builds and runs a page that works on one container file in one of three modes: making HTTP
 * download files from it, adding or replacing its audio, or adding or replacing its subtitles. The
 * radios set the mode, iMode holds it, and UnlockControls decides from it which inputs are usable.
 * Values pass between controls and members through UpdateData, so the browse and drop handlers
 * read the controls before they change a member and write them back afterwards. OnProcess starts
 * the engine job for the mode and hands an accepted one to the main dialog.
 */
#include "CAddAudioDlg.h"

#include "CConvertOmvDlg.h"
#include "JobResult.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFileInfo>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>

#include "CVideoPage.h"
#include "FrontendHooks.h"
#include "FrontendState.h"

namespace {

// Labels and patterns alternate between single bars, and a double bar ends the list.
// QT_TRANSLATE_NOOP only marks the text for translation, so each use has to pass it through tr().
const char* const kContainerFilter = QT_TRANSLATE_NOOP("CAddAudioDlg", "KALO的VR视频文件(*.omb)|*.omb||");
const char* const kAudioFilter = QT_TRANSLATE_NOOP(
    "CAddAudioDlg",
    "视频文件(*.mp4;*.mpeg4;*.wmv;*.wma;*.wmv;*.wma;*.mov;*.qt;*.mkv)|"
    "*.mp4;*.mpeg4;*.wmv;*.wma;*.wmv;*.wma;*.mov;*.qt;*.mkv|"
    "音频文件(*.mp3;*.ogg;*.act;*.wav)|*.mp3;*.ogg;*.act;*.wav|其他格式媒体文件(*.*)|*.*||");
const char* const kSubtitle1Filter = QT_TRANSLATE_NOOP("CAddAudioDlg", "字幕文件(*.srt)|*.srt||");
const char* const kSubtitle2Filter = QT_TRANSLATE_NOOP("CAddAudioDlg", "文本文件(*.srt)|*.srt||");

}  // namespace

CAddAudioDlg::CAddAudioDlg(QWidget* parent) : CPageBase(parent) {}

void CAddAudioDlg::BuildControls() {
    AddSeparator(28, 15, 545);
    AddLabel(1055, tr("OMV/OMB："), 28, 20, 64, 11);
    AddPathEdit(IDC_CONTAINER_PATH, 106, 18, 396, 16);
    connect(AddButton(IDC_CONTAINER_BROWSE, tr("浏览"), 523, 18, 50, 16), &QPushButton::clicked, this,
            &CAddAudioDlg::OnBrowseContainer);
    AddSeparator(27, 37, 545);

    QButtonGroup* modes = NewRadioGroup();
    AddRadio(modes, IDC_MODE_CDN, tr("生成使用HTTP文件下载CDN的在线点播VR视频的服务器文件"), 29, 38, 261,
             11);
    AddLabel(IDC_NONE, tr("文件后缀名："), 367, 40, 51, 8);
    AddControl<QComboBox>(IDC_SUFFIX, 440, 38, 62, 14);

    AddRadio(modes, IDC_MODE_AUDIO, tr("添加或替换音频"), 29, 71, 149, 11);
    AddLabel(1056, tr("音频文件："), 28, 88, 64, 11);
    AddPathEdit(IDC_AUDIO_PATH, 106, 86, 396, 16);
    connect(AddButton(IDC_AUDIO_BROWSE, tr("浏览"), 523, 86, 50, 16), &QPushButton::clicked, this,
            &CAddAudioDlg::OnBrowseAudio);
    AddLabel(1057, tr("立体声："), 28, 110, 34, 9);
    AddControl<QComboBox>(IDC_AUDIO_LAYOUT_LIST, 106, 106, 124, 14);

    AddRadio(modes, IDC_MODE_SUBTITLES, tr("添加或替换字幕"), 29, 144, 108, 11);
    AddLabel(1058, tr("第一层字幕："), 28, 163, 64, 11);
    AddPathEdit(IDC_SUBTITLE1_PATH, 106, 160, 407, 16);
    connect(AddButton(IDC_SUBTITLE1_BROWSE, tr("浏览"), 523, 160, 50, 16), &QPushButton::clicked, this,
            &CAddAudioDlg::OnBrowseSubtitle1);
    AddLabel(1059, tr("第二层字幕："), 28, 183, 64, 11);
    AddPathEdit(IDC_SUBTITLE2_PATH, 106, 181, 407, 16);
    connect(AddButton(IDC_SUBTITLE2_BROWSE, tr("浏览"), 523, 181, 50, 16), &QPushButton::clicked, this,
            &CAddAudioDlg::OnBrowseSubtitle2);

    // The radios are looked up by id, so this has to follow the three AddRadio calls. Qt sends
    // clicked for a user's click but not for setChecked, so setting a radio from code does not run
    // OnModeClicked.
    for (int id : {IDC_MODE_CDN, IDC_MODE_AUDIO, IDC_MODE_SUBTITLES}) {
        connect(ControlAs<QRadioButton>(id), &QRadioButton::clicked, this, &CAddAudioDlg::OnModeClicked);
    }

    AddMessageBox(28, 202, 545, 41);
    AddProgressControls(tr("处理"));
    connect(ControlAs<QPushButton>(IDC_START), &QPushButton::clicked, this, &CAddAudioDlg::OnProcess);
}

// The lists are filled and given their defaults before RestoreChoices runs, so a stored choice has
// entries to select from and replaces the default.
void CAddAudioDlg::OnInitDialog() {
    auto* layouts = ControlAs<QComboBox>(IDC_AUDIO_LAYOUT_LIST);
    layouts->addItems({QStringLiteral("Quat Surround"), QStringLiteral("Ambisonic(WXYZ)"), QStringLiteral("Ambisonic(WYZX)")});
    layouts->setCurrentIndex(2);
    auto* suffixes = ControlAs<QComboBox>(IDC_SUFFIX);
    // Entries go in with the order of vSuffixes, because OnProcess uses the list's index to pick
    // from that array.
    for (const QByteArray& suffix : vSuffixes) suffixes->addItem(QString::fromUtf8(suffix));
    suffixes->setCurrentIndex(0);
    RestoreChoices();
    // The mode is read back from the radios when it is applied, so they must show it first.
    UpdateData(false);
    UnlockControls();
}

void CAddAudioDlg::DoDataExchange(bool bSaveAndValidate) {
    CPageBase::DoDataExchange(bSaveAndValidate);
    DDX_Text(bSaveAndValidate, IDC_CONTAINER_PATH, sContainerPath);
    DDX_Text(bSaveAndValidate, IDC_AUDIO_PATH, sAudioPath);
    DDX_Text(bSaveAndValidate, IDC_SUBTITLE1_PATH, sSubtitle1Path);
    DDX_Text(bSaveAndValidate, IDC_SUBTITLE2_PATH, sSubtitle2Path);
    // iMode is the position in this list: 0 for CDN, 1 for audio, 2 for subtitles. The order has
    // to stay in step with the kMode constants and with the clamp in RestoreChoices.
    DDX_Radio(bSaveAndValidate, {IDC_MODE_CDN, IDC_MODE_AUDIO, IDC_MODE_SUBTITLES}, iMode);
}

void CAddAudioDlg::LockControls() {
    CPageBase::LockControls();
    // The suffix list stays usable: it only matters at the next Process.
    SetEnabled({IDC_AUDIO_LAYOUT_LIST, IDC_MODE_CDN, IDC_MODE_AUDIO, IDC_MODE_SUBTITLES, IDC_CONTAINER_PATH,
                IDC_AUDIO_PATH, IDC_SUBTITLE1_PATH, IDC_SUBTITLE2_PATH, IDC_CONTAINER_BROWSE, IDC_AUDIO_BROWSE,
                IDC_SUBTITLE1_BROWSE, IDC_SUBTITLE2_BROWSE, IDC_PROGRESS_BAR},
               false);
}

// Not a plain reversal of LockControls: the container and mode controls always come back, while
// the audio and subtitle inputs come back only for their own mode. In audio mode, for example, the
// audio path and layout list are enabled and both subtitle rows are disabled.
void CAddAudioDlg::UnlockControls() {
    CPageBase::UnlockControls();
    SetEnabled({IDC_MODE_CDN, IDC_MODE_AUDIO, IDC_MODE_SUBTITLES, IDC_PROGRESS_BAR, IDC_CONTAINER_PATH,
                IDC_CONTAINER_BROWSE},
               true);
    // Refreshes iMode from the radios, since the calls below depend on it.
    UpdateData(true);
    SetEnabled({IDC_AUDIO_PATH, IDC_AUDIO_BROWSE}, iMode == kModeAudio);
    SetEnabled({IDC_SUBTITLE1_PATH, IDC_SUBTITLE2_PATH, IDC_SUBTITLE1_BROWSE, IDC_SUBTITLE2_BROWSE},
               iMode == kModeSubtitles);
    SetEnabled({IDC_AUDIO_LAYOUT_LIST}, iMode != kModeSubtitles);
}

void CAddAudioDlg::OnModeClicked() {
    UpdateData(true);
    // Applies the new mode's enabling rules. LockControls disables the radios, so a click cannot
    // unlock the page while a job runs.
    UnlockControls();
}

void CAddAudioDlg::OnBrowseContainer() { BrowseContainerInto(sContainerPath, m_containerName, tr(kContainerFilter)); }

// Shared by the audio and subtitle browse buttons. The filter arrives untranslated and is
// translated here; a cancelled dialog leaves everything as it was.
void CAddAudioDlg::BrowseSourceInto(QString& member, QString& remembered, const char* filter,
                                    const QString& extension, const char* kind) {
    const auto chosen = ChoosePath({false, tr(filter), extension, remembered, {}}, kind);
    if (!chosen) return;
    // Takes in what was typed into the other fields; otherwise UpdateData(false) below would
    // overwrite it with older member values.
    UpdateData(true);
    // An overlong path is refused before either member or remembered changes, so the earlier
    // choice stays.
    if (chosen->size() > frontend::kMaxPathUnits) {
        frontend::ShowAppMessage(this, frontend::PathTooLongText());
        return;
    }
    // Only the remembered text is cut to 511 characters; the member keeps the whole path.
    remembered = chosen->left(511);
    member = *chosen;
    UpdateData(false);
}

void CAddAudioDlg::OnBrowseAudio() {
    BrowseSourceInto(sAudioPath, m_audioName, kAudioFilter, QStringLiteral("*.mp4"), kAudioFiles);
}

void CAddAudioDlg::OnBrowseSubtitle1() {
    BrowseSourceInto(sSubtitle1Path, m_subtitle1Name, kSubtitle1Filter, QStringLiteral("*.srt"), kSubtitleFiles);
}

void CAddAudioDlg::OnBrowseSubtitle2() {
    BrowseSourceInto(sSubtitle2Path, m_subtitle2Name, kSubtitle2Filter, QStringLiteral("*.srt"), kSubtitleFiles);
}

// Each field has its own test: the container field asks IsContainerPath, the subtitle fields need
// .srt in any case, and the audio field takes any extension. A drop on any other control is
// ignored.
void CAddAudioDlg::OnPathDropped(int id, const QString& path) {
    UpdateData(true);
    QString* member = nullptr;
    const char* kind = kAudioFiles;
    switch (id) {
        case IDC_CONTAINER_PATH:
            if (!IsContainerPath(path)) return;
            member = &sContainerPath;
            kind = kContainerFiles;
            break;
        case IDC_AUDIO_PATH: member = &sAudioPath; break;
        case IDC_SUBTITLE1_PATH:
        case IDC_SUBTITLE2_PATH:
            if (!path.endsWith(QStringLiteral(".srt"), Qt::CaseInsensitive)) return;
            member = id == IDC_SUBTITLE1_PATH ? &sSubtitle1Path : &sSubtitle2Path;
            kind = kSubtitleFiles;
            break;
        default: return;
    }
    // Folders are turned away first, so TakeDroppedPath is called only for paths that are not
    // directories.
    if (QFileInfo(path).isDir() || !TakeDroppedPath(path, kind)) return;
    *member = path;
    UpdateData(false);
}

void CAddAudioDlg::RestoreChoices() {
    // Keeps a stored number within the three modes: 7 becomes 2 and -1 becomes 0.
    iMode = std::clamp(RestoreChoice("mode", iMode), 0, 2);
    RestoreListChoice(IDC_SUFFIX, "suffix");
    RestoreListChoice(IDC_AUDIO_LAYOUT_LIST, "audioLayout");
}

// Keys and ids have to match those in RestoreChoices, or a saved choice is not found again.
void CAddAudioDlg::SaveChoices() const {
    SaveChoice("mode", iMode);
    SaveListChoice(IDC_SUFFIX, "suffix");
    SaveListChoice(IDC_AUDIO_LAYOUT_LIST, "audioLayout");
}

void CAddAudioDlg::OnProcess() {
    if (sContainerPath.isEmpty()) {
        frontend::ShowAppMessage(this, tr("请选择OMV输出文件路径，文件名！"));
        return;
    }
    UpdateData(true);
    const QByteArray container = frontend::ToEnginePath(sContainerPath);
    frontend::EngineApi& engine = frontend::Engine();
    // A refusal reaches the page as an engine message; an accepted job locks the window until
    // the engine reports its end.
    int result = -1;
    // Filled in by the chosen mode's case, but used only if the engine returns 0. The result
    // starts at -1, so a mode without a case starts no job.
    frontend::JobRequest request;
    switch (iMode) {
        case kModeCdn: {
            const int index = ControlAs<QComboBox>(IDC_SUFFIX)->currentIndex();
            // currentIndex is -1 when nothing is selected; that, or an index past the array, falls
            // back to "zip".
            const QByteArray suffix = index < 0 || index >= vSuffixes.size() ? QByteArrayLiteral("zip") : vSuffixes[index];
            result = engine.ConvToHttpCdnFile(container.constData(), suffix.constData(), &frontend::OnEngineProgress);
            // Only this mode lists further paths, the index file and the piece folder, both
            // derived from the container path; the other two pass an empty list.
            request = {frontend::JobKind::Cdn, sContainerPath,
                       {frontend::CdnIndexPath(sContainerPath, QString::fromUtf8(suffix)),
                        frontend::CdnPieceFolder(sContainerPath)}};
            break;
        }
        case kModeAudio: {
            if (sAudioPath.isEmpty()) {
                frontend::ShowAppMessage(this, tr("请选择需要合并的音频文件！"));
                return;
            }
            const QByteArray audio = frontend::ToEnginePath(sAudioPath);
            // The option bits come from the list's index, so the order of the layouts added in
            // OnInitDialog has to agree with CVideoPage::AudioLayoutOptions.
            const unsigned long long options =
                CVideoPage::AudioLayoutOptions(ControlAs<QComboBox>(IDC_AUDIO_LAYOUT_LIST)->currentIndex());
            result = engine.AddAudioData(audio.constData(), container.constData(), &frontend::OnEngineProgress, options);
            request = {frontend::JobKind::Audio, sContainerPath, {}};
            break;
        }
        case kModeSubtitles: {
            // One layer is enough; the job is turned down only when both are empty.
            if (sSubtitle1Path.isEmpty() && sSubtitle2Path.isEmpty()) {
                frontend::ShowAppMessage(this, tr("请选择需要添加的字幕文件！"));
                return;
            }
            // An empty layer goes as an empty text, never as a null name.
            const QByteArray first = frontend::ToEnginePath(sSubtitle1Path);
            const QByteArray second = frontend::ToEnginePath(sSubtitle2Path);
            result = engine.AddSubTitlesData(first.constData(), second.constData(), container.constData(),
                                             &frontend::OnEngineProgress);
            request = {frontend::JobKind::Subtitles, sContainerPath, {}};
            break;
        }
        default:
            break;
    }
    // Choices are stored only for an accepted job, so a refused one leaves the earlier stored
    // choices in place.
    if (result == 0) {
        SaveChoices();
        if (CConvertOmvDlg* main = frontend::MainDialog()) main->BeginJob(this, request);
    }
}
