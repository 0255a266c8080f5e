// What the window shows when the data stops, fails or changes symbol: the
// real program under Xvfb against the scriptable simulator. Each case is a
// way a stale or foreign book could pass for live; the page must say what is
// true instead.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './lib/app.mjs';
import { startDriver } from './lib/sim.mjs';
import { DRAWN, TAPE_LENGTH, scrollTapeTo } from './lib/tape.mjs';

const text = (id) => `document.getElementById('${id}').textContent`;
const cls = (id) => `document.getElementById('${id}').className`;
const shown = (id) => `getComputedStyle(document.getElementById('${id}')).display !== 'none'`;
const updates = `Number(${text('update-count')}.slice(9))`;
const ladderRows = "document.querySelectorAll('#book-body tr').length";
const tasPrices = "[...document.querySelectorAll('#tas-body tr')].map((r) => Number(r.cells[1].textContent))";

async function start(driverOptions, args) {
  const driver = await startDriver(driverOptions);
  const app = await launch({ args: [...args, '--port', String(driver.port), '--luld-ws-url', driver.luldUrl] });
  const probe = await app.pageReady();
  return { driver, app, probe };
}

async function stop(ctx) {
  await ctx?.app.stop();
  await ctx?.driver.stop();
}

async function connectFromPage(probe, symbol) {
  await probe.evaluate(`(() => {
    document.getElementById('symbol-input').value = '${symbol}';
    document.getElementById('symbol-input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    return true;
  })()`);
}

async function streaming(probe, symbol) {
  await probe.waitFor(`${text('status-text')} === '${symbol}'`, { timeoutMs: 20000 });
  await probe.waitFor(`${updates} > 0 && ${ladderRows} > 0`, { timeoutMs: 20000 });
}

// The page's view of a session that is not streaming: nothing of a book, red dot.
async function assertNoBook(probe) {
  assert.equal(await probe.evaluate(ladderRows), 0, 'ladder rows');
  assert.equal(await probe.evaluate(text('tob-bid')), '--');
  assert.equal(await probe.evaluate(text('tob-ask')), '--');
  assert.equal(await probe.evaluate(text('update-count')), 'Updates: 0');
  assert.equal(await probe.evaluate(text('spread-display')), 'Spread: --');
}

async function assertDisconnected(probe) {
  assert.equal(await probe.evaluate(cls('status-dot')), 'disconnected');
  assert.equal(await probe.evaluate(text('connect-btn')), 'Connect');
  const state = await probe.evaluateAsync("window.varnholt.invoke('get_state')");
  assert.equal(state.value.connected, false);
}

describe('a symbol switch whose depth TWS refuses', () => {
  let ctx;
  before(async () => { ctx = await start({ depthRate: 100, tradeRate: 5 }, ['AAPL']); });
  after(() => stop(ctx));

  test('shows the new symbol without the old book, and why', async () => {
    const { driver, probe } = ctx;
    await streaming(probe, 'AAPL');
    await driver.command('depth-refuse 354 Requested market data is not subscribed.');
    await connectFromPage(probe, 'ABAT');
    await probe.waitFor(`${text('status-text')}.includes('354')`, { timeoutMs: 15000 });
    const status = await probe.evaluate(text('status-text'));
    console.log(`refused depth on switch: status ${JSON.stringify(status)}`);
    assert.match(status, /^Error: .*ABAT.*\(354\)/);
    await assertNoBook(probe);
    await assertDisconnected(probe);
  });
});

describe('switching symbols on a busy tape', () => {
  let ctx;
  before(async () => { ctx = await start({ depthRate: 100, tradeRate: 20 }, ['AAPL']); });
  after(() => stop(ctx));

  test('the new time and sales holds only the new symbol, starting flat', async () => {
    const { probe } = ctx;
    await streaming(probe, 'AAPL');
    await probe.waitFor("document.querySelectorAll('#tas-body tr').length >= 10", { timeoutMs: 10000 });
    for (const symbol of ['MSFT', 'NVDA', 'MSFT']) {
      await connectFromPage(probe, symbol);
      await streaming(probe, symbol);
      await probe.waitFor("document.querySelectorAll('#tas-body tr').length >= 5", { timeoutMs: 10000 });
      const prices = await probe.evaluate(tasPrices);
      const bid = Number(await probe.evaluate(text('tob-bid')));
      const ask = Number(await probe.evaluate(text('tob-ask')));
      // The simulated symbols trade far apart (tens to hundreds of dollars).
      const foreign = prices.filter((p) => p < bid * 0.9 || p > ask * 1.1);
      assert.deepEqual(foreign, [], `${symbol} book ${bid}/${ask}, trades ${prices}`);
      // The oldest trade is drawn with the list scrolled to its end.
      await probe.evaluateAsync(scrollTapeTo(1e6));
      const end = await probe.evaluate(`({ drawn: ${DRAWN}, length: ${TAPE_LENGTH} })`);
      assert.equal(end.drawn.from + end.drawn.rows.length, end.length, 'the list is drawn to its end');
      assert.equal(end.drawn.classes.at(-1), 'tas-flat', `first trade of ${symbol}`);
    }
    const status = await ctx.driver.command('status');
    assert.equal(status.connections, 1, 'only the running session holds a connection');
  });

  test('from Enter until the new symbol answers, the dot is amber "Connecting…", never green', async () => {
    const { probe } = ctx;
    await streaming(probe, 'MSFT');
    // What the toolbar shows at the end of every task that changed the dot or
    // the text, from the Enter on: the states a repaint can put on screen.
    const atEnter = await probe.evaluate(`(() => {
      const dot = document.getElementById('status-dot');
      const status = document.getElementById('status-text');
      window.__statusSeen = [];
      const observer = new MutationObserver(() => window.__statusSeen.push([dot.className, status.textContent]));
      observer.observe(dot, { attributes: true });
      observer.observe(status, { childList: true, characterData: true, subtree: true });
      document.getElementById('symbol-input').value = 'NVDA';
      document.getElementById('symbol-input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
      return [dot.className, status.textContent];
    })()`);
    assert.deepEqual(atEnter, ['connecting', 'Connecting\u2026']);
    await probe.waitFor("window.__statusSeen.some(([, t]) => t === 'NVDA')", { timeoutMs: 20000 });
    await streaming(probe, 'NVDA');
    const seen = await probe.evaluate('window.__statusSeen');
    const answered = seen.findIndex(([, t]) => t === 'NVDA');
    console.log(`symbol switch: toolbar states ${JSON.stringify(seen.slice(0, answered + 1))}`);
    assert.deepEqual(seen.slice(0, answered).filter(([dot]) => dot !== 'connecting'), [],
      'only amber until the new session answers');
    assert.equal(seen[answered][0], 'connected');
  });
});

describe('TWS stops accepting connections while a session runs', () => {
  let ctx;
  before(async () => { ctx = await start({ depthRate: 50, tradeRate: 2 }, ['AAPL', '--luld-enabled']); });
  after(() => stop(ctx));

  test('a depth restart that fails shows Disconnected and the error, and is logged', async () => {
    const { driver, app, probe } = ctx;
    await streaming(probe, 'AAPL');
    await probe.waitFor(`${cls('luld-dot')} === 'luld-dot connected'`, { timeoutMs: 15000 });
    await driver.command('luld-band AAPL 200 100');
    await probe.waitFor(shown('luld-bar'), { timeoutMs: 10000 });
    await driver.command('handshake-close 1');
    // Past the 15 rows subscribed: the session restarts, and the restart fails.
    await probe.evaluate(`(() => {
      const s = document.getElementById('depth-slider');
      s.value = '30';
      s.dispatchEvent(new Event('input'));
      return true;
    })()`);
    await probe.waitFor(`${text('status-text')}.startsWith('Error: ')`, { timeoutMs: 30000 });
    console.log(`failed restart: status ${JSON.stringify(await probe.evaluate(text('status-text')))}`);
    await assertDisconnected(probe);
    await assertNoBook(probe);
    assert.equal(await probe.evaluate(cls('luld-dot')), 'luld-dot disconnected');
    assert.equal(await probe.evaluate(shown('luld-bar')), false, 'no band of a stopped feed');
    assert.match(app.output.stdout, /ERROR varnholt_gui: Depth restart for AAPL failed: IBKR connect failed: /);
  });

  test('a connect to another symbol that fails shows Disconnected and the error', async () => {
    const { driver, probe } = ctx;
    await driver.command('handshake-close 0');
    await connectFromPage(probe, 'AAPL');
    await streaming(probe, 'AAPL');
    await driver.command('handshake-close 1');
    await connectFromPage(probe, 'MSFT');
    await probe.waitFor(`${text('status-text')}.startsWith('Error: IBKR connect failed: ')`, { timeoutMs: 30000 });
    await assertDisconnected(probe);
    await assertNoBook(probe);
  });
});

describe('LULD band after the session stops', () => {
  let ctx;
  before(async () => { ctx = await start({ depthRate: 20, tradeRate: 2 }, ['AAPL', '--luld-enabled']); });
  after(() => stop(ctx));

  test('Disconnect greys the dot and hides the band; a new symbol never shows the old band', async () => {
    const { driver, probe } = ctx;
    await streaming(probe, 'AAPL');
    await probe.waitFor(`${cls('luld-dot')} === 'luld-dot connected'`, { timeoutMs: 15000 });
    await driver.command('luld-band AAPL 200 100');
    await probe.waitFor(shown('luld-bar'), { timeoutMs: 10000 });
    await probe.evaluate("document.getElementById('connect-btn').click()");
    await probe.waitFor(`${text('status-text')} === 'Disconnected'`, { timeoutMs: 10000 });
    await probe.waitFor(`${cls('luld-dot')} === 'luld-dot disconnected'`, { timeoutMs: 5000 });
    assert.equal(await probe.evaluate(shown('luld-bar')), false);

    await connectFromPage(probe, 'AAPL');
    await streaming(probe, 'AAPL');
    await driver.command('luld-band AAPL 200 100');
    await probe.waitFor(shown('luld-bar'), { timeoutMs: 10000 });
    await probe.evaluate(`(() => {
      const el = document.getElementById('luld-up');
      window.__luldUp = [];
      new MutationObserver(() => window.__luldUp.push(el.textContent))
        .observe(el, { childList: true, characterData: true, subtree: true });
      return true;
    })()`);
    await connectFromPage(probe, 'MSFT');
    await streaming(probe, 'MSFT');
    await probe.waitFor(`${cls('luld-dot')} === 'luld-dot connected'`, { timeoutMs: 15000 });
    // Bands go out in order on the new connection: the second shows only after the first was handled.
    await driver.command('luld-band AAPL 999 1');
    await driver.command('luld-band MSFT 777 2');
    await probe.waitFor(`${text('luld-up')} === '777.00'`, { timeoutMs: 10000 });
    const seen = await probe.evaluate('window.__luldUp');
    assert.ok(!seen.includes('999.00') && !seen.includes('200.00'), `LU shown after the switch: ${seen}`);
  });
});

describe('streams that fail or pause while the session runs', () => {
  let ctx;
  before(async () => {
    ctx = await start({ depthRate: 100, tradeRate: 5 }, []);
    await ctx.driver.command('trades-refuse 10089 Requested market data requires additional subscription for API.');
    await connectFromPage(ctx.probe, 'AAPL');
  });
  after(() => stop(ctx));

  test('refused trades are named on the page while the depth goes on', async () => {
    const { probe } = ctx;
    await streaming(probe, 'AAPL');
    await probe.waitFor(shown('notice-bar'), { timeoutMs: 10000 });
    const notice = await probe.evaluate(text('notice-bar'));
    console.log(`refused trades: notice ${JSON.stringify(notice)}`);
    assert.match(notice, /10089/);
    const n = await probe.evaluate(updates);
    await probe.waitFor(`${updates} > ${n}`, { timeoutMs: 10000 });
    assert.equal(await probe.evaluate(cls('status-dot')), 'connected');
  });

  test('TWS losing IB turns the dot amber with the notice, and restores', async () => {
    const { driver, probe } = ctx;
    await driver.command('code 1100 Connectivity between IB and Trader Workstation has been lost.');
    await probe.waitFor(`${cls('status-dot')} === 'degraded'`, { timeoutMs: 10000 });
    assert.match(await probe.evaluate(text('status-text')), /Connectivity between IB and Trader Workstation has been lost/);
    await driver.command('code 1102 Connectivity between IB and Trader Workstation has been restored - data maintained.');
    await probe.waitFor(`${cls('status-dot')} === 'connected' && ${text('status-text')} === 'AAPL'`, { timeoutMs: 10000 });
    await driver.command('code 2103 Market data farm connection is broken:usfarm');
    await probe.waitFor(`${cls('status-dot')} === 'degraded'`, { timeoutMs: 10000 });
    await driver.command('code 2104 Market data farm connection is OK:usfarm');
    await probe.waitFor(`${cls('status-dot')} === 'connected'`, { timeoutMs: 10000 });
  });
});

describe('a trading halt', () => {
  let ctx;
  before(async () => { ctx = await start({ depthRate: 50, tradeRate: 5 }, ['AAPL']); });
  after(() => stop(ctx));

  test('shows HALTED until the resume and never a trade at 0', async () => {
    const { driver, probe } = ctx;
    await streaming(probe, 'AAPL');
    await driver.command('halt 1');
    await probe.waitFor(shown('halt-badge'), { timeoutMs: 10000 });
    await driver.command('halt 0');
    await probe.waitFor(`!(${shown('halt-badge')})`, { timeoutMs: 10000 });
    const prices = await probe.evaluate(tasPrices);
    assert.ok(!prices.includes(0), `time and sales: ${prices}`);
  });

  test('names the kind from the halted tick, keeps it through trades, and clears only on TWS\'s word', async () => {
    const { driver, probe } = ctx;
    await streaming(probe, 'AAPL');
    // RTVolume on the page: the market-data line, which carries the halted tick, is open.
    await probe.waitFor(`${text('stat-vol')} !== '--'`, { timeoutMs: 20000 });
    const badge = (words) => `${shown('halt-badge')} && ${text('halt-badge')} === '${words}'`;
    await driver.command('halted-tick 1');
    await probe.waitFor(badge('HALTED'), { timeoutMs: 10000 });
    await driver.command('halted-tick 2');
    await probe.waitFor(badge('PAUSED (LULD)'), { timeoutMs: 10000 });
    // The simulator keeps trading: a trade while paused ends nothing.
    const newest = "document.querySelector('#tas-body tr')?.textContent ?? ''";
    const before = await probe.evaluate(newest);
    await probe.waitFor(`${newest} !== ${JSON.stringify(before)}`, { timeoutMs: 10000 });
    assert.ok(await probe.evaluate(badge('PAUSED (LULD)')), 'still paused after a trade');
    await driver.command('halted-tick -1');
    await driver.command('halted-tick 0');
    await probe.waitFor(`!(${shown('halt-badge')})`, { timeoutMs: 10000 });
    const view = await probe.evaluateAsync("window.varnholt.invoke('get_view_state')");
    assert.equal(view.value.halted, false);
    assert.equal(view.value.halt_kind, 'none');
  });
});

describe('a TWS host that goes silent', () => {
  let ctx;
  before(async () => { ctx = await start({ depthRate: 50, tradeRate: 2 }, ['AAPL']); });
  after(() => stop(ctx));

  test('is found dead and shown Disconnected with the reason', async () => {
    const { driver, probe } = ctx;
    await streaming(probe, 'AAPL');
    const silent = Date.now();
    await driver.command('silent 1');
    await probe.waitFor(`${text('status-text')}.startsWith('Error: ')`, { timeoutMs: 40000 });
    const status = await probe.evaluate(text('status-text'));
    console.log(`silent host: ${JSON.stringify(status)} after ${Date.now() - silent} ms`);
    assert.match(status, /no data from TWS/i);
    await assertDisconnected(probe);
  });
});
