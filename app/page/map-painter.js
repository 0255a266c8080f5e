// Paints the map's canvases for a view: the plot, the price axis and the time
// axis. It remembers the view last drawn, so a view that only moved on by whole
// columns is drawn by moving the picture and adding the uncovered strip and the
// columns that changed; anything else (zoom, scroll by a part of a pixel, size,
// re-centre, a new colour top or trade scale) draws everything again. It owns
// what decides a picture beyond its columns: the price rows' centre and step,
// and the colour top, the percentile of the sizes in view.
import { midOf, PriceScale, TimeScale, SizeHistogram, topMoved, paintPlan } from './map-scale.js';
import { paintColumnCells, paintLines, paintTrades, paintPriceAxis, paintTimeAxis } from './map-paint.js';

const TRADE_MAX_CSS_RADIUS = 10;
const TRADE_MIN_CSS_RADIUS = 1.5;

function largestTrade(col) {
  let max = 0;
  for (const tr of col.trades) max = Math.max(max, tr.buy + tr.sell + tr.unknown);
  return max;
}

export class MapPainter {
  // `canvases`: {plot, priceAxis, timeAxis}; `contextOf(canvas)`: its 2D context.
  constructor(canvases, contextOf) {
    this.canvases = canvases;
    this.contextOf = contextOf;
    this.pal = null;
    this.fullImage = null;
    this.reset();
  }

  // A new map: no centre, no top, nothing drawn.
  reset() {
    this.drawn = null;
    this.centerPrice = null;
    this.step = null;
    this.histogram = new SizeHistogram();
    this.counted = new Map();
    this.top = null;
    this.tradeRef = null;
  }

  // What is on the canvas no longer counts (it was cleared, or not drawn).
  forget() {
    this.drawn = null;
  }

  // Frees the pixels; the next paint draws everything.
  release() {
    for (const canvas of Object.values(this.canvases)) {
      canvas.width = 0;
      canvas.height = 0;
    }
    this.fullImage = null;
    this.reset();
  }

  // `view`: {dpr, width, height, colPx, rowPx, columnMs, endT, axisWidth,
  // axisHeight}; `inView`: the columns in it, oldest first; `changed`: columns
  // that grew or came since the last paint.
  paint(view, inView, changed) {
    this.sizeCanvases(view);
    const times = new TimeScale(view.endT, view.columnMs, view.colPx, view.width);
    this.followMid(inView, view);
    view.centerPrice = this.centerPrice;
    view.step = this.step;
    const prices = new PriceScale(this.centerPrice ?? 0, this.step, view.rowPx, view.height);
    view.top = this.top;
    view.tradeRef = this.tradeRef;
    let plan = paintPlan(this.drawn, view);
    if (!plan.full) plan = this.countChanges(plan, inView, changed, prices);
    if (plan.full) {
      this.countAll(inView, prices);
      view.top = this.top;
      view.tradeRef = this.tradeRef;
      this.paintAll(view, times, prices, inView);
      const axis = this.canvases.priceAxis;
      paintPriceAxis(this.contextOf(axis), axis.width, view.height, prices, view.dpr);
    } else {
      this.paintChanges(view, times, prices, inView, changed, plan.shift);
    }
    if (plan.full || plan.shift !== 0) {
      const axis = this.canvases.timeAxis;
      paintTimeAxis(this.contextOf(axis), view.width, axis.height, times, view.dpr);
    }
    this.drawn = view;
  }

  sizeCanvases(view) {
    const resize = (canvas, w, h) => {
      if (canvas.width === w && canvas.height === h) return;
      canvas.width = w;
      canvas.height = h;
      this.drawn = null;  // a canvas given a size is cleared
    };
    resize(this.canvases.plot, view.width, view.height);
    resize(this.canvases.priceAxis, view.axisWidth, view.height);
    resize(this.canvases.timeAxis, view.width, view.axisHeight);
  }

  // The price rows follow the newest column in view that has a mid: a new price
  // step, or the mid out of the middle half of the pane, centres them again.
  followMid(inView, view) {
    for (let i = inView.length - 1; i >= 0; i--) {
      const col = inView[i];
      const mid = col.gap ? null : midOf(col);
      if (mid === null) continue;
      if (this.step !== col.step) {
        this.step = col.step;
        this.centerPrice = null;
      }
      const scale = new PriceScale(this.centerPrice ?? 0, this.step, view.rowPx, view.height);
      if (this.centerPrice === null || scale.needsRecentre(mid)) {
        this.centerPrice = Math.round(mid / this.step) * this.step;
      }
      return;
    }
    if (this.step === null) this.step = 0.01;
  }

  // Sizes counted for the colour top: those of the visible rows of the columns
  // in view, each column's as it was counted (an open column grows).
  countColumn(col, rows) {
    const prices = col.prices;
    const sizes = col.sizes;
    const [low, high] = rows.range;
    for (let i = 0; i < prices.length; i++) {
      const r = rows.scale.row(prices[i]);
      if (r >= low && r <= high) this.histogram.add(sizes[i]);
    }
    this.counted.set(col, { prices, sizes });
  }

  uncountColumn(col, rows) {
    const was = this.counted.get(col);
    if (!was) return;
    const [low, high] = rows.range;
    for (let i = 0; i < was.prices.length; i++) {
      const r = rows.scale.row(was.prices[i]);
      if (r >= low && r <= high) this.histogram.remove(was.sizes[i]);
    }
    this.counted.delete(col);
  }

  countAll(inView, prices) {
    this.histogram.clear();
    this.counted.clear();
    const rows = { scale: prices, range: prices.visibleRows() };
    let largest = 0;
    for (const col of inView) {
      this.countColumn(col, rows);
      largest = Math.max(largest, largestTrade(col));
    }
    this.top = this.histogram.quantile(this.pal.topQuantile);
    this.tradeRef = largest > 0 ? largest : null;
  }

  // Keeps the counts up to date for a shift and the changed columns; the plan
  // becomes a full paint when the colours or circles would mean something else.
  countChanges(plan, inView, changed, prices) {
    const rows = { scale: prices, range: prices.visibleRows() };
    const visible = new Set(inView);
    for (const col of [...this.counted.keys()]) {
      if (!visible.has(col) || changed.has(col)) this.uncountColumn(col, rows);
    }
    let largest = 0;
    for (const col of inView) {
      if (!this.counted.has(col)) {
        this.countColumn(col, rows);
        largest = Math.max(largest, largestTrade(col));
      }
    }
    const q = this.histogram.quantile(this.pal.topQuantile);
    if (topMoved(this.top, q)) return { full: true };
    if (largest > 0 && (this.tradeRef === null || largest > this.tradeRef)) return { full: true };
    return plan;
  }

  radii(view) {
    return [TRADE_MAX_CSS_RADIUS * view.dpr, TRADE_MIN_CSS_RADIUS * view.dpr];
  }

  // Ties the halt stripes to time: the canvas x of time 0, in whole pixels.
  hatchOrigin(view) {
    return Math.round((view.endT / view.columnMs) * view.colPx) - view.width;
  }

  paintAll(view, times, prices, inView) {
    const ctx = this.contextOf(this.canvases.plot);
    // Kept from one full paint to the next: a drag paints at the frame rate.
    let image = this.fullImage;
    if (!image || image.width !== view.width || image.height !== view.height) {
      image = ctx.createImageData(view.width, view.height);
      this.fullImage = image;
    }
    const buf = { width: view.width, height: view.height, pixels: new Uint32Array(image.data.buffer) };
    buf.pixels.fill(this.pal.noData);
    const origin = this.hatchOrigin(view);
    const items = inView.map((col) => {
      const [x0, x1] = times.span(col);
      return { col, x0, x1 };
    });
    for (const { col, x0, x1 } of items) paintColumnCells(buf, 0, col, x0, x1, prices, this.pal, this.top, origin);
    ctx.putImageData(image, 0, 0);
    const [rMax, rMin] = this.radii(view);
    paintLines(ctx, items, prices, this.pal, view.dpr);
    paintTrades(ctx, items, prices, this.pal, this.tradeRef, rMax, rMin);
  }

  // Moves what is drawn and draws the uncovered strip and the changed columns.
  paintChanges(view, times, prices, inView, changed, shift) {
    const canvas = this.canvases.plot;
    const ctx = this.contextOf(canvas);
    const w = view.width;
    const h = view.height;
    let from = w;
    let to = 0;
    if (shift > 0) {
      ctx.drawImage(canvas, shift, 0, w - shift, h, 0, 0, w - shift, h);
      from = w - shift;
      to = w;
    } else if (shift < 0) {
      ctx.drawImage(canvas, 0, 0, w + shift, h, -shift, 0, w + shift, h);
      from = 0;
      to = -shift;
    }
    const grown = [];
    for (const col of inView) {
      if (!changed.has(col)) continue;
      const [x0, x1] = times.span(col);
      grown.push({ col, x0, x1 });
      from = Math.min(from, x0);
      to = Math.max(to, x1);
    }
    from = Math.max(0, from);
    to = Math.min(w, to);
    if (from >= to) return;
    const image = ctx.createImageData(to - from, h);
    const buf = { width: to - from, height: h, pixels: new Uint32Array(image.data.buffer) };
    buf.pixels.fill(this.pal.noData);
    const origin = this.hatchOrigin(view);
    const [rMax, rMin] = this.radii(view);
    const reach = Math.ceil(rMax) + view.colPx;
    const near = [];
    for (const col of inView) {
      const [x0, x1] = times.span(col);
      if (x1 > from && x0 < to) paintColumnCells(buf, from, col, x0, x1, prices, this.pal, this.top, origin);
      if (x1 > from - reach && x0 < to + reach) near.push({ col, x0, x1 });
    }
    ctx.putImageData(image, from, 0);
    // The neighbours' lines and circles that reach into the strip, cut to it;
    // then the changed columns' circles whole.
    ctx.save();
    ctx.beginPath();
    ctx.rect(from, 0, to - from, h);
    ctx.clip();
    paintLines(ctx, near, prices, this.pal, view.dpr);
    paintTrades(ctx, near, prices, this.pal, this.tradeRef, rMax, rMin);
    ctx.restore();
    paintTrades(ctx, grown, prices, this.pal, this.tradeRef, rMax, rMin);
  }
}
