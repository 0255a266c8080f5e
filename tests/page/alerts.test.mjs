// Alerts on the page: the Sound box, the line of the latest alerts (order,
// limit, local time, bad payloads, a reload), a double-click on a ladder price
// toggling its alert, and the ladder's marks following alert-levels.
import { describe, it, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, level, depthPayload, settle } from './harness.mjs';

// A zone with a half-hour offset: a time shown in UTC, or with the wrong
// minutes, cannot pass. Node reads TZ again when it is set.
process.env.TZ = 'Asia/Kolkata';
const T0 = Date.UTC(2026, 0, 5, 14, 32, 7);  // 20:02:07 in Kolkata

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function noticeView(page) {
  return { hidden: page.$('notice-bar').hidden, text: page.text('notice-text') };
}

function alertPayload(n, fields = {}) {
  return { symbol: 'AAPL', kind: 'level', title: 'AAPL: price level', body: 'alert ' + n, time: T0 + n * 1000, ...fields };
}

function lineView(page) {
  const line = page.$('alert-line');
  return { hidden: line.hidden, items: [...line.children].map((e) => e.textContent) };
}

// The class of each price cell that shows a price, by its text.
function priceMarks(page) {
  const marks = {};
  for (const row of page.$('book-body').rows) {
    for (const cell of row.cells) {
      if (/(bid|ask)-price/.test(cell.className) && cell.textContent !== '') {
        marks[cell.textContent] = cell.classList.contains('alert-level');
      }
    }
  }
  return marks;
}

const BOOK = depthPayload({
  bids: [level(187.49, [['ARCA', 100], ['NSDQ', 50]]), level(187.48, [['EDGX', 200]])],
  asks: [level(187.5, [['BATS', 300]]), level(187.51, [['IEX', 10]])],
  best_bid: 187.49, best_ask: 187.5, spread: 0.01, update_count: 1,
});

function dblclick(page, cell) {
  const ev = new page.window.MouseEvent('dblclick', { bubbles: true, cancelable: true, detail: 2 });
  cell.dispatchEvent(ev);
  return ev;
}

function priceCell(page, text) {
  return [...page.$('book-body').querySelectorAll('td')].find((c) => c.textContent === text);
}

describe('Sound box', () => {
  it('is on at start and unchanged by a view state without the key; the view state can say off', async () => {
    const plain = await loadPage({ responders: { get_view_state: () => ({ luld_enabled: false }) } });
    assert.equal(plain.$('sound-checkbox').checked, true);
    const off = await loadPage({ responders: { get_view_state: () => ({ sound_enabled: false }) } });
    assert.equal(off.$('sound-checkbox').checked, false);
    assert.deepEqual(plain.bridge.callsOf('set_sound_enabled'), []);
    plain.close();
    off.close();
  });

  // [name, answer of set_sound_enabled, box after, notice after]
  const cases = [
    ['switched off', () => null, false, { hidden: true, text: '' }],
    ['refused (the promise rejects)', () => Promise.reject('Command set_sound_enabled not found'), true,
      { hidden: false, text: 'Sound could not be switched off: Command set_sound_enabled not found' }],
    ['refused (the bridge throws)', () => { throw new Error('bridge gone'); }, true,
      { hidden: false, text: 'Sound could not be switched off: bridge gone' }],
  ];
  for (const [name, responder, box, notice] of cases) {
    it(`a click: ${name}`, async () => {
      const page = await loadPage({ responders: { set_sound_enabled: responder } });
      page.toggle('sound-checkbox');
      await settle();
      assert.deepEqual(page.bridge.callsOf('set_sound_enabled').map((c) => c.args), [{ enabled: false }]);
      assert.equal(page.$('sound-checkbox').checked, box);
      assert.deepEqual(noticeView(page), notice);
      page.close();
    });
  }

  it('a refusal puts back only the latest request, and the next one that goes through clears the notice', async () => {
    const answers = [];
    const page = await loadPage({ responders: { set_sound_enabled: () => { const d = deferred(); answers.push(d); return d.promise; } } });
    page.toggle('sound-checkbox');  // off
    page.toggle('sound-checkbox');  // on again
    await settle();
    answers[0].reject('late refusal of the first');
    await settle();
    assert.equal(page.$('sound-checkbox').checked, true, 'a refusal overtaken by another click changes nothing');
    assert.equal(noticeView(page).hidden, true);
    answers[1].reject('busy');
    await settle();
    assert.equal(page.$('sound-checkbox').checked, false);
    assert.equal(page.text('notice-text'), 'Sound could not be switched on: busy');
    page.toggle('sound-checkbox');
    await settle();
    answers[2].resolve(null);
    await settle();
    assert.equal(page.$('sound-checkbox').checked, true);
    assert.deepEqual(noticeView(page), { hidden: true, text: '' });
    page.close();
  });
  it('a click on the Sound box while the answer was on its way wins over the answer', async () => {
    const answer = deferred();
    const page = await loadPage({ responders: { get_view_state: () => answer.promise } });
    page.toggle('sound-checkbox');
    answer.resolve({ sound_enabled: true });
    await settle();
    assert.equal(page.$('sound-checkbox').checked, false);
    assert.deepEqual(page.bridge.callsOf('set_sound_enabled').map((c) => c.args), [{ enabled: false }]);
    page.close();
  });
});

describe('alert line', () => {
  let page;
  beforeEach(async () => {
    page = await loadPage();
  });
  afterEach(() => page.close());

  it('is hidden until the first alert, then shows the newest three, newest first, at local time', () => {
    assert.deepEqual(lineView(page), { hidden: true, items: [] });
    page.bridge.emit('alert', alertPayload(0, { time: T0 }));
    assert.deepEqual(lineView(page), { hidden: false, items: ['20:02:07 AAPL: price level: alert 0'] });
    for (let n = 1; n <= 4; n++) page.bridge.emit('alert', alertPayload(n));
    assert.deepEqual(lineView(page).items, [
      '20:02:11 AAPL: price level: alert 4',
      '20:02:10 AAPL: price level: alert 3',
      '20:02:09 AAPL: price level: alert 2',
    ]);
    const first = page.$('alert-line').firstElementChild;
    assert.equal(first.title, first.textContent, 'the whole text on hover, however narrow the window');
  });

  it('pads hours, minutes and seconds to two digits and takes a day boundary in the local zone', () => {
    // 2026-01-04 18:31:05 UTC is 00:01:05 on the 5th in Kolkata.
    page.bridge.emit('alert', alertPayload(0, { time: Date.UTC(2026, 0, 4, 18, 31, 5) }));
    assert.equal(lineView(page).items[0], '00:01:05 AAPL: price level: alert 0');
  });

  // [name, payload, shown text or null (ignored)]
  const payloads = [
    ['markup in the title stays text', alertPayload(1, { title: '<img src=x id="evil">', body: '' }),
      '20:02:08 <img src=x id="evil">'],
    ['a title alone', alertPayload(1, { body: null }), '20:02:08 AAPL: price level'],
    ['a body alone', alertPayload(1, { title: 7 }), '20:02:08 alert 1'],
    ['neither title nor body', alertPayload(1, { title: '', body: '' }), null],
    ['not an object', 'AAPL', null],
  ];
  for (const [name, payload, shown] of payloads) {
    it(name, () => {
      page.bridge.emit('alert', payload);
      assert.deepEqual(lineView(page), shown === null ? { hidden: true, items: [] } : { hidden: false, items: [shown] });
      assert.equal(page.document.getElementById('evil'), null);
    });
  }

  it('an alert without a time shows when it came; its kind names its class only from the known kinds', () => {
    page.bridge.emit('alert', alertPayload(1, { time: 'soon', kind: 'x y' }));
    page.bridge.emit('alert', alertPayload(2, { kind: 'halt' }));
    const items = [...page.$('alert-line').children];
    assert.equal(items.length, 2);
    assert.ok(items.some((e) => /^\d\d:\d\d:\d\d AAPL: price level: alert 1$/.test(e.textContent)));
    assert.deepEqual(items.map((e) => e.className).sort(), ['alert-item alert-halt', 'alert-item alert-other']);
  });

  it('a new symbol keeps the line: the alerts were true when they fired and name their symbol', () => {
    page.bridge.emit('alert', alertPayload(1));
    page.bridge.emit('session-starting', { symbol: 'MSFT' });
    page.bridge.emit('connection-status', { connected: true, symbol: 'MSFT', ibkr_rows: 10 });
    assert.deepEqual(lineView(page), { hidden: false, items: ['20:02:08 AAPL: price level: alert 1'] });
  });
});

describe('alert line after a reload (get_view_state)', () => {
  it('shows the latest alerts of the answer, newest first, three of the five', async () => {
    const alerts = [5, 4, 3, 2, 1].map((n) => alertPayload(n, { kind: n === 4 ? 'connection' : 'level' }));
    const page = await loadPage({ responders: { get_view_state: () => ({ alerts }) } });
    assert.deepEqual(lineView(page), { hidden: false, items: [
      '20:02:12 AAPL: price level: alert 5', '20:02:11 AAPL: price level: alert 4', '20:02:10 AAPL: price level: alert 3',
    ] });
    assert.equal(page.$('alert-line').children[1].className, 'alert-item alert-connection');
    page.close();
  });

  it('an alert that came while the answer was on its way is shown once, before the older ones', async () => {
    const answer = deferred();
    const page = await loadPage({ responders: { get_view_state: () => answer.promise } });
    page.bridge.emit('alert', alertPayload(6));
    page.bridge.emit('alert', alertPayload(7));
    // The back end's answer was taken after the first of them.
    answer.resolve({ alerts: [alertPayload(6), alertPayload(2), 'junk', alertPayload(1)] });
    await settle();
    assert.deepEqual(lineView(page).items, [
      '20:02:14 AAPL: price level: alert 7', '20:02:13 AAPL: price level: alert 6', '20:02:09 AAPL: price level: alert 2',
    ]);
    // Five are kept, so the line stays full as older alerts scroll out.
    page.bridge.emit('alert', alertPayload(8));
    assert.equal(lineView(page).items[2], '20:02:13 AAPL: price level: alert 6');
    page.close();
  });

  // [name, answer]
  const empty = [
    ['no alerts key', {}],
    ['an empty list', { alerts: [] }],
    ['not a list', { alerts: 'AAPL' }],
  ];
  for (const [name, view] of empty) {
    it(`stays hidden: ${name}`, async () => {
      const page = await loadPage({ responders: { get_view_state: () => view } });
      assert.deepEqual(lineView(page), { hidden: true, items: [] });
      assert.deepEqual(page.consoleErrors, []);
      page.close();
    });
  }
});

describe('double-click on a ladder price', () => {
  let page;
  beforeEach(async () => {
    page = await loadPage({ responders: { toggle_price_alert: (args) => ({ symbol: 'AAPL', levels: [args.price] }) } });
    page.bridge.emit('depth-update', BOOK);
  });
  afterEach(() => page.close());

  const prices = (p) => p.bridge.callsOf('toggle_price_alert').map((c) => c.args);

  it('sends the bid or ask price shown, and the default action (selecting the word) is prevented', async () => {
    const ev = dblclick(page, priceCell(page, '187.49'));
    dblclick(page, priceCell(page, '187.51'));
    await settle();
    assert.deepEqual(prices(page), [{ price: 187.49 }, { price: 187.51 }]);
    assert.equal(ev.defaultPrevented, true);
    assert.equal(page.window.getComputedStyle(page.document.body).userSelect, 'none');
  });

  it('sends nothing for a size, a venue, the separator or a venue row without a price', async () => {
    const rows = page.$('book-body').rows;
    for (const k of [0, 1, 3, 5, 6]) dblclick(page, rows[0].cells[k]);
    dblclick(page, rows[1].cells[2]);
    dblclick(page, rows[1].cells[4]);
    dblclick(page, page.$('tob-bid'));
    await settle();
    assert.deepEqual(prices(page), []);
  });

  // [name, level price from the back end, text shown, price sent]
  const exact = [
    ['a price with a float artefact goes as shown', 10.040000000000001, '10.04', 10.04],
    ['below $1, four decimals', 0.5003000000000001, '0.5003', 0.5003],
    ['a whole dollar', 12, '12.00', 12],
  ];
  for (const [name, backEnd, shown, sent] of exact) {
    it(name, async () => {
      page.bridge.emit('depth-update', depthPayload({ bids: [level(backEnd, [['ARCA', 1]])], asks: [] }));
      dblclick(page, priceCell(page, shown));
      await settle();
      assert.deepEqual(prices(page), [{ price: sent }]);
      assert.equal(JSON.stringify(prices(page)[0]), `{"price":${shown.replace(/0+$/, '').replace(/\.$/, '')}}`);
    });
  }

  it('with Flow on the price cells sit elsewhere and still send their price', async () => {
    page.toggle('flow-checkbox');
    page.bridge.emit('depth-update', BOOK);
    const row = page.$('book-body').rows[0];
    assert.equal(row.cells.length, 13);
    for (const cell of row.cells) dblclick(page, cell);
    await settle();
    assert.deepEqual(prices(page), [{ price: 187.49 }, { price: 187.5 }]);
  });

  it('marks the level from the answer at once, before alert-levels comes', async () => {
    dblclick(page, priceCell(page, '187.48'));
    await settle();
    assert.deepEqual(priceMarks(page), { '187.49': false, '187.48': true, '187.50': false, '187.51': false });
  });
});

describe('a refused or overtaken toggle', () => {
  it('a refusal leaves the marks and says why until a toggle goes through', async () => {
    let refuse = true;
    const page = await loadPage({ responders: { toggle_price_alert: (args) => {
      if (refuse) throw new Error('No symbol is running');
      return { symbol: 'AAPL', levels: [args.price] };
    } } });
    page.bridge.emit('depth-update', BOOK);
    page.bridge.emit('alert-levels', { symbol: 'AAPL', levels: [187.5] });
    dblclick(page, priceCell(page, '187.49'));
    await settle();
    assert.deepEqual(priceMarks(page), { '187.49': false, '187.48': false, '187.50': true, '187.51': false });
    assert.deepEqual(noticeView(page), { hidden: false, text: 'Price alert not changed: No symbol is running' });
    refuse = false;
    dblclick(page, priceCell(page, '187.49'));
    await settle();
    assert.deepEqual(noticeView(page), { hidden: true, text: '' });
    assert.equal(priceMarks(page)['187.49'], true);
    page.close();
  });

  it('an alert-levels event that came while the answer was on its way wins over the answer', async () => {
    const answer = deferred();
    const page = await loadPage({ responders: { toggle_price_alert: () => answer.promise } });
    page.bridge.emit('depth-update', BOOK);
    dblclick(page, priceCell(page, '187.49'));
    page.bridge.emit('alert-levels', { symbol: 'AAPL', levels: [187.49] });
    page.bridge.emit('alert-levels', { symbol: 'AAPL', levels: [] });  // it fired meanwhile
    answer.resolve({ symbol: 'AAPL', levels: [187.49] });
    await settle();
    assert.deepEqual(Object.values(priceMarks(page)), [false, false, false, false]);
    page.close();
  });
});

describe('ladder marks follow alert-levels', () => {
  let page;
  beforeEach(async () => {
    page = await loadPage();
    page.bridge.emit('depth-update', BOOK);
  });
  afterEach(() => page.close());

  const levels = (list, symbol = 'AAPL') => page.bridge.emit('alert-levels', { symbol, levels: list });

  it('set, fired and a new symbol: only the prices set are marked, on both sides', () => {
    levels([187.48, 187.51, 190]);
    assert.deepEqual(priceMarks(page), { '187.49': false, '187.48': true, '187.50': false, '187.51': true });
    levels([187.51]);  // 187.48 fired
    assert.deepEqual(priceMarks(page), { '187.49': false, '187.48': false, '187.50': false, '187.51': true });
    page.bridge.emit('session-starting', { symbol: 'MSFT' });
    levels([], 'MSFT');
    page.bridge.emit('depth-update', BOOK);
    assert.deepEqual(Object.values(priceMarks(page)), [false, false, false, false]);
  });

  it('the mark moves with its price as the book moves, and a level scrolling in is marked', () => {
    levels([187.47]);
    assert.deepEqual(Object.values(priceMarks(page)), [false, false, false, false]);
    // The bids move down a tick: 187.47 comes in as the second level.
    page.bridge.emit('depth-update', depthPayload({
      bids: [level(187.48, [['EDGX', 200]]), level(187.47, [['ARCA', 100]])], asks: [level(187.49, [['BATS', 1]])],
    }));
    assert.deepEqual(priceMarks(page), { '187.48': false, '187.47': true, '187.49': false });
    const cell = priceCell(page, '187.47');
    assert.equal(cell.className, 'bid-price alert-level');
    // The same row now holds another price: its mark goes.
    page.bridge.emit('depth-update', depthPayload({ bids: [level(187.48, [['EDGX', 200]]), level(187.46, [['A', 1]])] }));
    assert.deepEqual(priceMarks(page), { '187.48': false, '187.46': false });
  });

  it('a level set at a price of a venue row without a price marks nothing there', () => {
    levels([187.49]);
    const rows = page.$('book-body').rows;
    assert.equal(rows[0].cells[2].className, 'bid-price alert-level');
    assert.equal(rows[1].cells[2].className, 'bid-price');
  });

  it('with Flow on, the mark stands beside the large mark on the same cell, and stays when Flow goes off', () => {
    levels([187.49, 187.5]);
    page.toggle('flow-checkbox');
    page.bridge.emit('flow-update', { update_count: 2, window: 60, large_size: 100, asks: [], bids: [
      { price: 187.49, bought: 0, sold: 0, change: null, large: true, venues: [] },
    ] });
    page.bridge.emit('depth-update', { ...BOOK, update_count: 2 });
    assert.equal(priceCell(page, '187.49').className, 'bid-price flow-large alert-level');
    assert.equal(priceCell(page, '187.50').className, 'ask-price alert-level');
    page.toggle('flow-checkbox');
    assert.equal(priceCell(page, '187.49').className, 'bid-price alert-level');
  });

  it('writes a price cell\'s class only when its price or the levels change', () => {
    levels([187.49]);
    const changes = [];
    const observer = new page.window.MutationObserver((r) => changes.push(...r));
    observer.observe(page.$('book-body'), { subtree: true, attributes: true, attributeFilter: ['class'] });
    page.bridge.emit('depth-update', { ...BOOK, update_count: 2 });
    page.bridge.emit('depth-update', { ...BOOK, update_count: 3 });
    changes.push(...observer.takeRecords());
    assert.deepEqual(changes, []);
    levels([187.5]);
    changes.push(...observer.takeRecords());
    observer.disconnect();
    assert.deepEqual(changes.map((c) => c.target.textContent).sort(), ['187.49', '187.50']);
  });

  // [name, payload]
  const bad = [
    ['no levels', { symbol: 'AAPL' }],
    ['levels not a list', { symbol: 'AAPL', levels: '187.49' }],
  ];
  for (const [name, payload] of bad) {
    it(`ignores ${name} and keeps the marks`, () => {
      levels([187.49]);
      page.bridge.emit('alert-levels', payload);
      assert.equal(priceMarks(page)['187.49'], true);
    });
  }

  it('drops entries of the list that are no prices', () => {
    levels([187.49, null, 'x', -1, 187.5]);
    assert.deepEqual(priceMarks(page), { '187.49': true, '187.48': false, '187.50': true, '187.51': false });
  });
});

describe('ladder marks after a reload (get_view_state)', () => {
  it('marks the levels of the answer', async () => {
    const page = await loadPage({ responders: { get_view_state: () => ({ alert_levels: [187.5] }) } });
    page.bridge.emit('depth-update', BOOK);
    assert.deepEqual(priceMarks(page), { '187.49': false, '187.48': false, '187.50': true, '187.51': false });
    page.close();
  });

  it('an alert-levels event that came while the answer was on its way wins over the answer', async () => {
    const answer = deferred();
    const page = await loadPage({ responders: { get_view_state: () => answer.promise } });
    page.bridge.emit('depth-update', BOOK);
    page.bridge.emit('alert-levels', { symbol: 'AAPL', levels: [187.49] });
    answer.resolve({ alert_levels: [187.5], sound_enabled: false });
    await settle();
    assert.deepEqual(priceMarks(page), { '187.49': true, '187.48': false, '187.50': false, '187.51': false });
    assert.equal(page.$('sound-checkbox').checked, false, 'Sound has no event of its own');
    page.close();
  });

});
