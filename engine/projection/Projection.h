// Source layouts and the sphere geometry shared by table building, rendering and the tile
// bookkeeping: how an output face pixel becomes a viewing direction, and how a direction
// becomes a position in the source picture of each layout.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

class SourceReader;

// The picture layouts a source can have. A stereo pair held in two files is read as two
// mono Sphere360 sources.
enum class SourceLayout : int {
    Sphere360 = 0,  // equirectangular full sphere; stereo: eyes top-bottom
    Sphere180 = 1,  // equirectangular half sphere; stereo: eyes side by side
    Youtube2D = 2,  // 3 x 2 cube-face cells
    Youtube3D = 3,  // 3 x 2 cells per eye, eyes side by side, each eye rotated
};

// Everything about a source that the resampling tables depend on.
struct ProjectionSource {
    SourceLayout layout = SourceLayout::Sphere360;
    bool isStereo = false;
    int32_t iWidth = 0;      // full source picture
    int32_t iHeight = 0;
    int32_t iEyeWidth = 0;   // one eye's luma plane (W', H')
    int32_t iEyeHeight = 0;

    // Eyes side by side (Sphere180 stereo, Youtube3D): per-eye indices need converting.
    bool IsSideBySide() const;
    // Eyes one above the other (Sphere360 stereo).
    bool IsTopBottom() const;
};

SourceLayout LayoutFromFlags(bool isSphere, bool isStereo, bool is180);
ProjectionSource MakeProjectionSource(bool isSphere, bool isStereo, bool is180, int32_t iWidth,
                                      int32_t iHeight);
// From a reader's layout flags and its source size (iSourceWidth x iSourceHeight).
ProjectionSource DescribeSource(const SourceReader& reader);

const char* LayoutKeyword(SourceLayout layout);
// "Sphere360_%d_%d" and so on, filled with the per-eye width and height.
std::string LayoutName(const ProjectionSource& source);
std::string LayoutName(const SourceReader& reader);

// Tile border chosen by the video and frame-by-frame jobs for N tiles per face edge.
int32_t TileBorderFor(int32_t N, bool bStereo);
// The engine-wide tile border b (1..4) of the running job.
extern std::atomic<int32_t> g_iTileBorder;
// Effective edge of the ideal face in luma pixels: N * (256 - 2b).
inline int32_t IdealFaceEdge(int32_t N, int32_t b) { return N * (256 - 2 * b); }

struct Vec3d {
    double x = 0, y = 0, z = 0;
};
struct Vec3f {
    float x = 0, y = 0, z = 0;
};
// A normalised source position: u left to right, v top to bottom, normally both in 0..1.
struct SourceUV {
    double u = 0, v = 0;
};

// Cube corners per face, half edge 16: A (row 0, column 0), B (last row, column 0),
// C (row 0, last column), D (last row, last column).
inline constexpr float kFaceCorners[6][4][3] = {
    {{16, 16, 16}, {16, -16, 16}, {-16, 16, 16}, {-16, -16, 16}},
    {{-16, 16, 16}, {-16, -16, 16}, {-16, 16, -16}, {-16, -16, -16}},
    {{-16, 16, -16}, {-16, -16, -16}, {16, 16, -16}, {16, -16, -16}},
    {{16, 16, -16}, {16, -16, -16}, {16, 16, 16}, {16, -16, 16}},
    {{16, 16, -16}, {16, 16, 16}, {-16, 16, -16}, {-16, 16, 16}},
    {{16, -16, 16}, {16, -16, -16}, {-16, -16, 16}, {-16, -16, -16}},
};

// Equi-angular warp of a face coordinate (0..1, may reach beyond) to the cube plane.
double EquiAngularWarp(double a);
float EquiAngularWarpF(float a);

// Face position (s across, t down, in face units) to an unnormalised direction.
Vec3d FacePositionToDirection(int face, double s, double t);
Vec3f FacePositionToDirectionF(int face, float s, float t);

// Direction to equirectangular position; a zero vector is used as it is.
SourceUV DirectionToEquirect(Vec3d direction);
// Unit direction of an equirectangular position (the inverse of DirectionToEquirect).
Vec3d EquirectToDirection(double u, double v);

// Where a direction meets the cube: the face it points into and the face position (s, t) in
// face units, the inverse of FacePositionToDirection (equi-angular warp undone).
struct CubePosition {
    int face = 0;
    double s = 0, t = 0;
};
CubePosition DirectionToFacePosition(Vec3d direction);

// Normalised source positions of the footprint corners k0..k3 of output pixel (x, y) of a
// face of edge `edge` (F for luma, F/2 for chroma), seam-corrected for the sphere layouts.
std::array<SourceUV, 4> FootprintCorners(const ProjectionSource& source, int face, double x,
                                         double y, double edge);
// The same in two parts, for builders that share corners between neighbouring pixels: the
// source position of face position (s, t) = (corner x, corner y) / edge, and the seam
// correction of a pixel's four corners.
SourceUV FootprintCorner(const ProjectionSource& source, int face, double s, double t);
void JoinCornersAcrossSeam(const ProjectionSource& source, int face, std::array<SourceUV, 4>& k);

// Clamps an integer source pixel of `face` in a per-eye plane of w x h. Inline: the table
// builders clamp every cell they hand over.
inline void ClampSourcePixel(const ProjectionSource& source, int face, int32_t& x, int32_t& y, int32_t w,
                             int32_t h) {
    switch (source.layout) {
    case SourceLayout::Sphere360:
        if (x < 0 || x >= w)
            x = 0;
        y = std::clamp(y, 0, h - 1);
        break;
    case SourceLayout::Sphere180:
        y = std::clamp(y, 0, h - 1);
        break;
    case SourceLayout::Youtube2D:
        x = std::clamp(x, 0, w - 1);
        y = face < 3 ? std::clamp(y, 0, h / 2 - 1) : std::clamp(y, h / 2, h - 1);
        break;
    case SourceLayout::Youtube3D:
        x = face < 3 ? std::clamp(x, 0, w / 2 - 1) : std::clamp(x, w / 2, w - 1);
        y = std::clamp(y, 0, h - 1);
        break;
    }
}

// Offsets added to every source index to reach eye 1 of a stereo picture (0 for mono).
struct EyeOffsets {
    int64_t luma = 0;
    int64_t chroma = 0;
};
EyeOffsets EyeOffsetsOf(const ProjectionSource& source);
