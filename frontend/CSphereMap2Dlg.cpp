/*
 * Feeds a pair of per-eye source files to the engine's two-source export, while the shared page
 * code gathers the paths and choices. The remembered output name is common to all instances and
 * reset on construction.
 */
#include "CSphereMap2Dlg.h"

#include "FrontendHooks.h"
#include "FrontendState.h"

namespace {
QString g_outputName = QStringLiteral("Default");
}  // namespace

CSphereMap2Dlg::CSphereMap2Dlg() : CVideoPage(false, false) { g_outputName = QStringLiteral("Default"); }

QString& CSphereMap2Dlg::RememberedOutputName() { return g_outputName; }

int CSphereMap2Dlg::CallExport(const QByteArray& target, int resolutionType, unsigned long long options) {
    return frontend::Engine().ConvertOMV_3D2S(sLeftAnsi.constData(), sSourceAnsi.constData(), target.constData(),
                                              iSpeed, iQuality, resolutionType, &frontend::OnEngineProgress, options);
}
