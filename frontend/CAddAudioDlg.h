// Tab "更换音频字幕": work on an existing container in one of three modes chosen by radio
// buttons: cut it into pieces for an HTTP download CDN, add or replace its sound, or add or
// replace its two subtitle layers.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "CPageBase.h"

class CAddAudioDlg : public CPageBase {
    Q_OBJECT

public:
    enum ControlId : int {
        IDC_SUBTITLE2_PATH = 1001,
        IDC_SUBTITLE2_BROWSE = 1002,
        IDC_MODE_AUDIO = 1003,
        IDC_MODE_SUBTITLES = 1004,
        IDC_MODE_CDN = 1005,
        IDC_SUFFIX = 1009,
        IDC_SUBTITLE1_PATH = 1018,
        IDC_SUBTITLE1_BROWSE = 1019,
        IDC_CONTAINER_PATH = 1020,
        IDC_CONTAINER_BROWSE = 1021,
        IDC_AUDIO_PATH = 1022,
        IDC_AUDIO_BROWSE = 1023,
        IDC_AUDIO_LAYOUT_LIST = 1032,
    };
    // Values of iMode, in the order of the radio group.
    enum Mode : int { kModeCdn = 0, kModeAudio = 1, kModeSubtitles = 2 };

    explicit CAddAudioDlg(QWidget* parent = nullptr);

    void LockControls() override;
    // Also applies the mode: enables the rows the chosen mode uses.
    void UnlockControls() override;

    QString sContainerPath;
    QString sAudioPath;
    QString sSubtitle1Path;
    QString sSubtitle2Path;
    int iMode = kModeCdn;
    // Piece suffixes offered by the suffix list, in list order.
    const QList<QByteArray> vSuffixes{QByteArrayLiteral("zip"), QByteArrayLiteral("pkom"), QByteArrayLiteral("omn")};

protected:
    void BuildControls() override;
    void OnInitDialog() override;
    void DoDataExchange(bool bSaveAndValidate) override;
    // The container field takes .omb/.omv files, the subtitle fields .srt files, the sound field any.
    void OnPathDropped(int id, const QString& path) override;

private slots:
    void OnBrowseContainer();
    void OnBrowseAudio();
    void OnBrowseSubtitle1();
    void OnBrowseSubtitle2();
    void OnModeClicked();
    void OnProcess();

private:
    // An open dialog whose full path becomes both `member` and the next initial name.
    void BrowseSourceInto(QString& member, QString& remembered, const char* filter, const QString& extension,
                          const char* kind);
    // Mode, suffix and sound layout chosen last time.
    void RestoreChoices();
    void SaveChoices() const;

    // Initial names of the four file dialogs.
    QString m_containerName = QStringLiteral("Default");
    QString m_audioName = QStringLiteral("Default");
    QString m_subtitle1Name = QStringLiteral("Default");
    QString m_subtitle2Name = QStringLiteral("Default");
};
