/*
 * Observe stores the latest report and where its stage began; the rate and the time left are
 * computed from these on request. The caller supplies the clock.
 */
#include "ProgressEstimate.h"

#include <QCoreApplication>

#include "frame/JobEstimate.h"

namespace frontend {

void ProgressEstimate::Observe(int stage, int done, int total, qint64 nowMs) {
    // Frames done before the first look don't count: 300 at 10,000 ms, then 425 at 20,000 ms,
    // gives 12.5 frames a second.
    if (stage != m_stage) {
        m_stage = stage;
        m_stageStartMs = nowMs;
        m_stageStartDone = done;
    }
    m_done = done;
    m_total = total;
    m_nowMs = nowMs;
}

double ProgressEstimate::FramesPerSecond() const {
    const double seconds = (m_nowMs - m_stageStartMs) / 1000.0;
    if (m_stage != kProgressVideo || seconds <= 0.0 || m_done <= m_stageStartDone) return -1.0;
    return (m_done - m_stageStartDone) / seconds;
}

double ProgressEstimate::SecondsLeft() const {
    const double rate = FramesPerSecond();
    if (m_total <= 0 || rate <= 0.0) return -1.0;
    return VideoStageJobSecondsLeft(m_done, m_total, rate);
}

QString FormatTimeLeft(double seconds) {
    if (seconds < 0 || seconds > 99 * 3600) return QStringLiteral("--:--");
    // Rounding comes before the hour test, so 3599.6 s shows as 1:00:00, not 60:00.
    const int s = static_cast<int>(seconds + 0.5);
    if (s >= 3600) return QString::asprintf("%d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
    return QString::asprintf("%02d:%02d", s / 60, s % 60);
}

QString DescribeRateAndTimeLeft(const ProgressEstimate& estimate) {
    const double rate = estimate.FramesPerSecond();
    if (rate <= 0.0) return QString();
    return QCoreApplication::translate("ProgressEstimate", "  %1 帧/秒  剩余 %2")
        .arg(QString::number(rate, 'f', 1), FormatTimeLeft(estimate.SecondsLeft()));
}

}  // namespace frontend
