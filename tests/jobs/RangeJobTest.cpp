// The rules a split conversion shares with the video job (its batches and the snapshot frame),
// and the reading of range results that are missing, foreign or damaged.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "jobs/RangeJob.h"
#include "support/TestSupport.h"

namespace {

// Each case traces one cut. With ranges at 0, 50 and 90, a batch runs to 31 frames unless a range
// start ends it sooner: 31 to 50 is cut by the start at 50, counting begins again there for 50 to
// 81, and the start at 90 cuts the next. The cases with starts at 3 and 4 pin both sides of the
// shortest distance that still cuts.
TEST(RangeJob, BatchesFollowTheVideoJobsRule) {
    struct Case {
        const char* name;
        std::vector<KeyRange> keyPlan;
        uint32_t frames;
        std::vector<BatchSpan> batches;
    };
    const std::vector<Case> cases = {
        {"no key-frame ranges: batches of 31, the last of one frame", {}, 63, {{0, 31}, {31, 62}, {62, 63}}},
        {"ranges at 0, 50 and 90", {{0, 50}, {50, 90}, {90, 100}}, 100,
         {{0, 31}, {31, 50}, {50, 81}, {81, 90}, {90, 100}}},
        {"a range start 3 frames in does not end the batch", {{0, 3}, {3, 10}}, 10, {{0, 10}}},
        {"a range start 4 frames in does", {{0, 4}, {4, 10}}, 10, {{0, 4}, {4, 10}}},
        {"one frame", {}, 1, {{0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PlanVideoBatches(c.keyPlan, c.frames), c.batches);
    }
    // 63 frames give a third, 21. For 2 frames a third rounds down to 0, yet 1 is expected, so the
    // result has a floor of 1. With one frame, numbered 0, that floor names a frame that never
    // comes.
    EXPECT_EQ(SnapshotFrame(63), 21u);
    EXPECT_EQ(SnapshotFrame(2), 1u);
    EXPECT_EQ(SnapshotFrame(1), 1u);  // a single frame: no snapshot
}

TEST(RangeJob, ResultsThatAreMissingForeignOrDamagedAreNamedWithoutTrustingTheirCounts) {
    testsupport::ScratchDir dir("range_results");
    const std::string path = dir.File("task-0.range");
    // This has to run before the first write, while the path still names no file.
    EXPECT_EQ(CheckRangeResult(path, 1, 0, 0, 31, true), RangeResultState::Missing);

    // The temporary stream is closed at the end of the statement, so the bytes are on file before
    // the check opens it. Opening truncates, so no case sees the remains of a longer one.
    auto write = [&](const std::vector<uint8_t>& bytes) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    };
    // Appends the low byte first: 31 becomes 1F 00 00 00.
    auto u32 = [](std::vector<uint8_t>& b, uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    std::vector<uint8_t> header = {'O', 'M', 'V', 'R', 'A', 'N', 'G', 'E'};
    u32(header, 1);
    u32(header, 7), u32(header, 0);  // plan 7
    u32(header, 0), u32(header, 0), u32(header, 31), u32(header, 1), u32(header, 5);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t planId;
        RangeResultState state;
    };
    std::vector<uint8_t> footerless = header;
    std::vector<uint8_t> withFooter = header;
    u32(withFooter, 0x21444E45), u32(withFooter, 0), u32(withFooter, 0);
    std::vector<uint8_t> hugeBatches = header;
    // The plan ends at byte 20, and the batch count is the fourth number after it, at bytes 32 to
    // 35. Setting its first and last bytes gives 0xFF0000FF, far above the 31 frames.
    hugeBatches[8 + 4 + 8 + 12] = 0xFF, hugeBatches[8 + 4 + 8 + 15] = 0xFF;  // 4 billion batches
    u32(hugeBatches, 0), u32(hugeBatches, 0), u32(hugeBatches, 0);
    // The same bytes are Stale for plan 8 but Damaged for plan 7, so the plan is judged before the
    // checksum.
    const std::vector<Case> cases = {
        {"empty", {}, 7, RangeResultState::Damaged},
        {"not a result", std::vector<uint8_t>(200, 'x'), 7, RangeResultState::Damaged},
        {"cut short", footerless, 7, RangeResultState::Damaged},
        {"of another plan", withFooter, 8, RangeResultState::Stale},
        {"checksum wrong", withFooter, 7, RangeResultState::Damaged},
        {"more batches than frames", hugeBatches, 7, RangeResultState::Damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.bytes);
        // A fresh string per case, so text found in it comes from this call.
        std::string detail;
        EXPECT_EQ(CheckRangeResult(path, c.planId, 0, 0, 31, true, &detail), c.state);
        EXPECT_FALSE(detail.empty());
    }
}

}  // namespace
