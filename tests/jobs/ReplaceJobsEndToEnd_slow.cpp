// The audio and subtitle replacement jobs on a real container, through the exports: each result
// read back with the checked reader, its sound decoded with FFmpeg and compared with the
// source signal, and the old container checked byte for byte wherever it must survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "ConvertOmvLib.h"
#include "container/ContainerReader.h"
#include "frame/EngineGlobals.h"
#include "frame/FfmpegPtr.h"
#include "jobs/EndToEndChecks.h"
#include "jobs/OmvFile.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CallbackRecorder;
using testsupport::RunFfmpeg;
using testsupport::ScratchDir;
using Bytes = std::vector<uint8_t>;

// These texts carry no newline; MessageSeen adds the one that posted messages end with.
const char* const kCancelled = "成功中断了OMV文件的转化！";
const char* const kDamaged = "OMV文件无法打开、不是OMB文件或者已经损坏，原来的OMV文件没有改动！";
const char* const kSaveFailed = "保存OMV文件失败，请检查磁盘空间或文件权限！原来的OMV文件没有改动！";

constexpr int kFrames = 4;  // at 30 frames per second
// 4 / 30 is about 0.133 seconds. The replacement sounds in these tests last longer, so a missing
// cut shows in the frame count.
constexpr double kVideoSeconds = kFrames / 30.0;

// Makes one shell word of a path or filter. The text must hold no single quote, which would end
// the word early.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// A file that cannot be opened gives an empty result, not a failure.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A container of four 5760 x 2880 frames with a stereo 440 Hz tone, converted once per build
// tree with the shared mapping cache.
// Made once per build tree. Test processes running side by side may both make it: each works
// under names of its own and renames the finished container into place, so none sees a half-made
// file or is refused as a second job for the same output.
std::string BaseContainer() {
    const fs::path dir = testsupport::SharedFixtureDir();
    const std::string output = (dir / "replace-base.omb").string();
    // Existence alone is enough to reuse the file, because the final name only ever appears
    // through the rename of a finished conversion.
    if (fs::exists(output)) return output;
    const std::string own = std::to_string(std::random_device{}());
    const std::string source = (dir / ("replace-base-" + own + ".mkv")).string();
    EXPECT_TRUE(RunFfmpeg("-f lavfi -i 'testsrc2=size=5760x2880:rate=30' -f lavfi -i 'sine=frequency=440:sample_rate=48000' "
                          "-filter_complex '[0:v]trim=end_frame=" + std::to_string(kFrames) +
                          "[v];[1:a]aformat=channel_layouts=stereo,atrim=end=" + std::to_string(kVideoSeconds) +
                          "[a]' -map '[v]' -map '[a]' -c:v mjpeg -q:v 5 -pix_fmt yuvj420p -c:a pcm_s16le " + Quote(source)));
    // The working name still ends in .omb, the suffix the exports demand, and lies in the same
    // folder, so the rename stays within one file system.
    const std::string partial = output + "." + own + ".making.omb";
    const auto run = testsupport::RunCaptured(std::string(Quote(CONVERTOMV_TOOL_PATH)) + " convert " + Quote(source) + " " +
                                              Quote(partial) + " --faces 5 --work-dir " +
                                              Quote((dir / "mapping-cache").string()) + " </dev/null");
    EXPECT_EQ(run.status, 0) << run.output;
    std::error_code ec;
    // If another process finished first, the rename replaces its file with an equivalent one. The
    // error code form keeps a failed rename from throwing here; the tests then fail when they copy
    // the missing base.
    fs::rename(partial, output, ec);
    fs::remove(source, ec);
    return output;
}

// Samples of a file's sound as signed 16-bit, interleaved, at its own rate and channel count.
std::vector<int16_t> SourceSamples(const ScratchDir& dir, const std::string& source) {
    const std::string raw = dir.File("source.raw");
    EXPECT_TRUE(RunFfmpeg("-i " + Quote(source) + " -vn -f s16le -c:a pcm_s16le " + Quote(raw)));
    const Bytes bytes = ReadAll(raw);
    std::vector<int16_t> samples(bytes.size() / 2);
    // The bytes are little-endian, so a plain copy gives correct samples on a little-endian
    // machine only.
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// One audio stream of a container decoded with FFmpeg's FLAC decoder, interleaved.
std::vector<int16_t> DecodedStream(const std::string& path, int stream) {
    // Packets are fed to the decoder without any container format of FFmpeg's, so the channel
    // count and rate have to come from the container header and be set before the decoder is
    // opened.
    ContainerReader reader;
    EXPECT_TRUE(reader.Open(path, true)) << reader.Error();
    std::vector<std::vector<uint8_t>> packets;
    EXPECT_TRUE(reader.ReadAudioStream(stream, packets)) << reader.Error();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_FLAC);
    ff::CodecContext ctx(avcodec_alloc_context3(codec));
    av_channel_layout_default(&ctx->ch_layout, reader.Header().iAudioStreamChannels);
    ctx->sample_rate = reader.Header().iAudioSampleRate;
    EXPECT_GE(avcodec_open2(ctx.get(), codec, nullptr), 0);
    ff::Packet packet = ff::MakePacket();
    ff::Frame frame = ff::MakeFrame();
    std::vector<int16_t> samples;
    for (const auto& data : packets) {
        // av_new_packet adds the zeroed padding that FFmpeg decoders may read past the data;
        // pointing the packet at the vector's own memory would lack it.
        av_new_packet(packet.get(), static_cast<int>(data.size()));
        std::memcpy(packet->data, data.data(), data.size());
        EXPECT_GE(avcodec_send_packet(ctx.get(), packet.get()), 0);
        av_packet_unref(packet.get());
        // Takes out every frame that is ready before the next packet is sent. No final flush
        // follows, so the callers' comparison with the header's sample count is what shows that
        // nothing was held back.
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            // This format is interleaved, so all channels lie in data[0] and the count copied
            // below is samples times channels. A planar format would keep each channel in a
            // separate plane.
            EXPECT_EQ(frame->format, AV_SAMPLE_FMT_S16);
            const auto* p = reinterpret_cast<const int16_t*>(frame->data[0]);
            samples.insert(samples.end(), p, p + frame->nb_samples * frame->ch_layout.nb_channels);
            av_frame_unref(frame.get());
        }
    }
    return samples;
}

// The bytes of the body parts that a replacement must carry over unchanged.
struct Parts {
    // The members are not in file order; ReadParts sets the order in which they are cut out.
    Bytes directoryAndRecords, tileData, audioIndex, audioData, subtitles;
};

Parts ReadParts(const std::string& path) {
    ContainerReader reader;
    EXPECT_TRUE(reader.Open(path, true)) << reader.Error();
    const ContainerHeader& h = reader.Header();
    const Bytes bytes = ReadAll(path);
    Parts p;
    // From here each take() starts where the last one ended, so the calls must follow the file's
    // layout: directory and records, audio index, tile data, audio data, subtitles. Swapping two
    // calls would put the wrong bytes under both names.
    size_t at = reader.BodyStart();
    // Copies the next n bytes and moves on. n must stay within the file; it comes from the header
    // of a container that was opened with checking on.
    auto take = [&](uint64_t n) {
        Bytes out(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return out;
    };
    p.directoryAndRecords = take(h.lDirectorySize + h.lRecordsSize);
    p.audioIndex = take(h.lAudioHeadInfoSize);
    p.tileData = take(h.lTileDataSize);
    p.audioData = take(h.lAudioStreamTotalSize);
    p.subtitles = take(h.iSubtitleSize);
    return p;
}

bool NothingLeftBeside(const std::string& container) {
    // The backup is missing from this list on purpose, as it is a wanted result of a successful
    // job. A cancelled job keeps its .ombsk file, so that test uses a shorter list.
    for (const char* suffix : {".dataau0", ".dataau1", ".datasubt", ".ombsk", ".lock"}) {
        if (fs::exists(container + suffix)) return false;
    }
    return true;
}

// The costly base container is made once for the whole suite and only ever copied, so a test may
// damage or replace its own copy. Jobs run in the background: a test starts one through an export,
// waits in WaitForEnd, then looks at messages and files.
class ReplaceJobs : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_base = new std::string(BaseContainer()); }
    static void TearDownTestSuite() { delete s_base; }

    void SetUp() override {
        CallbackRecorder::Instance().Clear();
        ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, nullptr));
    }
    void TearDown() override { UnInitConvertOMV(); }

    static std::string CopyOfBase(const ScratchDir& dir, const std::string& name = "c.omb") {
        const std::string path = dir.File(name);
        fs::copy_file(*s_base, path, fs::copy_options::overwrite_existing);
        return path;
    }

    // Waits for the job to end; true when it succeeded.
    static bool WaitForEnd() {
        OmvFile* omv = g_pOmvFile.load();
        // Both signs of activity have to be gone. The job lock is then taken and dropped at once,
        // which waits for whoever still holds it, so files and result flags are read only after
        // the job has let go.
        EXPECT_TRUE(testsupport::WaitUntil([&] { return !omv->IsJobRunning() && !g_bJobActive.load(); }, 300));
        { EngineLockGuard job(JobLock()); }
        return omv->stages.Get(bSucceeded);
    }

    // Looks for the whole text among all messages since the last Clear, waiting a while for a late
    // one. A test that expects the same text twice must clear the recorder in between, or the
    // first message would satisfy the second check. An absent message costs the full wait.
    static bool MessageSeen(const std::string& text) {
        testsupport::WaitUntil(
            [&] {
                for (const auto& m : CallbackRecorder::Instance().Messages())
                    if (m == text + "\n") return true;
                return false;
            },
            5);
        // The wait's own result is ignored; this second look decides.
        for (const auto& m : CallbackRecorder::Instance().Messages())
            if (m == text + "\n") return true;
        return false;
    }

    // Code 0 means only that the job was accepted. Whether the replacement worked is the return
    // value, so tests of failing jobs use this helper too.
    static bool ReplaceAudio(const std::string& source, const std::string& container, unsigned long long options = 0) {
        EXPECT_EQ(AddAudioData(source.c_str(), container.c_str(), nullptr, options), 0);
        return WaitForEnd();
    }

    static std::string* s_base;
};

std::string* ReplaceJobs::s_base = nullptr;

// `lavfi` is quoted here, but `extra` goes into the command as it stands and must bring its own
// quotes. 16-bit PCM keeps the source exactly comparable with the decoded FLAC.
std::string MakeWav(const ScratchDir& dir, const std::string& name, const std::string& lavfi, const std::string& extra = "") {
    const std::string path = dir.File(name);
    EXPECT_TRUE(RunFfmpeg("-f lavfi -i " + Quote(lavfi) + " " + extra + " -c:a pcm_s16le " + Quote(path)));
    return path;
}

void ExpectAudioCutAtVideoEnd(const ContainerHeader& h) {
    // An audio frame holds 1024 samples per channel. At 44100 Hz the video lasts 5880 samples, and
    // the limits of one frame less and two more allow 5 to 7 frames; at 48000 Hz, 6400 samples
    // allow 6 to 8. An uncut sound of two seconds would have over 80.
    const double seconds = static_cast<double>(h.lTotalAudioFrameNum) * 1024 / h.iAudioSampleRate;
    EXPECT_GE(seconds, kVideoSeconds - 1024.0 / h.iAudioSampleRate);
    EXPECT_LE(seconds, kVideoSeconds + 2 * 1024.0 / h.iAudioSampleRate);
}

TEST_F(ReplaceJobs, WavReplacesTheSoundTwiceAndTheBackupHoldsThePreviousVersion) {
    ScratchDir dir("replace_wav");
    const std::string container = CopyOfBase(dir);
    const Bytes base = ReadAll(container);
    const Parts baseParts = ReadParts(container);
    // One channel at 44100 Hz, while the base has two at 48000, so the header checks below cannot
    // pass on the old sound.
    const std::string wav = MakeWav(dir, "tone.wav", "sine=frequency=1000:sample_rate=44100:duration=2");

    ASSERT_TRUE(ReplaceAudio(wav, container));
    EXPECT_TRUE(MessageSeen("成功转化成OMV，并存放在 " + container + " ！"));
    EXPECT_TRUE(NothingLeftBeside(container));
    // The backup must equal the bytes read before the job.
    EXPECT_EQ(ReadAll(container + "bk.omb"), base) << "the backup is the container as it was";
    EXPECT_TRUE(e2e::DigestMatches(container));
    ContainerReader reader;
    ASSERT_TRUE(reader.Open(container, true)) << reader.Error();
    const ContainerHeader& h = reader.Header();
    EXPECT_EQ(h.iAudioLayoutCode, 0);
    EXPECT_EQ(h.iAudioSampleRate, 44100);
    EXPECT_EQ(h.iAudioCodec, 86028);
    ExpectAudioCutAtVideoEnd(h);
    const Parts parts = ReadParts(container);
    // The sound has changed in size and rate, yet these three parts must be the same bytes as
    // before.
    EXPECT_EQ(parts.directoryAndRecords, baseParts.directoryAndRecords);
    EXPECT_EQ(parts.tileData, baseParts.tileData);
    EXPECT_EQ(parts.subtitles, baseParts.subtitles);

    const std::vector<int16_t> source = SourceSamples(dir, wav);
    const std::vector<int16_t> decoded = DecodedStream(container, 0);
    // One channel, so frames times 1024 is the whole count. Both the count and the content matter:
    // the comparison below covers only as many samples as were decoded, and the two-second source
    // is long enough for that.
    ASSERT_EQ(decoded.size(), size_t{h.lTotalAudioFrameNum} * 1024);
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), source.begin())) << "FLAC holds the source samples";

    // A second replacement: the container has the new sound, the backup the first one.
    const Bytes first = ReadAll(container);
    const std::string wav2 = MakeWav(dir, "tone2.wav", "sine=frequency=300:sample_rate=44100:duration=2");
    ASSERT_TRUE(ReplaceAudio(wav2, container));
    EXPECT_EQ(ReadAll(container + "bk.omb"), first);
    const std::vector<int16_t> source2 = SourceSamples(dir, wav2);
    const std::vector<int16_t> decoded2 = DecodedStream(container, 0);
    // Comparing an empty range succeeds, so an empty decode has to be ruled out first.
    ASSERT_FALSE(decoded2.empty());
    EXPECT_TRUE(std::equal(decoded2.begin(), decoded2.end(), source2.begin()));
    EXPECT_TRUE(NothingLeftBeside(container));
}

TEST_F(ReplaceJobs, LongerVideosTrackIsCutAtTheVideosEnd) {
    ScratchDir dir("replace_video_track");
    const std::string container = CopyOfBase(dir);
    const std::string video = dir.File("long.mkv");
    // Three seconds of a small video in another size and frame rate. Its own picture is of no
    // interest; the cut must follow the container's four frames, not this file's length.
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i 'testsrc2=size=320x240:rate=25:duration=3' -f lavfi -i "
                          "'sine=frequency=660:sample_rate=48000:duration=3' -filter_complex "
                          "'[1:a]aformat=channel_layouts=stereo[a]' -map 0:v -map '[a]' -c:v mjpeg -c:a pcm_s16le " +
                          Quote(video)));
    ASSERT_TRUE(ReplaceAudio(video, container));
    ContainerReader reader;
    ASSERT_TRUE(reader.Open(container, true)) << reader.Error();
    EXPECT_EQ(reader.Header().iAudioLayoutCode, 1);
    EXPECT_EQ(reader.Header().iAudioSampleRate, 48000);
    ExpectAudioCutAtVideoEnd(reader.Header());
    const std::vector<int16_t> decoded = DecodedStream(container, 0);
    const std::vector<int16_t> source = SourceSamples(dir, video);
    // Two interleaved channels, hence the factor 2. At 8 frames that is 16384 values, well within
    // the source's 288000.
    ASSERT_EQ(decoded.size(), size_t{reader.Header().lTotalAudioFrameNum} * 1024 * 2);
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), source.begin()));
}

TEST_F(ReplaceJobs, FourChannelSoundGivesSevenStreamsAsAmbisonicAndFourAsQuad) {
    ScratchDir dir("replace_four_channels");
    // The filter turns one tone into four equal channels in the layout 4.0, so only the option
    // decides between the two results.
    const std::string wav = MakeWav(dir, "four.wav", "sine=frequency=200:sample_rate=48000:duration=1",
                                    "-filter_complex 'asplit=4[a][b][c][d];[a][b][c][d]join=inputs=4:channel_layout=4.0'");
    const struct {
        // Option 2 gives layout 4 with 7 streams and option 0 gives layout 3 with 4 streams, both
        // from the same four-channel file.
        unsigned long long options;
        int layout, streams;
    } cases[] = {{2, 4, 7}, {0, 3, 4}};
    for (const auto& c : cases) {
        const std::string container = CopyOfBase(dir, "c" + std::to_string(c.options) + ".omb");
        ASSERT_TRUE(ReplaceAudio(wav, container, c.options)) << c.options;
        const e2e::Decoded d = e2e::DecodeContainer(container);
        EXPECT_TRUE(d.digestOk);
        for (const auto& problem : d.problems) ADD_FAILURE() << problem;
        EXPECT_EQ(d.audioLayout, c.layout);
        ASSERT_EQ(d.audioStreams, c.streams);
        // Streams must stay equally long: each has the frame count of the header times 1024
        // samples.
        for (int64_t samples : d.audioSamples) EXPECT_EQ(samples, int64_t{d.audioFrames} * 1024);
        // With no frames at all, the loop above would accept empty streams.
        EXPECT_GT(d.audioFrames, 0u);
    }
}

TEST_F(ReplaceJobs, SubtitlesReplaceBothLayersAndNoFilesLeaveAnEmptyPart) {
    ScratchDir dir("replace_subtitles");
    const std::string container = CopyOfBase(dir);
    const Parts baseParts = ReadParts(container);
    ContainerHeader baseHeader;
    {
        // The header is copied out and the reader closed before the first job replaces the file.
        ContainerReader reader;
        ASSERT_TRUE(reader.Open(container, true));
        baseHeader = reader.Header();
    }
    const std::string first = dir.File("first.srt");
    const std::string second = dir.File("second.srt");
    // A UTF-8 file with a byte order mark. The literal is split after the mark because the digit 1
    // would otherwise be read as part of the hex escape. The second cue's only text line is two
    // spaces, so one cue is expected.
    std::ofstream(first, std::ios::binary) << "\xef\xbb\xbf" "1\n00:00:00,000 --> 00:00:00,050\n\xe4\xbd\xa0\xe5\xa5\xbd\n\n"
                                              "2\n00:00:00,050 --> 00:00:00,100\n  \n";
    // The same format in UTF-16, low byte first, without leading zeros and with a single dash in
    // the arrow: 0:0:0,1 -> 0:0:1,0 must give 1 and 1000 ms. The length of 46 is passed because
    // the text is full of zero bytes, and the pieces are split so that no digit follows \0, which
    // would form another octal escape.
    std::ofstream(second, std::ios::binary) << std::string("\xff\xfe" "0\0\n\0" "0\0:\0" "0\0:\0" "0\0,\0" "1\0 \0-\0>\0 \0"
                                                           "0\0:\0" "0\0:\0" "1\0,\0" "0\0\n\0" "A\0",
                                                           46);
    ASSERT_EQ(AddSubTitlesData(first.c_str(), second.c_str(), container.c_str(), nullptr), 0);
    ASSERT_TRUE(WaitForEnd());
    {
        ContainerReader reader;
        ASSERT_TRUE(reader.Open(container, true)) << reader.Error();
        const auto& layers = reader.Subtitles();
        // Stops the test before an element that may not exist is read.
        ASSERT_EQ(layers[0].size(), 1u) << "the cue whose text line is blank has no text line";
        EXPECT_EQ(layers[0][0].iStart, 0u);
        EXPECT_EQ(layers[0][0].iEnd, 50u);
        EXPECT_EQ(layers[0][0].text, u"你好");
        ASSERT_EQ(layers[1].size(), 1u);
        EXPECT_EQ(layers[1][0].iStart, 1u);
        EXPECT_EQ(layers[1][0].iEnd, 1000u);
        EXPECT_EQ(layers[1][0].text, u"A");
        EXPECT_EQ(ReadParts(container).tileData, baseParts.tileData);
    }

    // No file for either layer: two zero counts, the sound untouched.
    ASSERT_EQ(AddSubTitlesData(nullptr, nullptr, container.c_str(), nullptr), 0);
    ASSERT_TRUE(WaitForEnd());
    ContainerReader reader;
    ASSERT_TRUE(reader.Open(container, true)) << reader.Error();
    const ContainerHeader& h = reader.Header();
    // Two counts of four bytes each, and nothing after them.
    EXPECT_EQ(h.iSubtitleSize, 8u);
    EXPECT_TRUE(reader.Subtitles()[0].empty());
    EXPECT_TRUE(reader.Subtitles()[1].empty());
    // Compared with the values from before both jobs, so a change made by either one shows.
    EXPECT_EQ(h.iAudioLayoutCode, baseHeader.iAudioLayoutCode);
    EXPECT_EQ(h.lTotalAudioFrameNum, baseHeader.lTotalAudioFrameNum);
    EXPECT_EQ(h.iAudioSampleRate, baseHeader.iAudioSampleRate);
    EXPECT_EQ(h.lAudioHeadInfoSize, baseHeader.lAudioHeadInfoSize);
    EXPECT_EQ(h.lAudioStreamTotalSize, baseHeader.lAudioStreamTotalSize);
    const Parts parts = ReadParts(container);
    EXPECT_EQ(parts.audioIndex, baseParts.audioIndex);
    EXPECT_EQ(parts.audioData, baseParts.audioData);
    EXPECT_EQ(parts.subtitles, Bytes(8, 0));
    EXPECT_TRUE(NothingLeftBeside(container));

    // The tool lists both layers.
    const auto info = testsupport::RunCaptured(std::string(Quote(CONVERTOMV_TOOL_PATH)) + " info --subtitles " +
                                               Quote(container + "bk.omb") + " --json");
    // The backup is read because it holds the version before the last job, the one with both
    // layers; the container itself no longer has any subtitles.
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("\"subtitle_entries\": [[{\"start_ms\": 0, \"end_ms\": 50, \"text\": \"你好\"}], "
                               "[{\"start_ms\": 1, \"end_ms\": 1000, \"text\": \"A\"}]]"),
              std::string::npos)
        << info.output;
}

TEST_F(ReplaceJobs, CancelDuringTheSaveKeepsTheOldContainerAndACompleteRebuild) {
    ScratchDir dir("replace_cancel");
    const std::string container = CopyOfBase(dir);
    const Bytes base = ReadAll(container);
    const std::string wav = MakeWav(dir, "tone.wav", "sine=frequency=1000:sample_rate=48000:duration=2");
    ASSERT_EQ(AddAudioData(wav.c_str(), container.c_str(), nullptr, 0), 0);
    OmvFile* omv = g_pOmvFile.load();
    // Also ends when the job does, so a job that fails early does not use up the whole wait. The
    // assertion after it tells the two outcomes apart.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return omv->stages.Get(bStageSave) || !omv->IsJobRunning(); }, 120));
    ASSERT_TRUE(omv->stages.Get(bStageSave)) << "the job ended before its save";
    CancelCurConvert();
    EXPECT_FALSE(WaitForEnd());
    EXPECT_TRUE(MessageSeen(kCancelled));
    EXPECT_EQ(ReadAll(container), base);
    // No backup means the old container was never moved aside.
    EXPECT_FALSE(fs::exists(container + "bk.omb"));
    ContainerReader rebuilt;
    // The rebuild is kept and passes the checked reader, so the cancel does not leave a
    // half-written file. The part files and the lock are gone all the same.
    EXPECT_TRUE(rebuilt.Open(container + ".ombsk", true)) << rebuilt.Error();
    for (const char* suffix : {".dataau0", ".dataau1", ".lock"}) EXPECT_FALSE(fs::exists(container + suffix)) << suffix;
}

TEST_F(ReplaceJobs, DamagedForeignOrMissingContainersAreReportedAndLeftAlone) {
    ScratchDir dir("replace_damaged");
    const std::string wav = MakeWav(dir, "tone.wav", "sine=frequency=1000:sample_rate=48000:duration=1");
    const std::string truncated = CopyOfBase(dir, "short.omb");
    {
        // Cut in the middle of the tile data, not just in the preview block at the end.
        ContainerReader reader;
        ASSERT_TRUE(reader.Open(truncated, true));
        const ContainerHeader& h = reader.Header();
        // The cut point is the sum of the parts before the tile data plus half of that data. The
        // header stays whole, so the damage has to be found from the missing data.
        fs::resize_file(truncated, reader.BodyStart() + h.lDirectorySize + h.lRecordsSize + h.lAudioHeadInfoSize +
                                       h.lTileDataSize / 2);
    }
    const std::string foreign = dir.File("foreign.omb");
    std::ofstream(foreign, std::ios::binary) << std::string(4096, 'x');
    for (const std::string& path : {truncated, foreign}) {
        const Bytes before = ReadAll(path);
        // Both jobs report the same text, so the recorder is emptied before each one.
        CallbackRecorder::Instance().Clear();
        EXPECT_FALSE(ReplaceAudio(wav, path)) << path;
        EXPECT_TRUE(MessageSeen(kDamaged)) << path;
        CallbackRecorder::Instance().Clear();
        // Accepted with code 0: the argument checks do not look inside the container, and the
        // damage is reported by the job itself.
        ASSERT_EQ(AddSubTitlesData(nullptr, nullptr, path.c_str(), nullptr), 0);
        EXPECT_FALSE(WaitForEnd());
        EXPECT_TRUE(MessageSeen(kDamaged)) << path;
        EXPECT_EQ(ReadAll(path), before) << path;
        EXPECT_TRUE(NothingLeftBeside(path)) << path;
        EXPECT_FALSE(fs::exists(path + "bk.omb"));
    }
    CallbackRecorder::Instance().Clear();
    // The folder exists, so the call is accepted and the job finds the file missing. It must not
    // create one under that name.
    ASSERT_EQ(AddSubTitlesData(nullptr, nullptr, dir.File("missing.omb").c_str(), nullptr), 0);
    EXPECT_FALSE(WaitForEnd());
    EXPECT_TRUE(MessageSeen(kDamaged));
    EXPECT_FALSE(fs::exists(dir.File("missing.omb")));
}

// A rebuild that cannot be written, or a swap that cannot be made, is a failure and the
// container stays as it was.
TEST_F(ReplaceJobs, FailedSaveOrSwapReportsFailureAndKeepsTheOriginal) {
    ScratchDir dir("replace_failed");
    const std::string container = CopyOfBase(dir);
    const Bytes base = ReadAll(container);

    // A folder under the rebuild's name stops that file from being opened for writing.
    fs::create_directory(container + ".ombsk");
    ASSERT_EQ(AddSubTitlesData(nullptr, nullptr, container.c_str(), nullptr), 0);
    EXPECT_FALSE(WaitForEnd());
    EXPECT_TRUE(MessageSeen(kSaveFailed));
    EXPECT_EQ(ReadAll(container), base);
    EXPECT_FALSE(fs::exists(container + ".datasubt"));
    // Must go before the second half, which needs a rebuild that succeeds so that the job gets as
    // far as the swap. Being empty, the folder can be removed this way.
    fs::remove(container + ".ombsk");

    // The backup name is taken by a folder that cannot be removed.
    fs::create_directories(container + "bk.omb/keep");
    // The first half posted the same failure text, which would satisfy the later check.
    CallbackRecorder::Instance().Clear();
    ASSERT_EQ(AddSubTitlesData(nullptr, nullptr, container.c_str(), nullptr), 0);
    EXPECT_FALSE(WaitForEnd());
    EXPECT_TRUE(MessageSeen(kSaveFailed));
    EXPECT_EQ(ReadAll(container), base);
    // After a failed swap the rebuild is removed too, unlike after a cancel.
    EXPECT_TRUE(NothingLeftBeside(container));
}

// A disk that fills up while the rebuild is written (every file of the tool's process may grow
// to 64 KiB only): the tool reports the failure and the container is untouched.
TEST_F(ReplaceJobs, FullDiskDuringTheRebuildKeepsTheOriginal) {
    ScratchDir dir("replace_full_disk");
    const std::string container = CopyOfBase(dir);
    const Bytes base = ReadAll(container);
    // 0.2 seconds come to about 19 KB of samples, below the limit, while still outlasting the
    // video. The limit is therefore met by the much larger rebuild and not by the audio.
    const std::string wav = MakeWav(dir, "tone.wav", "sine=frequency=300:sample_rate=48000:duration=0.2");
    // With the signal ignored, a write over the limit returns an error instead of killing the
    // tool, so it can report and clean up. Trap and limit are set in the command's own shell and
    // inherited by the tool; the test process keeps its own.
    const auto run = testsupport::RunCaptured("trap '' XFSZ; ulimit -f 64; " + Quote(CONVERTOMV_TOOL_PATH) +
                                              " audio " + Quote(container) + " " + Quote(wav) + " </dev/null");
    // The status shows that the tool ended by itself with its failure code and was not stopped by
    // the signal.
    EXPECT_EQ(run.status, 10) << run.output;
    EXPECT_NE(run.output.find(kSaveFailed), std::string::npos) << run.output;
    EXPECT_EQ(ReadAll(container), base);
    EXPECT_TRUE(NothingLeftBeside(container));
}

}  // namespace
