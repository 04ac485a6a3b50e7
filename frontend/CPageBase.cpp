/*
 * Builds and runs the parts that tab pages have in common: numbered controls, data exchange,
 * remembered folders and choices, file drops, the result row and saved control positions. Controls
 * are found by their object name, which holds the decimal identifier, so exchange, locking and
 * layout loading all depend on PlaceControl having named them. Values move between controls and
 * members only through UpdateData, which a derived page extends by overriding DoDataExchange. One
 * event filter on the page and its children handles both swallowed keys and dropped paths.
 */
#include "CPageBase.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QUrl>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QSettings>
#include <QtEndian>

#include <cstring>

#include "CConvertOmvDlg.h"
#include "FrontendHooks.h"
#include "JobResult.h"
#include "FrontendState.h"

namespace {

// Set on controls that take dropped files; "several" when they take more than one at a time.
const char* const kPathDropProperty = "convertomvPathDrop";

// The control that takes a drop aimed at `watched`: the control itself, or the scroll area a
// viewport belongs to.
QWidget* PathDropTarget(QObject* watched) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget) return nullptr;
    if (widget->property(kPathDropProperty).isValid()) return widget;
    auto* area = qobject_cast<QAbstractScrollArea*>(widget->parentWidget());
    // A scroll area's viewport gets the drag events while the drop property sits on the area
    // itself, so the match goes one level up and accepts only the real viewport.
    if (area && area->viewport() == widget && area->property(kPathDropProperty).isValid()) return area;
    return nullptr;
}

}  // namespace

bool IsSwallowedKey(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape; }

// With two pixels per unit, (28, 250, 545, 16) becomes a rectangle at (56, 500) that is 1090 wide
// and 32 high.
QRect CPageBase::DialogRect(int x, int y, int w, int h) {
    return QRect(x * kDialogUnitPixels, y * kDialogUnitPixels, w * kDialogUnitPixels, h * kDialogUnitPixels);
}

CPageBase::CPageBase(QWidget* parent) : QWidget(parent) {
    // White page and control backgrounds.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::Base, Qt::white);
    setPalette(palette);
    // A child widget does not fill its own background by default, so the white Window colour would
    // not be painted without this.
    setAutoFillBackground(true);
    setFont(PageFont());
}

CPageBase::~CPageBase() = default;

// The order matters: OnInitDialog needs the controls to exist, and the members it sets reach the
// controls through the UpdateData call after it. Call this once, since each call builds the
// controls again.
void CPageBase::Create(QWidget* parent) {
    if (parent) setParent(parent);
    BuildControls();
    OnInitDialog();
    UpdateData(false);
    // Enter and Esc never reach a control of the page.
    installEventFilter(this);
    // The search is recursive, so inner widgets such as viewports are covered too. Widgets added
    // after this point get no filter and would neither swallow keys nor take drops.
    for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
}

QFont CPageBase::PageFont() {
    QFont font;
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Source Han Sans SC"), QStringLiteral("SimHei"), QStringLiteral("黑体"),
                      QStringLiteral("sans-serif")});
    font.setStyleHint(QFont::SansSerif);
    return font;
}

void CPageBase::UpdateData(bool bSaveAndValidate) { DoDataExchange(bSaveAndValidate); }

void CPageBase::DoDataExchange(bool bSaveAndValidate) {
    DDX_Text(bSaveAndValidate, IDC_MESSAGES, sMessageText);
    DDX_Text(bSaveAndValidate, IDC_PROGRESS_TEXT, sProgressText);
}

void CPageBase::LockControls() {
    // Each lookup is checked for null, so a page built without these buttons can still be locked.
    if (QWidget* abort = Control(IDC_ABORT)) abort->show();
    if (QWidget* start = Control(IDC_START)) start->hide();
}

void CPageBase::UnlockControls() {
    if (QWidget* abort = Control(IDC_ABORT)) abort->hide();
    if (QWidget* start = Control(IDC_START)) start->show();
}

QProgressBar* CPageBase::ProgressBar() const { return ControlAs<QProgressBar>(IDC_PROGRESS_BAR); }

QWidget* CPageBase::Control(int id) const {
    // Only direct children count, so the inner widgets of a control are never matched. Separators
    // all share the name "-1", so that identifier does not single out one control.
    return findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

int CPageBase::ControlId(const QWidget* control) {
    bool ok = false;
    const int id = control->objectName().toInt(&ok);
    return ok ? id : -1;
}

void CPageBase::PlaceControl(QWidget* control, int id, int x, int y, int w, int h) {
    control->setObjectName(QString::number(id));
    control->setGeometry(DialogRect(x, y, w, h));
}

QLabel* CPageBase::AddLabel(int id, const QString& text, int x, int y, int w, int h) {
    auto* label = AddControl<QLabel>(id, x, y, w, h);
    label->setText(text);
    return label;
}

QPushButton* CPageBase::AddButton(int id, const QString& text, int x, int y, int w, int h) {
    auto* button = AddControl<QPushButton>(id, x, y, w, h);
    button->setText(text);
    // Keeps the button from becoming a dialog's default button that Enter would press.
    button->setAutoDefault(false);
    return button;
}

QButtonGroup* CPageBase::NewRadioGroup() { return new QButtonGroup(this); }

QRadioButton* CPageBase::AddRadio(QButtonGroup* group, int id, const QString& text, int x, int y, int w, int h) {
    auto* radio = AddControl<QRadioButton>(id, x, y, w, h);
    radio->setText(text);
    // The current group size serves as the button's id, so radios are numbered 0, 1, 2 in the
    // order they are added.
    group->addButton(radio, static_cast<int>(group->buttons().size()));
    return radio;
}

QLineEdit* CPageBase::AddPathEdit(int id, int x, int y, int w, int h) {
    auto* edit = AddControl<QLineEdit>(id, x, y, w, h);
    edit->setReadOnly(true);
    AcceptPathDrops(edit, false);
    return edit;
}

void CPageBase::AcceptPathDrops(QWidget* control, bool several) {
    control->setProperty(kPathDropProperty, several ? QStringLiteral("several") : QStringLiteral("one"));
    control->setAcceptDrops(true);
    // Drags over a scroll area arrive at its viewport, so that must accept drops as well as the
    // area.
    if (auto* area = qobject_cast<QAbstractScrollArea*>(control)) area->viewport()->setAcceptDrops(true);
}

// An application without an organisation name has no settings location of its own, so nothing is
// read or written then.
bool CPageBase::RemembersChoices() { return !QCoreApplication::organizationName().isEmpty(); }

QString CPageBase::RememberedFolder(const char* kind) {
    if (!RemembersChoices()) return QString();
    return QSettings().value(QStringLiteral("folders/") + QLatin1String(kind)).toString();
}

void CPageBase::RememberFolder(const char* kind, const QString& folder) {
    if (!RemembersChoices() || folder.isEmpty()) return;
    // An empty folder never gets this far, so it cannot overwrite a remembered one.
    QSettings().setValue(QStringLiteral("folders/") + QLatin1String(kind), folder);
}

int CPageBase::RestoreChoice(const char* name, int fallback) const {
    if (!RemembersChoices()) return fallback;
    bool ok = false;
    const int value = QSettings().value(objectName() + QLatin1Char('/') + QLatin1String(name)).toInt(&ok);
    // A missing key or a value that is not a number fails the conversion and gives the fallback.
    return ok ? value : fallback;
}

void CPageBase::SaveChoice(const char* name, int value) const {
    if (!RemembersChoices()) return;
    QSettings().setValue(objectName() + QLatin1Char('/') + QLatin1String(name), value);
}

void CPageBase::RestoreListChoice(int id, const char* name) {
    auto* list = ControlAs<QComboBox>(id);
    const int index = RestoreChoice(name, list->currentIndex());
    // The stored row may no longer fit the list: a saved 7 in a list of five rows is ignored and
    // the current row stays. A list without a selection gives -1 as the fallback, which is ignored
    // as well.
    if (index >= 0 && index < list->count()) list->setCurrentIndex(index);
}

void CPageBase::SaveListChoice(int id, const char* name) const {
    SaveChoice(name, ControlAs<QComboBox>(id)->currentIndex());
}

std::optional<QString> CPageBase::ChoosePath(frontend::FileDialogRequest request, const char* kind) {
    request.folder = RememberedFolder(kind);
    auto chosen = frontend::ChooseFile(this, request);
    // A path over the limit does not change the remembered folder but is still returned, so the
    // caller has to check the length and tell the user.
    if (chosen && chosen->size() <= frontend::kMaxPathUnits) RememberFolder(kind, QFileInfo(*chosen).absolutePath());
    return chosen;
}

std::optional<QString> CPageBase::ChooseFolderPath(const QString& title, const char* kind) {
    // Without a folder hook the result is the same as for a cancelled dialog, so callers need only
    // one check.
    if (!frontend::Hooks().chooseFolder) return std::nullopt;
    auto chosen = frontend::Hooks().chooseFolder(this, title, RememberedFolder(kind));
    if (chosen && !chosen->isEmpty()) RememberFolder(kind, *chosen);
    return chosen;
}

bool CPageBase::TakeDroppedPath(const QString& path, const char* kind) {
    if (path.size() > frontend::kMaxPathUnits) {
        frontend::ShowAppMessage(this, frontend::PathTooLongText());
        return false;
    }
    const QFileInfo info(path);
    // A dropped folder is remembered itself, while for a file it is the folder that contains it.
    RememberFolder(kind, info.isDir() ? info.absoluteFilePath() : info.absolutePath());
    return true;
}

bool CPageBase::IsContainerPath(const QString& path) {
    const QString extension = QFileInfo(path).suffix();
    // Only the part after the last dot is compared, in any letter case: "a.b.OMV" passes and
    // "a.omv.txt" does not.
    return extension.compare(QStringLiteral("omv"), Qt::CaseInsensitive) == 0 ||
           extension.compare(QStringLiteral("omb"), Qt::CaseInsensitive) == 0;
}

QPlainTextEdit* CPageBase::AddMessageBox(int x, int y, int w, int h) {
    auto* box = AddControl<QPlainTextEdit>(IDC_MESSAGES, x, y, w, h);
    box->setReadOnly(true);
    return box;
}

void CPageBase::AddProgressControls(const QString& startText) {
    auto* bar = AddControl<QProgressBar>(IDC_PROGRESS_BAR, 28, 250, 545, 16);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    auto* line = AddControl<QLineEdit>(IDC_PROGRESS_TEXT, 128, 267, 345, 14);
    line->setReadOnly(true);
    line->setAlignment(Qt::AlignCenter);
    line->setFrame(false);
    AddButton(IDC_START, startText, 523, 274, 50, 16);
    auto* abort = AddButton(IDC_ABORT, tr("放弃"), 523, 274, 50, 16);
    connect(abort, &QPushButton::clicked, this, &CPageBase::OnAbort);
    // Below the hint line of the video pages.
    auto* result = AddControl<QLabel>(IDC_RESULT_TEXT, 28, 298, 470, 16);
    result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The tooltip set in ShowResult repeats the text, so a row too long for this label can still
    // be read in full.
    result->setWordWrap(true);
    auto* open = AddButton(IDC_OPEN_FOLDER, tr("打开文件夹"), 503, 298, 70, 16);
    // Stays hidden until ShowResult receives a row with a folder to open.
    open->hide();
    connect(open, &QPushButton::clicked, this, &CPageBase::OnOpenFolder);
}

void CPageBase::ShowResult(const frontend::ResultRow& row) {
    // Kept for OnOpenFolder, which runs later, when the user clicks the button.
    m_resultFolder = row.folder;
    if (auto* label = ControlAs<QLabel>(IDC_RESULT_TEXT)) {
        label->setText(row.text);
        label->setToolTip(row.text);
    }
    if (QWidget* open = Control(IDC_OPEN_FOLDER)) open->setVisible(!row.folder.isEmpty());
}

// An empty row blanks the text, forgets the folder and hides the button in one step.
void CPageBase::ClearResult() { ShowResult({}); }

QString CPageBase::ResultText() const {
    const auto* label = ControlAs<QLabel>(IDC_RESULT_TEXT);
    return label ? label->text() : QString();
}

void CPageBase::OnOpenFolder() {
    if (m_resultFolder.isEmpty()) return;
    frontend::OpenFolder(m_resultFolder);
}

void CPageBase::AddSeparator(int x, int y, int w) {
    auto* line = AddControl<QFrame>(IDC_NONE, x, y, w, 1);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
}

void CPageBase::DDX_Text(bool bSave, int id, QString& value) {
    QWidget* control = Control(id);
    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        if (bSave) {
            value = edit->text();
        } else if (edit->text() != value) {
            // Reached only when the text differs, so a repeated load leaves the cursor and
            // selection alone. The cursor then goes to the start, so a long path shows its
            // beginning.
            edit->setText(value);
            edit->setCursorPosition(0);
        }
    } else if (auto* box = qobject_cast<QPlainTextEdit*>(control)) {
        if (bSave) {
            value = box->toPlainText();
        } else if (box->toPlainText() != value) {
            // Replacing the text resets the scroll position and selection, so unchanged text is
            // left as it is.
            box->setPlainText(value);
        }
    } else if (auto* label = qobject_cast<QLabel*>(control)) {
        if (bSave) value = label->text(); else label->setText(value);
    }
}

// Saving turns the checked radio into its position in the list: with the second of three checked,
// value becomes 1. Loading checks the radio at that position and unchecks the others.
void CPageBase::DDX_Radio(bool bSave, std::initializer_list<int> ids, int& value) {
    int index = 0;
    if (bSave) {
        value = -1;
        for (int id : ids) {
            auto* radio = ControlAs<QRadioButton>(id);
            if (radio && radio->isChecked()) {
                value = index;
                return;
            }
            ++index;
        }
        return;
    }
    for (int id : ids) {
        auto* radio = ControlAs<QRadioButton>(id);
        if (!radio) continue;
        QButtonGroup* group = radio->group();
        const bool exclusive = group && group->exclusive();
        // An exclusive group refuses to uncheck its checked button, so a value of -1 could not
        // clear the radios. Exclusivity is lifted for each change and then put back as it was.
        if (group) group->setExclusive(false);
        radio->setChecked(index == value);
        if (group) group->setExclusive(exclusive);
        ++index;
    }
}

void CPageBase::BrowseContainerInto(QString& target, QString& rememberedTitle, const QString& filter) {
    // The dialog starts from the remembered title, with the .omb pattern as its default.
    const auto chosen = ChoosePath({true, filter, QStringLiteral("*.omb"), rememberedTitle, {}}, kContainerFiles);
    if (!chosen) return;
    // Saves what the user has entered before the members are loaded back below; without it, that
    // load would overwrite edits with older member values.
    UpdateData(true);
    if (chosen->size() > frontend::kMaxPathUnits) {
        frontend::ShowAppMessage(this, frontend::PathTooLongText());
        return;
    }
    const QFileInfo info(*chosen);
    // The name loses only its last suffix, so "clip.v2.omb" is remembered as "clip.v2", cut to 511
    // characters. This happens even when the extension check below rejects the path as a target.
    rememberedTitle = info.completeBaseName().left(511);
    if (IsContainerPath(*chosen)) target = *chosen;
    UpdateData(false);
}

void CPageBase::SetEnabled(std::initializer_list<int> ids, bool enabled) {
    for (int id : ids) {
        if (QWidget* control = Control(id)) control->setEnabled(enabled);
    }
}

bool CPageBase::eventFilter(QObject* watched, QEvent* event) {
    // Returning true ends the event here, so the control never sees the key press.
    if (event->type() == QEvent::KeyPress && IsSwallowedKey(static_cast<QKeyEvent*>(event)->key())) return true;
    // Files dragged onto a path field or list: the fields are read-only, so the page takes the drop.
    const QEvent::Type type = event->type();
    if (type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop) {
        QWidget* target = PathDropTarget(watched);
        // A disabled control takes no drop, so controls that a page disables while locked cannot
        // have their paths changed this way.
        if (target && target->isEnabled()) {
            auto* drop = static_cast<QDropEvent*>(event);
            const QList<QUrl> urls = drop->mimeData() ? drop->mimeData()->urls() : QList<QUrl>();
            const bool several = target->property(kPathDropProperty).toString() == QLatin1String("several");
            // A field marked "one" refuses a drop of two files outright instead of taking the
            // first. A single address that is not a local file also rejects the whole drop.
            bool local = !urls.isEmpty() && (several || urls.size() == 1);
            for (const QUrl& url : urls) local = local && url.isLocalFile();
            if (!local) return QWidget::eventFilter(watched, event);
            // Drag-enter and drag-move must be accepted too, or Qt would not deliver the drop that
            // follows.
            drop->acceptProposedAction();
            if (type == QEvent::Drop) {
                // The identifier comes from the target and not from the watched object, since a
                // viewport carries no number. Several files arrive as separate calls, in the order
                // of the drop.
                for (const QUrl& url : urls) OnPathDropped(ControlId(target), url.toLocalFile());
            }
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CPageBase::OnAbort() {
    // The page does not cancel the engine itself; the main window does, so it can record that the
    // user asked. Without a main window the click does nothing.
    if (CConvertOmvDlg* main = frontend::MainDialog()) main->RequestAbort();
}

void CPageBase::LoadControlLayout(const QString& workDir, const QString& folder) {
    QList<QWidget*> controls;
    for (QObject* child : children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        // Dialogs and other top-level windows may be children of the page too, but they have no
        // place in its layout.
        if (widget && !widget->isWindow() && !qobject_cast<QDialog*>(widget)) controls << widget;
    }
    const QString dir = workDir + QStringLiteral("/dir/") + folder;
    QDir().mkpath(dir);
    for (QWidget* control : controls) {
        QFile file(dir + QStringLiteral("/APPID") + QString::number(ControlId(control)));
        // A control without a readable file keeps the position it was built with.
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QRect current = control->geometry();
        // left, right, top, bottom; bytes the file lacks keep the control's own values.
        qint32 values[4] = {current.left(), current.x() + current.width(), current.top(),
                            current.y() + current.height()};
        unsigned char bytes[16];
        // The buffer starts out holding the current edges, so an 8-byte file changes left and
        // right while top and bottom stay as they were.
        for (int i = 0; i < 4; ++i) qToLittleEndian<qint32>(values[i], bytes + 4 * i);
        const qint64 got = file.read(reinterpret_cast<char*>(bytes), sizeof bytes);
        if (got <= 0) continue;
        for (int i = 0; i < 4; ++i) values[i] = qFromLittleEndian<qint32>(bytes + 4 * i);
        // Right and bottom are stored one past the last pixel, so plain subtraction gives the
        // size: left 56, right 1146, top 500 and bottom 532 make a control 1090 wide and 32 high
        // at (56, 500).
        control->setGeometry(values[0], values[2], values[1] - values[0], values[3] - values[2]);
    }
}
