// The price ladder, top of book and footer, and local depth changes (slider,
// keys, the 300 ms debounce of set_depth).
import { describe, it, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, level, depthPayload } from './harness.mjs';

const SEP = '\u2502';

// n levels per side, one venue each, prices around 10.
function book(nBids, nAsks) {
  const bids = Array.from({ length: nBids }, (_, i) => level(10 - i * 0.01, [['ARCA', 100 + i]]));
  const asks = Array.from({ length: nAsks }, (_, i) => level(10.01 + i * 0.01, [['NSDQ', 200 + i]]));
  return { bids, asks };
}

describe('ladder', () => {
  let page;
  beforeEach(async () => {
    page = await loadPage();
  });
  afterEach(() => page.close());

  it('gives a band as many sub-rows as the longer venue list, prices on the first only', () => {
    page.bridge.emit('depth-update', depthPayload({
      bids: [level(10.5, [['ARCA', 300], ['', 200], ['EDGX', 100]])],
      asks: [level(10.52, [['NSDQ', 400]])],
    }));
    const rows = page.ladderRows();
    assert.deepEqual(rows.map((r) => r.cells), [
      ['300', 'ARCA', '10.50', SEP, '10.52', 'NSDQ', '400'],
      ['200', 'L1', '', SEP, '', '', ''],
      ['100', 'EDGX', '', SEP, '', '', ''],
    ]);
    for (const r of rows) {
      assert.equal(r.cls, 'price-color-0');
      assert.deepEqual(r.cellClasses, ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size']);
    }
  });

  const shapeCases = [
    ['more bids than asks leaves the ask cells empty', { bids: [level(5, [['A', 1]]), level(4.99, [['B', 2]])], asks: [level(5.01, [['C', 3]])] },
      [['1', 'A', '5.00', SEP, '5.01', 'C', '3'], ['2', 'B', '4.99', SEP, '', '', '']]],
    ['more asks than bids leaves the bid cells empty', { bids: [], asks: [level(0.5, [['C', 3]])] },
      [['', '', '', SEP, '0.5000', 'C', '3']]],
    ['a level without venues still gets one row with its price', { bids: [level(7.25, [])], asks: [level(7.3, [])] },
      [['', '', '7.25', SEP, '7.30', '', '']]],
    ['the ask side may have more venues than the bid side', { bids: [level(3, [['X', 10]])], asks: [level(3.01, [['', 5], ['Y', 4]])] },
      [['10', 'X', '3.00', SEP, '3.01', 'L1', '5'], ['', '', '', SEP, '', 'Y', '4']]],
    ['an empty book empties the ladder', { bids: [], asks: [] }, []],
  ];
  for (const [name, sides, expected] of shapeCases) {
    it(name, () => {
      page.bridge.emit('depth-update', depthPayload(book(3, 3)));
      page.bridge.emit('depth-update', depthPayload(sides));
      assert.deepEqual(page.ladderRows().map((r) => r.cells), expected);
    });
  }

  it('writes only the cells that changed from one refresh to the next', () => {
    const { bids, asks } = book(3, 3);
    page.bridge.emit('depth-update', depthPayload({ bids, asks }));
    const body = page.$('book-body');
    const kept = [...body.rows];
    const changes = [];
    const observer = new page.window.MutationObserver((records) => changes.push(...records));
    observer.observe(body, { subtree: true, childList: true, characterData: true, attributes: true });
    // Level 1's bid size changes; level 2 gets a second ask venue (one more row in its band).
    bids[1] = level(bids[1].price, [['ARCA', 999]]);
    asks[2] = level(asks[2].price, [['NSDQ', 202], ['EDGX', 7]]);
    page.bridge.emit('depth-update', depthPayload({ bids, asks }));
    changes.push(...observer.takeRecords());
    observer.disconnect();
    const rows = [...body.rows];
    assert.deepEqual(rows.slice(0, 3), kept, 'rows are kept');
    assert.deepEqual(rows.map((r) => r.cells.length), [7, 7, 7, 7]);
    assert.deepEqual(page.ladderRows().map((r) => r.cells), [
      ['100', 'ARCA', '10.00', SEP, '10.01', 'NSDQ', '200'],
      ['999', 'ARCA', '9.99', SEP, '10.02', 'NSDQ', '201'],
      ['102', 'ARCA', '9.98', SEP, '10.03', 'NSDQ', '202'],
      ['', '', '', SEP, '', 'EDGX', '7'],
    ]);
    const touched = new Set(changes.filter((c) => kept.includes(c.target.parentNode)).map((c) => c.target));
    assert.deepEqual([...touched], [rows[1].cells[0]], 'of the kept rows, only the changed size cell was written');
    assert.equal(page.ladderRows()[3].cls, 'price-color-2');
  });

  it('colours bands by level index, repeating every six levels, bid and ask of one index alike', () => {
    page.bridge.emit('depth-update', depthPayload(book(12, 12)));
    const classes = page.ladderRows().map((r) => r.cls);
    assert.equal(classes.length, 12);
    assert.deepEqual(classes, Array.from({ length: 12 }, (_, i) => `price-color-${i % 6}`));
    assert.equal(classes[0], classes[6]);
    assert.equal(classes[5], 'price-color-5');
    assert.equal(classes[11], 'price-color-5');
  });

  it('draws a depth-update in full, whatever the slider says', () => {
    page.bridge.emit('depth-update', depthPayload(book(25, 25)));
    assert.equal(page.$('depth-slider').value, '15');
    assert.equal(page.ladderRows().length, 25);
  });

  const tobCases = [
    ['spread 0.01', { spread: 0.01, best_bid: 10, best_ask: 10.01 }, ['10.00', '0.0100', '10.01', 'Spread: $0.0100']],
    ['spread 1.5', { spread: 1.5, best_bid: 10, best_ask: 11.5 }, ['10.00', '1.5000', '11.50', 'Spread: $1.50']],
    ['no spread and no best prices', { spread: null, best_bid: null, best_ask: null }, ['--', '--', '--', 'Spread: --']],
    ['sub-dollar prices', { spread: 0.0005, best_bid: 0.5, best_ask: 0.5005 }, ['0.5000', '0.0005', '0.5005', 'Spread: $0.0005']],
    ['crossed market', { spread: -0.02, best_bid: 10.02, best_ask: 10 }, ['10.02', '-0.0200', '10.00', 'Spread: $-0.0200']],
    ['only a bid', { spread: null, best_bid: 3.25 }, ['3.25', '--', '--', 'Spread: --']],
  ];
  for (const [name, fields, [bid, spread, ask, footer]] of tobCases) {
    it(`top of book and footer: ${name}`, () => {
      page.bridge.emit('depth-update', depthPayload({ ...fields, update_count: 4711 }));
      assert.deepEqual(
        [page.text('tob-bid'), page.text('tob-spread'), page.text('tob-ask'), page.text('spread-display'), page.text('update-count')],
        [bid, spread, ask, footer, 'Updates: 4711'],
      );
    });
  }

  it('shows venue codes as text, never as markup', () => {
    page.bridge.emit('depth-update', depthPayload({ bids: [level(1, [['<b id="x">EVIL</b>', 1]])], asks: [] }));
    assert.equal(page.ladderRows()[0].cells[1], '<b id="x">EVIL</b>');
    assert.equal(page.$('x'), null);
  });

  it('survives a malformed depth-update and goes on with the next event', () => {
    page.bridge.emit('depth-update', { bids: 'nonsense', asks: [null, { price: 'x', exchanges: [null, 'q'] }], pressure: null });
    assert.deepEqual(page.ladderRows().map((r) => r.cells), [
      ['', '', '', SEP, '', '', ''],
      ['', '', '', SEP, '--', '', ''],
      ['', '', '', SEP, '', '', ''],
    ]);
    assert.deepEqual(page.consoleErrors, []);
    page.bridge.emit('depth-update', depthPayload(book(2, 2)));
    assert.equal(page.ladderRows().length, 2);
  });
});

describe('depth changes', () => {
  let page;
  beforeEach(async () => {
    page = await loadPage();
    page.bridge.emit('depth-update', depthPayload(book(50, 50)));
    // The page starts with the focus in the symbol field, where keys are typed
    // text; the depth keys work once the focus is elsewhere.
    page.$('symbol-input').blur();
  });
  afterEach(() => page.close());

  const setDepths = () => page.bridge.callsOf('set_depth').map((c) => c.args);

  it('slider drag redraws at once but sends one set_depth with the last value 300 ms after the last move', () => {
    for (let d = 16; d <= 30; d++) {
      page.slide(d);
      assert.equal(page.text('depth-value'), String(d));
      assert.equal(page.ladderRows().length, d, 'ladder follows the slider');
      page.timers.advance(100);
    }
    assert.deepEqual(setDepths(), []);
    page.timers.advance(199);
    assert.deepEqual(setDepths(), []);
    page.timers.advance(1);
    assert.deepEqual(setDepths(), [{ depth: 30 }]);
    page.timers.advance(5000);
    assert.equal(setDepths().length, 1);
  });

  it('keys and slider share one timer', () => {
    page.slide(20);
    page.timers.advance(250);
    page.key(page.document.body, '+');
    page.timers.advance(250);
    page.key(page.document.body, '+');
    page.timers.advance(299);
    assert.deepEqual(setDepths(), []);
    page.timers.advance(1);
    assert.deepEqual(setDepths(), [{ depth: 22 }]);
    assert.equal(page.ladderRows().length, 22);
  });

  // [start depth, key, expected depth, set_depth sent]
  const keyCases = [
    [15, '+', 16, true],
    [15, '=', 16, true],
    [15, '-', 14, true],
    [49, '+', 50, true],
    [50, '+', 50, false],
    [50, '=', 50, false],
    [11, '-', 10, true],
    [10, '-', 10, false],
    [15, 'a', 15, false],
  ];
  for (const [startDepth, key, expected, sends] of keyCases) {
    it(`key "${key}" at depth ${startDepth} gives ${expected}${sends ? '' : ' and does nothing'}`, () => {
      page.$('depth-slider').value = String(startDepth);
      page.$('depth-value').textContent = String(startDepth);
      const bodyBefore = page.$('book-body').firstElementChild;
      page.key(page.document.body, key);
      assert.equal(page.$('depth-slider').value, String(expected));
      assert.equal(page.text('depth-value'), String(expected));
      if (sends) assert.equal(page.ladderRows().length, expected);
      else assert.equal(page.$('book-body').firstElementChild, bodyBefore, 'no redraw');
      assert.equal(page.timers.count, sends ? 1 : 0);
      page.timers.advance(300);
      assert.deepEqual(setDepths(), sends ? [{ depth: expected }] : []);
    });
  }

  it('a no-op key does not restart a pending timer', () => {
    page.slide(50);
    page.timers.advance(200);
    page.key(page.document.body, '+');
    page.timers.advance(100);
    assert.deepEqual(setDepths(), [{ depth: 50 }]);
  });

  for (const key of ['+', '-', '=']) {
    it(`"${key}" typed into the symbol field does not change the depth`, () => {
      const input = page.$('symbol-input');
      input.focus();
      page.key(input, key);
      assert.equal(page.$('depth-slider').value, '15');
      assert.equal(page.text('depth-value'), '15');
      assert.equal(page.timers.count, 0);
    });
  }

  it('a local depth beyond the levels kept shows only the levels kept', () => {
    page.bridge.emit('depth-update', depthPayload(book(12, 8)));
    page.slide(40);
    assert.equal(page.ladderRows().length, 12);
    page.slide(10);
    const rows = page.ladderRows();
    assert.equal(rows.length, 10);
    assert.equal(rows[9].cells[4], '', 'ask side cut at its 8 levels');
    assert.equal(rows[7].cells[4], '10.08');
  });
});
