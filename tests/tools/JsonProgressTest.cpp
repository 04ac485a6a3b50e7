// `convert --json` and `push --json` when the job is refused or fails: standard error holds
// only JSON lines, the last one the result with the exit status and the reason, and names with
// quotes, backslashes, control characters, UTF-8 and stray bytes come back intact.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tools/JsonLines.h"

namespace {

using jsonlines::Object;
using jsonlines::Value;

// Every line of standard error as an object; the test fails on a line that is not one.
std::vector<Object> ParseAll(const std::string& err) {
    std::vector<Object> objects;
    for (const std::string& line : jsonlines::Lines(err)) {
        const auto object = jsonlines::Parse(line);
        EXPECT_TRUE(object.has_value()) << "not a JSON object: " << line;
        if (object) objects.push_back(*object);
    }
    return objects;
}

std::string Text(const Object& o, const std::string& key) {
    const auto it = o.find(key);
    return it != o.end() && it->second.kind == Value::String ? it->second.text : "<missing " + key + ">";
}

// The lines before the last are progress, messages or the cancel notice; the last is the one
// result line, whose fields are checked against `status`, `exit` and `output`. Returns it.
Object ExpectEndsWithResult(const std::vector<Object>& objects, const std::string& status, int exit,
                            const std::string& output) {
    if (objects.empty()) {
        ADD_FAILURE() << "no JSON line";
        return {};
    }
    for (size_t i = 0; i + 1 < objects.size(); ++i) {
        const std::string event = Text(objects[i], "event");
        EXPECT_TRUE(event == "progress" || event == "message" || event == "cancelling") << event;
    }
    const Object& result = objects.back();
    EXPECT_EQ(Text(result, "event"), "result");
    EXPECT_EQ(Text(result, "status"), status);
    EXPECT_EQ(Text(result, "output"), output);
    const auto exitField = result.find("exit");
    EXPECT_TRUE(exitField != result.end() && exitField->second.kind == Value::Number && exitField->second.number == exit);
    EXPECT_EQ(result.count("bytes"), 0u) << "bytes only on success";
    const auto elapsed = result.find("elapsed_s");
    EXPECT_TRUE(elapsed != result.end() && elapsed->second.kind == Value::Number && elapsed->second.number >= 0);
    return result;
}

TEST(JsonProgress, ReaderRejectsWhatJsonForbids) {
    // The checks below lean on the reader being strict; a lenient one would let unescaped
    // text through.
    EXPECT_TRUE(jsonlines::Parse(R"({"a":"x\"\\\u0001\ud83d\ude00","b":-1.5e3,"c":null,"d":true})"));
    EXPECT_EQ(Text(*jsonlines::Parse(R"({"a":"q\"b\\c\u0009\u00e9"})"), "a"), "q\"b\\c\t\xc3\xa9");
    for (const std::string& bad : {std::string("{\"a\":\"x\ty\"}"), std::string("{\"a\":\"\xff\"}"),
                                  std::string("{\"a\":\"\xc0\xaf\"}"), std::string("{\"a\":\"\xed\xa0\x80\"}"),
                                  std::string("{\"a\":\"\xe4\xb8\"}"), std::string("{\"a\":\"x\\q\"}"),
                                  std::string("{\"a\":01}"), std::string("{\"a\":1,\"a\":2}"),
                                  std::string("{\"a\":1} x"), std::string("{\"a\":\"x}")})
        EXPECT_FALSE(jsonlines::Parse(bad)) << bad;
}

TEST(JsonProgress, RefusalsAndFailuresEndWithOneResultLine) {
    testsupport::ScratchDir dir("cli_json");
    const std::string work = dir.File("cache");
    const std::string output = dir.File("out.omb");

    // A missing source: the engine's refusal 4, its message as a line, and the English reason.
    auto run = jsonlines::RunTool({"convert", dir.File("none.mp4"), output, "--json", "--work-dir", work}, dir.Path().string());
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_EQ(run.out, "");
    auto objects = ParseAll(run.err);
    Object result = ExpectEndsWithResult(objects, "refused", 4, output);
    EXPECT_EQ(Text(result, "reason"), "source file not found: " + dir.File("none.mp4"));
    ASSERT_TRUE(result.count("code"));
    EXPECT_EQ(result["code"].number, 4);
    bool engineMessage = false;
    for (const Object& o : objects)
        engineMessage |= Text(o, "event") == "message" && Text(o, "text").find("源视频文件读取失败") != std::string::npos;
    EXPECT_TRUE(engineMessage) << run.err;
    // UTF-8 is written as it is, not as \u escapes.
    EXPECT_NE(run.err.find("源视频文件读取失败"), std::string::npos);

    // push: the engine refuses the suffix (1); an input without a whole picture fails the
    // accepted job (10) after its progress lines.
    run = jsonlines::RunTool({"push", dir.File("out.mp4"), "--size", "64x32", "--format", "rgb24", "--json",
                              "--work-dir", work},
                             dir.Path().string());
    EXPECT_EQ(run.status, 1) << run.err;
    result = ExpectEndsWithResult(ParseAll(run.err), "refused", 1, dir.File("out.mp4"));
    EXPECT_EQ(result["code"].number, 1);
    EXPECT_EQ(Text(result, "reason"), "bad output name, or its folder is missing or cannot be written");

    run = jsonlines::RunTool({"push", output, "--size", "64x32", "--format", "rgb24", "--stereo", "--faces", "4",
                              "--json", "--work-dir", work},
                             dir.Path().string());
    EXPECT_EQ(run.status, 10) << run.err;
    EXPECT_EQ(run.out, "");
    result = ExpectEndsWithResult(ParseAll(run.err), "failed", 10, output);
    EXPECT_EQ(result.count("code"), 0u) << "a code only for the engine's refusals";
    EXPECT_EQ(Text(result, "reason"), "no whole picture on the input (6144 bytes each)");

    // Usage errors come before any job and stay plain text.
    run = jsonlines::RunTool({"convert", dir.File("none.mp4"), output, "--json", "--speed", "9"}, dir.Path().string());
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.err, "convertomv: --speed takes a whole number from 0 to 4\nTry 'convertomv --help'.\n");
}

TEST(JsonProgress, NamesComeBackByteForByte) {
    testsupport::ScratchDir dir("cli_json_names");
    // Quotes, backslash, tab, line feed, U+0001, DEL, two-, three- and four-byte UTF-8; then
    // bytes that are not UTF-8 (a stray byte, an overlong form, a surrogate, a cut sequence),
    // each of which comes back as U+FFFD.
    const std::string plain = "a\"b\\c\td\ne\x01\x7f \xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
    const std::string broken = "\xff|\xc0\xaf|\xed\xa0\x80|\xe4\xb8";
    const std::string fffd = "\xef\xbf\xbd";
    const std::string source = dir.File(plain + broken + ".mp4");
    const std::string sourceBack = dir.File(plain + fffd + "|" + fffd + fffd + "|" + fffd + fffd + fffd + "|" + fffd + fffd + ".mp4");
    const std::string output = dir.File(plain + ".omb");

    const auto run = jsonlines::RunTool({"convert", source, output, "--json", "--work-dir", dir.File("cache")}, dir.Path().string());
    EXPECT_EQ(run.status, 4) << run.err;
    const Object result = ExpectEndsWithResult(ParseAll(run.err), "refused", 4, output);
    EXPECT_EQ(Text(result, "reason"), "source file not found: " + sourceBack);
}

}  // namespace
