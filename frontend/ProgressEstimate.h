// Frames per second and the time left of the whole job while the video stage runs, from the
// progress reports as the window sees them. It is the command-line tool's estimate (a copy of
// its formula: the tool links the engine statically, the front-end only the library): the
// frames still to render, the batch still encoding after the last frame, and the job's fixed
// pauses after the video (before the sound, before and after saving).
#pragma once

#include <QString>
#include <QtGlobal>

namespace frontend {

class ProgressEstimate {
public:
    void Reset() { *this = ProgressEstimate(); }
    // One look at the progress. A new stage starts its own rate.
    void Observe(int stage, int done, int total, qint64 nowMs);
    // Frames per second of the video stage since it was first seen; negative while unknown.
    double FramesPerSecond() const;
    // Seconds left of the whole job; negative while unknown.
    double SecondsLeft() const;

private:
    int m_stage = 0;
    qint64 m_stageStartMs = 0;
    int m_stageStartDone = 0;
    int m_done = 0;
    int m_total = 0;
    qint64 m_nowMs = 0;
};

// "mm:ss", "h:mm:ss" from an hour on, "--:--" when unknown.
QString FormatTimeLeft(double seconds);
// The progress line's addition while the video stage runs: "  12.5 帧/秒  剩余 01:40" in the
// interface language; empty until a rate is known.
QString DescribeRateAndTimeLeft(const ProgressEstimate& estimate);

}  // namespace frontend
