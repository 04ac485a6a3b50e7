// Tabs "360度2D", "360度3D", "180度2D" and "180度3D": equirectangular sources.
#pragma once

#include "CVideoPage.h"

class CSphereMapDlg : public CVideoPage {
    Q_OBJECT

public:
    // With both defaults this is the 360-degree 2D page. The flags also reach the base class,
    // where b3D decides the resolution labels and whether list values are doubled.
    CSphereMapDlg(bool is3D = false, bool is180 = false);

protected:
    QString SourceFilter() const override { return CVideoPage::tr(kVideoFilterB); }
    QString* RememberedSourceName() override;
    QString& RememberedOutputName() override;
    std::array<int, 5> LabelIds() const override { return {1043, 1044, 1045, 1046, 1047}; }
    QString BannerResource() const override;
    int CallExport(const QByteArray& target, int resolutionType, unsigned long long options) override;
};
