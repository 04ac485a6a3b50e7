// The pure sphere and cube geometry: no source, no engine state. Kept apart from the layouts
// so that readers of finished containers can compile it in on its own.
#include <algorithm>
#include <cmath>

#include "projection/Projection.h"

namespace {
constexpr double kPi = 3.14159265358979323846;
}

double EquiAngularWarp(double a) {
    return (std::tan(a * kPi / 4 - (1 - a) * kPi / 4) + 1) / 2;
}

float EquiAngularWarpF(float a) {
    const float q = static_cast<float>(kPi / 4);
    return (std::tan(a * q - (1 - a) * q) + 1) / 2;
}

Vec3d FacePositionToDirection(int face, double s, double t) {
    const double S = EquiAngularWarp(s), T = EquiAngularWarp(t);
    const auto& c = kFaceCorners[face];
    double out[3];
    for (int k = 0; k < 3; ++k)
        out[k] = (1 - S) * ((1 - T) * c[0][k] + T * c[1][k]) + S * ((1 - T) * c[2][k] + T * c[3][k]);
    return {out[0], out[1], out[2]};
}

Vec3f FacePositionToDirectionF(int face, float s, float t) {
    const float S = EquiAngularWarpF(s), T = EquiAngularWarpF(t);
    const auto& c = kFaceCorners[face];
    float out[3];
    for (int k = 0; k < 3; ++k)
        out[k] = (1 - S) * ((1 - T) * c[0][k] + T * c[1][k]) + S * ((1 - T) * c[2][k] + T * c[3][k]);
    return {out[0], out[1], out[2]};
}

SourceUV DirectionToEquirect(Vec3d d) {
    const double len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    if (len != 0) {
        d.x /= len;
        d.y /= len;
        d.z /= len;
    }
    // Rounding can push |y| a hair above 1, where asin has no value.
    const double y = std::clamp(d.y, -1.0, 1.0);
    return {std::atan2(-d.z, -d.x) / (2 * kPi) + 0.5, 0.5 - std::asin(y) / kPi};
}

Vec3d EquirectToDirection(double u, double v) {
    const double longitude = (u - 0.5) * 2 * kPi;
    const double latitude = (0.5 - v) * kPi;
    const double c = std::cos(latitude);
    return {-std::cos(longitude) * c, std::sin(latitude), -std::sin(longitude) * c};
}

CubePosition DirectionToFacePosition(Vec3d d) {
    // The face whose axis has the largest component; ties go to the first in face order.
    const double ax = std::abs(d.x), ay = std::abs(d.y), az = std::abs(d.z);
    int face;
    double axis;
    if (az >= ax && az >= ay) {
        face = d.z >= 0 ? 0 : 2;
        axis = az;
    } else if (ax >= ay) {
        face = d.x < 0 ? 1 : 3;
        axis = ax;
    } else {
        face = d.y >= 0 ? 4 : 5;
        axis = ay;
    }
    CubePosition out;
    out.face = face;
    if (axis == 0) return out;
    // The point on the face plane (half edge 16), then its coordinates along the edges A->C
    // (across) and A->B (down); the faces are squares, so these are plain projections.
    const double scale = 16 / axis;
    const auto& c = kFaceCorners[face];
    const double p[3] = {d.x * scale - c[0][0], d.y * scale - c[0][1], d.z * scale - c[0][2]};
    double S = 0, T = 0;
    for (int k = 0; k < 3; ++k) {
        S += p[k] * (c[2][k] - c[0][k]);
        T += p[k] * (c[1][k] - c[0][k]);
    }
    S /= 32.0 * 32.0;
    T /= 32.0 * 32.0;
    // Undo the equi-angular warp S = (tan((2s - 1) pi/4) + 1) / 2.
    out.s = (std::atan(2 * S - 1) * 4 / kPi + 1) / 2;
    out.t = (std::atan(2 * T - 1) * 4 / kPi + 1) / 2;
    return out;
}
