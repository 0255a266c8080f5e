// The map pane: resting size by price and time with the trades on it. It keeps
// the columns the back end sends while the map is on (map-column, one per
// refresh), asks for older or coarser ones when the trader drags back or zooms
// (map_history), and draws on a canvas: a new column shifts what is drawn and
// adds itself; only a change of view (zoom, scroll, size, re-centre, a new
// colour top) draws everything again. Paints wait for the next frame, so the
// columns of one burst make one paint, and nothing paints while nothing comes.
// Off, the pane is hidden and nothing of it runs. Prices set to alert are dashed
// lines across it; a double-click picks the price of the row under the pointer.
import {
  TIME_ZOOM_MS, ROW_ZOOM_CSS_PX, DEFAULT_ROW_CSS_PX, COLUMN_CSS_PX, zoomStep, devicePx, alignUp, alignDown,
  PriceScale, TimeScale, fmtUtc,
} from './map-scale.js';
import { ColumnStore, readColumn, sizeAt, tradeAt, LIVE_MS } from './map-columns.js';
import { preparePalette, paintLegend } from './map-paint.js';
import { MapPainter } from './map-painter.js';
import { MapAlertLines } from './map-alerts.js';
import { fmtPrice, fmtVolume } from './format.js';

// Live columns kept to fill the newest column again at another zoom (the
// coarsest column, 10 s, holds 100 of them).
const RECENT_LIVE = 101;
// No column for this long while live: time still passes, so the right edge
// follows the clock and the time without columns shows empty.
const STALE_MS = 1000;
const HISTORY_MAX_COLUMNS = 2000;
// A bound on the columns held while nothing is drawn (a pane with no room):
// normally a paint drops those far out of view.
const MAX_HELD_COLUMNS = 6000;
// Wheel travel (pixels) for one zoom step; a mouse notch is about this much,
// a touchpad gets there over a few events.
const WHEEL_STEP = 40;

function defaultLoadPalette() {
  return fetch(new URL('map-palette.json', import.meta.url)).then((r) => {
    if (!r.ok) throw new Error('map-palette.json: ' + r.status);
    return r.json();
  });
}

function el(doc, tag, id, cls) {
  const e = doc.createElement(tag);
  if (id) e.id = id;
  if (cls) e.className = cls;
  return e;
}

function setText(e, text) {
  if (e.textContent !== text) e.textContent = text;
}

function setHidden(e, hidden) {
  if (e.hidden !== hidden) e.hidden = hidden;
}

function fmtZoom(ms) {
  return (ms < 1000 ? ms + ' ms' : ms / 1000 + ' s') + ' a column';
}

function fmtShares(v) {
  return Math.round(v).toLocaleString('en-US');
}

export class MapView {
  // `pane`: the element the map fills. `invoke(command, args)` -> Promise: the
  // bridge. `pickPrice(price)`: a price row double-clicked. The rest stand in
  // for the browser in tests.
  constructor({
    pane, invoke, pickPrice = () => {}, win = window, loadPalette = defaultLoadPalette, contextOf, requestFrame, now,
  }) {
    this.pane = pane;
    this.invoke = invoke;
    this.pickPrice = pickPrice;
    this.win = win;
    this.loadPalette = loadPalette;
    this.contextOf = contextOf || ((canvas) => canvas.getContext('2d'));
    this.requestFrame = requestFrame || (win.requestAnimationFrame
      ? (fn) => win.requestAnimationFrame(fn) : (fn) => win.setTimeout(fn, 0));
    this.now = now || (() => Date.now());
    this.on = false;
    this.ui = null;
    this.painter = null;
    this.alertLines = null;
    this.alertLevels = [];
    this.palError = '';
    this.columnMs = LIVE_MS;
    this.rowCss = DEFAULT_ROW_CSS_PX;
    this.paintQueued = false;
    this.staleTimer = null;
    this.resizeObserver = null;
    this.drag = null;
    this.hover = null;
    this.wheelTravel = 0;
    this.onWindowResize = () => this.schedulePaint();
    this.onDragMove = (e) => this.dragMove(e);
    this.onDragEnd = () => this.dragEnd();
    this.resetData(true);
  }

  // The bridge's promise; a bridge that throws is a failed command.
  call(command, args) {
    try {
      return Promise.resolve(this.invoke(command, args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  fire(command, args) {
    this.call(command, args).catch((err) => console.warn(command + ' failed:', err));
  }

  get enabled() {
    return this.on;
  }

  get live() {
    return this.scrolledEnd === null;
  }

  // ---------------------------------------------------------------------------
  // Switching

  // `tell`: the trader switched it here, so the back end hears of it and starts
  // an empty history; otherwise (the page loaded again while the map was on) the
  // back end may already hold some.
  setEnabled(on, tell) {
    if (on === this.on) return;
    this.on = on;
    if (tell) this.fire('set_map_enabled', { enabled: on });
    if (!on) {
      this.stop();
      return;
    }
    this.build();
    this.pane.hidden = false;
    if (this.pane.parentElement) this.pane.parentElement.classList.add('map-on');
    this.resetData(tell);
    if (this.win.ResizeObserver) {
      this.resizeObserver = new this.win.ResizeObserver(() => this.schedulePaint());
      this.resizeObserver.observe(this.ui.plot);
    }
    this.win.addEventListener('resize', this.onWindowResize);
    this.armStaleTimer();
    if (this.painter.pal === null && this.palError === '') this.fetchPalette();
    this.showHead();
    this.schedulePaint();
  }

  stop() {
    this.resetData(true);
    this.pane.hidden = true;
    if (this.pane.parentElement) this.pane.parentElement.classList.remove('map-on');
    if (this.resizeObserver) this.resizeObserver.disconnect();
    this.resizeObserver = null;
    this.win.removeEventListener('resize', this.onWindowResize);
    this.win.clearTimeout(this.staleTimer);
    this.staleTimer = null;
    this.dragEnd();
    this.onLeave();
    // The canvases' pixels are the map's largest memory.
    this.painter.release();
    this.alertLines.release();
  }

  fetchPalette() {
    Promise.resolve()
      .then(() => this.loadPalette())
      .then((json) => {
        const pal = preparePalette(json);
        this.painter.pal = pal;
        const legend = this.ui.legend;
        legend.width = 64;
        legend.height = 8;
        const ctx = this.contextOf(legend);
        if (ctx) paintLegend(ctx, legend.width, legend.height, pal);
        this.schedulePaint();
      })
      .catch((err) => {
        this.palError = 'Map colours unavailable: ' + (err && err.message ? err.message : String(err));
        console.error(this.palError);
        this.showHead();
      });
  }

  // A new session: nothing of the previous one stays, and its history is empty.
  clear() {
    if (!this.on) return;
    this.resetData(true);
    this.showHead();
    this.schedulePaint();
  }

  resetData(fresh) {
    this.generation = (this.generation || 0) + 1;  // answers asked for before are dropped
    this.store = new ColumnStore(this.columnMs);
    this.recent = [];
    this.latestT = null;
    this.clockT = null;
    this.lastArrival = 0;
    this.earliest = Infinity;
    // The store holds every column from this time on; -Infinity: there is no
    // older history to ask for.
    this.coveredFrom = fresh ? -Infinity : Infinity;
    // ... and up to this time (Infinity: live, columns join as they come).
    this.coveredTo = Infinity;
    this.scrolledEnd = null;
    this.dirty = new Set();
    if (this.painter !== null) this.painter.reset();
    this.requesting = false;
    this.rebuilding = false;
    this.historyError = '';
    if (this.on && !fresh) this.rebuild();
  }

  // ---------------------------------------------------------------------------
  // Columns

  onColumn(payload) {
    if (!this.on) return;
    const col = readColumn(payload);
    if (col === null) {
      console.warn('map-column ignored: no time, length or price step');
      return;
    }
    if (this.latestT !== null && col.t <= this.latestT) {
      console.warn('map-column ignored: not after the previous one');
      return;
    }
    this.latestT = col.t;
    this.clockT = null;
    this.lastArrival = this.now();
    this.recent.push(col);
    if (this.recent.length > RECENT_LIVE) this.recent.shift();
    this.earliest = Math.min(this.earliest, col.t - col.ms);
    if (!this.live) return;  // brought from the history when the trader returns
    const drawnAs = this.store.addLive(col);
    if (drawnAs !== null) this.dirty.add(drawnAs);
    if (this.store.length > MAX_HELD_COLUMNS) {
      const keepFrom = this.store.columns[this.store.length - MAX_HELD_COLUMNS / 2].t;
      this.store.dropBefore(keepFrom);
      this.coveredFrom = Math.max(this.coveredFrom, keepFrom);
    }
    this.schedulePaint();
  }

  liveEnd() {
    let t = this.latestT;
    if (this.clockT !== null && (t === null || this.clockT > t)) t = this.clockT;
    if (t === null) t = this.now();
    return alignUp(t, this.columnMs);
  }

  armStaleTimer() {
    this.staleTimer = this.win.setTimeout(() => {
      this.staleTimer = null;
      if (!this.on) return;
      const now = this.now();
      if (this.latestT !== null && now - this.lastArrival > STALE_MS) {
        this.clockT = now;
        if (this.live) this.schedulePaint();
      }
      this.armStaleTimer();
    }, STALE_MS);
  }

  // The store anew at the zoom now set: the back end's history up to the last
  // whole column, and live columns kept since then. The picture on the canvas
  // stays until the history comes, rather than showing its time empty.
  rebuild() {
    const generation = ++this.generation;
    this.store = new ColumnStore(this.columnMs);
    this.dirty.clear();
    const n = this.columnMs;
    const end = this.live ? (this.latestT ?? this.now()) : this.scrolledEnd;
    const to = alignDown(end, n);
    if (this.live) {
      for (const col of this.recent) if (col.t > to) this.store.addLive(col);
    }
    this.coveredFrom = Infinity;
    this.coveredTo = this.live ? Infinity : to;
    this.rebuilding = true;
    this.requestHistory(to, this.historyCount(1), generation, () => {
      this.rebuilding = false;
      this.painter.forget();
    });
  }

  historyCount(views) {
    const cssWidth = this.ui ? this.ui.plot.clientWidth : 0;
    const across = Math.ceil(Math.max(cssWidth, 400) / COLUMN_CSS_PX) + 1;
    return Math.min(HISTORY_MAX_COLUMNS, across * views);
  }

  requestHistory(to, count, generation, done) {
    const n = this.columnMs;
    this.requesting = true;
    const finish = () => {
      if (generation !== this.generation) return;
      this.requesting = false;
      done();
      this.showHead();
      this.schedulePaint();
    };
    this.call('map_history', { to, count, column_ms: n })
      .then((answer) => {
        if (generation !== this.generation) return;
        const cols = (answer && Array.isArray(answer.columns) ? answer.columns : [])
          .map(readColumn).filter((c) => c !== null && c.t <= to);
        this.store.addHistory(cols);
        for (const c of cols) this.earliest = Math.min(this.earliest, c.t - c.ms);
        this.coveredFrom = Math.min(this.coveredFrom, to - count * n);
        this.historyError = '';
        this.painter.forget();
        finish();
      }, (err) => {
        if (generation !== this.generation) return;
        // Asked again only when the view changes, not at every paint.
        this.coveredFrom = -Infinity;
        this.historyError = 'History unavailable: ' + (err && err.message ? err.message : String(err));
        console.warn(this.historyError);
        finish();
      });
  }

  // Scrolled to time the store does not reach: newer than it holds, or more than
  // a view older (an hour back would take dozens of stretches one after the
  // other). The store starts again with the stretch around the view; the
  // picture stays until it comes.
  jumpTo(view, startT) {
    const generation = ++this.generation;
    const n = this.columnMs;
    const to = Math.min(alignUp(view.endT + (view.endT - startT) / 2, n), this.liveEnd());
    this.store = new ColumnStore(n);
    this.dirty.clear();
    this.coveredFrom = Infinity;
    this.coveredTo = to;
    this.rebuilding = true;
    this.requestHistory(to, this.historyCount(2), generation, () => {
      this.rebuilding = false;
      this.painter.forget();
    });
  }

  // Whether the scrolled-back view lies where the store cannot reach by asking
  // for the next older stretch.
  outOfReach(view, startT) {
    if (view.endT > this.coveredTo) return true;
    return !this.requesting && this.coveredFrom !== Infinity && startT < this.coveredFrom - (view.endT - startT);
  }

  // Dragged back past what the store holds: the next older stretch.
  requestOlder(startT) {
    if (this.requesting || this.rebuilding || !(startT < this.coveredFrom) || this.coveredFrom === Infinity) return;
    this.requestHistory(alignDown(this.coveredFrom, this.columnMs), this.historyCount(2), this.generation, () => {});
  }

  // ---------------------------------------------------------------------------
  // Painting

  schedulePaint() {
    if (this.paintQueued || !this.on) return;
    this.paintQueued = true;
    this.requestFrame(() => {
      this.paintQueued = false;
      this.paint();
    });
  }

  // The view as it would be drawn now; null when there is nothing to draw on.
  measure() {
    const ui = this.ui;
    const dpr = this.win.devicePixelRatio || 1;
    const width = Math.round(ui.plot.clientWidth * dpr);
    const height = Math.round(ui.plot.clientHeight * dpr);
    if (width <= 0 || height <= 0) return null;
    return {
      dpr,
      width,
      height,
      colPx: devicePx(COLUMN_CSS_PX, dpr),
      rowPx: devicePx(this.rowCss, dpr),
      columnMs: this.columnMs,
      endT: this.live ? this.liveEnd() : this.scrolledEnd,
      axisWidth: Math.max(1, Math.round(ui.priceAxis.clientWidth * dpr)),
      axisHeight: Math.max(1, Math.round(ui.timeAxis.clientHeight * dpr)),
    };
  }

  paint() {
    if (!this.on || this.painter.pal === null || this.rebuilding) return;
    const view = this.measure();
    if (view === null) {
      this.painter.forget();
      this.dirty.clear();
      return;
    }
    const startT = new TimeScale(view.endT, view.columnMs, view.colPx, view.width).startT();
    if (!this.live && this.outOfReach(view, startT)) {
      this.jumpTo(view, startT);
      this.showHead();
      return;
    }
    this.painter.paint(view, this.store.between(startT, view.endT), this.dirty);
    this.dirty.clear();
    this.alertLines.paint(this.painter.drawn);
    if (this.live) {
      // One view's width of older columns stays for a short drag back.
      const keepFrom = startT - (view.endT - startT);
      this.store.dropBefore(keepFrom);
      this.coveredFrom = Math.max(this.coveredFrom, keepFrom);
    } else {
      this.requestOlder(startT);
    }
    this.showHead();
    this.showTip();
  }

  // ---------------------------------------------------------------------------
  // Trader's input

  zoomTime(direction) {
    const next = zoomStep(TIME_ZOOM_MS, this.columnMs, direction);
    if (next === this.columnMs) return;
    this.columnMs = next;
    if (!this.live) this.scrolledEnd = Math.min(alignUp(this.scrolledEnd, next), this.liveEnd());
    this.rebuild();
    this.showHead();
  }

  zoomRows(direction) {
    const next = zoomStep(ROW_ZOOM_CSS_PX, this.rowCss, direction);
    if (next === this.rowCss) return;
    this.rowCss = next;
    this.schedulePaint();
  }

  onWheel(e) {
    e.preventDefault();
    // GTK turns Shift+wheel into a sideways scroll.
    let delta = e.deltaY !== 0 ? e.deltaY : e.deltaX;
    if (e.deltaMode === 1) delta *= 16;
    else if (e.deltaMode === 2) delta *= 400;
    if (Math.sign(delta) !== Math.sign(this.wheelTravel)) this.wheelTravel = 0;
    this.wheelTravel += delta;
    if (Math.abs(this.wheelTravel) < WHEEL_STEP) return;
    const direction = Math.sign(this.wheelTravel);
    this.wheelTravel = 0;
    // Away from the trader: coarser time; with Shift, taller rows towards them.
    if (e.shiftKey) this.zoomRows(-direction);
    else this.zoomTime(direction);
  }

  dragStart(e) {
    if (e.button !== 0) return;
    e.preventDefault();
    this.drag = { x: e.clientX, travel: 0 };
    this.hover = null;
    this.ui.tip.hidden = true;
    this.win.addEventListener('mousemove', this.onDragMove);
    this.win.addEventListener('mouseup', this.onDragEnd);
  }

  // The picture follows the pointer: dragging right shows older time. Whole
  // device pixels, so the drawn picture can be moved rather than drawn again.
  dragMove(e) {
    if (this.drag === null) return;
    const dpr = this.win.devicePixelRatio || 1;
    this.drag.travel += (e.clientX - this.drag.x) * dpr;
    this.drag.x = e.clientX;
    const whole = Math.trunc(this.drag.travel);
    if (whole === 0) return;
    this.drag.travel -= whole;
    const colPx = devicePx(COLUMN_CSS_PX, dpr);
    const liveEnd = this.liveEnd();
    const drawn = this.painter.drawn;
    const from = this.live ? (drawn ? drawn.endT : liveEnd) : this.scrolledEnd;
    let end = from - (whole * this.columnMs) / colPx;
    end = Math.min(end, liveEnd);
    if (Number.isFinite(this.earliest)) end = Math.max(end, Math.min(this.earliest, liveEnd));
    if (this.live && end >= liveEnd) return;
    // Live columns stop joining the store while scrolled back.
    if (this.live) this.coveredTo = liveEnd;
    this.scrolledEnd = end;
    this.showHead();
    this.schedulePaint();
  }

  dragEnd() {
    if (this.drag === null) return;
    this.drag = null;
    this.win.removeEventListener('mousemove', this.onDragMove);
    this.win.removeEventListener('mouseup', this.onDragEnd);
    if (!this.live && this.scrolledEnd >= this.liveEnd()) this.goLive();
  }

  // Back to now (the Live button, the End key).
  goLive() {
    if (!this.on || this.live) return;
    this.scrolledEnd = null;
    this.rebuild();
    this.showHead();
  }

  onHover(e) {
    if (this.drag !== null) return;
    const box = this.ui.plot.getBoundingClientRect();
    this.hover = { x: e.clientX - box.left, y: e.clientY - box.top };
    this.showTip();
  }

  onLeave() {
    this.hover = null;
    this.ui.tip.hidden = true;
  }

  // The price of the row under the pointer, as drawn; nothing before the map
  // has placed its price rows on a book.
  onDoubleClick(e) {
    const view = this.painter.drawn;
    if (view === null || view.centerPrice === null || view.step === null) return;
    e.preventDefault();
    const box = this.ui.plot.getBoundingClientRect();
    const prices = new PriceScale(view.centerPrice, view.step, view.rowPx, view.height);
    const price = prices.exactPriceOfRow(prices.rowAt((e.clientY - box.top) * view.dpr));
    if (price > 0) this.pickPrice(price);
  }

  // The levels set to alert (ascending numbers), drawn at once where the rows are known.
  setAlertLevels(levels) {
    this.alertLevels = levels.slice();
    if (this.alertLines === null) return;
    this.alertLines.setLevels(this.alertLevels);
    if (this.on) this.alertLines.paint(this.painter.drawn);
  }

  // What lies under the pointer: the column's time, the price, the resting size
  // and what traded there.
  tipText(cssX, cssY) {
    const view = this.painter.drawn;
    if (view === null) return null;
    const times = new TimeScale(view.endT, view.columnMs, view.colPx, view.width);
    const prices = new PriceScale(view.centerPrice ?? 0, view.step, view.rowPx, view.height);
    const t = times.timeAt(cssX * view.dpr + 0.5);
    const price = prices.priceOfRow(prices.rowAt(cssY * view.dpr));
    const col = this.store.at(t);
    if (col === null || t > view.endT) return fmtUtc(t, true) + ' UTC\n' + fmtPrice(price) + '\nno data';
    const lines = [fmtUtc(col.t - col.ms, true) + ' \u2013 ' + fmtUtc(col.t, true) + ' UTC', fmtPrice(price)];
    if (col.gap) {
      lines.push(col.halted ? 'halted: no book' : 'no book');
    } else {
      lines.push('resting ' + fmtShares(sizeAt(col, price)) + (col.halted ? ' (halted)' : ''));
    }
    const tr = tradeAt(col, price);
    if (tr === null) {
      lines.push('traded 0');
    } else {
      lines.push('traded ' + fmtShares(tr.buy + tr.sell + tr.unknown) + ' (bought ' + fmtShares(tr.buy)
        + ', sold ' + fmtShares(tr.sell) + ', unknown ' + fmtShares(tr.unknown) + ')');
    }
    return lines.join('\n');
  }

  showTip() {
    if (this.hover === null || this.ui === null) return;
    const text = this.tipText(this.hover.x, this.hover.y);
    const tip = this.ui.tip;
    if (text === null) {
      tip.hidden = true;
      return;
    }
    setText(tip, text);
    setHidden(tip, false);
    // In the top corner away from the pointer, so it never covers what it describes.
    const side = this.hover.x > this.ui.plot.clientWidth / 2 ? 'at-left' : 'at-right';
    if (tip.className !== side) tip.className = side;
  }

  // ---------------------------------------------------------------------------
  // The pane's elements, made the first time the map is switched on.

  build() {
    if (this.ui !== null) return;
    const doc = this.pane.ownerDocument;
    const ui = {};
    const head = el(doc, 'div', 'map-head');
    ui.title = el(doc, 'span', null, 'map-title');
    ui.title.textContent = 'Map';
    ui.legend = el(doc, 'canvas', 'map-legend');
    ui.top = el(doc, 'span', 'map-top');
    ui.top.title = 'Resting size of the brightest colour';
    ui.zoom = el(doc, 'span', 'map-zoom');
    ui.back = el(doc, 'span', 'map-back');
    ui.error = el(doc, 'span', 'map-error');
    ui.live = el(doc, 'button', 'map-live');
    ui.live.type = 'button';
    ui.live.textContent = 'Live';
    head.append(ui.title, ui.legend, ui.top, ui.zoom, ui.back, ui.error, ui.live);
    const body = el(doc, 'div', 'map-body');
    ui.plot = el(doc, 'div', 'map-plot');
    ui.canvas = el(doc, 'canvas', 'map-canvas');
    ui.alerts = el(doc, 'canvas', 'map-alerts');
    ui.tip = el(doc, 'div', 'map-tip');
    ui.tip.hidden = true;
    ui.plot.append(ui.canvas, ui.alerts, ui.tip);
    ui.priceAxis = el(doc, 'canvas', 'map-price-axis');
    ui.timeAxis = el(doc, 'canvas', 'map-time-axis');
    body.append(ui.plot, ui.priceAxis, ui.timeAxis);
    this.pane.replaceChildren(head, body);
    this.ui = ui;
    this.painter = new MapPainter({ plot: ui.canvas, priceAxis: ui.priceAxis, timeAxis: ui.timeAxis }, this.contextOf);
    this.alertLines = new MapAlertLines(ui.alerts, this.contextOf);
    this.alertLines.setLevels(this.alertLevels);

    ui.live.addEventListener('click', () => this.goLive());
    ui.plot.addEventListener('wheel', (e) => this.onWheel(e), { passive: false });
    ui.plot.addEventListener('mousedown', (e) => this.dragStart(e));
    ui.plot.addEventListener('mousemove', (e) => this.onHover(e));
    ui.plot.addEventListener('mouseleave', () => this.onLeave());
    ui.plot.addEventListener('dblclick', (e) => this.onDoubleClick(e));
  }

  // Written at every paint, so only what changed is touched: a text set again
  // would be laid out again ten times a second.
  showHead() {
    const ui = this.ui;
    if (ui === null) return;
    const top = this.painter.top;
    setText(ui.top, top === null ? '--' : fmtVolume(top) + '+');
    setText(ui.zoom, fmtZoom(this.columnMs));
    setText(ui.back, this.live ? '' : 'Scrolled back to ' + fmtUtc(this.scrolledEnd, false) + ' UTC');
    setHidden(ui.back, this.live);
    setHidden(ui.live, this.live);
    const error = this.palError || this.historyError;
    setText(ui.error, error);
    setHidden(ui.error, error === '');
  }
}
