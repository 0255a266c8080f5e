// The map's columns on the page: what a map-column may carry, and how live
// 100 ms columns are merged into a zoom's longer ones as the back end merges
// its history (mean size over the time with a book, trades summed, the close's
// bid, ask and band, a gap only when nothing had a book).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readColumn, ColumnStore, sizeAt, tradeAt } from '../../app/page/map-columns.js';

const T0 = 1_700_000_000_000;

export function mapColumn(t, fields = {}) {
  return {
    t, ms: 100, step: 0.01, bid: 10, ask: 10.01, levels: [10, 300, 10.01, 200], trades: [], gap: false, halted: false,
    luld: null, ...fields,
  };
}

const levelsOf = (col) => [...col.prices].flatMap((p, i) => [p, col.sizes[i]]);

describe('map-column payload', () => {
  // [name, fields, null when unusable]
  const unusable = [
    ['no time', { t: undefined }],
    ['a time with a fraction', { t: T0 + 0.5 }],
    ['a time as text', { t: String(T0) }],
    ['no length', { ms: 0 }],
    ['a negative length', { ms: -100 }],
    ['no price step', { step: null }],
    ['a price step of zero', { step: 0 }],
  ];
  for (const [name, fields] of unusable) {
    it(`refuses a column with ${name}`, () => {
      assert.equal(readColumn(mapColumn(T0, fields)), null);
    });
  }

  it('refuses what is no object', () => {
    for (const p of [null, undefined, 5, 'x', []]) assert.equal(readColumn(p), null);
  });

  it('keeps levels with a price and a size, summing a price given twice, lowest first', () => {
    const col = readColumn(mapColumn(T0, {
      levels: [10.01, 200, 10, 300, 'x', 5, 9.99, null, 9.98, -4, 9.97, 0, NaN, 1, 10, 50, 9.9],
    }));
    assert.deepEqual(levelsOf(col), [10, 350, 10.01, 200]);
  });

  it('keeps trades by price with bought, sold and unknown, dropping parts that are no volume', () => {
    const col = readColumn(mapColumn(T0, {
      trades: [10, 100, 0, 0, 10.01, 0, 50, 5, 10, -3, 'x', 7, 9.9, 0, 0, 0, 'p', 1, 1, 1, 10.02],
    }));
    assert.deepEqual(col.trades, [
      { price: 10, buy: 100, sell: 0, unknown: 7 },
      { price: 10.01, buy: 0, sell: 50, unknown: 5 },
    ]);
    assert.deepEqual(tradeAt(col, 10.01), { price: 10.01, buy: 0, sell: 50, unknown: 5 });
    assert.equal(tradeAt(col, 9.9), null);
  });

  it('a gap column holds no book, whatever it brought', () => {
    const col = readColumn(mapColumn(T0, { gap: true, halted: true }));
    assert.deepEqual([col.gap, col.halted, col.bid, col.ask, levelsOf(col)], [true, true, null, null, []]);
  });

  // [luld, read]
  const bands = [[[9, 11], [9, 11]], [[11, 9], null], [[9], null], [[0, 11], null], [['9', 11], null], [null, null], ['x', null]];
  for (const [luld, read] of bands) {
    it(`band ${JSON.stringify(luld)} reads as ${JSON.stringify(read)}`, () => {
      assert.deepEqual(readColumn(mapColumn(T0, { luld })).luld, read);
    });
  }

  it('best bid and ask are prices or null', () => {
    const col = readColumn(mapColumn(T0, { bid: 'x', ask: -1 }));
    assert.deepEqual([col.bid, col.ask], [null, null]);
  });

  it('gives the resting size at a price, 0 where nothing rests', () => {
    const col = readColumn(mapColumn(T0));
    assert.deepEqual([sizeAt(col, 10), sizeAt(col, 10.01), sizeAt(col, 10.02)], [300, 200, 0]);
    assert.equal(sizeAt(col, 10.000000000000002), 300);
  });
});

describe('column store', () => {
  it('at 100 ms keeps each live column as it came, found by any time it covers', () => {
    const store = new ColumnStore(100);
    const times = [T0 + 37, T0 + 139, T0 + 238];
    for (const t of times) assert.notEqual(store.addLive(readColumn(mapColumn(t))), null);
    assert.deepEqual(store.columns.map((c) => c.t), times);
    assert.equal(store.at(T0 + 100).t, T0 + 139);
    assert.equal(store.at(T0 + 139).t, T0 + 139);
    assert.equal(store.at(T0 + 140).t, T0 + 238);
    assert.equal(store.at(T0 - 100), null);
    assert.equal(store.at(T0 + 239), null);
  });

  it('merges live columns into the longer column ending at or after each, counted from the epoch', () => {
    const store = new ColumnStore(1000);
    const cols = [T0 + 100, T0 + 600, T0 + 1000, T0 + 1001, T0 + 2000].map((t) => store.addLive(readColumn(mapColumn(t))));
    assert.deepEqual(store.columns.map((c) => [c.t, c.ms]), [[T0 + 1000, 1000], [T0 + 2000, 1000]]);
    assert.equal(cols[0], cols[2]);
    assert.equal(cols[3], cols[4]);
  });

  it('merged: mean size over sub-columns with a book, trades summed, the last book\'s bid, ask and band', () => {
    const store = new ColumnStore(500);
    const subs = [
      mapColumn(T0 + 100, { levels: [10, 300, 10.01, 200], trades: [10, 5, 0, 0], luld: [9, 11] }),
      mapColumn(T0 + 200, { gap: true, levels: [], trades: [10, 0, 0, 2], bid: null, ask: null }),
      mapColumn(T0 + 300, { levels: [10, 100, 10.02, 600], trades: [10, 1, 4, 0, 10.02, 0, 9, 0], bid: 10.01, ask: 10.02,
        luld: [9.5, 11.5] }),
      mapColumn(T0 + 400, { gap: true, halted: true, levels: [], bid: null, ask: null, luld: null }),
    ];
    let col;
    for (const s of subs) col = store.addLive(readColumn(s));
    assert.equal(store.length, 1);
    assert.deepEqual(levelsOf(col), [10, 200, 10.01, 100, 10.02, 300]);
    assert.deepEqual(col.trades, [{ price: 10, buy: 6, sell: 4, unknown: 2 }, { price: 10.02, buy: 0, sell: 9, unknown: 0 }]);
    assert.deepEqual([col.bid, col.ask, col.luld, col.gap, col.halted, col.t, col.ms], [10.01, 10.02, [9.5, 11.5], false, true, T0 + 500, 500]);
  });

  it('a merged column of gaps only is a gap', () => {
    const store = new ColumnStore(1000);
    let col;
    for (const t of [T0 + 100, T0 + 200]) col = store.addLive(readColumn(mapColumn(t, { gap: true })));
    assert.deepEqual([col.gap, col.bid, col.ask, levelsOf(col)], [true, null, null, []]);
  });

  it('history goes in by time, a column of the same time replaced, a coarser one placed on its own boundary', () => {
    const store = new ColumnStore(1000);
    store.addLive(readColumn(mapColumn(T0 + 5100)));
    store.addHistory([T0 + 2000, T0 + 4000, T0 + 3000].map((t) => readColumn(mapColumn(t, { ms: 1000 }))));
    store.addHistory([readColumn(mapColumn(T0 + 3000, { ms: 1000, levels: [10, 1] }))]);
    store.addHistory([readColumn(mapColumn(T0 - 1500, { ms: 5000 }))]);
    assert.deepEqual(store.columns.map((c) => c.t), [T0, T0 + 2000, T0 + 3000, T0 + 4000, T0 + 6000]);
    assert.deepEqual(levelsOf(store.at(T0 + 2500)), [10, 1]);
    assert.equal(store.at(T0 - 4000).ms, 5000);
  });

  it('a live column older than the newest held is not taken', () => {
    const store = new ColumnStore(1000);
    store.addHistory([readColumn(mapColumn(T0 + 3000, { ms: 1000 }))]);
    assert.equal(store.addLive(readColumn(mapColumn(T0 + 1500))), null);
    assert.equal(store.addLive(readColumn(mapColumn(T0 + 2900))), null);  // its column came whole from the history
    assert.equal(store.length, 1);
  });

  it('gives the columns overlapping a stretch of time and drops those before a time', () => {
    const store = new ColumnStore(100);
    for (let k = 1; k <= 10; k++) store.addLive(readColumn(mapColumn(T0 + k * 100)));
    assert.deepEqual(store.between(T0 + 250, T0 + 500).map((c) => c.t - T0), [300, 400, 500]);
    assert.deepEqual(store.between(T0 + 300, T0 + 400).map((c) => c.t - T0), [400]);
    store.dropBefore(T0 + 800);
    assert.deepEqual(store.columns.map((c) => c.t - T0), [800, 900, 1000]);
  });
});
