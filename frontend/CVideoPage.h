// What the seven video tabs share: source and output rows, resolution, speed, bit-rate and
// audio layout choices, the Convert checks, the painted banner and hint. The three page
// classes differ only in what they override here.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPixmap>
#include <QString>

#include <array>

#include "CPageBase.h"

enum VideoControlId : int {
    IDC_SOURCE_PATH = 1001,
    IDC_SOURCE_BROWSE = 1002,
    IDC_QUALITY_LOW = 1003,
    IDC_QUALITY_STANDARD = 1004,
    IDC_QUALITY_HIGH = 1005,
    IDC_SPEED_FAST = 1006,
    IDC_SPEED_MEDIUM = 1007,
    IDC_SPEED_BEST = 1008,
    IDC_RESOLUTION = 1009,
    IDC_TARGET_PATH = 1016,
    IDC_TARGET_BROWSE = 1017,
    IDC_LEFT_PATH = 1018,
    IDC_LEFT_BROWSE = 1019,
    IDC_AUDIO_LAYOUT = 1032,
};

class CVideoPage : public CPageBase {
    Q_OBJECT

public:
    // K values shown in the resolution lists, indexed by N.
    static const std::array<float, 25> kKValues;
    // Item values: N² times this for the 2D encoding, twice that for the 3D encoding.
    static constexpr int kResolutionUnit = 0x60000;

    struct ResolutionItem {
        QString text;
        int value;
    };
    // The items N = 6 … 12 of the resolution list.
    static QList<ResolutionItem> ResolutionItems(bool labels3D, bool encoding3D);
    // Option bits of the audio layout list item `index` (-1: no selection).
    static unsigned long long AudioLayoutOptions(int index);

    bool b3D = false;
    bool b180 = false;
    QString sSourcePath;
    QByteArray sSourceAnsi;
    QString sLeftPath;
    QByteArray sLeftAnsi;
    QString sTargetPath;
    int iSpeed = 2;
    int iQuality = 2;

protected:
    explicit CVideoPage(bool is3D, bool is180);

    void BuildControls() override;
    void OnInitDialog() override;
    void DoDataExchange(bool bSaveAndValidate) override;
    void LockControls() override;
    void UnlockControls() override;
    void paintEvent(QPaintEvent* event) override;

    virtual bool HasLeftSource() const { return false; }
    virtual QString SourceFilter() const = 0;
    // Initial name of the source dialogs; null when they always start with "Default".
    virtual QString* RememberedSourceName() = 0;
    virtual QString& RememberedOutputName() = 0;
    virtual bool LabelsAre3D() const { return b3D; }
    virtual bool EncodingIs3D() const { return b3D; }
    // Captions of the source, output, resolution, speed and bit-rate rows.
    virtual std::array<int, 5> LabelIds() const = 0;
    virtual QString SourceCaption() const { return tr("源VR视频文件："); }
    virtual QString BannerResource() const = 0;
    // Calls the tab's export with the page's paths (UTF-8) and choices.
    virtual int CallExport(const QByteArray& target, int resolutionType, unsigned long long options) = 0;

    void OnPathDropped(int id, const QString& path) override;
    // An empty output takes the source's folder and name with ".omb".
    void FillOutputFromSource();
    // Speed, quality, resolution and sound layout chosen last time on this page.
    void RestoreChoices();
    void SaveChoices() const;

private slots:
    void OnBrowseSource();
    void OnBrowseLeft();
    void OnBrowseOutput();
    void OnConvert();

private:
    void BrowseSourceInto(QString& path, QByteArray& ansi, QString* remembered);

    QPixmap m_banner;
    QFont m_hintFont;
};

// Video file filters of the source dialogs ("A" without, "B" with subtitle patterns first).
extern const char* const kVideoFilterA;
extern const char* const kVideoFilterB;
extern const char* const kOutputFilter;
