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
    this.tiles = new Map();    // tile -> { decoder, codec, frames: Map(frame -> VideoFrame), firstFrame, missing }
    this.shownFrame = -1;
    this.decodeFrame = 0;      // next frame to submit
    this.target = 0;           // frame the clock asks for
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
      this.message(e instanceof CdnFormatError ? `the index file is damaged: ${e.message}` : e.message);
      return false;
    }
    const h = this.index.header;
    if (h.iVideoCodec !== 27) { this.message(`the tiles use codec ${h.iVideoCodec}, not H.264: nothing to play`); return false; }
    this.fps = h.iFrameRateNum / h.iFrameRateDen;
    this.frameCount = this.index.batches.length ? this.index.batches[this.index.batches.length - 1].end : 0;
    this.eyes = h.iStereo ? 2 : 1;
    try {
      this.renderer = new CubeRenderer($('view'), h.iFaceTiles, h.iTileBorder, this.eyes);
    } catch (e) {
      this.message(`cannot draw: ${e.message}`);
      return false;
    }
    this.updateWanted();
    this.showInfo();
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
    const current = Math.max(0, this.batchOf(Math.max(this.decodeFrame, this.shownFrame, 0)));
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
  updateWanted() {
    const h = this.index.header;
    const c = $('view');
    const eyes = this.sideBySide && this.eyes === 2 ? 2 : 1;
    this.wanted = tilesForView({ ...this.view, width: c.width / eyes, height: c.height }, h.iFaceTiles, h.iTileBorder);
    for (const [t, tile] of this.tiles) if (!this.wanted.has(t)) this.dropTile(t, tile);
    this.audioDirection();
  }

  dropTile(t, tile) {
    for (const f of tile.frames.values()) f.close();
    if (tile.decoder.state !== 'closed') tile.decoder.close();
    this.tiles.delete(t);
  }

  resetDecoders() {
    for (const [t, tile] of [...this.tiles]) this.dropTile(t, tile);
  }

  startTile(t, packet) {
    const codec = avcCodecString(packet);
    if (!codec) { this.message(`tile ${t}: its segment does not start with a sequence header`); return null; }
    if (!this.codecChecked) { this.codecChecked = true; this.checkCodec(codec); }
    const tile = { frames: new Map(), codec, missing: new Set() };
    tile.decoder = new VideoDecoder({
      output: (frame) => {
        if (this.tiles.get(t) !== tile) { frame.close(); return; }
        tile.frames.set(Math.round(frame.timestamp), frame);
        ++this.stats.framesDecoded;
      },
      error: (e) => {
        if (e.name === 'NotSupportedError' && !this.fatal) {
          this.fatal = true;
          this.message(`this browser cannot decode the tiles' H.264 (${codec}): playback stops`);
        }
        if (this.tiles.get(t) === tile) {
          this.message(`tile ${t} does not decode (${e.message}); it waits for its next segment`);
          this.dropTile(t, tile);
        }
      },
    });
    try {
      tile.decoder.configure({ codec, codedWidth: 256, codedHeight: 256 * this.eyes, optimizeForLatency: true });
    } catch (e) {
      this.message(`this browser cannot decode the tiles (${codec}): ${e.message}`);
      this.fatal = true;
      return null;
    }
    this.tiles.set(t, tile);
    return tile;
  }

  // Submits frames up to `limit` (exclusive) for every wanted tile; a tile not yet running
  // starts at its next segment start.
  feed(limit) {
    while (this.decodeFrame < limit && this.decodeFrame < this.frameCount && !this.fatal) {
      const b = this.batchOf(this.decodeFrame);
      const entry = this.pieces.get(b);
      if (!entry || entry.state === 'loading') return;
      const batch = this.index.batches[b];
      if (entry.state === 'failed') {
        // The stretch is skipped: the clock runs through it with nothing new to show, and the
        // next piece starts every tile with a segment of its own.
        if (this.shownFrame + 1 >= batch.first) this.awaitingFirst = false;
        this.decodeFrame = batch.end;
        continue;
      }
      const p = entry.piece, f = this.decodeFrame - batch.first;
      // The streams of every wanted tile must be here before the frame goes to the decoders.
      if ([...this.wanted].some((t) => !p.hasTile(t))) { this.requestTiles(entry, this.wanted); return; }
      for (const t of this.wanted) {
        let tile = this.tiles.get(t);
        if (!tile) {
          const start = this.seekFrom && this.seekFrom.batch === b ? this.seekFrom.tiles.get(t) : undefined;
          const begins = start !== undefined && f <= start ? f === start : p.isSegmentStart(t, f);
          if (!begins) continue;
          tile = this.startTile(t, p.packet(t, f));
          if (!tile) continue;
          tile.firstFrame = this.decodeFrame;
        }
        const data = p.packet(t, f);
        if (data.length === 0) { tile.missing.add(this.decodeFrame); continue; }
        tile.decoder.decode(new EncodedVideoChunk({ type: p.isSegmentStart(t, f) ? 'key' : 'delta', timestamp: this.decodeFrame, data }));
      }
      ++this.decodeFrame;
    }
  }

  // All tiles that run have frame f decoded.
  frameReady(f) {
    const entry = this.pieces.get(this.batchOf(f));
    if (!entry || entry.state !== 'ready') return false;
    for (const tile of this.tiles.values())
      if (tile.firstFrame <= f && !tile.frames.has(f) && !tile.missing.has(f)) return false;
    return true;
  }

  // --- clock, sound, subtitles -----------------------------------------------------------
  now() {
    if (this.audio && this.audio.state === 'running') return this.audio.currentTime;
    return performance.now() / 1000;
  }
  mediaTime() { return this.playing ? this.mediaStart + (this.now() - this.clockStart) : this.mediaStart; }
  seekClock(frame) {
    this.mediaStart = frame / this.fps;
    this.clockStart = this.now();
    this.stopSound();
  }

  ensureAudio() {
    if (this.audio || !this.index.header.lTotalAudioFrameNum) return;
    try {
      this.audio = new AudioContext();
      this.mix = this.audio.createChannelMerger(2);
      this.mix.connect(this.audio.destination);
      this.level = this.audio.createAnalyser();
      this.mix.connect(this.level);
      this.audioDirection();
    } catch (e) { this.message(`no sound: ${e.message}`); }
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
    if (!this.audio || !this.playing || this.waiting) return;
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

  updateSubtitle() {
    this.subtitleTime = this.mediaTime();
    const ms = this.subtitleTime * 1000;
    let text = '';
    for (const entry of this.pieces.values()) {
      if (entry.state !== 'ready') continue;
      for (const s of entry.piece.subtitles) if (ms >= s.start && ms < s.end) text = s.text;
    }
    if (text !== this.subtitle) {
      this.subtitle = text;
      this.subtitleLog.push({ t: this.subtitleTime, text });
      $('subtitle').textContent = text;
      $('subtitle').hidden = !text;
    }
  }

  // --- control ---------------------------------------------------------------------------
  play() {
    if (this.playing || !this.index) return;
    if (this.shownFrame >= this.frameCount - 1) this.seek(0);
    this.ensureAudio();
    if (this.audio && this.audio.state !== 'running') this.audio.resume();
    this.mediaStart = Math.max(this.shownFrame, 0) / this.fps;
    this.clockStart = this.now();
    this.playing = true;
    this.ended = false;
    if (!this.stats.decodeStart) this.stats.decodeStart = performance.now();
    $('play').textContent = 'Pause';
  }

  pause() {
    if (!this.playing) return;
    this.mediaStart = this.mediaTime();
    this.playing = false;
    this.stopSound();
    $('play').textContent = 'Play';
  }

  // Shows frame `frame` (and plays on from it when playing): every wanted tile starts at its
  // last segment start at or before it, the frames before it are decoded and not shown.
  seek(frame) {
    if (!this.index) return;
    frame = Math.max(0, Math.min(this.frameCount - 1, frame));
    this.resetDecoders();
    const b = this.batchOf(frame);
    this.decodeFrame = this.index.batches[b].first;
    this.shownFrame = frame - 1;
    this.target = frame;
    this.seekClock(frame);
    this.pendingSeek = { frame, batch: b };
    this.awaitingFirst = true;
  }

  seekBatch(delta) {
    const b = Math.max(0, Math.min(this.index.batches.length - 1, this.batchOf(Math.max(this.shownFrame, 0)) + delta));
    this.seek(this.index.batches[b].first);
  }

  setView(view) {
    Object.assign(this.view, view);
    this.view.pitch = Math.max(-90, Math.min(90, this.view.pitch));
    this.view.fov = Math.max(20, Math.min(150, this.view.fov));
    this.view.yaw = ((this.view.yaw + 180) % 360 + 360) % 360 - 180;
    this.updateWanted();
    this.dirty = true;
  }

  // One step of the loop: fetch, feed decoders, show the frame the clock asks for.
  async tick() {
    if (!this.index) return;
    this.fetchAhead();
    // While the next frame's piece is still on its way (or the first frame after a seek is not
    // shown yet) the clock waits there, the sound with it.
    const next = this.shownFrame + 1, nextPiece = this.pieces.get(this.batchOf(next));
    this.waiting = this.playing && next < this.frameCount &&
      (!nextPiece || nextPiece.state === 'loading' || this.pendingSeek !== null && this.pendingSeek !== undefined || this.awaitingFirst);
    if (this.waiting) {
      this.mediaStart = next / this.fps;
      this.clockStart = this.now();
      if (this.audioNodes.length) this.stopSound();
    }
    if (this.pendingSeek) {
      const entry = this.pieces.get(this.pendingSeek.batch);
      if (!entry || entry.state === 'loading') return;
      if (entry.state === 'ready') {
        // Each tile's start: its last segment start at or before the frame.
        const p = entry.piece, k = this.pendingSeek.frame - p.first;
        this.seekFrom = { batch: this.pendingSeek.batch, tiles: new Map() };
        for (const t of this.wanted) {
          let from = k;
          while (from > 0 && !p.isSegmentStart(t, from)) --from;
          this.seekFrom.tiles.set(t, from);
        }
      }
      this.pendingSeek = null;
    }
    if (this.playing) this.target = Math.min(this.frameCount - 1, Math.floor(this.mediaTime() * this.fps + 1e-6));
    // Decoding runs a few frames ahead of the frame shown, not of the clock: when drawing falls
    // behind, frames are skipped at showing instead of piling up in the decoders.
    this.feed(Math.min(this.frameCount, this.playing ? this.shownFrame + 1 + kDecodeAhead : Math.max(this.target, this.shownFrame) + 1));
    this.stats.tilesDecoding = this.tiles.size;
    // Frames before the one shown (decoded only to reach a seek target) are let go at once:
    // a decoder stalls while its pictures are held.
    for (const tile of this.tiles.values())
      for (const [n, frame] of tile.frames) if (n <= this.shownFrame) { frame.close(); tile.frames.delete(n); }

    // The newest frame up to the target whose tiles are all decoded; older ones are dropped.
    let show = -1;
    for (let f = this.target; f > this.shownFrame; --f) if (this.frameReady(f) && f < this.decodeFrame) { show = f; break; }
    if (show >= 0) {
      this.stats.framesDropped += Math.max(0, show - this.shownFrame - 1);
      const t0 = performance.now();
      await this.showFrameAsync(show);
      this.stats.composeMs = (this.stats.composeMs || 0) + performance.now() - t0;
      this.awaitingFirst = false;
    }
    if (this.playing && this.mediaTime() >= this.frameCount / this.fps && this.nothingLeftToShow()) {
      this.pause();
      this.ended = true;
    }
    if (this.dirty) {
      const t0 = performance.now();
      this.renderer.draw(this.view, this.sideBySide); this.dirty = false;
      this.stats.drawMs = (this.stats.drawMs || 0) + performance.now() - t0;
    }
    this.showStats();
  }

  // Every frame after the one shown lies in a piece that failed.
  nothingLeftToShow() {
    for (let f = this.shownFrame + 1; f < this.frameCount;) {
      const b = this.batchOf(f), entry = this.pieces.get(b);
      if (!entry || entry.state !== 'failed') return false;
      f = this.index.batches[b].end;
    }
    return true;
  }

  discardUpTo(f) {
    for (const tile of this.tiles.values()) for (const [n, frame] of tile.frames) if (n <= f) { frame.close(); tile.frames.delete(n); }
    this.shownFrame = f;
  }

  async showFrameAsync(f) {
    const b = this.batchOf(f), entry = this.pieces.get(b);
    const N = this.index.header.iFaceTiles;
    if (entry && entry.state === 'ready') {
      const k = f - entry.piece.first;
      for (const [t, tile] of this.tiles) {
        const frame = tile.frames.get(f);
        if (!frame) continue;
        const planes = await this.copyPlanes(frame);
        if (!planes) continue;
        const face = Math.floor(t / (N * N)), row = Math.floor((t % (N * N)) / N), column = t % N;
        this.renderer.placeTile(face, row, column, planes, entry.piece.levels(face, row, column, k));
      }
    }
    this.discardUpTo(f);
    ++this.stats.framesShown;
    this.dirty = true;
  }

  async copyPlanes(frame) {
    if (frame.format !== 'I420' && frame.format !== 'I420A') {
      if (!this.formatWarned) this.message(`the decoder gives ${frame.format} pictures, not I420: tiles are not shown`);
      this.formatWarned = true;
      return null;
    }
    const w = frame.codedWidth, h = frame.codedHeight;
    const layout = [{ offset: 0, stride: w }, { offset: w * h, stride: w / 2 }, { offset: w * h * 5 / 4, stride: w / 2 }];
    if (frame.format === 'I420A') layout.push({ offset: w * h * 3 / 2, stride: w });
    const size = w * h * (frame.format === 'I420A' ? 5 : 3) / 2;
    if (!this.copyBuffer || this.copyBuffer.length < size) this.copyBuffer = new Uint8Array(size);
    const rect = { x: 0, y: 0, width: w, height: h };
    await frame.copyTo(this.copyBuffer, { layout, rect });
    const buf = this.copyBuffer;
    return [
      { data: buf.subarray(0, w * h), stride: w },
      { data: buf.subarray(w * h, w * h * 5 / 4), stride: w / 2 },
      { data: buf.subarray(w * h * 5 / 4, w * h * 3 / 2), stride: w / 2 },
    ];
  }

  showStats() {
    const s = this.stats;
    const seconds = s.decodeStart ? (performance.now() - s.decodeStart) / 1000 : 0;
    $('stats').textContent = `frame ${Math.max(this.shownFrame, 0)} / ${this.frameCount}   ` +
      `tiles decoded now ${this.tiles.size} of ${6 * this.index.header.iFaceTiles ** 2}   ` +
      `fetched ${(s.bytesFetched / 1e6).toFixed(2)} MB   shown ${s.framesShown}   dropped ${s.framesDropped}` +
      (seconds > 0 ? `   decoded ${(s.framesDecoded / seconds).toFixed(0)} tile frames/s` : '');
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
    // Sound and subtitles follow the clock on their own, not behind a frame being put together.
    this.mediaTimer = setInterval(() => {
      try { this.scheduleSound(); this.updateSubtitle(); } catch (e) { this.message(`playback error: ${e.message}`); }
    }, 10);
  }
}

// --- page wiring ------------------------------------------------------------------------------
const player = new Player();
window.omvPlayer = player;

function wire() {
  const params = new URLSearchParams(location.search);
  const canvas = $('view');
  const size = params.get('size');
  if (size && /^\d+x\d+$/.test(size)) { const [w, h] = size.split('x').map(Number); canvas.width = w; canvas.height = h; }
  player.view.yaw = Number(params.get('yaw') || 0);
  player.view.pitch = Number(params.get('pitch') || 0);
  player.view.fov = Number(params.get('fov') || 90);
  player.sideBySide = params.get('stereo') === 'sbs';

  $('play').onclick = () => (player.playing ? player.pause() : player.play());
  $('sbs').onclick = () => { player.sideBySide = !player.sideBySide; if (player.index) player.setView({}); };
  let drag = null;
  canvas.addEventListener('pointerdown', (e) => { drag = { x: e.clientX, y: e.clientY, ...player.view }; canvas.setPointerCapture(e.pointerId); });
  canvas.addEventListener('pointerup', () => { drag = null; });
  canvas.addEventListener('pointermove', (e) => {
    if (!drag || !player.index) return;
    const perPixel = player.view.fov / canvas.clientWidth;
    player.setView({ yaw: drag.yaw - (e.clientX - drag.x) * perPixel, pitch: drag.pitch + (e.clientY - drag.y) * perPixel });
  });
  canvas.addEventListener('wheel', (e) => { e.preventDefault(); if (player.index) player.setView({ fov: player.view.fov * Math.exp(e.deltaY * 0.001) }); }, { passive: false });
  window.addEventListener('keydown', (e) => {
    if (!player.index) return;
    if (e.key === ' ') { e.preventDefault(); player.playing ? player.pause() : player.play(); }
    else if (e.key === 'ArrowRight') player.seekBatch(1);
    else if (e.key === 'ArrowLeft') player.seekBatch(-1);
  });
  $('folder').onchange = (e) => {
    try { start(new FolderSource(e.target.files)); } catch (err) { player.message(err.message); }
  };
  const index = params.get('index');
  if (index) start(new UrlSource(index));
  else player.message('choose the folder that holds the index file and its pieces, or open this page with ?index=URL');

  async function start(source) {
    if (typeof VideoDecoder === 'undefined') { player.message('this browser has no WebCodecs VideoDecoder: the tiles cannot be decoded'); return; }
    if (!(await player.open(source))) return;
    const frame = Number(params.get('frame') || 0);
    player.seek(frame);
    if (params.get('autoplay') === '1') player.play();
  }
}

wire();
