// Whole conversions of generated 5760-wide sources, then unpack and snapshot: the picture comes
// back close to the source, and a marker shows where the source put it, for mono, stereo (both
// eyes) and half-sphere containers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "container/Reconstruction.h"
#include "support/TestSupport.h"

namespace {

using testsupport::RunCaptured;
using testsupport::RunFfmpeg;
using testsupport::ScratchDir;

std::string Quote(const std::string& s) { return "'" + s + "'"; }
std::string Tool() { return Quote(CONVERTOMV_TOOL_PATH); }
std::string CacheDir() { return (testsupport::SharedFixtureDir() / "mapping-cache").string(); }

// A dark, smooth moving background with white square markers at (u, v) of the whole picture;
// 3 frames at 30 per second, with sound when asked.
std::string MakeSource(const ScratchDir& dir, const std::string& name, int width, int height,
                       const std::vector<std::pair<double, double>>& markers, bool sound) {
    std::string video = "gradients=s=" + std::to_string(width) + "x" + std::to_string(height) +
                        ":c0=0x283048:c1=0x304028:x0=0:y0=0:x1=" + std::to_string(width) + ":y1=" + std::to_string(height) +
                        ":speed=0.02:rate=30,format=yuv420p";
    for (const auto& [u, v] : markers)
        video += ",drawbox=x=" + std::to_string(static_cast<int>(u * width) - 40) + ":y=" +
                 std::to_string(static_cast<int>(v * height) - 40) + ":w=80:h=80:color=white:t=fill";
    std::string command = "-f lavfi -i " + Quote(video);
    std::string filters = "[0:v]trim=end_frame=3[v]";
    std::string maps = " -map '[v]'";
    if (sound) {
        command += " -f lavfi -i 'sine=frequency=440:sample_rate=48000'";
        filters += ";[1:a]aformat=channel_layouts=stereo,atrim=end=0.1[a]";
        maps += " -map '[a]' -c:a pcm_s16le";
    }
    const std::string path = dir.File(name);
    command += " -filter_complex " + Quote(filters) + maps + " -c:v mjpeg -q:v 3 -pix_fmt yuvj420p " + Quote(path);
    EXPECT_TRUE(RunFfmpeg(command)) << command;
    return path;
}

void Convert(const std::string& source, const std::string& output, const std::string& options) {
    const auto r = RunCaptured(Tool() + " convert " + Quote(source) + " " + Quote(output) + " " + options +
                               " --work-dir " + Quote(CacheDir()) + " </dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
}

// Frame `frame` of a video or picture as 8-bit grey samples.
struct Grey {
    int width = 0, height = 0;
    std::vector<uint8_t> px;
};
Grey ReadGrey(const ScratchDir& dir, const std::string& path, int width, int height, int frame = 0) {
    const std::string raw = dir.File("grey.raw");
    EXPECT_TRUE(RunFfmpeg("-i " + Quote(path) + " -vf 'select=eq(n\\," + std::to_string(frame) +
                          "),format=gray' -frames:v 1 -f rawvideo " + Quote(raw)));
    std::ifstream in(raw, std::ios::binary);
    Grey g{width, height, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})};
    EXPECT_EQ(g.px.size(), static_cast<size_t>(width) * height) << path;
    g.px.resize(static_cast<size_t>(width) * height);
    return g;
}

// Centre of the bright samples in rows [top, bottom), as (x, y) fractions of width and of the
// rows' height; (-1, -1) when there are none.
std::pair<double, double> BrightCentre(const Grey& g, int top, int bottom) {
    double sx = 0, sy = 0, n = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = 0; x < g.width; ++x)
            if (g.px[static_cast<size_t>(y) * g.width + x] > 200) {
                sx += x + 0.5;
                sy += y - top + 0.5;
                ++n;
            }
    if (n == 0) return {-1, -1};
    return {sx / n / g.width, sy / n / (bottom - top)};
}

// The snapshot looking at (u, v) of the sphere has the marker in its middle.
void ExpectMarkerInSnapshot(const ScratchDir& dir, const std::string& container, double u, double v, int eye) {
    const std::string png = dir.File("snap.png");
    const double yaw = (u - 0.5) * 360, pitch = (0.5 - v) * 180;
    const auto r = RunCaptured(Tool() + " snapshot " + Quote(container) + " " + Quote(png) + " --yaw " + std::to_string(yaw) +
                               " --pitch " + std::to_string(pitch) + " --fov 60 --size 320x240 --eye " + std::to_string(eye));
    ASSERT_EQ(r.status, 0) << r.output;
    const auto [x, y] = BrightCentre(ReadGrey(dir, png, 320, 240), 0, 240);
    EXPECT_NEAR(x, 0.5, 0.02) << "eye " << eye << " yaw " << yaw;
    EXPECT_NEAR(y, 0.5, 0.02) << "eye " << eye << " pitch " << pitch;
}

// PSNR of the luma of two videos as FFmpeg's filter measures it (the source taken to the
// limited range the container keeps).
double LumaPsnr(const std::string& unpacked, const std::string& source) {
    const auto r = RunCaptured("ffmpeg -nostdin -hide_banner -i " + Quote(unpacked) + " -i " + Quote(source) +
                               " -filter_complex '[1:v]scale=in_range=full:out_range=tv,format=yuv420p[s];"
                               "[0:v]format=yuv420p[u];[u][s]psnr' -f null - 2>&1");
    const size_t at = r.output.find("PSNR y:");
    return at == std::string::npos ? 0 : std::atof(r.output.c_str() + at + 7);
}

TEST(ViewCommandsEndToEnd, MonoComesBackCloseToTheSourceWithItsSound) {
    ScratchDir dir("view_mono");
    const std::string source = MakeSource(dir, "mono.mkv", 5760, 2880, {{0.3, 0.4}}, true);
    const std::string container = dir.File("mono.omb");
    Convert(source, container, "--faces 5");

    const std::string full = dir.File("full.mkv");
    auto r = RunCaptured(Tool() + " unpack " + Quote(container) + " " + Quote(full) + " --width 5760 --lossless");
    ASSERT_EQ(r.status, 0) << r.output;
    r = RunCaptured("ffprobe -v error -count_frames -show_entries stream=codec_type,width,height,nb_read_frames:format=duration "
                    "-of compact=p=0 " + Quote(full));
    EXPECT_NE(r.output.find("codec_type=video|width=5760|height=2880|nb_read_frames=3"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("codec_type=audio"), std::string::npos) << r.output;
    r = RunCaptured("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time,duration_time -of csv=p=0 " + Quote(full));
    double end = 0;
    for (size_t at = 0; at < r.output.size();) {
        double pts = 0, duration = 0;
        if (std::sscanf(r.output.c_str() + at, "%lf,%lf", &pts, &duration) == 2) end = std::max(end, pts + duration);
        at = r.output.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    EXPECT_NEAR(end, 0.1, 0.03) << "3 frames at 30 per second";

    // Two resamplings (sphere to cube and back, the second bicubic) and H.264 at the container's
    // quality cost a smooth picture little (49 dB measured); a turned face, a misplaced tile, a
    // border left in or levels not undone put whole tiles off and fall far below the bound.
    const double psnr = LumaPsnr(full, source);
    std::printf("luma PSNR of the unpacked video against the source: %.2f dB\n", psnr);
    EXPECT_GT(psnr, 42.0);
    const Grey g = ReadGrey(dir, full, 5760, 2880, 1);
    const auto [u, v] = BrightCentre(g, 0, 2880);
    EXPECT_NEAR(u, 0.3, 0.002);
    EXPECT_NEAR(v, 0.4, 0.002);
    ExpectMarkerInSnapshot(dir, container, 0.3, 0.4, 0);

    // The cube picture holds the marker in the cell and place that look at its direction.
    const std::string cube = dir.File("cube.mkv");
    r = RunCaptured(Tool() + " unpack " + Quote(container) + " " + Quote(cube) + " --to cubemap --width 1200 --frames 0-0");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto [ca, cb] = BrightCentre(ReadGrey(dir, cube, 1200, 800), 0, 800);
    ViewSpec cells;
    cells.kind = ViewKind::CubeCells;
    const CubePosition at = LocateView(cells, ca, cb);
    const SourceUV seen = DirectionToEquirect(FacePositionToDirection(at.face, at.s, at.t));
    EXPECT_NEAR(seen.u, 0.3, 0.003);
    EXPECT_NEAR(seen.v, 0.4, 0.003);
}

// Frame `frame` of a video as its three 4:2:0 planes.
struct Planes {
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v;
    uint8_t Luma(int x, int row) const { return y[static_cast<size_t>(row) * width + x]; }
    uint8_t CrAt(int x, int row) const { return v[static_cast<size_t>(row) * (width / 2) + x]; }
};
Planes ReadPlanes(const ScratchDir& dir, const std::string& path, int width, int height, int frame) {
    const std::string raw = dir.File("planes.raw");
    EXPECT_TRUE(RunFfmpeg("-i " + Quote(path) + " -vf 'select=eq(n\\," + std::to_string(frame) +
                          "),format=yuv420p' -frames:v 1 -f rawvideo " + Quote(raw)));
    std::ifstream in(raw, std::ios::binary);
    const std::vector<uint8_t> all{std::istreambuf_iterator<char>(in), {}};
    Planes p{width, height, {}, {}, {}};
    const size_t luma = static_cast<size_t>(width) * height, chroma = luma / 4;
    EXPECT_EQ(all.size(), luma + 2 * chroma) << path;
    if (all.size() != luma + 2 * chroma) return p;
    p.y.assign(all.begin(), all.begin() + luma);
    p.u.assign(all.begin() + luma, all.begin() + luma + chroma);
    p.v.assign(all.begin() + luma + chroma, all.end());
    return p;
}

// How far a one-pixel line near `at` lies from it: the centroid of the samples above the ends of
// the line's profile (4 pixels either side), the profile averaged along the line over rows (for a
// column) or columns (for a row) from..to of the luma or the Cr plane.
double LineOffset(const Planes& p, bool chroma, bool column, int at, int from, int to) {
    auto sample = [&](int i) {
        int sum = 0;
        for (int k = from; k < to; ++k) {
            const int x = column ? i : k, y = column ? k : i;
            sum += chroma ? p.CrAt(x, y) : p.Luma(x, y);
        }
        return sum / (to - from);
    };
    constexpr int kReach = 4;
    const double base = 0.5 * (sample(at - kReach) + sample(at + kReach));
    double sum = 0, weight = 0;
    for (int i = at - kReach + 1; i < at + kReach; ++i) {
        const double w = std::max(0.0, sample(i) - base);
        sum += w * i;
        weight += w;
    }
    return weight > 0 ? sum / weight - at : 1e9;
}

// A two-frame lossless source drawn by the lavfi graph `video`, converted with `convert` options
// and unpacked at its own size with `unpack` options: the second frame of both, as planes.
std::pair<Planes, Planes> RoundTrip(const ScratchDir& dir, const std::string& video, int width, int height,
                                    const std::string& convert, const std::string& unpack) {
    const std::string source = dir.File("lines.mkv");
    EXPECT_TRUE(RunFfmpeg("-f lavfi -i " + Quote(video) + " -frames:v 2 -c:v ffv1 " + Quote(source)));
    const std::string container = dir.File("lines.omb");
    Convert(source, container, convert);
    const std::string unpacked = dir.File("unpacked.mkv");
    const auto r = RunCaptured(Tool() + " unpack " + Quote(container) + " " + Quote(unpacked) + " --width " +
                               std::to_string(width) + " --lossless --frames 1-1 " + unpack);
    EXPECT_EQ(r.status, 0) << r.output;
    return {ReadPlanes(dir, source, width, height, 1), ReadPlanes(dir, unpacked, width, height, 0)};
}

TEST(ViewCommandsEndToEnd, OnePixelLinesComeBackInTheirPixels) {
    // One-pixel white lines (luma) and two-pixel red lines (one chroma sample) near the equator,
    // where the cube samples the source about one to one: unpacked at the source's size, the
    // lines stay in their source pixels. Sampling pixel centres instead of the source's own pixel
    // positions puts luma half a pixel and chroma half a chroma pixel off. A line at constant
    // longitude meets the face pixels at one phase along its whole length, which moves its centre
    // by up to a third of a pixel either way, so columns are judged by their mean over the sphere;
    // rows cross the face pixels at every phase and are judged one by one.
    ScratchDir dir("view_pixel_lines");
    const int W = 5760, H = 2880;
    // Luma lines in the band of rows 1000..1400, chroma lines below it in rows 1480..1880; rows
    // run between the columns of their band.
    const std::vector<int> lumaColumns = {200, 601, 1001, 1402, 1700, 2203, 2600, 3005, 3301, 3803, 4202, 4801, 5100, 5500};
    const std::vector<int> chromaColumns = {150, 450, 625, 925, 1200, 1400, 1575, 1775, 2000, 2200, 2325, 2475, 2650, 2800};
    struct Row {
        int at, from, to;  // the row, and the span of the line (luma pixels, or chroma pixels)
    };
    const std::vector<Row> lumaRows = {{1101, 620, 980}, {1201, 1720, 2180}, {1301, 3320, 3780}, {1151, 4220, 4780}};
    const std::vector<Row> chromaRows = {{800, 1220, 1380}, {880, 2010, 2190}};
    std::string video = "color=c=0x303030:s=5760x2880:r=30,format=yuv420p,noise=alls=12:allf=t";
    auto box = [&](int x, int y, int w, int h, const char* color) {
        video += ",drawbox=x=" + std::to_string(x) + ":y=" + std::to_string(y) + ":w=" + std::to_string(w) +
                 ":h=" + std::to_string(h) + ":color=" + color + ":t=fill";
    };
    for (int x : lumaColumns) box(x, 1000, 1, 400, "white");
    for (const Row& r : lumaRows) box(r.from, r.at, r.to - r.from, 1, "white");
    for (int x : chromaColumns) box(2 * x, 1480, 2, 400, "red");
    for (const Row& r : chromaRows) box(2 * r.from, 2 * r.at, 2 * (r.to - r.from), 2, "red");
    const auto [in, out] = RoundTrip(dir, video, W, H, "--faces 5 --quality 12", "");
    ASSERT_FALSE(out.y.empty());

    // Offset of each line from its source pixel, measured in the source (which must be 0) and
    // after the round trip.
    auto offsets = [&](bool chroma, bool column, int at, int from, int to) {
        EXPECT_NEAR(LineOffset(in, chroma, column, at, from, to), 0.0, 0.05)
            << (chroma ? "chroma " : "luma ") << (column ? "column " : "row ") << at;
        return LineOffset(out, chroma, column, at, from, to);
    };
    for (const bool chroma : {false, true}) {
        const std::vector<int>& columns = chroma ? chromaColumns : lumaColumns;
        double sum = 0;
        std::string seen;
        for (int x : columns) {
            const double d = offsets(chroma, true, x, chroma ? 760 : 1050, chroma ? 920 : 1350);
            EXPECT_LT(std::fabs(d), 0.45) << (chroma ? "chroma" : "luma") << " column " << x;
            sum += d;
            seen += " " + std::to_string(d);
        }
        EXPECT_NEAR(sum / columns.size(), 0.0, 0.15) << (chroma ? "chroma" : "luma") << " columns:" << seen;
        for (const Row& row : chroma ? chromaRows : lumaRows)
            EXPECT_NEAR(offsets(chroma, false, row.at, row.from + 20, row.to - 20), 0.0, 0.15)
                << (chroma ? "chroma" : "luma") << " row " << row.at;
    }
}

TEST(ViewCommandsEndToEnd, CubeCellsKeepOnePixelLinesInTheirPixels) {
    // The 3 x 2 cells that unpack --to cubemap writes are what convert --layout cube reads: a
    // one-pixel line of a cube source comes back in its pixel. The faces hold two samples for
    // every three source pixels, so a straight line's centre moves with its phase against the
    // face pixels (up to 0.4 pixels either way); the mean over lines of every phase and every
    // cell must be near 0, where sampling pixel centres put it half a pixel off.
    ScratchDir dir("view_cube_lines");
    const int W = 5760, H = 3840;
    const std::vector<int> topColumns = {301, 703, 1002, 1405, 2101, 2503, 2902, 3305, 4101, 4502, 4903, 5305};
    const std::vector<int> bottomColumns = {450, 1100, 1702, 2350, 3001, 3604, 4250, 4901, 5500};
    const std::vector<int> rows = {402, 800, 1204, 2302, 2700, 3101};
    std::string video = "color=c=0x303030:s=5760x3840:r=30,format=yuv420p,noise=alls=12:allf=t";
    for (int x : topColumns) video += ",drawbox=x=" + std::to_string(x) + ":y=300:w=1:h=1300:color=white:t=fill";
    for (int x : bottomColumns) video += ",drawbox=x=" + std::to_string(x) + ":y=2200:w=1:h=1300:color=white:t=fill";
    for (int y : rows) video += ",drawbox=x=10:y=" + std::to_string(y) + ":w=5740:h=1:color=white:t=fill";
    const auto [in, out] = RoundTrip(dir, video, W, H, "--layout cube --faces 5 --quality 12", "--to cubemap");
    ASSERT_FALSE(out.y.empty());

    double sum = 0;
    int lines = 0;
    std::string seen;
    auto measure = [&](bool column, int at, int from, int to) {
        EXPECT_NEAR(LineOffset(in, false, column, at, from, to), 0.0, 0.05) << (column ? "column " : "row ") << at;
        const double d = LineOffset(out, false, column, at, from, to);
        sum += d;
        ++lines;
        seen += " " + std::to_string(d);
    };
    for (int x : topColumns) measure(true, x, 450, 1150);
    for (int x : bottomColumns) measure(true, x, 2350, 3050);
    for (int y : rows) measure(false, y, 100, 5660);
    EXPECT_NEAR(sum / lines, 0.0, 0.15) << "offsets:" << seen;
}

TEST(ViewCommandsEndToEnd, StereoEyesAndHalfSphereShowTheirMarkers) {
    ScratchDir dir("view_stereo");
    // Top-bottom: eye 0's marker in the upper half, eye 1's elsewhere in the lower half.
    const std::string stereoSource = MakeSource(dir, "tb.mkv", 5760, 5760, {{0.3, 0.2}, {0.7, 0.8}}, false);
    const std::string stereo = dir.File("tb.omb");
    Convert(stereoSource, stereo, "--faces 4 --stereo");
    const std::string tb = dir.File("tb.mp4");
    auto r = RunCaptured(Tool() + " unpack " + Quote(stereo) + " " + Quote(tb) + " --width 1440");
    ASSERT_EQ(r.status, 0) << r.output;
    const Grey g = ReadGrey(dir, tb, 1440, 1440);
    const auto [u0, v0] = BrightCentre(g, 0, 720);
    const auto [u1, v1] = BrightCentre(g, 720, 1440);
    EXPECT_NEAR(u0, 0.3, 0.004);
    EXPECT_NEAR(v0, 0.4, 0.004);
    EXPECT_NEAR(u1, 0.7, 0.004);
    EXPECT_NEAR(v1, 0.6, 0.004);
    ExpectMarkerInSnapshot(dir, stereo, 0.3, 0.4, 0);
    ExpectMarkerInSnapshot(dir, stereo, 0.7, 0.6, 1);

    // Half sphere: the picture spans the sphere's right half, so source column x looks at
    // u = 0.5 + x / 2 of the whole sphere.
    const std::string halfSource = MakeSource(dir, "half.mkv", 5760, 2880, {{0.3, 0.4}}, false);
    const std::string half = dir.File("half.omb");
    Convert(halfSource, half, "--layout sphere180 --faces 5");
    const std::string eq = dir.File("half.mkv");
    r = RunCaptured(Tool() + " unpack " + Quote(half) + " " + Quote(eq) + " --width 1440");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto [hu, hv] = BrightCentre(ReadGrey(dir, eq, 1440, 720), 0, 720);
    EXPECT_NEAR(hu, 0.65, 0.004);
    EXPECT_NEAR(hv, 0.4, 0.004);
    ExpectMarkerInSnapshot(dir, half, 0.65, 0.4, 0);
}

}  // namespace
