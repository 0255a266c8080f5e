// Time and sales: direction against the previous trade, cells, the 200-row cap.
import { describe, it, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './harness.mjs';

const trade = (price, extra = {}) => ({ time: '14:30:00.123', price, size: 100, exchange: 'ARCA', ...extra });

describe('time and sales', () => {
  let page;
  beforeEach(async () => {
    page = await loadPage();
  });
  afterEach(() => page.close());

  const rows = () => [...page.$('tas-body').rows].map((r) => ({
    cls: r.className,
    cells: [...r.cells].map((c) => c.textContent),
    cellClasses: [...r.cells].map((c) => c.className),
  }));

  // [name, prices in arrival order, directions newest first]
  const directionCases = [
    ['first trade is flat', [10], ['flat']],
    ['same price is flat', [10, 10], ['flat', 'flat']],
    ['higher is up, lower is down', [10, 10.01, 9.99], ['down', 'up', 'flat']],
    ['compares with the previous trade, not the first', [10, 11, 10.5, 10.5, 12], ['up', 'flat', 'down', 'up', 'flat']],
    ['sub-cent moves count', [0.5, 0.5001, 0.5], ['down', 'up', 'flat']],
  ];
  for (const [name, prices, dirs] of directionCases) {
    it(name, () => {
      for (const p of prices) page.bridge.emit('trade-update', trade(p));
      assert.deepEqual(rows().map((r) => r.cls), dirs.map((d) => `tas-${d}`));
      page.bridge.emit('trade-update', trade(prices[prices.length - 1]));
      assert.equal(rows()[0].cls, 'tas-flat', 'the next trade is compared with the last one');
    });
  }

  it('writes time unchanged, formatted price, plain size and exchange; price and size carry the row class', () => {
    page.bridge.emit('trade-update', trade(10));
    page.bridge.emit('trade-update', { time: '14:30:01', price: 0.75, size: 1234567, exchange: '' });
    assert.deepEqual(rows(), [
      { cls: 'tas-down', cells: ['14:30:01', '0.7500', '1234567', ''], cellClasses: ['', 'tas-down', 'tas-down', ''] },
      { cls: 'tas-flat', cells: ['14:30:00.123', '10.00', '100', 'ARCA'], cellClasses: ['', 'tas-flat', 'tas-flat', ''] },
    ]);
  });

  it('keeps the newest 200 rows: the 201st trade pushes out the oldest', () => {
    for (let i = 1; i <= 200; i++) page.bridge.emit('trade-update', trade(10, { time: `t${i}` }));
    assert.equal(rows().length, 200);
    assert.equal(rows()[199].cells[0], 't1');
    page.bridge.emit('trade-update', trade(10, { time: 't201' }));
    const r = rows();
    assert.equal(r.length, 200);
    assert.equal(r[0].cells[0], 't201');
    assert.equal(r[199].cells[0], 't2');
    for (let i = 202; i <= 450; i++) page.bridge.emit('trade-update', trade(10, { time: `t${i}` }));
    assert.equal(rows().length, 200);
    assert.equal(rows()[199].cells[0], 't251');
  });

  it('an exchange code is text, never markup', () => {
    page.bridge.emit('trade-update', trade(10, { exchange: '<i id="evil">X</i>' }));
    assert.equal(rows()[0].cells[3], '<i id="evil">X</i>');
    assert.equal(page.$('evil'), null);
  });
});
