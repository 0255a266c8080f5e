// Order flow on the ladder, while the Flow box is on: bought and sold per
// level, the change of its size fading out, venues that pulled or stacked, and
// large resting size. All figures come from the back end's flow-update; this
// module writes them into the ladder's rows as ladder.js draws them.
import { fire } from './bridge.js';
import { isNum, fmtFlow } from './format.js';
import { setCell, setCellClass } from './cells.js';

// With Flow on, each side gets bought, sold and the size change beside its
// sizes; the exchange and separator cells are named by class, as their places move.
export const FLOW_CELL_CLASSES = [
  'flow-cell flow-buy', 'flow-cell flow-sell', 'flow-cell flow-delta', 'bid-size', 'exch', 'bid-price', 'sep',
  'ask-price', 'exch', 'ask-size', 'flow-cell flow-delta', 'flow-cell flow-buy', 'flow-cell flow-sell',
];
export const FLOW_OFFSET = 3;  // the plain ladder's cells start here in a flow row
// Cells of a flow row per side: bought, sold, change, size, exchange, price.
const FLOW_SIDE_CELLS = [[0, 1, 2, 3, 4, 5], [11, 12, 10, 9, 8, 7]];

// { checkbox, tables (the header's and the ladder's), body (the ladder's rows) }
let ui = null;
// From the ladder: redraw() draws it again, drawnUpdateCount() names the depth-update it shows.
let ladder = null;

// The last flow-update, its levels by price key per side, and a counter that
// tells one flow-update from the next.
let flowOn = false;
let flowData = null;
const flowBids = new Map();
const flowAsks = new Map();
let flowSeq = 0;

export function initFlow(elements, ladderHooks) {
  ui = elements;
  ladder = ladderHooks;
  ui.checkbox.addEventListener('change', () => {
    setFlow(ui.checkbox.checked, true);
  });
}

export function isFlowOn() {
  return flowOn;
}

function priceKey(price) {
  return Math.round(price * 10000);
}

// side 0: bids, 1: asks.
export function levelFlow(side, level) {
  const map = side === 0 ? flowBids : flowAsks;
  return level && isNum(level.price) ? map.get(priceKey(level.price)) || null : null;
}

function flowVenues(levelFlow) {
  return levelFlow && Array.isArray(levelFlow.venues) ? levelFlow.venues : [];
}

// Venues that left the level over the last few seconds get a row of their own
// after the level's venues (no size), so the trader sees who pulled.
export function withDeparted(exchanges, levelFlow) {
  const departed = flowVenues(levelFlow).filter((v) => v && v.size === 0 && isNum(v.change) && v.change < 0
    && !exchanges.some((e) => Array.isArray(e) && e[0] === v.venue));
  if (departed.length === 0) return exchanges;
  return exchanges.concat(departed.map((v) => [v.venue, null, true]));
}

function venueClass(levelFlow, entry) {
  if (!entry) return 'exch';
  const v = flowVenues(levelFlow).find((x) => x && x.venue === entry[0]);
  let cls = 'exch';
  if (v && isNum(v.change) && v.change < 0) cls += ' flow-pulled';
  else if (v && isNum(v.change) && v.change > 0) cls += ' flow-stacked';
  if (entry[2] === true) cls += ' flow-gone';
  return cls;
}

function venueLarge(levelFlow, entry) {
  if (!entry || entry[2] === true) return false;
  return flowVenues(levelFlow).some((x) => x && x.venue === entry[0] && x.large === true);
}

// What a ladder row keeps for its flow cells.
export function initFlowRow(row) {
  row.flow = true;
  row.classes = FLOW_CELL_CLASSES.slice();  // the class of each cell, as last written
  row.deltaTag = [null, null];    // per side: the change shown (price key and flow-update)
  row.deltaPrice = [null, null];  // per side: the price key of the level the change cell belongs to
  row.deltaText = ['', ''];       // per side: the change as written (+N / -N)
  row.deltaDir = ['', ''];        // per side: delta-up or delta-down
  row.deltaAt = [null, null];     // per side: when the change came (ms), null: none to show
}

// The change of a level's size: taken once per flow-update that brings one,
// then faded out in FADE_STEPS steps over a second. The steps are written with
// the ladder's own refreshes (or by a slow timer while the book is still), so a
// fade costs no frames of its own: a CSS animation would repaint the page at
// the display's frame rate for as long as any change is fading.
const FADE_STEPS = 5;
const FADE_STEP_MS = 200;
let fadeTimer = null;
let lastRenderAt = 0;

export function flowNow() {
  return performance.now();
}

function setDelta(row, side, k, level, levelFlow, now) {
  const key = level && isNum(level.price) ? priceKey(level.price) : null;
  const current = flowData !== null && flowData.update_count === ladder.drawnUpdateCount();
  const change = levelFlow ? levelFlow.change : null;
  if (key !== null && current && isNum(change) && change !== 0) {
    const tag = key + '@' + flowSeq;
    if (row.deltaTag[side] !== tag) {
      row.deltaTag[side] = tag;
      row.deltaPrice[side] = key;
      row.deltaAt[side] = now;
      row.deltaText[side] = (change > 0 ? '+' : '-') + (fmtFlow(Math.abs(change)) || String(Math.abs(change)));
      row.deltaDir[side] = change > 0 ? 'delta-up' : 'delta-down';
    }
  } else if (row.deltaPrice[side] !== key) {
    // The row now holds another level (or none): its change is not this level's.
    row.deltaTag[side] = null;
    row.deltaPrice[side] = key;
    row.deltaAt[side] = null;
  }
  return showDelta(row, side, k, now);
}

// Writes the change cell at its fade step; true while it is still fading.
function showDelta(row, side, k, now) {
  const at = row.deltaAt[side];
  const step = at === null ? FADE_STEPS : Math.floor((now - at) / FADE_STEP_MS);
  if (step >= FADE_STEPS) {
    row.deltaAt[side] = null;
    setCell(row, k, '');
    setCellClass(row, k, 'flow-cell flow-delta');
    return false;
  }
  setCell(row, k, row.deltaText[side]);
  setCellClass(row, k, 'flow-cell flow-delta ' + row.deltaDir[side] + ' fade-' + step);
  return true;
}

// While the ladder refreshes the fade steps ride along; when it stands still
// this timer takes the next step.
function scheduleFade() {
  if (fadeTimer !== null) return;
  fadeTimer = setTimeout(() => {
    fadeTimer = null;
    const now = flowNow();
    let fading = false;
    if (now - lastRenderAt >= FADE_STEP_MS / 2) {
      for (const row of ui.body.rows) {
        if (row.flow !== true) continue;
        for (const side of [0, 1]) {
          if (row.deltaAt[side] !== null) fading = showDelta(row, side, FLOW_SIDE_CELLS[side][2], now) || fading;
        }
      }
    } else {
      fading = true;
    }
    if (fading) scheduleFade();
  }, FADE_STEP_MS);
}

// Writes one side's flow cells of a ladder row (s: the row's place within its
// level; priceMark: the price cell's alert class, '' or with its leading space);
// gives whether the level's change is still fading.
export function renderFlowSide(row, side, s, level, levelFlow, entry, now, priceMark) {
  const [buyK, sellK, deltaK, sizeK, exchK, priceK] = FLOW_SIDE_CELLS[side];
  const first = s === 0 && levelFlow !== null;
  setCell(row, buyK, first ? fmtFlow(levelFlow.bought) : '');
  setCell(row, sellK, first ? fmtFlow(levelFlow.sold) : '');
  const fading = setDelta(row, side, deltaK, s === 0 ? level : null, s === 0 ? levelFlow : null, now);
  setCellClass(row, exchK, venueClass(levelFlow, entry));
  const sizeClass = side === 0 ? 'bid-size' : 'ask-size';
  setCellClass(row, sizeK, venueLarge(levelFlow, entry) ? sizeClass + ' flow-large' : sizeClass);
  const priceClass = side === 0 ? 'bid-price' : 'ask-price';
  setCellClass(row, priceK, (first && levelFlow.large === true ? priceClass + ' flow-large' : priceClass) + priceMark);
  return fading;
}

// Called by the ladder after each pass with Flow on.
export function flowDrawn(now, fading) {
  lastRenderAt = now;
  if (fading) scheduleFade();
}

export function clearFlow() {
  flowData = null;
  flowBids.clear();
  flowAsks.clear();
}

// The flow columns of both tables (header and ladder): three per side, added
// while Flow is on and removed when it goes off, so the page is then as it was.
function setFlowLayout(on) {
  for (const table of ui.tables) {
    for (const el of table.querySelectorAll('.flow-col')) el.remove();
    if (!on) {
      table.removeAttribute('class');
      continue;
    }
    table.className = 'flow-on';
    const group = table.querySelector('colgroup');
    const col = (cls) => {
      const c = document.createElement('col');
      c.className = cls + ' flow-col';
      return c;
    };
    group.prepend(col('cg-flow'), col('cg-flow'), col('cg-delta'));
    group.append(col('cg-delta'), col('cg-flow'), col('cg-flow'));
    const head = table.tHead && table.tHead.rows[0];
    if (!head) continue;
    const th = (text, side) => {
      const h = document.createElement('th');
      h.className = side + ' flow-col';
      h.textContent = text;
      return h;
    };
    head.prepend(th('Buy', 'bid-side'), th('Sell', 'bid-side'), th('\u0394', 'bid-side'));
    head.append(th('\u0394', 'ask-side'), th('Buy', 'ask-side'), th('Sell', 'ask-side'));
  }
}

// `tell`: the trader switched it here, so the back end hears of it.
export function setFlow(on, tell) {
  ui.checkbox.checked = on;
  if (on !== flowOn) {
    flowOn = on;
    clearFlow();
    setFlowLayout(on);
    ladder.redraw();
  }
  if (tell) fire('set_flow_enabled', { enabled: on });
}

export function toggleFlow() {
  setFlow(!flowOn, true);
}

export function onFlowUpdate(p) {
  if (!flowOn) return;
  // The flow of a ladder comes just before the ladder, in the same call: that
  // ladder's render shows both, so the rows are written once a refresh.
  const drawn = ladder.drawnUpdateCount();
  const ahead = isNum(p.update_count) && (drawn === null || p.update_count > drawn);
  flowSeq++;
  flowData = p;
  flowBids.clear();
  flowAsks.clear();
  for (const [list, map] of [[p.bids, flowBids], [p.asks, flowAsks]]) {
    if (!Array.isArray(list)) continue;
    for (const lf of list) {
      if (lf && typeof lf === 'object' && isNum(lf.price)) map.set(priceKey(lf.price), lf);
    }
  }
  if (!ahead) ladder.redraw();
}
