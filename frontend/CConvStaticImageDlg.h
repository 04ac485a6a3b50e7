// Tab "全景图": batch conversion of panorama pictures.
#pragma once

#include "CPageBase.h"

class CConvStaticImageDlg : public CPageBase {
    Q_OBJECT

public:
    explicit CConvStaticImageDlg(QWidget* parent = nullptr);

protected:
    void BuildControls() override;
    void OnInitDialog() override;
};
