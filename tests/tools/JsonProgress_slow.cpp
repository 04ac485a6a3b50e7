// A whole `convert --json` of a generated 5760-wide source: every line on standard error is a
// JSON object, the stages come in the job's order with their counts and rates consistent, and
// the last line gives the real size of the container.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tools/JsonLines.h"

namespace {

using jsonlines::Object;
using jsonlines::Value;

// An absent key and a value of another kind both give false, so a null never passes for a number.
bool IsNumber(const Object& o, const std::string& key) {
    const auto it = o.find(key);
    return it != o.end() && it->second.kind == Value::Number;
}
// The key must be present and hold null: a field left out of the line fails the IsNull checks
// below.
bool IsNull(const Object& o, const std::string& key) {
    const auto it = o.find(key);
    return it != o.end() && it->second.kind == Value::Null;
}
// -1 marks a missing or non-numeric field; the checks on the result line expect 0 or more, so it
// fails them.
double Number(const Object& o, const std::string& key) { return IsNumber(o, key) ? o.at(key).number : -1; }
std::string Text(const Object& o, const std::string& key) {
    const auto it = o.find(key);
    return it != o.end() && it->second.kind == Value::String ? it->second.text : "";
}

TEST(JsonProgressEndToEnd, ConvertReportsStagesInOrderAndTheOutputSize) {
    testsupport::ScratchDir dir("cli_json_convert");
    const std::string source = dir.File("source.mkv");
    // Three frames at 30 a second last 0.1 s, and the sound is cut to the same length. The video
    // stage's total of 3 below rests on end_frame=3.
    ASSERT_TRUE(testsupport::RunFfmpeg(
        "-f lavfi -i 'testsrc2=size=5760x2880:rate=30' -f lavfi -i 'sine=frequency=440:sample_rate=48000' "
        "-filter_complex '[0:v]trim=end_frame=3[v];[1:a]aformat=channel_layouts=stereo,atrim=end=0.1[a]' "
        "-map '[v]' -map '[a]' -c:v mjpeg -q:v 3 -pix_fmt yuvj420p -c:a pcm_s16le '" + source + "'"));
    const std::string output = dir.File("out.omb");
    // The farm tests' CacheDir() names this folder too, so mapping tables may already be there; no
    // mapping line is demanded below.
    const std::string cache = (testsupport::SharedFixtureDir() / "mapping-cache").string();

    const auto run = jsonlines::RunTool({"convert", source, output, "--faces", "5", "--json", "--work-dir", cache},
                                        dir.Path().string());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");

    std::vector<Object> lines;
    for (const std::string& text : jsonlines::Lines(run.err)) {
        const auto object = jsonlines::Parse(text);
        ASSERT_TRUE(object.has_value()) << "not a JSON object: " << text;
        lines.push_back(*object);
    }
    ASSERT_FALSE(lines.empty());

    // The mapping tables are built inside the video stage, so the two may alternate.
    const std::map<std::string, int> rank = {{"starting", 0}, {"scanning", 1}, {"mapping", 2}, {"video", 2},
                                             {"audio", 3},    {"saving", 4}};
    const std::map<std::string, std::string> unit = {{"scanning", "frames"}, {"mapping", "tiles"},
                                                     {"video", "frames"},    {"audio", "packets"},
                                                     {"saving", "10000 bytes"}};
    int lastRank = -1;
    double lastElapsed = 0;
    std::map<std::string, int> seen;
    // Points into `lines`, which must not grow from here on.
    const Object* stageFirst = nullptr;  // first line of the current stage
    bool engineSuccessText = false;
    // Stops one short: the last line is the result, checked after the loop.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const Object& o = lines[i];
        const std::string event = Text(o, "event");
        if (event == "message") {
            // The text is Chinese for "successfully converted to OMV"; one message holding it is
            // enough.
            engineSuccessText |= Text(o, "text").find("成功转化成OMV") != std::string::npos;
            continue;
        }
        ASSERT_EQ(event, "progress") << "line " << i;
        const std::string stage = Text(o, "stage");
        SCOPED_TRACE("line " + std::to_string(i) + ", stage " + stage);
        // An unknown stage has to stop the test here, since rank.at would throw on it.
        ASSERT_TRUE(rank.count(stage));
        // Equal ranks pass, for repeated lines of one stage and for mapping and video taking
        // turns.
        EXPECT_GE(rank.at(stage), lastRank) << "stages out of order";
        lastRank = rank.at(stage);
        if (stage != "starting") { EXPECT_EQ(Text(o, "unit"), unit.at(stage)); }
        ++seen[stage];

        ASSERT_TRUE(IsNumber(o, "done") && IsNumber(o, "total") && IsNumber(o, "elapsed_s"));
        const double done = Number(o, "done"), total = Number(o, "total"), elapsed = Number(o, "elapsed_s");
        EXPECT_GE(done, 0);
        EXPECT_LE(done, total);
        EXPECT_GE(elapsed, lastElapsed);
        lastElapsed = elapsed;
        if (stage == "video") { EXPECT_EQ(total, 3); }

        // A return to video after a mapping line starts a new baseline, so that line again counts
        // as the first and must carry no rate.
        if (stageFirst == nullptr || Text(*stageFirst, "stage") != stage) stageFirst = &o;
        const bool firstOfStage = stageFirst == &o;
        // fps and remaining_s come from the count's rise since the stage's first line.
        if (stage != "video") {
            EXPECT_TRUE(IsNull(o, "fps"));
        } else if (firstOfStage) {
            EXPECT_TRUE(IsNull(o, "fps"));
        } else {
            ASSERT_TRUE(IsNumber(o, "fps"));
            const double fps = Number(o, "fps");
            // Each end of the span may be off by rounding, hence a tolerance that grows with fps.
            // With fps 2.00 over 1.0 s the rise must be 2 within 0.36. Shorter spans are not
            // compared, as rounding would weigh too much.
            const double span = elapsed - Number(*stageFirst, "elapsed_s");
            const double rise = done - Number(*stageFirst, "done");
            // Elapsed times are rounded to 0.1 s and fps to 0.01.
            if (span >= 1.0) { EXPECT_NEAR(fps * span, rise, fps * 0.15 + 0.01 * span + 0.05); }
            // The true rate lies within 0.005 of the printed one, and this condition keeps the
            // smaller divisor above zero. At 1 of 3 frames and fps 0.50, remaining_s must lie
            // between about 3.91 and 4.09. A printed 0.00 with some rise is left unchecked.
            if (fps > 0.005) {
                ASSERT_TRUE(IsNumber(o, "remaining_s"));
                EXPECT_GE(Number(o, "remaining_s"), (total - done) / (fps + 0.005) - 0.05);
                EXPECT_LE(Number(o, "remaining_s"), (total - done) / (fps - 0.005) + 0.05);
            } else if (rise == 0) {
                EXPECT_TRUE(IsNull(o, "remaining_s")) << "no rate yet";
            }
        }
        if (firstOfStage) { EXPECT_TRUE(IsNull(o, "remaining_s")); }
    }
    // A single video line would be the first of its stage, and the rate checks above would never
    // have run.
    EXPECT_GT(seen["video"], 1) << run.err;
    EXPECT_GT(seen["saving"], 0) << run.err;
    EXPECT_TRUE(engineSuccessText) << run.err;

    const Object& result = lines.back();
    EXPECT_EQ(Text(result, "event"), "result");
    EXPECT_EQ(Text(result, "status"), "succeeded");
    EXPECT_EQ(Number(result, "exit"), 0);
    EXPECT_EQ(Text(result, "output"), output);
    ASSERT_TRUE(IsNumber(result, "bytes"));
    // The assert above keeps the -1 of a missing field out of this cast to an unsigned type.
    EXPECT_EQ(static_cast<uintmax_t>(Number(result, "bytes")), std::filesystem::file_size(output));
    EXPECT_GE(Number(result, "elapsed_s"), lastElapsed);
    // A reason and a code go with refused or failed jobs, so success must leave both keys out
    // altogether.
    EXPECT_EQ(result.count("reason"), 0u);
    EXPECT_EQ(result.count("code"), 0u);
}

}  // namespace
