// The part every job-starting command shares: the engine's lifetime around one job, its
// messages and progress on standard error, Ctrl+C as a clean cancel, and the exit status.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ConvertOmvLib.h"

namespace cli {

// Starts the engine (szWorkDir: the mapping cache folder, may be null), calls `start` with the
// progress callback to use (it returns the export's code), follows an accepted job to its end
// and stops the engine. Returns 0 on success, the refusal code, kExitJobFailed or
// kExitCancelled. `jobFiles` are the files an accepted job keeps beside its output: a third
// Ctrl+C, which ends the tool at once, removes them (a third Ctrl+C while the export is still
// deciding waits for its answer, which comes at once, and removes them only when the job was
// accepted). SIGTERM asks for the clean cancel; a job still running a few seconds later ends
// the tool as a third Ctrl+C does, with status 143.
// `feed`, when given, runs on a thread of its own once the job is accepted, while the job is
// followed (a frame-by-frame job gets its pictures there); it is joined before the engine
// stops, unless it is still blocked reading its input after the job has ended.
int RunEngineJob(const char* szWorkDir, const std::vector<std::string>& jobFiles,
                 const std::function<int(ConvertOmvProgressCallback)>& start,
                 const std::function<void()>& feed = {});

// Hands every engine message to `observer` as well, on the engine's message thread and before it
// is shown, for a command that reads the engine's reasons; null for none.
void ObserveMessages(void (*observer)(const char* text));

// Makes the job display JSON lines on standard error, one object per line: "progress" lines
// (stage, done, total, elapsed_s, remaining_s, fps), engine texts as "message" lines, a
// "cancelling" line at the first Ctrl+C, and a final "result" line that the command prints with
// PrintJsonResult once it knows its exit status. `output` is the file the job makes; elapsed
// times count from this call. Without it the display is the plain text one.
void UseJsonLines(const std::string& output);

// The final line of a JSON run (status "succeeded", "refused", "failed" or "cancelled", from the
// exit status): the output's size on success, the refusal code (1..9) and `reason` otherwise.
void PrintJsonResult(int status, const std::string& reason);

// The files a video job writes beside `output`: its part files, the container being
// assembled and the output lock.
std::vector<std::string> JobFilesBeside(const std::string& output);
// The files an audio (`audio` true) or subtitle rebuild writes beside `container`: its part
// files, the rebuilt container before the swap and the lock; never the container or its backup.
std::vector<std::string> RebuildJobFilesBeside(const std::string& container, bool audio);

// Why a file named as a command's input cannot be read: "not found", "is not a regular file" (a
// folder, device, FIFO or socket) or "cannot be read"; empty when it can be opened for reading.
std::string InputFileProblem(const std::string& path);

}  // namespace cli
