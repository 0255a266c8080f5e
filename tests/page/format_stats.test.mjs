// Number formats and the colouring of the statistics bar at and around its thresholds.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, depthPayload } from './harness.mjs';

describe('number formats', () => {
  let page;
  before(async () => {
    page = await loadPage();
  });
  after(() => page.close());

  const priceCases = [
    [1, '1.00'],
    [0.5, '0.5000'],
    [0.99999, '1.0000'],
    [0.99994, '0.9999'],
    [123.456, '123.46'],
    [1234.5, '1234.50'],
    [0, '0.0000'],
    [0.0001, '0.0001'],
    [-0.5, '-0.5000'],
    [-2, '-2.0000'],
    [null, '--'],
    [Number.NaN, '--'],
  ];
  for (const [value, expected] of priceCases) {
    it(`fmtPrice(${value}) is ${expected}`, () => {
      assert.equal(page.module('format.js').fmtPrice(value), expected);
    });
  }

  const volumeCases = [
    [1_500_000, '1.5M'],
    [1_000_000, '1.0M'],
    [1_250_000_000, '1250.0M'],
    [999_999, '1000K'],
    [12_345, '12K'],
    [1_000, '1K'],
    [999, '999'],
    [12.6, '13'],
    [0, '0'],
  ];
  for (const [value, expected] of volumeCases) {
    it(`fmtVolume(${value}) is ${expected}`, () => {
      assert.equal(page.module('format.js').fmtVolume(value), expected);
    });
  }
});

describe('statistics bar', () => {
  let page;
  before(async () => {
    page = await loadPage();
  });
  after(() => page.close());

  const stat = (id) => {
    const el = page.$(id);
    return [el.textContent, el.className];
  };
  const N = 'stat-value';
  const BULL = 'stat-value stat-bull';
  const BEAR = 'stat-value stat-bear';

  // [name, payload fields, element id, expected text, expected class]
  const cases = [
    ['pressure 1.05 exactly is neutral', { pressure: 1.05 }, 'stat-pressure', '1.05', N],
    ['pressure 1.051 is bullish', { pressure: 1.051 }, 'stat-pressure', '1.05', BULL],
    ['pressure 0.95 exactly is neutral', { pressure: 0.95 }, 'stat-pressure', '0.95', N],
    ['pressure 0.949 is bearish', { pressure: 0.949 }, 'stat-pressure', '0.95', BEAR],
    ['pressure 2 is bullish', { pressure: 2 }, 'stat-pressure', '2.00', BULL],
    ['z null shows -- plain', { pressure_z: null }, 'stat-zscore', '--', N],
    ['z 0 shows +0.00', { pressure_z: 0 }, 'stat-zscore', '+0.00', N],
    ['z 1 exactly is neutral', { pressure_z: 1 }, 'stat-zscore', '+1.00', N],
    ['z 1.01 is bullish', { pressure_z: 1.01 }, 'stat-zscore', '+1.01', BULL],
    ['z -1 exactly is neutral', { pressure_z: -1 }, 'stat-zscore', '-1.00', N],
    ['z -1.2 is bearish', { pressure_z: -1.2 }, 'stat-zscore', '-1.20', BEAR],
    ['cumdelta 0 shows +0.0', { cumulative_delta: 0 }, 'stat-delta', '+0.0', N],
    ['cumdelta 0.5 exactly is neutral', { cumulative_delta: 0.5 }, 'stat-delta', '+0.5', N],
    ['cumdelta 0.51 is bullish', { cumulative_delta: 0.51 }, 'stat-delta', '+0.5', BULL],
    ['cumdelta -0.5 exactly is neutral', { cumulative_delta: -0.5 }, 'stat-delta', '-0.5', N],
    ['cumdelta -0.51 is bearish', { cumulative_delta: -0.51 }, 'stat-delta', '-0.5', BEAR],
    ['cumdelta 12.34 is bullish', { cumulative_delta: 12.34 }, 'stat-delta', '+12.3', BULL],
    ['ticks 5/3 are neutral', { upticks: 5, downticks: 3 }, 'stat-ticks', '\u21915 \u21933', N],
    ['ticks 6/3 are bullish', { upticks: 6, downticks: 3 }, 'stat-ticks', '\u21916 \u21933', BULL],
    ['ticks 3/5 are neutral', { upticks: 3, downticks: 5 }, 'stat-ticks', '\u21913 \u21935', N],
    ['ticks 3/6 are bearish', { upticks: 3, downticks: 6 }, 'stat-ticks', '\u21913 \u21936', BEAR],
    ['ticks 8/4 are bullish', { upticks: 8, downticks: 4 }, 'stat-ticks', '\u21918 \u21934', BULL],
    ['volume 1.5M', { total_volume: 1_500_000 }, 'stat-vol', '1.5M', N],
    ['vwap 12.3456', { vwap: 12.3456 }, 'stat-vwap', '12.35', N],
  ];
  for (const [name, fields, id, text, cls] of cases) {
    it(name, () => {
      page.bridge.emit('depth-update', depthPayload(fields));
      assert.deepEqual(stat(id), [text, cls]);
    });
  }

  it('a coloured value loses its colour when it returns to neutral', () => {
    page.bridge.emit('depth-update', depthPayload({ pressure: 3, pressure_z: 2, cumulative_delta: -4, upticks: 0, downticks: 9 }));
    assert.equal(page.$('stat-pressure').className, BULL);
    assert.equal(page.$('stat-zscore').className, BULL);
    assert.equal(page.$('stat-delta').className, BEAR);
    assert.equal(page.$('stat-ticks').className, BEAR);
    page.bridge.emit('depth-update', depthPayload({ pressure: 1, pressure_z: null, cumulative_delta: 0, upticks: 1, downticks: 1 }));
    for (const id of ['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks']) {
      assert.equal(page.$(id).className, N, id);
    }
  });

  it('volume and VWAP keep their last positive value, and show -- after a session start until one arrives', async () => {
    page.bridge.emit('depth-update', depthPayload({ total_volume: 2_000_000, vwap: 10.5 }));
    page.bridge.emit('depth-update', depthPayload({ total_volume: 0, vwap: 0 }));
    assert.deepEqual(stat('stat-vol'), ['2.0M', N]);
    assert.deepEqual(stat('stat-vwap'), ['10.50', N]);

    page.bridge.emit('session-starting', { symbol: 'ABAT' });
    for (const id of ['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks', 'stat-vol', 'stat-vwap']) {
      assert.deepEqual(stat(id), ['--', N], id);
    }
    page.bridge.emit('depth-update', depthPayload({ total_volume: 0, vwap: 0 }));
    assert.deepEqual(stat('stat-vol'), ['--', N]);
    assert.deepEqual(stat('stat-vwap'), ['--', N]);
  });
});
