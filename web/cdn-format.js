// Reading the CDN files cut from a container: the index file (the container's header and the
// list of frame batches) and one piece per batch (markers and sizes of every tile frame,
// exposure bytes, corner levels, the tiles' H.264 streams, FLAC audio frames, subtitle entries).
// No DOM here, so Node can import it too. Every count and size is checked against the bytes
// at hand before anything is sized from it; a damaged file throws a CdnFormatError.

export class CdnFormatError extends Error {
  constructor(message) {
    super(message);
    this.name = 'CdnFormatError';
  }
}

export const kHeaderBytes = 136;       // iVersion .. the comment length
export const kMaxBatchFrames = 31;
export const kMaxSubtitleUnits = 4096;
export const kTileEdge = 256;

// Audio layout code -> [streams, channels per stream]
const kAudioLayouts = new Map([[0, [1, 1]], [1, [1, 2]], [2, [6, 1]], [3, [4, 1]], [4, [7, 1]]]);

export function audioLayout(code) {
  const known = kAudioLayouts.get(code);
  return known ? { streams: known[0], channels: known[1] } : { streams: 0, channels: 0 };
}

class Reader {
  constructor(buffer, what) {
    this.bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
    this.view = new DataView(this.bytes.buffer, this.bytes.byteOffset, this.bytes.byteLength);
    this.at = 0;
    this.what = what;
  }
  get left() { return this.bytes.length - this.at; }
  need(n, item) {
    if (n > this.left)
      throw new CdnFormatError(`${this.what} is cut short: ${item} needs ${n} bytes at offset ${this.at}, ` +
                               `${this.left} left`);
  }
  u32(item) { this.need(4, item); const v = this.view.getUint32(this.at, true); this.at += 4; return v; }
  i32(item) { this.need(4, item); const v = this.view.getInt32(this.at, true); this.at += 4; return v; }
  u64(item) {
    this.need(8, item);
    const lo = this.view.getUint32(this.at, true), hi = this.view.getUint32(this.at + 4, true);
    this.at += 8;
    return hi * 4294967296 + lo;  // exact below 2^53; larger values are refused by the callers' checks
  }
  take(n, item) { this.need(n, item); const v = this.bytes.subarray(this.at, this.at + n); this.at += n; return v; }
}

// The index file: header fields and the batch list.
const kContainerSignatures = [
  [0xa8, 0x85, 0xa3, 0x66, 0x18, 0x4a, 0x8a, 0x4f, 0xac, 0xd4, 0x62, 0xaf, 0x76, 0x9a, 0x59, 0xd0],
  [0x86, 0xfb, 0x0a, 0xe7, 0xfa, 0x76, 0x35, 0x4b, 0x8c, 0xfc, 0x28, 0x72, 0x70, 0xb4, 0x20, 0x8c],
];

export function parseIndex(buffer) {
  const r = new Reader(buffer, 'the index file');
  // A container given in place of its index: say so rather than call it damaged.
  if (kContainerSignatures.some((sig) => r.left >= 16 && sig.every((v, i) => r.bytes[i] === v))) {
    const e = new CdnFormatError('this is a container, not an index: open the index file that convertomv cdn writes beside it');
    e.notIndex = true;
    throw e;
  }
  if (r.left < kHeaderBytes + 4) throw new CdnFormatError(`the index file holds ${r.left} bytes, too few for a header`);
  const h = {};
  h.iVersion = r.u32('version');
  h.iVideoCodec = r.i32('video codec');
  h.iStereo = r.i32('stereo flag');
  h.iFaceTiles = r.i32('tiles per face edge');
  h.iFrameCount = r.u32('frame count');
  h.iReservedA = r.i32('reserved');
  h.iFrameRateNum = r.i32('frame rate');
  h.iFrameRateDen = r.i32('frame rate');
  h.iAudioCodec = r.i32('audio codec');
  h.iAudioLayoutCode = r.i32('audio layout');
  h.lTotalAudioFrameNum = r.u32('audio frames');
  h.iAudioSampleRate = r.i32('sample rate');
  h.iAudioSampleFormat = r.i32('sample format');
  h.iSamplesPerAudioFrame = r.i32('samples per audio frame');
  for (const name of ['lDirectorySize', 'lRecordsSize', 'lTileDataSize', 'lAudioHeadInfoSize', 'lAudioStreamTotalSize'])
    h[name] = r.u64(name);
  r.u32('reserved');
  h.iTileBorder = r.i32('tile border');
  h.iReservedB = r.i32('reserved');
  h.iSubtitleSize = r.u32('subtitle size');
  r.take(16, 'reserved');
  const commentLength = r.u64('comment length');
  if (commentLength > r.left) throw new CdnFormatError(`the index file's comment claims ${commentLength} bytes, ${r.left} left`);
  h.sComment = new TextDecoder('utf-8').decode(r.take(commentLength, 'comment'));
  r.take((8 - (r.at % 8)) % 8, 'padding');
  // As the container reader takes them: a zero rate or frame size reads as 1.
  if (h.iFrameRateNum === 0) h.iFrameRateNum = 1;
  if (h.iFrameRateDen === 0) h.iFrameRateDen = 1;
  if (h.iSamplesPerAudioFrame === 0) h.iSamplesPerAudioFrame = 1;
  if (h.iAudioSampleRate === 0) h.iAudioSampleRate = 1;
  if (h.iFaceTiles < 1 || h.iFaceTiles > 32) throw new CdnFormatError(`${h.iFaceTiles} tiles per face edge is not a tile grid`);
  if (h.iTileBorder < 0 || 2 * h.iTileBorder >= kTileEdge) throw new CdnFormatError(`tile border ${h.iTileBorder} leaves no picture`);
  if (h.iFrameRateNum < 0 || h.iFrameRateDen < 0) throw new CdnFormatError(`frame rate ${h.iFrameRateNum}/${h.iFrameRateDen} is negative`);
  if (h.iStereo !== 0 && h.iStereo !== 1) throw new CdnFormatError(`stereo flag ${h.iStereo} is neither 0 nor 1`);
  const layout = audioLayout(h.iAudioLayoutCode);
  h.iAudioStreams = layout.streams;
  h.iAudioStreamChannels = layout.channels;

  const count = r.u32('batch count');
  if (count > r.left / 8) throw new CdnFormatError(`the index names ${count} batches but holds ${Math.floor(r.left / 8)}`);
  const batches = [];
  for (let i = 0; i < count; ++i) {
    const first = r.u32('batch'), end = r.u32('batch');
    if (end < first || end - first > kMaxBatchFrames)
      throw new CdnFormatError(`batch ${i} spans frames ${first}..${end}, not 0 to ${kMaxBatchFrames} frames`);
    if (i > 0 && first !== batches[i - 1].end)
      throw new CdnFormatError(`batch ${i} starts at frame ${first}, not where batch ${i - 1} ends (${batches[i - 1].end})`);
    batches.push({ first, end });
  }
  if (r.left !== 0) throw new CdnFormatError(`the index file has ${r.left} bytes after its batch list`);
  return { header: h, batches };
}

// Name of piece `batch` relative to the index: "<index name without suffix>/KALO_A<kk><s>_<bbbbb>.<suffix>".
export function pieceName(header, batch, suffix) {
  return `KALO_A${String(header.iFaceTiles).padStart(2, '0')}${header.iStereo}_${String(batch).padStart(5, '0')}.${suffix}`;
}

// Bytes of a piece before its tile streams: the leading word, the tile-frame index, the
// exposure bytes and the corner levels.
export function pieceHeadLength(header, batch) {
  const k = Math.min(header.iFaceTiles, 32), T = 6 * k * k, K = batch.end - batch.first;
  return 4 + 5 * K * T + 30 * K * k * k + 12 * K * (k + 1) * (k + 1);
}

// The head of a piece (at least pieceHeadLength bytes): markers and sizes of every tile frame,
// exposure bytes and corner levels, and where each tile's stream and the sound lie in the piece.
// Tile streams are attached with setStreams (the whole piece) or addTileRange (ranges fetched
// on their own), the sound and subtitles with parsePieceTail.
export function parsePieceHead(buffer, header, batch, number = 0) {
  const what = `piece ${number}`;
  const r = new Reader(buffer, what);
  const k = Math.min(header.iFaceTiles, 32), T = 6 * k * k, K = batch.end - batch.first;
  const lead = r.u32('the leading word');
  if (lead !== 0) throw new CdnFormatError(`${what} does not begin with a zero word (${lead})`);
  r.need(5 * K * T, 'the tile-frame index');
  const marker = new Uint8Array(K * T);
  const size = new Uint32Array(K * T);
  for (let i = 0; i < K * T; ++i) {
    marker[i] = r.bytes[r.at];
    size[i] = r.view.getUint32(r.at + 1, true);
    r.at += 5;
  }
  const exposure = r.take(30 * K * k * k, 'the exposure bytes');
  const corners = r.take(12 * K * (k + 1) * (k + 1), 'the corner levels');
  // Each tile's stream holds its K packets end to end; packetAt[t * K + f] is where packet f
  // starts inside the tile's stream, streamAt[t] where the stream starts in the piece.
  const packetAt = new Float64Array(T * K);
  const streamAt = new Float64Array(T + 1);
  let total = r.at;
  for (let t = 0; t < T; ++t) {
    streamAt[t] = total;
    let inside = 0;
    for (let f = 0; f < K; ++f) {
      packetAt[t * K + f] = inside;
      inside += size[f * T + t];
    }
    total += inside;
  }
  streamAt[T] = total;  // the sound and subtitles start here
  const tileStreams = new Array(T);
  return {
    number, what, first: batch.first, end: batch.end, frames: K, tiles: T, k, headLength: r.at,
    marker, size, exposure, corners, streamAt, tileStreams, audio: [], subtitles: [], firstAudioFrame: 0,
    // Byte range [start, end) of tile t's stream in the piece.
    tileRange(t) { return [streamAt[t], streamAt[t + 1]]; },
    hasTile(t) { return tileStreams[t] !== undefined; },
    // Bytes of the piece from `start` on that hold whole tile streams.
    addTileRange(start, bytes) {
      for (let t = 0; t < T; ++t)
        if (streamAt[t] >= start && streamAt[t + 1] <= start + bytes.length)
          tileStreams[t] = bytes.subarray(streamAt[t] - start, streamAt[t + 1] - start);
    },
    packet(t, f) {
      const at = packetAt[t * K + f];
      return tileStreams[t].subarray(at, at + size[f * T + t]);
    },
    isSegmentStart(t, f) { return marker[f * T + t] === 128; },
    // Black levels and white clips of tile (face, row, column) at batch frame f:
    // corners top-left, top-right, bottom-left, bottom-right.
    levels(face, row, column, f) {
      const g = (k + 1) * (k + 1), base = f * 12 * g;
      const at = (r0, c0) => base + (face * (k + 1) + r0) * (k + 1) + c0;
      const idx = [at(row, column), at(row, column + 1), at(row + 1, column), at(row + 1, column + 1)];
      return { black: idx.map((i) => corners[i]), white: idx.map((i) => corners[i + 6 * g]) };
    },
  };
}

// The end of a piece after its tile streams: audio frames and subtitle entries, which must
// fill it exactly.
export function parsePieceTail(buffer, header, piece) {
  const what = piece.what;
  const r = new Reader(buffer, what);
  const audioCount = r.u32('the audio frame count');
  const subtitleCount = r.u32('the subtitle count');
  if (audioCount > 0) {
    piece.firstAudioFrame = r.u32('the first audio frame number');
    const perFrame = Math.max(header.iAudioStreams, 0);
    // A piece carries some of the container's audio frames, never more.
    if (audioCount > header.lTotalAudioFrameNum)
      throw new CdnFormatError(`${what} claims ${audioCount} audio frames, the container has ${header.lTotalAudioFrameNum}`);
    // Every packet takes at least its 4-byte size: a count beyond that is damage, not a size.
    if (perFrame > 0 && audioCount > r.left / (4 * perFrame))
      throw new CdnFormatError(`${what} claims ${audioCount} audio frames but holds ${r.left} bytes`);
    // Frames of a layout without streams hold no bytes and nothing to play: none are listed.
    for (let a = 0; perFrame > 0 && a < audioCount; ++a) {
      const packets = [];
      for (let s = 0; s < perFrame; ++s) {
        const n = r.u32('an audio packet size');
        packets.push(r.take(n, `audio frame ${piece.firstAudioFrame + a}`));
      }
      piece.audio.push(packets);
    }
  }
  if (subtitleCount > r.left / 12)
    throw new CdnFormatError(`${what} claims ${subtitleCount} subtitle entries but holds ${r.left} bytes`);
  for (let s = 0; s < subtitleCount; ++s) {
    const start = r.u32('a subtitle start'), end = r.u32('a subtitle end'), units = r.u32('a subtitle length');
    if (units > kMaxSubtitleUnits) throw new CdnFormatError(`${what}: subtitle ${s} claims ${units} characters`);
    const raw = r.take(2 * units, `subtitle ${s}`);
    piece.subtitles.push({ start, end, text: new TextDecoder('utf-16le').decode(raw) });
  }
  if (r.left !== 0) throw new CdnFormatError(`${what} has ${r.left} bytes after its last entry`);
  return piece;
}

// A whole piece: the stretch of video [first, end) with its sound and subtitles.
export function parsePiece(buffer, header, batch, number = 0) {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
  const piece = parsePieceHead(bytes, header, batch, number);
  const tail = piece.streamAt[piece.tiles];
  if (tail > bytes.length)
    throw new CdnFormatError(`${piece.what} is cut short: its tile streams need ${tail - piece.headLength} bytes, ` +
                             `${bytes.length - piece.headLength} left`);
  piece.addTileRange(0, bytes);
  return parsePieceTail(bytes.subarray(tail), header, piece);
}

// H.264 codec string from the first SPS in an Annex B packet ("avc1.PPCCLL"), or null.
export function avcCodecString(packet) {
  for (let i = 0; i + 4 < packet.length; ++i) {
    if (packet[i] === 0 && packet[i + 1] === 0 && packet[i + 2] === 1 && (packet[i + 3] & 0x1f) === 7 && i + 6 < packet.length) {
      const hex = (v) => v.toString(16).padStart(2, '0');
      return `avc1.${hex(packet[i + 4])}${hex(packet[i + 5])}${hex(packet[i + 6])}`;
    }
  }
  return null;
}

// A FLAC file around the packets of one stream (each packet a complete FLAC frame): the
// "fLaC" marker and a STREAMINFO block, so that any FLAC decoder takes it.
export function flacFile(packets, sampleRate, channels, blockSize) {
  const total = packets.reduce((n, p) => n + p.length, 0);
  const out = new Uint8Array(4 + 4 + 34 + total);
  out.set([0x66, 0x4c, 0x61, 0x43], 0);
  out.set([0x80, 0, 0, 34], 4);  // last metadata block, STREAMINFO, 34 bytes
  const si = new DataView(out.buffer, 8, 34);
  si.setUint16(0, blockSize);
  si.setUint16(2, blockSize);
  // Frame sizes unknown (0); sample rate 20 bits, channels - 1 in 3 bits, bits per sample - 1 in 5 bits, 36 bits of total samples (0: unknown).
  si.setUint8(10, (sampleRate >> 12) & 0xff);
  si.setUint8(11, (sampleRate >> 4) & 0xff);
  si.setUint8(12, ((sampleRate & 0xf) << 4) | (((channels - 1) & 7) << 1) | ((15 >> 4) & 1));
  si.setUint8(13, (15 & 0xf) << 4);
  let at = 42;
  for (const p of packets) { out.set(p, at); at += p.length; }
  return out;
}
