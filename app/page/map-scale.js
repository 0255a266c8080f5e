// The map's arithmetic, free of the DOM: where a price row and a column of time
// fall on the canvas, when the price axis re-centres, the colour scale and its
// top, the axes' ticks, the zoom steps, and whether a new view can be drawn by
// shifting what is on the canvas. Lengths are device pixels unless named CSS.

// Time a column covers, and price rows' heights in CSS pixels: the wheel steps
// through these (with Shift, the rows).
export const TIME_ZOOM_MS = Object.freeze([100, 200, 500, 1000, 2000, 5000, 10000]);
export const ROW_ZOOM_CSS_PX = Object.freeze([1, 2, 3, 4, 6, 8, 12, 16, 24]);
export const DEFAULT_ROW_CSS_PX = 4;
// A column is this wide at every zoom: zooming changes the time it covers.
export const COLUMN_CSS_PX = 2;

// The step after `current` in `steps`, one towards larger values for a positive
// direction, clamped at both ends. A value between steps goes to the nearest.
export function zoomStep(steps, current, direction) {
  let i = steps.indexOf(current);
  if (i < 0) {
    i = 0;
    for (let k = 1; k < steps.length; k++) {
      if (Math.abs(steps[k] - current) < Math.abs(steps[i] - current)) i = k;
    }
  }
  const next = i + Math.sign(direction);
  return steps[Math.min(steps.length - 1, Math.max(0, next))];
}

// CSS pixels to whole device pixels, at least one, so columns and rows tile
// without seams at any devicePixelRatio.
export function devicePx(cssPx, dpr) {
  return Math.max(1, Math.round(cssPx * dpr));
}

export function alignUp(t, ms) {
  return Math.ceil(t / ms) * ms;
}

export function alignDown(t, ms) {
  return Math.floor(t / ms) * ms;
}

// The mid of a column's best bid and ask, or the one of them it has; null when
// it has neither.
export function midOf(col) {
  const bid = col.bid;
  const ask = col.ask;
  if (bid !== null && ask !== null) return (bid + ask) / 2;
  if (bid !== null) return bid;
  return ask;
}

// Decimals of a price step (0.01: 2, 0.0001: 4, 0.05: 2), at most 8.
export function stepDecimals(step) {
  let d = 0;
  while (d < 8 && Math.abs(Math.round(step * 10 ** d) - step * 10 ** d) > 1e-9 * 10 ** d) d++;
  return d;
}

// Price rows, highest price on top. Row r is the price r * step; the centre row
// sits in the middle of the canvas.
export class PriceScale {
  constructor(centerPrice, step, rowPx, height) {
    this.step = step;
    this.rowPx = rowPx;
    this.height = height;
    this.centerRow = Math.round(centerPrice / step);
    this.base = Math.floor((height - rowPx) / 2);  // top of the centre row
  }

  row(price) {
    return Math.round(price / this.step);
  }

  // Top edge of a row.
  top(row) {
    return this.base - (row - this.centerRow) * this.rowPx;
  }

  rowCentre(price) {
    return this.top(this.row(price)) + this.rowPx / 2;
  }

  rowAt(y) {
    return this.centerRow - Math.floor((y - this.base) / this.rowPx);
  }

  priceOfRow(row) {
    return row * this.step;
  }

  // The row's price as the trader reads it, written to the step's decimals:
  // 18749 rows of 0.01 are 187.49, not 187.49000000000001.
  exactPriceOfRow(row) {
    return Number((row * this.step).toFixed(stepDecimals(this.step)));
  }

  // The rows any part of which is on the canvas: [lowest, highest].
  visibleRows() {
    return [this.rowAt(this.height - 1), this.rowAt(0)];
  }

  // The axis moves only when the mid leaves the middle half of the pane, so a
  // mid that trades back and forth does not make the picture jump at each tick.
  needsRecentre(mid) {
    if (mid === null) return false;
    return Math.abs(mid / this.step - this.centerRow) * this.rowPx > this.height / 4;
  }
}

// Columns of time, now (or the time scrolled back to) at the right edge. A
// column is drawn over [t - ms, t], so a column of another length (older history
// kept coarser) takes the width of the time it covers.
export class TimeScale {
  constructor(endT, columnMs, colPx, width) {
    this.endT = endT;
    this.columnMs = columnMs;
    this.colPx = colPx;
    this.width = width;
  }

  x(t) {
    return this.width - ((this.endT - t) / this.columnMs) * this.colPx;
  }

  timeAt(x) {
    return this.endT - ((this.width - x) / this.colPx) * this.columnMs;
  }

  startT() {
    return this.timeAt(0);
  }

  // Whole pixels a column covers: [x0, x1), at least one pixel wide.
  span(col) {
    const x0 = Math.round(this.x(col.t - col.ms));
    const x1 = Math.round(this.x(col.t));
    return [x0, Math.max(x1, x0 + 1)];
  }

  // Columns wide enough to fill the canvas.
  columnsAcross() {
    return Math.ceil(this.width / this.colPx) + 1;
  }
}

// ---------------------------------------------------------------------------
// Colours

// 256 colours, entry i at value i / 255, interpolated linearly in sRGB between
// the control points [[value, [r, g, b]], ...] (sorted by value).
export function colourTable(stops) {
  const rgb = new Uint8ClampedArray(256 * 3);
  for (let i = 0; i < 256; i++) {
    const v = i / 255;
    let k = 0;
    while (k < stops.length - 2 && stops[k + 1][0] < v) k++;
    const [v0, c0] = stops[k];
    const [v1, c1] = stops[Math.min(k + 1, stops.length - 1)];
    const f = v1 > v0 ? Math.min(1, Math.max(0, (v - v0) / (v1 - v0))) : 0;
    for (let ch = 0; ch < 3; ch++) rgb[i * 3 + ch] = Math.round(c0[ch] + (c1[ch] - c0[ch]) * f);
  }
  return rgb;
}

// A colour as one opaque pixel of an ImageData viewed as Uint32 (little-endian
// machines, which are all this program runs on: bytes r, g, b, a).
export function pixel(rgb) {
  return ((255 << 24) | (rgb[2] << 16) | (rgb[1] << 8) | rgb[0]) >>> 0;
}

export function cssColour(rgb) {
  return 'rgb(' + rgb[0] + ',' + rgb[1] + ',' + rgb[2] + ')';
}

// The table entry of a resting size: linear in size up to the top, where the
// scale is brightest; anything larger is as bright.
export function colourIndex(size, top) {
  if (!(size > 0) || !(top > 0)) return 0;
  return Math.min(255, Math.round((size / top) * 255));
}

// Counts of sizes in bins an eighth of an octave wide (sizes below one share,
// from merged means, share bin 0), so the top's percentile is kept as columns
// come and go without sorting the sizes in view. A percentile is read as its
// bin's upper edge: at most 9 % above the exact value.
const BINS_PER_OCTAVE = 8;
const BIN_COUNT = 1 + 34 * BINS_PER_OCTAVE;

function binOf(size) {
  if (size < 1) return 0;
  return Math.min(BIN_COUNT - 1, 1 + Math.floor(Math.log2(size) * BINS_PER_OCTAVE));
}

export class SizeHistogram {
  constructor() {
    this.bins = new Float64Array(BIN_COUNT);
    this.count = 0;
  }

  add(size) {
    if (!(size > 0)) return;
    this.bins[binOf(size)]++;
    this.count++;
  }

  remove(size) {
    if (!(size > 0)) return;
    const b = binOf(size);
    if (this.bins[b] > 0) {
      this.bins[b]--;
      this.count--;
    }
  }

  clear() {
    this.bins.fill(0);
    this.count = 0;
  }

  // The q-th quantile (0 < q <= 1), null when empty.
  quantile(q) {
    if (this.count === 0) return null;
    const target = Math.max(1, Math.ceil(q * this.count));
    let seen = 0;
    for (let b = 0; b < BIN_COUNT; b++) {
      seen += this.bins[b];
      if (seen >= target) return b === 0 ? 1 : Math.pow(2, b / BINS_PER_OCTAVE);
    }
    return Math.pow(2, (BIN_COUNT - 1) / BINS_PER_OCTAVE);
  }
}

// While columns are added the top stays as last drawn (so the cells already on
// the canvas keep their meaning) until the sizes in view have moved this far
// from it; then everything is drawn again on the new top.
export const TOP_TOLERANCE = 1.25;

export function topMoved(drawnTop, quantile) {
  if (drawnTop === null || quantile === null) return drawnTop !== quantile;
  return quantile > drawnTop * TOP_TOLERANCE || quantile < drawnTop / TOP_TOLERANCE;
}

// ---------------------------------------------------------------------------
// Axes

const PRICE_TICK_ROWS = [1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000, 2000, 2500, 5000, 10000, 20000, 50000, 100000];

// Price labels at round multiples of the step, at least `minGap` apart.
export function priceTicks(scale, minGap) {
  const every = PRICE_TICK_ROWS.find((n) => n * scale.rowPx >= minGap) ?? PRICE_TICK_ROWS[PRICE_TICK_ROWS.length - 1];
  const [low, high] = scale.visibleRows();
  const ticks = [];
  for (let row = Math.ceil(low / every) * every; row <= high; row += every) {
    ticks.push({ row, price: scale.priceOfRow(row), y: scale.top(row) + scale.rowPx / 2 });
  }
  return ticks;
}

const TIME_TICK_MS = [100, 200, 500, 1000, 2000, 5000, 10000, 15000, 30000, 60000, 120000, 300000, 600000,
  900000, 1800000, 3600000, 7200000];

// Time labels at round UTC times, at least `minGap` apart.
export function timeTicks(scale, minGap) {
  const every = TIME_TICK_MS.find((ms) => (ms / scale.columnMs) * scale.colPx >= minGap)
    ?? TIME_TICK_MS[TIME_TICK_MS.length - 1];
  const ticks = [];
  for (let t = alignUp(scale.startT(), every); t <= scale.endT; t += every) {
    ticks.push({ t, x: scale.x(t), label: fmtUtc(t, every < 1000) });
  }
  return ticks;
}

function two(n) {
  return n < 10 ? '0' + n : String(n);
}

// HH:MM:SS in UTC, with tenths when asked.
export function fmtUtc(t, tenths) {
  const d = new Date(t);
  const text = two(d.getUTCHours()) + ':' + two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds());
  return tenths ? text + '.' + Math.floor(d.getUTCMilliseconds() / 100) : text;
}

// ---------------------------------------------------------------------------
// Redraw

// What decides a canvas's pixels besides its columns: any change here means
// every pixel is drawn again.
const VIEW_KEYS = ['width', 'height', 'colPx', 'rowPx', 'columnMs', 'centerPrice', 'step', 'top', 'tradeRef'];

// How to go from the view last drawn to the next: all of it, or by moving what
// is drawn `shift` pixels to the left (negative: to the right) and drawing only
// the strip uncovered and the columns that changed.
export function paintPlan(drawn, next) {
  if (!drawn) return { full: true };
  for (const key of VIEW_KEYS) {
    if (drawn[key] !== next[key]) return { full: true };
  }
  const exact = ((next.endT - drawn.endT) / next.columnMs) * next.colPx;
  const shift = Math.round(exact);
  if (Math.abs(exact - shift) > 1e-6 || Math.abs(shift) >= next.width) return { full: true };
  return { full: false, shift };
}
