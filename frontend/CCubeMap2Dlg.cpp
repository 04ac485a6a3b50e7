/*
 * Adapts the shared video page to one source layout by supplying its remembered names, its banner
 * and the engine call that starts the export.
 */
#include "CCubeMap2Dlg.h"

#include "FrontendHooks.h"
#include "FrontendState.h"

namespace {
// Shared by every page of the class; reset when one is constructed.
QString g_sourceName = QStringLiteral("Default");
QString g_outputName = QStringLiteral("Default");
}  // namespace

CCubeMap2Dlg::CCubeMap2Dlg(bool is3D) : CVideoPage(is3D, false) {
    // The names live at file level, so constructing a second page also clears what the first one
    // had remembered.
    g_sourceName = QStringLiteral("Default");
    g_outputName = QStringLiteral("Default");
}

QString* CCubeMap2Dlg::RememberedSourceName() { return &g_sourceName; }
QString& CCubeMap2Dlg::RememberedOutputName() { return g_outputName; }

QString CCubeMap2Dlg::BannerResource() const {
    return b3D ? QStringLiteral(":/resources/banner314.png") : QStringLiteral(":/resources/banner313.png");
}

int CCubeMap2Dlg::CallExport(const QByteArray& target, int resolutionType, unsigned long long options) {
    // Source path, speed and quality come from members, so they must be filled in before this
    // call.
    return frontend::Engine().ConvertOMV(false, b3D, sSourceAnsi.constData(), target.constData(), iSpeed, iQuality,
                                         resolutionType, &frontend::OnEngineProgress, options);
}
