/*
 * Turns a sorted list of HDR panorama pictures into containers with one engine call for the whole
 * list. Buttons, folder scans and drops feed AddPictureEntry, and the list widget is the store of
 * the entries; OnProcess reads them from there, builds C strings and starts the job. Those strings
 * go into a process-wide queue that outlives the call, where g_batchInUse marks the batch that
 * trimming must not touch. The main dialog learns of an accepted job through BeginJob and follows
 * it to its end.
 */
#include "CConvStaticImageDlg.h"

#include "CConvertOmvDlg.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "CVideoPage.h"
#include "FrontendHooks.h"
#include "FrontendState.h"

namespace {

const char* const kPictureFilter =
    QT_TRANSLATE_NOOP("CConvStaticImageDlg", "HDR全景图(*.hdr;*.rgbe;*.xyze)|*.hdr;*.rgbe;*.xyze||");

// The engine keeps the name pointers of a panorama batch for its whole job, so the names live
// here, process-wide, oldest first, each tagged with the batch it belongs to.
struct NameBuffer {
    quint64 batch;
    // Owned on the heap so that the characters keep their address when the entry is moved into the
    // queue; the engine holds that raw address.
    std::unique_ptr<char[]> text;
};
std::deque<NameBuffer>& NameBuffers() {
    static std::deque<NameBuffer> buffers;
    return buffers;
}
// Starts at 1 so that 0 in g_batchInUse matches no batch.
quint64 g_nextBatch = 1;
// The last batch the engine accepted. Only one job runs at a time, so a batch accepted later
// means this one's job has ended; refused batches were never used by the engine.
quint64 g_batchInUse = 0;

// Copies size + 1 bytes to take along the terminating zero that QByteArray keeps after its data.
std::unique_ptr<char[]> CopyName(const QByteArray& name) {
    auto text = std::make_unique<char[]>(static_cast<size_t>(name.size()) + 1);
    std::memcpy(text.get(), name.constData(), static_cast<size_t>(name.size()) + 1);
    return text;
}

// Case-insensitive order, the exact text breaking ties, so the list order does not depend on
// the order of adding.
// Longer than five characters and ending in ".hdr", "rgbe" or "xyze", in any letter case.
bool IsPictureName(const QString& name) {
    // "a.hdr" has exactly five characters and is refused, while "ab.hdr" passes. The endings rgbe
    // and xyze are tested without a dot, so "myrgbe" passes too.
    if (name.size() <= 5) return false;
    const QString ending = name.right(4).toLower();
    return ending == QStringLiteral(".hdr") || ending == QStringLiteral("rgbe") || ending == QStringLiteral("xyze");
}

// The folded comparison decides first, so "a.hdr" sorts before "B.hdr". Names equal apart from
// case, such as "A.hdr" and "a.hdr", go to the exact comparison, which puts "A.hdr" first.
bool SortsBefore(const QString& a, const QString& b) {
    const int folded = a.compare(b, Qt::CaseInsensitive);
    return folded != 0 ? folded < 0 : a < b;
}

}  // namespace

CConvStaticImageDlg::CConvStaticImageDlg(QWidget* parent) : CPageBase(parent) {}

CConvStaticImageDlg::~CConvStaticImageDlg() {
    // The main window shuts the engine down (waiting for a running job) before its pages go.
    NameBuffers().clear();
    g_batchInUse = 0;
}

void CConvStaticImageDlg::BuildControls() {
    AddSeparator(28, 15, 545);
    AddLabel(1053, tr("批量转化全景图："), 28, 22, 145, 9);
    QButtonGroup* eyes = NewRadioGroup();
    AddRadio(eyes, IDC_MONO, tr("2D全景图"), 241, 22, 125, 11);
    AddRadio(eyes, IDC_STEREO, tr("3D全景图"), 407, 22, 125, 11);
    auto* list = AddControl<QListWidget>(IDC_PICTURES, 28, 37, 545, 136);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    AcceptPathDrops(list, true);
    AddLabel(1054, tr("分辨率："), 30, 182, 38, 11);
    AddControl<QComboBox>(IDC_PANORAMA_RESOLUTION, 69, 180, 172, 14);
    connect(AddButton(IDC_ADD_PICTURE, tr("添加全景图"), 245, 179, 79, 16), &QPushButton::clicked, this,
            &CConvStaticImageDlg::OnAddPicture);
    connect(AddButton(IDC_ADD_FOLDER, tr("添加文件夹"), 328, 179, 80, 16), &QPushButton::clicked, this,
            &CConvStaticImageDlg::OnAddFolder);
    connect(AddButton(IDC_REMOVE, tr("删除"), 412, 179, 79, 16), &QPushButton::clicked, this,
            &CConvStaticImageDlg::OnRemove);
    connect(AddButton(IDC_REMOVE_ALL, tr("全部删除"), 495, 179, 79, 16), &QPushButton::clicked, this,
            &CConvStaticImageDlg::OnRemoveAll);
    AddMessageBox(28, 202, 545, 41);
    AddProgressControls(tr("处理"));
    connect(ControlAs<QPushButton>(IDC_START), &QPushButton::clicked, this, &CConvStaticImageDlg::OnProcess);
}

void CConvStaticImageDlg::OnInitDialog() {
    auto* resolutions = ControlAs<QComboBox>(IDC_PANORAMA_RESOLUTION);
    // Each item carries its n as data, so OnProcess reads the factor from the item and not from
    // its position in the list.
    for (int n = 6; n <= 13; ++n) {
        resolutions->addItem(
            QString::asprintf(tr("%2.1fK的全景图").toUtf8().constData(), static_cast<double>(CVideoPage::kKValues[n]))
                .left(512),
            n);
    }
    // Index 2 is n = 8, which OnProcess turns into 256 * 8 = 2048. It is set before RestoreChoices
    // so that a stored choice is applied on top of this default.
    resolutions->setCurrentIndex(2);
    RestoreChoices();
    UnlockControls();
}

void CConvStaticImageDlg::DoDataExchange(bool bSaveAndValidate) {
    CPageBase::DoDataExchange(bSaveAndValidate);
    DDX_Radio(bSaveAndValidate, {IDC_MONO, IDC_STEREO}, bStereoPanorama);
}

void CConvStaticImageDlg::LockControls() {
    CPageBase::LockControls();
    // UnlockControls names the same ids; one listed only here would not be enabled again there.
    SetEnabled({IDC_PICTURES, IDC_ADD_PICTURE, IDC_ADD_FOLDER, IDC_REMOVE, IDC_REMOVE_ALL, IDC_MONO, IDC_STEREO,
                IDC_PANORAMA_RESOLUTION, IDC_PROGRESS_BAR},
               false);
}

void CConvStaticImageDlg::UnlockControls() {
    CPageBase::UnlockControls();
    SetEnabled({IDC_PICTURES, IDC_ADD_PICTURE, IDC_ADD_FOLDER, IDC_REMOVE, IDC_REMOVE_ALL, IDC_MONO, IDC_STEREO,
                IDC_PANORAMA_RESOLUTION, IDC_PROGRESS_BAR},
               true);
}

QListWidget* CConvStaticImageDlg::Pictures() const { return ControlAs<QListWidget>(IDC_PICTURES); }

QStringList CConvStaticImageDlg::PictureEntries() const {
    QStringList entries;
    QListWidget* list = Pictures();
    for (int i = 0; i < list->count(); ++i) entries << list->item(i)->text();
    return entries;
}

void CConvStaticImageDlg::AddPictureEntry(const QString& path) {
    QListWidget* list = Pictures();
    // Stops at the first entry that sorts after the new path, so a duplicate lands behind its
    // equals. This relies on the list being sorted already, so entries must be added through here.
    int row = 0;
    while (row < list->count() && !SortsBefore(path, list->item(row)->text())) ++row;
    list->insertItem(row, path);
}

QStringList CConvStaticImageDlg::ScanPictureFolder(const QString& folder) {
    QStringList pictures;
    // A folder that already ends in a slash, such as the root "/", must not get a second one in
    // the entry.
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    const QStringList names =
        QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        if (IsPictureName(name)) pictures << prefix + name;
    }
    return pictures;
}

void CConvStaticImageDlg::OnPathDropped(int id, const QString& path) {
    if (id != IDC_PICTURES) return;
    const QFileInfo info(path);
    // Folders are tested first, so a folder whose name ends in .hdr is scanned and not added as a
    // picture.
    if (info.isDir()) {
        if (!TakeDroppedPath(path, kPictureFolders)) return;
        for (const QString& picture : ScanPictureFolder(path)) AddPictureEntry(picture);
    } else if (IsPictureName(info.fileName()) && TakeDroppedPath(path, kPictureFiles)) {
        AddPictureEntry(path);
    }
}

void CConvStaticImageDlg::RestoreChoices() {
    bStereoPanorama = std::clamp(RestoreChoice("stereo", bStereoPanorama), 0, 1);
    RestoreListChoice(IDC_PANORAMA_RESOLUTION, "resolution");
}

void CConvStaticImageDlg::SaveChoices() const {
    SaveChoice("stereo", bStereoPanorama);
    SaveListChoice(IDC_PANORAMA_RESOLUTION, "resolution");
}

void CConvStaticImageDlg::OnAddPicture() {
    const auto chosen =
        ChoosePath({false, tr(kPictureFilter), QStringLiteral("*.hdr"), m_pictureName, {}}, kPictureFiles);
    if (!chosen) return;
    // Only the name offered by the next dialog is cut to 511 characters; the list gets the full
    // path.
    m_pictureName = chosen->left(511);
    AddPictureEntry(*chosen);
}

void CConvStaticImageDlg::OnAddFolder() {
    const auto folder = ChooseFolderPath(tr("请选择全景图片所在文件夹："), kPictureFolders);
    // An empty path has to stop here: ScanPictureFolder would list the current directory and put
    // "/" before its names.
    if (!folder || folder->isEmpty()) return;
    for (const QString& picture : ScanPictureFolder(*folder)) AddPictureEntry(picture);
}

void CConvStaticImageDlg::OnRemove() {
    QListWidget* list = Pictures();
    const QList<QListWidgetItem*> selected = list->selectedItems();
    if (selected.isEmpty()) return;
    // takeItem hands the item over to the caller, so it has to be deleted here.
    delete list->takeItem(list->row(selected.first()));
}

void CConvStaticImageDlg::OnRemoveAll() { Pictures()->clear(); }

void CConvStaticImageDlg::OnProcess() {
    const QStringList entries = PictureEntries();
    if (entries.isEmpty()) return;
    UpdateData(true);

    // Names are sized by their real length: a UTF-8 name takes up to three bytes per UTF-16 unit.
    const quint64 batch = g_nextBatch++;
    std::vector<std::unique_ptr<char[]>> sources;
    std::vector<std::unique_ptr<char[]>> targets;
    std::vector<const char*> sourceNames;
    std::vector<const char*> targetNames;
    // The raw pointers stay valid while the vectors grow, because growth moves the owners and not
    // the character arrays. The lists are filled in step, so index i pairs a source with its
    // target, "p.hdr" with "p.hdr.omp".
    for (const QString& entry : entries) {
        const QByteArray name = frontend::ToEnginePath(entry);
        sources.push_back(CopyName(name));
        targets.push_back(CopyName(name + QByteArrayLiteral(".omp")));
        sourceNames.push_back(sources.back().get());
        targetNames.push_back(targets.back().get());
    }

    auto* resolutions = ControlAs<QComboBox>(IDC_PANORAMA_RESOLUTION);
    const int index = resolutions->currentIndex();
    if (index >= 0 && index < resolutions->count()) {
        // The list offers 6 to 13, which gives sizes from 1536 to 3328 after the multiplication by
        // 256; the clamp bounds the item data before it reaches the engine.
        const int n = std::clamp(resolutions->itemData(index).toInt(), 6, 30);
        if (frontend::MainDialog()) frontend::ExpireFinishedStage();
        // Success and failure reach the page through the progress display and the engine's
        // messages; the code only tells whether the engine now holds this batch's names.
        const int result = frontend::Engine().CreateOMVStaticImage(
            bStereoPanorama == 1, sourceNames.data(), targetNames.data(), static_cast<int>(entries.size()), 256 * n,
            &frontend::OnEngineProgress);
        // Zero means accepted. Only then does this batch become the protected one and are the
        // choices stored; a refusal leaves the earlier batch protected.
        if (result == 0) {
            g_batchInUse = batch;
            SaveChoices();
            QStringList written;
            for (const QString& entry : entries) written << entry + QStringLiteral(".omp");
            if (CConvertOmvDlg* main = frontend::MainDialog())
                main->BeginJob(this, {frontend::JobKind::Panorama, written.value(0), written});
        }
    }

    // Drops the oldest buffers until 1000 are left or the front one belongs to the batch in use.
    // After an accepted call that batch is the new one, not queued yet, so older buffers may go;
    // after a refusal it can still be the batch of a running job, whose names stop the loop.
    std::deque<NameBuffer>& kept = NameBuffers();
    while (static_cast<int>(kept.size()) > kMaxKeptNameBuffers && kept.front().batch != g_batchInUse) {
        kept.pop_front();
    }
    // Moving the owners leaves the arrays where they are, so the addresses given to the engine
    // stay valid. Refused batches are queued too and go in a later trim.
    for (auto& text : sources) kept.push_back({batch, std::move(text)});
    for (auto& text : targets) kept.push_back({batch, std::move(text)});
    UpdateData(false);
}

int CConvStaticImageDlg::NameBufferCount() { return static_cast<int>(NameBuffers().size()); }

// Compares addresses and not characters: an equal name stored elsewhere gives false.
bool CConvStaticImageDlg::HoldsNameBuffer(const char* name) {
    for (const NameBuffer& buffer : NameBuffers()) {
        if (buffer.text.get() == name) return true;
    }
    return false;
}
