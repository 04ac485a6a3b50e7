// `convertomv verify` over damaged containers: each damage is named, a sound container passes.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <sys/wait.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/md5.h>
}

#include "ConvertOmvFormat.h"
#include "container/ContainerReader.h"
#include "container/ContainerTestData.h"
#include "frame/FfmpegPtr.h"
#include "support/TestSupport.h"

using namespace containertest;

namespace {

struct Result {
    int status = -1;
    std::string output;
};

// The shell joins standard error to standard output, so reasons and results arrive in one string.
// `arguments` goes to the shell as it is, so callers quote their paths. Status stays -1 when the
// pipe cannot be opened or the tool did not exit by itself, a value that matches none of the
// expected statuses.
Result RunTool(const std::string& arguments) {
    Result result;
    const std::string command = std::string("'") + CONVERTOMV_TOOL_PATH + "' " + arguments + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer;
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    // Reading goes on to the end of the pipe before this call; closing earlier could stop a tool
    // that still has output to write.
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// One H.264 segment of `frames` stereo tile pictures (256 x 512), a packet per frame.
std::vector<Bytes> EncodeSegment(int frames) {
    std::vector<Bytes> packets;
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    // Without libx264 the context stays null and the function returns an empty list, which SetUp
    // turns into the message "no libx264 encoder".
    ff::CodecContext ctx(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!ctx) return packets;
    ctx->width = omv::kTileEdge;
    ctx->height = 2 * omv::kTileEdge;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = {1, 30};
    // Without B-frames the packets come out in picture order, so packet f belongs to frame f and
    // can be looked up by frame number.
    ctx->max_b_frames = 0;
    // The global header flag is not set, so libx264 writes the parameter sets into the key packet
    // and each segment can be decoded on its own.
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return packets;
    ff::Frame frame = ff::MakeFrame();
    ff::Packet packet = ff::MakePacket();
    frame->width = ctx->width;
    frame->height = ctx->height;
    frame->format = ctx->pix_fmt;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return packets;
    // Takes packets until the encoder has none ready. Data is copied out because the packet is
    // released and used again for the next one.
    auto drain = [&] {
        while (avcodec_receive_packet(ctx.get(), packet.get()) == 0) {
            packets.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet.get());
        }
    };
    for (int f = 0; f < frames; ++f) {
        // The encoder may still hold a reference to the buffer sent last time; this call gives the
        // frame a buffer of its own before it is written again.
        av_frame_make_writable(frame.get());
        // Luma is a slanted ramp that moves by 4 per frame and wraps at 256: x = 200, y = 100, f =
        // 1 gives 304, stored as 48. Chroma stays at the neutral 128 and has half the size each
        // way.
        for (int plane = 0; plane < 3; ++plane)
            for (int y = 0; y < (plane ? ctx->height / 2 : ctx->height); ++y)
                for (int x = 0; x < (plane ? ctx->width / 2 : ctx->width); ++x)
                    frame->data[plane][y * frame->linesize[plane] + x] = static_cast<uint8_t>(plane ? 128 : x + y + 4 * f);
        frame->pts = f;
        avcodec_send_frame(ctx.get(), frame.get());
        drain();
    }
    // A null frame ends the stream. The encoder may hold frames back for its lookahead, so without
    // this last drain packets would be missing and the size checks in SetUp would fail.
    avcodec_send_frame(ctx.get(), nullptr);
    drain();
    return packets;
}

// A stereo container of two batches (3 + 2 frames) of real tile streams, no sound, with a
// preview block of one or two pictures, laid out exactly as the video job writes it.
class VerifyTest : public ::testing::Test {
protected:
    testsupport::ScratchDir dir{"verify_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
    std::string path = dir.File("good.omb");
    // Whole files in memory. Tests change copies of these, and the fixture is built anew for each
    // test.
    Bytes onePicture, twoPictures;
    // File offsets: the body runs from bodyStart up to digestAt, and the 16-byte digest follows
    // it.
    uint64_t bodyStart = 0, digestAt = 0;

    void SetUp() override {
        // Batches of 3 and 2 frames make 5 in total; the expected texts "batches end at frame 5"
        // and "batches end at frame 3" rest on these numbers.
        const std::vector<std::vector<Bytes>> segments = {EncodeSegment(3), EncodeSegment(2)};
        ASSERT_EQ(segments[0].size(), 3u) << "no libx264 encoder";
        ASSERT_EQ(segments[1].size(), 2u);
        SampleParts parts;
        parts.N = omv::kMinTilesStereo;
        parts.iAudioLayoutCode = 0;
        parts.iAudioFrames = 0;
        // Each tile of a batch gets the same real stream in layer 0, while other layers get the
        // test data's made-up bytes. The segments are captured by value, so the callback does not
        // depend on the local variable.
        parts.packetBytes = [segments](size_t batch, uint32_t frame, uint32_t tile, int layer) {
            return layer == 0 ? segments[batch][frame] : TilePacketBytes(batch, frame, tile, layer);
        };
        parts.Build();
        parts.WritePartFiles(path);
        ASSERT_TRUE(JoinContainer(path.c_str(), parts.Header(), nullptr));
        const Bytes joined = ReadFile(path);
        AppendPreviewBlock(path, omv::kPreviewWidth, omv::kPreviewHeight, false);
        onePicture = ReadFile(path);
        // The container is put back to its state before the preview block, so the second variant
        // holds one block with two pictures and not two blocks in a row.
        WriteFile(path, joined);
        AppendPreviewBlock(path, omv::kPreviewWidth, omv::kPreviewHeight, true);
        twoPictures = ReadFile(path);
        ContainerReader reader;
        ASSERT_TRUE(reader.Open(path)) << reader.Error();
        // The reader opens the file with two pictures, but the offsets hold for onePicture too,
        // since both variants grew from the same joined bytes.
        bodyStart = reader.BodyStart();
        digestAt = bodyStart + reader.Header().BodySize();
    }

    // The first layer-0 packet (the key picture of batch 0, tile 0) starts the tile data part.
    uint64_t TileDataAt() {
        ContainerReader reader;
        EXPECT_TRUE(reader.Open(path)) << reader.Error();
        const ContainerHeader& h = reader.Header();
        // The tile data comes after the directory, the records and the audio head info, so the sum
        // of their sizes leads to its first byte.
        return bodyStart + h.lDirectorySize + h.lRecordsSize + h.lAudioHeadInfoSize;
    }

    // Each call overwrites damaged.omb and leaves good.omb alone, so TileDataAt can still open a
    // sound file after a damaged one was checked.
    Result Verify(const Bytes& file, const std::string& options = "") {
        const std::string damaged = dir.File("damaged.omb");
        WriteFile(damaged, file);
        return RunTool("verify '" + damaged + "' " + options);
    }
};

// Keeps the first `length` bytes; `length` must not exceed the size of the file.
Bytes Cut(const Bytes& file, uint64_t length) {
    return Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(length));
}

TEST_F(VerifyTest, SoundContainersPass) {
    for (const Bytes* file : {&onePicture, &twoPictures}) {
        const Result result = Verify(*file, "--require-preview");
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("\nOK\n"), std::string::npos) << result.output;
    }
    // A rebuilt container ends at its digest; only --require-preview refuses that.
    const Bytes atDigest = Cut(onePicture, digestAt + 16);
    const Result plain = Verify(atDigest);
    EXPECT_EQ(plain.status, 0) << plain.output;
    EXPECT_NE(plain.output.find("preview: none"), std::string::npos) << plain.output;
    const Result strict = Verify(atDigest, "--require-preview");
    EXPECT_EQ(strict.status, 11);
    EXPECT_NE(strict.output.find("verify: file ends right after the digest: no preview block"), std::string::npos)
        << strict.output;
}

TEST_F(VerifyTest, CutsAndAdditionsAreNamed) {
    const uint64_t P = omv::kPreviewPictureBytes;
    // The preview block starts at the next multiple of 8 after the digest: a digest ending at 1001
    // puts it at 1008, one ending at 1000 leaves it at 1000.
    const uint64_t blockStart = (digestAt + 16 + 7) / 8 * 8;
    Bytes oneExtra = onePicture;
    oneExtra.push_back(0);
    Bytes twoExtra = twoPictures;
    // This overload takes a count and then a value, so it adds three bytes of value 7.
    twoExtra.insert(twoExtra.end(), 3, 7);
    struct Case {
        const char* what;
        Bytes file;
        std::string says;
    };
    // A block is its pictures plus 48 bytes. Cut 1000 bytes into picture 0, a file lacks P + 48 -
    // 1000 bytes if one picture was meant and more if two were, hence "at least". Cut 100 bytes
    // into picture 1, it lacks 2P + 48 - (P + 100) = P + 48 - 100, which can be stated exactly.
    const Case cases[] = {
        {"inside the header", Cut(onePicture, 100), "file ends inside its header (100 of 152 bytes)"},
        {"inside the body", Cut(onePicture, bodyStart + 10),
         "file is " + std::to_string(digestAt + 16 - bodyStart - 10) + " bytes shorter than its body and digest"},
        {"right after the body", Cut(onePicture, digestAt), "file is 16 bytes shorter than its body and digest"},
        {"inside picture 0", Cut(onePicture, blockStart + 1000),
         "file is at least " + std::to_string(P + 48 - 1000) + " bytes shorter than its preview block"},
        {"one byte short of one picture", Cut(onePicture, onePicture.size() - 1),
         "verify: file is 1 byte shorter than its preview block"},
        {"inside the marker of one picture", Cut(onePicture, onePicture.size() - 10),
         "file is 10 bytes shorter than its preview block"},
        {"inside picture 1", Cut(twoPictures, blockStart + P + 100),
         "file is " + std::to_string(P + 48 - 100) + " bytes shorter than its preview block"},
        {"one byte short of two pictures", Cut(twoPictures, twoPictures.size() - 1),
         "file is 1 byte shorter than its preview block"},
        {"a byte after one picture", oneExtra, "verify: 1 byte after the preview block"},
        {"bytes after two pictures", twoExtra, "verify: 3 bytes after the preview block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result result = Verify(c.file);
        EXPECT_EQ(result.status, 11);
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("verification failed"), std::string::npos) << result.output;
    }
}

TEST_F(VerifyTest, HeaderFieldsOutOfRangeAreNamed) {
    struct Case {
        size_t offset;
        uint32_t value;
        const char* says;
    };
    // Offsets count from the start of the file and each value replaces one 32-bit word. The others
    // keep what SetUp wrote, which shows in the texts: a numerator of 0 is reported as 0/1, a
    // denominator of 0 as 30/0. The large numerator is 30 + 16777216 = 16777246.
    const Case cases[] = {
        {16, 10014, "header: version is 10014, written as 10015"},
        {20, 28, "header: video codec is 28, written as 27"},
        {24, 2, "header: stereo flag 2 is neither 0 nor 1"},
        {28, 3, "header: 3 tiles per face edge out of range 4..24 (stereo)"},
        {32, 6, "directory: batches end at frame 5, the header states 6 frames"},
        {36, 9, "header: reserved word at offset 36 is 9, written as 8"},
        {40, 0, "header: frame rate 0/1 is not positive"},
        {40, 30 + (1u << 24), "header: frame rate 16777246/1 out of range"},
        {44, 0, "header: frame rate 30/0 is not positive"},
        {44, 1u << 24, "header: frame rate 30/16777216 out of range"},
        {48, 86027, "header: audio codec is 86027, written as 86028"},
        {52, 2, "header: audio layout code 2 is none of 0, 1, 3, 4"},
        {60, 44101, "header: audio sample rate 44101 Hz is none of"},
        {64, 8, "header: audio sample format is 8, written as 1"},
        {68, 512, "header: samples per audio frame is 512, written as 1024"},
        {112, 1, "header: reserved word at offset 112 is 1, written as 0"},
        {116, 7, "verify: header: tile border 7 out of range 1..4"},
        {116, 0, "header: tile border 0 out of range 1..4"},
        {120, 3, "header: reserved word at offset 120 is 3, written as 2"},
        {136, 1, "header: reserved word at offset 136 is 1, written as 0"},
        {144, 5, "header: comment of 5 bytes (written empty)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        Bytes file = onePicture;
        // Writes the value with its low byte first: 10014 is 0x271E and becomes 1E 27 00 00. The
        // digest covers just the body, so it still fits and the refusal has to come from the check
        // of the field.
        for (int i = 0; i < 4; ++i) file[c.offset + i] = static_cast<uint8_t>(c.value >> (8 * i));
        const Result result = Verify(file);
        EXPECT_EQ(result.status, 11);
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
    }
}

TEST_F(VerifyTest, MismatchedPartSizesAndPreviewTrailerAreNamed) {
    struct Case {
        const char* what;
        size_t offset;
        uint8_t xorMask;
        const char* says;
    };
    const size_t end = onePicture.size();
    // The size cases flip one bit in the header, which moves the stated size by 8 while the parts
    // stay where they are. With the wrong directory size, only the 3 frames of batch 0 are
    // counted. The last two cases count back from the end of the file, where the preview block's
    // closing bytes lie.
    const Case cases[] = {
        {"directory size", 72, 8, "directory: batches end at frame 3, the header states 5 frames"},
        {"records size", 80, 8, "records: the header states"},
        {"tile data size", 88, 8, "tile data: the header states"},
        {"a stream offset", bodyStart + 24 + 3 * 6 * 16 * 20 + 8, 1, "tile data: batch 0 tile 1 stream 0 starts at"},
        {"closing marker", end - 1, 0x80, "preview block: closing marker damaged"},
        {"descriptor 1", end - 32, 1, "preview descriptors are inconsistent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = onePicture;
        file[c.offset] ^= c.xorMask;
        const Result result = Verify(file);
        EXPECT_EQ(result.status, 11);
        // Some of these changes also upset other checks, such as the digest for the byte inside
        // the body, so the text is searched for and need not be the only one.
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
    }
}

}  // namespace

namespace {

TEST_F(VerifyTest, DamagedTileStreamUnderAFittingDigestFails) {
    // A changed byte in a picture's slice data, the digest written anew and every size kept: the
    // container is as a rebuild would have laundered it, and only the decoder can tell.
    const Bytes keyPicture = EncodeSegment(3).front();
    // Guards the subtractions below, which reach back up to 55 bytes. This packet has to match the
    // one SetUp stored for batch 0, because its length is used to find the packet's end in the
    // file.
    ASSERT_GT(keyPicture.size(), 100u);
    Bytes file = onePicture;
    const uint64_t at = TileDataAt();
    // Counting back from the end of the key packet keeps the changes in slice data, away from the
    // parameter sets at its start.
    for (const size_t back : {12, 30, 55}) file[at + keyPicture.size() - back] ^= 0x5a;
    // Writes the new MD5 of the changed body over the old digest in place. It must come after the
    // changes, or the digest check would fail and hide whether the decoder noticed anything.
    av_md5_sum(&file[digestAt], &file[bodyStart], static_cast<int>(digestAt - bodyStart));
    const Result result = Verify(file);
    EXPECT_EQ(result.status, 11) << result.output;
    // The digest has to pass in the same run that fails, which shows that the failure comes from
    // decoding tile 0.
    EXPECT_NE(result.output.find("digest: ok"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("tile 0 (face 0, row 0, column 0): "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("verification failed"), std::string::npos) << result.output;
}

}  // namespace
