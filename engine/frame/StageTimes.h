// Processor time per stage of a conversion, always counted: each stage's work is bracketed by
// a StageTimer, which reads the calling thread's own CPU clock and adds the difference to the
// stage's counter. The brackets sit around whole tile rows, tiles or encoder calls, so their
// cost stays far below a thousandth of the work they measure.
//
// With CONVERTOMV_STAGE_TIMES naming a file in the environment, a video job writes its figures
// there when it ends (see WriteStageTimesIfAsked), for benchmarks and profiling.
#pragma once

#include <cstdint>
#include <string>

enum class Stage : int {
    Sampling = 0,   // the mapping tables applied to the source planes
    Exposure,       // exposure statistics: gathering per tile and the batch analysis
    ToneMapping,    // corner levels derived, then interpolated and applied per pixel
    Encoding,       // libx264 calls, opening and closing the encoders included
    Decoding,       // FFmpeg's decoder and the scaler into 16-bit planes
    Count
    // Everything else (reading and writing files, loading or building the mapping tables,
    // sound, the job's own bookkeeping) is "other": process time less the stages.
};

// Name used in the written figures: "sampling", "exposure", "tone_mapping", "encoding",
// "decoding".
const char* StageName(Stage stage);

// Processor time of the calling thread in nanoseconds.
uint64_t ThreadCpuNs();
// Processor time of the whole process in nanoseconds.
uint64_t ProcessCpuNs();

// Adds `ns` to the stage's counter (any thread).
void AddStageTime(Stage stage, uint64_t ns);
// Nanoseconds counted for the stage since the last reset.
uint64_t StageTimeNs(Stage stage);
// Zeroes every counter and notes the process time, from which "other" is measured.
void ResetStageTimes();
// Process time since the last reset not counted by any stage.
uint64_t OtherTimeNs();

// The figures as one line per stage ("sampling 12.345", seconds), then "other" and "total".
std::string FormatStageTimes();

// Writes FormatStageTimes() to the file named by CONVERTOMV_STAGE_TIMES (replacing it), when
// that variable is set and not empty; false when the file could not be written.
bool WriteStageTimesIfAsked();

// Counts the time between its construction and its destruction for one stage on this thread.
class StageTimer {
public:
    explicit StageTimer(Stage stage) : m_stage(stage), m_start(ThreadCpuNs()) {}
    ~StageTimer() { AddStageTime(m_stage, ThreadCpuNs() - m_start); }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    Stage m_stage;
    uint64_t m_start;
};
