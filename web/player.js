// The player: fetches the index and the pieces ahead of the playhead, decodes with WebCodecs only
// the tiles the view needs, draws them (renderer.js), plays the sound in step with the video
// clock and shows the subtitles. window.omvPlayer gives scripts (and the browser tests) the state.
import { CdnFormatError, parseIndex, parsePiece, parsePieceHead, parsePieceTail, pieceHeadLength, pieceName, avcCodecString,
  flacFile } from './cdn-format.js';
import { tilesForView } from './geometry.js';
import { CubeRenderer } from './renderer.js';

const kPiecesAhead = 2;       // pieces fetched beyond the one playing
const kDecodeAhead = 4;       // frames submitted to the decoders beyond the one shown
const kFetchTimeoutMs = 30000;
const kStillAfterMs = 250;    // a view unchanged this long is drawn with the bicubic filter
const $ = (id) => document.getElementById(id);

// Where the files come from: a URL (any static HTTP server) or a folder picked from disk.
class UrlSource {
  constructor(indexUrl) {
    this.indexUrl = new URL(indexUrl, location.href);
    const path = this.indexUrl.pathname;
    const dot = path.lastIndexOf('.');
    this.suffix = dot > path.lastIndexOf('/') ? path.slice(dot + 1) : '';
    this.folder = new URL(path.slice(0, dot >= 0 ? dot : path.length) + '/', this.indexUrl);
  }
  async index() { return (await this.get(this.indexUrl, 'the index file')).bytes; }
  // Bytes [start, end) of a piece (to its end without `end`). A server that ignores ranges
  // answers with the whole file: { bytes, whole: true }.
  async range(name, start, end) {
    return this.get(new URL(name, this.folder), name, `bytes=${start}-${end === undefined ? '' : end - 1}`);
  }
  async get(url, what, range) {
    // A server that stops answering must not hold playback forever.
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), kFetchTimeoutMs);
    try {
      const response = await fetch(url, { signal: abort.signal, ...(range ? { headers: { Range: range } } : {}) });
      if (response.status === 416) throw new CdnFormatError(`${what} is cut short: it ends before ${range}`);
      if (!response.ok) throw new Error(`${what} is missing (HTTP ${response.status})`);
      return { bytes: new Uint8Array(await response.arrayBuffer()), whole: response.status !== 206 };
    } catch (e) {
      if (e instanceof CdnFormatError || /is missing/.test(e.message)) throw e;
      throw new Error(`${what} cannot be fetched: ${abort.signal.aborted ? `no answer in ${kFetchTimeoutMs / 1000} s` : e.message}`);
    } finally {
      clearTimeout(timer);
    }
  }
}

class FolderSource {
  constructor(files) {
    this.files = new Map();
    for (const f of files) this.files.set(f.webkitRelativePath || f.name, f);
    const names = [...this.files.keys()];
    const index = names.find((n) => /\.(zip|pkom|omn)$/i.test(n) && !/\/KALO_A/.test(n));
    if (!index) throw new Error('the folder holds no index file (.zip, .pkom or .omn beside the pieces\' folder)');
    this.indexName = index;
    this.suffix = index.slice(index.lastIndexOf('.') + 1);
    this.folder = index.slice(0, index.lastIndexOf('.')) + '/';
  }
  async index() { return new Uint8Array(await this.files.get(this.indexName).arrayBuffer()); }
  async range(name, start, end) {
    const f = this.files.get(this.folder + name);
    if (!f) throw new Error(`${name} is missing from the folder`);
    return { bytes: new Uint8Array(await f.slice(start, end === undefined ? f.size : end).arrayBuffer()), whole: false };
  }
}

class Player {
  constructor() {
    this.messages = [];
    this.stats = { bytesFetched: 0, framesShown: 0, framesDropped: 0, framesDecoded: 0, tilesDecoding: 0, decodeStart: 0 };
    this.view = { yaw: 0, pitch: 0, fov: 90 };
    this.sideBySide = false;
    this.playing = false;
    this.pieces = new Map();   // batch -> { state: 'loading' | 'ready' | 'failed', piece, audio }
    this.tiles = new Map();    // tile -> { decoder, frames: Map(frame -> VideoFrame), next, firstFrame, late, missing }
    this.placed = new Map();   // tile -> the frame whose picture its area on the faces holds
    this.brokenAt = new Map(); // tile -> frame at which its decoder failed: it restarts at a later segment
    this.shownFrame = -1;      // the frame whose picture is on screen
    this.clockFrame = -1;      // the frame the clock has reached (shown, or passed in a failed piece)
    this.pendingFrame = null;  // a seek's target, until its picture is whole
    this.buffering = false;
    this.slowDecodeMs = 0;     // tests: decoded frames come out at most this often
    this.slowQueue = [];
    this.wanted = new Set();
    this.viewChangedAt = 0;
    this.drawnQuick = false;
    this.volume = 1;
    this.muted = false;
    this.mediaStart = 0;
    this.clockStart = 0;
    this.audioNodes = [];
    this.subtitle = '';
    this.subtitleLog = [];     // { t, text } at every change of the subtitle shown
    this.ended = false;
  }

  message(text) {
    const stamp = new Date().toISOString().slice(11, 19);
    this.messages.push(text);
    const li = document.createElement('li');
    li.textContent = `${stamp} ${text}`;
    $('messages').prepend(li);
    console.warn('player:', text);
  }

  async open(source) {
    this.source = source;
    try {
      const bytes = await source.index();
      this.stats.bytesFetched += bytes.length;
      this.index = parseIndex(bytes);
    } catch (e) {
      this.message(e instanceof CdnFormatError && !e.notIndex ? `the index file is damaged: ${e.message}` : e.message);
      return false;
    }
    const h = this.index.header;
    if (h.iVideoCodec !== 27) { this.message(`the tiles use codec ${h.iVideoCodec}, not H.264: nothing to play`); return false; }
    this.fps = h.iFrameRateNum / h.iFrameRateDen;
    this.frameCount = this.index.batches.length ? this.index.batches[this.index.batches.length - 1].end : 0;
    this.eyes = h.iStereo ? 2 : 1;
    try {
      this.renderer = new CubeRenderer($('view'), h.iFaceTiles, h.iTileBorder, this.eyes);
      this.renderer.profile = this.profile;
    } catch (e) {
      this.message(`cannot draw: ${e.message}`);
      return false;
    }
    this.updateWanted();
    this.showInfo();
    this.showControls();
    this.loop();
    return true;
  }

  showInfo() {
    const h = this.index.header, r = this.renderer;
    $('info').textContent = `${h.iStereo ? 'stereo' : 'mono'}, 6 faces of ${h.iFaceTiles * 256} px ` +
      `(${h.iFaceTiles}×${h.iFaceTiles} tiles, border ${h.iTileBorder}, ${r.F} px shown), ` +
      `${h.iFrameCount} frames at ${+this.fps.toFixed(3)} fps, ${this.index.batches.length} pieces` +
      (h.lTotalAudioFrameNum ? `, sound: ${h.iAudioStreams} stream(s) at ${h.iAudioSampleRate} Hz` : ', no sound');
  }

  batchOf(frame) {
    const b = this.index.batches;
    for (let i = 0; i < b.length; ++i) if (frame >= b[i].first && frame < b[i].end) return i;
    return -1;
  }

  // --- fetching ---------------------------------------------------------------------------
  fetchAhead() {
    const current = Math.max(0, this.batchOf(this.reachFrame()));
    for (let b = current; b < Math.min(this.index.batches.length, current + 1 + kPiecesAhead); ++b) {
      if (this.pieces.has(b)) continue;
      const entry = { state: 'loading' };
      this.pieces.set(b, entry);
      this.loadPiece(b, entry);
    }
    // Pieces behind the playhead are let go.
    for (const b of this.pieces.keys()) if (b < current - 1) this.pieces.delete(b);
  }

  // A piece comes in parts where the server takes byte ranges: its head (markers, sizes,
  // levels), its tail (sound, subtitles), and then only the tile streams the view needs.
  async loadPiece(b, entry) {
    const h = this.index.header, batch = this.index.batches[b];
    const name = pieceName(h, b, this.source.suffix);
    entry.name = name;
    try {
      const head = await this.source.range(name, 0, pieceHeadLength(h, batch));
      this.stats.bytesFetched += head.bytes.length;
      if (head.whole) {
        entry.piece = parsePiece(head.bytes, h, batch, b);
      } else {
        const piece = parsePieceHead(head.bytes, h, batch, b);
        const tail = await this.source.range(name, piece.streamAt[piece.tiles]);
        this.stats.bytesFetched += tail.bytes.length;
        if (tail.whole) {
          entry.piece = parsePiece(tail.bytes, h, batch, b);
        } else {
          entry.piece = parsePieceTail(tail.bytes, h, piece);
        }
      }
      entry.pending = new Set();
      entry.state = 'ready';
      this.requestTiles(entry, this.wanted);
      this.decodeAudio(entry);
    } catch (e) {
      this.pieceFailed(entry, b, e);
    }
  }

  // Once, at the first tile that starts: can this browser decode the tiles at all?
  async checkCodec(codec) {
    let supported = false;
    try {
      supported = (await VideoDecoder.isConfigSupported({ codec, codedWidth: 256, codedHeight: 256 * this.eyes })).supported;
    } catch (e) { supported = false; }
    if (!supported && !this.fatal) {
      this.fatal = true;
      this.resetDecoders();
      this.message(`this browser cannot decode the tiles' H.264 (${codec}, 256x${256 * this.eyes}): playback stops`);
    }
  }

  pieceFailed(entry, b, e) {
    if (entry.state === 'failed') return;
    entry.state = 'failed';
    const batch = this.index.batches[b];
    this.message(e instanceof CdnFormatError ? `${entry.name} is damaged, frames ${batch.first}-${batch.end - 1} are skipped: ` +
      `${e.message}` : `${e.message}; frames ${batch.first}-${batch.end - 1} are skipped`);
  }

  // Fetches the streams of `tiles` not yet at hand, neighbouring tiles in one range each.
  requestTiles(entry, tiles) {
    const p = entry.piece;
    const need = [...tiles].filter((t) => !p.hasTile(t) && !entry.pending.has(t)).sort((x, y) => x - y);
    let i = 0;
    while (i < need.length) {
      let j = i;
      while (j + 1 < need.length && need[j + 1] === need[j] + 1) ++j;
      const run = need.slice(i, j + 1);
      const start = p.streamAt[run[0]], end = p.streamAt[run[run.length - 1] + 1];
      i = j + 1;
      if (end === start) { p.addTileRange(start, new Uint8Array(0)); continue; }
      run.forEach((t) => entry.pending.add(t));
      this.source.range(entry.name, start, end).then((got) => {
        this.stats.bytesFetched += got.bytes.length;
        const bytes = got.whole ? got.bytes.subarray(start, end) : got.bytes;
        if (bytes.length !== end - start)
          throw new CdnFormatError(`${p.what} is cut short: tiles ${run[0]}-${run[run.length - 1]} need ${end - start} bytes, ` +
                                   `${bytes.length} came`);
        p.addTileRange(start, bytes);
        run.forEach((t) => entry.pending.delete(t));
      }).catch((e) => this.pieceFailed(entry, p.number, e));
    }
  }

  // --- decoding ---------------------------------------------------------------------------
  // Each tile in view runs a decoder of its own. A tile that comes into view starts at its last
  // segment start at or before the frame it must reach and decodes the frames up to it without
  // showing them (as a seek does); until its picture is placed, its area shows a neutral grey.
  // A tile that joins a picture already shown ("late") does not hold the clock: it is placed
  // as soon as it reaches the frame shown.
  updateWanted() {
    const h = this.index.header;
    const c = $('view');
    const eyes = this.sideBySide && this.eyes === 2 ? 2 : 1;
    const before = this.wanted || new Set();
    this.wanted = tilesForView({ ...this.view, width: c.width / eyes, height: c.height }, h.iFaceTiles, h.iTileBorder);
    for (const [t, tile] of this.tiles) if (!this.wanted.has(t)) this.dropTile(t, tile);
    // What a tile's area held when it left the view is of another time: it shows grey again.
    for (const t of this.wanted) if (!before.has(t)) this.placeholder(t);
    if (this.renderer) {
      const N = h.iFaceTiles;
      for (const t of before) if (!this.wanted.has(t)) this.renderer.releaseTile(Math.floor(t / (N * N)), Math.floor((t % (N * N)) / N), t % N);
    }
    this.audioDirection();
  }

  placeholder(t) {
    if (!this.renderer) return;
    const N = this.index.header.iFaceTiles;
    this.renderer.clearTile(Math.floor(t / (N * N)), Math.floor((t % (N * N)) / N), t % N);
    this.placed.delete(t);
    this.dirty = true;
  }

  dropTile(t, tile) {
    for (const f of tile.frames.values()) f.close();
    if (tile.decoder && tile.decoder.state !== 'closed') tile.decoder.close();
    this.tiles.delete(t);
  }

  resetDecoders() {
    for (const [t, tile] of [...this.tiles]) this.dropTile(t, tile);
    this.slowQueue = [];
  }

  // The frame every tile must reach now: the seek target, or the frame after the one the clock
  // is at (playing), or the frame shown (paused).
  reachFrame() {
    if (this.pendingFrame !== null) return this.pendingFrame;
    if (this.playing) return Math.min(this.frameCount - 1, this.clockFrame + 1);
    return Math.max(this.shownFrame, 0);
  }

  // A new record for tile t, to be started at frame `from` (a segment start).
  newTile(t, from, late) {
    const tile = { frames: new Map(), missing: new Set(), next: from, firstFrame: from, late, decoder: null };
    this.tiles.set(t, tile);
    return tile;
  }

  startDecoder(t, tile, packet) {
    const codec = avcCodecString(packet);
    if (!codec) {
      this.message(`tile ${t}: its segment does not start with a sequence header`);
      tile.broken = true;
      return false;
    }
    if (!this.codecChecked) { this.codecChecked = true; this.checkCodec(codec); }
    tile.decoder = new VideoDecoder({
      output: (frame) => this.deliver(t, tile, frame),
      error: (e) => {
        if (e.name === 'NotSupportedError' && !this.fatal) {
          this.fatal = true;
          this.message(`this browser cannot decode the tiles' H.264 (${codec}): playback stops`);
        }
        if (this.tiles.get(t) === tile) {
          this.message(`tile ${t} does not decode (${e.message}); it waits for its next segment`);
          this.dropTile(t, tile);
          this.brokenAt.set(t, tile.next);
        }
      },
    });
    try {
      tile.decoder.configure({ codec, codedWidth: 256, codedHeight: 256 * this.eyes, optimizeForLatency: true });
    } catch (e) {
      this.message(`this browser cannot decode the tiles (${codec}): ${e.message}`);
      this.fatal = true;
      return false;
    }
    return true;
  }

  // A decoded tile frame. With `slowDecodeMs` set (tests), frames come out one at a time at
  // most that often, as from a slow decoder.
  deliver(t, tile, frame) {
    if (this.slowDecodeMs > 0) {
      this.slowQueue.push([t, tile, frame]);
      if (!this.slowTimer) {
        const drain = () => {
          const next = this.slowQueue.shift();
          if (!next) { this.slowTimer = null; return; }
          this.accept(...next);
          this.slowTimer = setTimeout(drain, this.slowDecodeMs);
        };
        this.slowTimer = setTimeout(drain, this.slowDecodeMs);
      }
      return;
    }
    this.accept(t, tile, frame);
  }

  accept(t, tile, frame) {
    const n = Math.round(frame.timestamp);
    // Frames before the one shown were decoded only to get there.
    if (this.tiles.get(t) !== tile || n < (this.pendingFrame ?? this.shownFrame)) {
      frame.close();
      return;
    }
    if (tile.late && n >= this.shownFrame) tile.late = false;
    tile.frames.set(n, frame);
    ++this.stats.framesDecoded;
  }

  // Submits, for every tile in view, the frames up to `limit` (inclusive) that its piece holds.
  feed() {
    if (this.fatal) return;
    const reach = this.reachFrame();
    const limit = Math.min(this.frameCount - 1, this.playing && this.pendingFrame === null ? reach + kDecodeAhead : reach);
    const reachBatch = this.batchOf(reach);
    const reachEntry = this.pieces.get(reachBatch);
    for (const t of this.wanted) {
      let tile = this.tiles.get(t);
      if (!tile) {
        // Starts at the last segment start at or before the frame to reach (after a decoding
        // error, at the next one after it).
        if (!reachEntry || reachEntry.state !== 'ready') continue;
        const p = reachEntry.piece;
        if (!p.hasTile(t)) { this.requestTiles(reachEntry, this.wanted); continue; }
        const broken = this.brokenAt.get(t);
        let from;
        if (broken !== undefined && broken >= p.first) {
          from = Math.max(broken, reach) - p.first + 1;
          while (from < p.frames && !p.isSegmentStart(t, from)) ++from;
          if (from >= p.frames) continue;   // waits for the next piece
        } else {
          from = reach - p.first;
          while (from > 0 && !p.isSegmentStart(t, from)) --from;
        }
        this.brokenAt.delete(t);
        const late = this.pendingFrame === null && this.shownFrame >= 0 && this.shownFrame >= p.first;
        tile = this.newTile(t, p.first + from, late);
      }
      while (tile.next <= limit && !tile.broken) {
        const b = this.batchOf(tile.next), entry = this.pieces.get(b);
        if (!entry || entry.state === 'loading') break;
        const batch = this.index.batches[b];
        if (entry.state === 'failed') { tile.next = batch.end; tile.firstFrame = Math.max(tile.firstFrame, batch.end); continue; }
        const p = entry.piece, f = tile.next - batch.first;
        if (!p.hasTile(t)) { this.requestTiles(entry, this.wanted); break; }
        const data = p.packet(t, f);
        if (!tile.decoder) {
          if (data.length === 0 || !this.startDecoder(t, tile, data)) { tile.broken = true; break; }
        }
        if (data.length === 0) tile.missing.add(tile.next);
        else tile.decoder.decode(new EncodedVideoChunk({ type: p.isSegmentStart(t, f) ? 'key' : 'delta', timestamp: tile.next, data }));
        ++tile.next;
      }
    }
  }

  // Frame f can be shown: its piece failed (nothing to show, the clock passes), or every tile
  // in view that holds the picture back has it.
  frameReady(f) {
    const entry = this.pieces.get(this.batchOf(f));
    if (!entry || entry.state === 'loading') return false;
    if (entry.state === 'failed') return true;
    for (const t of this.wanted) {
      const tile = this.tiles.get(t);
      if (!tile) {
        if (this.brokenAt.has(t)) continue;
        return false;
      }
      if (tile.late || tile.broken || f < tile.firstFrame) continue;
      if (!tile.frames.has(f) && !tile.missing.has(f)) return false;
    }
    return true;
  }

  // Tiles in view whose picture of the frame shown is not placed.
  tilesMissing() {
    let missing = 0;
    for (const t of this.wanted) if (this.placed.get(t) !== this.shownFrame) ++missing;
    return missing;
  }

  // --- clock, sound, subtitles -----------------------------------------------------------
  // The clock's seconds: the page's own time (the sound context's clock starts and stops with
  // the context, and a switch between the two would make the clock jump).
  now() { return performance.now() / 1000; }
  rawTime() { return this.playing ? this.mediaStart + (this.now() - this.clockStart) : this.mediaStart; }
  // The clock as sound, subtitles and the time bar see it: held at a seek's target until its
  // picture is there, and never beyond the frame after the one reached.
  mediaTime() {
    if (this.pendingFrame !== null) return this.pendingFrame / this.fps;
    if (!this.playing) return this.mediaStart;
    return Math.min(this.rawTime(), (this.clockFrame + 1) / this.fps);
  }

  ensureAudio() {
    if (this.audio || !this.index.header.lTotalAudioFrameNum) return;
    try {
      this.audio = new AudioContext();
      this.mix = this.audio.createChannelMerger(2);
      this.output = this.audio.createGain();
      this.mix.connect(this.output);
      this.output.connect(this.audio.destination);
      this.setVolume(this.volume, this.muted);
      this.level = this.audio.createAnalyser();
      this.mix.connect(this.level);
      this.audioDirection();
    } catch (e) { this.message(`no sound: ${e.message}`); }
  }

  setVolume(volume, muted) {
    this.volume = volume;
    this.muted = muted;
    if (this.output) this.output.gain.setTargetAtTime(muted ? 0 : volume, this.audio.currentTime, 0.02);
  }

  // Headset mode (WebXR): each of the headset's views is drawn from its pose, the right one from
  // the right eye of a stereo container; the tiles in view follow where the head points.
  async enterHeadset() {
    if (this.xr || !this.renderer) return;
    const gl = this.renderer.gl;
    try {
      await gl.makeXRCompatible();
      const session = await navigator.xr.requestSession('immersive-vr');
      session.updateRenderState({ baseLayer: new XRWebGLLayer(session, gl) });
      const space = await session.requestReferenceSpace('local');
      this.xr = session;
      session.addEventListener('end', () => { this.xr = null; this.dirty = true; });
      // Directions of the headset's space (-z ahead, +x right, +y up) in the player's.
      const toPlayer = (x, y, z) => [z, y, -x];
      const onFrame = (time, frame) => {
        session.requestAnimationFrame(onFrame);
        const pose = frame.getViewerPose(space);
        if (!pose) return;
        const layer = session.renderState.baseLayer;
        pose.views.forEach((v, i) => {
          const m = v.transform.matrix, p = v.projectionMatrix;
          const basis = { right: toPlayer(m[0], m[1], m[2]), up: toPlayer(m[4], m[5], m[6]), forward: toPlayer(-m[8], -m[9], -m[10]) };
          const eye = v.eye === 'right' ? 1 : 0;
          this.renderer.drawEye(layer.framebuffer, layer.getViewport(v), eye, basis, 1 / p[0], this.playing);
          if (i === 0) {
            const f = basis.forward, yaw = Math.atan2(-f[2], -f[0]) * 180 / Math.PI, pitch = Math.asin(Math.max(-1, Math.min(1, f[1]))) * 180 / Math.PI;
            const fov = Math.min(150, 2 * Math.atan(1 / p[0]) * 180 / Math.PI + 10);
            if (Math.abs(yaw - this.view.yaw) > 2 || Math.abs(pitch - this.view.pitch) > 2) this.setView({ yaw, pitch, fov });
          }
        });
      };
      session.requestAnimationFrame(onFrame);
    } catch (e) {
      this.xr = null;
      this.message(`the headset mode did not start: ${e.message}`);
    }
  }

  async decodeAudio(entry) {
    const h = this.index.header, p = entry.piece;
    if (!p.audio.length || !h.iAudioStreams) return;
    this.ensureAudio();
    if (!this.audio) return;
    try {
      entry.audio = await Promise.all([...Array(h.iAudioStreams).keys()].map((s) => {
        const file = flacFile(p.audio.map((frame) => frame[s]), h.iAudioSampleRate, h.iAudioStreamChannels, h.iSamplesPerAudioFrame);
        return this.audio.decodeAudioData(file.buffer);
      }));
      entry.audioStart = p.firstAudioFrame * h.iSamplesPerAudioFrame / h.iAudioSampleRate;
    } catch (e) {
      this.message(`the sound of piece ${p.number} does not decode: ${e.message}`);
    }
  }

  // Gains of each stream into the left and right output. Seven streams (Ambisonic source):
  // six horizontal directions at d * 60 degrees and one up, folded down for ears at the view's
  // yaw; four streams (quad): front and back of each side; otherwise stream 0 as it is.
  streamGains() {
    const h = this.index.header;
    if (h.iAudioLayoutCode === 4) {
      const azimuth = -this.view.yaw * Math.PI / 180;  // + to the left, 0 ahead
      const gains = [];
      for (let d = 0; d < 6; ++d) {
        const theta = d * Math.PI / 3;
        gains.push([(1 + Math.cos(theta - (azimuth + Math.PI / 2))) / 6, (1 + Math.cos(theta - (azimuth - Math.PI / 2))) / 6]);
      }
      const up = 0.25 * (1 + Math.sin(this.view.pitch * Math.PI / 180)) / 2;
      gains.push([up, up]);
      return gains;
    }
    if (h.iAudioLayoutCode === 3) return [[0.5, 0], [0, 0.5], [0.5, 0], [0, 0.5]];
    return [[1, 1]];
  }

  audioDirection() {
    if (!this.audio || !this.audioNodes) return;
    const gains = this.streamGains();
    for (const node of this.audioNodes) {
      for (const [s, left, right] of node.gains) {
        left.gain.setTargetAtTime(gains[s][0], this.audio.currentTime, 0.05);
        right.gain.setTargetAtTime(gains[s][1], this.audio.currentTime, 0.05);
      }
    }
  }

  scheduleSound() {
    if (!this.audio || !this.playing || this.buffering || this.pendingFrame !== null) return;
    const t = this.mediaTime();
    const gains = this.streamGains();
    for (const [b, entry] of this.pieces) {
      if (!entry.audio || entry.scheduled) continue;
      const end = entry.audioStart + entry.audio[0].duration;
      if (end <= t || entry.audioStart > t + 1.5) continue;
      entry.scheduled = true;
      const when = this.audio.currentTime + (entry.audioStart - t);
      const node = { sources: [], gains: [], batch: b };
      entry.audio.forEach((buffer, s) => {
        const source = this.audio.createBufferSource();
        source.buffer = buffer;
        const left = this.audio.createGain(), right = this.audio.createGain();
        left.gain.value = gains[s][0];
        right.gain.value = gains[s][1];
        if (buffer.numberOfChannels >= 2) {
          const split = this.audio.createChannelSplitter(2);
          source.connect(split);
          split.connect(left, 0);
          split.connect(right, 1);
        } else {
          source.connect(left);
          source.connect(right);
        }
        left.connect(this.mix, 0, 0);
        right.connect(this.mix, 0, 1);
        if (when >= this.audio.currentTime) source.start(when);
        else source.start(this.audio.currentTime, this.audio.currentTime - when);
        node.sources.push(source);
        node.gains.push([s, left, right]);
      });
      this.audioNodes.push(node);
      this.soundStarts = (this.soundStarts || []).concat([{ batch: b, media: entry.audioStart, at: t }]);
    }
  }

  stopSound() {
    for (const node of this.audioNodes) for (const s of node.sources) { try { s.stop(); } catch (e) { /* not started */ } }
    this.audioNodes = [];
    for (const entry of this.pieces.values()) entry.scheduled = false;
  }

  soundLevel() {
    if (!this.level) return 0;
    const data = new Float32Array(this.level.fftSize);
    this.level.getFloatTimeDomainData(data);
    return Math.sqrt(data.reduce((s, v) => s + v * v, 0) / data.length);
  }

  // Subtitles follow the picture: the cue of the frame shown.
  updateSubtitle() {
    this.subtitleTime = Math.max(this.shownFrame, 0) / this.fps;
    const ms = this.subtitleTime * 1000;
    let text = '';
    for (const entry of this.pieces.values()) {
      if (entry.state !== 'ready') continue;
      for (const s of entry.piece.subtitles) if (ms >= s.start && ms < s.end) text = s.text;
    }
    if (text !== this.subtitle) {
      this.subtitle = text;
      this.subtitleLog.push({ t: this.subtitleTime, text, clock: this.mediaTime() });
      $('subtitle').textContent = text;
      $('subtitle').hidden = !text;
    }
  }

  // --- control ---------------------------------------------------------------------------
  // One clock: it runs from the frame shown and never gets more than a frame ahead of the
  // picture. When the next frame is not ready in time the clock holds there (buffering), the
  // sound with it; frames are skipped only when several are ready at once, to catch up after
  // the page itself stalled.
  play() {
    if (this.playing || !this.index) return;
    if (this.clockFrame >= this.frameCount - 1 && this.pendingFrame === null) this.seek(0);
    this.ensureAudio();
    if (this.audio && this.audio.state !== 'running') this.audio.resume();
    this.playing = true;
    this.ended = false;
    this.setClock((this.pendingFrame ?? Math.max(this.clockFrame, 0)) / this.fps);
    if (!this.stats.decodeStart) this.stats.decodeStart = performance.now();
    this.showControls();
  }

  // The picture stops where it is, at once.
  pause() {
    if (!this.playing) return;
    this.playing = false;
    this.buffering = false;
    this.mediaStart = Math.max(this.clockFrame, 0) / this.fps;
    this.stopSound();
    this.showControls();
  }

  setClock(seconds) {
    this.mediaStart = seconds;
    this.clockStart = this.now();
  }

  // Seeks add up: the next one counts from the frame the last one asked for.
  currentFrame() { return this.pendingFrame ?? Math.max(this.shownFrame, 0); }

  // Shows frame `frame` (and plays on from it when playing): every tile in view starts at its
  // last segment start at or before it; the frames before it are decoded and not shown. The
  // picture on screen stays until the new one is whole.
  seek(frame) {
    if (!this.index || !this.frameCount) return;
    frame = Math.max(0, Math.min(this.frameCount - 1, Math.round(frame)));
    this.resetDecoders();
    this.brokenAt.clear();
    this.pendingFrame = frame;
    this.clockFrame = frame - 1;
    this.ended = false;
    this.setClock(frame / this.fps);
    this.stopSound();
    this.showControls();
  }

  seekBatch(delta) {
    const b = Math.max(0, Math.min(this.index.batches.length - 1, this.batchOf(this.currentFrame()) + delta));
    this.seek(this.index.batches[b].first);
  }

  setView(view) {
    Object.assign(this.view, view);
    this.view.pitch = Math.max(-90, Math.min(90, this.view.pitch));
    this.view.fov = Math.max(20, Math.min(150, this.view.fov));
    this.view.yaw = ((this.view.yaw + 180) % 360 + 360) % 360 - 180;
    if (this.index) this.updateWanted();
    this.viewChangedAt = performance.now();
    this.dirty = true;
  }

  // The canvas shows the frame shown, drawn with the bicubic filter.
  settled() { return !this.dirty && !this.drawnQuick && this.pendingFrame === null; }

  // One step of the loop: fetch, feed decoders, show the frame the clock asks for.
  async tick() {
    if (!this.index) return;
    this.fetchAhead();
    this.feed();

    let show = -1;
    if (this.pendingFrame !== null) {
      if (this.frameReady(this.pendingFrame)) {
        show = this.pendingFrame;
        this.pendingFrame = null;
        this.setClock(show / this.fps);
      }
    } else if (this.playing && this.clockFrame < this.frameCount - 1) {
      const raw = this.rawTime();
      const due = Math.min(this.frameCount - 1, Math.floor(raw * this.fps + 1e-6));
      for (let f = due; f > this.clockFrame; --f) {
        // Every frame up to f must be ready (decoding runs in order), the newest is shown.
        let ready = true;
        for (let g = this.clockFrame + 1; g <= f && ready; ++g) ready = this.frameReady(g);
        if (ready) { show = f; break; }
      }
      const next = (this.clockFrame + 1) / this.fps;
      if (show < 0 && raw > next + 0.5 / this.fps) {
        this.setClock(next);
        if (!this.buffering) { this.buffering = true; this.bufferingSince = performance.now(); this.stopSound(); }
      }
    }
    if (show >= 0) {
      this.buffering = false;
      const from = this.clockFrame;
      const t0 = performance.now();
      // Catching up into a piece that failed: the last frame before it is still the picture to
      // leave on screen, not one from before the catch-up.
      let picture = show;
      while (picture > from + 1 && this.pieces.get(this.batchOf(picture))?.state === 'failed') --picture;
      if (picture !== show && this.pieces.get(this.batchOf(picture))?.state === 'ready') await this.showFrameAsync(picture);
      await this.showFrameAsync(show);
      this.stats.composeMs = (this.stats.composeMs || 0) + performance.now() - t0;
      if (from >= 0 && show > from + 1) this.stats.framesDropped += show - from - 1;
    }
    await this.fillHoles();
    if (this.playing && this.pendingFrame === null && this.clockFrame >= this.frameCount - 1 &&
        this.rawTime() >= this.frameCount / this.fps - 1e-6) {
      this.pause();
      this.ended = true;
      this.showControls();
    }
    // While playing or being turned the view is drawn with the quick filter; once still, again
    // with the bicubic one.
    const moving = this.playing && this.pendingFrame === null || performance.now() - this.viewChangedAt < kStillAfterMs;
    if (!this.xr && (this.dirty || (this.drawnQuick && !moving))) {
      const t0 = performance.now();
      this.renderer.draw(this.view, this.sideBySide && this.eyes === 2, moving);
      this.dirty = false;
      this.drawnQuick = moving;
      this.stats.drawMs = (this.stats.drawMs || 0) + performance.now() - t0;
    }
    this.updateSubtitle();
    this.showStats();
  }

  // Frame f becomes the clock's frame; its tiles are placed unless its piece failed (the
  // picture then stays as it was).
  async showFrameAsync(f) {
    const entry = this.pieces.get(this.batchOf(f));
    this.clockFrame = f;
    if (entry && entry.state === 'ready') {
      this.shownFrame = f;
      for (const t of this.wanted) {
        const tile = this.tiles.get(t);
        if (tile && tile.missing.has(f)) this.placed.set(t, f);   // nothing new in the container
      }
      await this.placeFrames(f);
      ++this.stats.framesShown;
    }
    // Frames before the one shown are let go at once: a decoder stalls while its pictures are held.
    for (const tile of this.tiles.values())
      for (const [n, frame] of tile.frames) if (n < f) { frame.close(); tile.frames.delete(n); }
    this.dirty = true;
  }

  // Tiles whose picture of the frame shown has come since it was shown.
  async fillHoles() {
    if (this.shownFrame < 0 || this.pendingFrame !== null) return;
    await this.placeFrames(this.shownFrame);
  }

  async placeFrames(f) {
    const entry = this.pieces.get(this.batchOf(f));
    if (!entry || entry.state !== 'ready') return;
    const N = this.index.header.iFaceTiles, k = f - entry.piece.first;
    const todo = [];
    for (const t of this.wanted) {
      if (this.placed.get(t) === f) continue;
      const tile = this.tiles.get(t), frame = tile && tile.frames.get(f);
      if (frame) todo.push([t, frame]);
    }
    if (!todo.length) return;
    // The decoded pictures are copied together, straight into the renderer's staging memory.
    // A frame let go meanwhile (its tile left the view) gives nothing.
    const t0 = performance.now();
    const where = todo.map(([t]) => {
      const face = Math.floor(t / (N * N)), row = Math.floor((t % (N * N)) / N), column = t % N;
      return { face, row, column, slot: this.renderer.slotFor(face, row, column) };
    });
    const copied = await Promise.all(todo.map(([, frame], i) => this.copyPlanes(frame, where[i].slot).catch(() => false)));
    this.stats.copyMs = (this.stats.copyMs || 0) + performance.now() - t0;
    const batch = [];
    todo.forEach(([t], i) => {
      // A tile that left the view meanwhile has given up its slot.
      if (!copied[i] || !this.wanted.has(t)) return;
      const { face, row, column } = where[i];
      batch.push({ face, row, column, levels: entry.piece.levels(face, row, column, k) });
      this.placed.set(t, f);
    });
    if (batch.length) {
      this.renderer.placeTiles(batch);
      this.dirty = true;
    }
  }

  // Copies a decoded tile picture (I420) into staging slot `slot`; false if it is not
  // in a form the renderer takes.
  async copyPlanes(frame, slot) {
    if (frame.format !== 'I420' && frame.format !== 'I420A') {
      if (!this.formatWarned) this.message(`the decoder gives ${frame.format} pictures, not I420: tiles are not shown`);
      this.formatWarned = true;
      return false;
    }
    // The tile is the top left 256 x 256 (per eye) of what the decoder hands over.
    if (frame.codedWidth < 256 || frame.codedHeight < 256 * this.eyes) {
      if (!this.sizeWarned) this.message(`the decoder gives ${frame.codedWidth}x${frame.codedHeight} pictures, smaller than ` +
        `256x${256 * this.eyes}: those tiles are not shown`);
      this.sizeWarned = true;
      return false;
    }
    const rect = { x: 0, y: 0, width: 256, height: 256 * this.eyes };
    await frame.copyTo(this.renderer.staging.bytes, { layout: this.renderer.planeLayout(slot, frame.format === 'I420A'), rect });
    return true;
  }


  showStats() {
    const s = this.stats;
    const seconds = s.decodeStart ? (performance.now() - s.decodeStart) / 1000 : 0;
    this.stats.tilesMissing = this.tilesMissing();
    $('stats').textContent = `frame ${Math.max(this.shownFrame, 0)} / ${this.frameCount}   ` +
      `tiles in view ${this.wanted.size}, missing ${this.stats.tilesMissing}, decoding ${this.tiles.size} of ${6 * this.index.header.iFaceTiles ** 2}   ` +
      `fetched ${(s.bytesFetched / 1e6).toFixed(2)} MB   shown ${s.framesShown}   dropped ${s.framesDropped}` +
      (seconds > 0 ? `   decoded ${(s.framesDecoded / seconds).toFixed(0)} tile frames/s` : '');
    this.showTime();
  }

  loop() {
    let busy = false;
    const step = async () => {
      if (!busy) {
        busy = true;
        try { await this.tick(); } catch (e) { this.message(`playback error: ${e.message}`); this.pause(); }
        busy = false;
      }
    };
    // A timer rather than animation frames, so that playback goes on in a hidden tab as well.
    this.timer = setInterval(step, 8);
    // Sound follows the clock on its own, not behind a frame being put together.
    this.mediaTimer = setInterval(() => {
      try { this.scheduleSound(); } catch (e) { this.message(`playback error: ${e.message}`); }
    }, 10);
  }
}

// --- page wiring ------------------------------------------------------------------------------
const player = new Player();
window.omvPlayer = player;

// The controls show the player's state: called after every change of it.
Player.prototype.showControls = function showControls() {
  $('play').textContent = this.playing ? 'Pause' : 'Play';
  $('sbs').hidden = !this.index || this.eyes !== 2;
  $('sbs').textContent = this.sideBySide ? 'One eye' : 'Eyes side by side';
  this.showTime();
};

// Time bar and seconds; the buffering sign once the clock has held a moment.
Player.prototype.showTime = function showTime() {
  if (!this.index) return;
  const bar = $('timebar');
  bar.max = String(Math.max(this.frameCount - 1, 0));
  if (!this.scrubbing) bar.value = String(this.currentFrame());
  const seconds = (this.scrubbing ? Number(bar.value) : this.currentFrame()) / this.fps;
  $('time').textContent = `${seconds.toFixed(2)} / ${(this.frameCount / this.fps).toFixed(2)} s`;
  const waiting = this.playing && (this.pendingFrame !== null || (this.buffering && performance.now() - this.bufferingSince > 250));
  $('buffering').hidden = !waiting;
};

function wire() {
  const params = new URLSearchParams(location.search);
  const canvas = $('view');
  const stage = $('stage');
  const size = params.get('size');
  const fixedSize = size && /^\d+x\d+$/.test(size);
  if (fixedSize) { const [w, h] = size.split('x').map(Number); canvas.width = w; canvas.height = h; }
  player.view.yaw = Number(params.get('yaw') || 0);
  player.view.pitch = Number(params.get('pitch') || 0);
  player.view.fov = Number(params.get('fov') || 90);
  player.sideBySide = params.get('stereo') === 'sbs';
  player.profile = params.get('profile') === '1';

  // Without ?size the canvas fills the window above the controls, in device pixels.
  const fit = () => {
    if (fixedSize) return;
    const dpr = window.devicePixelRatio || 1;
    const cssWidth = document.fullscreenElement ? window.innerWidth : document.documentElement.clientWidth;
    const cssHeight = document.fullscreenElement ? window.innerHeight
      : Math.max(120, window.innerHeight - $('controls').offsetHeight - 8);
    canvas.style.width = `${cssWidth}px`;
    canvas.style.height = `${cssHeight}px`;
    const w = Math.max(16, Math.round(cssWidth * dpr)), h = Math.max(16, Math.round(cssHeight * dpr));
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
      if (player.index) player.setView({});
    }
  };
  fit();
  window.addEventListener('resize', fit);
  document.addEventListener('fullscreenchange', fit);

  const togglePlay = () => (player.playing ? player.pause() : player.play());
  const toggleSbs = () => { player.sideBySide = !player.sideBySide; player.setView({}); player.showControls(); };
  const toggleMute = () => { player.setVolume(player.volume, !player.muted); $('mute').textContent = player.muted ? 'Unmute' : 'Mute'; };
  const toggleFullscreen = () => (document.fullscreenElement ? document.exitFullscreen() : stage.requestFullscreen()).catch(() => {});
  const toggleHelp = (show = $('help').hidden) => { $('help').hidden = !show; };
  $('play').onclick = togglePlay;
  $('sbs').onclick = toggleSbs;
  $('mute').onclick = toggleMute;
  $('volume').oninput = () => player.setVolume(Number($('volume').value), player.muted);
  $('fullscreen').onclick = toggleFullscreen;
  $('helpbutton').onclick = () => toggleHelp();
  $('help').onclick = () => toggleHelp(false);

  // Time bar: the picture follows the thumb while it is dragged (each new position replaces the
  // seek before it).
  const bar = $('timebar');
  bar.addEventListener('input', () => { player.scrubbing = true; if (player.index) player.seek(Number(bar.value)); player.showTime(); });
  bar.addEventListener('change', () => { player.scrubbing = false; if (player.index) player.seek(Number(bar.value)); });

  // Drag (mouse, pen or one finger) turns the view; two fingers pinch to zoom.
  const pointers = new Map();
  let drag = null, pinch = null;
  const distance = () => { const [a, b] = [...pointers.values()]; return Math.hypot(a.x - b.x, a.y - b.y); };
  canvas.addEventListener('pointerdown', (e) => {
    pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    canvas.setPointerCapture(e.pointerId);
    if (pointers.size === 1) drag = { x: e.clientX, y: e.clientY, ...player.view };
    if (pointers.size === 2) { drag = null; pinch = { d: distance(), fov: player.view.fov }; }
  });
  const lift = (e) => { pointers.delete(e.pointerId); if (pointers.size < 2) pinch = null; if (pointers.size === 0) drag = null; };
  canvas.addEventListener('pointerup', lift);
  canvas.addEventListener('pointercancel', lift);
  canvas.addEventListener('pointermove', (e) => {
    if (!pointers.has(e.pointerId)) return;
    pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    if (!player.index) return;
    if (pinch && pointers.size === 2) {
      player.setView({ fov: pinch.fov * pinch.d / Math.max(distance(), 1) });
    } else if (drag) {
      const perPixel = player.view.fov / canvas.clientWidth;
      player.setView({ yaw: drag.yaw - (e.clientX - drag.x) * perPixel, pitch: drag.pitch + (e.clientY - drag.y) * perPixel });
    }
  });
  canvas.addEventListener('wheel', (e) => { e.preventDefault(); if (player.index) player.setView({ fov: player.view.fov * Math.exp(e.deltaY * 0.001) }); }, { passive: false });

  window.addEventListener('keydown', (e) => {
    // Text fields keep their keys; a focused slider keeps its arrows.
    if (e.target instanceof HTMLInputElement && (e.target.type !== 'range' || e.key.startsWith('Arrow'))) return;
    if (e.key === '?') { toggleHelp(); return; }
    if (e.key === 'Escape') { toggleHelp(false); return; }
    if (!player.index) return;
    const step = 5 * player.view.fov / 90;
    if (e.key === ' ' || e.key === 'k') { e.preventDefault(); togglePlay(); }
    else if (e.shiftKey && e.key === 'ArrowLeft') player.setView({ yaw: player.view.yaw - step });
    else if (e.shiftKey && e.key === 'ArrowRight') player.setView({ yaw: player.view.yaw + step });
    else if (e.shiftKey && e.key === 'ArrowUp') player.setView({ pitch: player.view.pitch + step });
    else if (e.shiftKey && e.key === 'ArrowDown') player.setView({ pitch: player.view.pitch - step });
    else if (e.key === 'ArrowRight') { e.preventDefault(); player.seekBatch(1); }
    else if (e.key === 'ArrowLeft') { e.preventDefault(); player.seekBatch(-1); }
    else if (e.key === '.' && !player.playing) player.seek(player.currentFrame() + 1);
    else if (e.key === ',' && !player.playing) player.seek(player.currentFrame() - 1);
    else if (e.key === '+' || e.key === '=') player.setView({ fov: player.view.fov / 1.1 });
    else if (e.key === '-') player.setView({ fov: player.view.fov * 1.1 });
    else if (e.key === 'f') toggleFullscreen();
    else if (e.key === 'm') toggleMute();
    else if (e.key === 's' && player.eyes === 2) toggleSbs();
  });

  // Phone orientation, where the browser gives it (some ask for permission on a tap first).
  if (typeof DeviceOrientationEvent !== 'undefined' && matchMedia('(pointer: coarse)').matches) {
    $('motion').hidden = false;
    $('motion').onclick = async () => {
      try {
        if (typeof DeviceOrientationEvent.requestPermission === 'function' &&
            (await DeviceOrientationEvent.requestPermission()) !== 'granted') return;
      } catch (err) { player.message(`no phone orientation: ${err.message}`); return; }
      player.motion = !player.motion;
      $('motion').textContent = player.motion ? 'Motion off' : 'Motion';
    };
    window.addEventListener('deviceorientation', (e) => {
      if (!player.motion || !player.index || e.alpha === null) return;
      const landscape = Math.abs(window.orientation || (screen.orientation && screen.orientation.angle) || 0) === 90;
      const pitch = landscape ? Math.abs(e.gamma) - 90 : e.beta - 90;
      player.setView({ yaw: -e.alpha, pitch: landscape ? -pitch * Math.sign(e.gamma || 1) : pitch });
    });
  }

  // A headset: the button shows only where the browser reports immersive VR.
  if (navigator.xr && navigator.xr.isSessionSupported) {
    navigator.xr.isSessionSupported('immersive-vr').then((yes) => { $('xr').hidden = !yes; }).catch(() => {});
    $('xr').onclick = () => player.enterHeadset();
  }

  $('folder').onchange = (e) => {
    try { start(new FolderSource(e.target.files)); } catch (err) { player.message(err.message); }
  };
  const index = params.get('index');
  if (index) start(new UrlSource(index));

  async function start(source) {
    if (typeof VideoDecoder === 'undefined') { player.message('this browser has no WebCodecs VideoDecoder: the tiles cannot be decoded'); return; }
    if (!(await player.open(source))) return;
    $('hint').hidden = true;
    fit();
    player.seek(Number(params.get('frame') || 0));
    if (params.get('autoplay') === '1') player.play();
  }
}

wire();
