// The state of the running job that every layer may read or update: the stage flags, the
// cancel request and the progress counters the progress thread reports. It knows nothing of
// the job's media, so the lower layers take it instead of the whole converter.
#pragma once

#include <atomic>
#include <cstdint>

// Stage flags, one byte each, in this order inside one 64-bit word (byte i is flag i).
enum StageFlag : int {
    bStagePanorama = 0,
    bStagePrepare = 1,
    bStageVideo = 2,
    bStageMapping = 3,
    bStageAudio = 4,
    bStageSubtitle = 5,
    bStageSave = 6,
    bSucceeded = 7,
};

// Eight byte-sized flags stored consecutively, so that a job can clear all of them at once
// as one word while other threads poll single bytes.
class StageFlags {
public:
    bool Get(StageFlag flag) const { return (Word() >> (8 * flag)) & 0xFF; }
    void Set(StageFlag flag, bool value) {
        const uint64_t mask = uint64_t{0xFF} << (8 * flag);
        if (value)
            m_word.fetch_or(uint64_t{1} << (8 * flag), std::memory_order_acq_rel);
        else
            m_word.fetch_and(~mask, std::memory_order_acq_rel);
    }
    // Clears all eight flags as one word.
    void ClearAll() { m_word.store(0, std::memory_order_release); }
    uint64_t Word() const { return m_word.load(std::memory_order_acquire); }
    // A job is running exactly when one of the first seven flags is set.
    bool AnyJobStage() const { return (Word() & 0x00FFFFFFFFFFFFFFull) != 0; }

private:
    std::atomic<uint64_t> m_word{0};
};

struct JobStatus {
    JobStatus() = default;
    JobStatus(const JobStatus&) = delete;
    JobStatus& operator=(const JobStatus&) = delete;

    bool IsJobRunning() const { return stages.AnyJobStage(); }

    StageFlags stages;
    std::atomic<bool> bCancel{false};

    // Progress counters read by the progress thread without a lock.
    std::atomic<int32_t> iFramesDone{0};
    std::atomic<int32_t> iFramesTotal{0};
    std::atomic<int32_t> iImagesDone{0};
    std::atomic<int32_t> iImagesTotal{0};
    std::atomic<int32_t> iAudioDone{0};
    std::atomic<int32_t> iAudioTotal{0};
    std::atomic<int32_t> iSubtitleDone{0};
    std::atomic<int32_t> iSubtitleTotal{0};
    std::atomic<uint64_t> nSaveDone{0};
    std::atomic<uint64_t> nSaveTotal{0};
};
