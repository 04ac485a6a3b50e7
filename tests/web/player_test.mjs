// The web player in a real browser (Debian's chromium, headless, WebGL2 through SwiftShader),
// on CDN files cut from a container that the tool makes here: 12 frames of a 5760 x 2880 clip
// at 10 per second, 5 tiles per face edge, stereo sound and one subtitle from 0.3 s to 0.6 s;
// and 3 frames of a stereo clip at 4 tiles per face edge.
// Run by CTest (label "web") as: node --test player_test.mjs, with CONVERTOMV_TOOL, WEB_DIR,
// MAPPING_CACHE and SCRATCH_DIR in the environment.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { serve } from './static-server.mjs';
import { faceToDirection, viewDirection } from '../../web/geometry.js';

const tool = process.env.CONVERTOMV_TOOL;
const webDir = process.env.WEB_DIR;
const cacheDir = process.env.MAPPING_CACHE;
const scratch = process.env.SCRATCH_DIR || fs.mkdtempSync('/tmp/web-player-');
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
const N = 5, FRAMES = 8;
const QUICK_PSNR = 40;

let server, browser, base;

function run(command, args) {
  return execFileSync(command, args, { cwd: scratch, stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 26,
    env: { ...process.env, CONVERTOMV_TIME_SCALE: process.env.CONVERTOMV_TIME_SCALE || '0.02' } }).toString();
}

// The clip: a moving gradient with a grid, a white box and a red box that crosses the middle
// of the picture, so that frames differ and every tile holds detail; 0.8 s of a 440 Hz tone.
function makeFixture() {
  fs.rmSync(scratch, { recursive: true, force: true });
  fs.mkdirSync(scratch, { recursive: true });
  const video = 'gradients=s=5760x2880:c0=0x283048:c1=0x906028:x0=0:y0=0:x1=5760:y1=2880:speed=0.3:rate=10,format=yuv420p,' +
    'drawbox=x=1400:y=1000:w=300:h=200:color=white:t=fill,drawgrid=w=240:h=240:t=6:c=0x80c080';
  run('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', video, '-f', 'lavfi', '-i',
    'sine=frequency=440:sample_rate=48000', '-filter_complex',
    `[0:v]trim=end_frame=${FRAMES}[b];color=c=red:s=400x400:r=10[m];[b][m]overlay=x='2200+n*150':y=1240:shortest=1[v];[1:a]aformat=channel_layouts=stereo,atrim=end=0.8[a]`, '-map', '[v]', '-map', '[a]',
    '-c:a', 'pcm_s16le', '-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '20', 'src.mkv']);
  run(tool, ['convert', 'src.mkv', 'clip.omb', '--faces', String(N), '--work-dir', cacheDir]);
  fs.writeFileSync(path.join(scratch, 'sub.srt'), '1\n00:00:00,300 --> 00:00:00,600\nHello web\n\n');
  run(tool, ['subtitles', 'clip.omb', '--first', 'sub.srt']);
  // Stereo, eyes one above the other: 3 frames, 4 tiles per face edge, a red box in eye 1 only.
  run('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    video.replace(/5760x2880/, '5760x5760').replace(/y1=2880/, 'y1=5760') + ',drawbox=x=4000:y=4000:w=300:h=300:color=red:t=fill',
    '-frames:v', '3', '-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '20', 'stereo.mkv']);
  run(tool, ['convert', 'stereo.mkv', 'stereo.omb', '--faces', '4', '--stereo', '--work-dir', cacheDir]);
  run(tool, ['cdn', 'stereo.omb']);
  const printed = run(tool, ['cdn', 'clip.omb']);
  assert.match(printed, /^watch: .* watch 'clip.omb'$/m, 'convertomv cdn prints the watch command');

  // Damaged copies: a piece cut in half, and an index that names one batch more than exists.
  fs.mkdirSync(path.join(scratch, 'cut'));
  const piece = fs.readFileSync(path.join(scratch, 'clip', 'KALO_A050_00000.zip'));
  fs.copyFileSync(path.join(scratch, 'clip.zip'), path.join(scratch, 'cut.zip'));
  fs.writeFileSync(path.join(scratch, 'cut', 'KALO_A050_00000.zip'), piece.subarray(0, piece.length >> 1));
  const index = fs.readFileSync(path.join(scratch, 'clip.zip'));
  const longer = Buffer.concat([index, Buffer.alloc(8)]);
  longer.writeUInt32LE(2, 136);
  longer.writeUInt32LE(FRAMES, 148);
  longer.writeUInt32LE(FRAMES + 4, 152);
  fs.writeFileSync(path.join(scratch, 'more.zip'), longer);
  fs.mkdirSync(path.join(scratch, 'more'));
  fs.copyFileSync(path.join(scratch, 'clip', 'KALO_A050_00000.zip'), path.join(scratch, 'more', 'KALO_A050_00000.zip'));
}

before(async () => {
  for (const [name, value] of Object.entries({ CONVERTOMV_TOOL: tool, WEB_DIR: webDir, MAPPING_CACHE: cacheDir }))
    assert.ok(value, `${name} is not set`);
  assert.ok(fs.existsSync(chromium), `${chromium} is missing: scripts/setup.sh installs Debian's chromium`);
  makeFixture();
  server = await serve({ '/web/': webDir, '/data/': scratch });
  base = `http://127.0.0.1:${server.port}`;
  browser = await puppeteer.launch({
    executablePath: chromium,
    args: ['--headless=new', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--no-sandbox',
      '--autoplay-policy=no-user-gesture-required', '--disable-gpu-sandbox'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

async function open(query) {
  const page = await browser.newPage();
  const errors = [], failed = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
  page.failed = failed;
  await page.goto(`${base}/web/index.html?${query}`);
  await page.waitForFunction(() => window.omvPlayer && (window.omvPlayer.index || window.omvPlayer.messages.length), { timeout: 30000 });
  page.errors = errors;
  return page;
}

// Frame `frame` is on screen (a seek keeps the last picture up until the new one is whole).
const shown = (page, frame) => page.waitForFunction((f) => window.omvPlayer.shownFrame === f && window.omvPlayer.settled(),
  { timeout: 30000 }, frame);

// The canvas as RGBA; with `quick`, drawn again first as while playing (bilinear, straight
// from the tiles' layers).
async function canvasPixels(page, quick = false) {
  return Buffer.from(await page.evaluate((again) => {
    const p = window.omvPlayer;
    if (again) p.renderer.draw(p.view, p.sideBySide && p.eyes === 2, true);
    const px = p.renderer.pixels();
    let text = '';
    for (let i = 0; i < px.length; i += 8192) text += String.fromCharCode(...px.subarray(i, i + 8192));
    return btoa(text);
  }, quick), 'base64');
}

test('frames decode, advance with the clock, and play to the end', async () => {
  const page = await open('index=/data/clip.zip&size=320x180');
  await shown(page, 0);
  const first = await canvasPixels(page);
  await page.evaluate(() => window.omvPlayer.seek(6));
  await shown(page, 6);
  const later = await canvasPixels(page);
  let changed = 0;
  for (let i = 0; i < first.length; i += 4) if (Math.abs(first[i] - later[i]) > 2) ++changed;
  assert.ok(changed > 1000, `frame 6 differs from frame 0 (${changed} pixels changed)`);
  await page.evaluate(() => { window.omvPlayer.seek(0); window.omvPlayer.play(); });
  await page.waitForFunction(() => window.omvPlayer.ended, { timeout: 30000 });
  const s = await page.evaluate(() => ({ ...window.omvPlayer.stats, frame: window.omvPlayer.shownFrame, messages: window.omvPlayer.messages }));
  assert.equal(s.frame, FRAMES - 1);
  // Playing shows frames as the clock reaches them (a busy machine may drop some).
  assert.ok(s.framesShown >= 2 + 3, `frames were shown while playing (${s.framesShown})`);
  assert.deepEqual(s.messages, []);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.failed, [], 'no request fails (not even a favicon)');
  const shownControls = await page.evaluate(() => ({ sbs: !document.getElementById('sbs').hidden, hint: !document.getElementById('hint').hidden,
    headset: !document.getElementById('xr').hidden }));
  assert.deepEqual(shownControls, { sbs: false, hint: false, headset: false },
    'a mono container has no side-by-side button; the folder hint is gone; no headset, no headset button');
  await page.close();
});

// Tile t's centre direction.
function tileCentre(t) {
  const face = Math.floor(t / (N * N)), row = Math.floor((t % (N * N)) / N), column = t % N;
  const d = faceToDirection(face, (column + 0.5) / N, (row + 0.5) / N);
  const len = Math.hypot(...d);
  return d.map((v) => v / len);
}

test('only the tiles the view sees are decoded', async () => {
  const page = await open('index=/data/clip.zip&size=320x180&yaw=0&pitch=0&fov=90');
  await shown(page, 0);
  const views = [{ yaw: 0, pitch: 0, fov: 90 }, { yaw: 30, pitch: 90, fov: 40 }];
  const counts = [];
  for (const view of views) {
    await page.evaluate((v) => { window.omvPlayer.setView(v); window.omvPlayer.seek(2); }, view);
    await shown(page, 2);
    const state = await page.evaluate(() => ({ tiles: [...window.omvPlayer.tiles.keys()], decoded: window.omvPlayer.stats.framesDecoded }));
    counts.push(state.tiles.length);
    // Every decoded tile has its centre near the view (within the view's half diagonal plus
    // a tile's radius and the margin); every tile whose centre lies well inside the view runs.
    const forward = viewDirection({ ...view, width: 320, height: 180 }, 0.5, 0.5);
    const halfDiagonal = Math.atan(Math.tan(view.fov * Math.PI / 360) * Math.hypot(1, 180 / 320));
    const tileRadius = Math.PI / 4 / N * Math.SQRT2 * 1.3;
    for (const t of state.tiles) {
      const angle = Math.acos(Math.min(1, tileCentre(t).reduce((s, v, k) => s + v * forward[k], 0)));
      assert.ok(angle < halfDiagonal * 1.2 + tileRadius, `tile ${t} is ${(angle * 180 / Math.PI).toFixed(1)} degrees off the view`);
    }
    const middle = viewDirection({ ...view, width: 320, height: 180 }, 0.25, 0.5);
    const inner = Math.acos(middle.reduce((sum, v, k) => sum + v * forward[k], 0) / Math.hypot(...middle));
    for (let t = 0; t < 6 * N * N; ++t) {
      const angle = Math.acos(Math.min(1, tileCentre(t).reduce((sum, v, k) => sum + v * forward[k], 0)));
      if (angle < inner) assert.ok(state.tiles.includes(t), `tile ${t} in the middle of the view is not decoded`);
    }
  }
  // A 90-degree view of a 16:9 picture sees its face and parts of the two beside it; a narrow
  // view up sees a handful of tiles of the top face.
  assert.ok(counts[0] >= N * N && counts[0] < 3 * N * N, `tiles for the wide view: ${counts[0]}`);
  assert.ok(counts[1] >= 1 && counts[1] < counts[0] / 2, `tiles for the narrow view: ${counts[1]}`);
  console.log(`tiles decoded: ${counts[0]} for a 90-degree view, ${counts[1]} for a 40-degree view up, of ${6 * N * N}`);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The view's pixels against `convertomv snapshot` of the same frame and view (RGB, 8 bits):
// PSNR in dB and the largest difference. `column` picks one eye of a side-by-side canvas.
function compareWithSnapshot(rgba, canvasWidth, column, container, view, eye = 0) {
  run(tool, ['snapshot', container, 'snap.png', '--frame', String(view.frame), '--yaw', String(view.yaw), '--pitch', String(view.pitch),
    '--fov', String(view.fov), '--size', `${view.w}x${view.h}`, '--eye', String(eye)]);
  const reference = execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-i', path.join(scratch, 'snap.png'), '-f', 'rawvideo',
    '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 26 });
  assert.equal(reference.length, view.w * view.h * 3);
  let squared = 0, worst = 0;
  for (let y = 0; y < view.h; ++y) {
    for (let x = 0; x < view.w; ++x) {
      for (let c = 0; c < 3; ++c) {
        const d = rgba[(y * canvasWidth + column + x) * 4 + c] - reference[(y * view.w + x) * 3 + c];
        squared += d * d;
        worst = Math.max(worst, Math.abs(d));
      }
    }
  }
  return { psnr: 10 * Math.log10(255 * 255 / Math.max(squared / reference.length, 1e-12)), worst };
}

// The decoders are bit-exact, and the shader does the reconstruction's integer untoning; what
// differs is float32 against double in the geometry and filter (a 16-bit sample may round the
// other way) and the RGB conversion (swscale's fixed point against the shader's). Measured:
// 73-83 dB with no pixel off by more than 2. A misplaced or turned tile, levels not undone, an
// eye upside down or a face taken from the wrong side cost whole tiles and fall below 40 dB;
// even a uniform off-by-one in every sample (48 dB) fails the bound.
function expectMatch({ psnr, worst }, what) {
  console.log(`${what} against snapshot: PSNR ${psnr.toFixed(1)} dB, largest difference ${worst}`);
  assert.ok(psnr > 50, `${what}: PSNR ${psnr.toFixed(1)} dB`);
  assert.ok(worst <= 8, `${what}: a pixel differs by ${worst}`);
}

// The picture drawn while playing filters bilinearly and takes the levels at each pixel rather
// than at each face texel: close to the still one, not equal.
function expectClose({ psnr, worst }, what) {
  console.log(`${what} (as while playing) against snapshot: PSNR ${psnr.toFixed(1)} dB, largest difference ${worst}`);
  assert.ok(psnr > QUICK_PSNR, `${what} as while playing: PSNR ${psnr.toFixed(1)} dB`);
}

test('a view matches convertomv snapshot of the same frame and view', async () => {
  const view = { frame: 5, yaw: 45, pitch: 40, fov: 100, w: 640, h: 360 };
  const page = await open(`index=/data/clip.zip&size=${view.w}x${view.h}&frame=${view.frame}&yaw=${view.yaw}&pitch=${view.pitch}&fov=${view.fov}`);
  await shown(page, view.frame);
  expectMatch(compareWithSnapshot(await canvasPixels(page), view.w, 0, 'clip.omb', view), 'mono view');
  expectClose(compareWithSnapshot(await canvasPixels(page, true), view.w, 0, 'clip.omb', view), 'mono view');
  await page.close();
});

test('a stereo container shows its left eye, or both eyes side by side', async () => {
  const view = { frame: 1, yaw: 60, pitch: -20, fov: 100, w: 640, h: 360 };
  const query = `index=/data/stereo.zip&frame=${view.frame}&yaw=${view.yaw}&pitch=${view.pitch}&fov=${view.fov}`;
  const left = await open(`${query}&size=${view.w}x${view.h}`);
  await shown(left, view.frame);
  expectMatch(compareWithSnapshot(await canvasPixels(left), view.w, 0, 'stereo.omb', view, 0), 'left eye');
  assert.equal(await left.evaluate(() => document.getElementById('sbs').hidden), false, 'a stereo container offers both eyes');
  await left.close();
  const both = await open(`${query}&size=${2 * view.w}x${view.h}&stereo=sbs`);
  await shown(both, view.frame);
  const rgba = await canvasPixels(both);
  expectMatch(compareWithSnapshot(rgba, 2 * view.w, 0, 'stereo.omb', view, 0), 'side by side, left');
  expectMatch(compareWithSnapshot(rgba, 2 * view.w, view.w, 'stereo.omb', view, 1), 'side by side, right');
  const quick = await canvasPixels(both, true);
  expectClose(compareWithSnapshot(quick, 2 * view.w, 0, 'stereo.omb', view, 0), 'side by side, left');
  expectClose(compareWithSnapshot(quick, 2 * view.w, view.w, 'stereo.omb', view, 1), 'side by side, right');
  assert.deepEqual(both.errors, []);
  await both.close();
});

test('sound and the subtitle come at their times', async () => {
  const page = await open('index=/data/clip.zip&size=320x180');
  await shown(page, 0);
  // Paused at a frame, the subtitle of that time shows (0.3 s to 0.6 s).
  for (const [frame, text] of [[2, ''], [4, 'Hello web'], [6, ''], [3, 'Hello web']]) {
    await page.evaluate((f) => window.omvPlayer.seek(f), frame);
    await shown(page, frame);
    await page.waitForFunction((f) => Math.abs(window.omvPlayer.subtitleTime - f / 10) < 1e-9, {}, frame);
    assert.equal(await page.evaluate(() => (document.getElementById('subtitle').hidden ? '' : document.getElementById('subtitle').textContent)),
      text, `subtitle at frame ${frame}`);
  }
  await page.evaluate(() => window.omvPlayer.seek(0));
  await shown(page, 0);
  await page.waitForFunction(() => window.omvPlayer.subtitleTime === 0 && window.omvPlayer.subtitle === '');
  await page.evaluate(() => { window.omvPlayer.subtitleLog = []; });
  await page.evaluate(() => window.omvPlayer.play());
  const levels = [];
  for (;;) {
    const s = await page.evaluate(() => ({ t: window.omvPlayer.mediaTime(), level: window.omvPlayer.soundLevel(), ended: window.omvPlayer.ended }));
    levels.push(s);
    if (s.ended || levels.length > 2000) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  const { log, starts } = await page.evaluate(() => ({ log: window.omvPlayer.subtitleLog, starts: window.omvPlayer.soundStarts }));
  assert.ok(levels[levels.length - 1].ended, 'playback ends');
  // Playing, every change of the subtitle agrees with the clock at that moment (how soon after
  // 0.3 s it comes depends on how busy the machine keeps the page, so no bound is set on that).
  for (const entry of log) {
    if (entry.text) assert.ok(entry.t >= 0.3 && entry.t < 0.6, `the subtitle appeared at ${entry.t.toFixed(3)} s`);
    else assert.ok(entry.t >= 0.6, `the subtitle went at ${entry.t.toFixed(3)} s`);
  }
  assert.ok(levels.some((s) => !s.ended && s.level > 0.01), 'the tone is heard while playing');
  assert.ok(starts && starts.length >= 1 && starts[0].media === 0, 'the sound of the first piece starts at 0 s');
  await page.close();
});

test('a damaged or missing piece gives a message and the page goes on', async () => {
  const cut = await open('index=/data/cut.zip&size=320x180');
  await cut.waitForFunction(() => window.omvPlayer.messages.length > 0, { timeout: 30000 });
  const text = await cut.evaluate(() => document.getElementById('messages').textContent);
  assert.match(text, /KALO_A050_00000\.zip is damaged.*cut short/);
  // Still running: a new view is drawn, and playing ends instead of hanging.
  await cut.evaluate(() => { window.omvPlayer.setView({ yaw: 90 }); window.omvPlayer.play(); });
  await cut.waitForFunction(() => !window.omvPlayer.dirty && window.omvPlayer.view.yaw === 90, { timeout: 10000 });
  assert.deepEqual(cut.errors, []);
  await cut.close();

  const more = await open('index=/data/more.zip&size=320x180&autoplay=1');
  await more.waitForFunction(() => window.omvPlayer.messages.length > 0, { timeout: 30000 });
  assert.match(await more.evaluate(() => document.getElementById('messages').textContent), /KALO_A050_00001\.zip is missing \(HTTP 404\)/);
  await more.waitForFunction(() => window.omvPlayer.ended, { timeout: 30000 });
  assert.equal(await more.evaluate(() => window.omvPlayer.shownFrame), FRAMES - 1);
  assert.deepEqual(more.errors, []);
  await more.close();

  const container = await open('index=/data/clip.omb');
  await container.waitForFunction(() => window.omvPlayer.messages.length > 0, { timeout: 30000 });
  assert.match(await container.evaluate(() => window.omvPlayer.messages.join('\n')), /^this is a container, not an index/);
  await container.close();
});

// Tiles of the picture shown that have no picture yet, and the tiles in view.
const holes = (page) => page.evaluate(() => {
  const p = window.omvPlayer;
  return { missing: [...p.wanted].filter((t) => p.placed.get(t) !== p.shownFrame), wanted: p.wanted.size, stat: p.stats.tilesMissing };
});

test('paused, a turn of the view fills every newly visible tile with the frame shown', async () => {
  const view = { frame: 5, yaw: 90, pitch: 0, fov: 90, w: 640, h: 360 };
  const page = await open(`index=/data/clip.zip&size=${view.w}x${view.h}&frame=${view.frame}&yaw=0&pitch=0&fov=90`);
  await shown(page, view.frame);
  // Tiles come out of the decoders slowly, so that the placeholder and the count are seen.
  await page.evaluate((v) => { window.omvPlayer.slowDecodeMs = 5; window.omvPlayer.setView({ yaw: v.yaw }); }, view);
  const during = await holes(page);
  assert.ok(during.missing.length > 0, 'the turn brings tiles that are not decoded yet');
  await page.waitForFunction(() => window.omvPlayer.tilesMissing() === 0 && window.omvPlayer.settled(), { timeout: 30000 });
  const after = await holes(page);
  assert.deepEqual(after.missing, []);
  assert.equal(await page.evaluate(() => window.omvPlayer.shownFrame), view.frame, 'the picture stays at the frame shown');
  await page.waitForFunction(() => window.omvPlayer.stats.tilesMissing === 0 && /missing 0,/.test(document.getElementById('stats').textContent));
  expectMatch(compareWithSnapshot(await canvasPixels(page), view.w, 0, 'clip.omb', view), 'view turned while paused');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('one clock: with a slow decoder the clock holds at the picture, sound and subtitles with it', async () => {
  const page = await open('index=/data/clip.zip&size=320x180');
  await shown(page, 0);
  await page.evaluate(() => { window.omvPlayer.slowDecodeMs = 6; window.omvPlayer.play(); });
  const samples = [];
  for (let i = 0; i < 3000; ++i) {
    const s = await page.evaluate(() => {
      const p = window.omvPlayer;
      return { clock: p.mediaTime(), frame: p.shownFrame, clockFrame: p.clockFrame, ended: p.ended, buffering: p.buffering,
        sounding: p.audioNodes.length, subtitle: document.getElementById('subtitle').hidden ? '' : document.getElementById('subtitle').textContent };
    });
    samples.push(s);
    if (s.ended) break;
    await new Promise((r) => setTimeout(r, 15));
  }
  assert.ok(samples[samples.length - 1].ended, 'playback ends');
  for (const s of samples) {
    // Never more than a frame ahead of the picture (the first frame is up from the start).
    assert.ok(s.clock <= (s.frame + 1) / 10 + 1e-9, `the clock at ${s.clock.toFixed(3)} s ran ahead of frame ${s.frame}`);
    const cue = s.frame >= 3 && s.frame <= 5 ? 'Hello web' : '';
    if (!s.ended) assert.equal(s.subtitle, cue, `the subtitle at frame ${s.frame}`);
    if (s.buffering) assert.equal(s.sounding, 0, 'the sound stops while the clock holds');
  }
  assert.ok(samples.some((s) => s.buffering), 'the clock held for the slow decoder');
  const stats = await page.evaluate(() => window.omvPlayer.stats);
  assert.equal(stats.framesDropped, 0, 'no frame is dropped when the clock waits for the pictures');
  assert.equal(await page.evaluate(() => window.omvPlayer.shownFrame), FRAMES - 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('pause freezes the picture at once, and frame steps add up', async () => {
  const page = await open('index=/data/clip.zip&size=320x180');
  await shown(page, 0);
  await page.evaluate(() => { window.omvPlayer.slowDecodeMs = 2; window.omvPlayer.play(); });
  await page.waitForFunction(() => window.omvPlayer.shownFrame >= 1, { timeout: 30000 });
  const paused = await page.evaluate(() => { window.omvPlayer.pause(); return { frame: window.omvPlayer.shownFrame, clock: window.omvPlayer.mediaTime() }; });
  await new Promise((r) => setTimeout(r, 1500));
  const later = await page.evaluate(() => ({ frame: window.omvPlayer.shownFrame, clock: window.omvPlayer.mediaTime(), playing: window.omvPlayer.playing }));
  assert.deepEqual(later, { ...paused, playing: false }, 'nothing moves after the pause');
  assert.equal(await page.evaluate(() => document.getElementById('play').textContent), 'Play');
  // Two quick steps on go two frames, not one.
  await page.evaluate(() => { window.omvPlayer.slowDecodeMs = 0; });
  await page.keyboard.press('.');
  await page.keyboard.press('.');
  await shown(page, paused.frame + 2);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await page.evaluate(() => window.omvPlayer.shownFrame), paused.frame + 2);
  // The time bar: dragged to frame 6, the picture follows and the time reads in seconds.
  await page.evaluate(() => {
    const bar = document.getElementById('timebar');
    bar.value = '6';
    bar.dispatchEvent(new Event('input'));
    bar.dispatchEvent(new Event('change'));
  });
  await shown(page, 6);
  assert.equal(await page.evaluate(() => document.getElementById('time').textContent), `0.60 / ${(FRAMES / 10).toFixed(2)} s`);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// `convertomv watch` serves the player, the index and the pieces, and nothing else.
test('the controls: full screen, volume and mute, key help; a headset button only with a headset', async () => {
  for (const headset of [true, false]) {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    // The browser's answer about a headset, as WebXR gives it.
    await page.evaluateOnNewDocument((yes) => {
      Object.defineProperty(navigator, 'xr', { configurable: true,
        value: { isSessionSupported: async (mode) => yes && mode === 'immersive-vr', requestSession: async () => { throw new Error('no'); } } });
    }, headset);
    await page.goto(`${base}/web/index.html?index=/data/clip.zip&size=320x180`);
    await shown(page, 0);
    await page.waitForFunction((yes) => document.getElementById('xr').hidden === !yes, { timeout: 10000 }, headset);
    if (headset) { await page.close(); continue; }

    const state = () => page.evaluate(() => ({ muted: window.omvPlayer.muted, volume: window.omvPlayer.volume,
      mute: document.getElementById('mute').textContent, help: !document.getElementById('help').hidden,
      fullscreen: document.fullscreenElement ? document.fullscreenElement.id : null }));
    const gain = (value) => page.waitForFunction((v) => Math.abs(window.omvPlayer.output.gain.value - v) < 0.02, { timeout: 10000 }, value);
    await page.click('#mute');
    assert.deepEqual(await state(), { muted: true, volume: 1, mute: 'Unmute', help: false, fullscreen: null });
    await gain(0);
    await page.keyboard.press('m');
    await page.$eval('#volume', (bar) => { bar.value = '0.3'; bar.dispatchEvent(new Event('input')); });
    assert.deepEqual(await state(), { muted: false, volume: 0.3, mute: 'Mute', help: false, fullscreen: null });
    await gain(0.3);

    await page.keyboard.press('?');
    assert.equal((await state()).help, true, '? shows the keys');
    await page.keyboard.press('Escape');
    assert.equal((await state()).help, false, 'Esc hides them');
    await page.click('#helpbutton');
    assert.equal((await state()).help, true);
    await page.click('#help');
    assert.equal((await state()).help, false, 'a click on the help hides it');

    await page.click('#fullscreen');
    await page.waitForFunction(() => document.fullscreenElement && document.fullscreenElement.id === 'stage', { timeout: 10000 });
    await page.keyboard.press('f');
    await page.waitForFunction(() => !document.fullscreenElement, { timeout: 10000 });
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('convertomv watch serves byte ranges, only its files, GET and HEAD only', async () => {
  const { spawn } = await import('node:child_process');
  const http = await import('node:http');
  const watch = spawn(tool, ['watch', 'clip.omb', '--port', '0'], { cwd: scratch, stdio: ['ignore', 'pipe', 'pipe'] });
  try {
    const url = await new Promise((resolve, reject) => {
      let out = '';
      watch.stdout.on('data', (d) => { out += d; const m = /^open: (http:\/\/127\.0\.0\.1:\d+\/\S+)$/m.exec(out); if (m) resolve(m[1]); });
      watch.on('exit', (code) => reject(new Error(`watch ended (${code}): ${out}`)));
    });
    const origin = new URL(url).origin;
    const request = (method, pathname, headers = {}) => new Promise((resolve, reject) => {
      const req = http.request(`${origin}/`, { method, path: pathname, headers }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      });
      req.on('error', reject);
      req.end();
    });
    const pieceName = 'KALO_A050_00000.zip';
    const piece = fs.readFileSync(path.join(scratch, 'clip', pieceName));
    const part = await request('GET', `/clip/${pieceName}`, { Range: 'bytes=1000-1999' });
    assert.equal(part.status, 206);
    assert.equal(part.headers['content-range'], `bytes 1000-1999/${piece.length}`);
    assert.deepEqual(part.body, piece.subarray(1000, 2000));
    const tail = await request('GET', `/clip/${pieceName}`, { Range: `bytes=${piece.length - 10}-${piece.length + 500}` });
    assert.equal(tail.status, 206, 'a range past the end is cut at the end');
    assert.deepEqual(tail.body, piece.subarray(piece.length - 10));
    assert.equal((await request('GET', `/clip/${pieceName}`, { Range: `bytes=${piece.length}-` })).status, 416);
    assert.equal((await request('HEAD', '/clip.zip')).status, 200);
    for (const outside of ['/clip.omb', '/src.mkv', '/clip/', '/player/', '/player/../clip.omb', '/%2e%2e/clip.omb', '/clip/../clip.omb',
      '/player/.copied', '//etc/passwd'])
      assert.equal((await request('GET', outside)).status, 404, `${outside} is not served`);
    for (const method of ['POST', 'PUT', 'DELETE', 'OPTIONS', 'PATCH'])
      assert.equal((await request(method, '/clip.zip')).status, 405, `${method} is refused`);

    // Through it the player fetches only what a 90-degree view needs.
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(`${url}&size=1280x720&yaw=0&pitch=0&fov=90&autoplay=1`);
    await page.waitForFunction(() => window.omvPlayer && window.omvPlayer.ended, { timeout: 60000 });
    const fetched = await page.evaluate(() => window.omvPlayer.stats.bytesFetched);
    const all = fs.readdirSync(path.join(scratch, 'clip')).reduce((n, f) => n + fs.statSync(path.join(scratch, 'clip', f)).size, 0);
    console.log(`through watch: ${fetched} bytes fetched of ${all} (${(100 * fetched / all).toFixed(1)} %)`);
    assert.ok(fetched < 0.3 * all, `the player fetched ${(100 * fetched / all).toFixed(1)} % of the pieces`);
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    if (watch.exitCode === null && watch.signalCode === null) {
      const ended = new Promise((resolve) => watch.on('exit', (code, signal) => resolve({ code, signal })));
      watch.kill('SIGINT');
      assert.deepEqual(await ended, { code: 0, signal: null }, 'Ctrl+C ends watch cleanly');
    }
  }
});
