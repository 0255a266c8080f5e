// Drawing the map on 2D canvas contexts: the cells of columns into a pixel
// buffer (tens of thousands of cells a full picture, too many for a fill call
// each), then the lines and trade circles over them as paths, and the axes.
import { colourTable, pixel, cssColour, colourIndex, priceTicks, timeTicks } from './map-scale.js';
import { fmtPrice } from './format.js';

function isRgb(v) {
  return Array.isArray(v) && v.length === 3 && v.every((c) => Number.isInteger(c) && c >= 0 && c <= 255);
}

// The colours of map-palette.json, ready to draw with. Throws with the reason
// when the file is not as map-paint expects.
export function preparePalette(json) {
  const fail = (what) => {
    throw new Error('map-palette.json: ' + what);
  };
  if (!json || typeof json !== 'object') fail('not an object');
  const stops = json.size_scale;
  if (!Array.isArray(stops) || stops.length < 2) fail('size_scale needs two control points or more');
  stops.forEach((s, i) => {
    if (!Array.isArray(s) || typeof s[0] !== 'number' || !isRgb(s[1])) fail('size_scale[' + i + '] is not [value, [r, g, b]]');
    if (i > 0 && !(s[0] > stops[i - 1][0])) fail('size_scale values must increase');
  });
  const q = json.top_percentile;
  if (typeof q !== 'number' || !(q > 50 && q <= 100)) fail('top_percentile must be in (50, 100]');
  const names = ['no_data', 'halt_hatch', 'trade_buy', 'trade_sell', 'trade_unknown', 'trade_edge', 'bid_line',
    'ask_line', 'luld_line', 'line_edge'];
  for (const name of names) {
    if (!isRgb(json[name])) fail(name + ' is not [r, g, b]');
  }
  const rgb = colourTable(stops);
  const lut = new Uint32Array(256);
  for (let i = 0; i < 256; i++) lut[i] = pixel([rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]]);
  const css = {};
  for (const name of names) css[name] = cssColour(json[name]);
  return {
    rgb,
    lut,
    noData: pixel(json.no_data),
    hatch: pixel(json.halt_hatch),
    css,
    topQuantile: q / 100,
  };
}

// A halted stretch is striped diagonally every HATCH_PERIOD pixels. `origin`
// ties the stripes to time, so a shifted picture and a column drawn after it
// continue the same stripes.
const HATCH_PERIOD = 8;
const HATCH_WIDTH = 2;

// Fills the pixels of one column's cells in `buf` ({width, height, pixels:
// Uint32Array}), which covers the canvas from x = `bufX`. [x0, x1): the column's
// pixels on the canvas.
export function paintColumnCells(buf, bufX, col, x0, x1, prices, pal, top, origin) {
  const w = buf.width;
  const h = buf.height;
  const px = buf.pixels;
  const a = Math.max(x0, bufX) - bufX;
  const b = Math.min(x1, bufX + w) - bufX;
  if (a >= b) return;
  const ground = col.gap ? pal.noData : pal.lut[0];
  for (let y = 0; y < h; y++) px.fill(ground, y * w + a, y * w + b);
  if (!col.gap) {
    for (let i = 0; i < col.prices.length; i++) {
      const y0 = prices.top(prices.row(col.prices[i]));
      const from = Math.max(0, y0);
      const to = Math.min(h, y0 + prices.rowPx);
      if (from >= to) continue;
      const colour = pal.lut[colourIndex(col.sizes[i], top)];
      for (let y = from; y < to; y++) px.fill(colour, y * w + a, y * w + b);
    }
  }
  if (col.halted) {
    for (let y = 0; y < h; y++) {
      for (let x = a; x < b; x++) {
        const phase = (((x + bufX + origin + y) % HATCH_PERIOD) + HATCH_PERIOD) % HATCH_PERIOD;
        if (phase < HATCH_WIDTH) px[y * w + x] = pal.hatch;
      }
    }
  }
}

// One polyline per line kind through the columns in `items` ([{col, x0, x1}],
// oldest first): level where a column has a value, a step between neighbours,
// a break where a column has none or the columns do not touch.
function linePath(ctx, items, prices, valueOf) {
  ctx.beginPath();
  let prev = null;
  for (const item of items) {
    const v = valueOf(item.col);
    if (v === null) {
      prev = null;
      continue;
    }
    const y = Math.floor(prices.rowCentre(v)) + 0.5;
    if (prev !== null && prev.x1 >= item.x0 - 1) {
      ctx.lineTo(item.x0 + 0.5, y);
    } else {
      ctx.moveTo(item.x0 + 0.5, y);
    }
    ctx.lineTo(item.x1 + 0.5, y);
    prev = item;
  }
}

const LINES = [
  ['luld_line', (c) => (c.luld ? c.luld[0] : null)],
  ['luld_line', (c) => (c.luld ? c.luld[1] : null)],
  ['bid_line', (c) => c.bid],
  ['ask_line', (c) => c.ask],
];

// Odd widths on half-pixel centres keep the lines sharp, so drawing one again
// over itself (a strip redrawn) changes nothing.
export function lineWidth(dpr) {
  return dpr >= 2 ? 3 : 1;
}

export function paintLines(ctx, items, prices, pal, dpr) {
  const lw = lineWidth(dpr);
  for (const [name, valueOf] of LINES) {
    linePath(ctx, items, prices, valueOf);
    ctx.lineWidth = lw + 2;
    ctx.strokeStyle = pal.css.line_edge;
    ctx.stroke();
    ctx.lineWidth = lw;
    ctx.strokeStyle = pal.css[name];
    ctx.stroke();
  }
}

// A trade circle's radius: its area in proportion to the volume, the largest
// volume in view (`tradeRef`) at `rMax`; never smaller than a dot one can see.
export function tradeRadius(volume, tradeRef, rMax, rMin) {
  if (!(volume > 0) || !(tradeRef > 0)) return 0;
  return Math.max(rMin, rMax * Math.sqrt(Math.min(1, volume / tradeRef)));
}

// Circles at each column's traded prices, a pie of bought, sold and unknown.
export function paintTrades(ctx, items, prices, pal, tradeRef, rMax, rMin) {
  const parts = [['buy', 'trade_buy'], ['sell', 'trade_sell'], ['unknown', 'trade_unknown']];
  for (const { col, x0, x1 } of items) {
    const cx = (x0 + x1) / 2;
    for (const tr of col.trades) {
      const total = tr.buy + tr.sell + tr.unknown;
      const r = tradeRadius(total, tradeRef, rMax, rMin);
      if (r <= 0) continue;
      const cy = prices.rowCentre(tr.price);
      let angle = -Math.PI / 2;
      for (const [part, colour] of parts) {
        const v = tr[part];
        if (!(v > 0)) continue;
        const sweep = (v / total) * 2 * Math.PI;
        ctx.beginPath();
        if (v < total) ctx.moveTo(cx, cy);
        ctx.arc(cx, cy, r, angle, angle + sweep);
        ctx.closePath();
        ctx.fillStyle = pal.css[colour];
        ctx.fill();
        angle += sweep;
      }
      ctx.beginPath();
      ctx.arc(cx, cy, r, 0, 2 * Math.PI);
      ctx.lineWidth = 1;
      ctx.strokeStyle = pal.css.trade_edge;
      ctx.stroke();
    }
  }
}

const AXIS_TEXT = '#888';
const AXIS_GROUND = '#141414';

export function paintPriceAxis(ctx, width, height, prices, dpr) {
  ctx.fillStyle = AXIS_GROUND;
  ctx.fillRect(0, 0, width, height);
  ctx.font = Math.round(10 * dpr) + 'px monospace';
  ctx.textBaseline = 'middle';
  ctx.textAlign = 'left';
  ctx.fillStyle = AXIS_TEXT;
  ctx.strokeStyle = AXIS_TEXT;
  ctx.lineWidth = 1;
  for (const tick of priceTicks(prices, 24 * dpr)) {
    if (tick.y < 0 || tick.y > height) continue;
    const y = Math.floor(tick.y) + 0.5;
    ctx.beginPath();
    ctx.moveTo(0, y);
    ctx.lineTo(3 * dpr, y);
    ctx.stroke();
    ctx.fillText(fmtPrice(tick.price), 5 * dpr, y);
  }
}

export function paintTimeAxis(ctx, width, height, times, dpr) {
  ctx.fillStyle = AXIS_GROUND;
  ctx.fillRect(0, 0, width, height);
  ctx.font = Math.round(10 * dpr) + 'px monospace';
  ctx.textBaseline = 'top';
  ctx.textAlign = 'center';
  ctx.fillStyle = AXIS_TEXT;
  ctx.strokeStyle = AXIS_TEXT;
  ctx.lineWidth = 1;
  for (const tick of timeTicks(times, 80 * dpr)) {
    const x = Math.floor(tick.x) + 0.5;
    ctx.beginPath();
    ctx.moveTo(x, 0);
    ctx.lineTo(x, 3 * dpr);
    ctx.stroke();
    ctx.fillText(tick.label, Math.min(width - 30 * dpr, Math.max(30 * dpr, x)), 4 * dpr);
  }
}

// The scale from dark (nothing) to the brightest colour, left to right.
export function paintLegend(ctx, width, height, pal) {
  for (let x = 0; x < width; x++) {
    const i = Math.round((x / Math.max(1, width - 1)) * 255);
    ctx.fillStyle = 'rgb(' + pal.rgb[i * 3] + ',' + pal.rgb[i * 3 + 1] + ',' + pal.rgb[i * 3 + 2] + ')';
    ctx.fillRect(x, 0, 1, height);
  }
}
