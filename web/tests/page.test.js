// SPDX-License-Identifier: MIT
// The converter page in a real headless Chromium: pictures go in through
// its file input, options through its controls, and its downloads are
// compared byte for byte with `wbmp encode` of the same picture.
//
// Environment: WBMP_PAGE (the built page folder), WBMP_TOOL (the wbmp
// program), WBMP_ARTEFACTS (where screenshots go), WBMP_CORPUS (the WBMP
// corpus folder); the browser is `chromium` on PATH unless WBMP_CHROMIUM
// names one.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');
const { encodePng, decodePng } = require('./png.js');

const pageDir = path.resolve(process.env.WBMP_PAGE || 'build/web/page');
const tool = path.resolve(process.env.WBMP_TOOL || 'build/main/bin/wbmp');
const artefacts = path.resolve(process.env.WBMP_ARTEFACTS || 'build/web/artefacts');
const corpus = path.resolve(process.env.WBMP_CORPUS || path.join(__dirname, '../../tests/corpus/wbmp'));

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'wbmp-page-'));
const downloads = path.join(work, 'downloads');
let server;
let origin;
let browser;
let page;
let session;
const requests = [];
const pageErrors = [];

// ---- the browser and the server --------------------------------------

function findChromium() {
  if (process.env.WBMP_CHROMIUM) return process.env.WBMP_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  return null;
}

const MIME = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };

// The page's folder on 127.0.0.1, as any static host serves it.
function serve() {
  return new Promise((resolve) => {
    const s = http.createServer((request, response) => {
      const name = decodeURIComponent(new URL(request.url, 'http://x').pathname);
      const file = path.join(pageDir, name === '/' ? 'index.html' : name);
      if (!file.startsWith(pageDir + path.sep) || !fs.existsSync(file)) {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, { 'Content-Type': MIME[path.extname(file)] || 'application/octet-stream' });
      response.end(fs.readFileSync(file));
    });
    s.listen(0, '127.0.0.1', () => resolve(s));
  });
}

async function openPage(url) {
  const p = await browser.newPage();
  await p.setViewport({ width: 1280, height: 1000, deviceScaleFactor: 1 });
  p.on('request', (r) => requests.push(r.url()));
  p.on('pageerror', (e) => pageErrors.push(String(e).slice(0, 300)));
  p.on('console', (m) => {
    if (m.type() === 'error') pageErrors.push(m.text().slice(0, 300));
  });
  await p.goto(url);
  await p.waitForFunction(() => window.wbmpPage && window.wbmpPage.ready, { timeout: 20000 });
  return p;
}

const chromium = findChromium();

before(async () => {
  if (!chromium) return;
  fs.mkdirSync(downloads, { recursive: true });
  fs.mkdirSync(artefacts, { recursive: true });
  server = await serve();
  origin = `http://127.0.0.1:${server.address().port}`;
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${path.join(work, 'profile')}`];
  // Chromium's sandbox refuses to start as root; users are not root.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: chromium, headless: true, args });
  session = await browser.target().createCDPSession();
  await session.send('Browser.setDownloadBehavior',
    { behavior: 'allowAndName', downloadPath: downloads, eventsEnabled: true });
  page = await openPage(origin + '/index.html');
}, { timeout: 60000 });

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  fs.rmSync(work, { recursive: true, force: true });
}, { timeout: 60000 });

// Each test ends within two minutes, whatever the browser does.
const options = { skip: chromium ? false : 'no chromium on PATH (set WBMP_CHROMIUM)', timeout: 120000 };

// ---- pictures ----------------------------------------------------------

// A grey picture with smooth ramps, circles and fine detail, as a photo
// already brought to the display's size would be.
function greyPicture(width, height) {
  const pixels = new Uint8Array(width * height);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const ramp = (x / (width - 1)) * 255;
      const ring = 127 + 127 * Math.sin(Math.hypot(x - width * 0.7, y - height * 0.5) / 6);
      const stripe = (x >> 2) % 2 ? 40 : 215;
      const v = y < height / 3 ? ramp : y < (2 * height) / 3 ? ring : (ramp + stripe) / 2;
      pixels[y * width + x] = Math.max(0, Math.min(255, Math.round(v)));
    }
  }
  return pixels;
}

// A shaded ball on a checked floor under a sky: what the README shows.
function ballPicture(width, height) {
  const pixels = new Uint8Array(width * height);
  const cx = width * 0.62;
  const cy = height * 0.48;
  const r = height * 0.38;
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      let v;
      const dx = (x - cx) / r;
      const dy = (y - cy) / r;
      if (dx * dx + dy * dy <= 1) {
        const dz = Math.sqrt(1 - dx * dx - dy * dy);
        v = 20 + 235 * Math.max(0, -0.5 * dx - 0.6 * dy + 0.62 * dz);
      } else if (y > height * 0.7) {
        const depth = (y - height * 0.7) / (height * 0.3);
        const check = (Math.floor(((x - width / 2) / (1 + 3 * depth)) / 12) + Math.floor(depth * 6)) % 2;
        v = check ? 200 - 60 * depth : 70 + 40 * depth;
      } else {
        v = 235 - (y / height) * 120 + 15 * Math.sin(x / 17);
      }
      pixels[y * width + x] = Math.max(0, Math.min(255, Math.round(v)));
    }
  }
  return pixels;
}

function colourPicture(width, height) {
  const pixels = new Uint8Array(width * height * 3);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const i = 3 * (y * width + x);
      pixels[i] = (x * 255) / (width - 1);
      pixels[i + 1] = (y * 255) / (height - 1);
      pixels[i + 2] = 128 + 127 * Math.sin((x + y) / 9);
    }
  }
  return pixels;
}

function writeFile(name, bytes) {
  const file = path.join(work, name);
  fs.writeFileSync(file, bytes);
  return file;
}

// ---- the page's controls -------------------------------------------------

async function upload(file) {
  const before = await page.evaluate(() => window.wbmpPage.opened || 0);
  const input = await page.$('#file');
  await input.uploadFile(file);
  await page.waitForFunction((n) => (window.wbmpPage.opened || 0) > n && document.querySelector('#source'), {},
    before);
  // Opened, then read and converted (or refused).
  await page.waitForFunction((name) => document.querySelector('#source').textContent.startsWith(name) ||
    document.querySelector('#error').textContent.startsWith(name), {}, path.basename(file));
}

// Types over what a field holds, as a user does after selecting it.
async function typeInto(selector, text) {
  await page.$eval(selector, (e) => {
    e.focus();
    e.select();
  });
  await page.keyboard.type(text);
}

async function setOptions(o) {
  await page.select('#preset', o.preset ?? '3');
  await page.click(o.fill ? '#fill' : '#fit');
  await page.select('#rotate', String(o.rotate ?? 0));
  for (const box of ['mirror', 'invert', 'serpentine']) {
    const checked = await page.$eval('#' + box, (e) => e.checked);
    if (checked !== Boolean(o[box])) await page.$eval('#' + box, (e) => e.click());
  }
  await page.select('#dither', o.dither ?? 'none');
  const threshold = o.threshold ?? 'default';
  await page.select('#threshold-mode', typeof threshold === 'number' ? 'level' : threshold);
  if (typeof threshold === 'number') {
    await typeInto('#threshold-value', String(threshold));
  }
}

// Clicks Download for a format and layout; the file's suggested name and bytes.
async function download(format, layout) {
  await page.select('#format', format);
  if (layout) await page.select('#layout', layout);
  const begun = new Promise((resolve) => session.once('Browser.downloadWillBegin', resolve));
  const done = new Promise((resolve) => {
    const listen = (e) => {
      if (e.state === 'completed' || e.state === 'canceled') {
        session.off('Browser.downloadProgress', listen);
        resolve(e);
      }
    };
    session.on('Browser.downloadProgress', listen);
  });
  await page.click('#download');
  const { guid, suggestedFilename } = await begun;
  const end = await done;
  assert.equal(end.state, 'completed', `the download of ${suggestedFilename} did not complete`);
  const file = path.join(downloads, guid);
  const bytes = fs.readFileSync(file);
  fs.rmSync(file);
  return { name: suggestedFilename, bytes };
}

// ---- the tool ------------------------------------------------------------

// Every format of `wbmp encode`, by its extension.
const FORMATS = ['wbmp', 'xbm', 'h', 'c', 'escpos', 'pbm', 'png'];

function toolArguments(o) {
  const args = [];
  if (o.dither) args.push('--dither', o.dither);
  if (o.threshold !== undefined && o.threshold !== 'default') args.push('--threshold', String(o.threshold));
  if (o.invert) args.push('--invert');
  if (o.serpentine) args.push('--serpentine');
  return args;
}

// `wbmp encode` of `input` to NAME.EXT in a fresh folder: its bytes.
function encodeWithTool(input, o, format, layout, name) {
  const dir = fs.mkdtempSync(path.join(work, 'tool-'));
  const out = path.join(dir, `${name}.${format}`);
  const args = ['encode', ...toolArguments(o), ...(layout ? ['--c-format', layout] : []), input, out];
  execFileSync(tool, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const bytes = fs.readFileSync(out);
  fs.rmSync(dir, { recursive: true });
  return bytes;
}

// The tool's sentence for a file it refuses, without what it says of its
// --lenient reading, which the page does not offer.
function toolReason(file, stderr) {
  return stderr.trim().split('\n')[0].replace(`wbmp: ${file}: `, '').replace(/; --lenient .*$/, '');
}

// What the page says of a file the tool refuses: the same sentence where
// it is the verdict that every host gives (WbmpCheck.h: damaged rows, a
// size no host holds); for what the tool tells from a file's first bytes
// (a PNG, another WBMP type) the filter's own sentence may stand instead.
function pageMaySay(name, reason) {
  const shared = /^(damaged WBMP file|its header)/.test(reason);
  return shared ? [`${name}: ${reason}`]
    : [`${name}: ${reason}`, `${name}: not a WBMP image, or its header does not fit the file`];
}

// A WBMP file decoded and encoded again by the tool: the file as this
// project's filter writes it.
function rewrittenByTool(file) {
  const pbm = writeFile('rewritten.pbm', execFileSync(tool, ['decode', file, '-']));
  return execFileSync(tool, ['encode', pbm, '-']);
}

// A PBM file's rows: { width, height, rows } with 1 for black.
function readPbm(bytes) {
  const text = bytes.toString('latin1', 0, 64);
  const match = /^P4\s+(\d+)\s+(\d+)\s/.exec(text);
  assert.ok(match, 'not a raw PBM file');
  return { width: Number(match[1]), height: Number(match[2]), rows: bytes.subarray(match[0].length) };
}

function pnmOfPng(bytes) {
  const file = writeFile('decoded.png', bytes);
  return execFileSync('pngtopnm', [file], { stdio: ['ignore', 'pipe', 'ignore'] });
}

const havePngtopnm = spawnSync('pngtopnm', ['--version'], { stdio: 'ignore' }).status === 0;

function dataOf(format) {
  return format === 'png' ? (b) => pnmOfPng(b) : (b) => b;
}

// ---- the tests -----------------------------------------------------------

test('the page loads with its own files alone', options, async () => {
  assert.deepEqual(pageErrors, []);
  const foreign = requests.filter((u) => !u.startsWith(origin + '/') && !u.startsWith('data:') &&
    !u.startsWith('blob:'));
  assert.deepEqual(foreign, [], 'the page asked for something that is not its own');
  const names = await page.$$eval('#dither option', (list) => list.map((o) => o.value));
  assert.ok(names.includes('none') && names.includes('floyd-steinberg'), names.join(' '));
});

// The same grey picture of the display's size, as the page and the tool
// both read it: every output format and C layout, and every dithering.
test('downloads are byte for byte those of wbmp encode', options, async (t) => {
  const width = 296;
  const height = 128;
  const greyFile = writeFile('greys.png', encodePng(width, height, 1, greyPicture(width, height)));
  const colourFile = writeFile('colours.png', encodePng(width, height, 3, colourPicture(width, height)));
  const layouts = await page.$$eval('#layout option', (list) => list.map((o) => o.value));
  const dithers = await page.$$eval('#dither option', (list) => list.map((o) => o.value));
  const cases = [];
  // Every format and C layout, with one dithering.
  for (const format of FORMATS) {
    for (const layout of format === 'h' ? layouts : format === 'c' ? ['gfx'] : [null])
      cases.push({ file: greyFile, format, layout, o: { dither: 'floyd-steinberg' } });
  }
  // Every dithering and the threshold's forms, as WBMP; colour, inverted
  // and serpentine as well.
  for (const dither of dithers) cases.push({ file: greyFile, format: 'wbmp', o: { dither } });
  cases.push({ file: greyFile, format: 'wbmp', o: { dither: 'none', threshold: 90 } });
  cases.push({ file: greyFile, format: 'wbmp', o: { dither: 'atkinson', threshold: 100 } });
  cases.push({ file: colourFile, format: 'wbmp', o: { dither: 'floyd-steinberg', threshold: 170 } });
  cases.push({ file: colourFile, format: 'wbmp', o: { dither: 'none', threshold: 'auto' } });
  cases.push({ file: colourFile, format: 'pbm', o: { dither: 'sierra', threshold: 'auto' } });
  cases.push({ file: greyFile, format: 'xbm', o: { dither: 'floyd-steinberg', invert: true } });
  cases.push({ file: greyFile, format: 'h', layout: 'ssd1306', o: { dither: 'ordered', invert: true } });
  cases.push({ file: greyFile, format: 'wbmp', o: { dither: 'jarvis', serpentine: true } });

  let current = null;
  for (const c of cases) {
    if (current !== c.file) {
      await upload(c.file);
      current = c.file;
    }
    await setOptions(c.o);
    const name = path.basename(c.file, '.png');
    const got = await download(c.format, c.layout);
    const label = `${name}.${c.format} ${c.layout || ''} ${JSON.stringify(c.o)}`;
    assert.equal(got.name, `${name}.${c.format}`, label);
    const expected = encodeWithTool(c.file, c.o, c.format, c.layout, name);
    if (c.format === 'png') {
      if (!havePngtopnm) {
        t.diagnostic('pngtopnm (netpbm) is missing: the PNG download is not compared');
        continue;
      }
      // The page deflates with the browser, the tool with libpng: the same pixels.
      assert.deepEqual(pnmOfPng(got.bytes), pnmOfPng(expected), label);
    } else {
      assert.ok(Buffer.compare(got.bytes, expected) === 0, `${label}: the page's ${got.bytes.length} bytes differ ` +
        `from the tool's ${expected.length}`);
    }
    t.diagnostic(`${c.format === 'png' ? 'same pixels' : 'same bytes'}: ${label} (${got.bytes.length} bytes)`);
  }
});

// The preview, as Chromium paints it: each display pixel a square of the
// colour of its bit.
test('the preview shows the bitmap, one square a pixel', options, async () => {
  const width = 296;
  const height = 128;
  const file = writeFile('ball.png', encodePng(width, height, 1, ballPicture(width, height)));
  await upload(file);
  const o = { dither: 'floyd-steinberg' };
  await setOptions(o);
  const expected = readPbm(encodeWithTool(file, o, 'pbm', null, 'ball'));
  // The whole page, as the README shows it, with a C array chosen.
  await page.select('#format', 'h');
  await page.select('#layout', 'ssd1306');
  await page.waitForFunction(() => document.querySelector('#first-bytes').textContent.length > 0);
  await page.screenshot({ path: path.join(artefacts, 'web-page.png'), fullPage: true });
  const preview = await page.$('#preview');
  const shot = await preview.screenshot({ path: path.join(artefacts, 'preview.png') });
  const scale = Number(await page.$eval('#preview', (c) => c.dataset.scale));
  const image = decodePng(Buffer.from(shot));
  assert.equal(image.width, width * scale);
  assert.equal(image.height, height * scale);
  const rowBytes = Math.ceil(width / 8);
  let wrong = 0;
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const black = (expected.rows[y * rowBytes + (x >> 3)] & (0x80 >> (x & 7))) !== 0;
      // Every screen pixel of the square, not only its middle.
      for (let sy = 0; sy < scale; ++sy) {
        for (let sx = 0; sx < scale; ++sx) {
          const at = 4 * ((y * scale + sy) * image.width + x * scale + sx);
          const value = image.rgba[at];
          if (black ? value > 40 : value < 215) ++wrong;
        }
      }
    }
  }
  assert.equal(wrong, 0, `${wrong} screen pixels of the preview are not their bit's colour`);
});

// A small black and white picture at its own size: each rotation and
// mirror moves its pixels exactly; fit and fill keep or crop the rest.
test('rotation, mirror, fit and fill place the pixels', options, async () => {
  const art = ['#....', '##...', '#.#..'];
  const width = art[0].length;
  const height = art.length;
  const grey = Uint8Array.from(art.join(''), (c) => (c === '#' ? 0 : 255));
  await upload(writeFile('shape.png', encodePng(width, height, 1, grey)));
  const black = (x, y) => art[y][x] === '#';
  const cases = [
    { rotate: 0, mirror: false, at: (x, y) => black(x, y) },
    { rotate: 90, mirror: false, at: (x, y) => black(y, height - 1 - x) },
    { rotate: 180, mirror: false, at: (x, y) => black(width - 1 - x, height - 1 - y) },
    { rotate: 270, mirror: false, at: (x, y) => black(width - 1 - y, x) },
    { rotate: 0, mirror: true, at: (x, y) => black(width - 1 - x, y) },
    { rotate: 90, mirror: true, at: (x, y) => black(y, x) },
  ];
  for (const c of cases) {
    await setOptions({ preset: 'own', rotate: c.rotate, mirror: c.mirror });
    const got = readPbm((await download('pbm')).bytes);
    const turned = c.rotate % 180 !== 0;
    assert.deepEqual([got.width, got.height], turned ? [height, width] : [width, height]);
    const rowBytes = Math.ceil(got.width / 8);
    const rows = [];
    const want = [];
    for (let y = 0; y < got.height; ++y) {
      let line = '';
      let expected = '';
      for (let x = 0; x < got.width; ++x) {
        line += got.rows[y * rowBytes + (x >> 3)] & (0x80 >> (x & 7)) ? '#' : '.';
        expected += c.at(x, y) ? '#' : '.';
      }
      rows.push(line);
      want.push(expected);
    }
    assert.deepEqual(rows, want, `rotate ${c.rotate}, mirror ${c.mirror}`);
  }
  // A black picture of 2:1 on a square display: fit leaves white bands
  // above and below, fill covers it all.
  await upload(writeFile('wide.png', encodePng(40, 20, 1, new Uint8Array(800))));
  for (const fill of [false, true]) {
    await setOptions({ preset: 'custom', fill });
    await typeInto('#width', '16');
    await typeInto('#height', '16');
    const got = readPbm((await download('pbm')).bytes);
    assert.deepEqual([got.width, got.height], [16, 16]);
    const inked = Array.from({ length: 16 }, (_, y) => got.rows[2 * y] === 0xFF && got.rows[2 * y + 1] === 0xFF);
    const expected = Array.from({ length: 16 }, (_, y) => fill || (y >= 4 && y < 12));
    assert.deepEqual(inked, expected, fill ? 'fill' : 'fit');
  }
  // A printer's width: the height follows the picture.
  await setOptions({ preset: '12' });
  assert.match(await page.$eval('#preview-info', (e) => e.textContent), /^384 × 192 pixels/);
});

// The pixels that the orientation pattern outlines as the first byte's,
// with their bits, for layouts whose order is known.
test("the orientation pattern shows the first byte's pixels and bits", options, async () => {
  const expected = {
    wbmp: Array.from({ length: 8 }, (_, i) => ({ x: i, y: 0, bit: 7 - i })),
    pbm: Array.from({ length: 8 }, (_, i) => ({ x: i, y: 0, bit: 7 - i })),
    xbm: Array.from({ length: 8 }, (_, i) => ({ x: i, y: 0, bit: i })),
    'h gfx': Array.from({ length: 8 }, (_, i) => ({ x: i, y: 0, bit: 7 - i })),
    'h xbm': Array.from({ length: 8 }, (_, i) => ({ x: i, y: 0, bit: i })),
    'h ssd1306': Array.from({ length: 8 }, (_, i) => ({ x: 0, y: i, bit: i })),
  };
  const layouts = await page.$$eval('#layout option', (list) => list.map((o) => o.value));
  for (const [key, pixels] of Object.entries(expected)) {
    const [format, layout] = key.split(' ');
    if (layout && !layouts.includes(layout)) continue;
    await page.select('#format', format);
    if (layout) await page.select('#layout', layout);
    const shown = await page.evaluate(() => window.wbmpPage.pattern);
    assert.deepEqual(shown.pixels.sort((a, b) => a.y - b.y || a.x - b.x), pixels, key);
  }
});

test('a WBMP file is read by the filter at its own size, opened, dropped or pasted', options, async () => {
  const file = path.join(corpus, 'ok-saver-100x50.wbmp');
  await upload(file);
  const source = await page.$eval('#source', (e) => e.textContent);
  assert.match(source, /100 × 50 pixels/);
  assert.equal(await page.$eval('#width', (e) => e.value), '100');
  assert.equal(await page.$eval('#height', (e) => e.value), '50');
  const got = await download('pbm');
  const pbm = execFileSync(tool, ['decode', file, '-']);
  assert.ok(Buffer.compare(got.bytes, pbm) === 0, 'the PBM differs from wbmp decode');
  const wbmp = await download('wbmp');
  assert.ok(Buffer.compare(wbmp.bytes, rewrittenByTool(file)) === 0, 'the WBMP differs from the one the tool writes');
  // Dropped on the page instead of opened.
  const opened = await page.evaluate(() => window.wbmpPage.opened);
  await page.evaluate((bytes) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(bytes)], 'dropped.wbmp'));
    document.querySelector('#drop').dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true }));
  }, [...fs.readFileSync(path.join(corpus, 'ok-saver-17x5.wbmp'))]);
  await page.waitForFunction((n) => window.wbmpPage.opened > n &&
    document.querySelector('#source').textContent.startsWith('dropped.wbmp'), {}, opened);
  assert.match(await page.$eval('#preview-info', (e) => e.textContent), /^17 × 5 pixels/);
  // Pasted.
  await page.evaluate((bytes) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(bytes)], 'pasted.wbmp'));
    document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true }));
  }, [...fs.readFileSync(path.join(corpus, 'ok-saver-9x2.wbmp'))]);
  await page.waitForFunction(() => document.querySelector('#source').textContent.startsWith('pasted.wbmp'));
  assert.match(await page.$eval('#preview-info', (e) => e.textContent), /^9 × 2 pixels/);
});

test('a damaged WBMP file is named as the tool names it', options, async () => {
  for (const name of ['length-96x65-one-byte-short.wbmp', 'ok-saver-3byte-both-16384x16384-header-only.wbmp',
    'foreign-signature-14-bytes.wbmp']) {
    const file = path.join(corpus, name);
    const tool_ = spawnSync(tool, ['info', file], { encoding: 'utf8' });
    assert.notEqual(tool_.status, 0, `the tool reads ${name}`);
    // "wbmp: PATH: reason" on the tool's standard error.
    await upload(file);
    const error = await page.$eval('#error', (e) => e.textContent);
    assert.ok(pageMaySay(name, toolReason(file, tool_.stderr)).includes(error), error);
  }
  // Without its extension, a file the browser refuses is still read as WBMP.
  const unnamed = writeFile('unnamed.bin', fs.readFileSync(path.join(corpus, 'length-96x65-one-byte-short.wbmp')));
  await upload(unnamed);
  assert.match(await page.$eval('#error', (e) => e.textContent), /^unnamed\.bin: damaged WBMP file: 1 byte missing/);
  // A picture the browser cannot decode.
  await upload(writeFile('broken.png', Buffer.from('\x89PNG\r\n\x1a\n broken', 'latin1')));
  assert.match(await page.$eval('#error', (e) => e.textContent), /^broken\.png: the browser cannot read/);
});

// Every file of the corpus: the page takes what the tool takes, at the
// same size, and refuses the rest with the tool's sentence.
test('the page reads the corpus as the tool does', options, async () => {
  const names = fs.readdirSync(corpus).filter((n) => n.endsWith('.wbmp')).sort();
  const differences = [];
  for (const name of names) {
    const file = path.join(corpus, name);
    const info = spawnSync(tool, ['info', file], { encoding: 'utf8' });
    await upload(file);
    const error = await page.$eval('#error', (e) => e.textContent);
    const source = await page.$eval('#source', (e) => e.textContent);
    let expected;
    if (info.status !== 0) {
      expected = pageMaySay(name, toolReason(file, info.stderr));
      if (!expected.includes(error)) differences.push(`${name}: the page says "${error}", the tool "${expected[0]}"`);
      continue;
    }
    // The tool's line: NAME: WIDTH x HEIGHT, ...
    const size = /(\d+) x (\d+)/.exec(info.stdout);
    assert.ok(size, `no size in the tool's line for ${name}: ${info.stdout}`);
    const [width, height] = [Number(size[1]), Number(size[2])];
    if (width * height > 1 << 24) {
      if (!error.includes('the page takes at most 16777216 pixels'))
        differences.push(`${name}: ${width} x ${height} is beyond the page's limit, yet it says "${error || source}"`);
    } else if (error || !source.includes(`${width} × ${height} pixels`)) {
      differences.push(`${name}: the tool reads ${width} x ${height}, the page says "${error || source}"`);
    }
  }
  assert.deepEqual(differences, []);
});

test('options work from the keyboard', options, async () => {
  await upload(writeFile('keys.png', encodePng(64, 32, 1, greyPicture(64, 32))));
  const before = await page.evaluate(() => window.wbmpPage.updates);
  await page.focus('#rotate');
  await page.keyboard.press('ArrowDown');
  await page.focus('#invert');
  await page.keyboard.press('Space');
  const after_ = await page.evaluate(() => window.wbmpPage.updates);
  assert.ok(after_ >= before + 2, 'the preview did not follow the keys');
  assert.equal(await page.$eval('#invert', (e) => e.checked), true);
  // Every control has a label.
  const unlabelled = await page.$$eval('input, select, button', (list) => list.filter((e) => e.type !== 'file' &&
    !(e.labels && e.labels.length) && !e.getAttribute('aria-label') && !e.textContent.trim()).map((e) => e.id));
  assert.deepEqual(unlabelled, []);
});

// A photo as a camera gives it (JPEG, where ImageMagick can make one) and
// as PNG: the time from the file to the preview, and of the conversion
// alone as options change. Printed, never asserted.
test('a photo fits a 296 x 128 display quickly', options, async (t) => {
  const width = 4000;
  const height = 3000;
  const pixels = new Uint8Array(width * height * 3);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const i = 3 * (y * width + x);
      pixels[i] = (x * 255) / width;
      pixels[i + 1] = 128 + 120 * Math.sin(y / 97) * Math.cos(x / 131);
      pixels[i + 2] = (((x >> 5) ^ (y >> 5)) & 1) * 200;
    }
  }
  const files = [writeFile('photo.png', encodePng(width, height, 3, pixels))];
  const jpeg = path.join(work, 'photo.jpg');
  if (spawnSync('convert', [files[0], '-quality', '90', jpeg], { stdio: 'ignore' }).status === 0) files.unshift(jpeg);
  else t.diagnostic('no ImageMagick convert: the photo is timed as PNG only');
  await setOptions({ dither: 'floyd-steinberg' });
  for (const file of files) {
    await upload(file);
    const [decoded, first] = await page.evaluate(() => [window.wbmpPage.decodeMs, window.wbmpPage.timings.total]);
    const opened = decoded + first;
    const times = [];
    for (let i = 0; i < 6; ++i) {
      // Fill and fit in turn: each change sizes the photo anew.
      await page.click(i % 2 ? '#fit' : '#fill');
      times.push(await page.evaluate(() => window.wbmpPage.timings.total));
    }
    assert.match(await page.$eval('#preview-info', (e) => e.textContent), /^296 × 128 pixels/);
    times.sort((a, b) => a - b);
    const line = `4000 x 3000 ${path.extname(file).slice(1).toUpperCase()} photo fitted to 296 x 128 and dithered ` +
      `(floyd-steinberg): ${opened.toFixed(0)} ms from the file to the preview (the browser's decode ` +
      `${decoded.toFixed(0)} ms, the first fit and dither ${first.toFixed(1)} ms); ` +
      `as options change ${times[3].toFixed(1)} ms (median of 6, ${times[0].toFixed(1)} to ${times[5].toFixed(1)})`;
    t.diagnostic(line);
    console.log('speed: ' + line);
  }
});

test('the page works from file:// as well', options, async () => {
  const local = await openPage('file://' + path.join(pageDir, 'index.html'));
  const other = page;
  page = local;
  try {
    await upload(path.join(corpus, 'ok-saver-17x5.wbmp'));
    assert.match(await page.$eval('#preview-info', (e) => e.textContent), /^17 × 5 pixels/);
    const got = await download('wbmp');
    assert.ok(Buffer.compare(got.bytes, rewrittenByTool(path.join(corpus, 'ok-saver-17x5.wbmp'))) === 0);
  } finally {
    page = other;
    await local.close();
  }
  assert.deepEqual(pageErrors, []);
});
