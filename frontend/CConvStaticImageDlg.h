// Tab "全景图": batch conversion of HDR panorama pictures. The page keeps a sorted list of
// picture files, filled one file at a time or from a folder, and converts all of them with one
// engine call; each picture's container is written next to it with ".omp" appended.
#pragma once

#include <QString>
#include <QStringList>

#include "CPageBase.h"

class QListWidget;

class CConvStaticImageDlg : public CPageBase {
    Q_OBJECT

public:
    enum ControlId : int {
        IDC_REMOVE = 1002,
        IDC_ADD_FOLDER = 1003,
        IDC_ADD_PICTURE = 1004,
        IDC_REMOVE_ALL = 1005,
        IDC_MONO = 1006,
        IDC_STEREO = 1007,
        IDC_PANORAMA_RESOLUTION = 1009,
        IDC_PICTURES = 1035,
    };
    // At most this many name buffers are kept after a Process, unless a running job still
    // uses more.
    static constexpr int kMaxKeptNameBuffers = 1000;

    explicit CConvStaticImageDlg(QWidget* parent = nullptr);
    ~CConvStaticImageDlg() override;

    void LockControls() override;
    void UnlockControls() override;

    // The entries of the picture list, in list order.
    QStringList PictureEntries() const;
    // Adds one entry at its sorted place (duplicates are kept).
    void AddPictureEntry(const QString& path);
    // The names of `folder` (no recursion, files only) that the page takes as pictures: longer
    // than five characters and ending in ".hdr", "rgbe" or "xyze" without regard to case.
    static QStringList ScanPictureFolder(const QString& folder);

    // The name buffers handed to the engine that are still kept, and whether `name` is one.
    static int NameBufferCount();
    static bool HoldsNameBuffer(const char* name);

    // Radio index: 0 = "2D全景图", 1 = "3D全景图".
    int bStereoPanorama = 0;

protected:
    void BuildControls() override;
    void OnInitDialog() override;
    void DoDataExchange(bool bSaveAndValidate) override;
    // Pictures dropped onto the list are added; a dropped folder adds its pictures.
    void OnPathDropped(int id, const QString& path) override;

private slots:
    void OnAddPicture();
    void OnAddFolder();
    void OnRemove();
    void OnRemoveAll();
    void OnProcess();

private:
    QListWidget* Pictures() const;
    // Mono or stereo and the resolution chosen last time.
    void RestoreChoices();
    void SaveChoices() const;

    QString m_pictureName = QStringLiteral("Default");
};
