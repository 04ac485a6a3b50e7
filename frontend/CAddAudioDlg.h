// Tab "更换音频字幕": audio, subtitle and CDN work on an existing container.
#pragma once

#include "CPageBase.h"

class CAddAudioDlg : public CPageBase {
    Q_OBJECT

public:
    explicit CAddAudioDlg(QWidget* parent = nullptr);

protected:
    void BuildControls() override;
    void OnInitDialog() override;
};
