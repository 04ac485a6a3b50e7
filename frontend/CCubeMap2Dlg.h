// Tabs "360-youtube 2D" and "360-youtube 3D": sources in the YouTube 3 × 2 cube-face layout.
#pragma once

#include "CVideoPage.h"

class CCubeMap2Dlg : public CVideoPage {
    Q_OBJECT

public:
    explicit CCubeMap2Dlg(bool is3D = false);

protected:
    QString SourceFilter() const override { return CVideoPage::tr(kVideoFilterA); }
    QString* RememberedSourceName() override;
    QString& RememberedOutputName() override;
    std::array<int, 5> LabelIds() const override { return {1048, 1049, 1050, 1051, 1052}; }
    QString BannerResource() const override;
    int CallExport(const QByteArray& target, int resolutionType, unsigned long long options) override;
};
