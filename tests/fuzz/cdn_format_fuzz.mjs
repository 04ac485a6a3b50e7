// Mutation fuzzer for the web player's CDN parser (web/cdn-format.js) in Node. Seeds: an index
// file and its pieces as the packager writes them (made by fuzz_seeds). Every round damages the
// index or one piece (bit flips, bytes and words set to edge values, cuts, insertions, copies)
// and parses it as the player does, then reads every packet, level and sound frame of what was
// accepted. A CdnFormatError is the expected refusal; any other exception, or a round that takes
// more processor time than the round limit, is a finding: the input is saved and the run fails.
//
// Usage: node cdn_format_fuzz.mjs SEED_DIR [--runs N] [--seconds S] [--seed K] [--artifacts DIR]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { CdnFormatError, parseIndex, parsePiece, avcCodecString, flacFile } =
  await import(path.join(here, '../../web/cdn-format.js'));

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const seedDir = args[0];
const runs = Number(option('--runs', 100000));
const seconds = Number(option('--seconds', 30));
let state = (Number(option('--seed', 1)) >>> 0) || 1;
const artifacts = option('--artifacts', '.');
const kRoundLimitMs = 2000;

// xorshift32: the same seed gives the same rounds.
function random() {
  state ^= state << 13; state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5; state >>>= 0;
  return state;
}
const below = (n) => (n <= 0 ? 0 : random() % n);

const indexName = fs.readdirSync(seedDir).find((n) => n.endsWith('.zip'));
if (!indexName) throw new Error(`no index file (*.zip) in ${seedDir}`);
const seedIndex = new Uint8Array(fs.readFileSync(path.join(seedDir, indexName)));
const pieceDir = path.join(seedDir, indexName.slice(0, -4));
const seedPieces = fs.readdirSync(pieceDir).sort().map((n) => new Uint8Array(fs.readFileSync(path.join(pieceDir, n))));
const { header, batches } = parseIndex(seedIndex);

const edgeWords = [0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0xffff, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff];

function mutate(bytes) {
  let b = Uint8Array.from(bytes);
  for (let n = 1 + below(4); n > 0; --n) {
    switch (below(7)) {
      case 0: if (b.length) b[below(b.length)] ^= 1 << below(8); break;
      case 1: if (b.length) b[below(b.length)] = random() & 0xff; break;
      case 2: if (b.length >= 4) {
        const at = below(b.length - 3), v = edgeWords[below(edgeWords.length)] + (below(3) - 1);
        new DataView(b.buffer).setUint32(at, v >>> 0, true);
      } break;
      case 3: b = b.subarray(0, below(b.length + 1)); break;
      case 4: {
        const at = below(b.length + 1), extra = new Uint8Array(1 + below(16)).map(() => random() & 0xff);
        const c = new Uint8Array(b.length + extra.length);
        c.set(b.subarray(0, at)); c.set(extra, at); c.set(b.subarray(at), at + extra.length);
        b = c;
      } break;
      case 5: if (b.length) {
        const from = below(b.length), n = 1 + below(Math.min(64, b.length - from)), to = below(b.length - n + 1);
        b.copyWithin(to, from, from + n);
      } break;
      case 6: if (b.length) { const at = below(b.length); b = Uint8Array.from([...b.subarray(0, at), ...b.subarray(at + 1)]); } break;
    }
  }
  return b;
}

// Everything the player reads out of an accepted piece.
function usePiece(piece, h) {
  for (let t = 0; t < piece.tiles; ++t) {
    for (let f = 0; f < piece.frames; ++f) {
      const p = piece.packet(t, f);
      avcCodecString(p);
      piece.isSegmentStart(t, f);
    }
  }
  for (let face = 0; face < 6; ++face)
    for (let f = 0; f < piece.frames; ++f) piece.levels(face, piece.k - 1, piece.k - 1, f);
  if (h.iAudioStreams > 0)
    for (let s = 0; s < h.iAudioStreams; ++s)
      flacFile(piece.audio.map((frame) => frame[s]), Math.max(h.iAudioSampleRate, 1), Math.max(h.iAudioStreamChannels, 1), 1024);
}

let current = null;  // the input of the running round
function round() {
  if (below(4) === 0) {
    const input = current = mutate(seedIndex);
    const parsed = parseIndex(input);
    // An accepted index is read on with a piece of its first batch, as the player would.
    if (parsed.batches.length > 0 && seedPieces.length > 0)
      usePiece(parsePiece(seedPieces[0], parsed.header, parsed.batches[0], 0), parsed.header);
    return;
  }
  const k = below(seedPieces.length);
  const input = current = mutate(seedPieces[k]);
  usePiece(parsePiece(input, header, batches[k], k), header);
}

const start = Date.now();
let done = 0, refused = 0;
for (; done < runs && Date.now() - start < seconds * 1000; ++done) {
  const began = process.cpuUsage();
  try {
    round();
  } catch (error) {
    if (error instanceof CdnFormatError) { ++refused; continue; }
    const file = path.join(artifacts, `cdn-format-crash-${done}.bin`);
    fs.writeFileSync(file, current);
    console.error(`round ${done}: ${error.stack}`);
    process.exit(1);
  }
  // Processor time, so that a busy machine does not pass for a slow round.
  const used = process.cpuUsage(began);
  const ms = (used.user + used.system) / 1000;
  if (ms > kRoundLimitMs) {
    console.error(`round ${done} took ${ms.toFixed(0)} ms of processor time`);
    fs.writeFileSync(path.join(artifacts, `cdn-format-slow-${done}.bin`), current);
    process.exit(1);
  }
}
console.log(`cdn-format fuzz: ${done} rounds in ${((Date.now() - start) / 1000).toFixed(1)} s, ${refused} refused, no finding`);
