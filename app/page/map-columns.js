// The map's columns as the page holds them: each checked on the way in, the live
// 100 ms columns merged into the zoom's longer ones as the back end merges its
// history, and all kept in time order for drawing and hovering.

export const LIVE_MS = 100;

// Prices as integer keys of 1/10000, as the ladder keys them, so merging by
// price does not depend on how a decimal happens to round.
export function priceKey(price) {
  return Math.round(price * 10000);
}

function finite(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

function priceOrNull(v) {
  return finite(v) && v > 0 ? v : null;
}

function band(v) {
  if (!Array.isArray(v) || v.length !== 2) return null;
  const [lower, upper] = v;
  return finite(lower) && finite(upper) && lower > 0 && lower <= upper ? [lower, upper] : null;
}

// A map-column (or a column of a map_history answer) checked: null when it
// cannot be placed in time. A level or trade that is no price or no size is left
// out; a gap column keeps no book even if it brought one.
export function readColumn(p) {
  if (!p || typeof p !== 'object') return null;
  const { t, ms, step } = p;
  if (!Number.isSafeInteger(t) || !Number.isSafeInteger(ms) || ms <= 0) return null;
  if (!finite(step) || step <= 0) return null;
  const gap = p.gap === true;
  const col = {
    t,
    ms,
    step,
    gap,
    halted: p.halted === true,
    bid: gap ? null : priceOrNull(p.bid),
    ask: gap ? null : priceOrNull(p.ask),
    luld: band(p.luld),
    prices: new Float64Array(0),
    sizes: new Float64Array(0),
    trades: [],
  };
  if (!gap) {
    const sizes = new Map();
    const flat = Array.isArray(p.levels) ? p.levels : [];
    for (let i = 0; i + 1 < flat.length; i += 2) {
      const price = flat[i];
      const size = flat[i + 1];
      if (!finite(price) || price <= 0 || !finite(size) || size <= 0) continue;
      const key = priceKey(price);
      sizes.set(key, (sizes.get(key) || 0) + size);
    }
    setLevels(col, sizes, 1);
  }
  const traded = new Map();
  const flat = Array.isArray(p.trades) ? p.trades : [];
  for (let i = 0; i + 3 < flat.length; i += 4) {
    const price = flat[i];
    const parts = [flat[i + 1], flat[i + 2], flat[i + 3]].map((v) => (finite(v) && v > 0 ? v : 0));
    if (!finite(price) || price <= 0 || parts[0] + parts[1] + parts[2] <= 0) continue;
    addTrade(traded, priceKey(price), parts);
  }
  col.trades = tradesOf(traded);
  return col;
}

function setLevels(col, sums, books) {
  const keys = [...sums.keys()].sort((a, b) => a - b);
  col.prices = new Float64Array(keys.length);
  col.sizes = new Float64Array(keys.length);
  keys.forEach((key, i) => {
    col.prices[i] = key / 10000;
    col.sizes[i] = sums.get(key) / books;
  });
}

function addTrade(traded, key, parts) {
  const sum = traded.get(key);
  if (sum) {
    for (let k = 0; k < 3; k++) sum[k] += parts[k];
  } else {
    traded.set(key, parts.slice());
  }
}

function tradesOf(traded) {
  return [...traded.entries()]
    .sort((a, b) => a[0] - b[0])
    .map(([key, [buy, sell, unknown]]) => ({ price: key / 10000, buy, sell, unknown }));
}

// The size resting at a price in a column (0 where none), and what traded there.
export function sizeAt(col, price) {
  const key = priceKey(price);
  for (let i = 0; i < col.prices.length; i++) {
    if (priceKey(col.prices[i]) === key) return col.sizes[i];
  }
  return 0;
}

export function tradeAt(col, price) {
  const key = priceKey(price);
  return col.trades.find((tr) => priceKey(tr.price) === key) || null;
}

// Columns at one length of time (`columnMs`), by end time. A live column goes
// into the column of that length that ends at or after it, counted from the
// epoch as the back end counts: resting size per price the mean over the
// sub-columns that held a book, trades summed, the best bid and ask and the band
// of the last sub-column with a book, a gap only when none held one, halted when
// any was.
export class ColumnStore {
  constructor(columnMs) {
    this.columnMs = columnMs;
    this.columns = [];
    this.open = null;  // the newest merged column, still taking sub-columns
  }

  get length() {
    return this.columns.length;
  }

  newest() {
    return this.columns.length > 0 ? this.columns[this.columns.length - 1] : null;
  }

  // Adds a live column; gives the column drawn for it (new or grown), or null
  // when it is older than the newest column held.
  addLive(sub) {
    if (sub.ms >= this.columnMs) {
      this.insert(sub);
      return sub;
    }
    const end = Math.ceil(sub.t / this.columnMs) * this.columnMs;
    const newest = this.newest();
    if (newest !== null && newest.t > end) return null;
    if (this.open === null || this.open.col !== newest || newest.t !== end) {
      if (newest !== null && newest.t === end) return null;  // a column of the back end's: complete
      this.open = this.openColumn(end, sub.step);
      this.columns.push(this.open.col);
    }
    this.merge(this.open, sub);
    return this.open.col;
  }

  openColumn(end, step) {
    const col = {
      t: end, ms: this.columnMs, step, gap: true, halted: false, bid: null, ask: null, luld: null,
      prices: new Float64Array(0), sizes: new Float64Array(0), trades: [],
    };
    return { col, books: 0, sums: new Map(), traded: new Map() };
  }

  merge(open, sub) {
    const col = open.col;
    col.halted = col.halted || sub.halted;
    if (!sub.gap) {
      open.books++;
      for (let i = 0; i < sub.prices.length; i++) {
        const key = priceKey(sub.prices[i]);
        open.sums.set(key, (open.sums.get(key) || 0) + sub.sizes[i]);
      }
      setLevels(col, open.sums, open.books);
      col.gap = false;
      col.step = sub.step;
      col.bid = sub.bid;
      col.ask = sub.ask;
      col.luld = sub.luld;
    }
    if (sub.trades.length > 0) {
      for (const tr of sub.trades) addTrade(open.traded, priceKey(tr.price), [tr.buy, tr.sell, tr.unknown]);
      col.trades = tradesOf(open.traded);
    }
  }

  // Places a column by its end time; one already there is replaced.
  insert(col) {
    const cols = this.columns;
    if (cols.length === 0 || cols[cols.length - 1].t < col.t) {
      cols.push(col);
      return;
    }
    const i = this.indexFrom(col.t);
    if (cols[i].t === col.t) {
      if (this.open !== null && this.open.col === cols[i]) this.open = null;
      cols[i] = col;
    } else {
      cols.splice(i, 0, col);
    }
  }

  // Columns of a map_history answer, which are whole: a column of this length
  // ends on a multiple of it.
  addHistory(cols) {
    for (const col of cols) {
      if (col.ms > LIVE_MS) col.t = Math.ceil(col.t / col.ms) * col.ms;
      this.insert(col);
    }
  }

  // Index of the first column ending at or after `t` (length when none).
  indexFrom(t) {
    let lo = 0;
    let hi = this.columns.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.columns[mid].t < t) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // The column covering time `t`, or null.
  at(t) {
    const i = this.indexFrom(t);
    const col = this.columns[i];
    return col !== undefined && col.t - col.ms < t ? col : null;
  }

  // Columns any part of which lies in (from, to].
  between(from, to) {
    const out = [];
    for (let i = this.indexFrom(from); i < this.columns.length; i++) {
      const col = this.columns[i];
      if (col.t - col.ms >= to) break;
      if (col.t > from) out.push(col);
    }
    return out;
  }

  // Drops columns that end before `t`.
  dropBefore(t) {
    const i = this.indexFrom(t);
    if (i > 0) this.columns.splice(0, i);
  }
}
