// Tab "360度3D 双源": a stereoscopic 360-degree video given as one file per eye.
#pragma once

#include "CVideoPage.h"

class CSphereMap2Dlg : public CVideoPage {
    Q_OBJECT

public:
    CSphereMap2Dlg();

protected:
    bool HasLeftSource() const override { return true; }
    QString SourceFilter() const override { return CVideoPage::tr(kVideoFilterA); }
    // Both source dialogs always start with "Default".
    QString* RememberedSourceName() override { return nullptr; }
    QString& RememberedOutputName() override;
    bool LabelsAre3D() const override { return true; }
    bool EncodingIs3D() const override { return false; }
    std::array<int, 5> LabelIds() const override { return {1038, 1039, 1040, 1041, 1042}; }
    QString SourceCaption() const override { return tr("源VR视频文件-右"); }
    QString BannerResource() const override { return QStringLiteral(":/resources/banner312.png"); }
    int CallExport(const QByteArray& target, int resolutionType, unsigned long long options) override;
};
