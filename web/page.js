// SPDX-License-Identifier: MIT
// The converter page: the browser decodes and sizes the picture, the
// WebAssembly module (wbmp.js) halftones it and writes every output format,
// this script draws the preview and hands out the downloads. Nothing is
// sent anywhere.
'use strict';

(function () {
  // Common displays, and printers whose height follows the picture.
  const PRESETS = [
    ['E-paper 1.54" 200 × 200', 200, 200],
    ['E-paper 2.13" 250 × 122', 250, 122],
    ['E-paper 2.66" 296 × 152', 296, 152],
    ['E-paper 2.9" 296 × 128', 296, 128],
    ['E-paper 4.2" 400 × 300', 400, 300],
    ['E-paper 5.83" 648 × 480', 648, 480],
    ['E-paper 7.5" 800 × 480', 800, 480],
    ['OLED 128 × 64', 128, 64],
    ['OLED 128 × 32', 128, 32],
    ['OLED 72 × 40', 72, 40],
    ['Memory LCD 400 × 240', 400, 240],
    ['Memory LCD 144 × 168', 144, 168],
    ['Thermal printer 58 mm (384 wide)', 384, 0],
    ['Thermal printer 80 mm (576 wide)', 576, 0],
  ];
  const OWN_SIZE = 'own';
  const CUSTOM = 'custom';
  const MAX_SIDE = 16384;
  const MAX_PIXELS = 1 << 24;

  // The formats of `wbmp encode`, by the extension of their file.
  const FORMATS = [
    { id: 'wbmp', label: 'WBMP (.wbmp)', ext: '.wbmp', type: 'image/vnd.wap.wbmp' },
    { id: 'xbm', label: 'XBM (.xbm)', ext: '.xbm', type: 'image/x-xbitmap', text: true },
    { id: 'h', label: 'C array (.h)', ext: '.h', type: 'text/x-c', text: true, layouts: true },
    { id: 'c', label: 'C source (.c)', ext: '.c', type: 'text/x-c', text: true, layouts: true },
    { id: 'escpos', label: 'ESC/POS raster (.escpos)', ext: '.escpos', type: 'application/octet-stream' },
    { id: 'pbm', label: 'PBM (.pbm)', ext: '.pbm', type: 'image/x-portable-bitmap' },
    { id: 'png', label: 'PNG (.png)', ext: '.png', type: 'image/png' },
  ];

  const $ = (id) => document.getElementById(id);
  const ui = {
    file: $('file'), drop: $('drop'), source: $('source'), error: $('error'),
    preset: $('preset'), width: $('width'), height: $('height'),
    fit: $('fit'), fill: $('fill'), rotate: $('rotate'), mirror: $('mirror'), invert: $('invert'),
    dither: $('dither'), thresholdMode: $('threshold-mode'), thresholdRow: $('threshold-row'),
    threshold: $('threshold'), thresholdValue: $('threshold-value'),
    serpentine: $('serpentine'), serpentineRow: $('serpentine-row'),
    preview: $('preview'), previewInfo: $('preview-info'),
    format: $('format'), layout: $('layout'), layoutLabel: $('layout-label'), download: $('download'),
    firstBytes: $('first-bytes'), pattern: $('pattern'), patternCaption: $('pattern-caption'),
  };

  let wasm = null;          // the module, once loaded
  let picture = null;       // { name, base, width, height, image (canvas or ImageBitmap), wbmp }
  let sized = null;         // { key, width, height, rgba }: the picture at the display's size
  let result = null;        // { width, height, rows }: the halftoned bits, 1 for black
  const page = { timings: {}, ready: false };
  window.wbmpPage = page;   // what the page's tests read

  // ---- the module ----------------------------------------------------

  function moduleString(pointer) {
    return pointer ? wasm.UTF8ToString(pointer) : null;
  }

  function withBytes(bytes, use) {
    const pointer = wasm._malloc(Math.max(1, bytes.length));
    if (!pointer) throw new Error('not enough memory for the picture');
    try {
      wasm.HEAPU8.set(bytes, pointer);
      return use(pointer);
    } finally {
      wasm._free(pointer);
    }
  }

  function withString(text, use) {
    return withBytes(new TextEncoder().encode(text + '\0'), use);
  }

  function names(nameOf) {
    const list = [];
    for (let i = 0; ; ++i) {
      const name = moduleString(nameOf(i));
      if (name === null) return list;
      list.push(name);
    }
  }

  // The rows the module holds now.
  function moduleRows() {
    const width = wasm._webWidth();
    const height = wasm._webHeight();
    const size = Math.ceil(width / 8) * height;
    const pointer = wasm._webRows();
    return { width, height, rows: wasm.HEAPU8.slice(pointer, pointer + size) };
  }

  function fail(sentence) {
    throw new Error(sentence);
  }

  // Halftones RGBA pixels of the display's size into rows of bits.
  function halftone(rgba, width, height, options) {
    const ok = withString(options.dither, (dither) => withBytes(rgba, (pixels) =>
      wasm._webHalftone(pixels, width, height, dither, options.threshold, options.serpentine ? 1 : 0,
        options.invert ? 1 : 0)));
    if (!ok) fail(moduleString(wasm._webMessage()));
    return moduleRows();
  }

  // The file of `bits` in a format of the module, as bytes.
  function writeWith(bits, format, layout, name) {
    const size = Math.ceil(bits.width / 8) * bits.height;
    const ok = withString(format, (f) => withString(layout, (l) => withString(name, (n) =>
      withBytes(bits.rows.subarray(0, size), (rows) =>
        wasm._webWrite(rows, bits.width, bits.height, f, l, n, bits.inverted ? 1 : 0)))));
    if (!ok) fail(moduleString(wasm._webMessage()));
    const pointer = wasm._webOutput();
    return wasm.HEAPU8.slice(pointer, pointer + wasm._webOutputSize());
  }

  // ---- PNG: a 1-bit grey file, deflated by the browser ---------------

  const CRC_TABLE = (() => {
    const table = new Uint32Array(256);
    for (let n = 0; n < 256; ++n) {
      let c = n;
      for (let k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
      table[n] = c >>> 0;
    }
    return table;
  })();

  function crc32(bytes) {
    let c = 0xFFFFFFFF;
    for (let i = 0; i < bytes.length; ++i) c = CRC_TABLE[(c ^ bytes[i]) & 0xFF] ^ (c >>> 8);
    return (c ^ 0xFFFFFFFF) >>> 0;
  }

  function pngChunk(type, data) {
    const chunk = new Uint8Array(12 + data.length);
    const view = new DataView(chunk.buffer);
    view.setUint32(0, data.length);
    for (let i = 0; i < 4; ++i) chunk[4 + i] = type.charCodeAt(i);
    chunk.set(data, 8);
    view.setUint32(8 + data.length, crc32(chunk.subarray(4, 8 + data.length)));
    return chunk;
  }

  async function writePng(bits) {
    const rowBytes = Math.ceil(bits.width / 8);
    // Each row behind its filter byte 0, with PNG's 1 for white.
    const raw = new Uint8Array((rowBytes + 1) * bits.height);
    const last = bits.width % 8 === 0 ? 0xFF : (0xFF00 >> (bits.width % 8)) & 0xFF;
    for (let y = 0; y < bits.height; ++y) {
      const at = y * (rowBytes + 1);
      for (let i = 0; i < rowBytes; ++i) raw[at + 1 + i] = ~bits.rows[y * rowBytes + i] & 0xFF;
      raw[at + rowBytes] &= last;
    }
    const deflated = new Uint8Array(await new Response(
      new Blob([raw]).stream().pipeThrough(new CompressionStream('deflate'))).arrayBuffer());
    const header = new Uint8Array(13);
    const view = new DataView(header.buffer);
    view.setUint32(0, bits.width);
    view.setUint32(4, bits.height);
    header[8] = 1; // bit depth
    header[9] = 0; // grey
    const signature = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]);
    const parts = [signature, pngChunk('IHDR', header), pngChunk('IDAT', deflated),
      pngChunk('IEND', new Uint8Array(0))];
    const file = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const part of parts) {
      file.set(part, at);
      at += part.length;
    }
    return file;
  }

  async function fileBytes(bits, format, layout, name) {
    return format.id === 'png' ? writePng(bits) : writeWith(bits, format.id, layout, name);
  }

  // ---- options -------------------------------------------------------

  function clampInt(text, low, high) {
    const value = Number.parseInt(text, 10);
    if (!Number.isFinite(value)) return null;
    return Math.min(high, Math.max(low, value));
  }

  function options() {
    return {
      width: clampInt(ui.width.value, 1, MAX_SIDE),
      height: ui.height.value.trim() === '' ? 0 : clampInt(ui.height.value, 1, MAX_SIDE),
      fill: ui.fill.checked,
      rotate: Number(ui.rotate.value),
      mirror: ui.mirror.checked,
      invert: ui.invert.checked,
      dither: ui.dither.value,
      // The module's code: a level, -1 for the tool's default, -2 for auto (Otsu's).
      threshold: ui.thresholdMode.value === 'default' ? -1 : ui.thresholdMode.value === 'auto' ? -2
        : clampInt(ui.thresholdValue.value, 0, 255) ?? 128,
      serpentine: ui.serpentine.checked,
    };
  }

  // The display's size for the picture: an empty height keeps the
  // picture's proportions (after its rotation).
  function displaySize(o) {
    if (!picture) return null;
    const turned = o.rotate % 180 !== 0;
    const w = turned ? picture.height : picture.width;
    const h = turned ? picture.width : picture.height;
    const height = o.height || Math.max(1, Math.min(MAX_SIDE, Math.round(o.width * h / w)));
    if (o.width * height > MAX_PIXELS) return null;
    return { width: o.width, height };
  }

  // ---- the picture at the display's size -----------------------------

  // Draws the picture rotated, mirrored and scaled to fit or fill the
  // display; what it leaves uncovered stays transparent, which the
  // halftone composes on white as the tool does.
  function sizePicture(o, size) {
    const key = [size.width, size.height, o.fill, o.rotate, o.mirror].join(' ');
    if (sized && sized.key === key && sized.picture === picture) return sized;
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.imageSmoothingEnabled = true;
    context.imageSmoothingQuality = 'high';
    const turned = o.rotate % 180 !== 0;
    const w = turned ? picture.height : picture.width;
    const h = turned ? picture.width : picture.height;
    const scale = o.fill ? Math.max(size.width / w, size.height / h) : Math.min(size.width / w, size.height / h);
    context.translate(size.width / 2, size.height / 2);
    if (o.mirror) context.scale(-1, 1);
    context.rotate(o.rotate * Math.PI / 180);
    const dw = picture.width * scale;
    const dh = picture.height * scale;
    context.drawImage(picture.image, -dw / 2, -dh / 2, dw, dh);
    const rgba = context.getImageData(0, 0, size.width, size.height).data;
    sized = { key, picture, width: size.width, height: size.height, rgba };
    return sized;
  }

  // ---- drawing -------------------------------------------------------

  // The preview: each display pixel a square of whole screen pixels.
  function drawPreview(bits) {
    const frame = ui.preview.parentElement;
    const room = Math.max(100, frame.clientWidth - 4);
    const scale = Math.max(1, Math.min(12, Math.floor(room / bits.width), Math.floor(1200 / bits.height)));
    const canvas = ui.preview;
    canvas.width = bits.width * scale;
    canvas.height = bits.height * scale;
    const context = canvas.getContext('2d');
    const image = context.createImageData(canvas.width, canvas.height);
    const out = new Uint32Array(image.data.buffer);
    const rowBytes = Math.ceil(bits.width / 8);
    const black = 0xFF000000;
    const white = 0xFFFFFFFF;
    const line = new Uint32Array(canvas.width);
    for (let y = 0; y < bits.height; ++y) {
      const row = y * rowBytes;
      for (let x = 0; x < bits.width; ++x) {
        const colour = bits.rows[row + (x >> 3)] & (0x80 >> (x & 7)) ? black : white;
        line.fill(colour, x * scale, (x + 1) * scale);
      }
      for (let k = 0; k < scale; ++k) out.set(line, (y * scale + k) * canvas.width);
    }
    context.putImageData(image, 0, 0);
    canvas.dataset.scale = String(scale);
    canvas.setAttribute('aria-label', `Preview of ${bits.width} × ${bits.height} display pixels`);
  }

  function hex(byte) {
    return byte.toString(16).padStart(2, '0');
  }

  // The first bytes of a file: a C text from the line where its array
  // begins, binary as hex.
  function describeStart(bytes, format) {
    if (format.text) {
      const lines = new TextDecoder().decode(bytes.subarray(0, 20000)).split('\n');
      const start = Math.max(0, lines.findIndex((line) => line.includes('{')));
      return lines.slice(start, start + 6).join('\n');
    }
    const lines = [];
    for (let at = 0; at < Math.min(bytes.length, 48); at += 16) {
      const chunk = Array.from(bytes.subarray(at, Math.min(at + 16, bytes.length)), hex);
      lines.push(at.toString(16).padStart(4, '0') + '  ' + chunk.join(' '));
    }
    return lines.join('\n');
  }

  // The bytes of a file that carry pixels: the numbers of a C text, or
  // every byte of a binary file.
  function dataBytes(bytes, format) {
    if (!format.text) return bytes;
    const text = new TextDecoder().decode(bytes);
    const start = text.indexOf('{');
    return Uint8Array.from(text.slice(start + 1).match(/0x[0-9a-fA-F]{1,2}\b/g) || [], (t) => Number.parseInt(t, 16));
  }

  // A small asymmetric pattern: an F with a dot in its top right corner.
  const PATTERN = [
    '................',
    '.##########...#.',
    '.##########.....',
    '.##.............',
    '.##.............',
    '.########.......',
    '.########.......',
    '.##.............',
    '.##.............',
    '.##.............',
    '.##.............',
    '................',
  ];

  function bitsOf(rowsOfText) {
    const width = rowsOfText[0].length;
    const height = rowsOfText.length;
    const rowBytes = Math.ceil(width / 8);
    const rows = new Uint8Array(rowBytes * height);
    rowsOfText.forEach((line, y) => {
      for (let x = 0; x < width; ++x) if (line[x] === '#') rows[y * rowBytes + (x >> 3)] |= 0x80 >> (x & 7);
    });
    return { width, height, rows };
  }

  // Where each pixel of the pattern lands in the chosen layout's bytes,
  // found by writing the pattern with one pixel more at a time: the first
  // byte's pixels are outlined, its most significant bit marked, so a wrong
  // bit order or orientation shows before anything is flashed.
  function drawPattern(format, layout) {
    const canvas = ui.pattern;
    if (format.id === 'png') {
      canvas.width = canvas.height = 1;
      ui.patternCaption.textContent = 'PNG files are compressed: their bytes show no pixels.';
      return;
    }
    const base = bitsOf(PATTERN);
    const plain = dataBytes(writeWith(base, format.id, layout, 'pattern'), format);
    const rowBytes = Math.ceil(base.width / 8);
    // A pixel's bit: the one that changes when the pixel does.
    const place = [];
    let first = -1;
    for (let y = 0; y < base.height; ++y) {
      for (let x = 0; x < base.width; ++x) {
        const flipped = { width: base.width, height: base.height, rows: base.rows.slice() };
        flipped.rows[y * rowBytes + (x >> 3)] ^= 0x80 >> (x & 7);
        const bytes = dataBytes(writeWith(flipped, format.id, layout, 'pattern'), format);
        let at = -1;
        let bit = -1;
        for (let i = 0; i < Math.min(bytes.length, plain.length); ++i) {
          const change = bytes[i] ^ plain[i];
          if (change) {
            at = i;
            bit = 31 - Math.clz32(change);
            break;
          }
        }
        place.push({ x, y, at, bit });
        if (at >= 0 && (first < 0 || at < first)) first = at;
      }
    }
    const cell = 14;
    canvas.width = base.width * cell;
    canvas.height = base.height * cell;
    const context = canvas.getContext('2d');
    context.fillStyle = '#fff';
    context.fillRect(0, 0, canvas.width, canvas.height);
    for (const p of place) {
      const on = base.rows[p.y * rowBytes + (p.x >> 3)] & (0x80 >> (p.x & 7));
      context.fillStyle = on ? '#111' : '#fff';
      context.fillRect(p.x * cell, p.y * cell, cell, cell);
    }
    const firstPixels = place.filter((p) => p.at === first);
    context.lineWidth = 2;
    for (const p of firstPixels) {
      context.strokeStyle = '#d22';
      context.strokeRect(p.x * cell + 1, p.y * cell + 1, cell - 2, cell - 2);
      if (p.bit === 7) {
        context.fillStyle = '#d22';
        context.beginPath();
        context.arc(p.x * cell + cell / 2, p.y * cell + cell / 2, cell / 4, 0, 2 * Math.PI);
        context.fill();
      }
    }
    page.pattern = { format: format.id, layout, pixels: firstPixels.map((p) => ({ x: p.x, y: p.y, bit: p.bit })) };
    const firstByte = first >= 0 ? '0x' + hex(plain[first]) : 'none';
    ui.patternCaption.textContent =
      `The pattern's first data byte (${firstByte}) holds the outlined pixels; the dot marks its bit 7 (0x80). ` +
      'Write this pattern to the display first: it should read as an upright F with the dot top right.';
    canvas.setAttribute('aria-label', 'Orientation pattern: ' + ui.patternCaption.textContent);
  }

  // ---- updating ------------------------------------------------------

  function showError(sentence) {
    ui.error.textContent = sentence;
  }

  function chosenFormat() {
    return FORMATS.find((f) => f.id === ui.format.value) || FORMATS[0];
  }

  function outputName(format) {
    return (picture ? picture.base : 'picture') + format.ext;
  }

  let pendingBytes = null;

  function refreshSave() {
    const format = chosenFormat();
    ui.layout.disabled = !format.layouts;
    ui.layout.hidden = ui.layoutLabel.hidden = !format.layouts;
    ui.download.textContent = 'Download ' + outputName(format);
    ui.download.disabled = !result;
    if (!wasm) return;
    try {
      drawPattern(format, ui.layout.value);
    } catch (e) {
      ui.patternCaption.textContent = e.message;
    }
    if (!result) {
      ui.firstBytes.textContent = '';
      return;
    }
    const ticket = {};
    pendingBytes = ticket;
    fileBytes(result, format, ui.layout.value, picture.base).then((bytes) => {
      if (pendingBytes === ticket) ui.firstBytes.textContent = describeStart(bytes, format);
    }, (e) => showError(e.message));
  }

  function update() {
    if (!wasm || !picture) return;
    const o = options();
    ui.serpentineRow.hidden = o.dither === 'none' || o.dither === 'ordered';
    ui.thresholdRow.hidden = ui.thresholdMode.value !== 'level';
    if (o.width === null) {
      showError(`Give the display's width: 1 to ${MAX_SIDE} pixels.`);
      return;
    }
    const size = displaySize(o);
    if (!size) {
      showError(`The display may have at most ${MAX_PIXELS} pixels, at most ${MAX_SIDE} on a side.`);
      return;
    }
    showError('');
    const start = performance.now();
    const s = sizePicture(o, size);
    const afterSize = performance.now();
    try {
      result = halftone(s.rgba, s.width, s.height, o);
      result.inverted = o.invert;
    } catch (e) {
      result = null;
      showError(e.message);
      refreshSave();
      return;
    }
    const afterHalftone = performance.now();
    drawPreview(result);
    const end = performance.now();
    page.timings = { size: afterSize - start, halftone: afterHalftone - afterSize, draw: end - afterHalftone,
      total: end - start };
    const level = o.threshold === -1 ? 'default threshold' : o.threshold === -2 ? 'threshold auto'
      : `threshold ${o.threshold}`;
    ui.previewInfo.textContent = `${result.width} × ${result.height} pixels, ` +
      `${o.dither === 'none' ? 'no dithering' : o.dither}, ${level}; converted in ${Math.round(page.timings.total)} ms`;
    page.updates = (page.updates || 0) + 1;
    refreshSave();
  }

  // ---- opening files -------------------------------------------------

  function baseName(name) {
    const plain = name.replace(/^.*[\\/]/, '').replace(/\.[^.]*$/, '');
    return plain.replace(/[^A-Za-z0-9._-]+/g, '_') || 'picture';
  }

  function namedWbmp(file) {
    return /\.wbmp$/i.test(file.name) || file.type === 'image/vnd.wap.wbmp';
  }

  // WBMP has no signature but its two zero bytes.
  function mayBeWbmp(bytes) {
    return bytes.length >= 2 && bytes[0] === 0 && bytes[1] === 0;
  }

  function readWbmp(bytes) {
    if (!withBytes(bytes, (pointer) => wasm._webReadWbmp(pointer, bytes.length)))
      fail(moduleString(wasm._webMessage()));
    const bits = moduleRows();
    return { width: bits.width, height: bits.height, image: wbmpPicture(bits), wbmp: true };
  }

  // A WBMP file's rows as a picture of its own size.
  function wbmpPicture(bits) {
    const canvas = document.createElement('canvas');
    canvas.width = bits.width;
    canvas.height = bits.height;
    const context = canvas.getContext('2d');
    const image = context.createImageData(bits.width, bits.height);
    const out = new Uint32Array(image.data.buffer);
    const rowBytes = Math.ceil(bits.width / 8);
    for (let y = 0; y < bits.height; ++y)
      for (let x = 0; x < bits.width; ++x)
        out[y * bits.width + x] = bits.rows[y * rowBytes + (x >> 3)] & (0x80 >> (x & 7)) ? 0xFF000000 : 0xFFFFFFFF;
    context.putImageData(image, 0, 0);
    return canvas;
  }

  async function openFile(file) {
    if (!wasm) return;
    showError('');
    page.opened = (page.opened || 0) + 1;
    const started = performance.now();
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      let opened;
      if (namedWbmp(file)) {
        opened = readWbmp(bytes);
      } else {
        // The browser's decoder first; a file it refuses may still be a
        // WBMP without its extension.
        let image = null;
        try {
          image = await createImageBitmap(new Blob([bytes], { type: file.type }));
        } catch (e) {
          if (!mayBeWbmp(bytes)) fail('the browser cannot read this file as a picture');
        }
        if (image) {
          if (image.width * image.height > 64 * MAX_PIXELS) {
            image.close();
            fail(`the picture is ${image.width} x ${image.height} pixels, too large for the page`);
          }
          opened = { width: image.width, height: image.height, image, wbmp: false };
        } else {
          opened = readWbmp(bytes);
        }
      }
      if (picture && picture.image.close) picture.image.close();
      picture = Object.assign(opened, { name: file.name, base: baseName(file.name) });
      sized = null;
      page.decodeMs = performance.now() - started;
      ui.source.textContent = `${file.name}: ${picture.width} × ${picture.height} pixels` +
        (picture.wbmp ? ' (WBMP, shown at its own size)' : '');
      if (picture.wbmp) {
        ui.preset.value = OWN_SIZE;
        applyPreset();
      }
      update();
    } catch (e) {
      showError(`${file.name}: ${e.message}`);
      page.failed = (page.failed || 0) + 1;
    }
  }

  // ---- controls ------------------------------------------------------

  function applyPreset() {
    const value = ui.preset.value;
    if (value === OWN_SIZE) {
      // The picture's size as it stands on the display, turned or not.
      if (picture) {
        const turned = Number(ui.rotate.value) % 180 !== 0;
        ui.width.value = turned ? picture.height : picture.width;
        ui.height.value = turned ? picture.width : picture.height;
      }
    } else if (value !== CUSTOM) {
      const [, w, h] = PRESETS[Number(value)];
      ui.width.value = w;
      ui.height.value = h ? String(h) : '';
    }
  }

  function fillSelect(select, entries) {
    select.textContent = '';
    for (const [value, label] of entries) {
      const option = document.createElement('option');
      option.value = value;
      option.textContent = label;
      select.append(option);
    }
  }

  function setUp() {
    ui.thresholdRow.hidden = true;
    ui.serpentineRow.hidden = true;
    fillSelect(ui.preset, [...PRESETS.map((p, i) => [String(i), p[0]]), [OWN_SIZE, "The picture's own size"],
      [CUSTOM, 'Other (width × height)']]);
    ui.preset.value = '3';
    fillSelect(ui.dither, [['none', 'none (threshold)'], ...names(wasm._webDitherName).filter((n) => n !== 'none')
      .map((n) => [n, n])]);
    fillSelect(ui.format, FORMATS.map((f) => [f.id, f.label]));
    fillSelect(ui.layout, names(wasm._webLayoutName).map((n) => [n, n]));

    ui.preset.addEventListener('change', () => {
      applyPreset();
      update();
    });
    for (const input of [ui.width, ui.height]) {
      input.addEventListener('input', () => {
        ui.preset.value = CUSTOM;
        update();
      });
    }
    for (const input of [ui.fit, ui.fill, ui.mirror, ui.invert, ui.dither, ui.thresholdMode, ui.serpentine])
      input.addEventListener('change', update);
    ui.rotate.addEventListener('change', () => {
      if (ui.preset.value === OWN_SIZE) applyPreset();
      update();
    });
    ui.threshold.addEventListener('input', () => {
      ui.thresholdValue.value = ui.threshold.value;
      update();
    });
    ui.thresholdValue.addEventListener('input', () => {
      const value = clampInt(ui.thresholdValue.value, 0, 255);
      if (value === null) return;
      ui.threshold.value = String(value);
      update();
    });
    ui.format.addEventListener('change', refreshSave);
    ui.layout.addEventListener('change', refreshSave);
    ui.download.addEventListener('click', download);

    ui.file.addEventListener('change', () => {
      if (ui.file.files.length > 0) openFile(ui.file.files[0]);
    });
    // The whole page takes a dropped file; the drop zone shows where.
    document.addEventListener('dragover', (e) => {
      e.preventDefault();
      ui.drop.classList.add('over');
    });
    document.addEventListener('dragleave', (e) => {
      if (e.target === ui.drop || !e.relatedTarget) ui.drop.classList.remove('over');
    });
    document.addEventListener('drop', (e) => {
      e.preventDefault();
      ui.drop.classList.remove('over');
      if (e.dataTransfer.files.length > 0) openFile(e.dataTransfer.files[0]);
    });
    document.addEventListener('paste', (e) => {
      const file = Array.from(e.clipboardData.files)[0];
      if (file) openFile(file);
    });
    window.addEventListener('resize', () => result && drawPreview(result));
    refreshSave();
  }

  async function download() {
    if (!result) return;
    const format = chosenFormat();
    try {
      const bytes = await fileBytes(result, format, ui.layout.value, picture.base);
      const url = URL.createObjectURL(new Blob([bytes], { type: format.type }));
      const link = document.createElement('a');
      link.href = url;
      link.download = outputName(format);
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
    } catch (e) {
      showError(e.message);
    }
  }

  createWbmpModule().then((module) => {
    wasm = module;
    setUp();
    page.ready = true;
    document.body.dataset.ready = 'true';
  }, (e) => showError('The converter could not start: ' + e));
})();
