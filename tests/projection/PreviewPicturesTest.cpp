/*
 * Checks the path from a decoded 16-bit YUV source to the preview block at the end of a container.
 * BuildPreviewCanvas cuts the viewing area out of the planes, and MakePreviewPictures turns that
 * canvas into one or two BGR pictures. TakeSnapshot stores the planes in a side file, which
 * AppendPreview later uses up and deletes. The order matters: AppendPreview refuses until the
 * reader's bSnapshotTaken flag is set. The tests use synthetic planes whose sample values or
 * bright areas show where each output sample came from.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "frame/ByteStreams.h"
#include "projection/PreviewPictures.h"
#include "source/SourceReader.h"
#include "support/TestSupport.h"

namespace {

// Binary mode and a stream buffer iterator keep every byte, whitespace included, so offsets match
// the file on disk. A file that can't be opened yields an empty vector.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Leaves the reader with a black picture: luma 0 and chroma at the 16-bit midpoint. Tests then
// brighten luma alone, so the output stays grey. Each chroma plane is halved in both directions, a
// quarter of the luma count.
void SetPicture(SourceReader& r, int W, int H, bool isSphere, bool isStereo, bool is180) {
    r.iSourceWidth = W;
    r.iSourceHeight = H;
    r.isSphere = isSphere;
    r.isStereo = isStereo;
    r.is180 = is180;
    r.vPlaneY.assign(size_t(W) * H, 0);
    r.vPlaneU.assign(size_t(W / 2) * (H / 2), 32768);
    r.vPlaneV.assign(r.vPlaneU.size(), 32768);
}

// Luma of BGR pixel (x, y) of a preview picture, roughly.
int Brightness(const std::vector<uint8_t>& p, int x, int y) {
    // Rows are packed, three bytes per pixel with no padding. There is no bounds check, so x and y
    // must lie inside the picture.
    const uint8_t* px = p.data() + (size_t(y) * kPreviewWidth + x) * 3;
    return (px[0] + px[1] + px[2]) / 3;
}

TEST(PreviewCanvas, TakesEachLayoutsViewingArea) {
    // 12 x 8 source, luma = row * 100 + column, chroma = row * 100 + column as well.
    const int W = 12, H = 8;
    // Columns stay below 100, so each value names its own origin: 307 can only be row 3, column 7.
    std::vector<uint16_t> Y(W * H), U((W / 2) * (H / 2)), V(U.size());
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) Y[r * W + c] = uint16_t(r * 100 + c);
    for (int r = 0; r < H / 2; ++r)
        for (int c = 0; c < W / 2; ++c) U[r * (W / 2) + c] = V[r * (W / 2) + c] = uint16_t(r * 100 + c);

    struct Case {
        const char* name;
        bool sphere, stereo, half;
        int width, height;
        int r, c, wantY;  // one canvas luma sample
    };
    const Case cases[] = {
        {"Youtube2D", false, false, false, 8, 4, 3, 7, 307},      // m = H/2 = 4
        {"Youtube3D", false, true, false, 6, 3, 2, 5, 202},       // m = W/4 = 3: row H-1-c, column r
        {"Sphere180", true, false, true, 16, 8, 5, 4, 500},       // columns H/2.. hold source 0..
        {"Sphere360 stereo", true, true, false, 12, 4, 3, 11, 311},
        {"Sphere360", true, false, false, 12, 8, 7, 0, 700},
    };
    for (const auto& k : cases) {
        const PreviewCanvas c = BuildPreviewCanvas(k.sphere, k.stereo, k.half, W, H, Y, U, V);
        EXPECT_EQ(c.width, k.width) << k.name;
        EXPECT_EQ(c.height, k.height) << k.name;
        EXPECT_EQ(c.Y[k.r * c.width + k.c], k.wantY) << k.name;
    }
    const PreviewCanvas half = BuildPreviewCanvas(true, false, true, W, H, Y, U, V);
    EXPECT_EQ(half.Y[5 * 16 + 3], 0);       // black side
    EXPECT_EQ(half.U[1 * 8 + 1], 32767);    // neutral side
    EXPECT_EQ(half.U[1 * 8 + 3], 101);      // chroma column H/4 + 1 <- source column 1
    const PreviewCanvas yt3 = BuildPreviewCanvas(false, true, false, W, H, Y, U, V);
    // Rotated chroma: canvas row 1, column 2 reads source row 4 - 1 - 2 = 1, column 1, giving 101.
    EXPECT_EQ(yt3.U[1 * 3 + 2], 100 * (H / 2 - 1 - 2) + 1);

    // Planes shorter than the size say: the missing samples read as 0.
    const PreviewCanvas shortPlanes = BuildPreviewCanvas(true, false, false, W, H, {1, 2, 3}, {}, {});
    EXPECT_EQ(shortPlanes.Y[2], 3);
    EXPECT_EQ(shortPlanes.Y[50], 0);
}

TEST(PreviewPictures, LargeSphereGetsTheWindowPicture) {
    // 3840 x 1920: the window covers columns 1792..3839 and rows 448..1471; bright there only.
    SourceReader r;
    SetPicture(r, 3840, 1920, true, false, false);
    for (int y = 448; y < 1472; ++y)
        std::fill_n(r.vPlaneY.begin() + size_t(y) * 3840 + 1792, 2048, 60000);
    const PreviewCanvas c = BuildPreviewCanvas(true, false, false, 3840, 1920, r.vPlaneY, r.vPlaneU, r.vPlaneV);
    const auto pictures = MakePreviewPictures(c, false);
    // Fatal on mismatch, because pictures[1] is indexed right below.
    ASSERT_EQ(pictures.size(), 2u);
    // The window is 2048 x 1024, shrunk by 2. Point (4, 4) reads near source (1800, 456) and
    // (1019, 507) near (3830, 1462), so an offset of more than a few pixels would pull in black.
    for (auto [x, y] : {std::pair{4, 4}, {1019, 4}, {4, 507}, {1019, 507}, {512, 256}})
        EXPECT_GT(Brightness(pictures[1], x, y), 200) << x << "," << y;
    // The first picture shows the whole sphere, shrunk by 3.75: x 800 is source column 3000,
    // inside the bright area, while x 400 is column 1500 and y 60 is row 225, both outside.
    EXPECT_GT(Brightness(pictures[0], 800, 256), 200);
    EXPECT_LT(Brightness(pictures[0], 400, 256), 20);
    EXPECT_LT(Brightness(pictures[0], 800, 60), 20);
}

TEST(PreviewPictures, HalfSphereIsCentredBetweenBlackSides) {
    SourceReader r;
    SetPicture(r, 1024, 512, true, true, true);  // stereo side by side: left eye 512 x 512
    std::fill(r.vPlaneY.begin(), r.vPlaneY.end(), 50000);
    const PreviewCanvas c = BuildPreviewCanvas(true, true, true, 1024, 512, r.vPlaneY, r.vPlaneU, r.vPlaneV);
    // Twice the height of 512. The square eye fills columns 256 to 767, so x 100 and 923 fall in
    // the black sides and 300 and 700 in the image.
    EXPECT_EQ(c.width, 1024);
    const auto pictures = MakePreviewPictures(c, true);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_LT(Brightness(pictures[0], 100, 256), 5);
    EXPECT_LT(Brightness(pictures[0], 923, 256), 5);
    EXPECT_GT(Brightness(pictures[0], 300, 256), 150);
    EXPECT_GT(Brightness(pictures[0], 700, 256), 150);
}

TEST(PreviewPictures, SnapshotAndAppendedBlock) {
    testsupport::ScratchDir dir("preview");
    const std::string container = dir.File("out.omb");
    struct Case {
        int W, H;
        size_t pictures;
    };
    // Each round rewrites the container and uses a fresh reader, so neither the old block nor the
    // snapshot flag carries over.
    for (const Case& k : {Case{1920, 960, 1}, Case{3840, 1920, 2}}) {
        { std::ofstream(container, std::ios::binary) << "thirteen byte"; }
        SourceReader r;
        SetPicture(r, k.W, k.H, true, false, false);
        EXPECT_FALSE(AppendPreview(r, container));  // no snapshot yet: nothing appended
        EXPECT_EQ(std::filesystem::file_size(container), 13u);

        // 33 * 3 = 99 falls short of 100, while 34 * 3 = 102 passes.
        EXPECT_FALSE(TakeSnapshot(r, 33, 100, container));  // before a third of the video
        EXPECT_TRUE(TakeSnapshot(r, 34, 100, container));
        EXPECT_TRUE(r.bSnapshotTaken);
        EXPECT_FALSE(TakeSnapshot(r, 60, 100, container));  // only once
        // Three 4-byte counts make the 12, followed by two bytes per sample for luma plus two
        // quarter-size chroma planes. For 1920 x 960 that is 5529612 bytes.
        EXPECT_EQ(std::filesystem::file_size(SnapshotPath(container)), 12 + 2 * (size_t(k.W) * k.H * 3 / 2));

        ASSERT_TRUE(AppendPreview(r, container));
        EXPECT_FALSE(std::filesystem::exists(SnapshotPath(container)));
        const auto bytes = ReadAll(container);
        // The 13 original bytes are padded to 16 before the pictures, and a 48-byte tail closes
        // the file.
        ASSERT_EQ(bytes.size(), 16 + k.pictures * kPreviewPictureBytes + 48);
        EXPECT_EQ(bytes[13], 0);
        uint32_t tail[12];
        // The tail is twelve 32-bit words: two four-word entries, then the four-word closing
        // marker. It is found by counting back from the end, whatever the number of pictures.
        std::memcpy(tail, bytes.data() + bytes.size() - 48, 48);
        EXPECT_EQ(tail[0], 1024u);
        EXPECT_EQ(tail[1], 512u);
        EXPECT_EQ(tail[2], 0u);
        EXPECT_EQ(tail[3], kPreviewPictureBytes);
        // The last word of an entry accumulates: one picture's size in the first, two in the
        // second. With a single picture the second entry still takes up its four words, so the
        // tail length stays fixed.
        if (k.pictures == 2) {
            EXPECT_EQ(tail[4], 1024u);
            EXPECT_EQ(tail[6], 1u);
            EXPECT_EQ(tail[7], 2 * kPreviewPictureBytes);
        } else {
            EXPECT_EQ(tail[4], 3072u);
            EXPECT_EQ(tail[5], 0u);
            EXPECT_EQ(tail[6], 0u);
            EXPECT_EQ(tail[7], 0u);
        }
        for (int i = 0; i < 4; ++i) EXPECT_EQ(tail[8 + i], kPreviewClosingMarker[i]);
    }
}

TEST(PreviewPictures, DamagedSnapshotsAreReadSafely) {
    testsupport::ScratchDir dir("preview_bad");
    const std::string container = dir.File("out.omb");
    SourceReader r;
    SetPicture(r, 64, 32, true, false, false);
    // Set by hand, since TakeSnapshot is never called here and AppendPreview would otherwise
    // refuse. The later calls rely on the flag staying set.
    r.bSnapshotTaken = true;
    // Counts far beyond the file, and a file cut inside the luma plane.
    for (uint32_t count : {0xFFFFFFFFu, 64u * 32}) {
        { std::ofstream(container, std::ios::binary) << "12345678"; }
        {
            bsFileWrite w(SnapshotPath(container).c_str());
            uint32_t counts[3] = {count, count, count};
            for (auto& c : counts) w.Transfer(c);
            std::vector<uint16_t> some(100, 40000);
            w.Serialize(some.data(), 200);
            // The writer is closed and its scope left before AppendPreview reads and removes the
            // same file.
            w.Close();
        }
        EXPECT_TRUE(AppendPreview(r, container));
        // Eight bytes need no padding, unlike the 13 in the previous test. Bad input still
        // produces a full-size block.
        EXPECT_EQ(std::filesystem::file_size(container), 8 + kPreviewPictureBytes + 48);
        EXPECT_FALSE(std::filesystem::exists(SnapshotPath(container)));
    }
    // No snapshot file at all: a black picture is still appended; a container that cannot be
    // opened gets nothing.
    EXPECT_TRUE(AppendPreview(r, container));
    EXPECT_FALSE(AppendPreview(r, dir.File("missing/out.omb")));
}

}  // namespace
