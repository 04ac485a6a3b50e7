/*
 * Serves the single-file pages for 360 and 180 degrees, in 2D and 3D, with one class whose two
 * flags pick the banner and the engine export. The base class collects and checks the choices,
 * then calls CallExport. Both remembered dialog names live outside the object, so the instances
 * share them.
 */
#include "CSphereMapDlg.h"

#include "FrontendHooks.h"
#include "FrontendState.h"

namespace {
// Shared by every page of the class; reset when one is constructed.
QString g_sourceName = QStringLiteral("Default");
QString g_outputName = QStringLiteral("Default");
}  // namespace

CSphereMapDlg::CSphereMapDlg(bool is3D, bool is180) : CVideoPage(is3D, is180) {
    g_sourceName = QStringLiteral("Default");
    g_outputName = QStringLiteral("Default");
}

QString* CSphereMapDlg::RememberedSourceName() { return &g_sourceName; }
QString& CSphereMapDlg::RememberedOutputName() { return g_outputName; }

QString CSphereMapDlg::BannerResource() const {
    // A 180-degree 3D page takes banner316, a 360-degree 2D page banner311.
    const int number = b180 ? (b3D ? 316 : 315) : (b3D ? 312 : 311);
    return QStringLiteral(":/resources/banner%1.png").arg(number);
}

int CSphereMapDlg::CallExport(const QByteArray& target, int resolutionType, unsigned long long options) {
    if (b180) {
        return frontend::Engine().ConvertOMV180(b3D, sSourceAnsi.constData(), target.constData(), iSpeed, iQuality,
                                                resolutionType, &frontend::OnEngineProgress, options);
    }
    return frontend::Engine().ConvertOMV(true, b3D, sSourceAnsi.constData(), target.constData(), iSpeed, iQuality,
                                         resolutionType, &frontend::OnEngineProgress, options);
}
