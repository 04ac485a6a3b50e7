/*
 * Turns the tile streams of a container back into six cube faces per eye and resamples those faces
 * into output pictures. Start finds the batch and primes one decoder per tile, then Next decodes
 * one packet per tile into the planes, with FillMargins last because it reads the finished faces.
 * Samples stay in 16-bit units until a Render function rounds them to bytes. The Render functions
 * read the faces without changing them, so their rows can run on several threads.
 * ContainerPictures holds the decoder states and the loaded batch between calls, which ties Next
 * to consecutive frames.
 */
#include "container/Reconstruction.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include "frame/FfmpegPtr.h"

namespace {

constexpr int kTileEdge = 256;
constexpr int kTileChromaEdge = 128;
constexpr int32_t kMargin = 4;  // bicubic needs two samples beyond the face edge; chroma may sit half a pixel off
constexpr double kPi = 3.14159265358979323846;

// Rounds and clamps before narrowing, so a value outside the range saturates instead of wrapping
// around.
uint16_t To16(double v) { return static_cast<uint16_t>(std::clamp(std::lround(v), 0l, 65535l)); }
// 65535 / 257 is exactly 255, so full scale maps to full scale. The clamp matters because the
// bicubic filter's negative weights can overshoot below 0 or above 65535.
uint8_t To8(double v16) { return static_cast<uint8_t>(std::clamp(std::lround(v16 / 257.0), 0l, 255l)); }

// Catmull-Rom weights for the four samples around a position with fraction t.
void CubicWeights(double t, double w[4]) {
    // The four weights sum to 1 for every t, so flat areas keep their value. At t = 0 they are 0,
    // 1, 0, 0, the sample itself; at t = 0.5 they are -0.0625, 0.5625, 0.5625, -0.0625.
    const double t2 = t * t, t3 = t2 * t;
    w[0] = (-t3 + 2 * t2 - t) / 2;
    w[1] = (3 * t3 - 5 * t2 + 2) / 2;
    w[2] = (-3 * t3 + 4 * t2 + t) / 2;
    w[3] = (t3 - t2) / 2;
}

// Bilinear over the inner area only, for filling margins from a neighbouring face.
double SampleInner(const FacePlane& plane, double s, double t) {
    // Clamping to the first and last inner sample centres keeps margins from being read.
    // FillMargins depends on this: it can fill the faces in any order without picking up a margin
    // that is not yet set.
    const double x = std::clamp(s * plane.edge - 0.5 - plane.phase, 0.0, plane.edge - 1.0);
    const double y = std::clamp(t * plane.edge - 0.5 - plane.phase, 0.0, plane.edge - 1.0);
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    // At the last sample x1 falls back to x0; the fraction is 0 there, so the result is unchanged
    // and no read leaves the inner area.
    const int x1 = std::min(x0 + 1, plane.edge - 1), y1 = std::min(y0 + 1, plane.edge - 1);
    const double fx = x - x0, fy = y - y0;
    return (plane.At(x0, y0) * (1 - fx) + plane.At(x1, y0) * fx) * (1 - fy) +
           (plane.At(x0, y1) * (1 - fx) + plane.At(x1, y1) * fx) * fy;
}

// Calls row(y) once for each y in 0..rows-1 and returns after all calls have ended. Calls may run
// at the same time and in any order, so a row function may write only to its own row.
template <typename RowFunction>
void ForRows(int rows, int threads, RowFunction&& row) {
    threads = std::clamp(threads, 1, 64);
    // With fewer than two rows per thread the work runs on the calling thread.
    if (threads == 1 || rows < 2 * threads) {
        for (int y = 0; y < rows; ++y) row(y);
        return;
    }
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            // Rows are interleaved: with 4 threads, thread 1 takes rows 1, 5, 9 and so on, which
            // spreads costly regions of the picture evenly.
            for (int y = i; y < rows; y += threads) row(y);
        });
    // The threads hold references to this call's locals and to the row function, so they must be
    // joined before returning.
    for (std::thread& t : pool) t.join();
}

// Per-column and per-row sines and cosines of an equirectangular picture, so that a pixel's
// direction costs a few multiplications. Pixel (x, y) stands at (x / width, y / height), as in
// the sources the resampling tables read: a picture converted and unpacked again keeps every
// feature in its pixel, in luma and in chroma alike.
struct EquirectTables {
    std::vector<double> cosLon, sinLon, cosLat, sinLat;
    EquirectTables(int width, int height) {
        for (int x = 0; x < width; ++x) {
            // Longitude runs from -pi at x = 0 through 0 at x = width / 2. Latitude below runs
            // from pi / 2 at the top row down through 0 at height / 2.
            const double lon = (static_cast<double>(x) / width - 0.5) * 2 * kPi;
            cosLon.push_back(std::cos(lon));
            sinLon.push_back(std::sin(lon));
        }
        for (int y = 0; y < height; ++y) {
            const double lat = (0.5 - static_cast<double>(y) / height) * kPi;
            cosLat.push_back(std::cos(lat));
            sinLat.push_back(std::sin(lat));
        }
    }
    CubePosition Locate(int x, int y) const {
        // The middle of the picture has longitude and latitude 0 and gives direction (-1, 0, 0),
        // the same as a perspective view with yaw and pitch 0; +y is up.
        return DirectionToFacePosition({-cosLon[x] * cosLat[y], sinLat[y], -sinLon[x] * cosLat[y]});
    }
};

}  // namespace

double UntoneLuma(int luma, const TileLevels& levels, int row, int column) {
    // Positions are counted in half pixels so that pixel centres are whole numbers: row 0 gives 1
    // and row 255 gives 511, out of 512 across the tile.
    const int i = 2 * row + 1, j = 2 * column + 1;
    const auto& b = levels.black;
    const auto& w = levels.white;
    // The weights add up to 512 * 512, and dividing by 1024 leaves a factor of 256, so a level of
    // 10 at all four corners gives 2560. The integer truncation is part of the formula being
    // inverted; floating point would give slightly different levels.
    const int black16 = ((b[0] * (512 - j) + b[1] * j) * (512 - i) + (b[2] * (512 - j) + b[3] * j) * i) / 1024;
    const int clip16 = ((w[0] * (512 - j) + w[1] * j) * (512 - i) + (w[2] * (512 - j) + w[3] * j) * i) / 1024;
    // With black levels of 10 and white clips of 20, span is 65535 - 5120 - 2560 = 57855, so luma
    // 0 returns 2560 and luma 255 returns 60415. The minimum of 1 keeps the mapping from running
    // backwards when the two levels together use up the range.
    const int span = std::max(65535 - clip16 - black16, 1);
    return black16 + static_cast<double>(luma) * span / 255.0;
}

// Discards the old samples and zeroes the whole plane, margins included. At() relies on edge,
// margin and stride agreeing with the size of px.
void FacePlane::Resize(int32_t innerEdge, int32_t marginPixels, double samplePhase) {
    edge = innerEdge;
    margin = marginPixels;
    stride = innerEdge + 2 * marginPixels;
    phase = samplePhase;
    px.assign(static_cast<size_t>(stride) * stride, 0);
}

void CubeFaces::Resize(int32_t F, int32_t iTileBorder) {
    // Called for each frame, so matching planes are kept with their old samples, which the next
    // decode overwrites. The phase is compared too, because two borders of different parity need
    // different chroma positions even at the same face edge.
    if (iFaceEdge == F && planes[0][1].phase == (iTileBorder % 2 ? 0.5 : 0.0) && !planes[0][0].px.empty()) return;
    iFaceEdge = F;
    for (auto& face : planes) {
        face[0].Resize(F, kMargin, 0);
        // Chroma pixel k of a tile covers luma pixels 2k, 2k + 1 of the tile; with an odd border
        // those pairs straddle the face's even pixel pairs.
        face[1].Resize(F / 2, kMargin, iTileBorder % 2 ? 0.5 : 0.0);
        face[2].Resize(F / 2, kMargin, iTileBorder % 2 ? 0.5 : 0.0);
    }
}

// Each margin sample's position is extended beyond its own face, turned into a direction, and
// looked up on the face that direction hits. All six inner areas must be complete first.
void CubeFaces::FillMargins() {
    for (int face = 0; face < 6; ++face) {
        for (int p = 0; p < 3; ++p) {
            FacePlane& plane = planes[face][p];
            const int32_t E = plane.edge, M = plane.margin;
            for (int32_t y = -M; y < E + M; ++y) {
                const bool rowInside = y >= 0 && y < E;
                for (int32_t x = -M; x < E + M; ++x) {
                    if (rowInside && x == 0) x = E;  // skip the inner area
                    // Needed after the jump above: with a margin of 0, x is already past the row's
                    // end.
                    if (x >= E + M) break;
                    const double s = (x + 0.5 + plane.phase) / E, t = (y + 0.5 + plane.phase) / E;
                    CubePosition at = DirectionToFacePosition(FacePositionToDirection(face, s, t));
                    if (at.face == face) {
                        // Only at the far corners of the margin, beyond every face: the nearest edge.
                        at.s = std::clamp(s, 0.0, 1.0);
                        at.t = std::clamp(t, 0.0, 1.0);
                    }
                    // The same plane index is used on the neighbour, so luma comes from luma and
                    // each chroma plane from its own kind.
                    plane.At(x, y) = To16(SampleInner(planes[at.face][p], at.s, at.t));
                }
            }
        }
    }
}

double SampleFace(const FacePlane& plane, double s, double t) {
    // Inverts the sample-centre rule of FacePlane. With edge 1000, phase 0 and s = 0, x is -0.5,
    // so the filter reads columns -2 to 1, two of them in the margin.
    const double x = s * plane.edge - 0.5 - plane.phase;
    const double y = t * plane.edge - 0.5 - plane.phase;
    // Floor, not a cast: positions near the top and left edges are negative, and truncation
    // towards zero would give a wrong cell and a negative fraction.
    const double fx = std::floor(x), fy = std::floor(y);
    double wx[4], wy[4];
    CubicWeights(x - fx, wx);
    CubicWeights(y - fy, wy);
    const int32_t lo = -plane.margin, hi = plane.edge + plane.margin - 1;
    int32_t xs[4], ys[4];
    for (int k = 0; k < 4; ++k) {
        // Positions too far outside the face repeat the outermost margin sample instead of reading
        // outside the buffer.
        xs[k] = std::clamp(static_cast<int32_t>(fx) - 1 + k, lo, hi);
        ys[k] = std::clamp(static_cast<int32_t>(fy) - 1 + k, lo, hi);
    }
    double sum = 0;
    for (int r = 0; r < 4; ++r) {
        // The pointer stands at inner column 0, so the negative indices in xs reach back into the
        // left margin of the same row.
        const uint16_t* row = &plane.px[static_cast<size_t>(ys[r] + plane.margin) * plane.stride + plane.margin];
        sum += wy[r] * (wx[0] * row[xs[0]] + wx[1] * row[xs[1]] + wx[2] * row[xs[2]] + wx[3] * row[xs[3]]);
    }
    // May lie outside 0..65535 near sharp edges; callers that store it must clamp, as To8 does.
    return sum;
}

void SampleCube(const CubeFaces& faces, const CubePosition& at, double out[3]) {
    // One face position serves all three planes because it is in face units; SampleFace applies
    // each plane's own resolution and phase.
    for (int p = 0; p < 3; ++p) out[p] = SampleFace(faces.planes[at.face][p], at.s, at.t);
}

Vec3d ViewDirection(double yaw, double pitch) {
    // Yaw 90 lands three quarters across the equirectangular picture, and pitch 90 on its top
    // edge.
    return EquirectToDirection(0.5 + yaw / 360.0, 0.5 - pitch / 180.0);
}

CubePosition LocateView(const ViewSpec& view, double a, double b) {
    switch (view.kind) {
        case ViewKind::Equirect:
            return DirectionToFacePosition(EquirectToDirection(a, b));
        case ViewKind::CubeCells: {
            // The 3 x 2 cells of the cube layout the engine reads: faces 0, 1, 2 upright on top;
            // below, face 5 turned by 180 degrees, face 3 turned 90 degrees clockwise, face 4 upright.
            const int column = std::clamp(static_cast<int>(a * 3), 0, 2);
            // The clamp keeps b = 1 in the last row, where lb then becomes 1 instead of starting a
            // third row.
            const int row = std::clamp(static_cast<int>(b * 2), 0, 1);
            const double la = a * 3 - column, lb = b * 2 - row;
            if (row == 0) return {column, la, lb};
            if (column == 0) return {5, 1 - la, 1 - lb};
            // The cell's top-left corner (la = lb = 0) reads face position (0, 1), the face's
            // bottom-left, which is the clockwise quarter turn.
            if (column == 1) return {3, lb, 1 - la};
            return {4, la, lb};
        }
        case ViewKind::Perspective: {
            const double theta = view.yaw * kPi / 180, phi = view.pitch * kPi / 180;
            const Vec3d forward{-std::cos(theta) * std::cos(phi), std::sin(phi), -std::sin(theta) * std::cos(phi)};
            // Right has no y component whatever the pitch, so the horizon stays level. The three
            // axes are perpendicular unit vectors.
            const Vec3d right{std::sin(theta), 0, -std::cos(theta)};
            const Vec3d up{std::cos(theta) * std::sin(phi), std::cos(phi), std::sin(theta) * std::sin(phi)};
            // Half the width of the image plane at distance 1: a field of view of 90 degrees gives
            // 1. The tangent requires a field of view below 180 degrees.
            const double half = std::tan(view.fov * kPi / 360);
            const double aspect = view.width > 0 ? static_cast<double>(view.height) / view.width : 1.0;
            // For 90 degrees at 1920 x 1080, x spans -1..1 and y spans -0.5625..0.5625, which
            // keeps pixels square. The y sign is flipped because b grows downwards.
            const double x = (2 * a - 1) * half, y = (1 - 2 * b) * half * aspect;
            return DirectionToFacePosition({forward.x + x * right.x + y * up.x, forward.y + x * right.y + y * up.y,
                                            forward.z + x * right.z + y * up.z});
        }
    }
    return {};
}

void RenderView(const CubeFaces& faces, const ViewSpec& view, const Yuv420View& out, int threads) {
    const int W = out.width, H = out.height;
    const bool equirect = view.kind == ViewKind::Equirect;
    // Other view kinds get empty tables, since they go through LocateView for each pixel. The
    // tables are only read once the threads run.
    const EquirectTables luma = equirect ? EquirectTables(W, H) : EquirectTables(0, 0);
    const EquirectTables chroma = equirect ? EquirectTables(W / 2, H / 2) : EquirectTables(0, 0);
    // Cube cells keep the sources' pixel positions too (pixel x at x / W); a perspective view has
    // no source to match and samples pixel centres.
    const double phase = view.kind == ViewKind::CubeCells ? 0.0 : 0.5;
    ForRows(H, threads, [&](int y) {
        uint8_t* dst = out.plane[0] + static_cast<ptrdiff_t>(y) * out.stride[0];
        for (int x = 0; x < W; ++x) {
            const CubePosition at =
                equirect ? luma.Locate(x, y) : LocateView(view, (x + phase) / W, (y + phase) / H);
            dst[x] = To8(SampleFace(faces.planes[at.face][0], at.s, at.t));
        }
    });
    ForRows(H / 2, threads, [&](int y) {
        uint8_t* u = out.plane[1] + static_cast<ptrdiff_t>(y) * out.stride[1];
        uint8_t* v = out.plane[2] + static_cast<ptrdiff_t>(y) * out.stride[2];
        for (int x = 0; x < W / 2; ++x) {
            // Chroma pixel x maps to 2x / W for equirectangular and cube cells, the position of
            // luma pixel 2x, and to (2x + 1) / W for perspective, the middle of the luma pair.
            const CubePosition at = equirect ? chroma.Locate(x, y)
                                             : LocateView(view, 2 * (x + phase) / W, 2 * (y + phase) / H);
            u[x] = To8(SampleFace(faces.planes[at.face][1], at.s, at.t));
            v[x] = To8(SampleFace(faces.planes[at.face][2], at.s, at.t));
        }
    });
}

void RenderView444(const CubeFaces& faces, const ViewSpec& view, int width, int height, uint8_t* planes[3],
                   int threads) {
    ForRows(height, threads, [&](int y) {
        for (int x = 0; x < width; ++x) {
            // Samples pixel centres for every view kind, unlike RenderView. The output size is
            // separate from view.width and view.height, which alone set the perspective's aspect
            // ratio.
            const CubePosition at = LocateView(view, (x + 0.5) / width, (y + 0.5) / height);
            double yuv[3];
            SampleCube(faces, at, yuv);
            for (int p = 0; p < 3; ++p) planes[p][static_cast<size_t>(y) * width + x] = To8(yuv[p]);
        }
    });
}

// --- Decoding ---------------------------------------------------------------------------------

struct ContainerPictures::TileDecoder {
    // H.264 pictures refer to earlier ones of the same stream, so each tile keeps a context of its
    // own for as long as decoding goes on.
    ff::CodecContext ctx;
};

ContainerPictures::ContainerPictures(ContainerReader& reader) : m_reader(reader) {
    const ContainerHeader& h = reader.Header();
    m_N = h.iFaceTiles;
    m_b = h.iTileBorder;
    // Each tile contributes its edge without the border on both sides: 8 tiles with border 4 give
    // 8 * 248 = 1984. The border is checked in Start, before anything is decoded.
    m_F = m_N * (kTileEdge - 2 * m_b);
    m_eyes = h.iStereo ? 2 : 1;
}

// Defined here because the vector of unique_ptr needs the complete TileDecoder to destroy it.
ContainerPictures::~ContainerPictures() = default;

bool ContainerPictures::Fail(std::string text) {
    m_error = std::move(text);
    return false;
}

bool ContainerPictures::LoadBatch(size_t batch) {
    // Cleared first, so a failure halfway leaves no batch marked as loaded and Next will not use a
    // mixture of old and new packets.
    m_batchLoaded = false;
    if (batch >= m_reader.Directory().size()) return Fail("the directory has no batch for frame " + std::to_string(m_next));
    if (!m_reader.ReadBatchRecords(batch, m_records)) return Fail(m_reader.Error());
    const uint32_t tiles = 6u * m_N * m_N;
    m_packets.resize(tiles);
    for (uint32_t t = 0; t < tiles; ++t)
        if (!m_reader.ReadTilePackets(m_records, t, 0, m_packets[t])) return Fail(m_reader.Error());
    m_batch = batch;
    m_batchLoaded = true;
    return true;
}

bool ContainerPictures::Start(uint32_t first) {
    const ContainerHeader& h = m_reader.Header();
    if (first >= h.iFrameCount) return Fail("frame " + std::to_string(first) + " is past the last frame");
    if (m_b < 0 || 2 * m_b >= kTileEdge) return Fail("tile border " + std::to_string(m_b) + " leaves no picture");
    const uint32_t tiles = 6u * m_N * m_N;
    // Decoders are created on the first call and reused by later ones, which only flush them.
    if (m_decoders.empty()) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (codec == nullptr) return Fail("no H.264 decoder");
        for (uint32_t t = 0; t < tiles; ++t) {
            auto d = std::make_unique<TileDecoder>();
            d->ctx.reset(avcodec_alloc_context3(codec));
            if (!d->ctx) return Fail("out of memory");
            // DecodeTile expects a picture straight after each packet. Frame threading or output
            // reordering would hold pictures back, so one thread and low delay are set before the
            // codec opens.
            d->ctx->thread_count = 1;
            d->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
            if (avcodec_open2(d->ctx.get(), codec, nullptr) < 0) return Fail("the H.264 decoder does not open");
            m_decoders.push_back(std::move(d));
        }
    }
    const auto& directory = m_reader.Directory();
    size_t batch = 0;
    // The unsigned subtraction is evaluated only once first is known not to lie before the batch,
    // so it cannot wrap.
    while (batch < directory.size() && !(first >= directory[batch].iFirstFrame &&
                                         first - directory[batch].iFirstFrame < directory[batch].iFrames))
        ++batch;
    // Set before LoadBatch, whose error text names this frame.
    m_next = first;
    if (!LoadBatch(batch)) return false;
    // Each tile decodes from its last segment start at or before the first frame.
    const uint32_t k0 = first - directory[batch].iFirstFrame;
    for (uint32_t t = 0; t < tiles; ++t) {
        avcodec_flush_buffers(m_decoders[t]->ctx.get());
        uint32_t from = k0;
        while (from > 0 && !m_packets[t][from].bSegmentStart) --from;
        // Decodes the lead-in for its reference pictures only. With k0 = 15 and segment starts at
        // 0 and 8, packets 8 to 14 are decoded here and 15 is left for Next.
        for (uint32_t k = from; k < k0; ++k)
            if (!DecodeTile(t, k, false, nullptr)) return false;
    }
    return true;
}

// Decodes packet k of the loaded batch for one tile. Packets of a tile must arrive in order from a
// segment start. `eyes` is used only when bKeep is true, so it may be null otherwise.
bool ContainerPictures::DecodeTile(uint32_t tile, uint32_t k, bool bKeep, std::array<CubeFaces, 2>* eyes) {
    const uint32_t frame = m_reader.Directory()[m_batch].iFirstFrame + k;
    const std::string where = "tile " + std::to_string(tile) + " of frame " + std::to_string(frame);
    const TilePacket& packet = m_packets[tile][k];
    AVCodecContext* ctx = m_decoders[tile]->ctx.get();
    if (packet.bSegmentStart) avcodec_flush_buffers(ctx);
    if (packet.data.empty()) return Fail(where + " has no picture");
    ff::Packet pkt = ff::MakePacket();
    ff::Frame picture = ff::MakeFrame();
    // av_new_packet also allocates the zeroed padding that libavcodec's readers need after the
    // data, which the stored bytes need not have.
    if (!pkt || !picture || av_new_packet(pkt.get(), static_cast<int>(packet.data.size())) < 0)
        return Fail("out of memory");
    std::memcpy(pkt->data, packet.data.data(), packet.data.size());
    if (avcodec_send_packet(ctx, pkt.get()) < 0 || avcodec_receive_frame(ctx, picture.get()) < 0)
        return Fail(where + " does not decode");
    const int height = kTileEdge * m_eyes;
    if (picture->width != kTileEdge || picture->height != height)
        return Fail(where + " decodes to a picture of " + std::to_string(picture->width) + "x" +
                    std::to_string(picture->height) + ", not 256x" + std::to_string(height));
    // Both formats have the same memory layout and differ only in the nominal range, so the
    // samples are read alike.
    if (picture->format != AV_PIX_FMT_YUV420P && picture->format != AV_PIX_FMT_YUVJ420P) {
        const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture->format));
        return Fail(where + " decodes to " + (name ? name : "an unknown format") + ", not 4:2:0");
    }
    if (!bKeep) return true;

    const uint32_t N = static_cast<uint32_t>(m_N);
    // Undoes tile = (face * N + row) * N + column: with N = 8, tile 150 is face 2, row 2, column
    // 6.
    const int face = static_cast<int>(tile / (N * N)), row = static_cast<int>(tile % (N * N) / N),
              column = static_cast<int>(tile % N);
    TileLevels levels;
    const size_t grid = static_cast<size_t>(N + 1) * (N + 1);
    // Each frame stores six grids of black levels, then six of white clips. With N = 8 a grid has
    // 81 points, so frame 2 starts at entry 1944.
    const size_t base = static_cast<size_t>(k) * 12 * grid;
    const int corners[4][2] = {{row, column}, {row, column + 1}, {row + 1, column}, {row + 1, column + 1}};
    for (int c = 0; c < 4; ++c) {
        // Neighbouring tiles read the same shared corner points, so the levels meet at tile
        // boundaries. Face 2, row 2, column 6 in the example starts at 1944 + 186 = 2130, its
        // white clip 486 entries later.
        const size_t at = base + (static_cast<size_t>(face) * (N + 1) + corners[c][0]) * (N + 1) + corners[c][1];
        levels.black[c] = m_records.vCornerLevels[at];
        levels.white[c] = m_records.vCornerLevels[at + 6 * grid];
    }

    const int b = m_b, inner = kTileEdge - 2 * m_b;
    const int odd = m_b % 2;
    for (int e = 0; e < m_eyes; ++e) {
        CubeFaces& faces = (*eyes)[e];
        FacePlane& Y = faces.planes[face][0];
        for (int l = b; l < kTileEdge - b; ++l) {
            // Eye 1 is stored upside down below eye 0.
            const uint8_t* src = picture->data[0] + static_cast<ptrdiff_t>(e ? 2 * kTileEdge - 1 - l : l) * picture->linesize[0];
            const int y = row * inner + l - b;
            // The levels are interpolated at the tile position including the border and after
            // undoing the flip, so both eyes use the same weights.
            for (int x = b; x < kTileEdge - b; ++x) Y.At(column * inner + x - b, y) = To16(UntoneLuma(src[x], levels, l, x));
        }
        // Chroma sample p of the face lies in the tile that holds its centre, luma 2p + 1 + odd.
        const int32_t E = faces.planes[face][1].edge;
        auto span = [&](int tileIndex, int32_t& lo, int32_t& hi) {
            // For border 5, inner is 246 and tile 1 starts at chroma sample 122, exactly where
            // tile 0 ends, so samples are neither skipped nor written twice.
            lo = std::max<int32_t>(0, (tileIndex * inner - 1 - odd + 1) / 2);
            // The last tile runs to the plane's end; with an odd border the formula alone would
            // leave out the final sample.
            hi = tileIndex == m_N - 1 ? E : std::min<int32_t>(E, ((tileIndex + 1) * inner - 1 - odd + 1) / 2);
        };
        int32_t p0, p1, q0, q1;
        span(row, p0, p1);
        span(column, q0, q1);
        const int shift = (b + odd) / 2;
        for (int plane = 1; plane < 3; ++plane) {
            FacePlane& C = faces.planes[face][plane];
            for (int32_t p = p0; p < p1; ++p) {
                // With border 5, shift is 3, so face sample 122 in tile 1 reads tile chroma pixel
                // 122 - 123 + 3 = 2. That pixel covers tile luma 4 and 5, which straddle the
                // tile's inner edge.
                const int kr = std::clamp(p - row * (inner / 2) + shift, 0, kTileChromaEdge - 1);
                const uint8_t* src = picture->data[plane] +
                                     static_cast<ptrdiff_t>(e ? 2 * kTileChromaEdge - 1 - kr : kr) * picture->linesize[plane];
                for (int32_t q = q0; q < q1; ++q) {
                    const int kc = std::clamp(q - column * (inner / 2) + shift, 0, kTileChromaEdge - 1);
                    // Chroma has no corner levels to undo: a stored 128 becomes 255 * 128 + 127 =
                    // 32767.
                    C.At(q, p) = To16(UntoneChroma(src[kc]));
                }
            }
        }
    }
    return true;
}

bool ContainerPictures::Next(std::array<CubeFaces, 2>& eyes) {
    const ContainerHeader& h = m_reader.Header();
    if (m_next >= h.iFrameCount) return Fail("no frame after frame " + std::to_string(h.iFrameCount - 1));
    if (m_decoders.empty()) return Fail("decoding has not started");
    const auto& directory = m_reader.Directory();
    if (!m_batchLoaded || m_next - directory[m_batch].iFirstFrame >= directory[m_batch].iFrames ||
        m_next < directory[m_batch].iFirstFrame) {
        // Continues from the batch after the current one, or from the beginning if none is loaded.
        size_t batch = m_batchLoaded ? m_batch + 1 : 0;
        while (batch < directory.size() && directory[batch].iFirstFrame + directory[batch].iFrames <= m_next) ++batch;
        // Decoding here starts at the batch's first packet, so a batch that begins anywhere but at
        // the wanted frame is refused.
        if (batch >= directory.size() || directory[batch].iFirstFrame != m_next)
            return Fail("the directory has no batch starting at frame " + std::to_string(m_next));
        if (!LoadBatch(batch)) return false;
    }
    // Must come before DecodeTile, which writes through At() without bounds checks. A mono
    // container leaves eyes[1] untouched.
    for (int e = 0; e < m_eyes; ++e) eyes[e].Resize(m_F, m_b);
    const uint32_t k = m_next - directory[m_batch].iFirstFrame;
    const uint32_t tiles = 6u * m_N * m_N;
    for (uint32_t t = 0; t < tiles; ++t)
        if (!DecodeTile(t, k, true, &eyes)) return false;
    for (int e = 0; e < m_eyes; ++e) eyes[e].FillMargins();
    // Advances only after full success; on failure the eyes may be partly overwritten and the
    // frame number stays.
    ++m_next;
    return true;
}
