// WebGL2 drawing of the cube, with the same maths as the reconstruction of `convertomv snapshot`:
// each decoded tile's inner area is placed on its face with the local tone mapping undone
// (16-bit units, integer textures, the same integer level interpolation), and the view is
// resampled from the faces with a Catmull-Rom bicubic whose taps beyond a face edge come from
// the neighbouring face (bilinear over its inner area, as the reconstruction fills its margins).
// That is the still picture; a moving one is drawn straight from the decoded tiles (see
// directFragment), close to it at a fraction of the cost.

import { kFaceCorners } from './geometry.js';

const kTileEdge = 256;
const kNeutral = new Uint32Array([32896, 32896, 0, 0]);   // mid grey, no colour, in 16-bit units

const composeVertex = `#version 300 es
in vec2 pos;
void main() { gl_Position = vec4(pos, 0.0, 1.0); }`;

// Tiles are placed a face at a time: the decoded tiles of a frame are copied into the layers of
// a staging array (one upload per plane for all of them), and one instanced draw per face and
// eye writes one rectangle per tile: its face texels (luma) or its chroma span. Each instance
// carries the tile's staging layer, row and column and its corner levels (black at the corners
// top-left, top-right, bottom-left, bottom-right, then white), so a fragment needs no table
// look-up and no division to find its tile; a software renderer pays for every such step in
// each of millions of texels per frame.
const composeTileVertex = `#version 300 es
precision highp int;
layout(location = 0) in ivec4 tile;          // slot, row, column, -
layout(location = 1) in ivec4 blackIn;
layout(location = 2) in ivec4 whiteIn;
uniform int inner, edge, halfInner, odd, last, chroma;
flat out ivec4 info;
flat out ivec4 black, white;
// The first sample of tile index i along an edge, and the one after its last (chroma: the span
// whose centres the tile holds, as the reconstruction splits them).
int spanStart(int i) { return chroma == 0 ? i * inner : max(0, i * halfInner - (i > 0 ? odd : 0)); }
int spanEnd(int i) { return chroma == 0 ? (i + 1) * inner : (i == last ? edge : (i + 1) * halfInner - odd); }
void main() {
  info = tile; black = blackIn; white = whiteIn;
  int corner = gl_VertexID;   // a strip of two triangles: (0,0) (1,0) (0,1) (1,1)
  float x = float((corner & 1) == 0 ? spanStart(tile.z) : spanEnd(tile.z));
  float y = float((corner & 2) == 0 ? spanStart(tile.y) : spanEnd(tile.y));
  gl_Position = vec4(2.0 * x / float(edge) - 1.0, 2.0 * y / float(edge) - 1.0, 0.0, 1.0);
}`;

// Luma: face texel (x, y) of tile (row, column) is tile pixel (y - row*inner + b, x - column*inner + b).
const composeLuma = `#version 300 es
precision highp float; precision highp int; precision highp sampler2DArray;
uniform sampler2DArray stageY;
uniform int inner, border;
uniform int eye;           // eye 1 is stored upside down below eye 0
flat in ivec4 info;
flat in ivec4 black, white;
out uvec4 outColor;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  int x = p.x - info.z * inner + border, l = p.y - info.y * inner + border;
  int tileRow = eye == 1 ? 2 * ${kTileEdge} - 1 - l : l;
  int luma = int(texelFetch(stageY, ivec3(x, tileRow, info.x), 0).r * 255.0 + 0.5);
  int i = 2 * l + 1, j = 2 * x + 1;
  int black16 = ((black.x * (512 - j) + black.y * j) * (512 - i) + (black.z * (512 - j) + black.w * j) * i) / 1024;
  int clip16 = ((white.x * (512 - j) + white.y * j) * (512 - i) + (white.z * (512 - j) + white.w * j) * i) / 1024;
  int span = max(65535 - clip16 - black16, 1);
  float v = float(black16) + float(luma) * float(span) / 255.0;
  outColor = uvec4(uint(clamp(floor(v + 0.5), 0.0, 65535.0)), 0u, 0u, 1u);
}`;

// Chroma: face sample (q, p) of the tile whose chroma span holds it takes tile chroma
// (p - row*inner/2 + shift, q - column*inner/2 + shift), clamped.
const composeChroma = `#version 300 es
precision highp float; precision highp int; precision highp sampler2DArray;
uniform sampler2DArray stageU, stageV;
uniform int halfInner, shift;
uniform int eye;
flat in ivec4 info;
out uvec4 outColor;
uint to16(float c) { return uint(clamp(255.0 * floor(c * 255.0 + 0.5) + 127.0, 0.0, 65535.0)); }
void main() {
  ivec2 q = ivec2(gl_FragCoord.xy);
  int kc = clamp(q.x - info.z * halfInner + shift, 0, 127), kr = clamp(q.y - info.y * halfInner + shift, 0, 127);
  int tileRow = eye == 1 ? 255 - kr : kr;
  outColor = uvec4(to16(texelFetch(stageU, ivec3(kc, tileRow, info.x), 0).r), to16(texelFetch(stageV, ivec3(kc, tileRow, info.x), 0).r), 0u, 1u);
}`;

const directionToFaceGlsl = `// face, s, t
vec3 directionToFace(vec3 d) {
  vec3 a = abs(d);
  int face; float axis;
  if (a.z >= a.x && a.z >= a.y) { face = d.z >= 0.0 ? 0 : 2; axis = a.z; }
  else if (a.x >= a.y) { face = d.x < 0.0 ? 1 : 3; axis = a.x; }
  else { face = d.y >= 0.0 ? 4 : 5; axis = a.y; }
  vec3 A = corners[face * 4], B = corners[face * 4 + 1], C = corners[face * 4 + 2];
  vec3 p = d * (16.0 / axis) - A;
  float S = dot(p, C - A) / 1024.0, T = dot(p, B - A) / 1024.0;
  return vec3(float(face), (atan(2.0 * S - 1.0) * 4.0 / PI + 1.0) / 2.0, (atan(2.0 * T - 1.0) * 4.0 / PI + 1.0) / 2.0);
}
`;

const viewFragment = `#version 300 es
precision highp float; precision highp int; precision highp usampler2DArray;
uniform usampler2DArray facesY, facesUV;
uniform vec3 forward, rightV, upV;
uniform float halfWidth, aspect;
uniform vec2 viewSize, viewOrigin;
uniform int edgeY, edgeC;
uniform float phaseC;
uniform vec3 corners[24];
out vec4 outColor;
const float PI = 3.14159265358979323846;
const int MARGIN = 4;

vec3 faceToDirection(int face, float s, float t) {
  float S = (tan(s * PI / 4.0 - (1.0 - s) * PI / 4.0) + 1.0) / 2.0;
  float T = (tan(t * PI / 4.0 - (1.0 - t) * PI / 4.0) + 1.0) / 2.0;
  vec3 A = corners[face * 4], B = corners[face * 4 + 1], C = corners[face * 4 + 2], D = corners[face * 4 + 3];
  return (1.0 - S) * ((1.0 - T) * A + T * B) + S * ((1.0 - T) * C + T * D);
}
${directionToFaceGlsl}
vec2 texel(int plane, int face, int x, int y) {
  if (plane == 0) return vec2(float(texelFetch(facesY, ivec3(x, y, face), 0).r), 0.0);
  return vec2(texelFetch(facesUV, ivec3(x, y, face), 0).rg);
}
// Bilinear over a face's inner area, rounded to 16 bits as the margins are stored.
vec2 sampleInner(int plane, int face, float s, float t, int E, float phase) {
  float x = clamp(s * float(E) - 0.5 - phase, 0.0, float(E) - 1.0);
  float y = clamp(t * float(E) - 0.5 - phase, 0.0, float(E) - 1.0);
  int x0 = int(x), y0 = int(y);
  int x1 = min(x0 + 1, E - 1), y1 = min(y0 + 1, E - 1);
  float fx = x - float(x0), fy = y - float(y0);
  vec2 v = (texel(plane, face, x0, y0) * (1.0 - fx) + texel(plane, face, x1, y0) * fx) * (1.0 - fy) +
           (texel(plane, face, x0, y1) * (1.0 - fx) + texel(plane, face, x1, y1) * fx) * fy;
  return clamp(floor(v + 0.5), 0.0, 65535.0);
}
vec2 fetchFace(int plane, int face, int x, int y, int E, float phase) {
  if (x >= 0 && y >= 0 && x < E && y < E) return texel(plane, face, x, y);
  float s = (float(x) + 0.5 + phase) / float(E), t = (float(y) + 0.5 + phase) / float(E);
  vec3 at = directionToFace(faceToDirection(face, s, t));
  int other = int(at.x);
  if (other == face) { at.y = clamp(s, 0.0, 1.0); at.z = clamp(t, 0.0, 1.0); }
  return sampleInner(plane, other, at.y, at.z, E, phase);
}
vec4 cubic(float t) {
  float t2 = t * t, t3 = t2 * t;
  return vec4((-t3 + 2.0 * t2 - t) / 2.0, (3.0 * t3 - 5.0 * t2 + 2.0) / 2.0, (-3.0 * t3 + 4.0 * t2 + t) / 2.0, (t3 - t2) / 2.0);
}
vec2 sampleFace(int plane, int face, float s, float t, int E, float phase) {
  float x = s * float(E) - 0.5 - phase, y = t * float(E) - 0.5 - phase;
  float fx = floor(x), fy = floor(y);
  vec4 wx = cubic(x - fx), wy = cubic(y - fy);
  vec2 sum = vec2(0.0);
  int x0 = int(fx) - 1, y0 = int(fy) - 1;
  if (x0 >= 0 && y0 >= 0 && x0 + 3 < E && y0 + 3 < E) {
    // All 16 taps inside the face: no tap needs the neighbouring face (keeps software
    // renderers, which run both sides of a branch, off the slow path).
    for (int r = 0; r < 4; ++r) {
      vec2 row = vec2(0.0);
      for (int c = 0; c < 4; ++c) row += wx[c] * texel(plane, face, x0 + c, y0 + r);
      sum += wy[r] * row;
    }
    return sum;
  }
  for (int r = 0; r < 4; ++r) {
    int yy = clamp(int(fy) - 1 + r, -MARGIN, E + MARGIN - 1);
    vec2 row = vec2(0.0);
    for (int c = 0; c < 4; ++c) {
      int xx = clamp(int(fx) - 1 + c, -MARGIN, E + MARGIN - 1);
      row += wx[c] * fetchFace(plane, face, xx, yy, E, phase);
    }
    sum += wy[r] * row;
  }
  return sum;
}
float to8(float v16) { return clamp(floor(v16 / 257.0 + 0.5), 0.0, 255.0); }
void main() {
  vec2 pix = gl_FragCoord.xy - viewOrigin;
  float a = pix.x / viewSize.x, b = 1.0 - pix.y / viewSize.y;
  float x = (2.0 * a - 1.0) * halfWidth, y = (1.0 - 2.0 * b) * halfWidth * aspect;
  vec3 at = directionToFace(forward + x * rightV + y * upV);
  int face = int(at.x);
  float Y = to8(sampleFace(0, face, at.y, at.z, edgeY, 0.0).x);
  vec2 UV = sampleFace(1, face, at.y, at.z, edgeC, phaseC);
  float U = to8(UV.x) - 128.0, V = to8(UV.y) - 128.0;
  // ITU-R BT.601, limited range, as the snapshot's conversion to RGB.
  float L = 1.164383 * (Y - 16.0);
  vec3 rgb = vec3(L + 1.596027 * V, L - 0.391762 * U - 0.812968 * V, L + 2.017232 * U);
  outColor = vec4(clamp(floor(rgb + 0.5), 0.0, 255.0) / 255.0, 1.0);
}`;

// While the picture moves (playing, or the view turning), the view is drawn straight from the
// tiles' staging layers: no placing on the faces at all, which costs a software renderer more
// than the view itself. Each pixel finds its tile (tileInfo: staging layer, or -1 while its
// picture has not come, then the corner levels), filters the tile's luma and chroma bilinearly
// (the border around each tile's inner area holds the taps beyond its edge) and undoes the
// tone mapping with the levels at that point. The corner levels are bytes: four to an int.
// Where the view stays put (playing, the common case) the face and face position of each pixel
// come from a table made once per view (LOOKUP): the geometry is close to half of the work.
const directFragment = `#version 300 es
precision highp float; precision highp int; precision highp sampler2DArray; precision highp isampler2D;
uniform sampler2DArray stageY, stageU, stageV;
uniform isampler2D tileInfo;
uniform highp sampler2D lookup;
uniform vec3 forward, rightV, upV;
uniform float halfWidth, aspect;
uniform vec2 viewSize, viewOrigin;
uniform vec3 corners[24];
uniform int tiles, inner, eye, eyes;
uniform float border, halfInner, shiftC, phaseC;
out vec4 outColor;
const float PI = 3.14159265358979323846;
${directionToFaceGlsl}
float to8(float v16) { return clamp(floor(v16 / 257.0 + 0.5), 0.0, 255.0); }
vec3 viewToFace() {
  vec2 pix = gl_FragCoord.xy - viewOrigin;
  float a = pix.x / viewSize.x, b = 1.0 - pix.y / viewSize.y;
  float x = (2.0 * a - 1.0) * halfWidth, y = (1.0 - 2.0 * b) * halfWidth * aspect;
  return directionToFace(forward + x * rightV + y * upV);
}
#ifdef GEOMETRY
void main() { vec3 at = viewToFace(); outColor = vec4(at.y, at.z, at.x, 1.0); }
#else
void main() {
#ifdef LOOKUP
  vec4 g = texelFetch(lookup, ivec2(gl_FragCoord.xy), 0);
  vec3 at = vec3(g.z, g.x, g.y);
#else
  vec3 at = viewToFace();
#endif
  int face = int(at.x);
  float edge = float(tiles * inner);
  float fx = clamp(at.y, 0.0, 1.0) * edge, fy = clamp(at.z, 0.0, 1.0) * edge;
  // (A float division: a software renderer divides integers one lane at a time.)
  int column = min(int(fx / float(inner)), tiles - 1), row = min(int(fy / float(inner)), tiles - 1);
  ivec4 info = texelFetch(tileInfo, ivec2(column, face * tiles + row), 0);
  int slot = info.x;
  float Y = 128.0, U = 0.0, V = 0.0;   // neutral grey until the tile's picture comes
  if (slot >= 0) {
    vec4 black = vec4((info.yyyy >> ivec4(0, 8, 16, 24)) & 255), white = vec4((info.zzzz >> ivec4(0, 8, 16, 24)) & 255);
    float tx = fx - float(column * inner) + border, ty = fy - float(row * inner) + border;
    float j = 2.0 * tx, i = 2.0 * ty;
    float black16 = floor(((black.x * (512.0 - j) + black.y * j) * (512.0 - i) + (black.z * (512.0 - j) + black.w * j) * i) / 1024.0);
    float clip16 = floor(((white.x * (512.0 - j) + white.y * j) * (512.0 - i) + (white.z * (512.0 - j) + white.w * j) * i) / 1024.0);
    float span = max(65535.0 - clip16 - black16, 1.0);
    float ex = clamp(tx, 0.5, 255.5), ey = clamp(ty, 0.5, 255.5);
    if (eye == 1) ey = 512.0 - ey;     // eye 1 is stored upside down below eye 0
    float luma = texture(stageY, vec3(ex / 256.0, ey / (256.0 * float(eyes)), float(slot))).r * 255.0;
    Y = to8(black16 + luma * span / 255.0);
    float kc = clamp(clamp(at.y, 0.0, 1.0) * edge * 0.5 - phaseC - float(column) * halfInner + shiftC, 0.5, 127.5);
    float kr = clamp(clamp(at.z, 0.0, 1.0) * edge * 0.5 - phaseC - float(row) * halfInner + shiftC, 0.5, 127.5);
    if (eye == 1) kr = 256.0 - kr;
    vec3 c = vec3(kc / 128.0, kr / (128.0 * float(eyes)), float(slot));
    U = to8(255.0 * 255.0 * texture(stageU, c).r + 127.0) - 128.0;
    V = to8(255.0 * 255.0 * texture(stageV, c).r + 127.0) - 128.0;
  }
  // ITU-R BT.601, limited range, as the snapshot's conversion to RGB.
  float L = 1.164383 * (Y - 16.0);
  vec3 rgb = vec3(L + 1.596027 * V, L - 0.391762 * U - 0.812968 * V, L + 2.017232 * U);
  outColor = vec4(clamp(floor(rgb + 0.5), 0.0, 255.0) / 255.0, 1.0);
}
#endif`;

function compile(gl, vertex, fragment) {
  const program = gl.createProgram();
  for (const [type, text] of [[gl.VERTEX_SHADER, vertex], [gl.FRAGMENT_SHADER, fragment]]) {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, text);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error('shader: ' + gl.getShaderInfoLog(shader));
    gl.attachShader(program, shader);
  }
  gl.bindAttribLocation(program, 0, 'pos');
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error('program: ' + gl.getProgramInfoLog(program));
  const uniforms = {};
  const n = gl.getProgramParameter(program, gl.ACTIVE_UNIFORMS);
  for (let i = 0; i < n; ++i) {
    const name = gl.getActiveUniform(program, i).name.replace(/\[0\]$/, '');
    uniforms[name] = gl.getUniformLocation(program, name);
  }
  return { program, uniforms };
}

export class CubeRenderer {
  // N tiles per face edge, border b, eyes 1 or 2.
  constructor(canvas, N, border, eyes) {
    // The drawing buffer is kept between frames: pixels() reads the picture back after it was shown.
    const gl = canvas.getContext('webgl2', { antialias: false, preserveDrawingBuffer: true, premultipliedAlpha: false });
    if (!gl) throw new Error('this browser has no WebGL2');
    this.gl = gl;
    this.canvas = canvas;
    this.N = N;
    this.b = border;
    this.inner = kTileEdge - 2 * border;
    this.F = N * this.inner;
    this.E = this.F / 2;
    this.eyes = eyes;
    const max = gl.getParameter(gl.MAX_TEXTURE_SIZE);
    if (this.F > max) throw new Error(`faces of ${this.F} pixels exceed this GPU's textures (${max})`);

    this.luma = compile(gl, composeTileVertex, composeLuma);
    this.chroma = compile(gl, composeTileVertex, composeChroma);
    this.view = compile(gl, composeVertex, viewFragment);
    // While the picture moves, a bilinear filter straight from the tiles, which a software
    // renderer can keep up with. A still picture is placed on the faces and drawn again with the
    // bicubic filter, as the reconstruction of convertomv snapshot resamples.
    const variant = (name) => directFragment.replace('#version 300 es\n', `#version 300 es\n#define ${name}\n`);
    this.direct = compile(gl, composeVertex, directFragment);
    // The per-view table needs float render targets; without them each pixel works it out.
    if (gl.getExtension('EXT_color_buffer_float')) {
      this.directLookup = compile(gl, composeVertex, variant('LOOKUP'));
      this.geometry = compile(gl, composeVertex, variant('GEOMETRY'));
      this.lookup = null;    // { texture, fbo, width, height, keys: viewport x -> the view it holds }
    }
    const quad = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, quad);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
    this.vao = gl.createVertexArray();
    gl.bindVertexArray(this.vao);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);

    const array = (format, edge) => {
      const t = gl.createTexture();
      gl.bindTexture(gl.TEXTURE_2D_ARRAY, t);
      gl.texStorage3D(gl.TEXTURE_2D_ARRAY, 1, format, edge, edge, 6);
      gl.texParameteri(gl.TEXTURE_2D_ARRAY, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
      gl.texParameteri(gl.TEXTURE_2D_ARRAY, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
      return t;
    };
    this.faces = [];
    for (let e = 0; e < eyes; ++e) this.faces.push({ Y: array(gl.R16UI, this.F), UV: array(gl.RG16UI, this.E) });
    // Each tile in view keeps a staging layer (slot) while it stays in view: its latest decoded
    // picture, in the GPU's layers and in `staging` memory. tileInfo, per tile (column, face and
    // row): its slot (-1: no picture yet), its black levels and its white clips (bytes, top left
    // in the lowest).
    this.stage = null;
    this.staging = null;
    this.slots = new Map();  // tile -> slot
    this.freeSlots = [];
    this.slotCount = 0;
    this.stale = new Map();  // tile -> { face, row, column, slot, levels }: not yet on the faces
    this.infoData = new Int32Array(N * 6 * N * 4);
    for (let i = 0; i < this.infoData.length; i += 4) this.infoData[i] = -1;
    this.tileInfo = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, this.tileInfo);
    gl.texStorage2D(gl.TEXTURE_2D, 1, gl.RGBA32I, N, 6 * N);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
    this.infoDirty = true;
    // Per tile instance: slot, row, column, -, four black levels, four white clips.
    this.instanceData = new Int32Array(6 * N * N * 12);
    this.instances = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, this.instances);
    gl.bufferData(gl.ARRAY_BUFFER, this.instanceData.byteLength, gl.DYNAMIC_DRAW);
    this.tileVao = gl.createVertexArray();
    gl.bindVertexArray(this.tileVao);
    for (let a = 0; a < 3; ++a) {
      gl.enableVertexAttribArray(a);
      gl.vertexAttribIPointer(a, 4, gl.INT, 48, 16 * a);
      gl.vertexAttribDivisor(a, 1);
    }
    gl.bindVertexArray(null);
    this.fbo = gl.createFramebuffer();
    // The faces start grey: no tile has come yet.
    gl.bindFramebuffer(gl.FRAMEBUFFER, this.fbo);
    for (const eye of this.faces) {
      for (let face = 0; face < 6; ++face) {
        for (const texture of [eye.Y, eye.UV]) {
          gl.framebufferTextureLayer(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, texture, 0, face);
          gl.clearBufferuiv(gl.COLOR, 0, kNeutral);
        }
      }
    }
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    // Milliseconds spent per phase; with `profile` set, each phase waits for the GPU to finish
    // its work, so that the time lands on the phase that caused it (benchmarks only: it stalls).
    this.profile = false;
    this.timing = { uploadMs: 0, composeMs: 0, drawMs: 0 };
    this.cornerArray = new Float32Array(72);
    kFaceCorners.flat(2).forEach((v, i) => { this.cornerArray[i] = v; });
  }

  // Neutral grey over the area of tile (row, column) on its face, in every eye: what shows
  // where a tile's picture has not come yet.
  clearTile(face, row, column) {
    const gl = this.gl, inner = this.inner, t = (face * this.N + row) * this.N + column;
    this.infoData[4 * t] = -1;
    this.infoDirty = true;
    this.stale.delete(t);
    const [p0, p1] = this.chromaSpan(row), [q0, q1] = this.chromaSpan(column);
    gl.bindFramebuffer(gl.FRAMEBUFFER, this.fbo);
    gl.enable(gl.SCISSOR_TEST);
    for (let e = 0; e < this.eyes; ++e) {
      gl.framebufferTextureLayer(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, this.faces[e].Y, 0, face);
      gl.scissor(column * inner, row * inner, inner, inner);
      gl.clearBufferuiv(gl.COLOR, 0, kNeutral);
      gl.framebufferTextureLayer(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, this.faces[e].UV, 0, face);
      gl.scissor(q0, p0, q1 - q0, p1 - p0);
      gl.clearBufferuiv(gl.COLOR, 0, kNeutral);
    }
    gl.disable(gl.SCISSOR_TEST);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  }

  // The chroma samples [from, to) of the face whose centres tile row (or column) `index` holds,
  // as the reconstruction splits them.
  chromaSpan(index) {
    const inner = this.inner, odd = this.b % 2, E = this.E, N = this.N;
    return [Math.max(0, Math.trunc((index * inner - odd) / 2)),
      index === N - 1 ? E : Math.min(E, Math.trunc(((index + 1) * inner - odd) / 2))];
  }

  // The staging slot of tile (face, row, column), given to it if it has none: where its decoded
  // pictures are copied (planeLayout) before placeTiles. Slots grow in number as needed, their
  // pictures kept.
  slotFor(face, row, column) {
    const t = (face * this.N + row) * this.N + column;
    let slot = this.slots.get(t);
    if (slot !== undefined) return slot;
    slot = this.freeSlots.length ? this.freeSlots.pop() : this.slotCount++;
    this.slots.set(t, slot);
    if (!this.stage || slot >= this.stage.layers) this.grow(Math.max(16, 2 * slot));
    return slot;
  }

  // Tile (face, row, column) has left the view: its slot is free for another.
  releaseTile(face, row, column) {
    const t = (face * this.N + row) * this.N + column, slot = this.slots.get(t);
    if (slot === undefined) return;
    this.slots.delete(t);
    this.freeSlots.push(slot);
    this.infoData[4 * t] = -1;
    this.infoDirty = true;
    this.stale.delete(t);
  }

  // Staging layers and memory for `layers` slots, with the pictures of the slots so far.
  grow(layers) {
    const gl = this.gl, luma = 256 * 256 * this.eyes, chroma = luma / 4;
    const old = this.staging;
    if (this.stage) for (const t of [this.stage.Y, this.stage.U, this.stage.V]) gl.deleteTexture(t);
    const make = (w, h) => {
      const t = gl.createTexture();
      gl.bindTexture(gl.TEXTURE_2D_ARRAY, t);
      gl.texStorage3D(gl.TEXTURE_2D_ARRAY, 1, gl.R8, w, h, layers);
      gl.texParameteri(gl.TEXTURE_2D_ARRAY, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D_ARRAY, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D_ARRAY, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D_ARRAY, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      return t;
    };
    this.stage = { layers, Y: make(256, 256 * this.eyes), U: make(128, 128 * this.eyes), V: make(128, 128 * this.eyes) };
    // The decoded pictures are laid out as the layers take them: the luma planes of slots 0, 1,
    // ... one after another, then the U planes, then the V planes, so that the slots of a frame
    // go up in one upload per plane (a software GL pays a fixed price per upload call that
    // dwarfs the copy itself). One luma plane more at the end: where an alpha plane (I420A)
    // is copied and forgotten.
    const bytes = new Uint8Array(layers * (luma + 2 * chroma) + luma);
    this.staging = { layers, bytes, luma, chroma, Y: bytes.subarray(0, layers * luma),
      U: bytes.subarray(layers * luma, layers * (luma + chroma)), V: bytes.subarray(layers * (luma + chroma), layers * (luma + 2 * chroma)) };
    if (old) {
      this.staging.Y.set(old.Y);
      this.staging.U.set(old.U);
      this.staging.V.set(old.V);
      this.upload(0, old.layers);
    }
  }

  // Slots [from, to) of the staging memory into the staging layers.
  upload(from, to) {
    const gl = this.gl, eyes = this.eyes, stage = this.stage, staging = this.staging;
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    for (const [texture, data, w, h] of [[stage.Y, staging.Y, 256, 256 * eyes], [stage.U, staging.U, 128, 128 * eyes],
      [stage.V, staging.V, 128, 128 * eyes]]) {
      gl.bindTexture(gl.TEXTURE_2D_ARRAY, texture);
      gl.texSubImage3D(gl.TEXTURE_2D_ARRAY, 0, 0, 0, from, w, h, to - from, gl.RED, gl.UNSIGNED_BYTE, data, from * w * h);
    }
  }

  // Where slot `slot`'s planes go in staging.bytes, as a VideoFrame.copyTo layout.
  planeLayout(slot, alpha = false) {
    const s = this.staging, planes = [{ offset: slot * s.luma, stride: 256 }, { offset: s.Y.length + slot * s.chroma, stride: 128 },
      { offset: s.Y.length + s.U.length + slot * s.chroma, stride: 128 }];
    if (alpha) planes.push({ offset: s.Y.length + s.U.length + s.V.length, stride: 256 });
    return planes;
  }

  // Decoded tiles, [{ face, row, column, levels }], each copied into its slot (slotFor,
  // planeLayout), become the tiles' pictures: one upload per plane for all of them. The quick
  // view draws from them at once; the faces take them before a still view is drawn.
  placeTiles(tiles) {
    if (!tiles.length) return;
    const N = this.N;
    const t0 = performance.now();
    let from = Infinity, to = -1;
    for (const tile of tiles) {
      const t = (tile.face * N + tile.row) * N + tile.column, slot = this.slots.get(t);
      if (slot === undefined) continue;
      from = Math.min(from, slot);
      to = Math.max(to, slot + 1);
      const pack = ([a, b, c, d]) => a | (b << 8) | (c << 16) | (d << 24);
      this.infoData[4 * t] = slot;
      this.infoData[4 * t + 1] = pack(tile.levels.black);
      this.infoData[4 * t + 2] = pack(tile.levels.white);
      this.stale.set(t, { ...tile, slot });
    }
    this.infoDirty = true;
    if (to > from) this.upload(from, to);
    this.lap('uploadMs', t0);
  }

  // Places the tiles whose pictures came since on the faces, tone mapping undone: one instanced
  // draw per face and eye for luma and one for chroma.
  composeStale() {
    if (!this.stale.size) return;
    const gl = this.gl, N = this.N, inner = this.inner, eyes = this.eyes, stage = this.stage;
    const tiles = [...this.stale.values()];
    this.stale.clear();
    const t0 = performance.now();
    // The instances, face by face.
    const byFace = [];
    let n = 0;
    for (let face = 0; face < 6; ++face) {
      byFace.push(n);
      for (const t of tiles) {
        if (t.face !== face) continue;
        const at = 12 * n++;
        this.instanceData[at] = t.slot;
        this.instanceData[at + 1] = t.row;
        this.instanceData[at + 2] = t.column;
        this.instanceData.set(t.levels.black, at + 4);
        this.instanceData.set(t.levels.white, at + 8);
      }
    }
    byFace.push(n);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.instances);
    gl.bufferSubData(gl.ARRAY_BUFFER, 0, this.instanceData, 0, 12 * n);

    gl.bindVertexArray(this.tileVao);
    gl.bindFramebuffer(gl.FRAMEBUFFER, this.fbo);
    gl.disable(gl.BLEND);
    const odd = this.b % 2, half = inner >> 1;
    const common = (u, chroma, edge) => {
      gl.uniform1i(u.inner, inner);
      gl.uniform1i(u.halfInner, half);
      gl.uniform1i(u.odd, odd);
      gl.uniform1i(u.last, N - 1);
      gl.uniform1i(u.chroma, chroma);
      gl.uniform1i(u.edge, edge);
    };
    gl.useProgram(this.luma.program);
    common(this.luma.uniforms, 0, this.F);
    gl.uniform1i(this.luma.uniforms.stageY, 0);
    gl.uniform1i(this.luma.uniforms.border, this.b);
    gl.useProgram(this.chroma.program);
    common(this.chroma.uniforms, 1, this.E);
    gl.uniform1i(this.chroma.uniforms.stageU, 1);
    gl.uniform1i(this.chroma.uniforms.stageV, 2);
    gl.uniform1i(this.chroma.uniforms.shift, (this.b + odd) >> 1);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D_ARRAY, stage.Y);
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_2D_ARRAY, stage.U);
    gl.activeTexture(gl.TEXTURE2);
    gl.bindTexture(gl.TEXTURE_2D_ARRAY, stage.V);
    for (let face = 0; face < 6; ++face) {
      const count = byFace[face + 1] - byFace[face];
      if (!count) continue;
      // WebGL has no first instance: the attributes start at the face's first instance instead.
      for (let a = 0; a < 3; ++a) gl.vertexAttribIPointer(a, 4, gl.INT, 48, 48 * byFace[face] + 16 * a);
      for (let e = 0; e < eyes; ++e) {
        gl.framebufferTextureLayer(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, this.faces[e].Y, 0, face);
        gl.viewport(0, 0, this.F, this.F);
        gl.useProgram(this.luma.program);
        gl.uniform1i(this.luma.uniforms.eye, e);
        gl.drawArraysInstanced(gl.TRIANGLE_STRIP, 0, 4, count);

        gl.framebufferTextureLayer(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, this.faces[e].UV, 0, face);
        gl.viewport(0, 0, this.E, this.E);
        gl.useProgram(this.chroma.program);
        gl.uniform1i(this.chroma.uniforms.eye, e);
        gl.drawArraysInstanced(gl.TRIANGLE_STRIP, 0, 4, count);
      }
    }
    gl.bindVertexArray(null);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    this.lap('composeMs', t0);
  }

  updateInfo() {
    if (!this.infoDirty) return;
    const gl = this.gl;
    gl.bindTexture(gl.TEXTURE_2D, this.tileInfo);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, this.N, 6 * this.N, gl.RGBA_INTEGER, gl.INT, this.infoData);
    this.infoDirty = false;
  }

  lap(phase, since) {
    if (this.profile) {
      // A read of one pixel waits for the GPU (finish() returns before it is done in chromium).
      const gl = this.gl;
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
      gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, this.probe || (this.probe = new Uint8Array(4)));
    }
    const now = performance.now();
    this.timing[phase] += now - since;
    return now;
  }

  // Draws the view; sideBySide shows both eyes of a stereo picture, else the left eye.
  draw(view, sideBySide, quick = false) {
    if (!quick) this.composeStale();
    const t0 = performance.now();
    const W = this.canvas.width, H = this.canvas.height;
    const eyes = sideBySide && this.eyes === 2 ? 2 : 1;
    const w = W / eyes;
    const th = view.yaw * Math.PI / 180, ph = view.pitch * Math.PI / 180;
    const basis = {
      forward: [-Math.cos(th) * Math.cos(ph), Math.sin(ph), -Math.sin(th) * Math.cos(ph)],
      right: [Math.sin(th), 0, -Math.cos(th)],
      up: [Math.cos(th) * Math.sin(ph), Math.cos(ph), Math.sin(th) * Math.sin(ph)],
    };
    for (let e = 0; e < eyes; ++e)
      this.drawEye(null, { x: e * w, y: 0, width: w, height: H }, e, basis, Math.tan(view.fov * Math.PI / 360), quick);
    this.lap('drawMs', t0);
  }

  // One eye's picture into `viewport` of `framebuffer` (null: the canvas), looking along
  // basis.forward with basis.right and basis.up, halfWidth the tangent of half the horizontal
  // field of view.
  drawEye(framebuffer, viewport, eye, basis, halfWidth, quick) {
    const gl = this.gl;
    if (quick && !this.stage) quick = false;   // no tile yet: the grey faces
    if (!quick) this.composeStale();
    gl.bindVertexArray(this.vao);
    const viewUniforms = (u) => {
      gl.uniform3f(u.forward, ...basis.forward);
      gl.uniform3f(u.rightV, ...basis.right);
      gl.uniform3f(u.upV, ...basis.up);
      gl.uniform1f(u.halfWidth, halfWidth);
      gl.uniform1f(u.aspect, viewport.height / viewport.width);
      gl.uniform2f(u.viewSize, viewport.width, viewport.height);
      gl.uniform3fv(u.corners, this.cornerArray);
      gl.uniform2f(u.viewOrigin, viewport.x, viewport.y);
    };
    const useLookup = quick && framebuffer === null && this.geometry && this.lookupFor(viewport, basis, halfWidth, viewUniforms);
    gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
    const program = quick ? (useLookup ? this.directLookup : this.direct) : this.view;
    gl.useProgram(program.program);
    const u = program.uniforms;
    viewUniforms(u);
    gl.uniform1f(u.phaseC, this.b % 2 ? 0.5 : 0.0);
    gl.viewport(viewport.x, viewport.y, viewport.width, viewport.height);
    const e = Math.min(eye, this.eyes - 1);
    if (quick) {
      this.updateInfo();
      const odd = this.b % 2;
      gl.uniform1i(u.tiles, this.N);
      gl.uniform1i(u.inner, this.inner);
      gl.uniform1i(u.eye, e);
      gl.uniform1i(u.eyes, this.eyes);
      gl.uniform1f(u.border, this.b);
      gl.uniform1f(u.halfInner, this.inner >> 1);
      gl.uniform1f(u.shiftC, (this.b + odd) >> 1);
      [this.stage.Y, this.stage.U, this.stage.V].forEach((texture, i) => {
        gl.activeTexture(gl.TEXTURE0 + i);
        gl.bindTexture(gl.TEXTURE_2D_ARRAY, texture);
      });
      gl.activeTexture(gl.TEXTURE5);
      gl.bindTexture(gl.TEXTURE_2D, this.tileInfo);
      gl.uniform1i(u.stageY, 0);
      gl.uniform1i(u.stageU, 1);
      gl.uniform1i(u.stageV, 2);
      gl.uniform1i(u.tileInfo, 5);
      if (useLookup) {
        gl.activeTexture(gl.TEXTURE6);
        gl.bindTexture(gl.TEXTURE_2D, this.lookup.texture);
        gl.uniform1i(u.lookup, 6);
      }
    } else {
      gl.uniform1i(u.edgeY, this.F);
      gl.uniform1i(u.edgeC, this.E);
      gl.activeTexture(gl.TEXTURE3);
      gl.bindTexture(gl.TEXTURE_2D_ARRAY, this.faces[e].Y);
      gl.activeTexture(gl.TEXTURE4);
      gl.bindTexture(gl.TEXTURE_2D_ARRAY, this.faces[e].UV);
      gl.uniform1i(u.facesY, 3);
      gl.uniform1i(u.facesUV, 4);
    }
    gl.drawArrays(gl.TRIANGLES, 0, 3);
  }

  // The per-view table (face position and face of each canvas pixel) for `viewport`, made again
  // when the canvas or that viewport's view has changed. False if it cannot be made.
  lookupFor(viewport, basis, halfWidth, viewUniforms) {
    const gl = this.gl, W = this.canvas.width, H = this.canvas.height;
    if (!this.lookup || this.lookup.width !== W || this.lookup.height !== H) {
      if (this.lookup) { gl.deleteTexture(this.lookup.texture); gl.deleteFramebuffer(this.lookup.fbo); }
      const texture = gl.createTexture();
      gl.bindTexture(gl.TEXTURE_2D, texture);
      gl.texStorage2D(gl.TEXTURE_2D, 1, gl.RGBA32F, W, H);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
      const fbo = gl.createFramebuffer();
      gl.bindFramebuffer(gl.FRAMEBUFFER, fbo);
      gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, texture, 0);
      const complete = gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE;
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
      if (!complete) { gl.deleteTexture(texture); gl.deleteFramebuffer(fbo); this.geometry = null; return false; }
      this.lookup = { texture, fbo, width: W, height: H, keys: new Map() };
    }
    const key = JSON.stringify([viewport, basis, halfWidth]);
    if (this.lookup.keys.get(viewport.x) === key) return true;
    gl.bindFramebuffer(gl.FRAMEBUFFER, this.lookup.fbo);
    gl.viewport(viewport.x, viewport.y, viewport.width, viewport.height);
    gl.useProgram(this.geometry.program);
    viewUniforms(this.geometry.uniforms);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    this.lookup.keys.set(viewport.x, key);
    return true;
  }

  // The canvas as RGBA rows, top row first.
  pixels() {
    const gl = this.gl, W = this.canvas.width, H = this.canvas.height;
    const raw = new Uint8Array(W * H * 4);
    gl.readPixels(0, 0, W, H, gl.RGBA, gl.UNSIGNED_BYTE, raw);
    const out = new Uint8Array(W * H * 4);
    for (let y = 0; y < H; ++y) out.set(raw.subarray((H - 1 - y) * W * 4, (H - y) * W * 4), y * W * 4);
    return out;
  }
}
