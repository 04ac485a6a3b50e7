// `convertomv info`, `verify` and `preview` of .omp panorama files, read with the strict
// panorama reader; every tile is decoded with FFmpeg as one 4:4:4 picture.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Cli.h"
#include "container/PanoramaFile.h"
#include "frame/FfmpegPtr.h"

namespace cli {
namespace {

// Reads an .omp file into a PanoramaContents in one go, then prints its header and tile
// statistics, test-decodes each tile, or assembles one eye's faces into a PNG. Info and preview
// read through a helper that prints the reader's error to stderr, while verify calls the reader
// itself because a bad file is its result and has its own exit status. Verify and preview share
// one tile decoder, which keeps the pixels only when given somewhere to put them. Tiles are
// ordered by face, then row, then column, and both commands depend on that order.
bool ReadOrComplain(const std::string& path, PanoramaContents& contents) {
    std::string error;
    if (ReadPanoramaFile(path, contents, error)) return true;
    std::fprintf(stderr, "convertomv: %s: %s\n", path.c_str(), error.c_str());
    return false;
}

// One decoded tile: three full-size 8-bit planes of 256 x 256 (256 x 512 stereo).
struct TilePicture {
    // Rows are packed without padding, so row y of a plane starts at y * width; the preview's copy
    // relies on this.
    int width = 0;
    int height = 0;
    std::vector<uint8_t> planes[3];
};

// Decodes one tile stream with a fresh decoder; it must give exactly one 4:4:4 picture of
// the expected size. Returns an error text, empty on success.
std::string DecodeTile(const std::vector<uint8_t>& data, int width, int height, TilePicture* out) {
    if (data.empty()) return "empty tile";
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    // A missing codec leaves the context null, so the next line covers both failures with one
    // text.
    ff::CodecContext ctx(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!ctx || avcodec_open2(ctx.get(), codec, nullptr) < 0) return "no H.264 decoder";
    ff::Packet packet = ff::MakePacket();
    ff::Frame frame = ff::MakeFrame();
    // The data is copied into a packet of FFmpeg's own because decoders may read a little past the
    // end, and av_new_packet adds the zeroed padding for that.
    if (!packet || !frame || av_new_packet(packet.get(), static_cast<int>(data.size())) < 0) return "out of memory";
    std::copy(data.begin(), data.end(), packet->data);
    if (avcodec_send_packet(ctx.get(), packet.get()) < 0) return "the decoder refused the stream";
    // The null packet marks the end of the stream. Without it a decoder may hold back its only
    // picture while waiting for more data, and the tile would be counted as having none.
    avcodec_send_packet(ctx.get(), nullptr);
    int pictures = 0;
    std::string problem;
    // Drains the decoder to the end instead of stopping at the first picture, so that a stream
    // with a second one is noticed.
    while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
        ++pictures;
        const auto format = static_cast<AVPixelFormat>(frame->format);
        if (format != AV_PIX_FMT_YUV444P && format != AV_PIX_FMT_YUVJ444P)
            problem = std::string("picture in ") + (av_get_pix_fmt_name(format) ? av_get_pix_fmt_name(format) : "?") +
                      ", not 4:4:4";
        else if (frame->width != width || frame->height != height)
            problem = "picture of " + std::to_string(frame->width) + "x" + std::to_string(frame->height);
        else if (out != nullptr && pictures == 1) {
            // Only the first picture is kept. It is copied row by row because FFmpeg's linesize
            // may be larger than the width.
            out->width = width;
            out->height = height;
            for (int p = 0; p < 3; ++p) {
                out->planes[p].resize(static_cast<size_t>(width) * height);
                for (int y = 0; y < height; ++y)
                    std::memcpy(out->planes[p].data() + static_cast<size_t>(y) * width,
                                frame->data[p] + static_cast<size_t>(y) * frame->linesize[p], static_cast<size_t>(width));
            }
        }
        av_frame_unref(frame.get());
    }
    // A wrong format or size is reported before a wrong count. The output may already be filled
    // when an error is returned, so callers may use it only after an empty text.
    if (!problem.empty()) return problem;
    if (pictures != 1) return std::to_string(pictures) + " pictures instead of one";
    return {};
}

template <typename T>
void MinMax(const std::vector<T>& values, T& lo, T& hi) {
    // An empty list gives zero for both, since dereferencing the end iterator would be undefined.
    lo = values.empty() ? T{} : *std::min_element(values.begin(), values.end());
    hi = values.empty() ? T{} : *std::max_element(values.begin(), values.end());
}

}  // namespace

// Judges by the name alone, ignoring case: "a.OMP" passes without the file being opened.
bool IsPanoramaFile(const std::string& path) {
    if (path.size() < 4) return false;
    std::string suffix = path.substr(path.size() - 4);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix == ".omp";
}

// Works from the header and the stored tile sizes; no tile is decoded, so a damaged stream does
// not show here.
int RunPanoramaInfo(const std::string& path, bool json) {
    PanoramaContents c;
    if (!ReadOrComplain(path, c)) return kExitJobFailed;
    const PanoramaHeader& h = c.header;
    const int N = h.iFaceTiles;
    // Starts at the largest value so that the first tile always replaces it.
    size_t smallest = SIZE_MAX, largest = 0;
    uint64_t total = 0;
    for (const auto& tile : c.tiles) {
        smallest = std::min(smallest, tile.size());
        largest = std::max(largest, tile.size());
        total += tile.size();
    }
    uint8_t blackLo, blackHi, whiteLo, whiteHi;
    MinMax(c.blackLevels, blackLo, blackHi);
    MinMax(c.whiteClips, whiteLo, whiteHi);
    if (json) {
        std::printf("{\n  \"file\": \"%s\",\n  \"kind\": \"panorama\",\n", JsonEscape(path).c_str());
        std::printf("  \"version\": %d,\n  \"codec\": %d,\n  \"stereo\": %s,\n", h.iVersion, h.iVideoCodec,
                    h.iStereo ? "true" : "false");
        // The face edge here counts whole tiles, borders included: 6 tiles give 1536. The
        // preview's faces are smaller because it trims the borders.
        std::printf("  \"face_tiles\": %d,\n  \"face_edge\": %d,\n  \"tile_border\": %d,\n", N, 256 * N, h.iTileBorder);
        std::printf("  \"tile_records\": {\"offset\": %d, \"length\": %d, \"tiles\": %zu, \"smallest\": %zu, "
                    "\"largest\": %zu, \"data_bytes\": %" PRIu64 "},\n",
                    h.iTileRecordsOffset, h.iTileRecordsLength, c.tiles.size(), smallest, largest, total);
        std::printf("  \"level_block\": {\"offset\": %d, \"length\": %d, \"black_levels\": [%u, %u], "
                    "\"white_clips\": [%u, %u]},\n",
                    h.iLevelBlockOffset, h.iLevelBlockLength, blackLo, blackHi, whiteLo, whiteHi);
        std::printf("  \"size\": %" PRIu64 "\n}\n", c.nFileLength);
        return kExitOk;
    }
    std::printf("%s\n", path.c_str());
    std::printf("  kind             panorama picture (.omp)\n");
    std::printf("  format version   %d, codec %d\n", h.iVersion, h.iVideoCodec);
    std::printf("  picture          %s, 6 faces of %d x %d (%d x %d tiles, border %d), 4:4:4\n",
                h.iStereo ? "stereo" : "mono", 256 * N, 256 * N, N, N, h.iTileBorder);
    std::printf("  tile records     at %d, %d bytes: %zu tiles of %zu..%zu bytes\n", h.iTileRecordsOffset,
                h.iTileRecordsLength, c.tiles.size(), smallest, largest);
    std::printf("  level block      at %d, %d bytes: %" PRId64 " exposure bytes, black levels %u..%u, white clips %u..%u\n",
                h.iLevelBlockOffset, h.iLevelBlockLength, PanoramaExposureBytes(N), blackLo, blackHi, whiteLo, whiteHi);
    std::printf("  size             %" PRIu64 " bytes\n", c.nFileLength);
    return kExitOk;
}

// Details go to stdout and the one-line summary to stderr. A file the reader rejects counts as one
// problem; otherwise a bad tile does not stop the check, so every bad tile is listed.
int RunPanoramaVerify(const std::string& path) {
    PanoramaContents c;
    std::string error;
    if (!ReadPanoramaFile(path, c, error)) {
        std::printf("verify: %s\nFAILED\n", error.c_str());
        std::fprintf(stderr, "convertomv: %s: verification failed (1 problem(s))\n", path.c_str());
        return kExitVerifyFailed;
    }
    const int N = c.header.iFaceTiles;
    // A stereo tile holds both eyes, one above the other, in a single picture.
    const int height = c.header.iStereo ? 512 : 256;
    size_t failures = 0;
    for (size_t t = 0; t < c.tiles.size(); ++t) {
        const std::string problem = DecodeTile(c.tiles[t], 256, height, nullptr);
        if (problem.empty()) continue;
        ++failures;
        // Splits the index back into its place. With N = 6, tile 100 is face 100 / 36 = 2, row 28
        // / 6 = 4, column 100 % 6 = 4.
        const size_t n = static_cast<size_t>(N);
        std::printf("tile %zu (face %zu, row %zu, column %zu): %s\n", t, t / (n * n), t % (n * n) / n, t % n,
                    problem.c_str());
    }
    std::printf("tiles: %zu of 256x%d, 4:4:4%s\n", c.tiles.size(), height, failures ? "" : ": ok");
    if (failures > 0) {
        std::printf("FAILED\n");
        std::fprintf(stderr, "convertomv: %s: verification failed (%zu problem(s))\n", path.c_str(), failures);
        return kExitVerifyFailed;
    }
    std::printf("OK\n");
    return kExitOk;
}

// The first tile that fails to decode ends the command before the PNG is written.
int RunPanoramaPreview(const std::string& path, const std::string& png) {
    PanoramaContents c;
    if (!ReadOrComplain(path, c)) return kExitJobFailed;
    const int N = c.header.iFaceTiles;
    const int b = c.header.iTileBorder;
    // Tiles carry a border on all four sides, which is cut off so that neighbours meet without
    // repeated pixels.
    const int inner = 256 - 2 * b;
    const int F = N * inner;
    // The six faces of eye 0 in two rows of three, each assembled from its tiles' inner areas.
    const int width = 3 * F, height = 2 * F;
    std::vector<uint8_t> planes[3];
    for (auto& plane : planes) plane.assign(static_cast<size_t>(width) * height, 128);
    for (int face = 0; face < 6; ++face)
        for (int row = 0; row < N; ++row)
            for (int column = 0; column < N; ++column) {
                // The inverse of the split in verify: face 2, row 4, column 4 with N = 6 gives (2
                // * 6 + 4) * 6 + 4 = 100.
                const size_t t = (static_cast<size_t>(face) * N + row) * N + column;
                TilePicture tile;
                if (const std::string problem = DecodeTile(c.tiles[t], 256, c.header.iStereo ? 512 : 256, &tile);
                    !problem.empty()) {
                    std::fprintf(stderr, "convertomv: %s: tile %zu: %s\n", path.c_str(), t, problem.c_str());
                    return kExitJobFailed;
                }
                // With N = 6 and a border of 4, inner is 248 and F is 1488, so tile 100 lands at x
                // = 2 * 1488 + 4 * 248 = 3968 and y = 4 * 248 = 992.
                const int x0 = (face % 3) * F + column * inner;
                const int y0 = (face / 3) * F + row * inner;
                // Skips b rows and b columns of the tile. The rows read stay below 256, so a
                // stereo tile gives only its upper half, eye 0.
                for (int p = 0; p < 3; ++p)
                    for (int y = 0; y < inner; ++y)
                        std::memcpy(planes[p].data() + static_cast<size_t>(y0 + y) * width + x0,
                                    tile.planes[p].data() + static_cast<size_t>(y + b) * 256 + b,
                                    static_cast<size_t>(inner));
            }
    // The tiles are full-range BT.601 pictures, as the engine's encoder marks them.
    ff::Sws sws(sws_getContext(width, height, AV_PIX_FMT_YUVJ444P, width, height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr,
                               nullptr, nullptr));
    if (!sws) return kExitJobFailed;
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    const uint8_t* src[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
    const int srcStride[3] = {width, width, width};
    uint8_t* dst[1] = {rgb.data()};
    const int dstStride[1] = {3 * width};
    // Source and target sizes are equal, so this only converts colours, with the whole picture
    // passed as one slice.
    sws_scale(sws.get(), src, srcStride, 0, height, dst, dstStride);
    if (const int status = WritePngOrSay(png, rgb.data(), width, height); status != kExitOk) return status;
    std::printf("%s: %dx%d\n", png.c_str(), width, height);
    return kExitOk;
}

}  // namespace cli
