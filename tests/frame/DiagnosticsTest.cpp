// Diagnostics: FFmpeg's log and the engine's own English error texts reach the diagnostic
// sink, never the host's console.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "ConvertOmvLib.h"
#include "frame/Diagnostics.h"
#include "support/TestSupport.h"

namespace {

// Guards g_lines, since FFmpeg may log from several threads.
std::mutex g_mutex;
std::vector<std::string> g_lines;

void Record(const char* text) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_lines.emplace_back(text);
}

// Hands over the collected lines and leaves the list empty, so each call returns only what came
// since the last one.
std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(g_mutex);
    return std::exchange(g_lines, {});
}

// Something FFmpeg logs about: its name becomes the prefix of the line.
struct LogSubject {
    // av_log reads the start of its context as a pointer to an AVClass, so this has to stay the
    // first field.
    const AVClass* pClass;
};
const AVClass kSubjectClass = {"probe", av_default_item_name, nullptr, LIBAVUTIL_VERSION_INT};

class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(InitConvertOMV(0, &testsupport::CallbackRecorder::OnMessage, nullptr));
        // Drops lines from start-up, so the tests count only their own.
        Take();
    }
    void TearDown() override {
        // The sink goes first, so nothing logged during shut-down reaches g_lines.
        SetDiagnosticSink(nullptr);
        UnInitConvertOMV();
    }
};

TEST_F(Diagnostics, FfmpegWarningsAndErrorsReachTheSinkAndNothingElse) {
    LogSubject subject{&kSubjectClass};
    struct Case { int level; bool kept; };
    const Case cases[] = {{AV_LOG_PANIC, true},  {AV_LOG_FATAL, true},   {AV_LOG_ERROR, true},
                          {AV_LOG_WARNING, true}, {AV_LOG_INFO, false}, {AV_LOG_VERBOSE, false},
                          {AV_LOG_DEBUG, false}};
    for (bool withSink : {false, true}) {
        SetDiagnosticSink(withSink ? Record : nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "level " << c.level << (withSink ? " with sink" : " without sink"));
            testing::internal::CaptureStderr();
            av_log(&subject, c.level, "decoder says %d\n", c.level);
            av_log(nullptr, c.level, "bare %s\n", "text");
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            const std::vector<std::string> lines = Take();
            // Without a sink, or for levels less severe than a warning, both lines vanish.
            if (!withSink || !c.kept) {
                EXPECT_TRUE(lines.empty());
                continue;
            }
            ASSERT_EQ(lines.size(), 2u);
            // The context's address can differ between runs, so only the text around it is
            // compared. A null context gives no prefix, and the closing line feed is removed.
            EXPECT_EQ(lines[0].rfind("[probe @ ", 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find("] decoder says " + std::to_string(c.level)), std::string::npos) << lines[0];
            EXPECT_EQ(lines[1], "bare text");
        }
    }
}

}  // namespace
