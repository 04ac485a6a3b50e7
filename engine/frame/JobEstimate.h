// What is left of a whole video job, for the progress lines of the tool and the front-end: the
// same figures in both, from the rate the video stage shows.
#pragma once

#include <algorithm>
#include <cstdlib>

#include "ConvertOmvFormat.h"

// Seconds of the job's fixed pauses after the video (before the sound, before and after saving),
// at the engine's time scale (CONVERTOMV_TIME_SCALE).
inline double FixedPausesAfterVideo() {
    double scale = 1.0;
    if (const char* text = std::getenv("CONVERTOMV_TIME_SCALE"); text != nullptr && *text != '\0') {
        const double value = std::atof(text);
        if (value > 0.0) scale = value;
    }
    return 8.2 * scale;
}

// The job's seconds left while the video stage runs at `rate` frames a second (> 0): the frames
// still to render, the last batch still encoding after them, and the fixed pauses.
inline double VideoStageJobSecondsLeft(int done, int total, double rate) {
    return std::max(0, total - done) / rate + std::min<double>(total, omv::kBatchFrames) / rate + FixedPausesAfterVideo();
}
