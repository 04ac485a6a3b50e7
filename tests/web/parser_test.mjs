// The player's parser of CDN files in Node: a small index and piece built here byte by byte
// from the file layout (one tile per face edge, two frames, one stereo audio frame, one
// subtitle), read back, then damaged in every field that sizes something. Each damaged file
// must give a CdnFormatError (the player's message), never another exception or a wrong read.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CdnFormatError, parseIndex, parsePiece, pieceName, avcCodecString, flacFile } from '../../web/cdn-format.js';

class Bytes {
  constructor() { this.parts = []; }
  u8(v) { this.parts.push(Buffer.from([v])); return this; }
  u32(v) { const b = Buffer.alloc(4); b.writeUInt32LE(v >>> 0); this.parts.push(b); return this; }
  u64(v) { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); this.parts.push(b); return this; }
  raw(b) { this.parts.push(Buffer.from(b)); return this; }
  get length() { return this.parts.reduce((n, p) => n + p.length, 0); }
  done() { return Buffer.concat(this.parts); }
}

// Index: header fields from iVersion to the comment, padding, batch list.
function makeIndex({ faceTiles = 1, comment = '', batches = [[0, 2]], count = batches.length, commentLength,
                     layout = 1, audioFrames = 1 } = {}) {
  const b = new Bytes();
  b.u32(10015).u32(27).u32(0).u32(faceTiles).u32(2).u32(8).u32(25).u32(1).u32(86028).u32(layout).u32(audioFrames).u32(48000).u32(1).u32(1024);
  for (let i = 0; i < 5; ++i) b.u64(0);
  b.u32(0).u32(1).u32(2).u32(0).raw(Buffer.alloc(16));
  b.u64(commentLength ?? comment.length).raw(Buffer.from(comment));
  while (b.length % 8) b.u8(0);
  b.u32(count);
  for (const [first, end] of batches) b.u32(first).u32(end);
  return b.done();
}

// Piece of K = 2 frames with k = 1 (6 tiles): tile t's packets are [t, 1 + t] bytes long.
const K = 2, T = 6;
const packetBytes = (t, f) => Buffer.alloc(f + 1 + t, 16 * t + f);
function makePiece({ lead = 0, audioCount = 1, audioSize = 5, subtitleCount = 1, units = 2, extra = 0 } = {}) {
  const b = new Bytes();
  b.u32(lead);
  for (let f = 0; f < K; ++f) for (let t = 0; t < T; ++t) b.u8(f === 0 ? 128 : 0).u32(packetBytes(t, f).length);
  b.raw(Buffer.alloc(30 * K, 7));                  // exposure bytes
  const corners = Buffer.alloc(12 * K * 4);
  corners.forEach((_, i) => { corners[i] = i & 0xff; });
  b.raw(corners);
  for (let t = 0; t < T; ++t) for (let f = 0; f < K; ++f) b.raw(packetBytes(t, f));
  b.u32(audioCount).u32(subtitleCount);
  if (audioCount > 0) b.u32(3).u32(audioSize).raw(Buffer.alloc(Math.min(audioSize, 5), 9));
  if (subtitleCount > 0) b.u32(1000).u32(2000).u32(units).raw(Buffer.from('Hi', 'utf16le'));
  b.raw(Buffer.alloc(extra));
  return b.done();
}

test('a well-formed index and piece read back field by field', () => {
  const index = parseIndex(makeIndex({ comment: 'abc' }));
  assert.equal(index.header.iFaceTiles, 1);
  assert.equal(index.header.sComment, 'abc');
  assert.equal(index.header.iAudioStreams, 1);
  assert.equal(index.header.iAudioStreamChannels, 2);
  assert.deepEqual(index.batches, [{ first: 0, end: 2 }]);
  assert.equal(pieceName({ iFaceTiles: 6, iStereo: 1 }, 12, 'zip'), 'KALO_A061_00012.zip');
  assert.equal(pieceName({ iFaceTiles: 12, iStereo: 0 }, 123456, 'omn'), 'KALO_A120_123456.omn');

  const p = parsePiece(makePiece(), index.header, index.batches[0]);
  for (let t = 0; t < T; ++t) {
    for (let f = 0; f < K; ++f) assert.deepEqual(Buffer.from(p.packet(t, f)), packetBytes(t, f), `tile ${t} frame ${f}`);
    assert.ok(p.isSegmentStart(t, 0) && !p.isSegmentStart(t, 1));
  }
  // Corner grid of face 2, tile (0, 0), frame 1: black levels at 1*12*4 + 2*4 + (0, 1, 2, 3), white 6*4 further.
  assert.deepEqual(p.levels(2, 0, 0, 1), { black: [56, 57, 58, 59], white: [80, 81, 82, 83] });
  assert.equal(p.firstAudioFrame, 3);
  assert.equal(p.audio.length, 1);
  assert.deepEqual([...p.audio[0][0]], [9, 9, 9, 9, 9]);
  assert.deepEqual(p.subtitles, [{ start: 1000, end: 2000, text: 'Hi' }]);
});

test('damaged index files are refused with a reason', () => {
  const good = makeIndex();
  const cases = [
    ['empty', Buffer.alloc(0), /too few/],
    ['cut inside the header', good.subarray(0, 100), /too few/],
    ['cut inside the batch list', good.subarray(0, good.length - 3), /names 1 batches but holds 0/],
    ['a batch count beyond the file', makeIndex({ count: 1000000 }), /names 1000000 batches/],
    ['a comment longer than the file', makeIndex({ commentLength: 2 ** 40 }), /comment claims/],
    ['a batch that ends before it starts', makeIndex({ batches: [[5, 2]] }), /spans frames 5\.\.2/],
    ['a batch of 32 frames', makeIndex({ batches: [[0, 32]] }), /spans frames 0\.\.32/],
    ['batches with a gap', makeIndex({ batches: [[0, 2], [3, 4]] }), /starts at frame 3/],
    ['no tile grid', makeIndex({ faceTiles: 0 }), /not a tile grid/],
    ['bytes after the list', Buffer.concat([good, Buffer.alloc(4)]), /after its batch list/],
  ];
  for (const [name, bytes, reason] of cases)
    assert.throws(() => parseIndex(bytes), (e) => e instanceof CdnFormatError && reason.test(e.message), name);
});

test('damaged pieces are refused with a reason', () => {
  const { header, batches } = parseIndex(makeIndex());
  const good = makePiece();
  const cases = [
    ['empty', Buffer.alloc(0), /cut short/],
    ['not a piece', makePiece({ lead: 7 }), /zero word/],
    ['cut inside the tile-frame index', good.subarray(0, 30), /cut short.*tile-frame index/],
    ['cut inside the corner levels', good.subarray(0, 4 + 5 * K * T + 60 + 10), /cut short.*corner levels/],
    ['cut inside the tile streams', good.subarray(0, 4 + 5 * K * T + 60 + 96 + 20), /tile streams need/],
    ['cut inside the sound', good.subarray(0, good.length - 18), /cut short/],
    ['cut inside the subtitle', good.subarray(0, good.length - 1), /cut short/],
    ['an audio count beyond the piece', makePiece({ audioCount: 100000 }), /claims 100000 audio frames/],
    ['an audio packet beyond the piece', makePiece({ audioSize: 1 << 30 }), /cut short/],
    ['a subtitle count beyond the piece', makePiece({ subtitleCount: 1 << 30 }), /subtitle entries/],
    ['a subtitle of more than 4096 characters', makePiece({ units: 5000 }), /5000 characters/],
    ['bytes after the last entry', makePiece({ extra: 3 }), /3 bytes after/],
    ['a batch that does not fit the piece', good, /cut short|bytes after/, { first: 0, end: 3 }],
  ];
  for (const [name, bytes, reason, batch = batches[0]] of cases)
    assert.throws(() => parsePiece(bytes, header, batch), (e) => e instanceof CdnFormatError && reason.test(e.message), name);
});

test('audio counts of a layout without streams are bounded by the container', () => {
  // Under an unknown layout code the frames take no bytes, so only the container's own audio
  // frame count bounds them: a count beyond it used to list billions of empty frames.
  const unknown = parseIndex(makeIndex({ layout: 99, audioFrames: 3 }));
  assert.equal(unknown.header.iAudioStreams, 0);
  const huge = makePiece({ audioCount: 0xffffffff, audioSize: 0, subtitleCount: 0 }).subarray(0, -4);
  assert.throws(() => parsePiece(huge, unknown.header, unknown.batches[0]),
    (e) => e instanceof CdnFormatError && /claims 4294967295 audio frames, the container has 3/.test(e.message));
  // Within the count the piece reads on, with no sound listed.
  const few = makePiece({ audioCount: 2, audioSize: 0, subtitleCount: 0 }).subarray(0, -4);
  const piece = parsePiece(few, unknown.header, unknown.batches[0]);
  assert.equal(piece.firstAudioFrame, 3);
  assert.deepEqual(piece.audio, []);
});

test('codec string from the sequence header, and a FLAC file around raw frames', () => {
  assert.equal(avcCodecString(Uint8Array.from([0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac])), 'avc1.64001f');
  assert.equal(avcCodecString(Uint8Array.from([0, 0, 1, 0x65, 1, 2, 3, 4])), null);
  const flac = flacFile([Uint8Array.of(1, 2), Uint8Array.of(3)], 48000, 2, 1024);
  assert.equal(Buffer.from(flac.subarray(0, 4)).toString(), 'fLaC');
  assert.equal(flac.length, 42 + 3);
  // STREAMINFO: block sizes 1024, 48000 Hz (20 bits), 2 channels, 16 bits per sample.
  const si = Buffer.from(flac.subarray(8, 42));
  assert.equal(si.readUInt16BE(0), 1024);
  assert.equal((si.readUInt32BE(10) >>> 12), 48000);
  assert.equal(((si[12] >> 1) & 7) + 1, 2);
  assert.equal((((si[12] & 1) << 4) | (si[13] >> 4)) + 1, 16);
});
