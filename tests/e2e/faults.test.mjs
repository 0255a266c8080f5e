// Faults end to end: the real program under Xvfb against the scriptable
// simulator (varnholt_sim_driver). The gateway drops the connection, hangs in
// the handshake, refuses every client id, sends garbage; the LULD feed
// restarts and sends garbage. Delays are printed; bounds are generous.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { launch } from './lib/app.mjs';
import { startDriver } from './lib/sim.mjs';

const text = (id) => `document.getElementById('${id}').textContent`;
const updates = `Number(${text('update-count')}.slice(9))`;

// One TWS API frame: 4-byte big-endian length, then NUL-terminated fields.
function frameHex(fields) {
  const body = Buffer.from(fields.map((f) => `${f}\0`).join(''), 'latin1');
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length);
  return Buffer.concat([head, body]).toString('hex');
}

// Wall time (ms) of each change of an element's text or class, kept in the page.
function watch(probe, id) {
  return probe.evaluate(`(() => {
    const el = document.getElementById('${id}');
    window.__watch = window.__watch || {};
    const log = window.__watch['${id}'] = [];
    new MutationObserver(() => log.push([Date.now(), el.textContent, el.className]))
      .observe(el, { childList: true, characterData: true, subtree: true, attributes: true });
    return true;
  })()`);
}

async function getState(probe) {
  const answer = await probe.evaluateAsync("window.varnholt.invoke('get_state')", { timeoutMs: 3000 });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value;
}

async function connectFromPage(probe, symbol) {
  await probe.evaluate(`(() => {
    document.getElementById('symbol-input').value = '${symbol}';
    document.getElementById('connect-btn').click();
    return true;
  })()`);
}

async function streaming(probe, symbol = 'AAPL') {
  await probe.waitFor(`${text('status-text')} === '${symbol}'`, { timeoutMs: 20000 });
  await probe.waitFor(`${updates} > 0 && document.querySelectorAll('#book-body tr').length > 0`, { timeoutMs: 20000 });
  const n = await probe.evaluate(updates);
  await probe.waitFor(`${updates} > ${n}`, { timeoutMs: 10000 });
}

function newLogLines(app, from) {
  return (app.output.stdout + app.output.stderr).slice(from).split('\n').filter(Boolean);
}

function logLength(app) {
  return app.output.stdout.length + app.output.stderr.length;
}

async function start(driverOptions, args) {
  const driver = await startDriver(driverOptions);
  const app = await launch({ args: [...args, '--port', String(driver.port)] });
  const probe = await app.pageReady();
  return { driver, app, probe };
}

describe('gateway drops the connection mid-stream', () => {
  let ctx;
  before(async () => { ctx = await start({ depthRate: 200, tradeRate: 5 }, ['AAPL']); });
  after(async () => { await ctx?.app.stop(); await ctx?.driver.stop(); });

  test('the page shows Disconnected soon after, and a new connect streams again', async () => {
    const { driver, app, probe } = ctx;
    await streaming(probe);
    await watch(probe, 'status-text');
    const dropped = Date.now();
    await driver.command('drop');
    // The dropped connection is shown with its reason.
    await probe.waitFor(`${text('status-text')} === 'Error: Connection to TWS lost: TWS closed the connection'`,
      { timeoutMs: 5000 });
    const seen = await probe.evaluate("window.__watch['status-text'].find((e) => e[1].startsWith('Error: '))[0]");
    console.log(`drop -> "Error: Connection to TWS lost" shown after ${seen - dropped} ms (goal 200 ms)`);
    assert.equal(await probe.evaluate("document.getElementById('status-dot').className"), 'disconnected');
    assert.equal(await probe.evaluate(text('connect-btn')), 'Connect');
    assert.equal((await getState(probe)).connected, false);

    await connectFromPage(probe, 'AAPL');
    await streaming(probe);
    assert.equal((await driver.command('status')).depth_requests, 2);
    assert.equal(app.child.exitCode, null);
  });
});

describe('gateway hangs in the handshake', () => {
  let ctx;
  before(async () => {
    ctx = await start({}, []);
    await ctx.driver.command('hang 1');
  });
  after(async () => { await ctx?.app.stop(); await ctx?.driver.stop(); });

  test('the window stays responsive while Connecting… shows', async () => {
    const { probe } = ctx;
    await connectFromPage(probe, 'AAPL');
    await probe.waitFor(`${text('status-text')} === 'Connecting\u2026'`);
    assert.equal(await probe.evaluate("document.getElementById('connect-btn').disabled"), true);

    const before = Date.now();
    const state = await getState(probe);
    console.log(`get_state during the hung handshake answered in ${Date.now() - before} ms`);
    assert.equal(state.connected, false);

    // Check boxes and slider, as the user would use them.
    await probe.evaluate(`(() => {
      document.getElementById('stats-checkbox').click();
      document.getElementById('aot-checkbox').click();
      const s = document.getElementById('depth-slider');
      s.value = '22';
      s.dispatchEvent(new Event('input'));
      return true;
    })()`);
    assert.equal(await probe.evaluate("document.getElementById('stats-bar').style.display"), 'none');
    assert.equal(await probe.evaluate(text('depth-value')), '22');
    await probe.waitFor(`window.varnholt.invoke('get_state').then((s) => window.__s = s), window.__s &&
      window.__s.depth === 22 && window.__s.stats_visible === false && window.__s.always_on_top === true`);
    assert.equal(await probe.evaluate(text('status-text')), 'Connecting\u2026');
  });
});

describe('ten client ids in use', () => {
  let ctx;
  before(async () => {
    ctx = await start({}, []);
    const ids = Array.from({ length: 10 }, (_, i) => 1100 + i).join(' ');
    await ctx.driver.command(`ids-in-use ${ids}`);
  });
  after(async () => { await ctx?.app.stop(); await ctx?.driver.stop(); });

  test('connect shows the error text and the button comes back', async () => {
    const { probe, app } = ctx;
    await connectFromPage(probe, 'AAPL');
    await probe.waitFor(`${text('status-text')}.startsWith('Error: ')`, { timeoutMs: 30000 });
    const shown = await probe.evaluate(text('status-text'));
    console.log(`ten ids in use: page shows ${JSON.stringify(shown)}`);
    assert.match(shown, /326|in use/i);
    assert.equal(await probe.evaluate("document.getElementById('connect-btn').disabled"), false);
    assert.equal((await getState(probe)).connected, false);
    const tries = (app.output.stdout.match(/Connecting to IBKR at .*client_id=11\d\d/g) ?? []).length;
    assert.equal(tries, 10, app.output.stdout);
  });
});

describe('LULD feed', () => {
  let ctx;
  before(async () => {
    const driver = await startDriver({ depthRate: 20, tradeRate: 2 });
    const app = await launch({
      args: ['AAPL', '--port', String(driver.port), '--luld-enabled', '--luld-ws-url', driver.luldUrl],
    });
    ctx = { driver, app, probe: await app.pageReady() };
  });
  after(async () => { await ctx?.app.stop(); await ctx?.driver.stop(); });

  test('a restart of the feed server turns the dot grey, then green again', async () => {
    const { driver, probe } = ctx;
    await probe.waitFor("document.getElementById('luld-dot').className === 'luld-dot connected'", { timeoutMs: 15000 });
    await watch(probe, 'luld-dot');
    const restarted = Date.now();
    await driver.command('luld-restart');
    await probe.waitFor("window.__watch['luld-dot'].some((e) => e[2] === 'luld-dot disconnected')", { timeoutMs: 10000 });
    await probe.waitFor("document.getElementById('luld-dot').className === 'luld-dot connected'", { timeoutMs: 30000 });
    const changes = await probe.evaluate("window.__watch['luld-dot']");
    const grey = changes.find((e) => e[2] === 'luld-dot disconnected')[0];
    const green = changes.findLast((e) => e[2] === 'luld-dot connected')[0];
    console.log(`LULD restart: grey after ${grey - restarted} ms, green again after ${green - restarted} ms (goal 6000 ms)`);
    assert.ok(grey < green);
  });

  const GARBAGE = ['not json at all', '[]', '{"type":"Luld"}', '{"type":"Nope"}', '\u0000\u00ff',
    '{"type":"Luld","data":{"symbol":5}}', '{"type":"Luld","data":{"symbol":"AAPL","limit_up":"x"}}'];
  let logFrom = 0;

  test('garbage feed messages do not stop the feed: later bands still show', async () => {
    const { driver, app, probe } = ctx;
    await probe.waitFor("document.getElementById('luld-dot').className === 'luld-dot connected'", { timeoutMs: 30000 });
    logFrom = logLength(app);
    await watch(probe, 'luld-up');
    for (const garbage of GARBAGE) await driver.command(`luld-text ${garbage}`);
    await driver.command('luld-band AAPL 321.5 123.25');
    await probe.waitFor(`${text('luld-up')} === '321.50' && ${text('luld-down')} === '123.25'`, { timeoutMs: 10000 });
    const shown = await probe.evaluate("window.__watch['luld-up'].map((e) => e[1])");
    console.log(`LULD up limits shown while garbage arrived: ${JSON.stringify(shown)}`);
    assert.equal(app.child.exitCode, null);
    assert.equal(await probe.evaluate("document.getElementById('luld-dot').className"), 'luld-dot connected');
    assert.equal((await driver.command('status')).luld_accepted, 2, 'no reconnect');
  });

  // The feed's contract: unreadable or unknown messages are ignored, never an
  // error and never the end of the connection (the gateway's garbage, below,
  // is logged because it can hide lost depth rows; a lost band is replaced by
  // the next one).
  test('garbage feed messages are ignored without error lines', () => {
    const lines = newLogLines(ctx.app, logFrom);
    assert.ok(!lines.some((l) => / ERROR /.test(l)), `log after garbage:\n${lines.join('\n')}`);
    assert.ok(!lines.some((l) => /LULD WS (disconnected|connect failed)/.test(l)), `log after garbage:\n${lines.join('\n')}`);
  });
});

describe('garbage frames from the gateway', () => {
  let ctx;
  before(async () => { ctx = await start({ depthRate: 100, tradeRate: 5 }, ['AAPL']); });
  after(async () => { await ctx?.app.stop(); await ctx?.driver.stop(); });

  test('well-framed nonsense is logged and the stream goes on or ends cleanly', async () => {
    const { driver, app, probe } = ctx;
    await streaming(probe);
    const from = logLength(app);
    const frames = [
      ['9999', 'what', 'is', 'this'],          // unknown message id
      ['12', 'x', 'y', 'z'],                   // market depth with non-numbers
      ['13', '1', '', '', '', '', '', ''],     // market depth L2 with empty fields
      ['abc'],                                 // message id not a number
    ];
    for (const f of frames) await driver.command(`raw ${frameHex(f)}`);
    // Until both frames have been handled and logged (bounded; the assertions below say what was missing).
    const logged = () => {
      const lines = newLogLines(app, from);
      return lines.some((l) => /WARN .*malformed MARKET_DEPTH/.test(l)) && lines.some((l) => /WARN .*bad message id/.test(l));
    };
    for (const deadline = Date.now() + 10000; !logged() && app.child.exitCode === null && Date.now() < deadline;) {
      await sleep(50);
    }
    assert.equal(app.child.exitCode, null, 'still running');
    const state = await getState(probe);
    const lines = newLogLines(app, from);
    console.log(`after bad frames: connected=${state.connected}; log:\n  ${lines.join('\n  ')}`);
    assert.ok(lines.some((l) => /WARN .*malformed MARKET_DEPTH/.test(l)), 'bad depth frame is logged');
    assert.ok(lines.some((l) => /WARN .*bad message id/.test(l)), 'bad message id is logged');
    if (state.connected) {
      const n = await probe.evaluate(updates);
      await probe.waitFor(`${updates} > ${n}`, { timeoutMs: 10000 });
    } else {
      await probe.waitFor("document.getElementById('status-dot').className === 'disconnected'");
    }
  });

  test('a frame length beyond any limit ends the connection cleanly; a new connect works', async () => {
    const { driver, app, probe } = ctx;
    if ((await getState(probe)).connected === false) {
      await connectFromPage(probe, 'AAPL');
      await streaming(probe);
    }
    await driver.command('raw 7fffffff41424344');
    await probe.waitFor(`${text('status-text')}.startsWith('Error: Connection to TWS lost: TWS protocol error')`,
      { timeoutMs: 10000 });
    assert.equal(app.child.exitCode, null);
    await connectFromPage(probe, 'AAPL');
    await streaming(probe);
  });
});
