// Alerts in the real window against the scripted simulator, on a private
// session bus of the test's own with a stand-in for the desktop's notification
// service (notification_service.py) that records what it is sent: a level set
// by a real double-click on a ladder price fires on a trade through it, as a
// desktop notification and in the window's alert line; a halt and a big print
// too. Without any notification service the line still shows every alert and
// the log says once why the desktop has none.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { launch } from './lib/app.mjs';
import { startDriver } from './lib/sim.mjs';
import { hasXdotool, x } from './lib/x11.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// Debian's python, which has python3-dbus (a python of the user's own may not).
const python = '/usr/bin/python3';

function hasProgram(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`]).status === 0;
}
const canRun = hasProgram('dbus-daemon') && spawnSync(python, ['-c', 'import dbus, gi']).status === 0;

async function until(what, condition, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

async function stopChild(child, exited) {
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGTERM');
    await exited;
  }
}

// A session bus of the test's own: dbus-daemon prints its address and stays in the foreground.
async function startBus() {
  const child = spawn('dbus-daemon', ['--session', '--print-address', '--nofork'], { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = once(child, 'exit');
  const lines = readline.createInterface({ input: child.stdout });
  const [address] = await Promise.race([once(lines, 'line'),
    exited.then(([code]) => { throw new Error(`dbus-daemon ended (${code})`); })]);
  return { address: address.trim(), stop: () => stopChild(child, exited) };
}

// The stand-in notification service on that bus; `received` fills with what Notify got.
async function startNotificationService(address, { hang = false } = {}) {
  const child = spawn(python, [path.join(here, 'notification_service.py'), ...(hang ? ['--hang'] : [])],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address } });
  const exited = once(child, 'exit');
  let errors = '';
  child.stderr.setEncoding('utf8').on('data', (c) => { errors += c; });
  const received = [];
  const lines = readline.createInterface({ input: child.stdout });
  const ready = new Promise((resolve) => {
    lines.on('line', (line) => {
      const value = JSON.parse(line);
      if (value.ready) resolve(); else received.push(value);
    });
  });
  await Promise.race([ready, exited.then(([code]) => { throw new Error(`notification service ended (${code}): ${errors}`); })]);
  return { received, stop: () => stopChild(child, exited) };
}

const alertLine = "document.getElementById('alert-line').textContent";
const viewState = "window.varnholt.invoke('get_view_state')";

// The ask price of the ladder's first band, and the middle of its cell.
const firstAsk = `(() => {
  const row = [...document.querySelectorAll('#book-body tr')].find((r) => r.cells[4] && r.cells[4].textContent !== '');
  const cell = row.cells[4];
  const r = cell.getBoundingClientRect();
  return { text: cell.textContent, x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
})()`;

async function connected(args, env = {}) {
  const driver = await startDriver({ depthRate: 20 });
  const app = await launch({ args: ['AAPL', '--port', String(driver.port), ...args], env });
  const probe = await app.pageReady();
  await probe.waitFor("document.getElementById('status-text').textContent === 'AAPL'", { timeoutMs: 20000 });
  await probe.waitFor("document.querySelectorAll('#book-body tr').length > 5");
  return { driver, app, probe };
}

describe('alerts on the desktop and in the window', { skip: !canRun && 'dbus-daemon or python3-dbus missing' }, () => {
  let bus;
  let service;
  let driver;
  let app;
  let probe;
  before(async () => {
    bus = await startBus();
    service = await startNotificationService(bus.address);
    ({ driver, app, probe } = await connected(['--alert-print', '5000'], { DBUS_SESSION_BUS_ADDRESS: bus.address }));
  });
  after(async () => {
    await app?.stop();
    await driver?.stop();
    await service?.stop();
    await bus?.stop();
  });

  test('a double-click on a ladder price sets a level that fires on a trade through it', async () => {
    const ask = await probe.evaluate(firstAsk);
    const level = Number(ask.text);
    if (hasXdotool) {
      const wid = x(app.display, ['search', '--sync', '--onlyvisible', '--name', 'Varnholt$']).trim().split('\n')[0];
      x(app.display, ['mousemove', '--window', wid, String(ask.x), String(ask.y), 'click', '--repeat', '2', '--delay', '60', '1']);
    } else {
      await probe.evaluateAsync(`window.varnholt.invoke('toggle_price_alert', { price: ${level} })`);
    }
    const set = await until('the level in the view state', async () => {
      const view = await probe.evaluateAsync(viewState);
      return view.ok && view.value.alert_levels.length === 1 && view.value.alert_levels;
    });
    assert.deepEqual(set, [level]);
    assert.equal(service.received.length, 0, 'nothing fires on setting a level');

    // Below the level first, then a trade through it from below.
    await driver.command(`trade ${(level - 0.05).toFixed(2)} 100`);
    await driver.command(`trade ${(level + 0.02).toFixed(2)} 300`);
    const note = await until('the notification', () => service.received.find((n) => n.summary === 'AAPL: price level'));
    assert.match(note.body, new RegExp(`^Level ${level} reached: ${level + 0.02} x 300 at \\d\\d:\\d\\d:\\d\\d UTC$`));
    assert.equal(note.app_name, 'Varnholt');
    await probe.waitFor(`${alertLine}.includes('AAPL: price level')`);
    const view = await probe.evaluateAsync(viewState);
    assert.deepEqual(view.value.alert_levels, [], 'a level fires once and goes');
    assert.equal(view.value.alerts[0].kind, 'level');
    assert.equal(view.value.alerts[0].body, note.body);
    // The level is gone: another trade through it says nothing more.
    await driver.command(`trade ${(level + 0.05).toFixed(2)} 100`);
    await driver.command('trade 10 6000');
    await until('the print', () => service.received.find((n) => n.summary === 'AAPL: print'));
    assert.equal(service.received.filter((n) => n.summary === 'AAPL: price level').length, 1);
  });

  test('a halt and its end are notified, the halt as critical', async () => {
    await driver.command('halted-tick 1');
    const halt = await until('the halt', () => service.received.find((n) => n.summary === 'AAPL: halt'));
    assert.match(halt.body, /^HALTED at \d\d:\d\d:\d\d UTC$/);
    assert.equal(halt.urgency, 2);
    await probe.waitFor(`${alertLine}.includes('HALTED at')`);
    await driver.command('halted-tick 0');
    await until('the resume', () => service.received.find((n) => n.summary === 'AAPL: halt' && n.body.startsWith('Trading resumed')));
    assert.doesNotMatch(app.output.stdout, /Desktop notifications unavailable/);
  });
});

describe('alerts without a notification service', () => {
  let driver;
  let app;
  let probe;
  before(async () => {
    // The launcher's session bus points at nothing.
    ({ driver, app, probe } = await connected([]));
  });
  after(async () => {
    await app?.stop();
    await driver?.stop();
  });

  test('the alert line shows every alert and the log says once why the desktop has none', async () => {
    await driver.command('trade 50 100');
    const set = await probe.evaluateAsync("window.varnholt.invoke('toggle_price_alert', { price: 50.1 })");
    assert.deepEqual(set.value, { symbol: 'AAPL', levels: [50.1] });
    await driver.command('trade 50.1 200');
    await probe.waitFor(`${alertLine}.includes('Level 50.1 reached')`);
    await driver.command('halted-tick 2');
    await probe.waitFor(`${alertLine}.includes('PAUSED (LULD) at')`);
    const warnings = app.output.stdout.split('\n').filter((l) => / WARN varnholt_gui: Desktop notifications unavailable \(/.test(l));
    assert.equal(warnings.length, 1, app.output.stdout);
    assert.match(warnings[0], /; alerts show in the window only$/);
  });
});

describe('alerts with a notification service that never answers', { skip: !canRun && 'dbus-daemon or python3-dbus missing' }, () => {
  let bus;
  let service;
  let driver;
  let app;
  let probe;
  before(async () => {
    bus = await startBus();
    service = await startNotificationService(bus.address, { hang: true });
    ({ driver, app, probe } = await connected([], { DBUS_SESSION_BUS_ADDRESS: bus.address }));
  });
  after(async () => {
    await app?.stop();
    await driver?.stop();
    await service?.stop();
    await bus?.stop();
  });

  test('the window, the tape and further alerts go on, and the program closes at once', async () => {
    await driver.command('trade 50 100');
    await probe.evaluateAsync("window.varnholt.invoke('toggle_price_alert', { price: 50.1 })");
    await driver.command('trade 50.2 100');
    await until('the first notification, never answered', () => service.received.length === 1);
    // While the desktop's thread waits for the service: a halt still reaches the line, trades the tape.
    await driver.command('halted-tick 1');
    await probe.waitFor(`${alertLine}.includes('HALTED at')`);
    await driver.command('trade 50.3 777');
    await probe.waitFor("document.getElementById('tas-body').textContent.includes('777')");
    app.child.kill('SIGTERM');
    const exit = await app.waitExit(8000);
    assert.ok(exit, 'the program ended while the notification was unanswered');
    assert.equal(exit.code, 0);
  });
});
