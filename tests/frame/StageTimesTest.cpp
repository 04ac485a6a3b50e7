// The per-stage processor times: what the counters add up, and the file a job writes when
// CONVERTOMV_STAGE_TIMES asks for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "frame/StageTimes.h"
#include "support/TestSupport.h"

namespace {

std::map<std::string, double> ReadFigures(const std::string& path) {
    std::map<std::string, double> figures;
    std::ifstream in(path);
    std::string name;
    double seconds = 0;
    while (in >> name >> seconds) figures[name] = seconds;
    return figures;
}

TEST(StageTimes, CountsPerStageAndWritesTheFiguresWhenAsked) {
    testsupport::ScratchDir dir("stage_times");
    const std::string path = dir.File("stages.txt");
    ResetStageTimes();
    AddStageTime(Stage::Encoding, 2'500'000'000);
    AddStageTime(Stage::Encoding, 250'000'000);
    {
        // A timer on this thread counts the thread's own processor time.
        const StageTimer timer(Stage::Sampling);
        volatile uint64_t sink = 0;
        for (uint64_t k = 0; k < 20'000'000; ++k) sink = sink + k;
    }
    EXPECT_EQ(StageTimeNs(Stage::Encoding), 2'750'000'000u);
    EXPECT_GT(StageTimeNs(Stage::Sampling), 0u);
    EXPECT_EQ(StageTimeNs(Stage::Decoding), 0u);

    // Not asked: nothing written.
    unsetenv("CONVERTOMV_STAGE_TIMES");
    EXPECT_TRUE(WriteStageTimesIfAsked());
    EXPECT_FALSE(std::filesystem::exists(path));

    setenv("CONVERTOMV_STAGE_TIMES", path.c_str(), 1);
    ASSERT_TRUE(WriteStageTimesIfAsked());
    const std::map<std::string, double> figures = ReadFigures(path);
    for (const char* name : {"sampling", "exposure", "tone_mapping", "encoding", "decoding", "other", "total"})
        EXPECT_EQ(figures.count(name), 1u) << name;
    EXPECT_DOUBLE_EQ(figures.at("encoding"), 2.75);
    EXPECT_GT(figures.at("sampling"), 0.0);
    // The total is every stage plus what no stage counted.
    double sum = 0;
    for (const auto& [name, seconds] : figures)
        if (name != "total") sum += seconds;
    EXPECT_NEAR(figures.at("total"), sum, 0.01);

    // A file that cannot be written is reported.
    setenv("CONVERTOMV_STAGE_TIMES", dir.File("missing/stages.txt").c_str(), 1);
    EXPECT_FALSE(WriteStageTimesIfAsked());
    unsetenv("CONVERTOMV_STAGE_TIMES");
}

}  // namespace
