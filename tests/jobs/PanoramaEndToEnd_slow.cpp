// Panorama pictures converted through CreateOMVStaticImage, each file read by hand and every
// tile decoded with FFmpeg as one 4:4:4 picture. The pictures are drawn from smooth functions of
// the viewing direction, so every decoded tile pixel can be compared with the value the
// direction it stands for should have, without going through the engine's tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "frame/FfmpegPtr.h"
#include "projection/Projection.h"
#include "source/HdrTestWriter.h"
#include "support/TestSupport.h"

using testsupport::CallbackRecorder;
using testsupport::ScratchDir;

namespace {

constexpr double kPi = std::numbers::pi;

// A unit vector with y pointing up: the top row of the picture, v = 0, gives y = 1.
struct Dir {
    double x, y, z;
};

// The pictures' colours as functions of the unit direction; eye 1 differs in its chroma.
struct Colour {
    // Levels on the 0..255 scale, kept unrounded so that the comparison adds no rounding of its
    // own.
    double y, u, v;
};
Colour ColourOf(const Dir& d, int eye) {
    // For unit directions luma stays within 95..165 and chroma within 93..163, so the values fit a
    // byte without clamping. Luma is the same for both eyes, so swapped eyes show only in the
    // chroma: direction (1, 0, 0) has U = 163 for eye 0 and 128 for eye 1.
    if (eye == 0) return {130 + 35 * d.y + 10 * d.x * d.z, 128 + 35 * d.x, 128 + 35 * d.z};
    return {130 + 35 * d.y + 10 * d.x * d.z, 128 - 35 * d.z, 128 + 35 * d.y};
}

// Equirectangular position (u right, v down, 0..1) to direction, the inverse of
// u = atan2(-z, -x) / 2pi + 0.5, v = 0.5 - asin(y) / pi.
Dir DirectionOfEquirect(double u, double v) {
    // Example: u = 0.75, v = 0.5 gives latitude 0 and longitude pi/2, so the direction is (0, 0,
    // -1). Put back into the formula above, atan2(1, 0) / 2pi + 0.5 is 0.75 again.
    const double lat = (0.5 - v) * kPi;
    const double lon = (u - 0.5) * 2 * kPi;
    return {-std::cos(lat) * std::cos(lon), std::sin(lat), -std::cos(lat) * std::sin(lon)};
}

// Tile pixel (k across, l down) of tile (face, row, column) to its unit viewing direction:
// equi-angular faces spanned by the cube corners, each tile showing 256 - 2b inner pixels.
Dir DirectionOfTilePixel(int N, int b, int face, int row, int column, int k, int l) {
    // F is the face width in inner pixels, 5 x 254 = 1270 for N = 5 and b = 1. Neighbouring tiles
    // overlap by their borders: k = 254 of column 0 and k = 0 of column 1 both give s = 253.5 /
    // 1270. At the rim of a face s and t fall slightly outside 0..1, and the direction then lies
    // just past the edge.
    const double F = N * (256.0 - 2 * b);
    const double s = (column * (256.0 - 2 * b) + k - b + 0.5) / F;
    const double t = (row * (256.0 - 2 * b) + l - b + 0.5) / F;
    // Turns equal steps in angle into positions on the flat cube face. 0, 0.5 and 1 stay where
    // they are, while 0.25 moves to about 0.293.
    auto warp = [](double a) { return (std::tan((2 * a - 1) * kPi / 4) + 1) / 2; };
    const double S = warp(s), T = warp(t);
    // Corner order matters: 0 is the start of both axes, 1 is the far end of t (down), 2 is the
    // far end of s (across) and 3 is opposite 0. The point is blended from the four corners and
    // then scaled to length 1, as ColourOf expects.
    const auto& c = kFaceCorners[face];
    double p[3];
    for (int i = 0; i < 3; ++i)
        p[i] = (1 - S) * ((1 - T) * c[0][i] + T * c[1][i]) + S * ((1 - T) * c[2][i] + T * c[3][i]);
    const double n = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    return {p[0] / n, p[1] / n, p[2] / n};
}

// A W x H picture (both eyes stacked when stereo) written as raw YUV 4:4:4 and turned into a
// PNG by the ffmpeg command.
std::string MakePng(const ScratchDir& dir, const std::string& name, int W, int H, bool stereo) {
    // Three full planes one after the other, Y, U, V. The size is computed in size_t so that the
    // product cannot overflow an int.
    std::vector<uint8_t> planes(static_cast<size_t>(W) * H * 3);
    // In a stereo picture the upper half belongs to eye 0 and the lower half to eye 1: with H =
    // 1024, row 700 is row 188 of eye 1. H must be even then, or the last row would count as a
    // third eye.
    const int eyeHeight = stereo ? H / 2 : H;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int eye = y / eyeHeight;
            // Half a pixel is added because a pixel stands for the direction through its centre.
            const Dir d = DirectionOfEquirect((x + 0.5) / W, (y % eyeHeight + 0.5) / eyeHeight);
            const Colour c = ColourOf(d, eye);
            const size_t at = static_cast<size_t>(y) * W + x;
            planes[at] = static_cast<uint8_t>(std::lround(c.y));
            planes[at + static_cast<size_t>(W) * H] = static_cast<uint8_t>(std::lround(c.u));
            planes[at + 2 * static_cast<size_t>(W) * H] = static_cast<uint8_t>(std::lround(c.v));
        }
    const std::string raw = dir.File(name + ".yuv");
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before ffmpeg reads it.
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(planes.data()),
                                               static_cast<std::streamsize>(planes.size()));
    const std::string png = dir.File(name);
    EXPECT_TRUE(testsupport::RunFfmpeg("-f rawvideo -pix_fmt yuv444p -s " + std::to_string(W) + "x" +
                                       std::to_string(H) + " -i '" + raw + "' -frames:v 1 -pix_fmt rgb24 '" + png + "'"));
    return png;
}

int32_t I32(const std::vector<uint8_t>& b, size_t at) {
    int32_t v = 0;
    // Reading past the end gives 0 instead of touching foreign memory. memcpy also works at
    // offsets that are not a multiple of 4, which occur between the tiles.
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}

// An .omp file read by hand from its documented layout.
struct Omp {
    // Becomes true only after the whole layout has been checked. Every early return leaves it
    // false, so callers test it before they index tiles or levels.
    bool ok = false;
    int32_t stereo = -1, N = 0, border = 0;
    std::vector<std::vector<uint8_t>> tiles;
    std::vector<uint8_t> black, white;
};
Omp ReadOmp(const std::string& path) {
    Omp o;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint8_t magic[16] = {0x70, 0xF6, 0x16, 0xD2, 0x52, 0xA6, 0x7D, 0x4D,
                               0xBC, 0x9F, 0x9E, 0x22, 0xB7, 0xF6, 0x85, 0x90};
    // The fixed header takes 88 bytes. Anything shorter is rejected before its fields are read.
    if (b.size() < 88 || std::memcmp(b.data(), magic, 16) != 0) return o;
    EXPECT_EQ(I32(b, 16), 10015);
    EXPECT_EQ(I32(b, 20), 27);
    EXPECT_EQ(I32(b, 32), 8);
    EXPECT_EQ(I32(b, 40), 88);
    o.stereo = I32(b, 24);
    o.N = I32(b, 28);
    o.border = I32(b, 56);
    const int N = o.N;
    // Bounds the loop and the size calculations below, in case the header holds nonsense.
    if (N < 5 || N > 24) return o;
    size_t at = 88;
    for (int t = 0; t < 6 * N * N; ++t) {
        const int32_t length = I32(b, at);
        // Each tile is a 4-byte length followed by that many bytes. A negative length would turn
        // into a huge size_t, so it is rejected before the sum is compared with the file size.
        if (length < 0 || at + 4 + static_cast<size_t>(length) > b.size()) return o;
        o.tiles.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at + 4),
                             b.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        at += 4 + static_cast<size_t>(length);
    }
    EXPECT_EQ(static_cast<size_t>(I32(b, 44)), at - 88);
    // The level block starts at the next multiple of 8: tiles ending at 1001 put it at 1008, tiles
    // ending at 1000 leave it at 1000.
    const size_t level = (at + 7) / 8 * 8;
    // Levels belong to the corners of the tile grid, and N tiles in a row have N + 1 corners. For
    // N = 5 that is 6 x 36 = 216 points, so the block has 30 x 25 + 2 x 216 = 1182 bytes.
    const size_t points = 6u * (N + 1) * (N + 1);
    EXPECT_EQ(static_cast<size_t>(I32(b, 48)), level);
    EXPECT_EQ(static_cast<size_t>(I32(b, 52)), 30u * N * N + 2 * points);
    // The file must end exactly with the level block. This also makes it correct to take the white
    // levels up to the end of the file.
    if (b.size() != level + 30u * N * N + 2 * points) return o;
    const auto blackAt = b.begin() + static_cast<std::ptrdiff_t>(level + 30u * N * N);
    o.black.assign(blackAt, blackAt + static_cast<std::ptrdiff_t>(points));
    o.white.assign(blackAt + static_cast<std::ptrdiff_t>(points), b.end());
    o.ok = true;
    return o;
}

// The three planes of a tile's single picture; empty when it is not exactly one 4:4:4 picture.
std::vector<std::vector<uint8_t>> DecodeTile(const std::vector<uint8_t>& data, int height) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    // Each tile gets a decoder of its own, so a tile that needs data from another one cannot pass.
    ff::CodecContext ctx(avcodec_alloc_context3(codec));
    ff::Packet packet = ff::MakePacket();
    ff::Frame frame = ff::MakeFrame();
    // av_new_packet also provides the padding behind the data that FFmpeg's decoders require.
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0 || av_new_packet(packet.get(), static_cast<int>(data.size())) < 0)
        return {};
    std::copy(data.begin(), data.end(), packet->data);
    avcodec_send_packet(ctx.get(), packet.get());
    // An empty packet marks the end of the stream and makes the decoder hand out pictures it is
    // still holding back.
    avcodec_send_packet(ctx.get(), nullptr);
    std::vector<std::vector<uint8_t>> planes;
    int pictures = 0;
    while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
        ++pictures;
        const bool is444 = frame->format == AV_PIX_FMT_YUV444P || frame->format == AV_PIX_FMT_YUVJ444P;
        // A picture of another format or size is counted but not copied, so the result stays empty
        // and the caller's check for three planes fails.
        if (is444 && frame->width == 256 && frame->height == height) {
            // Rows are copied one by one because a decoded frame may have padding at the end of
            // each row, which linesize includes.
            planes.assign(3, std::vector<uint8_t>(256u * height));
            for (int p = 0; p < 3; ++p)
                for (int y = 0; y < height; ++y)
                    std::memcpy(planes[p].data() + 256u * y, frame->data[p] + static_cast<size_t>(frame->linesize[p]) * y, 256);
        }
        av_frame_unref(frame.get());
    }
    if (pictures != 1) planes.clear();
    return planes;
}

struct Errors {
    std::vector<double> luma, chroma;
    // Two limits work together: the mean reveals a shift over the whole picture, and the 99th
    // percentile a fault in a small part of it, while a few outliers are tolerated. The vector is
    // sorted in place, so its order is lost afterwards.
    void Expect(double meanLimit, double p99Limit, const char* what, std::vector<double>& e) {
        ASSERT_FALSE(e.empty());
        double sum = 0;
        for (double v : e) sum += v;
        std::sort(e.begin(), e.end());
        EXPECT_LT(sum / e.size(), meanLimit) << what;
        // With 1000 values this is index 990, so at most ten of them may reach the limit.
        EXPECT_LT(e[e.size() * 99 / 100], p99Limit) << what;
    }
};

// Every tile decodes as one 4:4:4 picture; its U and V and its luma (brought back to source
// levels with the corner levels of the level block) match the colours of the directions its
// pixels stand for. Sampled every 4th pixel to keep it quick.
void ExpectTilesShowThePicture(const Omp& o) {
    ASSERT_TRUE(o.ok);
    const int N = o.N, b = o.border;
    const int eyes = o.stereo ? 2 : 1;
    Errors errors;
    for (int face = 0; face < 6; ++face)
        for (int row = 0; row < N; ++row)
            for (int column = 0; column < N; ++column) {
                // Tiles are stored by face, then row, then column: for N = 5, face 1, row 2,
                // column 3 is tile (5 + 2) x 5 + 3 = 38.
                const auto planes = DecodeTile(o.tiles[(face * N + row) * N + column], 256 * eyes);
                ASSERT_EQ(planes.size(), 3u) << "tile " << face << "," << row << "," << column;
                // The same order as the tiles, but with N + 1 points per side, so neighbouring
                // tiles on a face share their corner levels.
                auto point = [&](const std::vector<uint8_t>& levels, int r, int c) {
                    return static_cast<int>(levels[(face * (N + 1) + r) * (N + 1) + c]);
                };
                // Corners of this tile: 0 upper left, 1 upper right, 2 lower left, 3 lower right.
                const int b0 = point(o.black, row, column), b1 = point(o.black, row, column + 1);
                const int b2 = point(o.black, row + 1, column), b3 = point(o.black, row + 1, column + 1);
                const int w0 = point(o.white, row, column), w1 = point(o.white, row, column + 1);
                const int w2 = point(o.white, row + 1, column), w3 = point(o.white, row + 1, column + 1);
                for (int eye = 0; eye < eyes; ++eye)
                    for (int l = 1; l < 256; l += 4)
                        for (int k = 2; k < 256; k += 4) {
                            // For eye 1, l = 0 is the last row, 511, and l = 255 is row 256, the
                            // first one below eye 0.
                            const int pictureRow = eye == 0 ? l : 511 - l;  // eye 1 is stored upside down
                            const size_t at = 256u * pictureRow + k;
                            const Colour want = ColourOf(DirectionOfTilePixel(N, b, face, row, column, k, l), eye);
                            // Chroma is compared as decoded, since the levels change only the
                            // luma.
                            errors.chroma.push_back(std::abs(planes[1][at] - want.u));
                            errors.chroma.push_back(std::abs(planes[2][at] - want.v));
                            // Pixel centres in half pixels, so that weights stay whole numbers out
                            // of 512. The four weights add up to 512 x 512, and dividing by 1024
                            // leaves a level scaled by 256.
                            const int i = 2 * l + 1, j = 2 * k + 1;
                            const double black = ((b0 * (512 - j) + b1 * j) * (512 - i) + (b2 * (512 - j) + b3 * j) * i) / 1024.0;
                            const double clip = ((w0 * (512 - j) + w1 * j) * (512 - i) + (w2 * (512 - j) + w3 * j) * i) / 1024.0;
                            // Decoded 0 stands for the black level and 255 for 65535 minus the
                            // clip. With all black corners at 10 and all white ones at 20, black
                            // is 2560 and clip is 5120, so 255 becomes 60415. Divided by 257,
                            // which maps 65535 to 255, that is about 235.
                            const double level = black + planes[0][at] * (65535 - clip - black) / 255.0;
                            errors.luma.push_back(std::abs(level / 257 - want.y));
                        }
            }
    // The limits are in 8-bit levels and leave room for the rounding to RGB, the resampling and
    // the lossy coding along the way.
    errors.Expect(1.0, 2.5, "chroma", errors.chroma);
    errors.Expect(1.5, 3.5, "luma", errors.luma);
}

class PanoramaEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        CallbackRecorder::Instance().Clear();
        const std::string cache = (testsupport::SharedFixtureDir() / "mapping-cache").string();
        // The cache folder may not exist yet when this suite is the first to use it.
        std::filesystem::create_directories(cache);
        ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, cache.c_str()));
    }
    void TearDown() override { UnInitConvertOMV(); }

    // Runs a batch to its final report and returns that code (6 or 7).
    static int Convert(bool stereo, const std::vector<std::string>& sources, const std::vector<std::string>& targets,
                       const std::function<void()>& whileRunning = nullptr) {
        // These arrays only point into the caller's strings. Both stay alive until the final
        // report, because this function does not return before it unless the wait runs out.
        std::vector<const char*> src, dst;
        for (size_t i = 0; i < sources.size(); ++i) {
            src.push_back(sources[i].c_str());
            dst.push_back(targets[i].c_str());
        }
        // Final reports of an earlier batch would otherwise end the wait below at once.
        CallbackRecorder::Instance().Clear();
        // Returns 0 once the batch is accepted, and the work goes on in the background. 1280 is 5
        // x 256, hence the N = 5 seen in the files.
        const int code = CreateOMVStaticImage(stereo, src.data(), dst.data(), static_cast<int>(src.size()), 1280,
                                              &CallbackRecorder::OnProgress);
        EXPECT_EQ(code, 0);
        // A refused batch sends no final report, so waiting for one would only run into the time
        // limit.
        if (code != 0) return -1;
        if (whileRunning) whileRunning();
        int final = -1;
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                for (const auto& p : CallbackRecorder::Instance().ProgressReports())
                    if (p.code == kProgressSucceeded || p.code == kProgressFailed) final = p.code;
                return final != -1;
            },
            900));
        return final;
    }
};

TEST_F(PanoramaEndToEnd, MonoPictureTilesMatchTheirDirections) {
    ScratchDir dir("pano_mono");
    const std::string png = MakePng(dir, "mono.png", 1024, 512, false);
    EXPECT_EQ(Convert(false, {png}, {dir.File("mono.omp")}), kProgressSucceeded);
    bool sawPanoramaStage = false;
    // The single picture must be announced with a total of 1 at some point before the end.
    for (const auto& p : CallbackRecorder::Instance().ProgressReports())
        sawPanoramaStage = sawPanoramaStage || (p.code == kProgressPanorama && p.total == 1);
    EXPECT_TRUE(sawPanoramaStage);
    const Omp o = ReadOmp(dir.File("mono.omp"));
    EXPECT_EQ(o.stereo, 0);
    EXPECT_EQ(o.N, 5);
    EXPECT_EQ(o.border, 1);
    ExpectTilesShowThePicture(o);
    EXPECT_FALSE(std::filesystem::exists(dir.File("mono.omp.saving")));
}

TEST_F(PanoramaEndToEnd, StereoPictureKeepsBothEyes) {
    ScratchDir dir("pano_stereo");
    // 1024 x 1024 holds two 1024 x 512 pictures, one above the other. The eyes differ in chroma,
    // so mixing them up or losing one fails the comparison.
    const std::string png = MakePng(dir, "stereo.png", 1024, 1024, true);
    EXPECT_EQ(Convert(true, {png}, {dir.File("stereo.omp")}), kProgressSucceeded);
    const Omp o = ReadOmp(dir.File("stereo.omp"));
    EXPECT_EQ(o.stereo, 1);
    EXPECT_EQ(o.border, 2);
    ExpectTilesShowThePicture(o);
}

// Of three pictures (PNG, damaged HDR, HDR) the damaged one fails with its message and leaves
// its earlier target as it was; the other two are written and the batch succeeds.
TEST_F(PanoramaEndToEnd, OneFailingPictureOfThreeAndAnHdrSource) {
    ScratchDir dir("pano_batch");
    const std::string png = MakePng(dir, "a.png", 1024, 512, false);
    std::vector<hdrtest::Rgbe> pixels;
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 1024; ++x) {
            const Dir d = DirectionOfEquirect((x + 0.5) / 1024, (y + 0.5) / 512);
            // The mantissas stay within 20..220, so the casts cannot leave the byte range. The
            // exponent steps through 129, 130 and 131 in bands of 128 columns, each step doubling
            // the brightness. The largest value is 220 / 32, about 6.9, well above 1, which an
            // ordinary 8-bit picture cannot hold.
            pixels.push_back({static_cast<uint8_t>(120 + 100 * d.x), static_cast<uint8_t>(120 + 100 * d.y),
                              static_cast<uint8_t>(120 + 100 * d.z), static_cast<uint8_t>(129 + (x / 128) % 3)});
        }
    const std::string hdr = dir.File("c.hdr");
    hdrtest::WriteFile(hdr, hdrtest::Header(1024, 512), hdrtest::RunLength(1024, 512, pixels));
    // A header that promises more scanlines than the file holds.
    const std::string damaged = dir.File("b.hdr");
    std::vector<uint8_t> cut = hdrtest::RunLength(1024, 512, pixels);
    // Only the first third of the data is kept, so the header is read without trouble and the
    // failure comes while reading the scanlines.
    cut.resize(cut.size() / 3);
    hdrtest::WriteFile(damaged, hdrtest::Header(1024, 512), cut);
    std::ofstream(dir.File("b.omp")) << "an earlier file";

    const std::vector<std::string> targets = {dir.File("a.omp"), dir.File("b.omp"), dir.File("c.omp")};
    // One written picture is enough for the batch to count as succeeded.
    EXPECT_EQ(Convert(false, {png, damaged, hdr}, targets), kProgressSucceeded);
    const auto messages = CallbackRecorder::Instance().Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "源全景图文件" + damaged + "读取失败 ！\n"), 1);
    EXPECT_TRUE(ReadOmp(targets[0]).ok);
    EXPECT_EQ(hdrtest::ReadText(targets[1]), "an earlier file");
    const Omp c = ReadOmp(targets[2]);
    ASSERT_TRUE(c.ok);
    // The HDR picture is not drawn with ColourOf, so its tiles are only checked to decode as
    // single 4:4:4 pictures, not for their colours.
    for (const auto& tile : c.tiles) ASSERT_EQ(DecodeTile(tile, 256).size(), 3u);
    // The damaged picture's target is included: a failure must not leave its temporary file behind
    // either.
    for (const auto& target : targets) EXPECT_FALSE(std::filesystem::exists(target + ".saving"));
}

TEST_F(PanoramaEndToEnd, CancelDuringTheSecondPictureKeepsTheFirst) {
    ScratchDir dir("pano_cancel");
    const std::string png = MakePng(dir, "a.png", 1024, 512, false);
    const std::vector<std::string> targets = {dir.File("1.omp"), dir.File("2.omp"), dir.File("3.omp")};
    const int final = Convert(false, {png, png, png}, targets, [&] {
        // The file gets its final name only when it is complete, so its appearance means that the
        // first picture is done and the cancel meets a later one. A failed assertion here leaves
        // only the lambda; Convert still waits for the final report.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(targets[0]); }, 900));
        CancelCurConvert();
    });
    EXPECT_EQ(final, kProgressSucceeded) << "one picture was written";
    const Omp first = ReadOmp(targets[0]);
    EXPECT_TRUE(first.ok);
    // 6 faces x 5 x 5 tiles, so the first file is whole and not cut off by the cancel.
    EXPECT_EQ(first.tiles.size(), 150u);
    // The picture that was interrupted must leave neither a target nor a temporary file, and the
    // third must not have been written at all.
    EXPECT_FALSE(std::filesystem::exists(targets[1]));
    EXPECT_FALSE(std::filesystem::exists(targets[2]));
    EXPECT_FALSE(std::filesystem::exists(targets[1] + ".saving"));
}

}  // namespace
