#include "frame/Diagnostics.h"

#include <atomic>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

namespace {

std::atomic<DiagnosticSink> g_pfnDiagnostic{nullptr};

constexpr int kMaxDiagnosticBytes = 1024;

void Deliver(DiagnosticSink pfnSink, char* szText) {
    // One line each: FFmpeg ends its texts with a line feed, the engine's own do not.
    std::size_t iLength = std::strlen(szText);
    while (iLength > 0 && (szText[iLength - 1] == '\n' || szText[iLength - 1] == '\r')) szText[--iLength] = '\0';
    if (iLength > 0) pfnSink(szText);
}

}  // namespace

DiagnosticSink SetDiagnosticSink(DiagnosticSink pfnSink) { return g_pfnDiagnostic.exchange(pfnSink); }

void PostDiagnostic(const char* szFormat, ...) {
    const DiagnosticSink pfnSink = g_pfnDiagnostic.load();
    if (pfnSink == nullptr) return;
    char szText[kMaxDiagnosticBytes];
    va_list args;
    va_start(args, szFormat);
    const int iWritten = std::vsnprintf(szText, sizeof szText, szFormat, args);
    va_end(args);
    if (iWritten >= 0) Deliver(pfnSink, szText);
}

void FfmpegLogToDiagnostics(void* pAvClass, int iLevel, const char* szFormat, va_list args) {
    // x264 alone reports its settings and statistics at every open and close of a tile encoder.
    if (iLevel > AV_LOG_WARNING) return;
    const DiagnosticSink pfnSink = g_pfnDiagnostic.load();
    if (pfnSink == nullptr) return;
    char szText[kMaxDiagnosticBytes];
    int bPrintPrefix = 1;
    if (av_log_format_line2(pAvClass, iLevel, szFormat, args, szText, sizeof szText, &bPrintPrefix) >= 0)
        Deliver(pfnSink, szText);
}
