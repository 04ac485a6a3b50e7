/*
 * Runs subtitle bytes through the path from file to stored part and compares the entries that come
 * out, each a start and end time in milliseconds with UTF-16 text. The helpers write a scratch
 * file, ask for its encoding and hand that answer to the parse. Trimming and dropping empty texts
 * is a separate later step, CleanSubtitleList, which a test calls itself when it compares cleaned
 * texts. Other tests feed damaged, oversized and endless inputs, cancel a job, and check the bytes
 * of the written part.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <sys/stat.h>
#include <string>
#include <vector>

#include "container/SubtitleParser.h"
#include "frame/ByteStreams.h"
#include "frame/JobStatus.h"
#include "support/TestSupport.h"

namespace {

using Entries = std::vector<SubtitleEntry>;

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Passes null for the job, so no cancel flag is involved, and returns the list uncleaned. A file
// that cannot be read shows up as an empty list, since no status is looked at.
Entries Parse(const std::string& path) {
    Entries list;
    ParseSubtitleFile(path.c_str(), list, nullptr, DetectSubtitleEncoding(path.c_str()));
    return list;
}

Entries ParseText(testsupport::ScratchDir& dir, const std::string& bytes) {
    const std::string path = dir.File("cues.srt");
    WriteBytes(path, bytes);
    return Parse(path);
}

// UTF-16 of ASCII or Chinese text given as UTF-8, in either byte order.
std::string Utf16Bytes(const std::u16string& text, bool bigEndian) {
    // Adds no signature; callers put one in front. U+4F60 becomes 60 4F, or 4F 60 when bigEndian
    // is set, and lone surrogates pass through as they are.
    std::string out;
    for (char16_t u : text) {
        const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

// The name becomes both the scratch folder's suffix and the test's name, so it must be unique and
// made of letters, digits or underscores. The expected entries are those after cleaning.
struct CueCase {
    const char* name;
    std::string text;
    Entries expected;
};

class CueTable : public ::testing::TestWithParam<CueCase> {};

TEST_P(CueTable, GivesTheExpectedEntries) {
    testsupport::ScratchDir dir(std::string("cue_") + GetParam().name);
    Entries list = ParseText(dir, GetParam().text);
    CleanSubtitleList(list);
    EXPECT_EQ(list, GetParam().expected);
}

// An index line counts when it equals the number of cues so far or one more: 0 or 1 at the start,
// and 1 again after a cue whose timing failed. Fields are capped at 100 hours, 60 minutes, 60
// seconds and 1000 milliseconds, so 01:75:10,020 gives 3600000 + 3600000 + 10020 = 7210020. An end
// before its start is kept. NulInText passes its length, 38, because the string would otherwise
// stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    SubtitleParser, CueTable,
    ::testing::Values(
        CueCase{"IndexOne", "1\n00:00:01,000 --> 00:00:02,500\nHello\n", {{1000, 2500, u"Hello"}}},
        CueCase{"IndexZero", "0\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\n", {{1000, 2500, u"Hello"}}},
        // After two cues only 2 or 3 continue the count: 5 and 9 are skipped until 3 comes.
        CueCase{"SkippedNumbers",
                "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n\n"
                "5\n00:00:05,000 --> 00:00:06,000\nC\n\n9\n00:00:07,000 --> 00:00:08,000\nD\n\n"
                "3\n00:00:09,000 --> 00:00:10,000\nE\n",
                {{1000, 2000, u"A"}, {3000, 4000, u"B"}, {9000, 10000, u"E"}}},
        CueCase{"ClampedMinutes", "1\n01:75:10,020 --> 02:00:00,000\nX\n", {{7210020, 7200000, u"X"}}},
        CueCase{"ClampedEveryField", "1\n200:99:99,5000 --> 0:0:0,0\nX\n", {{100u * 3600000 + 3600000 + 60000 + 1000, 0, u"X"}}},
        CueCase{"MissingComma", "1\n00:00:01 --> 00:00:02\nLost\n\n1\n00:00:03,000 --> 00:00:04,000\nKept\n",
                {{3000, 4000, u"Kept"}}},
        // The second text line comes back as an index line and is not a number: skipped.
        CueCase{"TwoLineCue", "1\n00:00:01,000 --> 00:00:02,000\nFirst line\nSecond line\n\n2\n00:00:03,000 --> 00:00:04,000\nNext\n",
                {{1000, 2000, u"First line"}, {3000, 4000, u"Next"}}},
        // Blank lines never come back as lines, so a text line of spaces lets the next line be
        // the text; the rest of that cue is then skipped.
        CueCase{"SpacesOnlyTextLine", "1\n00:00:01,000 --> 00:00:02,000\n \t \n2\n00:00:03,000 --> 00:00:04,000\n  Kept  \n",
                {{1000, 2000, u"2"}}},
        CueCase{"BlankLinesAndIndentation", "\n\n  1  \n\n\n 00:00:01,000 --> 00:00:02,000 \n\n\tHi\t\n", {{1000, 2000, u"Hi"}}},
        CueCase{"CueWithoutText", "1\n00:00:01,000 --> 00:00:02,000\n", {}},
        CueCase{"TimingLineTooLong", "1\n00:00:01,000 --> 00:00:02,000" + std::string(1100, 'x') + "\nT\n", {}},
        CueCase{"NegativeWraps", "1\n00:00:-1,000 --> 00:00:01,000\nN\n", {{static_cast<uint32_t>(-1000), 1000, u"N"}}},
        // The text ends at a NUL as a C string would.
        CueCase{"NulInText", std::string("1\n00:00:01,000 --> 00:00:02,000\nAB\0CD\n", 38), {{1000, 2000, u"AB"}}},
        CueCase{"OnlyNul", std::string(64, '\0'), {}},
        CueCase{"Empty", "", {}}),
    [](const ::testing::TestParamInfo<CueCase>& info) { return std::string(info.param.name); });

TEST(SubtitleParser, CleaningTrimsTextsAndRemovesThoseLeftEmpty) {
    // Space, tab, CR and LF are trimmed, but the ideographic space U+3000 counts as text, so that
    // entry stays. The survivors keep their times and order.
    Entries list = {{1, 2, u" \t "}, {3, 4, u"\r\n  kept \t"}, {5, 6, u""}, {7, 8, u"\u3000"}};
    CleanSubtitleList(list);
    EXPECT_EQ(list, (Entries{{3, 4, u"kept"}, {7, 8, u"\u3000"}}));
}

TEST(SubtitleParser, FourEncodingsOfTheSameCuesGiveEqualEntries) {
    testsupport::ScratchDir dir("subtitle_encodings");
    const std::u16string text = u"1\r\n00:00:01,000 --> 00:00:02,500\r\n你好，世界\r\n\r\n2\r\n00:01:00,000 --> 00:01:02,000\r\nSecond 字幕\r\n";
    const Entries expected = {{1000, 2500, u"你好，世界"}, {60000, 62000, u"Second 字幕"}};

    const std::string utf8 =
        "1\r\n00:00:01,000 --> 00:00:02,500\r\n\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96\xe7\x95\x8c\r\n\r\n"
        "2\r\n00:01:00,000 --> 00:01:02,000\r\nSecond \xe5\xad\x97\xe5\xb9\x95\r\n";
    const std::string gbk =
        "1\r\n00:00:01,000 --> 00:00:02,500\r\n\xc4\xe3\xba\xc3\xa3\xac\xca\xc0\xbd\xe7\r\n\r\n"
        "2\r\n00:01:00,000 --> 00:01:02,000\r\nSecond \xd7\xd6\xc4\xbb\r\n";
    const struct {
        const char* name;
        std::string bytes;
        SubtitleEncoding encoding;
    } files[] = {
        {"utf8bom.srt", "\xef\xbb\xbf" + utf8, SubtitleEncoding::Utf8},
        {"utf8.srt", utf8, SubtitleEncoding::Ansi},
        {"utf16le.srt", "\xff\xfe" + Utf16Bytes(text, false), SubtitleEncoding::Utf16Le},
        {"utf16be.srt", "\xfe\xff" + Utf16Bytes(text, true), SubtitleEncoding::Utf16Be},
        {"gbk.srt", gbk, SubtitleEncoding::Ansi},
    };
    // Detection goes by the signature, so the plain UTF-8 file and the GBK file are both reported
    // as Ansi. The parse must then tell them apart by content to give equal entries.
    for (const auto& file : files) {
        const std::string path = dir.File(file.name);
        WriteBytes(path, file.bytes);
        EXPECT_EQ(DetectSubtitleEncoding(path.c_str()), file.encoding) << file.name;
        Entries list = Parse(path);
        CleanSubtitleList(list);
        EXPECT_EQ(list, expected) << file.name;
    }
}

// Files that must give fewer or no entries, quickly and without a crash.
TEST(SubtitleParser, HostileFilesGiveFewerEntriesAndEndQuickly) {
    testsupport::ScratchDir dir("subtitle_hostile");
    const std::string cue = "1\n00:00:01,000 --> 00:00:02,000\nOK\n";
    const auto start = std::chrono::steady_clock::now();

    EXPECT_TRUE(Parse(dir.File("missing.srt")).empty());
    EXPECT_TRUE(Parse(dir.Path().string()).empty()) << "a folder";
    EXPECT_TRUE(Parse(std::string(5000, 'a')).empty()) << "a path too long";

    // 100 blocks of 1 MiB form one line of digits, which could pass for an index but for its
    // length. The inner scope closes the stream before the parse.
    const std::string huge = dir.File("no_line_end.srt");
    {
        std::ofstream out(huge, std::ios::binary);
        const std::string block(1 << 20, '7');
        for (int i = 0; i < 100; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    EXPECT_TRUE(Parse(huge).empty());

    // A line just under the limit is a line; a line at the limit ends the file there.
    const std::string below(kSubtitleLineLimit - 100, 'x');
    EXPECT_EQ(ParseText(dir, "1\n00:00:01,000 --> 00:00:02,000\n" + below + "\n2\n00:00:03,000 --> 00:00:04,000\nB\n").size(), 2u);
    EXPECT_EQ(ParseText(dir, cue + std::string(kSubtitleLineLimit, 'y') + "\n2\n00:00:03,000 --> 00:00:04,000\nB\n").size(), 1u);

    // Invalid UTF-8 after a signature still gives the cue, with replacement characters.
    const Entries badUtf8 = ParseText(dir, "\xef\xbb\xbf" "1\n00:00:01,000 --> 00:00:02,000\n\xff\xfe\xc0\x80!\n");
    ASSERT_EQ(badUtf8.size(), 1u);
    EXPECT_EQ(badUtf8[0].text, u"\uFFFD\uFFFD\uFFFD\uFFFD!");
    // Neither UTF-8 nor GBK: the text does not convert and the cue is cleaned away.
    Entries notGbk = ParseText(dir, "1\n00:00:01,000 --> 00:00:02,000\n\x81\x20\xff\n");
    CleanSubtitleList(notGbk);
    EXPECT_TRUE(notGbk.empty());

    // UTF-16 with lone surrogates and an odd last byte is taken as it stands.
    const Entries badUtf16 = ParseText(
        dir, "\xff\xfe" + Utf16Bytes(u"1\n00:00:01,000 --> 00:00:02,000\nA", false) + std::string("\x00\xd8\x0a\x00\x41", 5));
    ASSERT_EQ(badUtf16.size(), 1u);
    EXPECT_EQ(badUtf16[0].text, std::u16string(u"A\xD800"));

    EXPECT_TRUE(ParseText(dir, "\xef\xbb\xbf").empty());
    EXPECT_TRUE(ParseText(dir, "\xff\xfe").empty());
    EXPECT_TRUE(ParseText(dir, "\xfe\xff\x00").empty());
    EXPECT_TRUE(ParseText(dir, std::string(1 << 20, '\n') + std::string(1 << 20, ' ')).empty());

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 30.0);
}

TEST(SubtitleParser, EndlessInputsAndACancelEndTheParse) {
    testsupport::ScratchDir dir("subtitle_endless");
    // A device or FIFO has no end (and a FIFO without a writer would block the open): neither is
    // read at all.
    const std::string fifo = dir.File("pipe.srt");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Detection falls back to Ansi for these. A parse that did open one could hang the test
    // instead of failing it.
    for (const std::string& name : {std::string("/dev/zero"), std::string("/dev/urandom"), fifo}) {
        EXPECT_EQ(DetectSubtitleEncoding(name.c_str()), SubtitleEncoding::Ansi) << name;
        EXPECT_TRUE(Parse(name).empty()) << name;
    }
    // A cancelled job reads no further.
    const std::string cues = dir.File("cues.srt");
    WriteBytes(cues, "1\n00:00:01,000 --> 00:00:02,000\nA\n2\n00:00:03,000 --> 00:00:04,000\nB\n");
    // The flag is set before the parse begins. Both calls share the list, which the first leaves
    // empty, so the count of 2 comes from the second alone.
    JobStatus job;
    job.bCancel = true;
    Entries list;
    ParseSubtitleFile(cues.c_str(), list, &job, SubtitleEncoding::Ansi);
    EXPECT_TRUE(list.empty());
    job.bCancel = false;
    ParseSubtitleFile(cues.c_str(), list, &job, SubtitleEncoding::Ansi);
    EXPECT_EQ(list.size(), 2u);
}

// The part starts with the two counts, then holds the first list's entries followed by the
// second's. Each entry has its start at +0, its unit count at +8 and its text at +12, with no
// padding between entries.
TEST(SubtitleParser, PartHoldsBothListsWithTextsCutTo4096Units) {
    const Entries first = {{1, 2, u"ab"}, {3, 4, std::u16string(5000, u'z')}};
    const Entries second = {{5, 6, u"字"}};
    bsMemWrite out;
    WriteSubtitlePart(out, first, second);
    const std::vector<uint8_t>& b = out.Buffer();
    auto u32 = [&](size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24; };
    EXPECT_EQ(u32(0), 2u);
    EXPECT_EQ(u32(4), 1u);
    EXPECT_EQ(u32(8), 1u);
    EXPECT_EQ(u32(16), 2u);
    EXPECT_EQ(b[20], 'a');
    const size_t second0 = 24;
    EXPECT_EQ(u32(second0 + 8), 4096u);
    // 24 + 12 + 8192 = 8228. The last entry then ends at 8242, and the part is padded to 8248.
    const size_t third = second0 + 12 + 2 * 4096;
    EXPECT_EQ(u32(third), 5u);
    EXPECT_EQ(u32(third + 8), 1u);
    EXPECT_EQ(b[third + 12] | b[third + 13] << 8, 0x5B57);
    EXPECT_EQ(b.size(), (third + 14 + 7) / 8 * 8);

    bsMemWrite empty;
    WriteSubtitlePart(empty, {}, {});
    // Two zero counts, already a multiple of 8, so no padding follows.
    EXPECT_EQ(empty.Buffer(), std::vector<uint8_t>(8, 0));
}

}  // namespace
