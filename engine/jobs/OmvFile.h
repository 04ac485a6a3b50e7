// The engine's single converter object: the running job's settings, its stage flags, the
// cancel request and the progress counters that the progress thread reports.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include <memory>
#include <vector>

#include "encoding/BatchPipeline.h"
#include "frame/ByteStreams.h"
#include "frame/EngineLock.h"
#include "projection/ExposurePartFiles.h"
#include "projection/ExposureStats.h"
#include "projection/FaceRenderer.h"
#include "projection/TileBuffers.h"

class SourceReader;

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

class OmvFile {
public:
    OmvFile(bool singleBatchBuffer, bool halfThreads)
        : bSingleBatchBuffer(singleBatchBuffer), bHalfThreads(halfThreads) {}
    OmvFile(const OmvFile&) = delete;
    OmvFile& operator=(const OmvFile&) = delete;

    bool IsJobRunning() const { return stages.AnyJobStage(); }

    StageFlags stages;
    std::atomic<bool> bCancel{false};

    // The readers of the running job; the right-eye reader is null for single-source jobs.
    std::atomic<SourceReader*> pCurReader{nullptr};
    std::atomic<SourceReader*> pCurReaderR{nullptr};

    const bool bSingleBatchBuffer;
    const bool bHalfThreads;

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

    // The output container's name, NUL-terminated.
    std::array<char, 1024> szOutputFile{};

    // --- Tile encoding (encoding/): the settings the encoders read and the batch pipeline
    // between the job thread, the encoding workers and the batch writer.
    int32_t iSpeed = 1;
    int32_t iQuality = 1;
    int32_t iResolutionType = 0;  // face edge in pixels, a multiple of 256
    BatchPipeline pipeline;

    // --- Video job: the part files, the tile stores the renderer and the encoders share, the
    // renderer's working state and the exposure state carried from batch to batch.
    int32_t N = 0;            // tiles per face edge of the running job
    int32_t iBatchStart = 0;  // first frame of the batch being decoded
    std::unique_ptr<bsFileWrite> pDataCb;
    std::unique_ptr<bsFileWrite> pDataBk;
    std::unique_ptr<bsFileWrite> pDataHi;
    BatchPartFiles partFiles;
    TileStores tileStores;
    RenderState renderState;
    bool bUniformLevels = false;
    std::vector<int32_t> vWindowMemory;  // empty until the first batch is written
    BatchLevels levels;
};
