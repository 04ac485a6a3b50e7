// Range jobs: one video conversion split into ranges of whole batches that separate processes
// (on one machine or on the nodes of a cluster) convert, and a join that turns their results
// into the container the ordinary job would have written, byte for byte.
//
// What crosses a batch border in the ordinary job is carried as follows:
//  - the key-frame plan: every range job scans the source again and must find the plan's;
//  - the uniform-levels flag a segment keeps from its first frame: a range starting inside a
//    segment renders that segment's first frame once before its own frames;
//  - the exposure window memory and batch levels: a range stores each batch's merged exposure
//    histograms (compressed), and the join runs the batch analysis over them in frame order.
// Tile streams, index records and corner levels depend on their batch alone and are stored as
// they are; the join writes the part files, the sound, the container and its preview.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jobs/JobAdmission.h"
#include "source/SourceReader.h"

// Frames [first, end) that the job renders and hands to the encoders together.
struct BatchSpan {
    uint32_t first = 0;
    uint32_t end = 0;
    bool operator==(const BatchSpan&) const = default;
};

// The batches of the video job over `frames` frames with the key-frame plan `keyPlan`: at most
// 31 frames, ended early by a range start of the plan more than 3 frames into the batch.
std::vector<BatchSpan> PlanVideoBatches(const std::vector<KeyRange>& keyPlan, uint32_t frames);

// The frame whose picture the job keeps for the preview: the first f with 3 f >= frames; none
// (frames or more) when the video is a single frame.
uint32_t SnapshotFrame(uint32_t frames);

enum class RangeJobKind {
    Scan,   // the checks of the job and the scan: frame count and key-frame plan
    Range,  // renders and encodes some batches into a result file
    Join,   // the container from every range's result
};

struct RangeJobOrder {
    RangeJobKind kind = RangeJobKind::Scan;
    // Identifies the plan the results belong to.
    uint64_t planId = 0;
    // Range and Join: what the scan of the source must find again.
    uint32_t frames = 0;
    std::vector<KeyRange> keyPlan;
    // Range: the range's number, its batches (consecutive) and the result file it leaves,
    // written under a temporary name (resultPath + ".part") and renamed when complete.
    int taskIndex = 0;
    std::vector<BatchSpan> batches;
    std::string resultPath;
    // Join: every range's result file in frame order.
    std::vector<std::string> resultPaths;
};

// What the last Scan job found.
struct RangeScanResult {
    bool bValid = false;
    uint32_t frames = 0;
    std::vector<KeyRange> keyPlan;
    int32_t N = 0;
};

// The setup to hand RunVideoExport: the same checks, output lock and reader settings as the
// ordinary job, then the job thread of `order` instead of the ordinary one. Output name of a
// Range job: a name of its own in the plan's folder (it locks it; nothing is written there).
VideoJobSetup RangeJobSetup(const RangeJobOrder& order);
RangeScanResult LastRangeScan();

enum class RangeResultState {
    Done,     // complete and intact, of this plan and range
    Missing,  // no result file
    Stale,    // of another plan, range or frames
    Damaged,  // cut short, malformed or a checksum mismatch
};

// Checks a range's result file (its whole checksum with bChecksum). `detail` gets a short
// English reason for anything but Done.
RangeResultState CheckRangeResult(const std::string& path, uint64_t planId, int taskIndex, uint32_t first,
                                  uint32_t end, bool bChecksum, std::string* detail = nullptr);
