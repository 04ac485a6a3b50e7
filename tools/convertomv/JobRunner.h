// The part every job-starting command shares: the engine's lifetime around one job, its
// messages and progress on standard error, Ctrl+C as a clean cancel, and the exit status.
#pragma once

#include <functional>

#include "ConvertOmvLib.h"

namespace cli {

// Starts the engine (szWorkDir: the mapping cache folder, may be null), calls `start` with the
// progress callback to use (it returns the export's code), follows an accepted job to its end
// and stops the engine. Returns 0 on success, the refusal code, kExitJobFailed or
// kExitCancelled.
int RunEngineJob(const char* szWorkDir, const std::function<int(ConvertOmvProgressCallback)>& start);

}  // namespace cli
