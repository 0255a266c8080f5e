// Order flow on the ladder: the Flow box and the key F, the three columns a
// side (bought, sold, size change), venue marks, departed venues, large rows,
// and that only the cells that changed are written.
import { describe, it, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, level, depthPayload, settle } from './harness.mjs';

const SEP = '\u2502';

function flowLevel(price, fields = {}) {
  return { price, bought: 0, sold: 0, change: null, large: false, venues: [], ...fields };
}

function flowPayload(updateCount, bids, asks) {
  return { update_count: updateCount, window: 60, large_size: null, bids, asks };
}

// Two bid levels (the first with two venues) and one ask level.
function book(updateCount, overrides = {}) {
  return depthPayload({
    update_count: updateCount,
    bids: [level(10, [['ARCA', 300], ['NSDQ', 200]]), level(9.99, [['EDGX', 100]])],
    asks: [level(10.01, [['BATS', 400]])],
    ...overrides,
  });
}

const sendCalls = (page) => page.bridge.callsOf('set_flow_enabled').map((c) => c.args);
const cells = (page) => page.ladderRows().map((r) => r.cells);
const header = (page) => [...page.document.querySelectorAll('#book-fixed-table th')].map((e) => e.textContent);

describe('flow switch', () => {
  let page;
  beforeEach(async () => {
    page = await loadPage();
    page.$('symbol-input').blur();
  });
  afterEach(() => page.close());

  it('is off at start: the plain ladder, and flow-update changes nothing', () => {
    page.bridge.emit('depth-update', book(1));
    const before = page.$('book-side').outerHTML;
    const changes = [];
    const observer = new page.window.MutationObserver((r) => changes.push(...r));
    observer.observe(page.document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    page.bridge.emit('flow-update', flowPayload(1, [flowLevel(10, { sold: 500, change: 100 })], []));
    changes.push(...observer.takeRecords());
    observer.disconnect();
    assert.equal(page.$('flow-checkbox').checked, false);
    assert.deepEqual(changes, []);
    assert.equal(page.$('book-side').outerHTML, before);
    assert.deepEqual(cells(page)[0], ['300', 'ARCA', '10.00', SEP, '10.01', 'BATS', '400']);
    assert.deepEqual(sendCalls(page), []);
  });

  it('the box adds three columns a side and tells the back end; off, the ladder is as it was', () => {
    page.bridge.emit('depth-update', book(1));
    const before = page.$('book-side').outerHTML;
    page.toggle('flow-checkbox');
    assert.deepEqual(sendCalls(page), [{ enabled: true }]);
    assert.deepEqual(header(page), ['Buy', 'Sell', '\u0394', 'Size', 'Exch', 'Bid', '', 'Ask', 'Exch', 'Size', '\u0394', 'Buy', 'Sell']);
    assert.equal(page.$('book-table').className, 'flow-on');
    for (const id of ['book-fixed-table', 'book-table']) assert.equal(page.$(id).querySelectorAll('col').length, 13);
    assert.deepEqual(cells(page), [
      ['', '', '', '300', 'ARCA', '10.00', SEP, '10.01', 'BATS', '400', '', '', ''],
      ['', '', '', '200', 'NSDQ', '', SEP, '', '', '', '', '', ''],
      ['', '', '', '100', 'EDGX', '9.99', SEP, '', '', '', '', '', ''],
    ]);
    page.toggle('flow-checkbox');
    assert.deepEqual(sendCalls(page), [{ enabled: true }, { enabled: false }]);
    assert.equal(page.$('book-side').outerHTML, before);
  });

  // [key, modifiers, in the symbol field, toggles]
  const keyCases = [
    ['f', {}, false, true],
    ['F', { shiftKey: true }, false, true],
    ['f', { ctrlKey: true }, false, false],
    ['f', { altKey: true }, false, false],
    ['g', {}, false, false],
    ['f', {}, true, false],
  ];
  for (const [key, mods, inField, toggles] of keyCases) {
    const what = `${Object.keys(mods).join('+') || 'plain'} "${key}"${inField ? ' typed in the symbol field' : ''}`;
    it(`${what} ${toggles ? 'switches Flow on and off' : 'leaves Flow alone'}`, () => {
      const target = inField ? page.$('symbol-input') : page.document.body;
      if (inField) target.focus();
      page.key(target, key, mods);
      assert.equal(page.$('flow-checkbox').checked, toggles);
      assert.deepEqual(sendCalls(page), toggles ? [{ enabled: true }] : []);
      page.key(target, key, mods);
      assert.equal(page.$('flow-checkbox').checked, false);
      assert.deepEqual(sendCalls(page), toggles ? [{ enabled: true }, { enabled: false }] : []);
    });
  }

  it('a page that loads while Flow is on shows it on, without telling the back end again', async () => {
    const again = await loadPage({ responders: { get_view_state: () => ({ luld_enabled: false, luld_connected: false, halted: false, flow_enabled: true }) } });
    await settle();
    assert.equal(again.$('flow-checkbox').checked, true);
    assert.equal(again.$('book-table').className, 'flow-on');
    assert.deepEqual(sendCalls(again), []);
    again.close();
  });
});

describe('flow columns', () => {
  let page;
  beforeEach(async () => {
    page = await loadPage();
    page.toggle('flow-checkbox');
    page.bridge.emit('depth-update', book(1));
  });
  afterEach(() => page.close());

  it('puts bought and sold beside the size of each level, on its first row', () => {
    page.bridge.emit('flow-update', flowPayload(1,
      [flowLevel(10, { bought: 20, sold: 950 }), flowLevel(9.99, { sold: 12345 })],
      [flowLevel(10.01, { bought: 2500000, sold: 0 })]));
    assert.deepEqual(cells(page), [
      ['20', '950', '', '300', 'ARCA', '10.00', SEP, '10.01', 'BATS', '400', '', '2.5M', ''],
      ['', '', '', '200', 'NSDQ', '', SEP, '', '', '', '', '', ''],
      ['', '12.3K', '', '100', 'EDGX', '9.99', SEP, '', '', '', '', '', ''],
    ]);
  });

  it('shows a level\'s size change, green up and red down, fading out in five steps over a second', () => {
    let now = 1000;
    page.window.performance.now = () => now;
    const deltas = () => page.ladderRows().map((r) => [r.cells[2], r.cellClasses[2], r.cells[10], r.cellClasses[10]]);
    const base = 'flow-cell flow-delta';
    page.bridge.emit('flow-update', flowPayload(1, [flowLevel(10, { change: 150 }), flowLevel(9.99, { change: -40 })],
      [flowLevel(10.01, { change: -20000 })]));
    assert.deepEqual(deltas(), [
      ['+150', `${base} delta-up fade-0`, '-20.0K', `${base} delta-down fade-0`],
      ['', base, '', base],  // only on the first row of a band
      ['-40', `${base} delta-down fade-0`, '', base],
    ]);

    // The book stands still: a flow-update without change leaves the figures fading.
    now += 100;
    page.bridge.emit('flow-update', flowPayload(1, [flowLevel(10, { change: 0, bought: 5 }), flowLevel(9.99, { change: 0 })],
      [flowLevel(10.01, { change: 0 })]));
    assert.equal(deltas()[0][1], `${base} delta-up fade-0`);
    // No refresh: the timer takes the steps.
    for (const step of [1, 2, 3, 4]) {
      now += 200;
      page.timers.advance(200);
      assert.deepEqual(deltas()[0].slice(0, 2), ['+150', `${base} delta-up fade-${step}`], `step ${step}`);
    }
    now += 200;
    page.timers.advance(200);
    assert.deepEqual(deltas(), [['', base, '', base], ['', base, '', base], ['', base, '', base]]);
    assert.equal(page.timers.count, 0, 'no timer once nothing fades');

    // The same change again at the next refresh shows at full strength again.
    page.bridge.emit('depth-update', book(2));
    page.bridge.emit('flow-update', flowPayload(2, [flowLevel(10, { change: 150 }), flowLevel(9.99, {})], [flowLevel(10.01, {})]));
    assert.deepEqual(deltas()[0].slice(0, 2), ['+150', `${base} delta-up fade-0`]);
    // Refreshes carry the steps while the book moves.
    now += 450;
    page.bridge.emit('depth-update', book(3));
    assert.deepEqual(deltas()[0].slice(0, 2), ['+150', `${base} delta-up fade-2`]);
  });

  it('a row that now holds another level drops the change; a flow for an older book writes none', () => {
    page.bridge.emit('flow-update', flowPayload(1, [flowLevel(10, { change: 150 }), flowLevel(9.99, {})], [flowLevel(10.01, {})]));
    // A better bid arrives: every band moves down one level.
    const moved = book(2, { bids: [level(10.005, [['IEX', 50]]), level(10, [['ARCA', 300], ['NSDQ', 200]]), level(9.99, [['EDGX', 100]])] });
    page.bridge.emit('depth-update', moved);
    const rows = page.ladderRows();
    assert.equal(rows[0].cells[5], '10.01');
    assert.deepEqual([rows[0].cells[2], rows[1].cells[2], rows[2].cells[2]], ['', '', ''], 'the old flow (update 1) is not for this book');
  });

  it('marks venues that pulled or stacked, and gives a venue that left a struck-out row', () => {
    page.bridge.emit('flow-update', flowPayload(1, [
      flowLevel(10, { venues: [{ venue: 'NSDQ', size: 200, change: 200, large: false }, { venue: 'IEX', size: 0, change: -300, large: false }] }),
      flowLevel(9.99, { venues: [{ venue: 'EDGX', size: 100, change: -50, large: false }] }),
    ], [flowLevel(10.01, {})]));
    const rows = page.ladderRows();
    assert.deepEqual(rows.map((r) => r.cells.slice(3, 6)), [['300', 'ARCA', '10.00'], ['200', 'NSDQ', ''], ['', 'IEX', ''], ['100', 'EDGX', '9.99']]);
    assert.deepEqual(rows.map((r) => r.cellClasses[4]), ['exch', 'exch flow-stacked', 'exch flow-pulled flow-gone', 'exch flow-pulled']);
    assert.deepEqual(rows.map((r) => r.cls), ['price-color-0', 'price-color-0', 'price-color-0', 'price-color-1']);
  });

  it('highlights large levels (price) and large venue rows (size)', () => {
    page.bridge.emit('flow-update', flowPayload(1, [flowLevel(10, { large: true, venues: [{ venue: 'ARCA', size: 300, change: 0, large: true }] }), flowLevel(9.99, {})],
      [flowLevel(10.01, { large: true })]));
    const rows = page.ladderRows();
    assert.deepEqual(rows.map((r) => [r.cellClasses[3], r.cellClasses[5], r.cellClasses[7], r.cellClasses[9]]), [
      ['bid-size flow-large', 'bid-price flow-large', 'ask-price flow-large', 'ask-size'],
      ['bid-size', 'bid-price', 'ask-price', 'ask-size'],
      ['bid-size', 'bid-price', 'ask-price', 'ask-size'],
    ]);
  });

  it('a flow sent just before its ladder waits for it: the rows are written once, with the flow', () => {
    const body = page.$('book-body');
    const observer = new page.window.MutationObserver(() => {});
    observer.observe(body, { subtree: true, childList: true, characterData: true, attributes: true });
    page.bridge.emit('flow-update', flowPayload(2, [flowLevel(10, { sold: 7, change: 50 }), flowLevel(9.99, {})], [flowLevel(10.01, {})]));
    assert.deepEqual(observer.takeRecords(), [], 'nothing written for a ladder not shown yet');
    observer.disconnect();
    page.bridge.emit('depth-update', book(2));
    assert.deepEqual(cells(page)[0], ['', '7', '+50', '300', 'ARCA', '10.00', SEP, '10.01', 'BATS', '400', '', '', '']);
  });

  it('writes only the cells that changed', () => {
    const flow = flowPayload(1, [flowLevel(10, { bought: 20, sold: 950, large: true }), flowLevel(9.99, { sold: 3 })],
      [flowLevel(10.01, { bought: 7 })]);
    page.bridge.emit('flow-update', flow);
    const body = page.$('book-body');
    const changes = [];
    const observer = new page.window.MutationObserver((r) => changes.push(...r));
    observer.observe(body, { subtree: true, childList: true, characterData: true, attributes: true });
    page.bridge.emit('flow-update', flow);
    page.bridge.emit('depth-update', book(1));
    assert.deepEqual(observer.takeRecords(), [], 'the same flow and the same book write nothing');
    flow.bids[1].sold = 4;
    page.bridge.emit('flow-update', flow);
    changes.push(...observer.takeRecords());
    observer.disconnect();
    const touched = new Set(changes.map((c) => (c.target.nodeType === 3 ? c.target.parentNode : c.target)));
    assert.deepEqual([...touched], [body.rows[2].cells[1]]);
    assert.equal(body.rows[2].cells[1].textContent, '4');
  });

  it('a new session clears the flow columns but Flow stays on', () => {
    page.bridge.emit('flow-update', flowPayload(1, [flowLevel(10, { sold: 9 }), flowLevel(9.99, {})], [flowLevel(10.01, {})]));
    page.bridge.emit('session-starting', { symbol: 'MSFT' });
    assert.deepEqual(cells(page), []);
    assert.equal(page.$('flow-checkbox').checked, true);
    page.bridge.emit('depth-update', book(1));
    assert.deepEqual(cells(page)[0], ['', '', '', '300', 'ARCA', '10.00', SEP, '10.01', 'BATS', '400', '', '', '']);
  });

  it('survives a malformed flow-update and goes on with the next', () => {
    page.bridge.emit('flow-update', { bids: 'x', asks: [null, { price: 'a' }, { price: 10.01, venues: 'v', bought: 'many' }] });
    page.bridge.emit('flow-update', { bids: [{ price: 10, venues: [null, 5], change: 'up' }] });
    assert.deepEqual(page.consoleErrors, []);
    page.bridge.emit('flow-update', flowPayload(1, [flowLevel(10, { sold: 9 })], []));
    assert.equal(cells(page)[0][1], '9');
  });
});
