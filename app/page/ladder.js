// The price ladder, the top of book and the footer, drawn from depth-update.
// Bid level i and ask level i share one band of rows, coloured by i; each
// level lists its venues, one per row. With Flow on, flow.js adds its columns
// and marks to the same rows in the same pass. Prices set to alert are marked,
// and a double-click on a price hands it to the page to toggle its alert.
import { isNum, fmtPrice } from './format.js';
import { td, setCell, setCellClass } from './cells.js';
import {
  FLOW_CELL_CLASSES, FLOW_OFFSET, initFlowRow, isFlowOn, flowNow, levelFlow, withDeparted, renderFlowSide, flowDrawn,
} from './flow.js';

export const NUM_PRICE_COLORS = 6;
const LADDER_CELL_CLASSES = ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'];
const LADDER_SEPARATOR = '\u2502';
const ALERT_MARK = ' alert-level';
// A plain row's price cells per side, unmarked and marked.
const PRICE_CLASSES = [['bid-price', 'bid-price' + ALERT_MARK], ['ask-price', 'ask-price' + ALERT_MARK]];

// { body, bid, spread, ask, spreadLine, updates }
let ui = null;
// { pickPrice(price) }: a price double-clicked.
let hooks = null;
// The alert levels as the price cells write them, and a counter bumped when
// they change, so a row looks its prices up again only when they or it changed.
let alertPrices = new Set();
let alertGeneration = 0;
// The levels of the last depth-update, kept for a local change of the depth.
let lastBids = [];
let lastAsks = [];
// The levels last drawn, and the update_count of the depth-update they came in.
let renderedBids = [];
let renderedAsks = [];
let ladderCount = null;

export function initLadder(elements, ladderHooks) {
  ui = elements;
  hooks = ladderHooks;
  ui.body.addEventListener('dblclick', onDoubleClick);
}

// The price shown is the level's price to its step (two decimals, four below
// $1), so the alert is set at exactly the price the trader sees.
function onDoubleClick(e) {
  const cell = e.target && e.target.closest ? e.target.closest('td') : null;
  if (!cell || !ui.body.contains(cell)) return;
  const row = cell.parentElement;
  if (!row || !row.shown) return;
  const o = row.flow === true ? FLOW_OFFSET : 0;
  const k = cell.cellIndex;
  if (k !== o + 2 && k !== o + 4) return;
  const price = Number(row.shown[k]);
  if (row.shown[k] === '' || !isNum(price) || price <= 0) return;
  e.preventDefault();
  hooks.pickPrice(price);
}

// The levels set to alert, as alert-levels last gave them.
export function markAlertLevels(levels) {
  alertPrices = new Set(levels.map(fmtPrice));
  alertGeneration++;
  renderBook(renderedBids, renderedAsks);
}

// Whether a side's price cell shows a level set to alert.
function alertMarked(row, side, text) {
  if (row.markText[side] !== text || row.markGeneration[side] !== alertGeneration) {
    row.markText[side] = text;
    row.markGeneration[side] = alertGeneration;
    row.marked[side] = text !== '' && alertPrices.has(text);
  }
  return row.marked[side];
}

function exchangesOf(level) {
  return level && Array.isArray(level.exchanges) ? level.exchanges : [];
}

function exchangeName(entry) {
  const name = entry[0];
  return name === '' || name === null || name === undefined ? 'L1' : String(name);
}

function sizeText(entry) {
  const size = entry[1];
  return size === null || size === undefined ? '' : String(size);
}

function levelPrice(level) {
  return level ? fmtPrice(level.price) : '';
}

function ladderRow(flow) {
  const classes = flow ? FLOW_CELL_CLASSES : LADDER_CELL_CLASSES;
  const sep = flow ? 3 + FLOW_OFFSET : 3;
  const row = document.createElement('tr');
  for (const cls of classes) td(row, '', cls);
  row.cells[sep].textContent = LADDER_SEPARATOR;
  row.shown = classes.map(() => '');
  row.shown[sep] = LADDER_SEPARATOR;
  row.classes = classes.slice();
  row.markText = [null, null];
  row.marked = [false, false];
  row.markGeneration = [alertGeneration, alertGeneration];
  if (flow) initFlowRow(row);
  return row;
}

// Rows are kept from one refresh to the next and only the cells whose text
// changed are written: the page lays out and repaints just those cells, and the
// window blends just those pixels, instead of the whole ladder ten times a second.
export function renderBook(bids, asks) {
  renderedBids = bids;
  renderedAsks = asks;
  const body = ui.body;
  const rows = body.rows;
  const flowOn = isFlowOn();
  const o = flowOn ? FLOW_OFFSET : 0;
  const now = flowOn ? flowNow() : 0;
  let fading = false;
  let n = 0;
  const levels = Math.max(bids.length, asks.length);
  for (let i = 0; i < levels; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const bidFlow = flowOn ? levelFlow(0, bid) : null;
    const askFlow = flowOn ? levelFlow(1, ask) : null;
    const bidEx = flowOn ? withDeparted(exchangesOf(bid), bidFlow) : exchangesOf(bid);
    const askEx = flowOn ? withDeparted(exchangesOf(ask), askFlow) : exchangesOf(ask);
    const subRows = Math.max(bidEx.length, askEx.length, 1);
    const band = 'price-color-' + (i % NUM_PRICE_COLORS);
    for (let s = 0; s < subRows; s++, n++) {
      const b = Array.isArray(bidEx[s]) ? bidEx[s] : null;
      const a = Array.isArray(askEx[s]) ? askEx[s] : null;
      let row = rows[n];
      if (!row || !row.shown || (row.flow === true) !== flowOn) {
        const fresh = ladderRow(flowOn);
        if (row) row.replaceWith(fresh); else body.appendChild(fresh);
        row = fresh;
      }
      if (row.className !== band) row.className = band;
      setCell(row, o + 0, b ? sizeText(b) : '');
      setCell(row, o + 1, b ? exchangeName(b) : '');
      setCell(row, o + 2, s === 0 ? levelPrice(bid) : '');
      setCell(row, o + 4, s === 0 ? levelPrice(ask) : '');
      setCell(row, o + 5, a ? exchangeName(a) : '');
      setCell(row, o + 6, a ? sizeText(a) : '');
      const bidMarked = alertMarked(row, 0, row.shown[o + 2]);
      const askMarked = alertMarked(row, 1, row.shown[o + 4]);
      if (flowOn) {
        fading = renderFlowSide(row, 0, s, bid, bidFlow, b, now, bidMarked ? ALERT_MARK : '') || fading;
        fading = renderFlowSide(row, 1, s, ask, askFlow, a, now, askMarked ? ALERT_MARK : '') || fading;
      } else {
        setCellClass(row, 2, PRICE_CLASSES[0][bidMarked ? 1 : 0]);
        setCellClass(row, 4, PRICE_CLASSES[1][askMarked ? 1 : 0]);
      }
    }
  }
  while (rows.length > n) body.deleteRow(-1);
  if (flowOn) flowDrawn(now, fading);
}

export function showDepth(p) {
  lastBids = Array.isArray(p.bids) ? p.bids : [];
  lastAsks = Array.isArray(p.asks) ? p.asks : [];
  ladderCount = p.update_count ?? null;
  renderBook(lastBids, lastAsks);

  ui.bid.textContent = fmtPrice(p.best_bid);
  ui.ask.textContent = fmtPrice(p.best_ask);
  const spread = p.spread;
  ui.spread.textContent = isNum(spread) ? spread.toFixed(4) : '--';
  ui.spreadLine.textContent = isNum(spread) ? 'Spread: $' + fmtPrice(spread) : 'Spread: --';
  ui.updates.textContent = 'Updates: ' + (p.update_count ?? 0);
}

// A local change of the depth shows at once, from the kept levels, before the
// back end sends the new ladder.
export function showDepthLimit(depth) {
  renderBook(lastBids.slice(0, depth), lastAsks.slice(0, depth));
}

export function redrawLadder() {
  renderBook(renderedBids, renderedAsks);
}

export function drawnUpdateCount() {
  return ladderCount;
}

function clearBook() {
  lastBids = [];
  lastAsks = [];
  renderBook(lastBids, lastAsks);
  ui.bid.textContent = '--';
  ui.spread.textContent = '--';
  ui.ask.textContent = '--';
  ui.spreadLine.textContent = 'Spread: --';
}

export function clearLadder() {
  ladderCount = null;
  clearBook();
  ui.updates.textContent = 'Updates: 0';
}

// A depth stream that stopped takes its book with it: the last levels would
// look live.
export function clearStoppedBook(p) {
  if (p.available !== true && String(p.stream) === 'depth') clearBook();
}
