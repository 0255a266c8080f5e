// The price levels set to alert, as thin dashed lines across the map's plot.
// They lie on a canvas of their own over the plot, so the plot's pictures
// (moved a column at a time, drawn in strips) never have to know of them: the
// lines are drawn again only when the levels or the price rows move, not with
// each column.
import { PriceScale } from './map-scale.js';

const LINE_CSS = '#ffffff';
const EDGE_CSS = '#000000';
const DASH_CSS_PX = [5, 4];

export class MapAlertLines {
  // `canvas`: the overlay, as large as the plot; `contextOf(canvas)`: its 2D context.
  constructor(canvas, contextOf) {
    this.canvas = canvas;
    this.contextOf = contextOf;
    this.levels = [];
    this.drawnKey = null;
    this.linesDrawn = false;
  }

  setLevels(levels) {
    this.levels = levels.slice();
    this.drawnKey = null;
  }

  // `view`: the plot's view as last painted (map-painter's `drawn`), or null.
  paint(view) {
    if (view === null || view.step === null) return;
    const key = [view.width, view.height, view.dpr, view.rowPx, view.centerPrice, view.step].join(' ');
    if (key === this.drawnKey) return;
    this.drawnKey = key;
    if (!this.linesDrawn && this.levels.length === 0) return;
    const canvas = this.canvas;
    if (canvas.width !== view.width || canvas.height !== view.height) {
      canvas.width = view.width;  // a canvas given a size is cleared
      canvas.height = view.height;
    }
    const ctx = this.contextOf(canvas);
    if (!ctx) return;
    ctx.clearRect(0, 0, view.width, view.height);
    this.linesDrawn = this.levels.length > 0;
    if (!this.linesDrawn) return;
    const prices = new PriceScale(view.centerPrice ?? 0, view.step, view.rowPx, view.height);
    const lw = Math.max(1, Math.round(view.dpr));
    ctx.beginPath();
    for (const price of this.levels) {
      // On the middle of the level's row, on a whole pixel so a 1-pixel line stays sharp.
      const y = Math.floor(prices.rowCentre(price)) + (lw % 2) / 2;
      if (y < 0 || y > view.height) continue;
      ctx.moveTo(0, y);
      ctx.lineTo(view.width, y);
    }
    if (ctx.setLineDash) ctx.setLineDash(DASH_CSS_PX.map((v) => v * view.dpr));
    ctx.lineWidth = lw + 2;
    ctx.strokeStyle = EDGE_CSS;
    ctx.stroke();
    ctx.lineWidth = lw;
    ctx.strokeStyle = LINE_CSS;
    ctx.stroke();
  }

  // The map went off: its pixels are freed, and the next paint draws anew.
  release() {
    this.canvas.width = 0;
    this.canvas.height = 0;
    this.drawnKey = null;
    this.linesDrawn = false;
  }
}
