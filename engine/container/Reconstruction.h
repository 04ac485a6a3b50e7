// Reader-side reconstruction of a finished container's pictures, as a player sees them: every
// tile stream decoded with FFmpeg, the local tone mapping of each tile undone with its stored
// corner levels, the tile borders dropped, and the six faces of each eye assembled. Views
// (equirectangular, cube cells, perspective) are resampled from the faces with one bicubic
// filter whose support reaches across face edges into the neighbouring faces.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container/ContainerReader.h"
#include "projection/Projection.h"

// Black levels and white clips (histogram bins) of a tile's corners: top-left, top-right,
// bottom-left, bottom-right.
struct TileLevels {
    std::array<uint8_t, 4> black{};
    std::array<uint8_t, 4> white{};
};

// The 16-bit luminance that the renderer mapped to `luma` at tile pixel (row, column): the
// inverse of its tone mapping, with the levels interpolated by the same integer formula.
double UntoneLuma(int luma, const TileLevels& levels, int row, int column);
// A stored chroma value (the 16-bit sample divided by 255 and truncated) back in 16-bit units:
// the middle of the interval that truncated to it.
inline double UntoneChroma(int chroma) { return 255.0 * chroma + 127.0; }

// One plane of a face with a margin of valid samples on every side, in 16-bit units.
struct FacePlane {
    int32_t edge = 0;    // inner pixels per side
    int32_t margin = 0;
    int32_t stride = 0;  // edge + 2 * margin
    // Sample k's centre lies at face position (k + 0.5 + phase) / edge; chroma of an odd tile
    // border sits half a pixel off the face's even grid.
    double phase = 0;
    std::vector<uint16_t> px;

    void Resize(int32_t innerEdge, int32_t marginPixels, double samplePhase);
    uint16_t& At(int32_t x, int32_t y) {
        return px[static_cast<size_t>(y + margin) * stride + static_cast<size_t>(x + margin)];
    }
    uint16_t At(int32_t x, int32_t y) const {
        return px[static_cast<size_t>(y + margin) * stride + static_cast<size_t>(x + margin)];
    }
};

// The six faces of one eye: luma, U and V (chroma at half resolution).
struct CubeFaces {
    int32_t iFaceEdge = 0;  // F, the ideal face edge in luma pixels
    std::array<std::array<FacePlane, 3>, 6> planes;  // [face][Y, U, V]

    void Resize(int32_t F, int32_t iTileBorder);
    // Fills every plane's margin from the neighbouring faces, after the inner areas are set.
    void FillMargins();
};

// The filter shared by every view: Catmull-Rom bicubic over the face plane at a face position
// (s, t) in face units. Result in 16-bit units.
double SampleFace(const FacePlane& plane, double s, double t);
// Y, U and V at a position on the cube.
void SampleCube(const CubeFaces& faces, const CubePosition& at, double out[3]);

// An 8-bit YUV 4:2:0 picture (or a window of one: the eyes of a stereo frame).
struct Yuv420View {
    uint8_t* plane[3] = {};
    int stride[3] = {};
    int width = 0, height = 0;  // luma; both even
};

// The views a picture can be resampled into. Pixel positions are normalised (a across, b down,
// 0..1 over the whole picture).
enum class ViewKind { Equirect, CubeCells, Perspective };
struct ViewSpec {
    ViewKind kind = ViewKind::Equirect;
    // Perspective: looking at yaw (degrees, + to the right, 0 = the middle of the equirectangular
    // picture) and pitch (degrees, + up), horizontal field of view in degrees.
    double yaw = 0, pitch = 0, fov = 90;
    int width = 0, height = 0;  // of the view, for the perspective's aspect ratio
};
// Where picture position (a, b) of a view looks on the cube.
CubePosition LocateView(const ViewSpec& view, double a, double b);
// The direction at the centre of a perspective view.
Vec3d ViewDirection(double yaw, double pitch);

// Resamples `faces` into `out` (4:2:0, chroma taken at the centre of each 2 x 2 block), rows
// spread over `threads` threads.
void RenderView(const CubeFaces& faces, const ViewSpec& view, const Yuv420View& out, int threads);
// Resamples into a full-resolution Y, U, V picture (4:4:4, for still pictures), planes of
// width * height bytes each.
void RenderView444(const CubeFaces& faces, const ViewSpec& view, int width, int height, uint8_t* planes[3],
                   int threads);

// Decodes a container's frames in order, from a chosen first frame. The reader must have been
// opened (and its digest checked) by the caller and outlive this object.
class ContainerPictures {
public:
    explicit ContainerPictures(ContainerReader& reader);
    ~ContainerPictures();
    ContainerPictures(const ContainerPictures&) = delete;
    ContainerPictures& operator=(const ContainerPictures&) = delete;

    int Eyes() const { return m_eyes; }
    int32_t FaceEdge() const { return m_F; }
    const std::string& Error() const { return m_error; }

    // Prepares decoding from `first` on (frames before it in the same segments are decoded
    // and dropped when the frames are read). False when `first` is past the last frame.
    bool Start(uint32_t first);
    // Reconstructs the next frame into eyes[0] (and eyes[1] for a stereo container).
    bool Next(std::array<CubeFaces, 2>& eyes);

private:
    struct TileDecoder;
    bool LoadBatch(size_t batch);
    bool DecodeTile(uint32_t tile, uint32_t k, bool bKeep, std::array<CubeFaces, 2>* eyes);
    bool Fail(std::string text);

    ContainerReader& m_reader;
    std::string m_error;
    int32_t m_N = 0, m_b = 0, m_F = 0;
    int m_eyes = 1;
    std::vector<std::unique_ptr<TileDecoder>> m_decoders;
    size_t m_batch = 0;
    bool m_batchLoaded = false;
    BatchRecords m_records;
    std::vector<std::vector<TilePacket>> m_packets;  // per tile, the batch's layer-0 packets
    uint32_t m_next = 0;                             // next frame to deliver
};
