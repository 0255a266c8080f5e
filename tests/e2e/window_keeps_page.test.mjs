// The window keeps the trader's page: keys act on the depth after a connect
// from the symbol field, no browser menu and no reload, the LULD box shows the
// wanted feed, and a crashed web process brings the page back as it was.
// Real program and real X input (xdotool) against varnholt-sim.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { launch } from './lib/app.mjs';
import { InspectorProbe } from './lib/inspector.mjs';
import { startSim } from './lib/sim.mjs';
import { hasXdotool, x, windowId } from './lib/x11.mjs';


// Every viewable top-level window on the display (override-redirect popups such as menus included).
function viewableWindows(display) {
  const run = spawnSync('xwininfo', ['-root', '-children'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const ids = [...run.stdout.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => m[1]);
  const viewable = [];
  for (const id of ids) {
    const info = spawnSync('xwininfo', ['-id', id], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
    if (/Map State: IsViewable/.test(info.stdout)) viewable.push(id);
  }
  return viewable.sort();
}

async function clickAt(app, probe, button, selector) {
  const wid = windowId(app.display);
  const [cx, cy] = await probe.evaluate(`(() => {
    const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  })()`);
  x(app.display, ['mousemove', '--window', wid, String(cx), String(cy), 'click', String(button)]);
}

const text = (id) => `document.getElementById('${id}').textContent`;
const depthIs = (n) => `${text('depth-value')} === '${n}'`;

function appArgs(sim, extra = []) {
  return [...extra, '--port', String(sim.port), '--luld-enabled', '--luld-ws-url', sim.luldUrl];
}

// The program's web process: its child named WebKitWebProcess (comm is cut to 15 characters).
function webProcessPid(appPid) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === appPid && comm.startsWith('WebKitWebProces')) return Number(entry);
    } catch {
      // The process ended while we looked.
    }
  }
  return null;
}

async function waitForOutput(app, pattern, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (!pattern.test(app.output.stdout + app.output.stderr)) {
    if (Date.now() > deadline) throw new Error(`no output matching ${pattern}:\n${app.output.stdout}${app.output.stderr}`);
    await sleep(50);
  }
}

describe('keys, menu and reload in the real window', { skip: !hasXdotool && 'xdotool missing' }, () => {
  let sim;
  let app;
  let probe;
  before(async () => {
    sim = await startSim({ depthRate: 20, tradeRate: 2 });
    app = await launch({ args: appArgs(sim) });
    probe = await app.pageReady();
    await probe.waitFor("document.activeElement === document.getElementById('symbol-input')");
  });
  after(async () => {
    await app?.stop();
    await sim?.stop();
  });

  test('after Enter in the symbol field connects, "+" and "-" change the depth', async () => {
    await clickAt(app, probe, 1, '#symbol-input');
    await probe.waitFor("document.activeElement === document.getElementById('symbol-input')");
    x(app.display, ['type', '--delay', '20', 'aapl']);
    await probe.waitFor("document.getElementById('symbol-input').value === 'aapl'");
    x(app.display, ['key', 'Return']);
    await probe.waitFor(`${text('status-text')} === 'AAPL'`, { timeoutMs: 20000 });
    assert.notEqual(await probe.evaluate("document.activeElement && document.activeElement.id"), 'symbol-input');

    x(app.display, ['key', 'plus']);
    await probe.waitFor(depthIs(16));
    x(app.display, ['key', 'minus', 'minus']);
    await probe.waitFor(depthIs(14));
    assert.equal(await probe.evaluate("document.getElementById('symbol-input').value"), 'AAPL');
  });

  test('a right-click opens no menu: no window appears and the next key still reaches the page', async () => {
    await probe.evaluate(`(() => {
      window.__contextMenus = 0;
      document.addEventListener('contextmenu', () => { window.__contextMenus++; });
      return true;
    })()`);
    const depth = Number(await probe.evaluate(text('depth-value')));
    const windowsBefore = viewableWindows(app.display);
    for (const target of ['#book-container', '#symbol-input', '#tas-panel']) {
      const seen = await probe.evaluate('window.__contextMenus');
      await clickAt(app, probe, 3, target);
      // The page saw the right-click, so the shell has had its chance to show a menu.
      await probe.waitFor(`window.__contextMenus > ${seen}`);
      await probe.evaluateAsync('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
      assert.deepEqual(viewableWindows(app.display), windowsBefore, `a window appeared after a right-click on ${target}`);
    }
    // An open menu would hold the keyboard: the key would never reach the page.
    await probe.evaluate('document.activeElement.blur(), true');
    x(app.display, ['key', 'plus']);
    await probe.waitFor(depthIs(depth + 1));
  });

  test('neither the keys of a browser nor the page reload it; what the page holds stays', async () => {
    // A mark in the page's global object: any reload or new page loses it. (performance.timeOrigin is no
    // such mark: WebKit turns it into wall time on every read, so it moves when the clock is adjusted.)
    const origin = await probe.evaluate("window.__kept = 'kept-' + Math.random()");
    const rows = await probe.evaluate("document.querySelectorAll('#tas-body tr').length");
    x(app.display, ['key', 'F5', 'ctrl+r', 'ctrl+shift+r', 'alt+Left']);
    await probe.evaluate("setTimeout(() => location.reload(), 0), true");
    // Until the shell has refused it, or the page was replaced after all.
    const deadline = Date.now() + 15000;
    while (!/INFO varnholt_gui: page reload refused/.test(app.output.stdout)) {
      if ((await probe.evaluate('window.__kept').catch(() => null)) !== origin || Date.now() > deadline) break;
      await sleep(50);
    }
    // Keys before the page's own reload were handled before its refusal.
    const depth = Number(await probe.evaluate(text('depth-value')));
    x(app.display, ['key', 'plus']);
    await probe.waitFor(depthIs(depth + 1));
    assert.equal(await probe.evaluate('window.__kept'), origin);
    assert.ok((await probe.evaluate("document.querySelectorAll('#tas-body tr').length")) >= rows);
    assert.equal(await probe.evaluate('location.href'), 'varnholt://app/index.html');
  });
});

describe('the LULD box shows the wanted feed', () => {
  let sim;
  after(async () => {
    await sim?.stop();
  });

  // [name, LULD option given]
  for (const [name, enabled] of [['with --luld-enabled it starts checked', true], ['without it, unchecked', false]]) {
    test(name, async () => {
      sim ??= await startSim({ depthRate: 5, tradeRate: 1 });
      const args = enabled ? appArgs(sim) : ['--port', String(sim.port), '--luld-ws-url', sim.luldUrl];
      const app = await launch({ args });
      try {
        const probe = await app.pageReady();
        const view = await probe.evaluateAsync("window.varnholt.invoke('get_view_state')");
        assert.deepEqual(view.ok && Object.keys(view.value), ['luld_enabled', 'luld_connected', 'halted', 'halt_kind', 'flow_enabled', 'recording', 'map_enabled', 'command_line_notice', 'sound_enabled', 'alert_levels', 'alerts'],
          `get_view_state: ${JSON.stringify(view)}`);
        assert.equal(view.value.luld_enabled, enabled);
        // The page has asked once it focused the field (the last step of its start).
        await probe.waitFor("document.activeElement === document.getElementById('symbol-input')");
        assert.equal(await probe.evaluate("document.getElementById('luld-checkbox').checked"), enabled);
      } finally {
        await app.stop();
      }
    });
  }
});

describe('a crash of the web process', () => {
  let sim;
  let app;
  let probe;
  before(async () => {
    sim = await startSim({ depthRate: 20, tradeRate: 5, seed: 3 });
    app = await launch({ args: appArgs(sim, ['AAPL']) });
    probe = await app.pageReady();
  });
  after(async () => {
    probe?.close();
    await app?.stop();
    await sim?.stop();
  });

  test('reloads the page with a WARN line, and the page shows the running session again', async () => {
    await probe.waitFor(`${text('status-text')} === 'AAPL' && document.querySelectorAll('#book-body tr').length > 0`,
      { timeoutMs: 20000 });
    await probe.waitFor("document.getElementById('luld-dot').className === 'luld-dot connected'", { timeoutMs: 15000 });
    await probe.evaluate('window.__beforeCrash = true');
    const victim = webProcessPid(app.child.pid);
    assert.ok(victim, 'the program has a WebKitWebProcess child');
    process.kill(victim, 'SIGKILL');

    await waitForOutput(app, /^\S+ {2}WARN varnholt_gui: the web view's process ended \(crashed\); reloading the page$/m);
    probe.close();
    // The inspector lists the new page once it is there.
    const deadline = Date.now() + 30000;
    for (;;) {
      try {
        probe = await InspectorProbe.connect(app.port, { timeoutMs: 5000 });
        await probe.waitFor("document.readyState === 'complete' && !!window.varnholt && window.__beforeCrash === undefined",
          { timeoutMs: 5000 });
        break;
      } catch (e) {
        probe?.close();
        if (Date.now() > deadline) throw e;
        await sleep(200);
      }
    }
    const fresh = webProcessPid(app.child.pid);
    assert.ok(fresh && fresh !== victim, `a new web process (${fresh}) replaced ${victim}`);

    // Restored from get_state: symbol, connected display, company line; and the back end kept streaming.
    await probe.waitFor(`${text('status-text')} === 'AAPL'`);
    assert.deepEqual(await probe.evaluate(`[document.getElementById('symbol-input').value,
      document.getElementById('status-dot').className, ${text('connect-btn')}, ${text('company-info')}]`),
    ['AAPL', 'connected', 'Disconnect', 'APPLE INC | Technology / Computers']);
    await probe.waitFor(`document.querySelectorAll('#book-body tr').length > 0 && /^Updates: [1-9]/.test(${text('update-count')})`,
      { timeoutMs: 15000 });
    const count = () => `Number(${text('update-count')}.slice(9))`;
    const first = await probe.evaluate(count());
    await probe.waitFor(`${count()} > ${first}`, { timeoutMs: 15000 });
    await probe.waitFor("document.querySelectorAll('#tas-body tr').length > 0", { timeoutMs: 15000 });
    // From get_view_state: the feed is wanted and up.
    await probe.waitFor("document.getElementById('luld-checkbox').checked === true");
    await probe.waitFor("document.getElementById('luld-dot').className === 'luld-dot connected'");
    assert.equal(app.child.exitCode, null);
    assert.doesNotMatch(app.output.stdout, /ERROR varnholt_gui: the web view's process/);
  });
});
