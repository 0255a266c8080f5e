// The map's arithmetic: zoom steps, where price rows and columns fall, the
// re-centring rule, the colour scale and its percentile top, axis ticks, and
// when a new view may be drawn by shifting the old one.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  TIME_ZOOM_MS, ROW_ZOOM_CSS_PX, zoomStep, devicePx, alignUp, alignDown, midOf, PriceScale, TimeScale,
  colourTable, colourIndex, SizeHistogram, topMoved, priceTicks, timeTicks, fmtUtc, paintPlan,
} from '../../app/page/map-scale.js';

const PALETTE = JSON.parse(readFileSync(new URL('../../app/page/map-palette.json', import.meta.url), 'utf8'));

describe('zoom steps', () => {
  // [steps, current, direction, expected]
  const cases = [
    [TIME_ZOOM_MS, 100, 1, 200],
    [TIME_ZOOM_MS, 200, 1, 500],
    [TIME_ZOOM_MS, 500, 1, 1000],
    [TIME_ZOOM_MS, 5000, 1, 10000],
    [TIME_ZOOM_MS, 10000, 1, 10000],
    [TIME_ZOOM_MS, 100, -1, 100],
    [TIME_ZOOM_MS, 1000, -1, 500],
    [TIME_ZOOM_MS, 700, 1, 1000],   // off the steps: from the nearest
    [TIME_ZOOM_MS, 20000, -1, 5000],
    [ROW_ZOOM_CSS_PX, 4, 1, 6],
    [ROW_ZOOM_CSS_PX, 1, -1, 1],
    [ROW_ZOOM_CSS_PX, 24, 1, 24],
  ];
  for (const [steps, current, direction, expected] of cases) {
    it(`${current} ${direction > 0 ? 'up' : 'down'} -> ${expected}`, () => {
      assert.equal(zoomStep(steps, current, direction), expected);
    });
  }

  it('time zoom runs from 100 ms to 10 s a column', () => {
    assert.deepEqual(TIME_ZOOM_MS, [100, 200, 500, 1000, 2000, 5000, 10000]);
  });

  it('device pixels are whole and at least one', () => {
    assert.deepEqual([[2, 1], [2, 1.25], [2, 1.5], [2, 2], [1, 0.5], [4, 1.25]].map(([c, d]) => devicePx(c, d)), [2, 3, 3, 4, 1, 5]);
  });
});

describe('price rows', () => {
  it('puts higher prices above lower ones, one row per step, the centre row in the middle', () => {
    for (const [step, rowPx, height] of [[0.01, 4, 300], [0.01, 1, 301], [0.0001, 6, 600], [0.01, 7, 100]]) {
      const s = new PriceScale(187.23, step, rowPx, height);
      const centre = s.row(187.23);
      assert.ok(Math.abs(s.top(centre) + rowPx / 2 - height / 2) <= 1, 'centre row in the middle');
      assert.equal(s.top(centre + 1), s.top(centre) - rowPx);
      for (let y = 0; y < height; y++) {
        const r = s.rowAt(y);
        assert.ok(s.top(r) <= y && y < s.top(r) + rowPx, `y ${y} lies in row ${r}`);
      }
      const [low, high] = s.visibleRows();
      assert.ok(s.top(high) <= 0 && s.top(high) + rowPx > 0);
      assert.ok(s.top(low) <= height - 1 && s.top(low) + rowPx > height - 1);
    }
  });

  it('rows are whole price steps, also where a decimal does not divide evenly', () => {
    const s = new PriceScale(1, 0.01, 4, 400);
    for (const [price, row] of [[187.23, 18723], [0.29 + 0.01, 30], [1.1 - 0.01, 109]]) assert.equal(s.row(price), row, String(price));
    assert.equal(new PriceScale(0.5, 0.0001, 2, 100).row(0.5123), 5123);
  });

  // The pane is 400 pixels high at 4 pixels a row: 100 rows, its middle half the
  // 25 rows each side of the centre. [mid, re-centres]
  const cases = [
    [187.23, false],
    [187.48, false],
    [186.98, false],
    [187.49, true],
    [186.97, true],
    [190, true],
    [null, false],
  ];
  for (const [mid, moves] of cases) {
    it(`mid ${mid} ${moves ? 're-centres' : 'keeps the centre'}`, () => {
      assert.equal(new PriceScale(187.23, 0.01, 4, 400).needsRecentre(mid), moves);
    });
  }

  it('takes the mid of bid and ask, or the one there is', () => {
    const cases = [[10, 10.02, 10.01], [10, null, 10], [null, 10.02, 10.02], [null, null, null]];
    for (const [bid, ask, mid] of cases) assert.equal(midOf({ bid, ask }), mid);
  });
});

describe('time columns', () => {
  const W = 400;

  it('the newest column ends at the right edge; neighbours tile without gap or overlap', () => {
    for (const [ms, colPx] of [[100, 2], [1000, 3], [10000, 1]]) {
      const end = alignUp(1_700_000_000_123, ms);
      const s = new TimeScale(end, ms, colPx, W);
      assert.deepEqual(s.span({ t: end, ms }), [W - colPx, W]);
      for (let k = 1; k < 50; k++) {
        const [, right] = s.span({ t: end - k * ms, ms });
        const [left] = s.span({ t: end - (k - 1) * ms, ms });
        assert.equal(right, left, `columns ${k} and ${k - 1}`);
      }
    }
  });

  it('a column of history kept coarser spans the time it covers', () => {
    const s = new TimeScale(10_000, 100, 2, W);
    assert.deepEqual(s.span({ t: 9_000, ms: 1000 }), [W - 40, W - 20]);
  });

  it('a live column not on a 100 ms boundary is still at least a pixel wide and within the canvas', () => {
    const t = 1_700_000_000_037;
    const s = new TimeScale(alignUp(t, 100), 100, 2, W);
    const [x0, x1] = s.span({ t, ms: 100 });
    assert.ok(x1 - x0 >= 1 && x1 <= W && x0 >= W - 4, `${x0}..${x1}`);
  });

  it('times at pixels are the inverse of pixels at times', () => {
    const s = new TimeScale(50_000, 500, 2, W);
    for (const x of [0, 1, 199, 400]) assert.equal(s.x(s.timeAt(x)), x);
    assert.equal(s.startT(), 50_000 - 100_000);
  });

  it('aligns to multiples of the column length counted from the epoch', () => {
    assert.deepEqual([alignUp(1234, 100), alignUp(1200, 100), alignDown(1299, 100), alignUp(1, 10000)], [1300, 1200, 1200, 10000]);
  });
});

describe('colour scale', () => {
  const stops = PALETTE.size_scale;
  const table = colourTable(stops);
  const rgb = (i) => [table[i * 3], table[i * 3 + 1], table[i * 3 + 2]];
  const luminance = ([r, g, b]) => 0.2126 * r + 0.7152 * g + 0.0722 * b;

  it('runs from the first control point to the last, through each of them', () => {
    assert.deepEqual(rgb(0), stops[0][1]);
    assert.deepEqual(rgb(255), stops[stops.length - 1][1]);
    for (const [v, colour] of stops) {
      const i = Math.round(v * 255);
      if (Math.abs(i / 255 - v) < 1e-9) assert.deepEqual(rgb(i), colour, `point ${v}`);
    }
  });

  it('is dark for little and bright for much: brightness never falls along it', () => {
    for (let i = 1; i < 256; i++) assert.ok(luminance(rgb(i)) >= luminance(rgb(i - 1)) - 0.5, `entry ${i}`);
    assert.ok(luminance(rgb(255)) > 8 * luminance(rgb(25)));
  });

  // [size, top, index]
  const cases = [[0, 100, 0], [-5, 100, 0], [50, 0, 0], [50, null, 0], [NaN, 100, 0], [100, 100, 255], [400, 100, 255],
    [50, 100, 128], [1, 255, 1]];
  for (const [size, top, index] of cases) {
    it(`size ${size} under a top of ${top} takes entry ${index}`, () => {
      assert.equal(colourIndex(size, top), index);
    });
  }
});

describe('percentile top', () => {
  function exactQuantile(values, q) {
    const sorted = values.filter((v) => v > 0).sort((a, b) => a - b);
    return sorted[Math.max(0, Math.ceil(q * sorted.length) - 1)];
  }

  it('reads a quantile at most a ninth above the exact one, never below', () => {
    let seed = 7;
    const random = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed / 2147483648;
    };
    const sets = [
      Array.from({ length: 5000 }, () => Math.floor(1 + random() * 1000)),
      Array.from({ length: 5000 }, () => Math.floor(Math.exp(random() * 12))),
      Array.from({ length: 300 }, () => 0.25 + random() * 3),  // means of merged columns
    ];
    for (const values of sets) {
      const h = new SizeHistogram();
      for (const v of values) h.add(v);
      for (const q of [0.5, 0.9, 0.98, 1]) {
        const exact = exactQuantile(values, q);
        const read = h.quantile(q);
        assert.ok(read >= exact && read <= Math.max(1, exact * 1.091), `q ${q}: ${read} for ${exact}`);
      }
    }
  });

  it('puts a wall of a few rows above the top, so it shows at the brightest colour', () => {
    const h = new SizeHistogram();
    // 200 columns of 60 visible rows: sizes 100..700, one row a 20,000 wall.
    for (let c = 0; c < 200; c++) {
      for (let r = 0; r < 60; r++) h.add(r === 30 ? 20000 : 100 + ((r * 37 + c) % 600));
    }
    const top = h.quantile(PALETTE.top_percentile / 100);
    assert.ok(top < 20000 && top >= 600, String(top));
    assert.equal(colourIndex(20000, top), 255);
    assert.ok(colourIndex(300, top) < 160);
  });

  it('forgets what is removed, ignores what is no size, and is empty at the start', () => {
    const h = new SizeHistogram();
    assert.equal(h.quantile(0.98), null);
    for (const v of [0, -1, NaN, undefined]) h.add(v);
    assert.equal(h.count, 0);
    for (const v of [10, 20, 5000]) h.add(v);
    h.remove(5000);
    h.remove(123456);  // never added
    assert.equal(h.count, 2);
    assert.ok(h.quantile(1) < 25);
    h.clear();
    assert.equal(h.quantile(0.5), null);
  });

  // [drawn top, quantile now, draw again]
  const moves = [[1000, 1000, false], [1000, 1240, false], [1000, 1260, true], [1000, 810, false], [1000, 790, true],
    [null, 500, true], [1000, null, true], [null, null, false]];
  for (const [drawn, now, again] of moves) {
    it(`top ${drawn} with the sizes now at ${now}: ${again ? 'draw again' : 'keep'}`, () => {
      assert.equal(topMoved(drawn, now), again);
    });
  }
});

describe('axes', () => {
  it('labels prices at round multiples of the step, at least the gap apart, all within the pane', () => {
    for (const [step, rowPx] of [[0.01, 1], [0.01, 4], [0.01, 24], [0.0001, 3]]) {
      const s = new PriceScale(step === 0.01 ? 187.23 : 0.5123, step, rowPx, 300);
      const ticks = priceTicks(s, 24);
      assert.ok(ticks.length >= 2, `${ticks.length} ticks at ${rowPx} px`);
      const every = ticks[1].row - ticks[0].row;
      assert.ok(every * rowPx >= 24);
      assert.ok([1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500].includes(every), String(every));
      for (const tick of ticks) {
        assert.equal(tick.row % every, 0);
        assert.ok(tick.y >= 0 && tick.y < 300);
        assert.equal(s.rowAt(tick.y), tick.row);
      }
    }
  });

  it('labels times at round UTC times, at least the gap apart, with tenths only below a second', () => {
    const end = Date.UTC(2024, 2, 5, 14, 30, 7, 300);
    const cases = [[100, 80, '14:30:05'], [10000, 80, '14:00:00'], [100, 20, '14:30:06'], [100, 10, '14:30:06.5']];
    for (const [ms, gap, sample] of cases) {
      const s = new TimeScale(end, ms, 2, 400);
      const ticks = timeTicks(s, gap);
      assert.ok(ticks.length >= 2);
      const every = ticks[1].t - ticks[0].t;
      assert.ok((every / ms) * 2 >= gap);
      for (const tick of ticks) {
        assert.equal(tick.t % every, 0);
        assert.ok(tick.x >= 0 && tick.x <= 400);
      }
      assert.ok(ticks.some((tick) => tick.label === sample), `${ticks.map((x) => x.label)} has ${sample}`);
    }
  });

  it('formats UTC whatever the local zone', () => {
    assert.equal(fmtUtc(Date.UTC(2024, 0, 2, 3, 4, 5, 678), true), '03:04:05.6');
    assert.equal(fmtUtc(Date.UTC(2024, 0, 2, 23, 59, 59, 999), false), '23:59:59');
  });
});

describe('redraw decision', () => {
  const drawn = { width: 400, height: 300, colPx: 2, rowPx: 4, columnMs: 100, centerPrice: 187.23, step: 0.01, top: 900,
    tradeRef: 500, endT: 10_000 };

  it('draws everything the first time', () => {
    assert.deepEqual(paintPlan(null, drawn), { full: true });
  });

  // [what changed, plan]
  const cases = [
    [{}, { full: false, shift: 0 }],
    [{ endT: 10_100 }, { full: false, shift: 2 }],
    [{ endT: 10_500 }, { full: false, shift: 10 }],
    [{ endT: 9_900 }, { full: false, shift: -2 }],
    [{ endT: 10_050 }, { full: false, shift: 1 }],
    [{ endT: 10_025 }, { full: true }],   // half a pixel: cannot be moved
    [{ endT: 30_000 }, { full: true }],   // all of it is new
    [{ width: 401 }, { full: true }],
    [{ height: 299 }, { full: true }],
    [{ colPx: 3 }, { full: true }],
    [{ rowPx: 6 }, { full: true }],
    [{ columnMs: 200 }, { full: true }],
    [{ centerPrice: 187.5 }, { full: true }],
    [{ step: 0.0001 }, { full: true }],
    [{ top: 1200 }, { full: true }],
    [{ tradeRef: 800 }, { full: true }],
  ];
  for (const [change, plan] of cases) {
    it(`${JSON.stringify(change)} -> ${JSON.stringify(plan)}`, () => {
      assert.deepEqual(paintPlan(drawn, { ...drawn, ...change }), plan);
    });
  }
});
