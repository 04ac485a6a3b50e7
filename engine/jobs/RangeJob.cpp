/*
 * Converts a video in pieces: a scan job finds the frame count and key-frame plan, range jobs each
 * encode a run of batches into a checksummed result file, and a join job turns the result files
 * into one container. RangeJobSetup stores the order in the shared state and starts the matching
 * thread body, which copies the order under the mutex and holds JobLock to its end. A range job's
 * writer calls RangeResultSteps, which stores summed histograms instead of exposure levels. The
 * join reads the results back in task order, runs the exposure analysis over them and passes the
 * part files to FinishVideoJob.
 */
#include "jobs/RangeJob.h"

#include <xxhash.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "ConvertOmvFormat.h"
#include "container/ContainerFormat.h"
#include "encoding/BatchPipeline.h"
#include "encoding/BatchWriter.h"
#include "encoding/PacketStore.h"
#include "frame/EngineClock.h"
#include "frame/EngineGlobals.h"
#include "frame/FileIo.h"
#include "frame/Messages.h"
#include "frame/OutputFiles.h"
#include "jobs/EncodingStage.h"
#include "jobs/OmvFile.h"
#include "jobs/VideoJob.h"
#include "projection/ExposurePartFiles.h"
#include "projection/ExposureStats.h"
#include "projection/MappingTable.h"
#include "projection/PreviewPictures.h"
#include "projection/TileBuffers.h"
#include "projection/TileGeometry.h"

namespace {

// Result file: header, one record per batch, the snapshot, and a footer with the XXH3-64 of
// every byte before it. Integers little-endian.
constexpr char kResultMagic[8] = {'O', 'M', 'V', 'R', 'A', 'N', 'G', 'E'};
constexpr uint32_t kResultVersion = 1;
constexpr uint32_t kBatchTag = 0x48435442;     // "BTCH"
constexpr uint32_t kSnapshotTag = 0x50414E53;  // "SNAP"
constexpr uint32_t kEndTag = 0x21444E45;       // "END!"
// Magic, version, plan id, then five 32-bit fields: task index, first frame, end frame, batch
// count and N. That makes 40 bytes, and RangeJobThread and ReadHeader must keep the same order.
constexpr uint64_t kHeaderBytes = 8 + 4 + 8 + 4 * 5;
// The end tag and the 64-bit digest. Neither is part of the hashed bytes.
constexpr uint64_t kFooterBytes = 4 + 8;

// Suffixes of the part files that EndWithoutContainer removes beside the output.
const char* const kVideoParts[] = {kPartRecords, kPartTileData, kPartDirectory};

void DeleteFile(const std::string& path) {
    // With the error code overload a file that does not exist is no exception, so clean-up can run
    // whether or not the file was ever made.
    std::error_code ec;
    std::filesystem::remove(std::filesystem::u8path(path), ec);
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    // Shifting out one byte at a time keeps the format independent of the host's byte order:
    // 0x0102 is stored as 02 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t GetU32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t GetU64(const uint8_t* p) { return uint64_t{GetU32(p)} | uint64_t{GetU32(p + 4)} << 32; }

// One histogram array holds 256 counts per frame and tile, with 6*N*N tiles to a frame. K = 2 and
// N = 2 give 2 * 256 * 24 = 12288 entries. The cast on K makes the whole product a size_t
// calculation.
size_t HistogramEntries(int K, int32_t N) { return static_cast<size_t>(K) * 256 * 6 * N * N; }

// Appends to a result file and hashes what it writes.
class ResultWriter {
public:
    explicit ResultWriter(const std::string& path) : m_file(path, FileMode::Write), m_state(XXH3_createState()) {
        // m_ok stays false once any step fails. Callers can therefore write a whole record without
        // checking and ask once at the end.
        m_ok = m_file.IsOpen() && m_state != nullptr && XXH3_64bits_reset(m_state) == XXH_OK;
    }
    ~ResultWriter() {
        if (m_state != nullptr) XXH3_freeState(m_state);
    }
    void Write(const void* data, size_t n) {
        if (!m_ok || n == 0) return;
        // File and hash advance together; a block that fails in either ends all further writing
        // through this method.
        m_ok = m_file.Write(data, n) && XXH3_64bits_update(m_state, data, n) == XXH_OK;
    }
    void Write(const std::vector<uint8_t>& bytes) { Write(bytes.data(), bytes.size()); }
    // Writes a 64-bit length and then the data. An empty block still leaves eight zero bytes, so
    // the reader finds the same number of blocks whatever they hold.
    void Bytes(const void* data, uint64_t n) {
        std::vector<uint8_t> length;
        PutU64(length, n);
        Write(length);
        Write(data, n);
    }
    // Footer and close; true when every byte reached the file.
    bool Finish() {
        std::vector<uint8_t> footer;
        PutU32(footer, kEndTag);
        PutU64(footer, m_ok ? XXH3_64bits_digest(m_state) : 0);
        // The footer bypasses Write so that the digest covers only what precedes the end tag.
        if (m_ok) m_ok = m_file.Write(footer.data(), footer.size());
        // Close stands first in the condition so that the file is closed even after an earlier
        // failure.
        return m_file.Close() && m_ok;
    }
    bool Ok() const { return m_ok; }

private:
    FileHandle m_file;
    XXH3_state_t* m_state = nullptr;
    bool m_ok = false;
};

// The job thread's order (set by the setup before the thread starts) and the last scan's result.
struct RangeJobState {
    // Guards both order and scan. The threads hold it just long enough to copy, not for the length
    // of a job.
    std::mutex mutex;
    RangeJobOrder order;
    RangeScanResult scan;
};
RangeJobState& State() {
    // A function-local static is built on first use, and the language makes that safe between
    // threads.
    static RangeJobState state;
    return state;
}

// What a range stores of each batch the writer writes, in place of the part-file records.
class RangeResultSteps : public BatchPartSteps {
public:
    // Keeps a reference only, so the ResultWriter must outlive this object and every batch still
    // being written.
    explicit RangeResultSteps(ResultWriter& out) : m_out(out) {}

    // Writes the start of a batch record: tag, first frame, end frame, one byte telling whether
    // histograms follow, and then the unpacked size and the compressed sums. JoinJobThread reads
    // the fields in exactly this order.
    void BeginBatch(EncodingJob& job, const BatchRecord& record, BatchWorkBuffers&) override {
        OmvFile& omv = static_cast<OmvFile&>(job);
        const int32_t N = omv.N;
        // The subtraction is done in 64 bits, so an end before the first frame gives a negative
        // number that clamps to 0 instead of wrapping to a huge count.
        m_frames = static_cast<int>(
            std::clamp<int64_t>(int64_t{record.iEndFrame} - record.iFirstFrame, 0, kBatchFrames));
        std::vector<uint8_t> head;
        PutU32(head, kBatchTag);
        PutU32(head, record.iFirstFrame);
        PutU32(head, record.iEndFrame);
        // The workers' histograms summed as the batch analysis merges them (32-bit sums).
        ExposureHistograms* histograms = record.pStore ? &record.pStore->histograms : nullptr;
        // Missing worker 0 arrays or arrays built for another N count as no histograms. The record
        // then goes straight on to the tile blocks.
        const bool have = histograms != nullptr && histograms->Existing(0) != nullptr && histograms->N() == N;
        head.push_back(have ? 1 : 0);
        m_out.Write(head);
        ++m_batches;
        if (!have) return;
        const size_t entries = histograms->ArrayEntries();
        const size_t used = HistogramEntries(m_frames, N);
        // Both histogram arrays are packed back to back, cut to the frames this batch really has.
        // With one frame and N = 1, used is 1536, so m_sum holds 3072 entries or 12288 bytes.
        m_sum.assign(2 * used, 0);
        const int workers = std::min<int>(static_cast<int>(omv.pipeline.vWorkers.size()), kMaxHistogramWorkers);
        // Worker 0 is looked at even when the worker list is empty, because its arrays were found
        // above.
        for (int w = 0; w < std::max(workers, 1); ++w) {
            const uint32_t* src = histograms->Existing(w);
            if (src == nullptr) continue;
            for (size_t i = 0; i < used; ++i) m_sum[i] += src[i];
            // In the source the second array starts after the full capacity of the first, at
            // ArrayEntries(), not at used.
            for (size_t i = 0; i < used; ++i) m_sum[used + i] += src[entries + i];
        }
        // Cleared once summed, so that these counts are not added again if the same store serves a
        // later batch.
        histograms->ZeroAll();
        const uLong raw = static_cast<uLong>(m_sum.size() * sizeof(uint32_t));
        // compressBound gives the worst-case size for the buffer; compress2 then replaces packed
        // with the size it really needed.
        uLongf packed = compressBound(raw);
        m_packed.resize(packed);
        if (compress2(m_packed.data(), &packed, reinterpret_cast<const Bytef*>(m_sum.data()), raw, 1) != Z_OK) {
            // An empty block is still written to keep the layout, but the flag makes Complete fail
            // and the whole result is thrown away.
            m_failed = true;
            packed = 0;
        }
        std::vector<uint8_t> sizes;
        // The unpacked size goes first so that the join can compare it with its own calculation
        // before it allocates or unpacks.
        PutU64(sizes, raw);
        m_out.Write(sizes);
        m_out.Bytes(m_packed.data(), packed);
    }

    // Stores each layer stream of one tile as its own block, empty ones included. The join reads
    // one block per stream for every tile, so a skipped empty stream would shift everything after
    // it.
    void FlushTile(EncodingJob& job, int, BatchWorkBuffers&) override {
        OmvFile& omv = static_cast<OmvFile&>(job);
        for (auto& stream : omv.pipeline.layerStreams) {
            m_out.Bytes(stream.Data(), static_cast<uint64_t>(stream.GetLength()));
            // Emptied here so that the next tile's block starts from nothing.
            stream.Clear();
        }
    }

    // Closes the record with the tile frame index and the corner levels, both cut to the frames
    // counted in BeginBatch, which must therefore have run first for this batch.
    void EndBatch(EncodingJob& job, const BatchRecord&, BatchWorkBuffers& buffers) override {
        OmvFile& omv = static_cast<OmvFile&>(job);
        const size_t N = static_cast<size_t>(omv.N);
        const size_t K = static_cast<size_t>(m_frames);
        const size_t indexBytes = std::min(omv.pipeline.vTileFrameIndex.size(), K * 6 * N * N * kTileFrameRecordBytes);
        const size_t cornerBytes = std::min(buffers.vCornerLevels.size(), K * omv::kCornerBytesPerPointFrame * (N + 1) * (N + 1));
        m_out.Bytes(omv.pipeline.vTileFrameIndex.data(), indexBytes);
        m_out.Bytes(buffers.vCornerLevels.data(), cornerBytes);
        // Counted at the end of a batch while m_batches is counted at its start; the two differ
        // when a batch was broken off halfway.
        ++m_completed;
    }

    // The counters have no lock of their own, so this is asked after the pipeline has stopped.
    bool Complete(size_t batches) const { return !m_failed && m_out.Ok() && m_batches == batches && m_completed == batches; }

private:
    ResultWriter& m_out;
    std::vector<uint32_t> m_sum;
    std::vector<Bytef> m_packed;
    int m_frames = 0;
    size_t m_batches = 0;
    size_t m_completed = 0;
    bool m_failed = false;
};

// Decodes the source's next picture and drops it, without the conversion to 16 bits. False at
// the end or on a failure.
bool SkipPicture(SourceReader& reader) {
    if (!reader.m_in_fmt_ctx || !reader.m_in_dec_ctx || !reader.m_packet) return false;
    if (!reader.m_frame) reader.m_frame = ff::MakeFrame();
    if (!reader.m_frame) return false;
    AVCodecContext* decoder = reader.m_in_dec_ctx.get();
    AVPacket* packet = reader.m_packet.get();
    for (;;) {
        int ret = avcodec_receive_frame(decoder, reader.m_frame.get());
        if (ret == 0) {
            // The picture's buffers go back at once, since only the decoder's advance by one
            // picture matters here.
            av_frame_unref(reader.m_frame.get());
            return true;
        }
        // EAGAIN means the decoder wants more input. Every other code, the end of the stream
        // included, ends the skipping.
        if (ret != AVERROR(EAGAIN)) return false;
        if (av_read_frame(reader.m_in_fmt_ctx.get(), packet) < 0) {
            // At the end of the file a null packet puts the decoder into draining, so that
            // pictures it still holds back are delivered by the next receive calls.
            ret = avcodec_send_packet(decoder, nullptr);
        } else if (packet->stream_index != reader.m_video_index) {
            // Packets of other streams, such as audio, are dropped, and their data must be
            // released before the packet is reused.
            av_packet_unref(packet);
            continue;
        } else {
            ret = avcodec_send_packet(decoder, packet);
            av_packet_unref(packet);
        }
        // AVERROR_EOF is let through because it is the answer when the draining packet is sent
        // again; the following receive call then decides.
        if (ret < 0 && ret != AVERROR_EOF) return false;
    }
}

// Moves both readers on by the same number of pictures so that left and right stay on the same
// frame. False on cancel or as soon as either source runs out.
bool SkipPictures(SourceReader* reader, SourceReader* readerR, uint32_t count, const OmvFile& omv) {
    for (uint32_t i = 0; i < count; ++i) {
        if (omv.bCancel) return false;
        if (!SkipPicture(*reader)) return false;
        if (readerR != nullptr && !SkipPicture(*readerR)) return false;
    }
    return true;
}

// The first frame of the key-frame range that holds `frame`.
uint32_t SegmentStartOf(const std::vector<KeyRange>& plan, uint32_t frame) {
    // Looks at every range rather than stopping early, so the order of the plan does not matter.
    // With ranges starting at 0, 30 and 90, frame 60 gives 30; an empty plan gives 0.
    uint32_t start = 0;
    for (const KeyRange& range : plan)
        if (range.first <= frame) start = std::max(start, range.first);
    return start;
}

// Scans the source as the ordinary job does; false (with a message) when it does not match
// the plan.
bool ScanMatchesPlan(OmvFile& omv, SourceReader* reader, const RangeJobOrder& order) {
    // Zeroed on both sides of the scan so that frames counted while scanning do not show up as
    // converted ones.
    omv.iFramesDone = 0;
    reader->ScanSource(&omv);
    omv.iFramesDone = 0;
    // Asked before the comparison, since a cancelled scan may be incomplete and would be reported
    // as a mismatch.
    if (omv.bCancel) return false;
    // The batches were cut from this plan. With another frame count or other key frames their
    // boundaries would not fit the source.
    if (reader->iVideoFrames != order.frames || reader->vKeyPlan != order.keyPlan) {
        PostMessageText("源视频与分段计划不符（帧数或关键帧不同），不能继续！");
        return false;
    }
    return true;
}

// Puts the pipeline flags and stages back to their starting state; each of the three thread bodies
// calls it before its own work.
void BeginBody(OmvFile& omv) {
    omv.pipeline.bStopWorkers = false;
    omv.pipeline.bStopWriter = false;
    omv.stages.ClearAll();
    if (!omv.bCancel) omv.stages.Set(bStagePrepare, true);
    omv.pipeline.bWriterBusy = false;
    omv.pipeline.ResetForJob();
}

// The end of a job that writes no container: the part files the setup made are removed.
void EndWithoutContainer(OmvFile& omv, const std::string& output, bool bSucceededNow) {
    // Resources are released before the deletions, as a file that is still open cannot be deleted
    // on every platform.
    ReleaseJobResources(omv);
    for (const char* suffix : kVideoParts) DeleteFile(PartPath(output, suffix));
    DeleteFile(SnapshotPath(output));
    omv.stages.ClearAll();
    // Set after ClearAll, which would otherwise wipe it out again.
    if (bSucceededNow) omv.stages.Set(bSucceeded, true);
    // Comes last, when the files are gone and the final stage flags are in place.
    LeaveVideoJobThread(omv);
}

// Only scans the source and publishes the frame count, key-frame plan and N for LastRangeScan;
// nothing is encoded.
void ScanJobThread(OmvFile* pOmv) {
    OmvFile& omv = *pOmv;
    EngineLockGuard jobLock(JobLock());
    g_bJobActive = true;
    g_bJobActiveSeen = true;
    SourceReader* reader = omv.pCurReader.load();
    const std::string output(omv.szOutputFile.data());
    BeginBody(omv);
    bool ok = false;
    if (reader != nullptr) {
        PostMessageText("开始检测源VR视频文件！");
        omv.iFramesDone = 0;
        reader->ScanSource(&omv);
        omv.iFramesDone = 0;
        RangeScanResult result;
        result.frames = reader->iVideoFrames;
        result.keyPlan = reader->vKeyPlan;
        result.N = omv.N;
        // A cancelled scan is still published, but marked invalid, because its numbers may cover
        // just a part of the source.
        result.bValid = !omv.bCancel && result.frames > 0;
        ok = result.bValid;
        std::lock_guard<std::mutex> guard(State().mutex);
        State().scan = result;
    }
    EndWithoutContainer(omv, output, ok);
}

// Encodes the batches of one task into a result file. Every way out goes through
// EndWithoutContainer, since a range never produces a container itself.
void RangeJobThread(OmvFile* pOmv) {
    OmvFile& omv = *pOmv;
    EngineLockGuard jobLock(JobLock());
    g_bJobActive = true;
    g_bJobActiveSeen = true;
    RangeJobOrder order;
    {
        std::lock_guard<std::mutex> guard(State().mutex);
        // Copied so that the mutex is free again before the long work starts.
        order = State().order;
    }
    SourceReader* reader = omv.pCurReader.load();
    SourceReader* readerR = omv.pCurReaderR.load();
    const std::string output(omv.szOutputFile.data());
    BeginBody(omv);
    if (reader == nullptr || order.batches.empty() || !omv.pDataCb) {
        EndWithoutContainer(omv, output, false);
        return;
    }
    PostMessageText("开始检测源VR视频文件！");
    if (!ScanMatchesPlan(omv, reader, order)) {
        EndWithoutContainer(omv, output, false);
        return;
    }

    // The result grows under a temporary name and takes its final name only when complete, so an
    // interrupted job does not leave a half-written file at resultPath.
    const std::string partial = order.resultPath + ".part";
    auto out = std::make_unique<ResultWriter>(partial);
    RangeResultSteps steps(*out);
    {
        std::vector<uint8_t> head(kResultMagic, kResultMagic + 8);
        PutU32(head, kResultVersion);
        PutU64(head, order.planId);
        PutU32(head, static_cast<uint32_t>(order.taskIndex));
        PutU32(head, order.batches.front().first);
        PutU32(head, order.batches.back().end);
        PutU32(head, static_cast<uint32_t>(order.batches.size()));
        PutU32(head, static_cast<uint32_t>(omv.N));
        out->Write(head);
    }

    StartPipeline(omv, reader, readerR);
    // Must be in place before the first batch is handed over, or that batch would not be written
    // to the result file.
    omv.pipeline.pPartSteps = &steps;
    omv.stages.ClearAll();
    if (!omv.bCancel) omv.stages.Set(bStageVideo, true);
    PostMessageText("开始视频流数据的解码、编码 及 格式转化！第 %d 段：第 %u 至 %u 帧。", order.taskIndex,
                    order.batches.front().first, order.batches.back().end - 1);

    RenderJob render;
    render.pJob = &omv;
    render.pReader = reader;
    render.pReaderR = readerR;
    render.pTables = &JobMappingTables();
    render.pState = &omv.renderState;
    render.N = omv.N;

    const uint32_t first = order.batches.front().first;
    const uint32_t snapshotFrame = SnapshotFrame(order.frames);
    const uint32_t rangeFrames = order.batches.back().end - first;
    // Progress counts the frames of this range alone, not those decoded on the way to it.
    omv.iFramesTotal = static_cast<int32_t>(rangeFrames);
    omv.iFramesDone = 0;
    bool failed = false;

    // The frames before the range are decoded only; the first frame of the segment the range
    // starts in is rendered once, for the uniform-levels flag its segment keeps.
    const uint32_t segmentStart = SegmentStartOf(order.keyPlan, first);
    // Brings the readers to the start of the key-frame segment. When the range itself begins
    // there, the block below is skipped and the main loop renders that frame.
    if (!SkipPictures(reader, readerR, segmentStart, omv)) failed = true;
    if (!failed && segmentStart < first) {
        render.pGeometry = omv.tileStores.Render();
        render.iFrame = segmentStart;
        render.iBatchFirstFrame = segmentStart;
        // Rendering takes one picture from the readers, hence the minus one. For a segment start
        // of 300 and a range start of 360, frame 300 is rendered and 59 pictures are skipped,
        // which leaves 360 as the next.
        failed = RenderFrame(render, true, omv.bUniformLevels) != kRenderDone ||
                 !SkipPictures(reader, readerR, first - segmentStart - 1, omv);
    }

    for (const BatchSpan& batch : order.batches) {
        if (failed || omv.bCancel) break;
        omv.iBatchStart = static_cast<int32_t>(batch.first);
        for (uint32_t frame = batch.first; frame < batch.end && !failed; ++frame) {
            if (omv.bCancel) {
                failed = true;
                break;
            }
            render.pGeometry = omv.tileStores.Render();
            render.iFrame = frame;
            render.iBatchFirstFrame = batch.first;
            if (RenderFrame(render, reader->IsKeyFrameStart(frame), omv.bUniformLevels) != kRenderDone) {
                failed = true;
                break;
            }
            // Taken only by the range that holds this frame; the picture lands in a file beside
            // the output and is copied into the result at the end.
            if (frame == snapshotFrame) TakeSnapshot(*reader, static_cast<int32_t>(frame), static_cast<int32_t>(order.frames), output);
            ++omv.iFramesDone;
        }
        if (failed) break;
        // Reached only when every frame of the batch has been rendered; a failed or cancelled
        // batch is not handed over.
        HandOverRenderedBatch(omv, batch.first, batch.end);
    }
    // Waits until the writer has written every batch handed over.
    while (!failed && !omv.bCancel) {
        bool idle = false;
        {
            EngineLockGuard control(omv.pipeline.lockBatchControl);
            EngineLockGuard queue(omv.pipeline.lockQueue);
            // Both locks are held so that the four values belong to one moment. Looking at the
            // ready list alone would miss a batch the workers or the writer still have in hand.
            idle = !omv.pipeline.bWriterBusy && omv.pipeline.vReadyBatches.empty() && omv.pipeline.uWorkMask == 0 &&
                   omv.pipeline.uDoneMask == 0;
        }
        if (idle) break;
        SleepMs(100);
    }
    // The pipeline stops before steps is questioned and before steps and out go away, because the
    // writer uses both.
    StopPipeline(omv);
    ReleaseWorkers(omv);

    bool complete = !failed && !omv.bCancel && steps.Complete(order.batches.size());
    if (complete) {
        // The preview's picture travels in the result of the range that holds its frame.
        std::vector<uint8_t> tag;
        // The tag and a length follow the last batch in every complete result, even when this
        // range has no snapshot, because the join expects them in each file.
        PutU32(tag, kSnapshotTag);
        out->Write(tag);
        std::vector<uint8_t> snapshot;
        if (snapshotFrame >= first && snapshotFrame < order.batches.back().end) {
            FileHandle in(SnapshotPath(output), FileMode::Read);
            const int64_t size = in.IsOpen() ? in.Size() : -1;
            // The range that holds the snapshot frame must deliver it, so a missing or empty
            // picture file fails the whole range.
            if (size <= 0) {
                complete = false;
            } else {
                snapshot.resize(static_cast<size_t>(size));
                complete = in.Read(snapshot.data(), snapshot.size());
            }
        }
        out->Bytes(snapshot.data(), snapshot.size());
    }
    // Finish stands on the left so that the file is closed whether or not the range succeeded; the
    // rename or deletion below follows that.
    complete = out->Finish() && complete;
    out.reset();
    if (complete) complete = ReplaceWithFinished(partial, order.resultPath);
    if (!complete) DeleteFile(partial);
    if (omv.bCancel)
        PostMessageText("成功中断了OMV文件的转化！");
    else if (!complete)
        PostMessageText("第 %d 段转化失败，没有留下结果！", order.taskIndex);
    else
        PostMessageText("第 %d 段转化完成！", order.taskIndex);
    EndWithoutContainer(omv, output, complete);
}

// Reads a result file record by record, hashing what it reads.
class ResultReader {
public:
    explicit ResultReader(const std::string& path) : m_file(path, FileMode::Read), m_state(XXH3_createState()) {
        m_size = m_file.IsOpen() ? m_file.Size() : -1;
        // A usable file holds at least the header and the footer, 40 + 12 = 52 bytes.
        m_ok = m_size >= static_cast<int64_t>(kHeaderBytes + kFooterBytes) && m_state != nullptr &&
               XXH3_64bits_reset(m_state) == XXH_OK;
    }
    ~ResultReader() {
        if (m_state != nullptr) XXH3_freeState(m_state);
    }
    bool Ok() const { return m_ok; }
    bool Opened() const { return m_file.IsOpen(); }
    // Bytes left before the footer.
    uint64_t Left() const {
        // A file of 152 bytes read up to position 40 has 152 - 12 - 40 = 100 bytes left. A failed
        // open leaves m_size at -1, which yields 0.
        const int64_t left = m_size - static_cast<int64_t>(kFooterBytes) - m_position;
        return left > 0 ? static_cast<uint64_t>(left) : 0;
    }
    bool Read(void* data, uint64_t n) {
        // Refuses to run into the footer. After one failure every later read fails too, so callers
        // may read several fields and check once.
        if (!m_ok || n > Left()) return m_ok = false;
        if (n == 0) return true;
        m_ok = m_file.Read(data, n) && XXH3_64bits_update(m_state, data, n) == XXH_OK;
        m_position += static_cast<int64_t>(n);
        return m_ok;
    }
    uint32_t U32() {
        // Preset to zero so that a failed read gives 0 and not random bytes; Ok() tells the two
        // cases apart.
        uint8_t b[4] = {};
        Read(b, 4);
        return GetU32(b);
    }
    uint64_t U64() {
        uint8_t b[8] = {};
        Read(b, 8);
        return GetU64(b);
    }
    // A length-prefixed block of at most `limit` bytes.
    bool Bytes(std::vector<uint8_t>& out, uint64_t limit) {
        const uint64_t n = U64();
        // The length is checked against the limit and the rest of the file before the resize, so a
        // damaged length cannot ask for an enormous buffer.
        if (!m_ok || n > limit || n > Left()) return m_ok = false;
        out.resize(static_cast<size_t>(n));
        return Read(out.data(), n);
    }
    bool SkipBytes(uint64_t limit) {
        const uint64_t n = U64();
        if (!m_ok || n > limit || n > Left()) return m_ok = false;
        std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(n, 1 << 20)));
        for (uint64_t left = n; left > 0 && m_ok;) {
            const uint64_t part = std::min<uint64_t>(left, buffer.size());
            Read(buffer.data(), part);
            left -= part;
        }
        return m_ok;
    }
    // At the footer: true when nothing is left and the checksum matches.
    bool FooterMatches() {
        // Anything left before the footer means the reader and the file disagree about the
        // structure, even if the checksum would match.
        if (!m_ok || Left() != 0) return false;
        uint8_t footer[kFooterBytes];
        // Read straight from the file, because the digest must not include the footer.
        if (!m_file.Read(footer, sizeof footer)) return false;
        return GetU32(footer) == kEndTag && GetU64(footer + 4) == XXH3_64bits_digest(m_state);
    }

private:
    FileHandle m_file;
    XXH3_state_t* m_state = nullptr;
    int64_t m_size = -1;
    int64_t m_position = 0;
    bool m_ok = false;
};

// The fields after magic and version, which tie a result file to its plan, task and frame range.
struct ResultHeader {
    uint64_t planId = 0;
    uint32_t taskIndex = 0, first = 0, end = 0, batches = 0;
    int32_t N = 0;
};

bool ReadHeader(ResultReader& in, ResultHeader& header) {
    char magic[8] = {};
    in.Read(magic, 8);
    const uint32_t version = in.U32();
    header.planId = in.U64();
    header.taskIndex = in.U32();
    header.first = in.U32();
    header.end = in.U32();
    header.batches = in.U32();
    header.N = static_cast<int32_t>(in.U32());
    // All fields are read first and judged together. Each batch holds at least one frame, so there
    // can be no more batches than frames, and the limits on N bound the sizes later computed from
    // it.
    return in.Ok() && std::memcmp(magic, kResultMagic, 8) == 0 && version == kResultVersion && header.N >= 1 &&
           header.N <= omv::kMaxTiles && header.first < header.end && header.batches >= 1 &&
           header.batches <= header.end - header.first;
}

// Largest histogram block of one batch.
uint64_t HistogramBytes(int K, int32_t N) { return 2 * HistogramEntries(K, N) * sizeof(uint32_t); }
// A tile stream of one batch is never larger than its frames' raw pictures.
uint64_t TileStreamLimit() { return uint64_t{kBatchFrames} * 2 * omv::kTileEdge * omv::kTileEdge * 3; }
// 16 GiB as an outer bound; the join also compares the length with the bytes really left in the
// file.
uint64_t SnapshotLimit() { return uint64_t{1} << 34; }

// Replays the result files in task order into the part files an ordinary job would have written,
// then finishes the container from them. Any mismatch gives up the whole join.
void JoinJobThread(OmvFile* pOmv) {
    OmvFile& omv = *pOmv;
    EngineLockGuard jobLock(JobLock());
    g_bJobActive = true;
    g_bJobActiveSeen = true;
    RangeJobOrder order;
    {
        std::lock_guard<std::mutex> guard(State().mutex);
        order = State().order;
    }
    SourceReader* reader = omv.pCurReader.load();
    SourceReader* readerR = omv.pCurReaderR.load();
    const std::string output(omv.szOutputFile.data());
    BeginBody(omv);
    if (reader == nullptr || !omv.pDataCb || !omv.pDataBk || !omv.pDataHi || order.resultPaths.empty()) {
        EndWithoutContainer(omv, output, false);
        return;
    }
    PostMessageText("开始检测源VR视频文件！");
    if (!ScanMatchesPlan(omv, reader, order)) {
        EndWithoutContainer(omv, output, false);
        return;
    }
    omv.stages.ClearAll();
    if (!omv.bCancel) omv.stages.Set(bStageVideo, true);
    PostMessageText("开始合并各段的转化结果！");
    const int32_t N = omv.N;
    // Computed afresh from the plan, so the batches found in the files are checked against an
    // independent list.
    const std::vector<BatchSpan> expected = PlanVideoBatches(order.keyPlan, order.frames);
    omv.iFramesTotal = static_cast<int32_t>(order.frames);
    omv.iFramesDone = 0;

    // The exposure analysis of the ordinary job's writer, over the stored histograms.
    TileGeometry geometry;
    BuildTileGeometry(geometry, N);
    ExposureHistograms histograms(N);
    BatchWorkBuffers buffers(N);
    // An HDR source takes precedence over the high-depth flag.
    ExposureMode mode = ExposureMode::Ordinary;
    if (reader->bHdrSource)
        mode = ExposureMode::Hdr;
    else if (g_bHighDepthSource.load())
        mode = ExposureMode::Deep;
    omv.vWindowMemory = NewWindowMemory(N);
    // The window memory and the levels are set up once and then passed to every AnalyseBatch call,
    // so the batches must be analysed in order from the first frame. A range job sees only its own
    // part and therefore leaves this analysis to the join.
    omv.levels = BatchLevels{};

    // Position in expected across all tasks; it is not reset when the next result file is opened.
    size_t next = 0;
    bool ok = true;
    std::string snapshotPath = SnapshotPath(output);
    std::vector<uint8_t> block, index, corners;
    std::vector<uint32_t> sums;
    for (size_t task = 0; task < order.resultPaths.size() && ok && !omv.bCancel; ++task) {
        ResultReader in(order.resultPaths[task]);
        ResultHeader header;
        // A file must belong to this plan, sit at its own task's place, share N and start exactly
        // where the previous one ended.
        ok = ReadHeader(in, header) && header.planId == order.planId && header.taskIndex == task && header.N == N &&
             next < expected.size() && header.first == expected[next].first;
        for (uint32_t b = 0; ok && b < header.batches && !omv.bCancel; ++b, ++next) {
            // The conditions run from left to right and each U32 call consumes four bytes, so
            // their order is the order in the file.
            if (next >= expected.size() || in.U32() != kBatchTag || in.U32() != expected[next].first ||
                in.U32() != expected[next].end) {
                ok = false;
                break;
            }
            const BatchSpan span = expected[next];
            const int K = static_cast<int>(std::min<uint32_t>(span.end - span.first, kBatchFrames));
            uint8_t have = 0;
            in.Read(&have, 1);
            if (have == 1) {
                const uint64_t raw = in.U64();
                // raw must equal the computed size before it is used. The packed limit leaves room
                // for data that does not shrink: one frame with N = 1 has 12288 raw bytes and may
                // take up to 12288 + 122 + 1024 = 13434.
                ok = in.Ok() && raw == HistogramBytes(K, N) && in.Bytes(block, raw + raw / 100 + 1024);
                uint32_t* A0 = ok ? (histograms.Prepare(N), histograms.Worker(0)) : nullptr;
                if (A0 == nullptr) {
                    ok = false;
                    break;
                }
                sums.resize(static_cast<size_t>(raw / sizeof(uint32_t)));
                uLongf unpacked = static_cast<uLongf>(raw);
                // unpacked goes in as the buffer's capacity and comes back as the real size, which
                // must fill the buffer exactly.
                if (uncompress(reinterpret_cast<Bytef*>(sums.data()), &unpacked, block.data(),
                               static_cast<uLong>(block.size())) != Z_OK ||
                    unpacked != raw) {
                    ok = false;
                    break;
                }
                const size_t used = HistogramEntries(K, N);
                std::memcpy(A0, sums.data(), used * sizeof(uint32_t));
                // Undoes the packing of BeginBatch: the second half returns to its place behind
                // the full capacity of the first array.
                std::memcpy(A0 + histograms.ArrayEntries(), sums.data() + used, used * sizeof(uint32_t));
                // The sums of all workers now sit in worker 0's arrays, so the analysis is told of
                // a single worker.
                AnalyseBatch(geometry, histograms, K, N, 1, std::span<uint8_t>(buffers.vExposureBytes),
                             omv.vWindowMemory.data(), omv.levels, mode, reader->is180);
            } else if (have != 0) {
                ok = false;
                break;
            }
            const BatchDirectoryEntry entry = BeginBatchPart(omv.partFiles, span.first, span.end, N);
            for (uint32_t tile = 0; ok && tile < 6u * N * N; ++tile) {
                for (auto& stream : omv.partFiles.streams) {
                    if (!in.Bytes(block, TileStreamLimit())) {
                        ok = false;
                        break;
                    }
                    // Empty blocks add nothing, but the tile is still flushed below so that the
                    // tile count stays right.
                    if (!block.empty()) stream.Serialize(block.data(), block.size());
                }
                if (ok) FlushTileStreams(omv.partFiles, tile);
            }
            // Index first, corners second, as EndBatch wrote them.
            ok = ok && in.Bytes(index, uint64_t{kBatchFrames} * 6 * N * N * kTileFrameRecordBytes) &&
                 in.Bytes(corners, uint64_t{omv::kCornerBytesPerPointBatch} * (N + 1) * (N + 1));
            if (!ok) break;
            // Only the levels of the K frames in this batch are passed on; the buffer itself may
            // be larger.
            const size_t exposureBytes =
                std::min(buffers.vExposureBytes.size(), static_cast<size_t>(K) * omv::kExposureBytesPerTileFrame * N * N);
            EndBatchPart(omv.partFiles, entry, N, index, std::span<const uint8_t>(buffers.vExposureBytes.data(), exposureBytes),
                         corners);
            omv.iFramesDone = static_cast<int32_t>(span.end);
        }
        if (ok && in.U32() == kSnapshotTag) {
            // The length is read by hand instead of through Bytes so that the picture can be
            // copied in pieces of 1 MiB without being held in memory.
            const uint64_t size = in.U64();
            if (in.Ok() && size > 0 && size <= SnapshotLimit() && size <= in.Left()) {
                FileHandle snap(snapshotPath, FileMode::Write);
                std::vector<uint8_t> buffer(1 << 20);
                for (uint64_t left = size; left > 0 && ok;) {
                    const uint64_t part = std::min<uint64_t>(left, buffer.size());
                    ok = in.Read(buffer.data(), part) && snap.Write(buffer.data(), part);
                    left -= part;
                }
                ok = snap.Close() && ok;
                // Set only after the whole picture has been written and its file closed.
                if (ok) reader->bSnapshotTaken = true;
            } else if (size != 0) {
                // A length of zero is normal for a range without the snapshot frame; any other
                // length that failed the test above is an error.
                ok = false;
            }
        } else {
            ok = false;
        }
        // The checksum can only be judged after the batches have gone into the part files, which
        // is why the container is not finished until every file has passed.
        ok = ok && in.FooterMatches() && next > 0 && header.end == expected[next - 1].end;
        if (!ok) PostMessageText("第 %d 段的转化结果已损坏或不属于这个计划，不能合并！", static_cast<int>(task));
    }
    // Catches missing tasks at the end of the plan: each file may be sound and the batches still
    // not reach the last frame.
    ok = ok && next == expected.size() && !omv.bCancel;
    if (!ok) {
        // Nothing of the join stays: the target keeps what it held.
        if (!omv.bCancel) PostMessageText("合并失败，没有写入任何文件！");
        EndWithoutContainer(omv, output, false);
        return;
    }
    int num = 1, den = 1;
    VideoFrameRate(*reader, num, den);
    omv.iFramesDone = static_cast<int32_t>(order.frames);
    // Takes the place of EndWithoutContainer on the successful path, which would delete the part
    // files the container is made from.
    FinishVideoJob(omv, reader, readerR, output, num, den);
}

}  // namespace

// Cuts the video into consecutive batches without gaps. The same plan and frame count always give
// the same list, which lets the join check what the ranges encoded. Zero frames give an empty
// list.
std::vector<BatchSpan> PlanVideoBatches(const std::vector<KeyRange>& keyPlan, uint32_t frames) {
    auto startsRange = [&keyPlan](uint32_t n) {
        if (n == 0) return true;
        // A binary search, so keyPlan must be sorted by first frame.
        const auto it = std::lower_bound(keyPlan.begin(), keyPlan.end(), n,
                                         [](const KeyRange& range, uint32_t value) { return range.first < value; });
        return it != keyPlan.end() && it->first == n;
    };
    std::vector<BatchSpan> batches;
    for (uint32_t first = 0; first < frames;) {
        uint32_t end = first;
        for (;;) {
            ++end;
            if (end >= frames || end >= first + kBatchFrames) break;
            // A key frame ends the batch only from the fourth frame on, which avoids tiny batches.
            // For a batch starting at 10, a key frame at 13 is passed over, while one at 14 closes
            // the batch as 10 to 14, end excluded.
            if (end > first + 3 && startsRange(end)) break;
        }
        batches.push_back({first, end});
        first = end;
    }
    return batches;
}

// A third of the video, rounded up: 100 frames give 34 and 90 give 30. Range jobs use it both to
// take the picture and to decide whether their result must carry it.
uint32_t SnapshotFrame(uint32_t frames) { return frames <= 1 ? frames : (frames + 2) / 3; }

VideoJobSetup RangeJobSetup(const RangeJobOrder& order) {
    // The order is captured by value, since the returned function may run after the caller's order
    // is gone.
    return [order](SourceReader* main, SourceReader* right, int iSpeed, int iQuality, int iResolutionType,
                  const char* szDstFile) {
        OmvFile* omv = g_pOmvFile.load();
        if (omv == nullptr) return static_cast<int>(kNotInitialised);
        VideoJobBody body = ScanJobThread;
        if (order.kind == RangeJobKind::Range) body = RangeJobThread;
        if (order.kind == RangeJobKind::Join) body = JoinJobThread;
        {
            std::lock_guard<std::mutex> guard(State().mutex);
            // Stored before the thread starts, because the thread body copies it at its beginning.
            // The old scan result is dropped too, so that LastRangeScan cannot return one from an
            // earlier job.
            State().order = order;
            State().scan = RangeScanResult{};
        }
        return StartVideoJobWith(*omv, main, right, iSpeed, iQuality, iResolutionType, szDstFile, body,
                                 order.kind == RangeJobKind::Range);
    };
}

RangeScanResult LastRangeScan() {
    std::lock_guard<std::mutex> guard(State().mutex);
    return State().scan;
}

// Judges a result file without joining it: missing, damaged, made for another plan or done, tested
// in that order. detail is written only when the answer is not Done.
RangeResultState CheckRangeResult(const std::string& path, uint64_t planId, int taskIndex, uint32_t first,
                                  uint32_t end, bool bChecksum, std::string* detail) {
    auto say = [detail](RangeResultState state, const char* text) {
        if (detail != nullptr) *detail = text;
        return state;
    };
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::u8path(path), ec)) return say(RangeResultState::Missing, "no result");
    ResultReader in(path);
    if (!in.Opened()) return say(RangeResultState::Damaged, "cannot be read");
    ResultHeader header;
    if (!ReadHeader(in, header)) return say(RangeResultState::Damaged, "not a range result or cut short");
    if (header.planId != planId || header.taskIndex != static_cast<uint32_t>(taskIndex) || header.first != first ||
        header.end != end)
        return say(RangeResultState::Stale, "made for another plan");
    // Without the checksum, Done says only that the header fits; damage further on in the file
    // goes unnoticed.
    if (!bChecksum) return RangeResultState::Done;
    // The rest is hashed in pieces; its structure is the join's to check.
    std::vector<uint8_t> buffer(1 << 20);
    while (in.Ok() && in.Left() > 0) in.Read(buffer.data(), std::min<uint64_t>(in.Left(), buffer.size()));
    if (!in.FooterMatches()) return say(RangeResultState::Damaged, "checksum mismatch");
    return RangeResultState::Done;
}
