#include "CAddAudioDlg.h"

CAddAudioDlg::CAddAudioDlg(QWidget* parent) : CPageBase(parent) {}

void CAddAudioDlg::BuildControls() {
    AddMessageBox(28, 202, 545, 41);
    AddProgressControls(QStringLiteral("处理"));
}

void CAddAudioDlg::OnInitDialog() { UnlockControls(); }
