// Start-up from get_state, connect/disconnect and the connection display,
// Ctrl+W, the check boxes, the company line and the LULD band.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, settle } from './harness.mjs';

function connectionView(page) {
  const btn = page.$('connect-btn');
  return {
    dot: page.$('status-dot').className,
    text: page.text('status-text'),
    button: btn.textContent,
    buttonClass: btn.className,
    disabled: btn.disabled,
  };
}

const DISCONNECTED = { dot: 'disconnected', text: 'Disconnected', button: 'Connect', buttonClass: '', disabled: false };

describe('start-up', () => {
  it('asks get_state and get_view_state once, subscribes to the sixteen events and focuses the symbol field', async () => {
    const page = await loadPage();
    assert.deepEqual(page.bridge.calls, [{ command: 'get_state', args: {} }, { command: 'get_view_state', args: {} }]);
    assert.deepEqual([...page.bridge.listeners.keys()].sort(), [
      'alert', 'alert-levels', 'company-info', 'connection-status', 'depth-update', 'flow-update', 'luld-connection-status', 'luld-update',
      'map-column', 'recording-status', 'session-error', 'session-starting', 'stream-status', 'trade-update', 'trading-status',
      'tws-status',
    ]);
    assert.equal(page.document.activeElement, page.$('symbol-input'));
    assert.deepEqual(connectionView(page), DISCONNECTED);
    assert.equal(page.module('connection.js').isConnected(), false);
    assert.equal(page.module('tape.js').MAX_TAS_ROWS, 200);
    assert.equal(page.module('ladder.js').NUM_PRICE_COLORS, 6);
    page.close();
  });

  // [name, state fields, expected depth label, expected slider value]
  const depthCases = [
    ['depth 15', { depth: 15 }, '15', '15'],
    ['depth 50', { depth: 50 }, '50', '50'],
    ['depth 5, below the slider', { depth: 5 }, '5', '10'],
    ['depth 80, above the slider', { depth: 80 }, '80', '50'],
  ];
  for (const [name, state, label, slider] of depthCases) {
    it(`${name}: label ${label}, slider ${slider}`, async () => {
      const page = await loadPage({ state });
      assert.equal(page.text('depth-value'), label);
      assert.equal(page.$('depth-slider').value, slider);
      page.close();
    });
  }

  it('a depth below the slider does not move with "-" (slider already at its bound)', async () => {
    const page = await loadPage({ state: { depth: 5 } });
    page.$('symbol-input').blur();
    page.key(page.document.body, '-');
    assert.equal(page.text('depth-value'), '5');
    page.key(page.document.body, '+');
    assert.equal(page.text('depth-value'), '11');
    page.close();
  });

  it('restores a connected session: symbol, display, company, stats bars, AOT; focus stays put', async () => {
    const page = await loadPage({
      state: {
        symbol: 'ABAT', connected: true, depth: 20,
        company_info: { long_name: 'American Battery Technology Co', industry: 'Industrial', category: 'Metal-Diversified' },
        stats_visible: false, always_on_top: true,
      },
    });
    assert.equal(page.$('symbol-input').value, 'ABAT');
    assert.deepEqual(connectionView(page), { dot: 'connected', text: 'ABAT', button: 'Disconnect', buttonClass: 'connected', disabled: false });
    assert.equal(page.text('company-info'), 'American Battery Technology Co | Industrial / Metal-Diversified');
    assert.equal(page.$('stats-checkbox').checked, false);
    assert.equal(page.$('stats-bar').style.display, 'none');
    assert.equal(page.$('volume-bar').style.display, 'none');
    assert.equal(page.$('aot-checkbox').checked, true);
    assert.equal(page.$('luld-checkbox').checked, false);
    assert.notEqual(page.document.activeElement, page.$('symbol-input'));
    page.close();
  });

  it('a connected state without symbol shows "Connected"', async () => {
    const page = await loadPage({ state: { connected: true, symbol: '' } });
    assert.equal(page.text('status-text'), 'Connected');
    page.close();
  });

  it('a symbol from an unconnected state goes into the field, and the field gets the focus', async () => {
    const page = await loadPage({ state: { symbol: 'MSFT', connected: false, stats_visible: true } });
    assert.equal(page.$('symbol-input').value, 'MSFT');
    assert.deepEqual(connectionView(page), DISCONNECTED);
    assert.equal(page.$('stats-bar').style.display, 'flex');
    assert.equal(page.document.activeElement, page.$('symbol-input'));
    page.close();
  });

  it('a failed get_state keeps the markup defaults, logs "init failed:" and still focuses the field', async () => {
    const page = await loadPage({ responders: { get_state: () => Promise.reject('bridge down') } });
    assert.equal(page.consoleErrors.length, 1);
    assert.deepEqual(page.consoleErrors[0].map(String), ['init failed:', 'bridge down']);
    assert.equal(page.text('depth-value'), '15');
    assert.equal(page.$('depth-slider').value, '15');
    assert.equal(page.$('stats-checkbox').checked, true);
    assert.deepEqual(connectionView(page), DISCONNECTED);
    assert.equal(page.document.activeElement, page.$('symbol-input'));
    page.close();
  });
});

describe('connect and disconnect', () => {
  async function connectVia(page, how) {
    if (how === 'enter') page.key(page.$('symbol-input'), 'Enter');
    else page.$('connect-btn').click();
  }

  for (const how of ['enter', 'button']) {
    it(`${how}: a blank symbol does nothing`, async () => {
      const page = await loadPage();
      page.$('symbol-input').value = '   ';
      await connectVia(page, how);
      await settle();
      assert.deepEqual(page.bridge.callsOf('connect'), []);
      assert.deepEqual(connectionView(page), DISCONNECTED);
      page.close();
    });

    it(`${how}: sends the normalised symbol and the slider depth, shows Connecting… until the status event`, async () => {
      let resolveConnect;
      const page = await loadPage({ responders: { connect: () => new Promise((r) => { resolveConnect = r; }) } });
      page.$('symbol-input').value = '  abat ';
      page.slide(22);
      await connectVia(page, how);
      assert.equal(page.$('symbol-input').value, 'ABAT');
      assert.deepEqual(page.bridge.callsOf('connect').map((c) => c.args), [{ symbol: 'ABAT', depth: 22 }]);
      assert.equal(page.text('status-text'), 'Connecting\u2026');
      assert.equal(page.$('connect-btn').disabled, true);
      resolveConnect(null);
      await settle();
      assert.equal(page.$('connect-btn').disabled, true, 'still disabled until connection-status');
      page.bridge.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
      assert.deepEqual(connectionView(page), { dot: 'connected', text: 'ABAT', button: 'Disconnect', buttonClass: 'connected', disabled: false });
      page.close();
    });
  }

  it('a failed connect shows "Error: " and the text, button enabled and still "Connect"', async () => {
    const page = await loadPage({ responders: { connect: () => Promise.reject('IBKR connect failed: connection refused') } });
    page.$('symbol-input').value = 'abat';
    page.$('connect-btn').click();
    await settle();
    assert.deepEqual(connectionView(page), {
      dot: 'disconnected', text: 'Error: IBKR connect failed: connection refused', button: 'Connect', buttonClass: '', disabled: false,
    });
    page.close();
  });

  it('time and sales is cleared by session-starting, not by the connect: trades of the old session still due land before it', async () => {
    const page = await loadPage();
    page.bridge.emit('trade-update', { time: '14:30:00', price: 10, size: 1, exchange: 'ARCA' });
    page.$('symbol-input').value = 'abat';
    page.key(page.$('symbol-input'), 'Enter');
    page.bridge.emit('trade-update', { time: '14:30:01', price: 11, size: 1, exchange: 'ARCA' });
    assert.equal(page.$('tas-body').rows.length, 2);
    page.bridge.emit('session-starting', { symbol: 'ABAT' });
    assert.equal(page.$('tas-body').rows.length, 0);
    page.bridge.emit('trade-update', { time: '14:31:00', price: 9, size: 1, exchange: 'ARCA' });
    assert.equal(page.$('tas-body').rows[0].className, 'tas-flat');
    page.close();
  });

  it('Enter while connected switches the symbol; the button while connected disconnects', async () => {
    const page = await loadPage({ state: { symbol: 'ABAT', connected: true } });
    page.$('symbol-input').value = 'msft';
    page.key(page.$('symbol-input'), 'Enter');
    await settle();
    assert.deepEqual(page.bridge.callsOf('connect').map((c) => c.args), [{ symbol: 'MSFT', depth: 15 }]);
    page.bridge.emit('connection-status', { connected: true, symbol: 'MSFT', ibkr_rows: 10 });
    page.$('connect-btn').click();
    await settle();
    assert.equal(page.bridge.callsOf('disconnect').length, 1);
    assert.equal(page.bridge.callsOf('connect').length, 1);
    assert.equal(page.$('connect-btn').disabled, false);
    assert.equal(page.text('status-text'), 'MSFT', 'display changes only with connection-status');
    page.bridge.emit('connection-status', { connected: false, symbol: 'MSFT', ibkr_rows: 10 });
    assert.deepEqual(connectionView(page), DISCONNECTED);
    page.close();
  });

  it('disconnect disables the button while it runs; a failure shows "Error: " and re-enables it', async () => {
    let rejectDisconnect;
    const page = await loadPage({
      state: { symbol: 'ABAT', connected: true },
      responders: { disconnect: () => new Promise((_, rej) => { rejectDisconnect = rej; }) },
    });
    page.$('connect-btn').click();
    assert.equal(page.$('connect-btn').disabled, true);
    rejectDisconnect('boom');
    await settle();
    assert.equal(page.text('status-text'), 'Error: boom');
    assert.equal(page.$('connect-btn').disabled, false);
    page.close();
  });

  // [name, payload, expected view]
  const statusCases = [
    ['connected with symbol', { connected: true, symbol: 'ABAT', ibkr_rows: 10 },
      { dot: 'connected', text: 'ABAT', button: 'Disconnect', buttonClass: 'connected', disabled: false }],
    ['connected with empty symbol', { connected: true, symbol: '', ibkr_rows: 10 },
      { dot: 'connected', text: 'Connected', button: 'Disconnect', buttonClass: 'connected', disabled: false }],
    ['connected with null symbol', { connected: true, symbol: null, ibkr_rows: 10 },
      { dot: 'connected', text: 'Connected', button: 'Disconnect', buttonClass: 'connected', disabled: false }],
    ['disconnected', { connected: false, symbol: 'ABAT', ibkr_rows: 10 }, DISCONNECTED],
  ];
  for (const [name, payload, expected] of statusCases) {
    it(`connection-status ${name} replaces an earlier error`, async () => {
      const page = await loadPage({ responders: { connect: () => Promise.reject('nope') } });
      page.$('symbol-input').value = 'x';
      page.$('connect-btn').click();
      await settle();
      assert.equal(page.text('status-text'), 'Error: nope');
      page.$('connect-btn').disabled = true;
      page.bridge.emit('connection-status', payload);
      assert.deepEqual(connectionView(page), expected);
      assert.equal(page.module('connection.js').isConnected(), payload.connected);
      page.close();
    });
  }
});

describe('Ctrl+W', () => {
  const cases = [
    ['from the symbol field', (page) => page.$('symbol-input'), true],
    ['from the page', (page) => page.document.body, false],
    ['from the depth slider', (page) => page.$('depth-slider'), false],
  ];
  for (const [name, target, focusField] of cases) {
    it(`${name} sends close_window exactly once and suppresses the default`, async () => {
      const page = await loadPage();
      if (!focusField) page.$('symbol-input').blur();
      const ev = page.key(target(page), 'w', { ctrlKey: true });
      assert.equal(ev.defaultPrevented, true);
      assert.deepEqual(page.bridge.callsOf('close_window').map((c) => c.args), [{}]);
      page.close();
    });
  }

  it('Ctrl+Shift+W ("W") and a plain "w" do not close', async () => {
    const page = await loadPage();
    page.key(page.$('symbol-input'), 'W', { ctrlKey: true, shiftKey: true });
    page.key(page.$('symbol-input'), 'w');
    page.$('symbol-input').blur();
    page.key(page.document.body, 'W', { ctrlKey: true, shiftKey: true });
    assert.deepEqual(page.bridge.callsOf('close_window'), []);
    page.close();
  });
});

describe('check boxes', () => {
  it('Stats hides and shows both bars and sends set_stats_visible', async () => {
    const page = await loadPage();
    page.toggle('stats-checkbox');
    assert.equal(page.$('stats-bar').style.display, 'none');
    assert.equal(page.$('volume-bar').style.display, 'none');
    page.toggle('stats-checkbox');
    assert.equal(page.$('stats-bar').style.display, 'flex');
    assert.equal(page.$('volume-bar').style.display, 'flex');
    assert.deepEqual(page.bridge.callsOf('set_stats_visible').map((c) => c.args), [{ visible: false }, { visible: true }]);
    page.close();
  });

  it('AOT sends set_always_on_top and changes nothing on the page', async () => {
    const page = await loadPage();
    const before = page.document.body.innerHTML;
    page.toggle('aot-checkbox');
    page.toggle('aot-checkbox');
    assert.deepEqual(page.bridge.callsOf('set_always_on_top').map((c) => c.args), [{ enabled: true }, { enabled: false }]);
    assert.equal(page.document.body.innerHTML, before);
    page.close();
  });

  it('a failing fire-and-forget command is ignored', async () => {
    const page = await loadPage({ responders: { set_always_on_top: () => Promise.reject('window error') } });
    page.toggle('aot-checkbox');
    await settle();
    assert.deepEqual(page.consoleErrors, []);
    page.close();
  });
});

describe('company line', () => {
  // [name, payload, expected text]
  const cases = [
    ['name, industry and category', { long_name: 'Apple Inc', industry: 'Technology', category: 'Computers' }, 'Apple Inc | Technology / Computers'],
    ['name only', { long_name: 'Apple Inc', industry: '', category: '' }, 'Apple Inc'],
    ['only a category', { long_name: 'Apple Inc', industry: '', category: 'Computers' }, 'Apple Inc |  / Computers'],
    ['only an industry', { long_name: 'Apple Inc', industry: 'Technology', category: '' }, 'Apple Inc | Technology / '],
    ['markup stays text', { long_name: '<img src=x id="evil">', industry: '', category: '' }, '<img src=x id="evil">'],
  ];
  for (const [name, payload, expected] of cases) {
    it(name, async () => {
      const page = await loadPage();
      page.bridge.emit('company-info', { long_name: 'Previous', industry: 'a', category: 'b' });
      page.bridge.emit('company-info', payload);
      assert.equal(page.text('company-info'), expected);
      assert.equal(page.document.getElementById('evil'), null);
      page.close();
    });
  }
});

describe('LULD band', () => {
  const view = (page) => ({
    bar: page.$('luld-bar').style.display,
    up: page.text('luld-up'),
    down: page.text('luld-down'),
    dot: page.$('luld-dot').className,
  });

  it('dot follows luld-connection-status; disconnected hides and clears the bar', async () => {
    const page = await loadPage();
    assert.equal(page.window.getComputedStyle(page.$('luld-bar')).display, 'none', 'hidden by the style sheet');
    page.bridge.emit('luld-connection-status', { connected: true });
    assert.equal(view(page).dot, 'luld-dot connected');
    page.bridge.emit('luld-update', { symbol: 'ABAT', limit_up: 12.5, limit_down: 0.75, indicator: null });
    assert.deepEqual(view(page), { bar: 'flex', up: '12.50', down: '0.7500', dot: 'luld-dot connected' });
    page.bridge.emit('luld-connection-status', { connected: false });
    assert.deepEqual(view(page), { bar: 'none', up: '--', down: '--', dot: 'luld-dot disconnected' });
    page.close();
  });

  it('the check box sends set_luld_enabled; unchecking hides the bar, a later band shows it again', async () => {
    const page = await loadPage();
    page.toggle('luld-checkbox');
    page.bridge.emit('luld-update', { symbol: 'ABAT', limit_up: 11, limit_down: 9, indicator: 'A' });
    assert.equal(view(page).bar, 'flex');
    page.toggle('luld-checkbox');
    assert.deepEqual(view(page), { bar: 'none', up: '--', down: '--', dot: 'luld-dot disconnected' });
    page.bridge.emit('luld-update', { symbol: 'OTHER', limit_up: 11.2, limit_down: 9.1, indicator: null });
    assert.deepEqual(view(page), { bar: 'flex', up: '11.20', down: '9.10', dot: 'luld-dot disconnected' });
    assert.deepEqual(page.bridge.callsOf('set_luld_enabled').map((c) => c.args), [{ enabled: true }, { enabled: false }]);
    page.close();
  });
});
