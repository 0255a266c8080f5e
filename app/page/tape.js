// Time and sales: newest trade on top, coloured by its move from the previous
// trade, the newest MAX_TAS_ROWS trades kept. Only the rows in view and a few
// beyond each edge are in the document; a spacer row above and one below stand
// for the others, so the list scrolls over all of them with a true scroll bar.
// A trade then costs one short row of layout instead of a table of two hundred.
//
// A scrolled-back list keeps its scroll offset as trades arrive, so the rows
// under it move down as they would in a full table: the view is a range of
// positions in the list, not a set of trades.
import { isNum, fmtPrice } from './format.js';
import { td } from './cells.js';

export const MAX_TAS_ROWS = 200;
// The height of every row of the list in CSS pixels, as styles.css sets it.
export const TAS_ROW_HEIGHT = 17;
// Rows drawn beyond each edge of the view: a scroll moves over drawn rows
// while its event is on the way.
export const TAS_MARGIN_ROWS = 8;

let scroller = null;
let body = null;
let above = null;
let below = null;

let lastTradePrice = null;
// Newest first: { time, price, size, exchange, cls }, each text as shown.
let trades = [];
// Index in `trades` of the trade drawn in the first row of the body.
let first = 0;
// The scroll offset and height of the view, as last read on a scroll or resize:
// a trade never reads the layout, which would force it once per trade.
let viewTop = 0;
let viewHeight = 0;
let aboveHeight = 0;
let belowHeight = 0;

export function initTape(elements) {
  ({ scroller, body, above, below } = elements);
  scroller.addEventListener('scroll', measureView, { passive: true });
  if (typeof ResizeObserver === 'function') new ResizeObserver(measureView).observe(scroller);
  measureView();
}

function measureView() {
  viewTop = scroller.scrollTop;
  viewHeight = scroller.clientHeight;
  drawSlice();
}

export function renderTrade(t) {
  const price = t.price;
  let dir = 'flat';
  if (isNum(price) && lastTradePrice !== null && price !== lastTradePrice) {
    dir = price > lastTradePrice ? 'up' : 'down';
  }
  if (isNum(price)) lastTradePrice = price;

  trades.unshift({
    time: t.time === null || t.time === undefined ? '' : String(t.time),
    price: fmtPrice(price),
    size: t.size === null || t.size === undefined ? '' : String(t.size),
    exchange: t.exchange ? String(t.exchange) : '',
    cls: 'tas-' + dir,
  });
  // The rows drawn now stand one place further from the newest.
  first++;
  if (trades.length > MAX_TAS_ROWS) {
    trades.pop();
    // The oldest may have been drawn: it leaves the list.
    if (body.childElementCount > 0 && first + body.childElementCount > MAX_TAS_ROWS) body.lastElementChild.remove();
  }
  drawSlice();
}

function rowOf(trade) {
  const row = document.createElement('tr');
  row.className = trade.cls;
  td(row, trade.time);
  td(row, trade.price, trade.cls);
  td(row, trade.size, trade.cls);
  td(row, trade.exchange);
  return row;
}

// Draws the trades from the first in view to the last, with the margin, keeping
// the rows already drawn that stay: a trade at the top of the list adds one row
// and takes one away at the bottom.
function drawSlice() {
  const n = trades.length;
  const start = Math.min(n, Math.max(0, Math.floor(viewTop / TAS_ROW_HEIGHT) - TAS_MARGIN_ROWS));
  const end = Math.max(start, Math.min(n, Math.ceil((viewTop + viewHeight) / TAS_ROW_HEIGHT) + TAS_MARGIN_ROWS));
  let last = first + body.childElementCount;
  if (end <= first || start >= last) {
    body.replaceChildren(...trades.slice(start, end).map(rowOf));
  } else {
    for (; first < start; first++) body.firstElementChild.remove();
    for (; last > end; last--) body.lastElementChild.remove();
    for (let i = first - 1; i >= start; i--) body.insertBefore(rowOf(trades[i]), body.firstChild);
    for (let i = last; i < end; i++) body.appendChild(rowOf(trades[i]));
  }
  first = start;
  aboveHeight = setHeight(above, aboveHeight, start * TAS_ROW_HEIGHT);
  belowHeight = setHeight(below, belowHeight, (n - end) * TAS_ROW_HEIGHT);
}

function setHeight(spacer, shown, px) {
  if (px !== shown) spacer.style.height = px + 'px';
  return px;
}

// The next session's first trade has nothing to be compared with.
export function clearTape() {
  lastTradePrice = null;
  trades = [];
  first = 0;
  body.replaceChildren();
  // An empty list has no scroll offset; the view starts again at the newest trade.
  scroller.scrollTop = 0;
  viewTop = 0;
  drawSlice();
}
