// Web player benchmark in headless chromium (software H.264 decoding, WebGL2 through SwiftShader):
// decode speed of the tiles a 90-degree view needs; frames shown per second while playing at
// 1280x720 and 640x360 (and both eyes side by side of a stereo container); the bytes the player
// fetches per second of video against the container's own rate. Usage (see web_player_bench.sh):
//   node web_player_bench.mjs WEB_DIR CONTAINER.omb INDEX_FILE [STEREO_INDEX_FILE]
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, '../tests/web/package.json'));
const puppeteer = require('puppeteer-core');
const { serve } = await import(path.join(here, '../tests/web/static-server.mjs'));

const [webDir, container, indexFile] = process.argv.slice(2);
const dataDir = path.dirname(path.resolve(indexFile));
const server = await serve({ '/web/': path.resolve(webDir), '/data/': dataDir });
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--headless=new', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
  protocolTimeout: 0,   // a play-through on a slow machine takes minutes
});
const base = `http://127.0.0.1:${server.port}`;
const index = `/data/${path.basename(indexFile)}`;

// 1. Decoding alone: every frame of every piece, for the tiles of the view, as fast as it goes.
const page = await browser.newPage();
await page.goto(`${base}/web/index.html`);
const decode = await page.evaluate(async (indexUrl) => {
  const { parseIndex, parsePiece, pieceName, avcCodecString } = await import('./cdn-format.js');
  const { tilesForView } = await import('./geometry.js');
  const get = async (url) => new Uint8Array(await (await fetch(url)).arrayBuffer());
  const { header, batches } = parseIndex(await get(indexUrl));
  const suffix = indexUrl.slice(indexUrl.lastIndexOf('.') + 1);
  const folder = indexUrl.slice(0, indexUrl.lastIndexOf('.')) + '/';
  const pieces = [];
  for (let b = 0; b < batches.length; ++b) pieces.push(parsePiece(await get(folder + pieceName(header, b, suffix)), header, batches[b], b));
  const wanted = [...tilesForView({ yaw: 0, pitch: 0, fov: 90, width: 1280, height: 720 }, header.iFaceTiles, header.iTileBorder)];
  let outputs = 0;
  const start = performance.now();
  for (const p of pieces) {
    const decoders = wanted.map((t) => {
      const d = new VideoDecoder({ output: (f) => { ++outputs; f.close(); }, error: (e) => { throw e; } });
      d.configure({ codec: avcCodecString(p.packet(t, 0)), codedWidth: 256, codedHeight: 256 * (header.iStereo + 1), optimizeForLatency: true });
      return d;
    });
    for (let f = 0; f < p.frames; ++f)
      wanted.forEach((t, i) => decoders[i].decode(new EncodedVideoChunk({ type: p.isSegmentStart(t, f) ? 'key' : 'delta', timestamp: f, data: p.packet(t, f) })));
    await Promise.all(decoders.map((d) => d.flush()));
    decoders.forEach((d) => d.close());
  }
  const seconds = (performance.now() - start) / 1000;
  const frames = pieces.reduce((n, p) => n + p.frames, 0);
  return { N: header.iFaceTiles, tiles: wanted.length, of: 6 * header.iFaceTiles ** 2, frames, outputs, seconds,
    fps: header.iFrameRateNum / header.iFrameRateDen };
}, index);
await page.close();

// 2. Playing through in the player, as a viewer sees it: frames shown per second (the clock
// holds when pictures are late, so this is the rate the page reaches, at most the video's), the
// milliseconds spent placing tiles and drawing per frame shown, and what was fetched.
async function playThrough(indexUrl, query) {
  const player = await browser.newPage();
  await player.goto(`${base}/web/index.html?index=${indexUrl}&yaw=0&pitch=0&fov=90&${query}`);
  await player.waitForFunction(() => window.omvPlayer && window.omvPlayer.shownFrame >= 0 && window.omvPlayer.pendingFrame === null,
    { timeout: 600000, polling: 100 });
  const result = await player.evaluate(async () => {
    const p = window.omvPlayer;
    const before = { ...p.stats };
    const start = performance.now();
    p.play();
    let held = 0, last = performance.now();
    while (!p.ended) {
      await new Promise((r) => setTimeout(r, 50));
      const now = performance.now();
      if (p.buffering) held += now - last;
      last = now;
    }
    const seconds = (performance.now() - start) / 1000;
    const shown = p.stats.framesShown - before.framesShown;
    return { seconds, shown, dropped: p.stats.framesDropped, held: held / 1000, frames: p.frameCount, tiles: p.wanted.size,
      placeMs: ((p.stats.composeMs || 0) - (before.composeMs || 0)) / Math.max(shown, 1),
      drawMs: ((p.stats.drawMs || 0) - (before.drawMs || 0)) / Math.max(shown, 1),
      bytesFetched: p.stats.bytesFetched, fps: p.fps, messages: p.messages };
  });
  await player.close();
  return result;
}

const runs = [['1280x720, 90-degree view', index, 'size=1280x720'], ['640x360, 90-degree view', index, 'size=640x360']];
const stereoIndex = process.argv[5];
let stereoServer = null;
if (stereoIndex) {
  stereoServer = await serve({ '/web/': path.resolve(webDir), '/data/': path.dirname(path.resolve(stereoIndex)) });
  runs.push(['both eyes, 2 x 640x720, 90-degree view', `http://127.0.0.1:${stereoServer.port}/data/${path.basename(stereoIndex)}`, 'size=1280x720&stereo=sbs']);
}
const played = [];
for (const [what, indexUrl, query] of runs) played.push([what, await playThrough(indexUrl, query)]);
await browser.close();
await server.close();
if (stereoServer) await stereoServer.close();

const duration = decode.frames / decode.fps;
const containerBytes = fs.statSync(container).size;
const pieceBytes = fs.readdirSync(indexFile.replace(/\.[^.]+$/, '')).reduce((n, f) => n + fs.statSync(path.join(indexFile.replace(/\.[^.]+$/, ''), f)).size, 0);
console.log(`N = ${decode.N}, 90-degree view at 1280x720: ${decode.tiles} of ${decode.of} tiles`);
console.log(`decoding: ${(decode.frames / decode.seconds).toFixed(1)} view frames/s (${(decode.outputs / decode.seconds).toFixed(0)} tile frames/s), ` +
  `${decode.frames} frames in ${decode.seconds.toFixed(2)} s; the video runs at ${decode.fps.toFixed(2)} frames/s`);
for (const [what, play] of played) {
  console.log(`playing ${what}: ${(play.shown / play.seconds).toFixed(1)} frames/s shown (${play.shown} of ${play.frames} in ` +
    `${play.seconds.toFixed(2)} s, ${play.dropped} dropped, clock held ${play.held.toFixed(2)} s; video ${play.fps.toFixed(2)} frames/s), ` +
    `${play.tiles} tiles in view, placing ${play.placeMs.toFixed(1)} ms and drawing ${play.drawMs.toFixed(1)} ms per frame shown` +
    (play.messages.length ? `; messages: ${play.messages.join(' | ')}` : ''));
}
const first = played[0][1];
console.log(`fetched: ${(first.bytesFetched / duration / 1e6 * 8).toFixed(2)} Mbit per second of video; ` +
  `the container: ${(containerBytes / duration / 1e6 * 8).toFixed(2)} Mbit/s, all pieces: ${(pieceBytes / duration / 1e6 * 8).toFixed(2)} Mbit/s ` +
  `(the view's tiles take ${(100 * first.bytesFetched / pieceBytes).toFixed(0)} % of the pieces)`);
