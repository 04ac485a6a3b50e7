// Small media files shared by the source tests, made once per build tree with the ffmpeg
// command.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace sourcetest {

// Fixtures are made under a name of their own and then renamed: test processes running side by
// side must never see a part-written file and take it for the fixture.
inline std::filesystem::path FixtureTempPath(const std::string& name) {
    std::random_device random;
    return testsupport::SharedFixtureDir() / ("tmp" + std::to_string(random()) + "_" + name);
}
inline void PublishFixture(const std::filesystem::path& temp, const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) std::filesystem::remove(temp, ec);
}

// Makes `name` in the shared fixture folder unless it is there already. `arguments` are the
// ffmpeg arguments before the output name.
inline std::string Fixture(const std::string& name, const std::string& arguments) {
    const auto path = testsupport::SharedFixtureDir() / name;
    if (std::filesystem::exists(path)) return path.string();
    const auto temp = FixtureTempPath(name);
    if (!testsupport::RunFfmpeg(arguments + " \"" + temp.string() + "\"")) return {};
    PublishFixture(temp, path);
    return path.string();
}

// 1000 frames at 30 fps with key frames only at 0, 100 and 700.
inline std::string PlanVideo() {
    return Fixture("plan_30fps_1000.mp4",
                   "-f lavfi -i color=c=gray:s=16x16:r=30 -frames:v 1000 -c:v libx264 -preset ultrafast "
                   "-bf 0 -g 10000 -sc_threshold 0 -force_key_frames 'expr:eq(n,0)+eq(n,100)+eq(n,700)' "
                   "-pix_fmt yuv420p");
}

// 12 frames with B-frames, so the decoder holds pictures back until the end.
inline std::string BFrameVideo() {
    return Fixture("bframes_12.mp4",
                   "-f lavfi -i testsrc=s=32x16:r=25 -frames:v 12 -c:v libx264 -preset medium -bf 2 -g 12 "
                   "-pix_fmt yuv420p");
}

// 12 frames with B-frames whose luma rises with the frame number, so every picture differs.
inline std::string CountingVideo() {
    return Fixture("counting_12.mp4",
                   "-f lavfi -i \"nullsrc=s=32x16:r=25,geq=lum='16+N*16+X':cb=128:cr=128\" -frames:v 12 "
                   "-c:v libx264 -preset medium -bf 2 -g 12 -pix_fmt yuv420p");
}

// Two lossless 16x8 frames whose rows have known levels (luma 16 + 28 * row, chroma rows
// 60 + 40 * row and 200 - 40 * row), with a short sound track.
inline std::string RowsVideo() {
    const auto raw = testsupport::SharedFixtureDir() / "rows_16x8.yuv";
    if (!std::filesystem::exists(raw)) {
        std::vector<uint8_t> frame;
        for (int y = 0; y < 8; ++y) frame.insert(frame.end(), 16, static_cast<uint8_t>(16 + 28 * y));
        for (int y = 0; y < 4; ++y) frame.insert(frame.end(), 8, static_cast<uint8_t>(60 + 40 * y));
        for (int y = 0; y < 4; ++y) frame.insert(frame.end(), 8, static_cast<uint8_t>(200 - 40 * y));
        const auto temp = FixtureTempPath("rows_16x8.yuv");
        {
            std::ofstream out(temp, std::ios::binary);
            for (int i = 0; i < 2; ++i)
                out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        }
        PublishFixture(temp, raw);
    }
    return Fixture("rows_16x8.mkv", "-f rawvideo -pix_fmt yuv420p -s 16x8 -r 25 -i \"" + raw.string() +
                                        "\" -f lavfi -i sine=d=0.2 -c:v ffv1 -c:a flac");
}

// A 10-bit lossless source.
inline std::string DeepVideo() {
    return Fixture("deep_10bit.mkv", "-f lavfi -i testsrc=s=16x16:r=25 -frames:v 2 -c:v ffv1 -pix_fmt yuv420p10le");
}

// Three colour pictures of `width` x 256 in `codec` and `pixelFormat` (mjpeg yuvj420p, ffv1
// yuv444p, ...): large enough that each chroma plane holds every sample value.
inline std::string ColourVideo(const std::string& codec, const std::string& pixelFormat, int width) {
    return Fixture("colour_" + codec + "_" + pixelFormat + "_" + std::to_string(width) + ".mkv",
                   "-f lavfi -i testsrc2=s=" + std::to_string(width) + "x256:r=25 -frames:v 3 -c:v " + codec +
                       " -pix_fmt " + pixelFormat);
}

// Sound only.
inline std::string AudioOnly() { return Fixture("tone.flac", "-f lavfi -i sine=d=0.3 -c:a flac"); }

}  // namespace sourcetest
