/*
 * Works out where the tiles of an N x N grid on each cube face lie, which corner points they share
 * and which tiles are nearest to each. BuildTileGeometry first computes centres and corners for
 * all tiles, sending each corner through FindOrAddPoint so that touching tiles get the same point
 * index. Only then can it compare every tile with every other, since that needs all unit centres.
 * Slot blocks and their pointers are not touched by a rebuild.
 */
#include "projection/TileGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

TileGeometry::TileGeometry() {
    std::memset(centre, 0, sizeof centre);
    std::memset(unitCentre, 0, sizeof unitCentre);
    std::memset(cornerIndex, 0, sizeof cornerIndex);
    std::memset(cornerGrid, 0, sizeof cornerGrid);
    std::memset(tileState, 0, sizeof tileState);
    std::memset(pTileBuffer, 0, sizeof pTileBuffer);
    // Every neighbour entry starts as "no tile" through TileRef's initialisers.
    vAllPointBuffer.reserve(kReservedPoints);
}

// Returns the first stored point within the tolerance on each axis, or appends a new one. Two
// faces reach a common edge from different corners, so their results may differ by rounding and an
// exact comparison could split one point in two. The search is linear over all points so far.
int32_t FindOrAddPoint(TileGeometry& geometry, const Vec3f& pos) {
    auto& points = geometry.vAllPointBuffer;
    for (size_t i = 0; i < points.size(); ++i) {
        const float* q = points[i].pos;
        if (std::fabs(q[0] - pos.x) <= kPointTolerance && std::fabs(q[1] - pos.y) <= kPointTolerance &&
            std::fabs(q[2] - pos.z) <= kPointTolerance)
            return static_cast<int32_t>(i);
    }
    TilePoint point;
    point.pos[0] = pos.x;
    point.pos[1] = pos.y;
    point.pos[2] = pos.z;
    points.push_back(point);
    return static_cast<int32_t>(points.size() - 1);
}

void BuildTileGeometry(TileGeometry& g, int32_t N) {
    // An N out of range is clamped, not reported, which keeps the writes inside the fixed arrays.
    N = std::clamp(N, 1, kMaxTilesPerEdge);
    g.N = N;
    g.vAllPointBuffer.clear();
    std::memset(g.tileState, 0, sizeof g.tileState);

    struct TileId {
        uint8_t face, column, row;
    };
    std::vector<TileId> tiles;
    tiles.reserve(6 * N * N);
    const float fN = static_cast<float>(N);
    for (int f = 0; f < 6; ++f) {
        for (int r = 0; r < N; ++r) {
            for (int c = 0; c < N; ++c) {
                // Centres lie at odd multiples of half a tile: with N 4, column 1 gives 3 / 8 =
                // 0.375. They are the middle in warped face coordinates, before the equi-angular
                // warp is applied.
                const Vec3f centre = FacePositionToDirectionF(f, (2 * c + 1) / (2 * fN), (2 * r + 1) / (2 * fN));
                g.centre[f][r][c] = centre;
                const float len = std::sqrt(centre.x * centre.x + centre.y * centre.y + centre.z * centre.z);
                g.unitCentre[f][r][c] = len > 0 ? Vec3f{centre.x / len, centre.y / len, centre.z / len} : centre;

                // Corner order is top-left, top-right, bottom-left, bottom-right.
                const int cc[4] = {c, c + 1, c, c + 1};
                const int rr[4] = {r, r, r + 1, r + 1};
                for (int k = 0; k < 4; ++k) {
                    const Vec3f p = FacePositionToDirectionF(f, cc[k] / fN, rr[k] / fN);
                    const int32_t index = FindOrAddPoint(g, p);
                    g.cornerIndex[k][f][r][c] = index;
                    // The grid has N + 1 points per edge, so an inner point is written by up to
                    // four tiles.
                    g.cornerGrid[f][rr[k]][cc[k]] = index;
                }
                tiles.push_back({static_cast<uint8_t>(f), static_cast<uint8_t>(c), static_cast<uint8_t>(r)});
            }
        }
    }

    // Nine nearest tiles of every tile, by the angle between the centres.
    struct Candidate {
        float similarity;
        // Position in `tiles`, which runs by face, row and column; it both identifies the tile and
        // breaks ties.
        uint32_t order;
    };
    // Reused for every tile; only the first n entries are valid in each round. At N 32 there are
    // 6144 tiles, so the double loop looks at about 37.7 million pairs.
    std::vector<Candidate> list(tiles.size());
    for (const TileId& t : tiles) {
        const Vec3f& a = g.unitCentre[t.face][t.row][t.column];
        size_t n = 0;
        for (uint32_t k = 0; k < tiles.size(); ++k) {
            const TileId& o = tiles[k];
            if (o.face == t.face && o.row == t.row && o.column == t.column)
                continue;  // the tile itself always comes first and is not stored
            const Vec3f& b = g.unitCentre[o.face][o.row][o.column];
            // For unit vectors the dot product is the cosine of the angle, so a larger value means
            // a nearer tile and no arc cosine is needed. Raw centres would not do, as their
            // lengths differ across a face.
            list[n++] = {a.x * b.x + a.y * b.y + a.z * b.z, k};
        }
        const size_t keep = std::min<size_t>(kNeighbourCount, n);
        // Only the kept part is put in order. The cube's symmetry makes equal similarities common
        // and partial_sort is not stable, so the tie-break is what makes the choice reproducible.
        std::partial_sort(list.begin(), list.begin() + keep, list.begin() + n,
                          [](const Candidate& l, const Candidate& r) {
                              return l.similarity != r.similarity ? l.similarity > r.similarity : l.order < r.order;
                          });
        TileRef* out = g.neighbours[t.face][t.row][t.column];
        for (size_t k = 0; k < kNeighbourCount; ++k) {
            if (k < keep) {
                const TileId& o = tiles[list[k].order];
                out[k] = {o.face, o.column, o.row, list[k].similarity};
            } else {
                // With N 1 a tile has just five others, so the remaining entries are reset to "no
                // tile", which also removes neighbours left by an earlier build with a larger N.
                out[k] = TileRef{};
            }
        }
    }
}
