// WebGL2 drawing of the cube, with the same maths as the reconstruction of `convertomv snapshot`:
// each decoded tile's inner area is placed on its face with the local tone mapping undone
// (16-bit units, integer textures, the same integer level interpolation), and the view is
// resampled from the faces with a Catmull-Rom bicubic whose taps beyond a face edge come from
// the neighbouring face (bilinear over its inner area, as the reconstruction fills its margins).

import { kFaceCorners } from './geometry.js';

const kTileEdge = 256;
const kNeutral = new Uint32Array([32896, 32896, 0, 0]);   // mid grey, no colour, in 16-bit units

const composeVertex = `#version 300 es
in vec2 pos;
void main() { gl_Position = vec4(pos, 0.0, 1.0); }`;

// Tiles are placed a face at a time: the decoded tiles of a frame are copied into the layers of
// a staging array (sub-image uploads, one layer per tile), and one draw per face and eye writes
// the face texels of every staged tile of that face. slotOf gives each tile (row, column) of the
// face its staging layer (-1: not in this batch), levelsOf its corner levels (black at x = 2c,
// white at x = 2c + 1).

// Luma: face texel (x, y) of tile (row, column) is tile pixel (y - row*inner + b, x - column*inner + b).
const composeLuma = `#version 300 es
precision highp float; precision highp int; precision highp usampler2DArray; precision highp isampler2D;
uniform usampler2DArray stageY;
uniform isampler2D slotOf, levelsOf;
uniform int inner, border, tiles;
uniform int eye;           // eye 1 is stored upside down below eye 0
out uvec4 outColor;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  int column = min(p.x / inner, tiles - 1), row = min(p.y / inner, tiles - 1);
  int slot = texelFetch(slotOf, ivec2(column, row), 0).r;
  if (slot < 0) discard;
  int x = p.x - column * inner + border, l = p.y - row * inner + border;
  int tileRow = eye == 1 ? 2 * ${kTileEdge} - 1 - l : l;
  int luma = int(texelFetch(stageY, ivec3(x, tileRow, slot), 0).r);
  ivec4 black = texelFetch(levelsOf, ivec2(2 * column, row), 0), white = texelFetch(levelsOf, ivec2(2 * column + 1, row), 0);
  int i = 2 * l + 1, j = 2 * x + 1;
  int black16 = ((black.x * (512 - j) + black.y * j) * (512 - i) + (black.z * (512 - j) + black.w * j) * i) / 1024;
  int clip16 = ((white.x * (512 - j) + white.y * j) * (512 - i) + (white.z * (512 - j) + white.w * j) * i) / 1024;
  int span = max(65535 - clip16 - black16, 1);
  float v = float(black16) + float(luma) * float(span) / 255.0;
  outColor = uvec4(uint(clamp(floor(v + 0.5), 0.0, 65535.0)), 0u, 0u, 1u);
}`;

// Chroma: face sample (q, p) belongs to the tile whose chroma span holds it (spans start at
// row*inner/2 - odd, the first at 0) and takes tile chroma (p - row*inner/2 + shift,
// q - column*inner/2 + shift), clamped.
const composeChroma = `#version 300 es
precision highp float; precision highp int; precision highp usampler2DArray; precision highp isampler2D;
uniform usampler2DArray stageU, stageV;
uniform isampler2D slotOf;
uniform int halfInner, odd, shift, tiles;
uniform int eye;
out uvec4 outColor;
uint to16(uint c) { return uint(clamp(255.0 * float(c) + 127.0, 0.0, 65535.0)); }
void main() {
  ivec2 q = ivec2(gl_FragCoord.xy);
  int column = min((q.x + odd) / halfInner, tiles - 1), row = min((q.y + odd) / halfInner, tiles - 1);
  int slot = texelFetch(slotOf, ivec2(column, row), 0).r;
  if (slot < 0) discard;
  int kc = clamp(q.x - column * halfInner + shift, 0, 127), kr = clamp(q.y - row * halfInner + shift, 0, 127);
  int tileRow = eye == 1 ? 255 - kr : kr;
  outColor = uvec4(to16(texelFetch(stageU, ivec3(kc, tileRow, slot), 0).r), to16(texelFetch(stageV, ivec3(kc, tileRow, slot), 0).r), 0u, 1u);
}`;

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
// face, s, t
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
#ifdef QUICK
  float Y = to8(sampleInner(0, face, at.y, at.z, edgeY, 0.0).x);
  vec2 UV = sampleInner(1, face, at.y, at.z, edgeC, phaseC);
#else
  float Y = to8(sampleFace(0, face, at.y, at.z, edgeY, 0.0).x);
  vec2 UV = sampleFace(1, face, at.y, at.z, edgeC, phaseC);
#endif
  float U = to8(UV.x) - 128.0, V = to8(UV.y) - 128.0;
  // ITU-R BT.601, limited range, as the snapshot's conversion to RGB.
  float L = 1.164383 * (Y - 16.0);
  vec3 rgb = vec3(L + 1.596027 * V, L - 0.391762 * U - 0.812968 * V, L + 2.017232 * U);
  outColor = vec4(clamp(floor(rgb + 0.5), 0.0, 255.0) / 255.0, 1.0);
}`;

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

    this.luma = compile(gl, composeVertex, composeLuma);
    this.chroma = compile(gl, composeVertex, composeChroma);
    this.view = compile(gl, composeVertex, viewFragment);
    // While the picture moves, a bilinear filter inside each face: an eighth of the texel reads
    // of the bicubic one, which a software renderer needs to keep up. A still picture is drawn
    // again with the bicubic filter, as the reconstruction of convertomv snapshot resamples.
    this.viewQuick = compile(gl, composeVertex, viewFragment.replace('#version 300 es\n', '#version 300 es\n#define QUICK\n'));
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
    this.stage = null;       // staging layers, grown to the largest batch
    const table = (format, w, h) => {
      const t = gl.createTexture();
      gl.bindTexture(gl.TEXTURE_2D, t);
      gl.texStorage2D(gl.TEXTURE_2D, 1, format, w, h);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
      return t;
    };
    this.slotOf = table(gl.R32I, N, N);
    this.levelsOf = table(gl.RGBA32I, 2 * N, N);
    this.slotData = new Int32Array(N * N);
    this.levelsData = new Int32Array(2 * N * N * 4);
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
    this.cornerArray = new Float32Array(72);
    kFaceCorners.flat(2).forEach((v, i) => { this.cornerArray[i] = v; });
  }

  // Neutral grey over the area of tile (row, column) on its face, in every eye: what shows
  // where a tile's picture has not come yet.
  clearTile(face, row, column) {
    const gl = this.gl, inner = this.inner;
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

  // Staging layers for at least `count` tiles.
  stageFor(count) {
    const gl = this.gl;
    if (this.stage && this.stage.layers >= count) return this.stage;
    if (this.stage) for (const t of [this.stage.Y, this.stage.U, this.stage.V]) gl.deleteTexture(t);
    const layers = Math.max(count, this.stage ? 2 * this.stage.layers : 16);
    const make = (w, h) => {
      const t = gl.createTexture();
      gl.bindTexture(gl.TEXTURE_2D_ARRAY, t);
      gl.texStorage3D(gl.TEXTURE_2D_ARRAY, 1, gl.R8UI, w, h, layers);
      gl.texParameteri(gl.TEXTURE_2D_ARRAY, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
      gl.texParameteri(gl.TEXTURE_2D_ARRAY, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
      return t;
    };
    this.stage = { layers, Y: make(256, 256 * this.eyes), U: make(128, 128 * this.eyes), V: make(128, 128 * this.eyes) };
    return this.stage;
  }

  // Places decoded tiles (I420 planes with their strides) on their faces, tone mapping undone:
  // [{ face, row, column, planes, levels }]. One upload per plane and tile, one draw per face
  // and eye for luma and one for chroma.
  placeTiles(tiles) {
    if (!tiles.length) return;
    const gl = this.gl, N = this.N, inner = this.inner, eyes = this.eyes;
    const stage = this.stageFor(tiles.length);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    tiles.forEach((t, slot) => {
      for (const [texture, plane, w, h] of [[stage.Y, t.planes[0], 256, 256 * eyes], [stage.U, t.planes[1], 128, 128 * eyes],
        [stage.V, t.planes[2], 128, 128 * eyes]]) {
        gl.bindTexture(gl.TEXTURE_2D_ARRAY, texture);
        gl.pixelStorei(gl.UNPACK_ROW_LENGTH, plane.stride);
        gl.texSubImage3D(gl.TEXTURE_2D_ARRAY, 0, 0, 0, slot, w, h, 1, gl.RED_INTEGER, gl.UNSIGNED_BYTE, plane.data);
      }
    });
    gl.pixelStorei(gl.UNPACK_ROW_LENGTH, 0);

    gl.bindVertexArray(this.vao);
    gl.bindFramebuffer(gl.FRAMEBUFFER, this.fbo);
    gl.disable(gl.BLEND);
    gl.enable(gl.SCISSOR_TEST);
    const odd = this.b % 2, half = inner >> 1;
    for (let face = 0; face < 6; ++face) {
      const mine = [];
      tiles.forEach((t, slot) => { if (t.face === face) mine.push([t, slot]); });
      if (!mine.length) continue;
      // The face's tables, and the rectangle of tiles to write (the shader leaves the others).
      this.slotData.fill(-1);
      let r0 = N, r1 = -1, c0 = N, c1 = -1;
      for (const [t, slot] of mine) {
        this.slotData[t.row * N + t.column] = slot;
        const at = (t.row * 2 * N + 2 * t.column) * 4;
        this.levelsData.set(t.levels.black, at);
        this.levelsData.set(t.levels.white, at + 4);
        r0 = Math.min(r0, t.row); r1 = Math.max(r1, t.row); c0 = Math.min(c0, t.column); c1 = Math.max(c1, t.column);
      }
      gl.activeTexture(gl.TEXTURE5);
      gl.bindTexture(gl.TEXTURE_2D, this.slotOf);
      gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, N, N, gl.RED_INTEGER, gl.INT, this.slotData);
      gl.activeTexture(gl.TEXTURE6);
      gl.bindTexture(gl.TEXTURE_2D, this.levelsOf);
      gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, 2 * N, N, gl.RGBA_INTEGER, gl.INT, this.levelsData);
      const [p0] = this.chromaSpan(r0), [, p1] = this.chromaSpan(r1), [q0] = this.chromaSpan(c0), [, q1] = this.chromaSpan(c1);
      for (let e = 0; e < eyes; ++e) {
        gl.framebufferTextureLayer(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, this.faces[e].Y, 0, face);
        gl.viewport(0, 0, this.F, this.F);
        gl.scissor(c0 * inner, r0 * inner, (c1 - c0 + 1) * inner, (r1 - r0 + 1) * inner);
        gl.useProgram(this.luma.program);
        const u = this.luma.uniforms;
        gl.activeTexture(gl.TEXTURE0);
        gl.bindTexture(gl.TEXTURE_2D_ARRAY, stage.Y);
        gl.uniform1i(u.stageY, 0);
        gl.uniform1i(u.slotOf, 5);
        gl.uniform1i(u.levelsOf, 6);
        gl.uniform1i(u.inner, inner);
        gl.uniform1i(u.border, this.b);
        gl.uniform1i(u.tiles, N);
        gl.uniform1i(u.eye, e);
        gl.drawArrays(gl.TRIANGLES, 0, 3);

        gl.framebufferTextureLayer(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, this.faces[e].UV, 0, face);
        gl.viewport(0, 0, this.E, this.E);
        gl.scissor(q0, p0, q1 - q0, p1 - p0);
        gl.useProgram(this.chroma.program);
        const c = this.chroma.uniforms;
        gl.activeTexture(gl.TEXTURE1);
        gl.bindTexture(gl.TEXTURE_2D_ARRAY, stage.U);
        gl.activeTexture(gl.TEXTURE2);
        gl.bindTexture(gl.TEXTURE_2D_ARRAY, stage.V);
        gl.uniform1i(c.stageU, 1);
        gl.uniform1i(c.stageV, 2);
        gl.uniform1i(c.slotOf, 5);
        gl.uniform1i(c.halfInner, half);
        gl.uniform1i(c.odd, odd);
        gl.uniform1i(c.shift, (this.b + odd) >> 1);
        gl.uniform1i(c.tiles, N);
        gl.uniform1i(c.eye, e);
        gl.drawArrays(gl.TRIANGLES, 0, 3);
      }
    }
    gl.disable(gl.SCISSOR_TEST);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  }

  // Draws the view; sideBySide shows both eyes of a stereo picture, else the left eye.
  draw(view, sideBySide, quick = false) {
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
  }

  // One eye's picture into `viewport` of `framebuffer` (null: the canvas), looking along
  // basis.forward with basis.right and basis.up, halfWidth the tangent of half the horizontal
  // field of view.
  drawEye(framebuffer, viewport, eye, basis, halfWidth, quick) {
    const gl = this.gl;
    gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
    gl.bindVertexArray(this.vao);
    const program = quick ? this.viewQuick : this.view;
    gl.useProgram(program.program);
    const u = program.uniforms;
    gl.uniform3f(u.forward, ...basis.forward);
    gl.uniform3f(u.rightV, ...basis.right);
    gl.uniform3f(u.upV, ...basis.up);
    gl.uniform1f(u.halfWidth, halfWidth);
    gl.uniform1f(u.aspect, viewport.height / viewport.width);
    gl.uniform2f(u.viewSize, viewport.width, viewport.height);
    gl.uniform1i(u.edgeY, this.F);
    gl.uniform1i(u.edgeC, this.E);
    gl.uniform1f(u.phaseC, this.b % 2 ? 0.5 : 0.0);
    gl.uniform3fv(u.corners, this.cornerArray);
    gl.viewport(viewport.x, viewport.y, viewport.width, viewport.height);
    gl.uniform2f(u.viewOrigin, viewport.x, viewport.y);
    gl.activeTexture(gl.TEXTURE3);
    gl.bindTexture(gl.TEXTURE_2D_ARRAY, this.faces[Math.min(eye, this.eyes - 1)].Y);
    gl.activeTexture(gl.TEXTURE4);
    gl.bindTexture(gl.TEXTURE_2D_ARRAY, this.faces[Math.min(eye, this.eyes - 1)].UV);
    gl.uniform1i(u.facesY, 3);
    gl.uniform1i(u.facesUV, 4);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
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
