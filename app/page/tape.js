// Time and sales: newest trade on top, coloured by its move from the previous
// trade, at most MAX_TAS_ROWS rows.
import { isNum, fmtPrice } from './format.js';
import { td } from './cells.js';

export const MAX_TAS_ROWS = 200;

let body = null;
let lastTradePrice = null;

export function initTape(elements) {
  body = elements.body;
}

export function renderTrade(t) {
  const price = t.price;
  let dir = 'flat';
  if (isNum(price) && lastTradePrice !== null && price !== lastTradePrice) {
    dir = price > lastTradePrice ? 'up' : 'down';
  }
  if (isNum(price)) lastTradePrice = price;

  const cls = 'tas-' + dir;
  const row = document.createElement('tr');
  row.className = cls;
  td(row, t.time === null || t.time === undefined ? '' : String(t.time));
  td(row, fmtPrice(price), cls);
  td(row, t.size === null || t.size === undefined ? '' : String(t.size), cls);
  td(row, t.exchange ? String(t.exchange) : '');

  body.insertBefore(row, body.firstChild);
  while (body.childElementCount > MAX_TAS_ROWS) body.lastElementChild.remove();
}

// The next session's first trade has nothing to be compared with.
export function clearTape() {
  lastTradePrice = null;
  body.replaceChildren();
}
