// The map in the page: the Map box and the key M, End back to now, the pane
// and its colours loaded from the page's own map-palette.json, map-column
// ignored while the map is off, and a page loaded while the map is on.
// (jsdom lays nothing out, so nothing is drawn here: map_view.test.mjs draws.)
import { describe, it, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { loadPage, settle } from './harness.mjs';

const PALETTE = JSON.parse(readFileSync(new URL('../../app/page/map-palette.json', import.meta.url), 'utf8'));
const T0 = 1_700_000_000_000;

const sendCalls = (page) => page.bridge.callsOf('set_map_enabled').map((c) => c.args);

// The page's own fetch of its colours, answered from the file; no canvas
// context, as jsdom has none.
function standIns(page) {
  const fetched = [];
  page.window.fetch = (url) => {
    fetched.push(String(url));
    return Promise.resolve({ ok: true, status: 200, json: () => Promise.resolve(PALETTE) });
  };
  page.window.HTMLCanvasElement.prototype.getContext = () => null;
  return fetched;
}

function column(t) {
  return { t, ms: 100, step: 0.01, bid: 10, ask: 10.01, levels: [10, 300, 10.01, 200], trades: [], gap: false,
    halted: false, luld: null };
}

describe('map switch in the page', () => {
  let page;
  let fetched;
  beforeEach(async () => {
    page = await loadPage();
    fetched = standIns(page);
    page.$('symbol-input').blur();
  });
  afterEach(() => page.close());

  it('is off at start: the pane hidden and empty, and map-column changes nothing', () => {
    const before = page.$('main-content').outerHTML;
    const changes = [];
    const observer = new page.window.MutationObserver((r) => changes.push(...r));
    observer.observe(page.document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    page.bridge.emit('map-column', column(T0 + 100));
    changes.push(...observer.takeRecords());
    observer.disconnect();
    assert.deepEqual(changes, []);
    assert.equal(page.$('main-content').outerHTML, before);
    assert.equal(page.$('map-pane').childElementCount, 0);
    assert.deepEqual([sendCalls(page), fetched], [[], []]);
  });

  it('the box shows the pane beside time and sales, tells the back end and loads the colours; off, the page is as it was', async () => {
    const before = page.$('main-content').outerHTML;
    page.toggle('map-checkbox');
    await settle();
    assert.deepEqual(sendCalls(page), [{ enabled: true }]);
    assert.equal(page.$('map-pane').hidden, false);
    assert.equal(page.$('map-pane').previousElementSibling, page.$('tas-panel'));
    assert.equal(page.$('main-content').className, 'map-on');
    assert.ok(page.$('map-canvas') && page.$('map-price-axis') && page.$('map-time-axis'));
    assert.deepEqual(fetched, [new URL('map-palette.json', page.window.location.href).href]);
    assert.equal(page.$('map-error').hidden, true);
    assert.equal(page.$('map-live').hidden, true);
    page.toggle('map-checkbox');
    assert.deepEqual(sendCalls(page), [{ enabled: true }, { enabled: false }]);
    assert.equal(page.$('map-pane').hidden, true);
    assert.equal(page.$('main-content').className, '');
    page.$('main-content').removeAttribute('class');
    page.$('map-pane').replaceChildren();
    assert.equal(page.$('main-content').outerHTML, before);
  });

  // [key, modifiers, in the symbol field, toggles]
  const keyCases = [
    ['m', {}, false, true],
    ['M', { shiftKey: true }, false, true],
    ['m', { ctrlKey: true }, false, false],
    ['m', { altKey: true }, false, false],
    ['m', { metaKey: true }, false, false],
    ['m', {}, true, false],
  ];
  for (const [key, mods, inField, toggles] of keyCases) {
    const what = `${Object.keys(mods).join('+') || 'plain'} "${key}"${inField ? ' typed in the symbol field' : ''}`;
    it(`${what} ${toggles ? 'switches the map on and off' : 'leaves the map alone'}`, () => {
      const target = inField ? page.$('symbol-input') : page.document.body;
      if (inField) target.focus();
      page.key(target, key, mods);
      assert.equal(page.$('map-checkbox').checked, toggles);
      assert.equal(page.$('map-pane').hidden, !toggles);
      assert.deepEqual(sendCalls(page), toggles ? [{ enabled: true }] : []);
      page.key(target, key, mods);
      assert.equal(page.$('map-checkbox').checked, false);
      assert.deepEqual(sendCalls(page), toggles ? [{ enabled: true }, { enabled: false }] : []);
    });
  }

  it('End brings a map scrolled back to now, asking for the history since; with the map off End does nothing', async () => {
    const end = page.key(page.document.body, 'End');
    assert.equal(end.defaultPrevented, false);
    page.toggle('map-checkbox');
    await settle();
    for (let k = 1; k <= 3; k++) page.bridge.emit('map-column', column(T0 + k * 100));
    const plot = page.$('map-plot');
    plot.dispatchEvent(new page.window.MouseEvent('mousedown', { button: 0, clientX: 10, bubbles: true }));
    page.window.dispatchEvent(new page.window.MouseEvent('mousemove', { clientX: 20 }));
    page.window.dispatchEvent(new page.window.MouseEvent('mouseup', { clientX: 20 }));
    assert.equal(page.$('map-live').hidden, false);
    assert.deepEqual(page.bridge.callsOf('map_history'), []);
    assert.equal(page.key(page.document.body, 'End').defaultPrevented, true);
    assert.deepEqual(page.bridge.callsOf('map_history').map((c) => c.args), [{ to: T0 + 300, count: 201, column_ms: 100 }]);
    await settle();
    assert.equal(page.$('map-live').hidden, true);
  });
});

it('a page that loads while the map is on shows it, asks for the history kept, and does not tell the back end again', async () => {
  const page = await loadPage({
    responders: {
      get_view_state: () => ({ luld_enabled: false, luld_connected: false, halted: false, flow_enabled: false, map_enabled: true }),
      map_history: (args) => ({ column_ms: args.column_ms, columns: [] }),
    },
  });
  await settle();
  assert.equal(page.$('map-checkbox').checked, true);
  assert.equal(page.$('map-pane').hidden, false);
  assert.deepEqual(sendCalls(page), []);
  assert.equal(page.bridge.callsOf('map_history').length, 1);
  page.close();
});
