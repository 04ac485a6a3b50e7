/*
 * Turns a source's layout flags and picture size into the description the table builders work
 * from, and maps output face pixels to normalised source positions. A pixel's four footprint
 * corners are each projected on their own, through the sphere functions or the cube-cell layout,
 * and then joined where they fall on both sides of the picture's left/right edge. Positions and
 * sizes are those of a single eye; the second eye is reached by adding an index offset. Apart from
 * the tile border variable, the functions depend on their arguments alone.
 */
#include "projection/Projection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "source/SourceReader.h"

std::atomic<int32_t> g_iTileBorder{1};

bool ProjectionSource::IsSideBySide() const {
    return isStereo && (layout == SourceLayout::Sphere180 || layout == SourceLayout::Youtube3D);
}

bool ProjectionSource::IsTopBottom() const { return isStereo && layout == SourceLayout::Sphere360; }

SourceLayout LayoutFromFlags(bool isSphere, bool isStereo, bool is180) {
    if (isSphere)
        return is180 ? SourceLayout::Sphere180 : SourceLayout::Sphere360;
    return isStereo ? SourceLayout::Youtube3D : SourceLayout::Youtube2D;
}

ProjectionSource MakeProjectionSource(bool isSphere, bool isStereo, bool is180, int32_t iWidth,
                                      int32_t iHeight) {
    ProjectionSource s;
    s.layout = LayoutFromFlags(isSphere, isStereo, is180);
    // A cube-face source is stereo exactly when it is Youtube3D; is180 only exists with spheres.
    s.isStereo = isStereo;
    s.iWidth = iWidth;
    s.iHeight = iHeight;
    // The layout and stereo flag must be set before this point, because both predicates read them.
    // At most one holds, so a single dimension is halved: a stereo Sphere360 picture of 4096 x
    // 4096 gives eyes of 4096 x 2048.
    s.iEyeWidth = s.IsSideBySide() ? iWidth / 2 : iWidth;
    s.iEyeHeight = s.IsTopBottom() ? iHeight / 2 : iHeight;
    return s;
}

ProjectionSource DescribeSource(const SourceReader& reader) {
    return MakeProjectionSource(reader.isSphere, reader.isStereo, reader.is180, reader.iSourceWidth,
                                reader.iSourceHeight);
}

const char* LayoutKeyword(SourceLayout layout) {
    switch (layout) {
    case SourceLayout::Sphere360: return "Sphere360";
    case SourceLayout::Sphere180: return "Sphere180";
    case SourceLayout::Youtube2D: return "Youtube2D";
    case SourceLayout::Youtube3D: return "Youtube3D";
    }
    return "Sphere360";
}

std::string LayoutName(const ProjectionSource& source) {
    char text[64];
    std::snprintf(text, sizeof text, "%s_%d_%d", LayoutKeyword(source.layout), source.iEyeWidth,
                  source.iEyeHeight);
    return text;
}

std::string LayoutName(const SourceReader& reader) { return LayoutName(DescribeSource(reader)); }

int32_t TileBorderFor(int32_t N, bool bStereo) {
    // For N = 7, q is 2, giving 2 for mono and 3 for stereo; stereo reaches the cap of 4 at N = 9,
    // mono at N = 11.
    const int32_t q = (N - 3) / 2;
    return bStereo ? std::clamp(q + 1, 2, 4) : std::clamp(q, 1, 4);
}

namespace {

SourceUV YoutubeCell(int face, double s, double t, bool bRotated) {
    // Footprint corners reach past the face edge, so clamping keeps them from landing in a
    // neighbouring cell that shows another face.
    s = std::clamp(s, 0.0, 1.0);
    t = std::clamp(t, 0.0, 1.0);
    SourceUV r;
    switch (face) {
    case 0: r = {s / 3, t / 2}; break;
    case 1: r = {(s + 1) / 3, t / 2}; break;
    case 2: r = {(s + 2) / 3, t / 2}; break;
    case 3: r = {(2 - t) / 3, s / 2 + 0.5}; break;
    case 4: r = {(s + 2) / 3, t / 2 + 0.5}; break;
    default: r = {(1 - s) / 3, (1 - t) / 2 + 0.5}; break;
    }
    // A quarter turn: the upper row of cells (v up to 0.5) becomes the left half of the eye, which
    // is where ClampSourcePixel keeps faces 0 to 2 of Youtube3D.
    if (bRotated)
        r = {r.v, 1 - r.u};
    return r;
}

}  // namespace

std::array<SourceUV, 4> FootprintCorners(const ProjectionSource& source, int face, double x,
                                         double y, double edge) {
    // The corner order matters: 0 and 3 must be diagonal opposites for the seam test.
    const double xs[4] = {x - 0.5, x - 0.5, x + 1.5, x + 1.5};
    const double ys[4] = {y - 0.5, y + 1.5, y - 0.5, y + 1.5};
    std::array<SourceUV, 4> k;
    for (int n = 0; n < 4; ++n)
        k[n] = FootprintCorner(source, face, xs[n] / edge, ys[n] / edge);
    JoinCornersAcrossSeam(source, face, k);
    return k;
}

SourceUV FootprintCorner(const ProjectionSource& source, int face, double s, double t) {
    if (source.layout == SourceLayout::Sphere360 || source.layout == SourceLayout::Sphere180)
        return DirectionToEquirect(FacePositionToDirection(face, s, t));
    return YoutubeCell(face, s, t, source.layout == SourceLayout::Youtube3D);
}

void JoinCornersAcrossSeam(const ProjectionSource& source, int face, std::array<SourceUV, 4>& k) {
    const bool bSphere =
        source.layout == SourceLayout::Sphere360 || source.layout == SourceLayout::Sphere180;
    if (bSphere && face >= 3 && std::fabs(k[0].u - k[3].u) > 0.5) {
        // The footprint straddles the left/right seam: the diagonal corner farther from the
        // seam is the reference, and the others move to its side of the seam.
        const double d0 = std::min(k[0].u, 1 - k[0].u);
        const double d3 = std::min(k[3].u, 1 - k[3].u);
        const int ref = d0 <= d3 ? 3 : 0;
        const double uRef = k[ref].u;
        for (int n = 0; n < 4; ++n) {
            if (n == ref)
                continue;
            // With k0.u = 0.98 and k3.u = 0.01, corner 0 is the reference and corner 3 becomes
            // 1.01, so a joined u may lie outside 0..1.
            if (k[n].u - uRef > 0.5)
                k[n].u -= 1;
            else if (k[n].u - uRef < -0.5)
                k[n].u += 1;
        }
    }
}

EyeOffsets EyeOffsetsOf(const ProjectionSource& source) {
    // The 64-bit copies keep W * H from overflowing 32 bits.
    const int64_t W = source.iWidth, H = source.iHeight;
    if (source.IsTopBottom())
        return {W * H / 2, W * H / 8};
    if (source.IsSideBySide())
        return {W / 2, W / 4};
    return {};
}
