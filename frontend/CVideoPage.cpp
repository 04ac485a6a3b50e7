/*
 * Builds and runs the common video page, from choosing files to starting a job. Browsing or
 * dropping a source keeps it twice, as text for the edit field and as UTF-8 bytes for the engine,
 * and may fill in the output path. OnConvert reads the controls back, checks them, turns the
 * resolution item into its N and calls the derived page's CallExport; a zero result starts the job
 * in the main dialog. Members and controls are synchronised only through UpdateData, so handlers
 * read the controls before changing members and write them back afterwards.
 */
#include "CVideoPage.h"

#include "CConvertOmvDlg.h"

#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <cmath>

#include "FrontendHooks.h"
#include "FrontendState.h"

// Texts kept as plain bytes are marked for the translation catalogue and translated where shown.
const char* const kVideoFilterA = QT_TRANSLATE_NOOP(
    "CVideoPage",
    "Mpeg的VR视频文件(*.mp4;*.mpeg4)|*.mp4;*.mpeg4|Windows的VR视频文件(*.wmv;*.wma)|*.wmv;*.wma|"
    "Apple的VR视频文件(*.mov;*.qt)|*.mov;*.qt|MKV的VR视频文件(*.mkv)|*.mkv|其他格式VR视频文件(*.*)|*.*||");
const char* const kVideoFilterB = QT_TRANSLATE_NOOP(
    "CVideoPage",
    "Mpeg的VR视频文件(*.mp4;*.mpeg4)|*.srt;*.ssa;*.ass;*.mp4;*.mpeg4|Windows的VR视频文件(*.wmv;*.wma)|*.wmv;*.wma|"
    "Apple的VR视频文件(*.mov;*.qt)|*.mov;*.qt|MKV的VR视频文件(*.mkv)|*.mkv|其他格式VR视频文件(*.*)|*.*||");
const char* const kOutputFilter = QT_TRANSLATE_NOOP("CVideoPage", "KALO的VR视频文件(*.omb)|*.omb||");

namespace {

const char* const kHintText = QT_TRANSLATE_NOOP(
    "CVideoPage",
    "尽量保留原始视频数据，少做后期处理，VUZU技术动态修正明暗对比，因为动态所以更自然！ ★ VUZU渴望10-12Bit视频源！");
const QColor kHintColour(222, 84, 26);

struct ResolutionLabels {
    const char* label3D;
    const char* label2D;
};
// Labels for N = 6 … 12.
const ResolutionLabels kResolutionLabels[] = {
    {QT_TRANSLATE_NOOP("CVideoPage", "%2.1fK的3D VR视频 骁龙835/XR1"),
     QT_TRANSLATE_NOOP("CVideoPage", "%2.1fK的2D VR视频")},
    {QT_TRANSLATE_NOOP("CVideoPage", "%2.1fK的3D VR视频 骁龙835/XR1"),
     QT_TRANSLATE_NOOP("CVideoPage", "%2.1fK的2D VR视频 骁龙835/XR1")},
    {QT_TRANSLATE_NOOP("CVideoPage", "%2.1fK的3D VR视频 骁龙845"),
     QT_TRANSLATE_NOOP("CVideoPage", "%2.1fK的2D VR视频 骁龙835/XR1")},
    {QT_TRANSLATE_NOOP("CVideoPage", "%2.1fK的3D VR视频 骁龙855"),
     QT_TRANSLATE_NOOP("CVideoPage", "%2.1fK的2D VR视频 骁龙845")},
    {QT_TRANSLATE_NOOP("CVideoPage", "%2.1fK的3D VR视频 骁龙865/XR2"),
     QT_TRANSLATE_NOOP("CVideoPage", "%2.1fK的2D VR视频 骁龙855")},
    {QT_TRANSLATE_NOOP("CVideoPage", "%2.1fK的3D VR视频"),
     QT_TRANSLATE_NOOP("CVideoPage", "%2.1fK的2D VR视频 骁龙865/XR2")},
    {QT_TRANSLATE_NOOP("CVideoPage", "%2.1fK的3D VR视频"),
     QT_TRANSLATE_NOOP("CVideoPage", "%2.1fK的2D VR视频")},
};

}  // namespace

// Indexed directly by N, so the order matters: N = 6 shows 7.5, N = 7 shows 8.5 and N = 12 shows
// 15.
const std::array<float, 25> CVideoPage::kKValues = {3,  3,  3,  4,  5,  6.3f, 7.5f, 8.5f, 9.6f, 10.8f, 12, 13, 15,
                                                    16, 18, 19, 20, 21, 23,   24,   25,   26,   27,    29, 30};

// The two flags are independent: labels3D picks the wording, encoding3D the stored value. The
// two-source page combines 3D labels with the 2D encoding, so OnConvert must undo the doubling by
// EncodingIs3D and not by the label.
QList<CVideoPage::ResolutionItem> CVideoPage::ResolutionItems(bool labels3D, bool encoding3D) {
    QList<ResolutionItem> items;
    for (int n = 6; n <= 12; ++n) {
        // Row 0 belongs to N = 6, so the label table needs one row for each N in the loop.
        const ResolutionLabels& labels = kResolutionLabels[n - 6];
        // The translated text serves as the printf format, so each translation must keep exactly
        // one floating-point placeholder.
        const QString text =
            QString::asprintf(tr(labels3D ? labels.label3D : labels.label2D).toUtf8().constData(),
                              static_cast<double>(kKValues[n]))
                .left(512);
        // For N = 8 the 2D value is 64 units and the 3D value 128. The largest, N = 12 in 3D, is
        // 288 units or 113246208, which still fits an int.
        items.push_back({text, n * n * (encoding3D ? 2 * kResolutionUnit : kResolutionUnit)});
    }
    return items;
}

// The index follows the order in which OnInitDialog fills the list. The first item and a missing
// selection both give 0.
unsigned long long CVideoPage::AudioLayoutOptions(int index) {
    if (index == 1) return 2;
    if (index == 2) return 4;
    return 0;
}

CVideoPage::CVideoPage(bool is3D, bool is180) : b3D(is3D), b180(is180) {}

// Runs through virtual methods of the derived page, which the base constructor could not reach.
// With a left source an extra row comes first, and the rows below it move down and shrink to make
// room.
void CVideoPage::BuildControls() {
    const std::array<int, 5> labels = LabelIds();
    const bool two = HasLeftSource();
    if (two) {
        AddLabel(1037, tr("源VR视频文件-左"), 28, 97, 64, 11);
        AddPathEdit(IDC_LEFT_PATH, 97, 96, 416, 14);
        connect(AddButton(IDC_LEFT_BROWSE, tr("浏览"), 523, 95, 50, 16), &QPushButton::clicked, this,
                &CVideoPage::OnBrowseLeft);
    }
    AddLabel(labels[0], SourceCaption(), 28, two ? 112 : 98, 64, 11);
    AddPathEdit(IDC_SOURCE_PATH, 97, two ? 111 : 96, 416, two ? 14 : 16);
    connect(AddButton(IDC_SOURCE_BROWSE, tr("浏览"), 523, two ? 110 : 96, 50, 16), &QPushButton::clicked,
            this, &CVideoPage::OnBrowseSource);
    AddLabel(labels[1], tr("OMV文件输出："), 28, two ? 127 : 120, 64, 11);
    AddPathEdit(IDC_TARGET_PATH, 97, two ? 126 : 118, 416, two ? 14 : 16);
    connect(AddButton(IDC_TARGET_BROWSE, tr("浏览"), 523, two ? 125 : 118, 50, 16), &QPushButton::clicked,
            this, &CVideoPage::OnBrowseOutput);
    AddMessageBox(28, 142, 545, 41);
    AddLabel(labels[2], tr("OMV视频分辨率："), 80, 192, 62, 11);
    AddControl<QComboBox>(IDC_RESOLUTION, 146, 189, 327, 14);
    AddLabel(IDC_NONE, tr("立体声："), 479, 192, 34, 9);
    AddControl<QComboBox>(IDC_AUDIO_LAYOUT, 512, 189, 61, 14);
    AddLabel(labels[3], tr("编码速度："), 80, 211, 76, 11);
    QButtonGroup* speed = NewRadioGroup();
    AddRadio(speed, IDC_SPEED_FAST, tr("快速"), 162, 211, 50, 11);
    AddRadio(speed, IDC_SPEED_MEDIUM, tr("中等"), 222, 211, 50, 11);
    AddRadio(speed, IDC_SPEED_BEST, tr("高质（最终发布时用）"), 282, 211, 120, 11);
    AddLabel(labels[4], tr("OMV的码率："), 81, 231, 78, 11);
    QButtonGroup* quality = NewRadioGroup();
    AddRadio(quality, IDC_QUALITY_LOW, tr("低码率"), 162, 230, 55, 11);
    AddRadio(quality, IDC_QUALITY_STANDARD, tr("标准~在线"), 222, 230, 58, 11);
    AddRadio(quality, IDC_QUALITY_HIGH, tr("高码率~本地时推荐"), 282, 230, 110, 11);
    AddProgressControls(tr("转化"));
    // The start button is looked up by id, so this has to come after the calls that create the
    // controls.
    connect(ControlAs<QPushButton>(IDC_START), &QPushButton::clicked, this, &CVideoPage::OnConvert);
}

// Fills the lists before RestoreChoices, because a remembered list choice can only be selected
// once its items exist. The indexes set here are the defaults that a restored choice may replace.
void CVideoPage::OnInitDialog() {
    m_hintFont = PageFont();
    m_hintFont.setFamilies(QStringList{QStringLiteral("黑体")} + m_hintFont.families());
    m_hintFont.setPixelSize(13);
    m_hintFont.setWeight(QFont::ExtraLight);
    m_banner = QPixmap(BannerResource());

    auto* layouts = ControlAs<QComboBox>(IDC_AUDIO_LAYOUT);
    // AudioLayoutOptions maps these items by position, so reordering them means changing that
    // method too. The default, index 2, yields option value 4.
    layouts->addItems({QStringLiteral("Quat Surround"), QStringLiteral("Ambisonic(WXYZ)"), QStringLiteral("Ambisonic(WYZX)")});
    layouts->setCurrentIndex(2);

    auto* resolutions = ControlAs<QComboBox>(IDC_RESOLUTION);
    for (const ResolutionItem& item : ResolutionItems(LabelsAre3D(), EncodingIs3D())) {
        // The value travels as item data; OnConvert recovers N from it and never parses the text.
        resolutions->addItem(item.text, item.value);
    }
    resolutions->setCurrentIndex(1);
    UnlockControls();
    RestoreChoices();
}

// True copies the controls into the members, false the members into the controls. The left path
// takes part only on pages that build its row. In the radio lists the position is the stored
// number, so IDC_SPEED_BEST means iSpeed 2.
void CVideoPage::DoDataExchange(bool bSaveAndValidate) {
    CPageBase::DoDataExchange(bSaveAndValidate);
    DDX_Text(bSaveAndValidate, IDC_SOURCE_PATH, sSourcePath);
    if (HasLeftSource()) DDX_Text(bSaveAndValidate, IDC_LEFT_PATH, sLeftPath);
    DDX_Text(bSaveAndValidate, IDC_TARGET_PATH, sTargetPath);
    DDX_Radio(bSaveAndValidate, {IDC_SPEED_FAST, IDC_SPEED_MEDIUM, IDC_SPEED_BEST}, iSpeed);
    DDX_Radio(bSaveAndValidate, {IDC_QUALITY_LOW, IDC_QUALITY_STANDARD, IDC_QUALITY_HIGH}, iQuality);
}

void CVideoPage::LockControls() {
    CPageBase::LockControls();
    // UnlockControls must list the same ids, or a control disabled here would stay disabled after
    // the job.
    SetEnabled({IDC_RESOLUTION, IDC_SOURCE_BROWSE, IDC_TARGET_BROWSE, IDC_AUDIO_LAYOUT, IDC_SPEED_FAST,
                IDC_QUALITY_LOW, IDC_SPEED_MEDIUM, IDC_QUALITY_STANDARD, IDC_SPEED_BEST, IDC_QUALITY_HIGH,
                IDC_SOURCE_PATH, IDC_TARGET_PATH, IDC_PROGRESS_BAR, IDC_LEFT_BROWSE, IDC_LEFT_PATH},
               false);
}

void CVideoPage::UnlockControls() {
    CPageBase::UnlockControls();
    SetEnabled({IDC_RESOLUTION, IDC_SOURCE_BROWSE, IDC_TARGET_BROWSE, IDC_AUDIO_LAYOUT, IDC_SPEED_FAST,
                IDC_QUALITY_LOW, IDC_SPEED_MEDIUM, IDC_QUALITY_STANDARD, IDC_SPEED_BEST, IDC_QUALITY_HIGH,
                IDC_SOURCE_PATH, IDC_TARGET_PATH, IDC_PROGRESS_BAR, IDC_LEFT_BROWSE, IDC_LEFT_PATH},
               true);
}

// Serves both the left and the main source. A null `remembered` makes the dialog start with
// "Default" and stores nothing afterwards.
void CVideoPage::BrowseSourceInto(QString& path, QByteArray& ansi, QString* remembered) {
    const auto chosen = ChoosePath(
        {false, SourceFilter(), QStringLiteral("*.mp4"), remembered ? *remembered : QStringLiteral("Default"), {}},
        kVideoFiles);
    if (!chosen) return;
    // Picks up what the other fields hold now; otherwise the UpdateData(false) at the end would
    // overwrite them with older member values.
    UpdateData(true);
    // A path of 500 UTF-16 units passes, one of 501 is refused and the previous path stays.
    if (chosen->size() > frontend::kMaxPathUnits) {
        frontend::ShowAppMessage(this, frontend::PathTooLongText());
        return;
    }
    if (remembered) *remembered = chosen->left(511);
    // The cut counts bytes, not characters. It does not bite here, since 500 UTF-16 units take at
    // most 1500 bytes in UTF-8.
    ansi = frontend::ToEnginePath(*chosen).left(2047);
    path = *chosen;
    // Comparing addresses tells the main source from the left one, as only the main source names
    // the output. The path must already be stored, because FillOutputFromSource reads the member.
    if (&path == &sSourcePath) FillOutputFromSource();
    UpdateData(false);
}

// Leaves an output path that is already set alone. completeBaseName drops only the last suffix, so
// /v/clip.part1.mp4 gives /v/clip.part1.omb.
void CVideoPage::FillOutputFromSource() {
    if (!sTargetPath.isEmpty() || sSourcePath.isEmpty()) return;
    const QFileInfo source(sSourcePath);
    sTargetPath = source.absolutePath() + QLatin1Char('/') + source.completeBaseName() + QStringLiteral(".omb");
}

// Handles a file dropped on one of the path fields, chosen by `id`. Folders are ignored, and so is
// an output file without the .omb ending in upper or lower case. The early returns leave the
// fields as they were.
void CVideoPage::OnPathDropped(int id, const QString& path) {
    UpdateData(true);
    if (QFileInfo(path).isDir()) return;
    if (id == IDC_TARGET_PATH && !path.endsWith(QStringLiteral(".omb"), Qt::CaseInsensitive)) return;
    // Must accept the path before any member changes; the kind depends on whether the field holds
    // the container or a video.
    if (!TakeDroppedPath(path, id == IDC_TARGET_PATH ? kContainerFiles : kVideoFiles)) return;
    if (id == IDC_SOURCE_PATH) {
        sSourcePath = path;
        sSourceAnsi = frontend::ToEnginePath(path).left(2047);
        FillOutputFromSource();
    } else if (id == IDC_LEFT_PATH) {
        sLeftPath = path;
        sLeftAnsi = frontend::ToEnginePath(path).left(2047);
    } else if (id == IDC_TARGET_PATH) {
        sTargetPath = path;
    }
    UpdateData(false);
}

void CVideoPage::RestoreChoices() {
    // Limits a stored number to the three radio buttons, whatever the settings contain.
    iSpeed = std::clamp(RestoreChoice("speed", iSpeed), 0, 2);
    iQuality = std::clamp(RestoreChoice("quality", iQuality), 0, 2);
    RestoreListChoice(IDC_RESOLUTION, "resolution");
    RestoreListChoice(IDC_AUDIO_LAYOUT, "audioLayout");
}

void CVideoPage::SaveChoices() const {
    SaveChoice("speed", iSpeed);
    SaveChoice("quality", iQuality);
    SaveListChoice(IDC_RESOLUTION, "resolution");
    SaveListChoice(IDC_AUDIO_LAYOUT, "audioLayout");
}

void CVideoPage::OnBrowseSource() { BrowseSourceInto(sSourcePath, sSourceAnsi, RememberedSourceName()); }

void CVideoPage::OnBrowseLeft() { BrowseSourceInto(sLeftPath, sLeftAnsi, RememberedSourceName()); }

void CVideoPage::OnBrowseOutput() { BrowseContainerInto(sTargetPath, RememberedOutputName(), tr(kOutputFilter)); }

// Checks in order: main dialog, output path, resolution, then distinct sources for the two eyes.
// Each failed check returns before the choices are saved or the engine is called.
void CVideoPage::OnConvert() {
    UpdateData(true);
    if (!frontend::MainDialog()) return;
    if (sTargetPath.isEmpty()) {
        frontend::ShowAppMessage(this, tr("请选择OMV输出文件路径，文件名！"));
        return;
    }
    auto* resolutions = ControlAs<QComboBox>(IDC_RESOLUTION);
    if (resolutions->count() == 0) {
        frontend::ShowAppMessage(this, tr("源视频的分辨率过低，建议使用更高分辨率的高质量的原视频来转化！"));
        return;
    }
    const int index = resolutions->currentIndex();
    // Without a selection the value is -1, whose remainder is not zero, so the next check reports
    // it.
    const int value = index < 0 ? -1 : resolutions->itemData(index).toInt();
    if (value % kResolutionUnit != 0) {
        frontend::ShowAppMessage(this, tr("分辨率选择组合框出现意外错误！ 1"));
        return;
    }
    // Reverses ResolutionItems. The 3D item for N = 8 holds 64 * 2 units: the division gives 128,
    // halving gives 64 and the root 8, so the export receives 8 * 256 = 2048.
    int units = value / kResolutionUnit;
    if (EncodingIs3D()) units /= 2;
    const int n = static_cast<int>(std::sqrt(static_cast<double>(units)));
    if (n < 3) {
        frontend::ShowAppMessage(this, tr("分辨率选择组合框出现意外错误！ 2"));
        return;
    }
    // Compares the path texts exactly, including case.
    if (HasLeftSource() && sLeftPath == sSourcePath) {
        frontend::ShowAppMessage(this, tr("左右眼，不能够使用同一个VR视频源文件！ 2"));
        return;
    }
    const QByteArray target = frontend::ToEnginePath(sTargetPath).left(2047);
    const unsigned long long options = AudioLayoutOptions(ControlAs<QComboBox>(IDC_AUDIO_LAYOUT)->currentIndex());
    {
        // The lock covers only this call and is released before the export starts.
        // OnEngineProgress takes the same non-recursive mutex, so a callback made during
        // CallExport on this thread would otherwise deadlock.
        std::lock_guard<std::mutex> guard(frontend::FrontendLock());
        frontend::ExpireFinishedStage();
    }
    // Saved before the export runs, so the choices are remembered even when it returns an error.
    SaveChoices();
    // Only a return of 0 hands the job over. The main dialog is fetched again, since the pointer
    // checked at the top may have been cleared in the meantime.
    if (CallExport(target, n * 256, options) == 0) {
        if (CConvertOmvDlg* main = frontend::MainDialog())
            main->BeginJob(this, {frontend::JobKind::Video, sTargetPath, {}});
    }
}

void CVideoPage::paintEvent(QPaintEvent* event) {
    CPageBase::paintEvent(event);
    QPainter painter(this);
    // The banner fills the space above the topmost path row, which is the left source where there
    // is one.
    const QWidget* firstPath = Control(HasLeftSource() ? IDC_LEFT_PATH : IDC_SOURCE_PATH);
    // The null check also protects the division below, because a pixmap that failed to load has
    // height 0.
    if (!m_banner.isNull() && firstPath) {
        const int height = firstPath->geometry().top() - 8;
        // Multiplying first keeps the proportions in integer arithmetic: a 300 by 90 image at
        // height 40 becomes 133 wide, while dividing first would give 120.
        const int width = height * m_banner.width() / m_banner.height();
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(QRect(135, 3, width, height), m_banner);
    }
    const QWidget* bar = Control(IDC_PROGRESS_BAR);
    const QWidget* start = Control(IDC_START);
    if (bar && start) {
        const QRect button = start->geometry();
        // Spans the width of the progress bar, but takes its vertical place from the start button,
        // 16 pixels below the button's top.
        const QRect hint(bar->geometry().left(), button.top() + 16, bar->geometry().width(), button.height());
        painter.setFont(m_hintFont);
        painter.setPen(kHintColour);
        painter.drawText(hint, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, tr(kHintText));
    }
}
