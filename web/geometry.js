// Cube geometry of the container as the reconstruction uses it: face corners (half edge 16),
// the equi-angular warp, directions to face positions, and the perspective view at a yaw
// (+ right, 0 = the middle of the equirectangular picture) and pitch (+ up).

export const kFaceCorners = [
  [[16, 16, 16], [16, -16, 16], [-16, 16, 16], [-16, -16, 16]],
  [[-16, 16, 16], [-16, -16, 16], [-16, 16, -16], [-16, -16, -16]],
  [[-16, 16, -16], [-16, -16, -16], [16, 16, -16], [16, -16, -16]],
  [[16, 16, -16], [16, -16, -16], [16, 16, 16], [16, -16, 16]],
  [[16, 16, -16], [16, 16, 16], [-16, 16, -16], [-16, 16, 16]],
  [[16, -16, 16], [16, -16, -16], [-16, -16, 16], [-16, -16, -16]],
];

export function faceToDirection(face, s, t) {
  const warp = (a) => (Math.tan(a * Math.PI / 4 - (1 - a) * Math.PI / 4) + 1) / 2;
  const S = warp(s), T = warp(t), c = kFaceCorners[face];
  const out = [0, 0, 0];
  for (let k = 0; k < 3; ++k) out[k] = (1 - S) * ((1 - T) * c[0][k] + T * c[1][k]) + S * ((1 - T) * c[2][k] + T * c[3][k]);
  return out;
}

// The face a direction points into (largest axis; ties to the first face) and its position there.
export function directionToFace(d) {
  const ax = Math.abs(d[0]), ay = Math.abs(d[1]), az = Math.abs(d[2]);
  let face, axis;
  if (az >= ax && az >= ay) { face = d[2] >= 0 ? 0 : 2; axis = az; }
  else if (ax >= ay) { face = d[0] < 0 ? 1 : 3; axis = ax; }
  else { face = d[1] >= 0 ? 4 : 5; axis = ay; }
  if (axis === 0) return { face, s: 0, t: 0 };
  const scale = 16 / axis, c = kFaceCorners[face];
  let S = 0, T = 0;
  for (let k = 0; k < 3; ++k) {
    const p = d[k] * scale - c[0][k];
    S += p * (c[2][k] - c[0][k]);
    T += p * (c[1][k] - c[0][k]);
  }
  S /= 1024; T /= 1024;
  return { face, s: (Math.atan(2 * S - 1) * 4 / Math.PI + 1) / 2, t: (Math.atan(2 * T - 1) * 4 / Math.PI + 1) / 2 };
}

// Forward, right and up of a view.
export function viewBasis(yaw, pitch) {
  const th = yaw * Math.PI / 180, ph = pitch * Math.PI / 180;
  return {
    forward: [-Math.cos(th) * Math.cos(ph), Math.sin(ph), -Math.sin(th) * Math.cos(ph)],
    right: [Math.sin(th), 0, -Math.cos(th)],
    up: [Math.cos(th) * Math.sin(ph), Math.cos(ph), Math.sin(th) * Math.sin(ph)],
  };
}

// Direction seen at view position (a across, b down, 0..1) of a view of width x height pixels.
export function viewDirection(view, a, b) {
  const { forward, right, up } = viewBasis(view.yaw, view.pitch);
  const half = Math.tan(view.fov * Math.PI / 360), aspect = view.height / view.width;
  const x = (2 * a - 1) * half, y = (1 - 2 * b) * half * aspect;
  return [0, 1, 2].map((k) => forward[k] + x * right[k] + y * up[k]);
}

// The tiles a view needs: every tile under a dense grid of view directions over the view
// widened by `margin` (a fraction of each half-extent), and, since the bicubic filter reads
// one face pixel beyond a tile edge, the tiles next to each hit inside the same face.
export function tilesForView(view, N, border, margin = 0.15) {
  const inner = 256 - 2 * border, F = N * inner;
  const wanted = new Set();
  const steps = 96;
  const add = (face, row, column) => {
    if (row >= 0 && row < N && column >= 0 && column < N) wanted.add(face * N * N + row * N + column);
  };
  for (let j = 0; j <= steps; ++j) {
    for (let i = 0; i <= steps; ++i) {
      const a = 0.5 + (i / steps - 0.5) * (1 + 2 * margin), b = 0.5 + (j / steps - 0.5) * (1 + 2 * margin);
      const at = directionToFace(viewDirection(view, a, b));
      const x = at.s * F, y = at.t * F;
      const column = Math.min(N - 1, Math.max(0, Math.floor(x / inner)));
      const row = Math.min(N - 1, Math.max(0, Math.floor(y / inner)));
      add(at.face, row, column);
      // Within two pixels of a tile edge the filter reads the neighbour too.
      const fx = x - column * inner, fy = y - row * inner;
      const dc = fx < 2 ? -1 : fx > inner - 2 ? 1 : 0, dr = fy < 2 ? -1 : fy > inner - 2 ? 1 : 0;
      if (dc) add(at.face, row, column + dc);
      if (dr) add(at.face, row + dr, column);
      if (dc && dr) add(at.face, row + dr, column + dc);
    }
  }
  return wanted;
}
