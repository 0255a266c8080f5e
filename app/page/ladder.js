// The price ladder, the top of book and the footer, drawn from depth-update.
// Bid level i and ask level i share one band of rows, coloured by i; each
// level lists its venues, one per row. With Flow on, flow.js adds its columns
// and marks to the same rows in the same pass.
import { isNum, fmtPrice } from './format.js';
import { td, setCell } from './cells.js';
import {
  FLOW_CELL_CLASSES, FLOW_OFFSET, initFlowRow, isFlowOn, flowNow, levelFlow, withDeparted, renderFlowSide, flowDrawn,
} from './flow.js';

export const NUM_PRICE_COLORS = 6;
const LADDER_CELL_CLASSES = ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'];
const LADDER_SEPARATOR = '\u2502';

// { body, bid, spread, ask, spreadLine, updates }
let ui = null;
// The levels of the last depth-update, kept for a local change of the depth.
let lastBids = [];
let lastAsks = [];
// The levels last drawn, and the update_count of the depth-update they came in.
let renderedBids = [];
let renderedAsks = [];
let ladderCount = null;

export function initLadder(elements) {
  ui = elements;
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
      if (flowOn) {
        fading = renderFlowSide(row, 0, s, bid, bidFlow, b, now) || fading;
        fading = renderFlowSide(row, 1, s, ask, askFlow, a, now) || fading;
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
