// The contract every tab page offers the main window: the message box (1014), the progress line
// (1010) and bar (1011), Convert/Process (1012) and Abort (1013) sharing one place, data
// exchange between the controls and the page's members, locking while a job runs, Enter and
// Esc swallowed, white control backgrounds and the control layout files.
//
// A page is built in two steps, so that mode flags set after construction are seen by its
// initialisation: construct it, set its flags, then Create(parent). Create calls BuildControls
// (make every control with AddControl and friends), OnInitDialog, and loads the members into
// the controls once. Every control's object name is its decimal identifier ("1012"); controls
// without one have the name "-1". Tests and layout files find controls by that name.
#pragma once

#include <QList>
#include <QRect>
#include <QString>
#include <QWidget>

#include <initializer_list>
#include <optional>

#include "FrontendHooks.h"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace frontend {
struct ResultRow;
}

// Identifiers shared by every page.
enum PageControlId : int {
    IDC_PROGRESS_TEXT = 1010,
    IDC_PROGRESS_BAR = 1011,
    IDC_START = 1012,
    IDC_ABORT = 1013,
    IDC_MESSAGES = 1014,
    IDC_RESULT_TEXT = 1098,
    IDC_OPEN_FOLDER = 1099,
    IDC_NONE = -1,
};

// Enter and Esc: swallowed on every page and on the main window.
bool IsSwallowedKey(int key);

class CPageBase : public QWidget {
    Q_OBJECT

public:
    // Pixels per dialog unit, both directions: a 660 × 334 page fits the 1200 × 667 page area.
    static constexpr int kDialogUnitPixels = 2;
    static QRect DialogRect(int x, int y, int w, int h);

    explicit CPageBase(QWidget* parent = nullptr);
    ~CPageBase() override;

    // Builds the controls, runs OnInitDialog and loads the members into the controls.
    void Create(QWidget* parent);

    // Data exchange: true saves the controls into the members, false loads the members into
    // the controls.
    void UpdateData(bool bSaveAndValidate = true);

    // On every page: Lock shows Abort and hides the start button; Unlock does the reverse.
    // Pages disable and enable their own controls in overrides (calling these first).
    virtual void LockControls();
    virtual void UnlockControls();

    // The result row under the progress line: stays until the next job starts.
    void ShowResult(const frontend::ResultRow& row);
    void ClearResult();
    QString ResultText() const;
    QString ResultFolder() const { return m_resultFolder; }

    QProgressBar* ProgressBar() const;
    QWidget* Control(int id) const;
    template <typename T>
    T* ControlAs(int id) const {
        return qobject_cast<T*>(Control(id));
    }
    // The identifier of a control, -1 when it has none.
    static int ControlId(const QWidget* control);

    // Moves the page's controls by the files <workDir>/dir/<folder>/APPID<id> (four little-endian
    // int32: left, right, top, bottom; a short file replaces only the bytes it holds). Creates
    // the folder.
    void LoadControlLayout(const QString& workDir, const QString& folder);

    // The sans-serif face with Chinese glyphs used by every page.
    static QFont PageFont();

    QString sMessageText;
    QString sProgressText;

protected:
    virtual void BuildControls() = 0;
    virtual void OnInitDialog() {}
    // A local file or folder dropped onto the path field `id` (fields made by AddPathEdit and
    // controls marked by AcceptPathDrops take drops; a list takes several, once each).
    virtual void OnPathDropped(int /*id*/, const QString& /*path*/) {}
    // Lets `control` take dropped files; `several`: more than one at a time.
    void AcceptPathDrops(QWidget* control, bool several);

    // Kinds of file whose last folder is remembered apart (QSettings "folders/<kind>").
    static constexpr const char* kVideoFiles = "video";
    static constexpr const char* kContainerFiles = "container";
    static constexpr const char* kAudioFiles = "audio";
    static constexpr const char* kSubtitleFiles = "subtitles";
    static constexpr const char* kPictureFiles = "pictures";
    static constexpr const char* kPictureFolders = "pictureFolders";
    // The file dialog of `request`, opening in the folder last used for `kind`; the chosen
    // file's folder is remembered for it.
    std::optional<QString> ChoosePath(frontend::FileDialogRequest request, const char* kind);
    // The folder dialog, the same way.
    std::optional<QString> ChooseFolderPath(const QString& title, const char* kind);
    // A dropped path: refused with the usual message when it is too long; otherwise its folder
    // is remembered for `kind` and true is returned.
    bool TakeDroppedPath(const QString& path, const char* kind);
    static QString RememberedFolder(const char* kind);
    static void RememberFolder(const char* kind, const QString& folder);

    // Choices kept between runs per page (QSettings "<page name>/<name>"); the defaults every
    // time in programs that only host the pages (no organisation name), such as the tests.
    static bool RemembersChoices();
    int RestoreChoice(const char* name, int fallback) const;
    void SaveChoice(const char* name, int value) const;
    // The remembered row of list `id`, when it is one of the list's rows; and the row to keep.
    void RestoreListChoice(int id, const char* name);
    void SaveListChoice(int id, const char* name) const;
    // Pages call the base first; it exchanges 1014 and 1010.
    virtual void DoDataExchange(bool bSaveAndValidate);

    // Control factories: positions in dialog units.
    template <typename T>
    T* AddControl(int id, int x, int y, int w, int h) {
        auto* control = new T(this);
        PlaceControl(control, id, x, y, w, h);
        return control;
    }
    QLabel* AddLabel(int id, const QString& text, int x, int y, int w, int h);
    QPushButton* AddButton(int id, const QString& text, int x, int y, int w, int h);
    QRadioButton* AddRadio(QButtonGroup* group, int id, const QString& text, int x, int y, int w, int h);
    QLineEdit* AddPathEdit(int id, int x, int y, int w, int h);
    QButtonGroup* NewRadioGroup();
    // The message box 1014 at the given place.
    QPlainTextEdit* AddMessageBox(int x, int y, int w, int h);
    // Progress bar 1011, progress line 1010, the start button 1012 with `startText` and Abort 1013.
    void AddProgressControls(const QString& startText);
    // A horizontal separator line.
    void AddSeparator(int x, int y, int w);

    // Text of a line edit, plain-text edit or label.
    void DDX_Text(bool bSave, int id, QString& value);
    // Index of the checked radio of `ids`; -1 when none is checked.
    void DDX_Radio(bool bSave, std::initializer_list<int> ids, int& value);

    void SetEnabled(std::initializer_list<int> ids, bool enabled);

    // The save dialog for a container (.omb/.omv) with `filter`: the controls are saved first and
    // loaded again after; a path over the length limit is refused with a message; the chosen file's
    // title becomes `rememberedTitle`; `target` takes the path only when it ends in .omb or .omv.
    void BrowseContainerInto(QString& target, QString& rememberedTitle, const QString& filter);
    // Whether `path` ends in .omb or .omv, the containers the pages write or change.
    static bool IsContainerPath(const QString& path);

    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void OnAbort();
    void OnOpenFolder();

private:
    QString m_resultFolder;
    void PlaceControl(QWidget* control, int id, int x, int y, int w, int h);
};
