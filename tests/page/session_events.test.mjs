// What the page shows of a session's life beyond connection-status: a start
// (everything of the previous session cleared), a failed or ended session,
// unavailable streams, TWS connectivity, trading halts, the view state after a
// (re)load, and the focus after a connect from the symbol field.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, level, depthPayload, settle } from './harness.mjs';

function connectionView(page) {
  const btn = page.$('connect-btn');
  return {
    dot: page.$('status-dot').className,
    text: page.text('status-text'),
    button: btn.textContent,
    disabled: btn.disabled,
  };
}

function noticeView(page) {
  return { hidden: page.$('notice-bar').hidden, text: page.text('notice-text') };
}

function luldView(page) {
  return {
    bar: page.$('luld-bar').style.display,
    barClass: page.$('luld-bar').className,
    badge: !page.$('halt-badge').hidden,
    up: page.text('luld-up'),
    down: page.text('luld-down'),
  };
}

const BOOK = depthPayload({
  bids: [level(10, [['ARCA', 100]]), level(9.99, [['NSDQ', 200]])],
  asks: [level(10.01, [['BATS', 300]])],
  best_bid: 10, best_ask: 10.01, spread: 0.01, update_count: 42,
  pressure: 2, pressure_z: 1.5, cumulative_delta: 3, upticks: 5, downticks: 1,
  total_volume: 12000, vwap: 10.004,
});

// A page showing a live session with every kind of data on it.
async function busyPage(options) {
  const page = await loadPage(options);
  page.bridge.emit('connection-status', { connected: true, symbol: 'XMPL', ibkr_rows: 10 });
  page.bridge.emit('company-info', { long_name: 'Example Corp', industry: '', category: '' });
  page.bridge.emit('depth-update', BOOK);
  page.bridge.emit('trade-update', { time: '14:30:00', price: 10, size: 1, exchange: 'ARCA' });
  page.bridge.emit('trade-update', { time: '14:30:01', price: 10.02, size: 1, exchange: 'ARCA' });
  page.bridge.emit('luld-connection-status', { connected: true });
  page.bridge.emit('luld-update', { symbol: 'XMPL', limit_up: 11, limit_down: 9, indicator: null });
  page.bridge.emit('trading-status', { symbol: 'XMPL', halted: true });
  page.bridge.emit('stream-status', { stream: 'volume', available: false, code: 10197, message: 'No volume data for XMPL (10197)' });
  page.bridge.emit('tws-status', { state: 'degraded', code: 2103, message: 'Market data farm down: usfarm' });
  return page;
}

describe('session-starting', () => {
  it('clears everything of the previous session and shows Connecting… with the button disabled', async () => {
    const page = await busyPage();
    assert.equal(page.$('book-body').rows.length, 2);
    page.bridge.emit('session-starting', { symbol: 'ABAT' });

    assert.deepEqual(connectionView(page), { dot: 'connecting', text: 'Connecting\u2026', button: 'Connect', disabled: true });
    assert.equal(page.module('connection.js').isConnected(), false);
    assert.equal(page.$('book-body').rows.length, 0);
    assert.deepEqual(['tob-bid', 'tob-spread', 'tob-ask'].map(page.text), ['--', '--', '--']);
    assert.deepEqual([page.text('spread-display'), page.text('update-count')], ['Spread: --', 'Updates: 0']);
    for (const id of ['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks', 'stat-vol', 'stat-vwap']) {
      assert.deepEqual([page.text(id), page.$(id).className], ['--', 'stat-value'], id);
    }
    assert.equal(page.$('tas-body').rows.length, 0);
    assert.deepEqual(luldView(page), { bar: 'none', barClass: '', badge: false, up: '--', down: '--' });
    assert.deepEqual(noticeView(page), { hidden: true, text: '' });
    assert.equal(page.text('company-info'), '');
    // The depth kept for local redraws is gone too: "+" draws nothing old.
    page.$('symbol-input').blur();
    page.key(page.document.body, '+');
    assert.equal(page.$('book-body').rows.length, 0);

    // The new session's first trade is flat, and its connection shows green.
    page.bridge.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
    assert.deepEqual(connectionView(page), { dot: 'connected', text: 'ABAT', button: 'Disconnect', disabled: false });
    page.bridge.emit('trade-update', { time: '14:31:00', price: 3, size: 1, exchange: 'ARCA' });
    assert.equal(page.$('tas-body').rows[0].className, 'tas-flat');
    page.close();
  });

  it('a connect alone clears nothing: the old session may still deliver until the start', async () => {
    const page = await busyPage({ responders: { connect: () => new Promise(() => {}) } });
    page.$('symbol-input').value = 'abat';
    page.key(page.$('symbol-input'), 'Enter');
    assert.equal(page.text('status-text'), 'Connecting\u2026');
    assert.equal(page.$('book-body').rows.length, 2);
    assert.equal(page.$('tas-body').rows.length, 2);
    assert.equal(page.text('update-count'), 'Updates: 42');
    page.close();
  });
});

// From Enter on a new symbol until the new session answers, the old session is
// closing and the new one is not there yet: the dot is amber and says so, and
// nothing of the closing session turns it green again.
describe('a start under way', () => {
  const CONNECTING = { dot: 'connecting', text: 'Connecting\u2026', button: 'Disconnect', disabled: true };
  const farmOk = ['tws-status', { state: 'ok', code: 2104, message: 'Market data farm connection is OK' }];
  const farmDown = ['tws-status', { state: 'degraded', code: 2103, message: 'Market data farm down: usfarm' }];
  const starting = ['session-starting', { symbol: 'MSFT' }];
  // [name, connect's answer, events after Enter, expected view]
  const cases = [
    ['at once after Enter', 'pending', [], CONNECTING],
    ['the closing session\'s connectivity comes back', 'pending', [farmOk], CONNECTING],
    ['the closing session\'s farm goes down', 'pending', [farmDown], CONNECTING],
    ['the old session is closed: still amber', 'pending', [farmOk, starting], { ...CONNECTING, button: 'Connect' }],
    ['the new session answers: green', 'pending',
      [starting, ['connection-status', { connected: true, symbol: 'MSFT', ibkr_rows: 10 }]],
      { dot: 'connected', text: 'MSFT', button: 'Disconnect', disabled: false }],
    ['the new session fails: red with why', 'IBKR connect failed: connection refused',
      [starting, ['session-error', { symbol: 'MSFT', message: 'IBKR connect failed: connection refused' }]],
      { dot: 'disconnected', text: 'Error: IBKR connect failed: connection refused', button: 'Connect', disabled: false }],
    ['refused before any start: the running session again, with why', 'Command connect refused', [],
      { dot: 'connected', text: 'Error: Command connect refused', button: 'Disconnect', disabled: false }],
    ['refused before any start while degraded: amber with why', 'Command connect refused', [farmDown],
      { dot: 'degraded', text: 'Error: Command connect refused', button: 'Disconnect', disabled: false }],
  ];
  for (const [name, answer, events, expected] of cases) {
    it(name, async () => {
      let fail;
      const page = await loadPage({
        responders: { connect: () => new Promise((_, rej) => { fail = rej; }) },
      });
      page.bridge.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
      page.$('symbol-input').value = 'msft';
      page.key(page.$('symbol-input'), 'Enter');
      for (const [event, payload] of events) page.bridge.emit(event, payload);
      if (answer !== 'pending') fail(answer);
      await settle();
      assert.deepEqual(connectionView(page), expected);
      page.close();
    });
  }
});

describe('session-error', () => {
  // [name, what came before, message]
  const cases = [
    ['a failed start', (page) => page.bridge.emit('session-starting', { symbol: 'ABAT' }), 'IBKR connect failed: connection refused'],
    ['a running session that ended', (page) => page.bridge.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 }),
      'connection to TWS lost: no data from TWS for 15 s'],
    ['a degraded session that ended', (page) => {
      page.bridge.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
      page.bridge.emit('tws-status', { state: 'lost', code: 1100, message: 'TWS lost its connection to IB (1100)' });
    }, 'No market-depth permission for ABAT (354)'],
  ];
  for (const [name, before, message] of cases) {
    it(`${name}: Disconnected display with the error, and the button connects again`, async () => {
      const page = await loadPage();
      before(page);
      page.bridge.emit('session-error', { symbol: 'ABAT', message });
      assert.deepEqual(connectionView(page), { dot: 'disconnected', text: 'Error: ' + message, button: 'Connect', disabled: false });
      assert.equal(page.module('connection.js').isConnected(), false);
      // A later farm notice of the dead session does not bring back a connected look.
      page.bridge.emit('tws-status', { state: 'ok', code: 2104, message: 'Market data farm connection is OK' });
      assert.equal(page.$('status-dot').className, 'disconnected');
      page.$('symbol-input').value = 'abat';
      page.$('connect-btn').click();
      await settle();
      assert.equal(page.bridge.callsOf('connect').length, 1);
      assert.equal(page.bridge.callsOf('disconnect').length, 0);
      page.close();
    });
  }
});

describe('stream-status', () => {
  const down = (stream, code, message) => ({ stream, available: false, code, message });
  const up = (stream) => ({ stream, available: true, code: 0, message: '' });
  const DEPTH_354 = down('depth', 354, 'No market-depth permission for ABAT (354)');
  const TRADES_10197 = down('trades', 10197, 'No trade data for ABAT: competing live session (10197)');

  // [name, events in order, notice shown, notice text, ladder rows left]
  const cases = [
    ['depth refused clears the ladder and top of book', [DEPTH_354], true, DEPTH_354.message, 0],
    ['trades failing keeps the depth', [TRADES_10197], true, TRADES_10197.message, 2],
    ['two streams down: one line, depth first', [TRADES_10197, DEPTH_354], true, `${DEPTH_354.message} \u00b7 ${TRADES_10197.message}`, 0],
    ['a stream back hides the notice', [TRADES_10197, up('trades')], false, '', 2],
    ['one of two back leaves the other', [DEPTH_354, TRADES_10197, up('depth')], true, TRADES_10197.message, 0],
    ['no message: the stream and code', [down('volume', 321, '')], true, 'volume unavailable (321)', 2],
    ['the same notice twice shows once', [TRADES_10197, TRADES_10197], true, TRADES_10197.message, 2],
    ['available with nothing down changes nothing', [up('depth')], false, '', 2],
  ];
  for (const [name, events, shown, text, rows] of cases) {
    it(name, async () => {
      const page = await loadPage();
      page.bridge.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
      page.bridge.emit('depth-update', BOOK);
      for (const p of events) page.bridge.emit('stream-status', p);
      assert.deepEqual(noticeView(page), { hidden: !shown, text });
      assert.equal(page.window.getComputedStyle(page.$('notice-bar')).display, shown ? 'flex' : 'none');
      assert.equal(page.$('book-body').rows.length, rows);
      const tob = ['tob-bid', 'tob-spread', 'tob-ask'].map(page.text);
      if (rows === 0) assert.deepEqual(tob, ['--', '--', '--']);
      else assert.deepEqual(tob, ['10.00', '0.0100', '10.01']);
      assert.equal(connectionView(page).dot, 'connected', 'the session itself goes on');
      page.close();
    });
  }

  it('the notice is text, never markup', async () => {
    const page = await loadPage();
    page.bridge.emit('stream-status', down('depth', 200, '<img src=x id="evil">'));
    assert.equal(page.text('notice-text'), '<img src=x id="evil">');
    assert.equal(page.document.getElementById('evil'), null);
    page.close();
  });
});

describe('tws-status', () => {
  const CONNECTED = { dot: 'connected', text: 'ABAT', button: 'Disconnect', disabled: false };
  // [name, events before (connected first unless said), expected view]
  const cases = [
    ['a farm down: amber with its text', [['tws-status', { state: 'degraded', code: 2103, message: 'Market data farm is disconnected: usfarm' }]],
      { ...CONNECTED, dot: 'degraded', text: 'Market data farm is disconnected: usfarm' }],
    ['TWS lost IB: amber with its text', [['tws-status', { state: 'lost', code: 1100, message: 'TWS lost its connection to IB (1100)' }]],
      { ...CONNECTED, dot: 'degraded', text: 'TWS lost its connection to IB (1100)' }],
    ['restored: the connected display again', [
      ['tws-status', { state: 'lost', code: 1100, message: 'TWS lost its connection to IB (1100)' }],
      ['tws-status', { state: 'ok', code: 1102, message: 'Connectivity restored' }]], CONNECTED],
    ['lost without text: a text of its own', [['tws-status', { state: 'lost', code: 1100, message: '' }]],
      { ...CONNECTED, dot: 'degraded', text: 'TWS lost its connection' }],
    ['an unknown state counts as ok', [['tws-status', { state: 'weird', code: 1, message: 'x' }]], CONNECTED],
    ['degraded before the connection: amber once connected', 'not connected', [
      ['tws-status', { state: 'degraded', code: 2105, message: 'HMDS farm down' }],
      ['connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 }]],
    { ...CONNECTED, dot: 'degraded', text: 'HMDS farm down' }],
    ['while disconnected: stays Disconnected', 'not connected', [
      ['tws-status', { state: 'degraded', code: 2105, message: 'HMDS farm down' }]],
    { dot: 'disconnected', text: 'Disconnected', button: 'Connect', disabled: false }],
    ['disconnect while degraded: Disconnected, and the next session starts clean', [
      ['tws-status', { state: 'degraded', code: 2103, message: 'farm down' }],
      ['connection-status', { connected: false, symbol: 'ABAT', ibkr_rows: 10 }],
      ['session-starting', { symbol: 'ABAT' }],
      ['connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 }]], CONNECTED],
  ];
  for (const [name, ...rest] of cases) {
    const connectedFirst = rest[0] !== 'not connected';
    const [events, expected] = connectedFirst ? rest : rest.slice(1);
    it(name, async () => {
      const page = await loadPage();
      if (connectedFirst) page.bridge.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
      for (const [event, payload] of events) page.bridge.emit(event, payload);
      assert.deepEqual(connectionView(page), expected);
      page.close();
    });
  }
});

describe('trading-status', () => {
  const band = ['luld-update', { symbol: 'ABAT', limit_up: 11, limit_down: 9, indicator: null }];
  const halt = (halted) => ['trading-status', { symbol: 'ABAT', halted }];
  // [name, events, expected LULD view]
  const cases = [
    ['halted with a band: badge beside the values', [band, halt(true)],
      { bar: 'flex', barClass: '', badge: true, up: '11.00', down: '9.00' }],
    ['halted without a band: the badge alone', [halt(true)],
      { bar: 'flex', barClass: 'halt-only', badge: true, up: '--', down: '--' }],
    ['resumed: the badge goes, the band stays', [band, halt(true), halt(false)],
      { bar: 'flex', barClass: '', badge: false, up: '11.00', down: '9.00' }],
    ['resumed without a band: the bar hides', [halt(true), halt(false)],
      { bar: 'none', barClass: '', badge: false, up: '--', down: '--' }],
    ['the band feed stops while halted: the badge stays alone', [band, halt(true), ['luld-connection-status', { connected: false }]],
      { bar: 'flex', barClass: 'halt-only', badge: true, up: '--', down: '--' }],
    ['a band arrives while halted', [halt(true), band],
      { bar: 'flex', barClass: '', badge: true, up: '11.00', down: '9.00' }],
  ];
  for (const [name, events, expected] of cases) {
    it(name, async () => {
      const page = await loadPage();
      for (const [event, payload] of events) page.bridge.emit(event, payload);
      assert.deepEqual(luldView(page), expected);
      const shown = page.window.getComputedStyle(page.$('halt-badge')).display !== 'none';
      assert.equal(shown, expected.badge);
      page.close();
    });
  }
});

describe('the halt badge names the kind of halt', () => {
  const status = (halted, kind) => ['trading-status', kind === undefined ? { symbol: 'ABAT', halted } : { symbol: 'ABAT', halted, kind }];
  const HIDDEN = { shown: false };
  const HALTED = { shown: true, text: 'HALTED', paused: false };
  const PAUSED = { shown: true, text: 'PAUSED (LULD)', paused: true };
  function badgeView(page) {
    const badge = page.$('halt-badge');
    if (page.window.getComputedStyle(badge).display === 'none') return HIDDEN;
    return { shown: true, text: badge.textContent, paused: badge.classList.contains('paused') };
  }
  // [name, events, expected badge]
  const cases = [
    ['a general halt', [status(true, 'halted')], HALTED],
    ['the LULD pause', [status(true, 'paused')], PAUSED],
    ['a halt that becomes a pause', [status(true, 'halted'), status(true, 'paused')], PAUSED],
    ['a pause that becomes a halt: the pause look goes', [status(true, 'paused'), status(true, 'halted')], HALTED],
    ['the pause ends', [status(true, 'paused'), status(false, 'none')], HIDDEN],
    ['halted without a kind (an older back end)', [status(true)], HALTED],
    ['a kind the page does not know still shows the halt', [status(true, 'weird')], HALTED],
    ['not halted wins over a kind', [status(true, 'paused'), status(false, 'paused')], HIDDEN],
    ['a new session clears a pause', [status(true, 'paused'), ['session-starting', { symbol: 'MSFT' }]], HIDDEN],
    ['paused again after a new session: the pause look, not a stale one',
      [status(true, 'paused'), ['session-starting', { symbol: 'MSFT' }], status(true, 'halted')], HALTED],
  ];
  for (const [name, events, expected] of cases) {
    it(name, async () => {
      const page = await loadPage();
      page.bridge.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
      for (const [event, payload] of events) page.bridge.emit(event, payload);
      assert.deepEqual(badgeView(page), expected);
      page.close();
    });
  }

  // A reloaded page shows the kind the back end holds.
  const views = [
    ['paused', { halted: true, halt_kind: 'paused' }, PAUSED],
    ['halted', { halted: true, halt_kind: 'halted' }, HALTED],
    ['halted, no kind given', { halted: true }, HALTED],
    ['none', { halted: false, halt_kind: 'none' }, HIDDEN],
  ];
  for (const [name, fields, expected] of views) {
    it(`restored from get_view_state: ${name}`, async () => {
      const page = await loadPage({ responders: { get_view_state: () => ({ luld_enabled: false, luld_connected: false, ...fields }) } });
      assert.deepEqual(badgeView(page), expected);
      page.close();
    });
  }
});

describe('view state at start (get_view_state)', () => {
  // [name, responder, check box, LULD dot, badge shown]
  const cases = [
    ['feed wanted and up', () => ({ luld_enabled: true, luld_connected: true, halted: false }), true, 'luld-dot connected', false],
    ['feed wanted, not up yet', () => ({ luld_enabled: true, luld_connected: false, halted: false }), true, 'luld-dot disconnected', false],
    ['feed off', () => ({ luld_enabled: false, luld_connected: false, halted: false }), false, 'luld-dot disconnected', false],
    ['halted', () => ({ luld_enabled: false, luld_connected: false, halted: true }), false, 'luld-dot disconnected', true],
    ['command missing (rejects)', () => Promise.reject('Command get_view_state not found'), false, 'luld-dot disconnected', false],
    ['no answer object', () => null, false, 'luld-dot disconnected', false],
  ];
  for (const [name, responder, checked, dot, badge] of cases) {
    it(name, async () => {
      const page = await loadPage({ responders: { get_view_state: responder } });
      assert.equal(page.$('luld-checkbox').checked, checked);
      assert.equal(page.$('luld-dot').className, dot);
      assert.equal(!page.$('halt-badge').hidden, badge);
      assert.deepEqual(page.consoleErrors, [], 'a missing command is no page error');
      assert.equal(page.document.activeElement, page.$('symbol-input'));
      page.close();
    });
  }

  it('an event that came while the answer was on its way wins over the answer', async () => {
    let answer;
    const page = await loadPage({ responders: { get_view_state: () => new Promise((r) => { answer = r; }) } });
    page.bridge.emit('luld-connection-status', { connected: false });
    page.bridge.emit('trading-status', { symbol: 'ABAT', halted: false });
    answer({ luld_enabled: true, luld_connected: true, halted: true });
    await settle();
    assert.equal(page.$('luld-checkbox').checked, true, 'the wanted state has no event of its own');
    assert.equal(page.$('luld-dot').className, 'luld-dot disconnected');
    assert.equal(page.$('halt-badge').hidden, true);
    page.close();
  });

  it('a session that started while get_state was on its way is not shown as the answer\'s', async () => {
    let answer;
    const page = await loadPage({ responders: { get_state: () => new Promise((r) => { answer = r; }) } });
    page.bridge.emit('session-starting', { symbol: 'MSFT' });
    answer({ symbol: 'ABAT', connected: true, depth: 15, ibkr_rows: 10, company_info: null, stats_visible: true, always_on_top: false });
    await settle();
    assert.deepEqual(connectionView(page), { dot: 'connecting', text: 'Connecting\u2026', button: 'Connect', disabled: true });
    page.close();
  });

  it('a page loaded while a start is under way shows it connecting, not the old session, until it answers', async () => {
    const page = await loadPage({ state: { symbol: 'ABAT', connected: true, starting: true } });
    const connecting = { dot: 'connecting', text: 'Connecting\u2026', button: 'Connect', disabled: true };
    assert.deepEqual(connectionView(page), connecting);
    page.bridge.emit('tws-status', { state: 'ok', message: '' });
    assert.deepEqual(connectionView(page), connecting, 'a status of the old session');
    page.bridge.emit('connection-status', { connected: true, symbol: 'MSFT', ibkr_rows: 10 });
    assert.deepEqual(connectionView(page), { dot: 'connected', text: 'MSFT', button: 'Disconnect', disabled: false });
    page.close();

    const failed = await loadPage({ state: { symbol: 'ABAT', connected: false, starting: true } });
    assert.deepEqual(connectionView(failed), connecting);
    failed.bridge.emit('session-error', { symbol: 'MSFT', message: 'IBKR connect failed: refused' });
    assert.deepEqual(connectionView(failed),
      { dot: 'disconnected', text: 'Error: IBKR connect failed: refused', button: 'Connect', disabled: false });
    failed.close();
  });
});

describe('why the command line was ignored (get_view_state), until the first connect', () => {
  const notice = 'Command line ignored (unknown option --prot); starting with all defaults';
  const view = (fields) => () => ({ luld_enabled: false, luld_connected: false, halted: false, ...fields });
  // [name, get_state answer, get_view_state answer, status]
  const cases = [
    ['shown while disconnected', {}, view({ command_line_notice: notice }),
      { dot: 'disconnected', text: notice, button: 'Connect', disabled: false }],
    ['none to tell', {}, view({ command_line_notice: null }),
      { dot: 'disconnected', text: 'Disconnected', button: 'Connect', disabled: false }],
    ['not a text', {}, view({ command_line_notice: 7 }),
      { dot: 'disconnected', text: 'Disconnected', button: 'Connect', disabled: false }],
    ['a running session wins', { symbol: 'ABAT', connected: true }, view({ command_line_notice: notice }),
      { dot: 'connected', text: 'ABAT', button: 'Disconnect', disabled: false }],
  ];
  for (const [name, state, responder, expected] of cases) {
    it(name, async () => {
      const page = await loadPage({ state, responders: { get_view_state: responder } });
      assert.deepEqual(connectionView(page), expected);
      page.close();
    });
  }

  it('the first connect replaces it, and a connect while the answer was on its way is not undone', async () => {
    const page = await loadPage({ responders: { get_view_state: view({ command_line_notice: notice }) } });
    page.bridge.emit('session-starting', { symbol: 'AAPL' });
    assert.equal(connectionView(page).text, 'Connecting\u2026');

    let answer;
    const late = await loadPage({ responders: { get_view_state: () => new Promise((r) => { answer = r; }) } });
    late.bridge.emit('session-starting', { symbol: 'AAPL' });
    answer({ luld_enabled: false, luld_connected: false, halted: false, command_line_notice: notice });
    await settle();
    assert.equal(connectionView(late).text, 'Connecting\u2026');
    page.close();
    late.close();
  });
});

describe('focus after a connect from the symbol field', () => {
  it('Enter with a symbol leaves the field, so "+" and "-" change the depth', async () => {
    const page = await loadPage();
    const field = page.$('symbol-input');
    assert.equal(page.document.activeElement, field);
    field.value = 'abat';
    page.key(field, 'Enter');
    assert.notEqual(page.document.activeElement, field);
    page.key(page.document.activeElement, '+');
    page.key(page.document.activeElement, '+');
    page.key(page.document.activeElement, '-');
    assert.equal(page.text('depth-value'), '16');
    assert.equal(field.value, 'ABAT');
    page.close();
  });

  it('Enter on a blank field keeps the focus there', async () => {
    const page = await loadPage();
    page.$('symbol-input').value = '  ';
    page.key(page.$('symbol-input'), 'Enter');
    assert.equal(page.document.activeElement, page.$('symbol-input'));
    page.close();
  });
});

describe('new elements before any new event', () => {
  it('are in the tree and hidden, so the page looks as before', async () => {
    const page = await loadPage();
    for (const id of ['notice-bar', 'notice-text', 'halt-badge']) {
      assert.equal(page.document.querySelectorAll(`[id="${id}"]`).length, 1, id);
    }
    assert.equal(page.$('notice-bar').previousElementSibling, page.$('company-info'));
    assert.equal(page.$('halt-badge').parentElement, page.$('luld-bar'));
    assert.equal(page.window.getComputedStyle(page.$('notice-bar')).display, 'none');
    assert.equal(page.window.getComputedStyle(page.$('halt-badge')).display, 'none');
    assert.equal(page.window.getComputedStyle(page.$('luld-bar')).display, 'none');
    assert.equal(page.text('halt-badge'), 'HALTED');
    page.close();
  });
});

describe('recording', () => {
  it('the Rec box and its red dot follow recording-status; a stop by itself says why until the next start', async () => {
    const page = await loadPage();
    const view = () => ({ box: page.$('record-checkbox').checked, dot: page.$('record-dot').className });
    assert.deepEqual(view(), { box: false, dot: 'record-dot idle' });
    page.bridge.emit('recording-status', { recording: true, path: '/data/AAPL.vrec', message: '' });
    assert.deepEqual(view(), { box: true, dot: 'record-dot recording' });
    assert.equal(page.$('record-dot').title, 'Recording to /data/AAPL.vrec');
    assert.deepEqual(noticeView(page), { hidden: true, text: '' });
    page.bridge.emit('recording-status',
      { recording: false, path: '/data/AAPL.vrec', message: 'Recording stopped: the disk is full (/data/AAPL.vrec)' });
    assert.deepEqual(view(), { box: false, dot: 'record-dot idle' });
    assert.deepEqual(noticeView(page), { hidden: false, text: 'Recording stopped: the disk is full (/data/AAPL.vrec)' });
    // A new session keeps the notice (it is about the file, not the session); a new start clears it.
    page.bridge.emit('session-starting', { symbol: 'MSFT' });
    assert.equal(noticeView(page).hidden, false);
    page.bridge.emit('recording-status', { recording: true, path: '/data/MSFT.vrec', message: '' });
    assert.deepEqual(noticeView(page), { hidden: true, text: '' });
    page.close();
  });

  it('ticking the box asks the back end; a refused start unticks it and shows why', async () => {
    const page = await loadPage({ responders: { set_recording: () => { throw new Error('Recording could not start: the file already exists (/data/a.vrec)'); } } });
    page.$('record-checkbox').checked = true;
    page.$('record-checkbox').dispatchEvent(new page.window.Event('change'));
    await settle();
    assert.deepEqual(page.bridge.calls.at(-1), { command: 'set_recording', args: { recording: true } });
    assert.equal(page.$('record-checkbox').checked, false);
    assert.match(page.text('notice-text'), /the file already exists/);
    page.close();
  });
});
