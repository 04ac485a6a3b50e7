// Web player benchmark in headless chromium (software H.264 decoding, WebGL2 through SwiftShader):
// decode speed of the tiles a 90-degree view needs; frames shown per second while playing at
// 1280x720 and 640x360 (and both eyes side by side of a stereo container); where the time of a
// frame shown goes (copying the decoded pictures out, uploading, placing on the faces, drawing
// the view); the bytes the player fetches per second of video against the container's own rate.
// Every phase has a time limit (BENCH_PHASE_SECONDS, 120 by default): a phase that runs out
// reports what it measured so far and the benchmark goes on. Usage (see web_player_bench.sh):
//   node web_player_bench.mjs WEB_DIR CONTAINER.omb INDEX_FILE [STEREO_INDEX_FILE]
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, '../tests/web/package.json'));
const puppeteer = require('puppeteer-core');
const { serve } = await import(path.join(here, '../tests/web/static-server.mjs'));

const [webDir, container, indexFile, stereoIndex] = process.argv.slice(2);
const phaseMs = 1000 * Number(process.env.BENCH_PHASE_SECONDS || 120);
const server = await serve({ '/web/': path.resolve(webDir), '/data/': path.dirname(path.resolve(indexFile)),
  ...(stereoIndex ? { '/stereo/': path.dirname(path.resolve(stereoIndex)) } : {}) });
const base = `http://127.0.0.1:${server.port}`;
const index = `/data/${path.basename(indexFile)}`;
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--headless=new', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--no-sandbox', '--disable-gpu-sandbox',
    '--autoplay-policy=no-user-gesture-required'],
  protocolTimeout: phaseMs + 30000,
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const withLimit = (promise, ms, what) => Promise.race([promise,
  sleep(ms).then(() => { throw new Error(`${what}: no result in ${ms / 1000} s`); })]);

// 1. Decoding alone: the frames of every piece, for the tiles of the view, as fast as it goes.
// The page keeps its counts in window.decodeBench, so that a phase cut short still reports them.
async function decodeSpeed() {
  const page = await browser.newPage();
  try {
    await withLimit(page.goto(`${base}/web/index.html`), 30000, 'loading the page');
    const started = page.evaluate(async (indexUrl) => {
      const { parseIndex, parsePiece, pieceName, avcCodecString } = await import('./cdn-format.js');
      const { tilesForView } = await import('./geometry.js');
      const get = async (url) => new Uint8Array(await (await fetch(url)).arrayBuffer());
      const { header, batches } = parseIndex(await get(indexUrl));
      const suffix = indexUrl.slice(indexUrl.lastIndexOf('.') + 1);
      const folder = indexUrl.slice(0, indexUrl.lastIndexOf('.')) + '/';
      const pieces = [];
      for (let b = 0; b < batches.length; ++b) pieces.push(parsePiece(await get(folder + pieceName(header, b, suffix)), header, batches[b], b));
      const wanted = [...tilesForView({ yaw: 0, pitch: 0, fov: 90, width: 1280, height: 720 }, header.iFaceTiles, header.iTileBorder)];
      const r = window.decodeBench = { N: header.iFaceTiles, tiles: wanted.length, of: 6 * header.iFaceTiles ** 2, frames: 0, outputs: 0,
        start: performance.now(), seconds: 0, fps: header.iFrameRateNum / header.iFrameRateDen };
      for (const p of pieces) {
        const decoders = wanted.map((t) => {
          const d = new VideoDecoder({ output: (f) => { ++r.outputs; f.close(); }, error: () => {} });
          d.configure({ codec: avcCodecString(p.packet(t, 0)), codedWidth: 256, codedHeight: 256 * (header.iStereo + 1), optimizeForLatency: true });
          return d;
        });
        for (let f = 0; f < p.frames; ++f)
          wanted.forEach((t, i) => decoders[i].decode(new EncodedVideoChunk({ type: p.isSegmentStart(t, f) ? 'key' : 'delta', timestamp: f, data: p.packet(t, f) })));
        await Promise.all(decoders.map((d) => d.flush()));
        decoders.forEach((d) => d.close());
        r.frames += p.frames;
        r.seconds = (performance.now() - r.start) / 1000;
      }
      r.done = true;
    }, index);
    let cut = null;
    await withLimit(started, phaseMs, 'decoding').catch((e) => { cut = e.message; });
    const r = await withLimit(page.evaluate(() => {
      const d = window.decodeBench;
      if (d && !d.done) d.seconds = (performance.now() - d.start) / 1000;
      return d;
    }), 30000, 'reading the decoding figures');
    return r ? { ...r, cut } : { cut: cut || 'no figures' };
  } catch (e) {
    return { cut: e.message };
  } finally {
    await page.close().catch(() => {});
  }
}

// 2. Playing through in the player, as a viewer sees it: frames shown per second (the clock
// holds when pictures are late, so this is the rate the page reaches, at most the video's), and
// what was fetched. Node polls the page, so that a player that stops moving ends the phase at
// its time limit with the figures so far. With profile=1 the renderer waits for the GPU after
// each phase: slower, but it says where the milliseconds of a frame go.
async function playThrough(indexUrl, query) {
  const player = await browser.newPage();
  const errors = [];
  player.on('pageerror', (e) => errors.push(e.message));
  player.on('error', (e) => errors.push(`the page crashed: ${e.message}`));
  const deadline = Date.now() + phaseMs;
  const left = () => Math.max(1000, deadline - Date.now());
  const snapshot = () => player.evaluate(() => {
    const p = window.omvPlayer, r = p.renderer ? p.renderer.timing : {};
    return { now: performance.now(), shown: p.stats.framesShown, dropped: p.stats.framesDropped, ended: p.ended, buffering: p.buffering,
      frame: p.shownFrame, frames: p.frameCount, tiles: p.wanted ? p.wanted.size : 0, copyMs: p.stats.copyMs || 0, uploadMs: r.uploadMs || 0,
      composeMs: r.composeMs || 0, drawMs: r.drawMs || 0, bytesFetched: p.stats.bytesFetched, fps: p.fps, messages: p.messages };
  });
  let cut = null, first = null, last = null, held = 0;
  try {
    await withLimit(player.goto(`${base}/web/index.html?index=${indexUrl}&yaw=0&pitch=0&fov=90&${query}`), 30000, 'loading the page');
    await player.waitForFunction(() => window.omvPlayer && window.omvPlayer.shownFrame >= 0 && window.omvPlayer.pendingFrame === null,
      { timeout: left(), polling: 100 });
    first = await snapshot();
    await player.evaluate(() => window.omvPlayer.play());
    last = first;
    while (!last.ended) {
      if (Date.now() > deadline) throw new Error(`playing: not at the end in ${phaseMs / 1000} s (frame ${last.frame} of ${last.frames})`);
      if (errors.length) throw new Error(errors.join(' | '));
      await sleep(50);
      const now = await withLimit(snapshot(), 30000, 'the page does not answer');
      if (now.buffering) held += now.now - last.now;
      last = now;
    }
  } catch (e) {
    cut = [e.message, ...errors].join(' | ');
    if (first) last = await withLimit(snapshot(), 10000, 'the page does not answer').catch(() => last);
  }
  await withLimit(player.close(), 10000, 'closing the page').catch(() => {});
  if (!first || !last) return { cut };
  const shown = last.shown - first.shown, per = (phase) => (last[phase] - first[phase]) / Math.max(shown, 1);
  return { cut, seconds: (last.now - first.now) / 1000, shown, dropped: last.dropped, held: held / 1000, frames: last.frames,
    tiles: last.tiles, copyMs: per('copyMs'), uploadMs: per('uploadMs'), composeMs: per('composeMs'), drawMs: per('drawMs'),
    bytesFetched: last.bytesFetched, fps: last.fps, messages: last.messages };
}

const decode = await decodeSpeed();
const runs = [['1280x720, 90-degree view', index, 'size=1280x720'], ['640x360, 90-degree view', index, 'size=640x360']];
if (stereoIndex) runs.push(['both eyes, 2 x 640x720, 90-degree view', `/stereo/${path.basename(stereoIndex)}`, 'size=1280x720&stereo=sbs']);
const played = [];
for (const [what, indexUrl, query] of runs) played.push([what, await playThrough(indexUrl, query)]);
const profiled = process.env.BENCH_PROFILE === '0' ? null : await playThrough(index, 'size=1280x720&profile=1');
await withLimit(browser.close(), 20000, 'closing chromium').catch(() => browser.process() && browser.process().kill('SIGKILL'));
await server.close();

const ms = (v) => v.toFixed(1);
if (decode.frames !== undefined) {
  console.log(`N = ${decode.N}, 90-degree view at 1280x720: ${decode.tiles} of ${decode.of} tiles`);
  console.log(`decoding: ${(decode.frames / decode.seconds).toFixed(1)} view frames/s (${(decode.outputs / decode.seconds).toFixed(0)} tile frames/s), ` +
    `${decode.frames} frames in ${decode.seconds.toFixed(2)} s; the video runs at ${decode.fps.toFixed(2)} frames/s` +
    (decode.cut ? ` (cut short: ${decode.cut})` : ''));
} else {
  console.log(`decoding: no figures (${decode.cut})`);
}
for (const [what, play] of played) {
  if (play.shown === undefined) { console.log(`playing ${what}: no figures (${play.cut})`); continue; }
  console.log(`playing ${what}: ${(play.shown / play.seconds).toFixed(1)} frames/s shown (${play.shown} of ${play.frames} in ` +
    `${play.seconds.toFixed(2)} s, ${play.dropped} dropped, clock held ${play.held.toFixed(2)} s; video ${play.fps.toFixed(2)} frames/s), ` +
    `${play.tiles} tiles in view` + (play.messages.length ? `; messages: ${play.messages.join(' | ')}` : '') +
    (play.cut ? ` (cut short: ${play.cut})` : ''));
}
if (profiled && profiled.shown !== undefined) {
  console.log(`where a frame's time goes at 1280x720 (GPU waited for after each phase: ${(profiled.shown / profiled.seconds).toFixed(1)} ` +
    `frames/s): copying tiles out ${ms(profiled.copyMs)} ms, uploading ${ms(profiled.uploadMs)} ms, placing on the faces ` +
    `${ms(profiled.composeMs)} ms, drawing the view ${ms(profiled.drawMs)} ms` + (profiled.cut ? ` (cut short: ${profiled.cut})` : ''));
} else if (profiled) {
  console.log(`where a frame's time goes: no figures (${profiled.cut})`);
}
const first = played[0][1];
if (first.bytesFetched) {
  const duration = first.frames / first.fps;
  const containerBytes = fs.statSync(container).size;
  const pieceDir = indexFile.replace(/\.[^.]+$/, '');
  const pieceBytes = fs.readdirSync(pieceDir).reduce((n, f) => n + fs.statSync(path.join(pieceDir, f)).size, 0);
  console.log(`fetched: ${(first.bytesFetched / duration / 1e6 * 8).toFixed(2)} Mbit per second of video; ` +
    `the container: ${(containerBytes / duration / 1e6 * 8).toFixed(2)} Mbit/s, all pieces: ${(pieceBytes / duration / 1e6 * 8).toFixed(2)} Mbit/s ` +
    `(the view's tiles take ${(100 * first.bytesFetched / pieceBytes).toFixed(0)} % of the pieces)`);
}
