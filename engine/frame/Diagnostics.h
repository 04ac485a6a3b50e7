// Diagnostics: English texts on what went wrong inside the engine or FFmpeg (a damaged picture
// file, a decoder's complaint), for whoever debugs the engine. They stay apart from the
// messages, which are the host's user-facing texts, and, the engine being a library, they are
// never printed: without an installed sink they are dropped.
#pragma once

#include <cstdarg>

// Receives one diagnostic line, without line feed; called on the thread that met the problem.
using DiagnosticSink = void (*)(const char* szText);

// Installs the receiver of every diagnostic (null drops them again); returns the previous one.
DiagnosticSink SetDiagnosticSink(DiagnosticSink pfnSink);

// printf-style; a text longer than 1023 bytes is cut.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void PostDiagnostic(const char* szFormat, ...);

// FFmpeg's log callback: its warnings and errors become diagnostics, with FFmpeg's
// "[component @ address]" prefix; everything less severe is dropped.
void FfmpegLogToDiagnostics(void* pAvClass, int iLevel, const char* szFormat, va_list args);
