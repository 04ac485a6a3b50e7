#include "CConvStaticImageDlg.h"

CConvStaticImageDlg::CConvStaticImageDlg(QWidget* parent) : CPageBase(parent) {}

void CConvStaticImageDlg::BuildControls() {
    AddMessageBox(28, 202, 545, 41);
    AddProgressControls(QStringLiteral("处理"));
}

void CConvStaticImageDlg::OnInitDialog() { UnlockControls(); }
