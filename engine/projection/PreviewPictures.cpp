/*
 * Carries one decoded source frame to the end of the container as small BGR pictures. TakeSnapshot
 * dumps the reader's planes to a side file and sets bSnapshotTaken; AppendPreview, which does
 * nothing until that flag is set, loads the planes back, has them laid out on a canvas, scales it
 * and appends the result. Samples missing from the side file become zeros, so a short snapshot
 * still yields pictures.
 */
#include "projection/PreviewPictures.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "frame/ByteStreams.h"
#include "frame/FfmpegPtr.h"
#include "frame/FileIo.h"
#include "frame/Messages.h"
#include "source/SourceReader.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

std::string SnapshotPath(const std::string& containerPath) { return containerPath + kSnapshotSuffix; }

bool TakeSnapshot(SourceReader& reader, int32_t iFramesDone, int32_t iFramesTotal, const std::string& containerPath) {
    // The 64-bit factor keeps the product from overflowing. With 100 frames in total, 33 done
    // gives 99 and waits, while 34 gives 102 and goes on.
    if (3ll * iFramesDone < iFramesTotal || reader.vPlaneY.empty() || reader.bSnapshotTaken)
        return false;
    // Set before the file is opened, so a failed open or write is not tried again on each later
    // frame.
    reader.bSnapshotTaken = true;
    bsFileWrite out(SnapshotPath(containerPath).c_str());
    if (!out.IsOpen())
        return false;
    uint32_t counts[3] = {static_cast<uint32_t>(reader.vPlaneY.size()), static_cast<uint32_t>(reader.vPlaneU.size()),
                          static_cast<uint32_t>(reader.vPlaneV.size())};
    for (uint32_t& c : counts)
        out.Transfer(c);
    for (auto* plane : {&reader.vPlaneY, &reader.vPlaneU, &reader.vPlaneV})
        if (!plane->empty())
            out.Serialize(plane->data(), plane->size() * sizeof(uint16_t));
    return out.Close();
}

namespace {

// Reads one plane of `count` samples from the snapshot into `plane` (sized by the caller from
// the source size): samples beyond the plane are skipped, missing ones stay 0.
void ReadPlane(bsFileRead& in, uint64_t count, std::vector<uint16_t>& plane) {
    const int64_t left = std::max<int64_t>(in.GetLength() - in.GetPosition(), 0);
    // A truncated file lowers the count: with 10 bytes left, at most 5 samples are read.
    count = std::min<uint64_t>(count, static_cast<uint64_t>(left) / 2);
    const uint64_t keep = std::min<uint64_t>(count, plane.size());
    if (keep > 0)
        in.Serialize(plane.data(), keep * 2);
    // Skipping the surplus leaves the position at the start of the next plane. A count of 10 for a
    // plane of 6 samples reads 6 and seeks 8 bytes on.
    if (count > keep)
        in.Seek(static_cast<int64_t>((count - keep) * 2), SEEK_CUR);
}

// The column needs its own check, since one past the width would still index a valid sample of the
// next row. A row past the bottom is caught by the index check.
inline uint16_t SampleAt(const std::vector<uint16_t>& p, int64_t width, int64_t row, int64_t column) {
    if (row < 0 || column < 0 || column >= width)
        return 0;
    const uint64_t i = static_cast<uint64_t>(row) * width + column;
    return i < p.size() ? p[i] : 0;
}

// The window must lie inside the canvas and bgr must already hold a whole picture, as neither is
// checked here. Offsets are in luma samples and are halved for chroma; strides are in bytes, hence
// the factor 2.
bool ScaleToBgr(const PreviewCanvas& c, int left, int top, int width, int height, std::vector<uint8_t>& bgr) {
    ff::Sws sws(sws_getContext(width, height, AV_PIX_FMT_YUV420P16LE, kPreviewWidth, kPreviewHeight, AV_PIX_FMT_BGR24,
                               SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
    if (!sws)
        return false;
    const int cw = c.ChromaWidth();
    const uint8_t* src[4] = {
        reinterpret_cast<const uint8_t*>(c.Y.data() + static_cast<size_t>(top) * c.width + left),
        reinterpret_cast<const uint8_t*>(c.U.data() + static_cast<size_t>(top / 2) * cw + left / 2),
        reinterpret_cast<const uint8_t*>(c.V.data() + static_cast<size_t>(top / 2) * cw + left / 2), nullptr};
    const int srcStride[4] = {c.width * 2, cw * 2, cw * 2, 0};
    uint8_t* dst[4] = {bgr.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {kPreviewWidth * 3, 0, 0, 0};
    const int rScaleHeight = sws_scale(sws.get(), src, srcStride, 0, height, dst, dstStride);
    PostMessageText("rScaleHeight = %d", rScaleHeight);
    return true;
}

}  // namespace

PreviewCanvas BuildPreviewCanvas(bool isSphere, bool isStereo, bool is180, int W, int H, const std::vector<uint16_t>& Y,
                                 const std::vector<uint16_t>& U, const std::vector<uint16_t>& V) {
    PreviewCanvas c;
    W = std::max(W, 0);
    H = std::max(H, 0);
    const int64_t cW = W / 2;  // source chroma width
    enum { Youtube2D, Youtube3D, Half, Stereo360, Mono360 } kind =
        !isSphere ? (isStereo ? Youtube3D : Youtube2D) : is180 ? Half : isStereo ? Stereo360 : Mono360;
    // Stereo sources show one eye only. The cube layouts show two neighbouring faces: a 3072 x
    // 2048 Youtube2D source has cells of 1024, and its canvas of 2048 x 1024 covers the first two
    // of the top row.
    switch (kind) {
    case Youtube2D: c.width = 2 * (H / 2), c.height = H / 2; break;
    case Youtube3D: c.width = 2 * (W / 4), c.height = W / 4; break;
    case Half: c.width = 2 * H, c.height = H; break;
    case Stereo360: c.width = W, c.height = H / 2; break;
    case Mono360: c.width = W, c.height = H; break;
    }
    c.Y.assign(static_cast<size_t>(c.width) * c.height, 0);
    const size_t chroma = static_cast<size_t>(c.ChromaWidth()) * c.ChromaHeight();
    // Half leaves strips at both sides that the loops below never write, so its chroma starts near
    // mid-range to keep them free of a colour cast.
    c.U.assign(chroma, kind == Half ? 32767 : 0);
    c.V.assign(chroma, kind == Half ? 32767 : 0);
    const int cwC = c.ChromaWidth();

    for (int r = 0; r < c.height; ++r)
        for (int col = 0; col < c.width; ++col) {
            uint16_t v = 0;
            switch (kind) {
            case Youtube2D: case Stereo360: case Mono360: v = SampleAt(Y, W, r, col); break;
            // Undoes the quarter turn of the stored eye: moving right on the canvas moves up in
            // the source, so canvas row 0, column 0 reads the bottom row, column 0.
            case Youtube3D: v = SampleAt(Y, W, int64_t(H) - 1 - col, r); break;
            case Half:
                // Centres an H x H picture: with H = 2048, canvas columns 1024 to 3071 show source
                // columns 0 to 2047.
                if (col >= H / 2 && col < H / 2 + H) v = SampleAt(Y, W, r, col - H / 2);
                break;
            }
            c.Y[static_cast<size_t>(r) * c.width + col] = v;
        }
    for (int r = 0; r < c.ChromaHeight(); ++r)
        for (int col = 0; col < cwC; ++col) {
            const size_t at = static_cast<size_t>(r) * cwC + col;
            switch (kind) {
            case Youtube2D: case Stereo360: case Mono360:
                // Canvas chroma width rounds up but cW rounds down: with W = 5 the canvas has 3
                // columns and the source 2, so the last one reads 0.
                c.U[at] = SampleAt(U, cW, r, col);
                c.V[at] = SampleAt(V, cW, r, col);
                break;
            case Youtube3D:
                c.U[at] = SampleAt(U, cW, int64_t(H / 2) - 1 - col, r);
                c.V[at] = SampleAt(V, cW, int64_t(H / 2) - 1 - col, r);
                break;
            case Half:
                if (col >= H / 4 && col < H / 4 + H / 2) {
                    c.U[at] = SampleAt(U, cW, r, col - H / 4);
                    c.V[at] = SampleAt(V, cW, r, col - H / 4);
                }
                break;
            }
        }
    return c;
}

std::vector<std::vector<uint8_t>> MakePreviewPictures(const PreviewCanvas& canvas, bool is180) {
    std::vector<std::vector<uint8_t>> pictures;
    pictures.emplace_back(kPreviewPictureBytes, 0);
    if (canvas.width > 0 && canvas.height > 0)
        ScaleToBgr(canvas, 0, 0, canvas.width, canvas.height, pictures[0]);
    if (canvas.width >= 2048 && canvas.height >= 1024) {
        pictures.emplace_back(kPreviewPictureBytes, 0);
        const int top = (canvas.height - 1024) / 2;
        // On a 4096 x 2048 canvas the window starts at row 512, and at column 1024 for is180,
        // whose picture is centred, or else at column 2048, against the right edge.
        const int left = is180 ? (canvas.width - 2048) / 2 : canvas.width - 2048;
        ScaleToBgr(canvas, left, top, 2048, 1024, pictures[1]);
    }
    return pictures;
}

bool AppendPreview(SourceReader& reader, const std::string& containerPath) {
    return AppendPreview(reader, containerPath, SnapshotPath(containerPath));
}

bool AppendPreview(SourceReader& reader, const std::string& containerPath, const std::string& snapshot) {
    if (!reader.bSnapshotTaken)
        return false;
    const int W = reader.iSourceWidth, H = reader.iSourceHeight;
    std::vector<uint16_t> Y, U, V;
    {
        bsFileRead in(snapshot.c_str());
        uint32_t counts[3] = {0, 0, 0};
        for (uint32_t& c : counts)
            in.Transfer(c);
        // Planes are sized from the source, never from the counts in the file.
        Y.assign(static_cast<size_t>(std::max(W, 0)) * std::max(H, 0), 0);
        U.assign(static_cast<size_t>(std::max(W, 0) / 2) * (std::max(H, 0) / 2), 0);
        V.assign(U.size(), 0);
        if (in.IsOpen()) {
            ReadPlane(in, counts[0], Y);
            ReadPlane(in, counts[1], U);
            ReadPlane(in, counts[2], V);
        }
    }
    const PreviewCanvas canvas = BuildPreviewCanvas(reader.isSphere, reader.isStereo, reader.is180, W, H, Y, U, V);
    // is180 counts only together with isSphere, as in the layout choice of BuildPreviewCanvas.
    const auto pictures = MakePreviewPictures(canvas, reader.isSphere && reader.is180);

    bool bWritten = false;
    std::error_code ec;
    // Only an existing container gets the block: appending must not create one.
    const auto size = std::filesystem::file_size(Utf8Path(containerPath), ec);
    FileHandle f = ec ? FileHandle() : FileHandle(containerPath, FileMode::Append);
    if (f.IsOpen()) {
        const uint8_t zeros[8] = {};
        // A size of 13 needs 3 zeros; the outer remainder turns the 8 of an aligned size into 0.
        bool ok = f.Write(zeros, (8 - size % 8) % 8);
        for (const auto& p : pictures)
            ok = ok && f.Write(p.data(), p.size());
        const bool two = pictures.size() > 1;
        const uint32_t desc[8] = {kPreviewWidth, kPreviewHeight, 0, kPreviewPictureBytes,
                                  two ? uint32_t(kPreviewWidth) : 3072u, two ? uint32_t(kPreviewHeight) : 0u,
                                  two ? 1u : 0u, two ? 2 * kPreviewPictureBytes : 0u};
        // Little-endian on every platform the engine runs on, like the byte streams.
        ok = ok && f.Write(desc, sizeof desc);
        ok = ok && f.Write(kPreviewClosingMarker.data(), 4 * kPreviewClosingMarker.size());
        // Close stands first so that it runs even after a failed write.
        bWritten = f.Close() && ok;
    }
    // With the error code, a failed removal does not throw, and the result stays that of the
    // append.
    std::filesystem::remove(Utf8Path(snapshot), ec);
    return bWritten;
}
