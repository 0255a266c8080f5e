// Time and sales: direction against the previous trade, cells, the 200-row cap,
// and the rows drawn: those in view, whatever the scroll offset and height.
import { describe, it, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, cssText } from './harness.mjs';

const trade = (price, extra = {}) => ({ time: '14:30:00.123', price, size: 100, exchange: 'ARCA', ...extra });

// jsdom lays nothing out: the tape's view is given a scroll offset and a height
// here, and told of them with a scroll event, as the engine tells a scroll.
function viewTape(page, { top = 0, height }) {
  const s = page.$('tas-scroll');
  Object.defineProperty(s, 'clientHeight', { configurable: true, value: height });
  Object.defineProperty(s, 'scrollTop', { configurable: true, writable: true, value: top });
  s.dispatchEvent(new page.window.Event('scroll'));
}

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
    viewTape(page, { height: 200 * page.module('tape.js').TAS_ROW_HEIGHT });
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

describe('time and sales draws the rows in view', () => {
  let page;
  let resized;
  let H;
  let M;
  beforeEach(async () => {
    resized = [];
    page = await loadPage({
      beforeParse(window) {
        window.ResizeObserver = class {
          constructor(callback) { this.callback = callback; }
          observe(target) { resized.push(() => this.callback([{ target }])); }
        };
      },
    });
    ({ TAS_ROW_HEIGHT: H, TAS_MARGIN_ROWS: M } = page.module('tape.js'));
  });
  afterEach(() => page.close());

  // Trades t1, t2, ... in arrival order; `sent` keeps every one.
  let sent;
  beforeEach(() => { sent = []; });
  const send = (count) => {
    for (let i = 0; i < count; i++) {
      const k = sent.length + 1;
      sent.push(`t${k}`);
      page.bridge.emit('trade-update', trade(10 + (k % 3) * 0.01, { time: `t${k}` }));
    }
  };
  const px = (id) => Number(page.$(id).style.height.replace('px', '') || 0);

  // What the page must hold for a view: the list is the newest 200, newest
  // first; the rows drawn are a run of it that covers every row in view (even
  // in part) and a few more, and the spacers make up the rest of its height.
  function assertDrawn(view, label) {
    assert.deepEqual(page.consoleErrors, [], `${label}: no handler failed`);
    const list = sent.slice(-200).reverse();
    const drawn = [...page.$('tas-body').rows].map((r) => r.cells[0].textContent);
    const above = px('tas-above');
    const below = px('tas-below');
    assert.equal(above % H, 0, `${label}: the spacer above stands for whole rows`);
    const from = above / H;
    assert.deepEqual(drawn, list.slice(from, from + drawn.length), `${label}: drawn rows, from position ${from}`);
    assert.equal(above + drawn.length * H + below, list.length * H, `${label}: the scroll height is the whole list's`);
    const firstInView = Math.floor(view.top / H);
    const endInView = Math.min(list.length, Math.ceil((view.top + view.height) / H));
    assert.ok(from <= firstInView || from === list.length, `${label}: rows from ${firstInView} in view, drawn from ${from}`);
    assert.ok(from + drawn.length >= endInView, `${label}: rows to ${endInView} in view, drawn to ${from + drawn.length}`);
    assert.ok(drawn.length <= Math.ceil(view.height / H) + 1 + 2 * M, `${label}: ${drawn.length} rows drawn`);
    return { drawn, from };
  }

  // [name, view (in rows: offset, height), trades]
  const views = [
    ['at the top of a full list', [0, 10], 200],
    ['scrolled into the middle', [100, 10], 200],
    ['scrolled by part of a row', [100.4, 10.5], 200],
    ['scrolled to the bottom', [190, 10], 200],
    ['a list shorter than the view', [0, 20], 7],
    ['a list shorter than the margin below the view', [0, 10], 12],
    // An offset the engine has not yet clamped to a list that is shorter than before.
    ['past the end of the list', [150, 10], 60],
    ['past the end of a full list', [215, 10], 230],
    ['a view taller than the list', [0, 400], 200],
    ['a view of no height', [0, 0], 200],
  ];
  for (const [name, [top, height], count] of views) {
    it(`${name}: the rows in view and no others far from it`, () => {
      const view = { top: top * H, height: height * H };
      viewTape(page, view);
      send(count);
      assertDrawn(view, 'trades arriving');
      // The same view drawn afresh, as after a scroll there.
      viewTape(page, { top: 0, height: 0 });
      viewTape(page, view);
      assertDrawn(view, 'scrolled there');
    });
  }

  it('rows far from the view are not in the document', () => {
    send(200);
    viewTape(page, { top: 0, height: 10 * H });
    const texts = () => [...page.$('tas-body').rows].map((r) => r.cells[0].textContent);
    assert.ok(texts().includes('t200') && !texts().includes('t1') && !texts().includes('t100'));
    viewTape(page, { top: 95 * H, height: 10 * H });
    assert.ok(texts().includes('t100') && !texts().includes('t200') && !texts().includes('t1'));
    viewTape(page, { top: 190 * H, height: 10 * H });
    assert.ok(texts().includes('t1') && !texts().includes('t200') && !texts().includes('t100'));
  });

  it('scrolling over the whole list, a row at a time, shows every trade in its place', () => {
    send(230);
    const seen = new Map();
    for (let r = 0; r <= 190; r++) {
      const view = { top: r * H, height: 10 * H };
      viewTape(page, view);
      const { drawn, from } = assertDrawn(view, `row ${r}`);
      drawn.forEach((t, i) => seen.set(from + i, t));
    }
    assert.deepEqual([...Array(200).keys()].map((i) => seen.get(i)), sent.slice(-200).reverse());
  });

  // A scrolled-back list keeps its offset: the trades under the view move down
  // one place for each new trade, as they did when every row was drawn.
  it('new trades while scrolled back move the rows under the view down, and push the oldest out', () => {
    send(120);
    const view = { top: 50 * H, height: 10 * H };
    viewTape(page, view);
    const before = assertDrawn(view, 'before');
    send(3);
    const after = assertDrawn(view, '3 more');
    assert.equal(after.from, before.from, 'the view stays at its place in the list');
    assert.deepEqual(after.drawn.slice(3), before.drawn.slice(0, before.drawn.length - 3));
    const bottom = { top: 190 * H, height: 10 * H };
    viewTape(page, bottom);
    for (let k = 0; k < 120; k += 7) {
      send(7);
      assertDrawn(bottom, `${sent.length} trades, at the bottom`);
    }
    assert.equal([...page.$('tas-body').rows].at(-1).cells[0].textContent, sent.at(-200));
  });

  it('a resized view draws the rows it now shows', () => {
    send(200);
    viewTape(page, { top: 0, height: 5 * H });
    assert.ok(resized.length > 0, 'the view is watched for a change of size');
    Object.defineProperty(page.$('tas-scroll'), 'clientHeight', { configurable: true, value: 40 * H });
    for (const tell of resized) tell();
    assertDrawn({ top: 0, height: 40 * H }, 'taller');
  });

  it('a new session empties the list and starts it at the top, whatever was scrolled', () => {
    send(200);
    viewTape(page, { top: 150 * H, height: 10 * H });
    page.bridge.emit('session-starting', { symbol: 'MSFT' });
    assert.equal(page.$('tas-scroll').scrollTop, 0);
    assert.deepEqual([page.$('tas-body').rows.length, px('tas-above'), px('tas-below')], [0, 0, 0]);
    sent = [];
    send(3);
    assertDrawn({ top: 0, height: 10 * H }, 'the new session');
    assert.equal(page.$('tas-body').rows[2].className, 'tas-flat', 'the first trade of the session');
  });

  it('the style sheet gives each row the height the page counts rows with', () => {
    assert.match(cssText(), new RegExp(`#tas-body tr {\\s*height: ${H}px;\\s*}`));
  });
});
