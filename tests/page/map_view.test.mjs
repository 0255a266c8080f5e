// The map pane on a stand-in canvas: jsdom has no 2D context, so a small one
// keeps the plot's pixels for the calls that set them (image data put, the
// canvas drawn onto itself) and records the rest. Checks that a new column is
// drawn by moving the picture and adding its strip, to the same pixels a full
// drawing gives; that a burst makes one paint and stillness none; gaps, walls,
// re-centring, zoom and scroll-back through map_history, Live, the clock
// running on without columns, hover, bad input, and the prices set to alert:
// dashed lines on a canvas over the plot, and a double-click picking a row's price.
import { describe, it, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import { MapView } from '../../app/page/map-view.js';
import { preparePalette } from '../../app/page/map-paint.js';

const PALETTE = JSON.parse(readFileSync(new URL('../../app/page/map-palette.json', import.meta.url), 'utf8'));
const PAL = preparePalette(PALETTE);
const T0 = 1_700_000_000_000;  // a multiple of 10 s
const W = 200;
const H = 100;

class FakeContext {
  constructor(canvas) {
    this.canvas = canvas;
    this.ops = [];
    this.w = -1;
    this.h = -1;
    this.px = new Uint32Array(0);
    this.fillStyle = '';
    this.strokeStyle = '';
  }

  // A canvas given a size is cleared, as a real one is.
  surface() {
    if (this.w !== this.canvas.width || this.h !== this.canvas.height) {
      this.w = this.canvas.width;
      this.h = this.canvas.height;
      this.px = new Uint32Array(this.w * this.h);
    }
    return this.px;
  }

  at(x, y) {
    return this.surface()[y * this.w + x];
  }

  createImageData(w, h) {
    return { width: w, height: h, data: new Uint8ClampedArray(w * h * 4) };
  }

  putImageData(image, x, y) {
    this.ops.push(['putImageData', x, y, image.width, image.height]);
    const px = this.surface();
    const src = new Uint32Array(image.data.buffer);
    for (let j = 0; j < image.height; j++) {
      for (let i = 0; i < image.width; i++) {
        if (x + i >= 0 && x + i < this.w && y + j >= 0 && y + j < this.h) px[(y + j) * this.w + x + i] = src[j * image.width + i];
      }
    }
  }

  drawImage(source, sx, sy, sw, sh, dx, dy) {
    this.ops.push(['drawImage', sx, dx, sw]);
    assert.equal(source, this.canvas);
    const from = this.surface().slice();
    for (let j = 0; j < sh; j++) {
      for (let i = 0; i < sw; i++) this.px[(dy + j) * this.w + dx + i] = from[(sy + j) * this.w + sx + i];
    }
  }

  arc(x, y, r, a0, a1) {
    this.ops.push(['arc', x, y, r, a1 - a0]);
  }

  fill() {
    this.ops.push(['fill', this.fillStyle]);
  }

  stroke() {
    this.ops.push(['stroke', this.strokeStyle]);
  }
}
for (const name of ['beginPath', 'moveTo', 'lineTo', 'closePath', 'fillRect', 'fillText', 'save', 'restore', 'rect', 'clip',
  'clearRect', 'setLineDash']) {
  FakeContext.prototype[name] = function record(...args) {
    this.ops.push([name, ...args]);
  };
}

class Timers {
  constructor() {
    this.pending = new Map();
    this.next = 1;
    this.now = 0;
  }

  install(win) {
    win.setTimeout = (fn, ms) => {
      const id = this.next++;
      this.pending.set(id, { at: this.now + ms, fn });
      return id;
    };
    win.clearTimeout = (id) => this.pending.delete(id);
  }

  advance(ms) {
    const until = this.now + ms;
    for (;;) {
      const due = [...this.pending].filter(([, p]) => p.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.pending.delete(due[0]);
      this.now = due[1].at;
      due[1].fn();
    }
    this.now = until;
  }
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
};

function column(t, fields = {}) {
  return { t, ms: 100, step: 0.01, bid: 10, ask: 10.01, levels: [9.99, 100, 10, 300, 10.01, 200, 10.02, 100],
    trades: [], gap: false, halted: false, luld: null, ...fields };
}

// A map pane in a jsdom document, with the stand-in canvas, frames run by the
// test, manual timers and a clock, and a bridge whose answers the test gives.
async function openMap({ dpr = 1, width = W, height = H, palette = () => PALETTE, history } = {}) {
  const dom = new JSDOM('<div id="main-content"><div id="book-side"></div><div id="map-pane" hidden></div></div>',
    { pretendToBeVisual: true });
  const win = dom.window;
  const timers = new Timers();
  timers.install(win);
  Object.defineProperty(win, 'devicePixelRatio', { value: dpr, configurable: true });
  const frames = [];
  const calls = [];
  const contexts = new Map();
  const clock = { now: T0 };
  const warnings = [];
  const picked = [];
  const view = new MapView({
    pane: win.document.getElementById('map-pane'),
    pickPrice: (price) => picked.push(price),
    win,
    invoke: (command, args) => {
      calls.push({ command, args });
      if (command === 'map_history' && history) return history(args);
      return Promise.resolve(command === 'map_history' ? { column_ms: args.column_ms, columns: [] } : null);
    },
    loadPalette: () => Promise.resolve().then(palette),
    contextOf: (canvas) => {
      if (!contexts.has(canvas)) contexts.set(canvas, new FakeContext(canvas));
      return contexts.get(canvas);
    },
    requestFrame: (fn) => frames.push(fn),
    now: () => clock.now,
  });
  const sized = (id, w, h) => {
    const e = win.document.getElementById(id);
    Object.defineProperty(e, 'clientWidth', { get: () => w, configurable: true });
    Object.defineProperty(e, 'clientHeight', { get: () => h, configurable: true });
  };
  const m = {
    dom, win, view, frames, calls, timers, clock, warnings, picked,
    $: (id) => win.document.getElementById(id),
    async enable(tell = true) {
      view.setEnabled(true, tell);
      sized('map-plot', width, height);
      sized('map-price-axis', 56, height);
      sized('map-time-axis', width, 18);
      await settle();
      m.flush();
    },
    flush() {
      while (frames.length > 0) frames.shift()();
    },
    plot() {
      return view.ui ? contexts.get(view.ui.canvas) || null : null;
    },
    ctx: (canvas) => contexts.get(canvas) || new FakeContext(canvas),
    // Ops of the plot from here on.
    ops() {
      const ctx = m.plot();
      const ops = ctx.ops;
      ctx.ops = [];
      return ops;
    },
    emit(col) {
      clock.now = Math.max(clock.now, col.t);
      view.onColumn(JSON.parse(JSON.stringify(col)));
    },
    close() {
      view.setEnabled(false, false);
      win.close();
    },
  };
  return m;
}

const puts = (ops) => ops.filter((o) => o[0] === 'putImageData');
const shifts = (ops) => ops.filter((o) => o[0] === 'drawImage');
const rowColour = (ctx, y) => [...new Set(Array.from({ length: ctx.w }, (_, x) => ctx.at(x, y)))];

// A pixel row inside the price row of a price on the plot (100 px high, 4 px
// rows, centred on `centre`).
function rowY(price, centre, rowPx = 4, height = H) {
  const base = Math.floor((height - rowPx) / 2);
  return base - (Math.round(price / 0.01) - Math.round(centre / 0.01)) * rowPx + 1;
}

describe('map switch', () => {
  let m;
  beforeEach(async () => {
    m = await openMap();
  });
  afterEach(() => m.close());

  it('off: keeps no column, asks for no frame, tells the back end nothing', () => {
    m.emit(column(T0 + 100));
    assert.deepEqual([m.frames.length, m.view.store.length, m.calls.length], [0, 0, 0]);
    assert.equal(m.$('map-pane').hidden, true);
  });

  it('on: tells the back end, shows the pane; off: hides it, tells, frees the canvases and ignores columns', async () => {
    await m.enable();
    assert.deepEqual(m.calls, [{ command: 'set_map_enabled', args: { enabled: true } }]);
    assert.equal(m.$('map-pane').hidden, false);
    assert.ok(m.$('main-content').classList.contains('map-on'));
    assert.deepEqual([m.$('map-canvas').width, m.$('map-canvas').height], [W, H]);
    m.view.setEnabled(false, true);
    assert.deepEqual(m.calls.at(-1), { command: 'set_map_enabled', args: { enabled: false } });
    assert.equal(m.$('map-pane').hidden, true);
    assert.ok(!m.$('main-content').classList.contains('map-on'));
    assert.deepEqual([m.$('map-canvas').width, m.$('map-canvas').height], [0, 0]);
    m.emit(column(T0 + 100));
    assert.deepEqual([m.frames.length, m.view.store.length], [0, 0]);
    assert.equal(m.timers.pending.size, 0, 'no timer left running');
  });

  it('switched on by the page loading again, asks the back end for the history it holds', async () => {
    await m.enable(false);
    assert.deepEqual(m.calls.map((c) => c.command), ['map_history']);
    assert.equal(m.calls[0].args.column_ms, 100);
  });
});

describe('map drawing', () => {
  let m;
  beforeEach(async () => {
    m = await openMap();
    await m.enable();
  });
  afterEach(() => m.close());

  it('columns of one burst make one paint; nothing paints while nothing comes', () => {
    m.ops();
    for (let k = 1; k <= 3; k++) m.emit(column(T0 + k * 100));
    assert.equal(m.frames.length, 1);
    m.flush();
    assert.equal(m.frames.length, 0);
    m.timers.advance(900);
    assert.equal(m.frames.length, 0);
  });

  it('a new column moves the picture by one column and draws only its strip, to the pixels of a full drawing', async () => {
    const cols = [];
    for (let k = 1; k <= 40; k++) {
      // The mid wanders a tick around 10.005 (well inside the middle half).
      const up = k % 3 === 0 ? 0.01 : 0;
      cols.push(column(T0 + k * 100, { bid: 10 + up, ask: 10.01 + up, gap: k === 17, levels: k === 17 ? [] : undefined }));
    }
    m.emit(cols[0]);
    m.flush();
    m.ops();
    for (const col of cols.slice(1)) {
      m.emit(col);
      m.flush();
      const ops = m.ops();
      assert.deepEqual(shifts(ops), [['drawImage', 2, 0, W - 2]], `column ${col.t - T0}`);
      assert.deepEqual(puts(ops), [['putImageData', W - 2, 0, 2, H]]);
    }
    const whole = await openMap();
    await whole.enable();
    whole.ops();
    for (const col of cols) whole.emit(col);
    whole.flush();
    assert.equal(puts(whole.ops()).length, 1);
    assert.deepEqual(m.plot().surface(), whole.plot().surface());
    whole.close();
  });

  it('leaves a gap column empty, darkens the prices where nothing rests, stripes a halt', () => {
    m.emit(column(T0 + 100));
    m.emit(column(T0 + 200, { gap: true, levels: [], bid: null, ask: null }));
    m.emit(column(T0 + 300, { gap: true, halted: true, levels: [], bid: null, ask: null }));
    m.emit(column(T0 + 400, { levels: [10, 300] }));
    m.flush();
    const ctx = m.plot();
    const x = (k) => W - 2 * (5 - k);  // left pixel of column k (k = 4 at the right edge)
    const far = rowY(10.05, m.view.painter.centerPrice);
    assert.equal(ctx.at(x(1), far), PAL.lut[0], 'a book column: dark where nothing rests');
    assert.equal(ctx.at(x(4), far), PAL.lut[0]);
    for (let y = 0; y < H; y++) assert.equal(ctx.at(x(2), y), PAL.noData, `gap at y ${y}`);
    const halted = new Set(Array.from({ length: H }, (_, y) => ctx.at(x(3), y)));
    assert.deepEqual([...halted].sort(), [PAL.noData, PAL.hatch].sort());
    assert.equal(ctx.at(x(0), far), PAL.noData, 'before the first column: no data');
    assert.notEqual(ctx.at(x(1), rowY(10.01, m.view.painter.centerPrice)), PAL.lut[0], 'a level has a colour');
  });

  it('shows a wall at the brightest colour and names its size in the legend', () => {
    for (let k = 1; k <= 60; k++) {
      const levels = [];
      for (let p = 0; p < 12; p++) levels.push(9.95 + p * 0.01, 100 + ((p * 53 + k) % 400));
      levels.push(9.97, 50000);
      m.emit(column(T0 + k * 100, { levels: levels.map((v, i) => (i % 2 === 0 ? Math.round(v * 100) / 100 : v)) }));
    }
    m.flush();
    const ctx = m.plot();
    const index = (c) => PAL.lut.indexOf(c);
    const wallY = rowY(9.97, m.view.painter.centerPrice);
    const wall = index(ctx.at(W - 1, wallY));
    assert.ok(wall >= 230, String(wall));
    for (let y = 0; y < H; y++) {
      if (Math.abs(y - wallY) > 2) assert.ok(index(ctx.at(W - 1, y)) < wall / 2, `y ${y}`);
    }
    assert.match(m.$('map-top').textContent, /^\d+K\+$/);
  });

  it('re-centres only when the mid leaves the middle half of the pane', () => {
    // 100 px at 4 px a row: 25 rows, the middle half 6 rows each side.
    m.emit(column(T0 + 100));
    m.flush();
    m.ops();
    const priceAxis = m.ctx(m.$('map-price-axis'));
    priceAxis.ops = [];
    m.emit(column(T0 + 200, { bid: 10.05, ask: 10.06 }));
    m.flush();
    assert.equal(shifts(m.ops()).length, 1, 'within the middle half: moved, not drawn again');
    assert.equal(priceAxis.ops.length, 0);
    m.emit(column(T0 + 300, { bid: 10.07, ask: 10.08, levels: [10.07, 300, 10.08, 200] }));
    m.flush();
    const ops = m.ops();
    assert.deepEqual([shifts(ops).length, puts(ops)], [0, [['putImageData', 0, 0, W, H]]]);
    assert.ok(priceAxis.ops.length > 0);
    assert.ok(Math.abs(m.view.painter.centerPrice - 10.075) < 0.0051, String(m.view.painter.centerPrice));  // the mid, on a row
    assert.notEqual(m.plot().at(W - 1, rowY(10.07, m.view.painter.centerPrice)), PAL.lut[0]);
  });

  it('draws a trade as circles whose area follows the volume: green bought, red sold, grey unknown', () => {
    m.emit(column(T0 + 100, { trades: [10, 400, 0, 0, 10.01, 0, 100, 0, 9.99, 50, 50, 100] }));
    m.flush();
    const ops = m.ops();
    const arcs = ops.filter((o) => o[0] === 'arc');
    const whole = (price) => arcs.find((a) => a[4] === 2 * Math.PI && Math.abs(a[2] - (rowY(price, m.view.painter.centerPrice) + 1)) < 0.01);
    const r400 = whole(10)[3];
    const r100 = whole(10.01)[3];
    const r200 = whole(9.99)[3];
    assert.ok(Math.abs((r400 / r100) ** 2 - 4) < 1e-9, `${r400} ${r100}`);
    assert.ok(Math.abs((r200 / r100) ** 2 - 2) < 1e-9);
    const fills = ops.filter((o) => o[0] === 'fill').map((o) => o[1]);
    const css = (rgb) => `rgb(${rgb.join(',')})`;
    // by price, lowest first: 9.99 (a pie of three), 10 (bought), 10.01 (sold)
    assert.deepEqual(fills, [css(PALETTE.trade_buy), css(PALETTE.trade_sell), css(PALETTE.trade_unknown), css(PALETTE.trade_buy),
      css(PALETTE.trade_sell)]);
  });

  it('a new session empties the map', () => {
    m.emit(column(T0 + 100));
    m.flush();
    m.view.clear();
    m.flush();
    const ctx = m.plot();
    for (let y = 0; y < H; y++) assert.deepEqual(rowColour(ctx, y), [PAL.noData]);
    assert.equal(m.view.store.length, 0);
  });

  it('while no column comes the right edge follows the clock: the time without columns stays empty', () => {
    m.emit(column(T0 + 100));
    m.flush();
    m.ops();
    m.clock.now = T0 + 2100;
    m.timers.advance(1000);
    m.flush();
    const ops = m.ops();
    assert.deepEqual(shifts(ops), [['drawImage', 40, 0, W - 40]]);
    const ctx = m.plot();
    assert.notEqual(ctx.at(W - 41, rowY(10, m.view.painter.centerPrice)), PAL.noData);
    assert.deepEqual(rowColour(ctx, rowY(10, m.view.painter.centerPrice)).filter((c) => c === PAL.noData).length, 1);
    for (let x = W - 40; x < W; x++) assert.equal(ctx.at(x, rowY(10, m.view.painter.centerPrice)), PAL.noData);
  });

  it('ignores a column that is not a column or not after the last, and draws on', () => {
    const warn = console.warn;
    const warned = [];
    console.warn = (...args) => warned.push(args.join(' '));
    try {
      m.emit(column(T0 + 200));
      m.view.onColumn({});
      m.view.onColumn(column(T0 + 200, { levels: [10, 5] }));
      m.view.onColumn(column(T0 + 100));
      m.view.onColumn(null);
    } finally {
      console.warn = warn;
    }
    assert.equal(warned.length, 4);
    assert.equal(m.view.store.length, 1);
    m.flush();
    m.emit(column(T0 + 300));
    m.flush();
    assert.equal(m.view.store.length, 2);
  });

  it('hovering a cell tells its time, price, resting size and traded volume', () => {
    m.emit(column(Date.UTC(2024, 2, 5, 14, 30, 7, 300), { trades: [10, 30, 20, 0] }));
    m.flush();
    const plot = m.$('map-plot');
    plot.dispatchEvent(new m.win.MouseEvent('mousemove', { clientX: W - 1, clientY: rowY(10, m.view.painter.centerPrice), bubbles: true }));
    assert.equal(m.$('map-tip').hidden, false);
    assert.deepEqual(m.$('map-tip').textContent.split('\n'), ['14:30:07.2 \u2013 14:30:07.3 UTC', '10.00', 'resting 300',
      'traded 50 (bought 30, sold 20, unknown 0)']);
    plot.dispatchEvent(new m.win.MouseEvent('mousemove', { clientX: 10, clientY: 5, bubbles: true }));
    assert.match(m.$('map-tip').textContent, /no data$/);
    plot.dispatchEvent(new m.win.MouseEvent('mouseleave', {}));
    assert.equal(m.$('map-tip').hidden, true);
  });
});

// A deferred answer per map_history call.
function historyQueue() {
  const queue = [];
  const answer = (args) => new Promise((resolve, reject) => queue.push({ args, resolve, reject }));
  return { queue, answer };
}

describe('map zoom and scroll', () => {
  let m;
  let h;
  beforeEach(async () => {
    h = historyQueue();
    m = await openMap({ history: h.answer });
    await m.enable();
  });
  afterEach(() => m.close());

  const wheel = (fields) => m.$('map-plot').dispatchEvent(new m.win.WheelEvent('wheel', { deltaY: 100, cancelable: true, ...fields }));

  it('the wheel zooms time through the steps, asking for the history at the new length; the picture waits for it', async () => {
    for (let k = 1; k <= 25; k++) m.emit(column(T0 + k * 100 + 37));
    m.flush();
    m.ops();
    wheel({});
    assert.deepEqual(h.queue.map((q) => q.args), [{ to: T0 + 2400, count: 201, column_ms: 200 }]);
    assert.equal(m.$('map-zoom').textContent, '200 ms a column');
    m.emit(column(T0 + 2637));
    m.flush();
    assert.deepEqual(m.ops(), [], 'nothing drawn before the history comes');
    h.queue[0].resolve({ column_ms: 200, columns: [column(T0 + 2400, { ms: 200, levels: [10, 5000] })] });
    await settle();
    m.flush();
    const ops = m.ops();
    assert.deepEqual(puts(ops), [['putImageData', 0, 0, W, H]]);
    // Newest first: 2600 from the live columns kept (2437 went to the history's 2400), then the history's.
    assert.deepEqual(m.view.store.columns.map((c) => [c.t - T0, c.ms]), [[2400, 200], [2600, 200], [2800, 200]]);
    assert.ok(PAL.lut.indexOf(m.plot().at(W - 5, rowY(10, m.view.painter.centerPrice))) > 230);
  });

  it('an answer for a zoom already left is dropped', async () => {
    m.emit(column(T0 + 100));
    wheel({});
    wheel({});
    assert.deepEqual(h.queue.map((q) => q.args.column_ms), [200, 500]);
    h.queue[0].resolve({ column_ms: 200, columns: [column(T0, { ms: 200 })] });
    await settle();
    assert.deepEqual(m.view.store.columns.map((c) => c.ms), [500]);
    h.queue[1].resolve({ column_ms: 500, columns: [] });
    await settle();
    m.flush();
    assert.equal(m.view.columnMs, 500);
  });

  it('Shift with the wheel changes the rows\' height and draws again without asking the back end', () => {
    m.emit(column(T0 + 100));
    m.flush();
    m.ops();
    wheel({ shiftKey: true, deltaY: 0, deltaX: -100 });
    m.flush();
    assert.equal(h.queue.length, 0);
    assert.equal(m.view.rowCss, 6);
    assert.deepEqual(puts(m.ops()), [['putImageData', 0, 0, W, H]]);
  });

  it('small wheel steps add up to one zoom step', () => {
    for (let i = 0; i < 3; i++) wheel({ deltaY: 15 });
    assert.equal(h.queue.length, 1);
  });

  function drag(dx) {
    const plot = m.$('map-plot');
    plot.dispatchEvent(new m.win.MouseEvent('mousedown', { button: 0, clientX: 100, clientY: 50, bubbles: true }));
    m.win.dispatchEvent(new m.win.MouseEvent('mousemove', { clientX: 100 + dx, clientY: 50 }));
    m.win.dispatchEvent(new m.win.MouseEvent('mouseup', { clientX: 100 + dx, clientY: 50 }));
  }

  it('dragging moves back through time; the pane says so, live columns leave it still, and Live returns to now', async () => {
    for (let k = 1; k <= 200; k++) m.emit(column(T0 + k * 100));
    m.flush();
    m.ops();
    drag(40);
    m.flush();
    assert.equal(m.view.live, false);
    assert.deepEqual(shifts(m.ops()), [['drawImage', 0, 40, W - 40]]);
    assert.equal(m.$('map-back').hidden, false);
    assert.match(m.$('map-back').textContent, /^Scrolled back to \d\d:\d\d:\d\d UTC$/);
    assert.equal(m.$('map-live').hidden, false);
    assert.equal(h.queue.length, 0, 'the map started empty here: nothing older to ask for');
    m.emit(column(T0 + 20100));
    m.flush();
    assert.deepEqual(m.ops(), []);
    m.$('map-live').click();
    assert.deepEqual(h.queue.map((q) => q.args), [{ to: T0 + 20100, count: 201, column_ms: 100 }]);
    h.queue[0].resolve({ column_ms: 100, columns: [column(T0 + 20000), column(T0 + 20100, { levels: [10, 9999] })] });
    await settle();
    m.flush();
    assert.equal(m.view.live, true);
    assert.equal(m.$('map-back').hidden, true);
    assert.equal(m.$('map-live').hidden, true);
    assert.ok(PAL.lut.indexOf(m.plot().at(W - 1, rowY(10, m.view.painter.centerPrice))) > 230);
  });

  it('a drag back to now is live again', async () => {
    for (let k = 1; k <= 200; k++) m.emit(column(T0 + k * 100));
    m.flush();
    drag(20);
    m.flush();
    drag(-100);
    assert.equal(h.queue.length, 1);
    h.queue[0].resolve({ column_ms: 100, columns: [] });
    await settle();
    assert.equal(m.view.live, true);
  });

  it('cannot be dragged back past the first column', () => {
    for (let k = 1; k <= 10; k++) m.emit(column(T0 + k * 100));
    m.flush();
    drag(500);
    m.flush();
    assert.equal(m.view.scrolledEnd, T0);
  });
});

describe('map history', () => {
  it('a drag past what the page holds asks for the older stretch, once at a time', async () => {
    const h = historyQueue();
    const m = await openMap({ history: h.answer });
    await m.enable(false);  // the page loaded again while the map was on
    h.queue.shift().resolve({ column_ms: 100, columns: [column(T0 - 30000), column(T0)] });
    await settle();
    for (let k = 1; k <= 5; k++) m.emit(column(T0 + k * 100));
    m.flush();
    const plot = m.$('map-plot');
    plot.dispatchEvent(new m.win.MouseEvent('mousedown', { button: 0, clientX: 0, bubbles: true }));
    for (let x = 10; x <= 300; x += 10) {
      m.win.dispatchEvent(new m.win.MouseEvent('mousemove', { clientX: x }));
      m.flush();
    }
    assert.equal(h.queue.length, 1);
    // The paints while live kept one view's width before the view: from T0 - 19500.
    assert.deepEqual(h.queue[0].args, { to: T0 - 19500, count: 402, column_ms: 100 });
    h.queue[0].resolve({ column_ms: 100, columns: [column(T0 - 21000, { levels: [10, 77] })] });
    await settle();
    m.flush();
    assert.equal(m.view.store.at(T0 - 21050).sizes[0], 77);
    m.close();
  });

  it('a drag far back asks for the stretch in view at once, and a drag forward from there for the newer columns', async () => {
    const h = historyQueue();
    const m = await openMap({ history: h.answer });
    await m.enable(false);
    // The back end's history reaches an hour back.
    h.queue.shift().resolve({ column_ms: 100, columns: [column(T0 - 3_600_000), column(T0)] });
    await settle();
    for (let k = 1; k <= 5; k++) m.emit(column(T0 + k * 100));
    m.flush();
    const plot = m.$('map-plot');
    const move = (type, x) => (type === 'mousedown' ? plot : m.win).dispatchEvent(
      new m.win.MouseEvent(type, { button: 0, clientX: x, clientY: 50, bubbles: true }));
    // 40,000 px at 2 px a column: 2,000 s back in one flick.
    move('mousedown', 0);
    move('mousemove', 40_000);
    m.flush();
    move('mouseup', 40_000);
    const end = m.view.scrolledEnd;
    assert.equal(end, T0 + 500 - 2_000_000);
    assert.equal(h.queue.length, 1, 'one request, not the stretches in between');
    const ask = h.queue[0].args;
    const viewMs = (W / 2) * 100;
    assert.equal(ask.column_ms, 100);
    assert.ok(ask.to >= end && ask.to - ask.count * 100 <= end - viewMs, `the view lies in the answer: ${JSON.stringify(ask)}`);
    h.queue.shift().resolve({ column_ms: 100, columns: [column(end - 1000, { levels: [10, 77] })] });
    await settle();
    m.flush();
    assert.equal(m.view.store.at(end - 1050).sizes[0], 77);
    assert.equal(h.queue.length, 0, 'the view is held: nothing more asked');
    // 30 s towards now: past the stretch fetched, which is asked for rather than drawn empty.
    move('mousedown', 1000);
    move('mousemove', 400);
    m.flush();
    move('mouseup', 400);
    assert.equal(m.view.scrolledEnd, end + 30_000);
    assert.equal(h.queue.length, 1);
    assert.ok(h.queue[0].args.to >= m.view.scrolledEnd, JSON.stringify(h.queue[0].args));
    m.close();
  });

  it('a failed history request is said in the pane and not asked again at each paint', async () => {
    const m = await openMap({ history: () => Promise.reject(new Error('no map history')) });
    const warn = console.warn;
    console.warn = () => {};
    try {
      await m.enable(false);
      await settle();
      m.flush();
      for (let k = 1; k <= 3; k++) {
        m.emit(column(T0 + k * 100));
        m.flush();
      }
    } finally {
      console.warn = warn;
    }
    assert.equal(m.calls.filter((c) => c.command === 'map_history').length, 1);
    assert.equal(m.$('map-error').textContent, 'History unavailable: no map history');
    assert.notEqual(m.plot().at(W - 1, rowY(10, m.view.painter.centerPrice)), PAL.noData);
    m.close();
  });

  it('an answer with columns that are no columns keeps the good ones', async () => {
    const h = historyQueue();
    const m = await openMap({ history: h.answer });
    await m.enable(false);
    h.queue[0].resolve({ column_ms: 100, columns: [null, { t: 'x' }, column(T0 - 100), 7, column(T0 + 1e9)] });
    await settle();
    assert.deepEqual(m.view.store.columns.map((c) => c.t), [T0 - 100]);
    m.close();
  });
});

describe('map screen', () => {
  it('at a device pixel ratio of 2 draws on twice the pixels, a column 4 pixels wide', async () => {
    const m = await openMap({ dpr: 2 });
    await m.enable();
    m.emit(column(T0 + 100));
    m.flush();
    m.ops();
    m.emit(column(T0 + 200));
    m.flush();
    assert.deepEqual([m.$('map-canvas').width, m.$('map-canvas').height], [2 * W, 2 * H]);
    assert.deepEqual(shifts(m.ops()), [['drawImage', 4, 0, 2 * W - 4]]);
    m.close();
  });

  it('colours it cannot read are said in the pane; nothing is drawn and nothing breaks', async () => {
    const error = console.error;
    console.error = () => {};
    let m;
    try {
      m = await openMap({ palette: () => ({ size_scale: [] }) });
      await m.enable();
      m.emit(column(T0 + 100));
      m.flush();
    } finally {
      console.error = error;
    }
    assert.match(m.$('map-error').textContent, /^Map colours unavailable: map-palette.json: size_scale/);
    assert.equal(m.plot(), null);
    m.close();
  });
});

describe('map alert levels', () => {
  let m;
  beforeEach(async () => {
    m = await openMap();
    await m.enable();
  });
  afterEach(() => m.close());

  const overlay = () => m.ctx(m.$('map-alerts'));
  // The rows the dashed lines are drawn on, from the overlay's ops since the last call.
  function lines() {
    const ctx = overlay();
    const ops = ctx.ops;
    ctx.ops = [];
    const moves = ops.filter((o) => o[0] === 'moveTo');
    for (const [, x, y] of moves) {
      assert.equal(x, 0);
      assert.ok(ops.some((o) => o[0] === 'lineTo' && o[1] === W && o[2] === y), 'across the plot');
    }
    return { cleared: ops.some((o) => o[0] === 'clearRect'), dashed: ops.some((o) => o[0] === 'setLineDash'),
      ys: moves.map((o) => o[2]) };
  }
  // The pixel row a line stands on lies inside the price's row (4 px, its top at rowY - 1).
  const onRow = (y, price) => {
    const top = rowY(price, m.view.painter.centerPrice) - 1;
    return Math.floor(y) >= top && Math.floor(y) < top + 4;
  };

  it('draws a dashed line across the plot at each level, and draws them again only when the levels or the rows move', () => {
    m.emit(column(T0 + 100));
    m.flush();
    m.view.setAlertLevels([9.98, 10.03]);
    const first = lines();
    assert.equal(first.dashed, true);
    assert.equal(first.ys.length, 2);
    assert.ok(onRow(first.ys[0], 9.98) && onRow(first.ys[1], 10.03), JSON.stringify(first.ys));
    assert.deepEqual([m.$('map-alerts').width, m.$('map-alerts').height], [W, H]);
    // New columns move the plot's picture; the rows stay, so the lines do too.
    for (let k = 2; k <= 5; k++) m.emit(column(T0 + k * 100));
    m.flush();
    assert.deepEqual(overlay().ops, []);
    // Fired: the line goes.
    m.view.setAlertLevels([10.03]);
    const fired = lines();
    assert.equal(fired.cleared, true);
    assert.equal(fired.ys.length, 1);
    assert.ok(onRow(fired.ys[0], 10.03));
    m.view.setAlertLevels([]);
    assert.deepEqual(lines(), { cleared: true, dashed: false, ys: [] });
  });

  it('a re-centre draws the lines at the new rows; a level off the pane draws none', () => {
    m.emit(column(T0 + 100));
    m.flush();
    m.view.setAlertLevels([10.07, 12]);
    assert.equal(lines().ys.length, 1, 'only the level on the pane');
    m.emit(column(T0 + 200, { bid: 10.07, ask: 10.08, levels: [10.07, 300, 10.08, 200] }));
    m.flush();
    const moved = lines();
    assert.equal(moved.ys.length, 1);
    assert.ok(onRow(moved.ys[0], 10.07), 'on the row of 10.07 after the re-centre');
  });

  it('levels set while the map is off are drawn when it comes on; off, the overlay gives its pixels back', async () => {
    m.view.setEnabled(false, false);
    assert.deepEqual([m.$('map-alerts').width, m.$('map-alerts').height], [0, 0]);
    m.view.setAlertLevels([10.02]);
    await m.enable(false);
    m.emit(column(T0 + 100));
    m.flush();
    const ys = lines().ys;
    assert.equal(ys.length, 1);
    assert.ok(onRow(ys[0], 10.02));
  });

  const dblclick = (y) => {
    const ev = new m.win.MouseEvent('dblclick', { clientX: 50, clientY: y, bubbles: true, cancelable: true, detail: 2 });
    m.$('map-plot').dispatchEvent(ev);
    return ev;
  };

  // [name, price of the row clicked]: some rows times 0.01 carry a float artefact (1004 * 0.01).
  const rows = [['a row above the mid', 10.04], ['the mid', 10.01], ['a row below', 9.95], ['the best bid', 10]];
  for (const [name, price] of rows) {
    it(`a double-click picks the price of the row under the pointer, exact to the step: ${name}`, () => {
      m.emit(column(T0 + 100));
      m.flush();
      const ev = dblclick(rowY(price, m.view.painter.centerPrice) + 1);
      assert.deepEqual(m.picked, [price]);
      assert.equal(JSON.stringify(m.picked[0]), String(price));
      assert.equal(ev.defaultPrevented, true);
    });
  }

  it('below $1 the price has four decimals; before any book nothing is picked', async () => {
    dblclick(50);
    assert.deepEqual(m.picked, [], 'no rows placed yet');
    const cheap = await openMap({ dpr: 2 });
    await cheap.enable();
    cheap.emit(column(T0 + 100, { step: 0.0001, bid: 0.5002, ask: 0.5004, levels: [0.5002, 100, 0.5004, 100] }));
    cheap.flush();
    const centre = cheap.view.painter.centerPrice;
    // Device rows of 8 px at a ratio of 2; the centre row's top is at (2H - 8) / 2 device pixels.
    const cssTopOf = (price) => ((2 * H - 8) / 2 - (Math.round(price / 0.0001) - Math.round(centre / 0.0001)) * 8) / 2;
    const ev = new cheap.win.MouseEvent('dblclick', { clientX: 5, clientY: cssTopOf(0.5003) + 1, bubbles: true });
    cheap.$('map-plot').dispatchEvent(ev);
    assert.deepEqual(cheap.picked, [0.5003]);
    cheap.close();
  });
});
