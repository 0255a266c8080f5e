// Closing the window while connected ends the program in order: the session
// with its TWS connection, the LULD feed, the runtime, then the window. The
// process exits with status 0, its log is complete up to its last line, the
// simulated gateway and LULD feed see their connections closed and the
// recording is closed. SIGINT and SIGTERM close it the same way; a second one
// while closing ends it at once. The real program under Xvfb against the
// scriptable simulator (varnholt_sim_driver).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { launch } from './lib/app.mjs';
import { builtPath, startDriver } from './lib/sim.mjs';
import { closeLikeWindowManager, hasXdotool, x, windowId } from './lib/x11.mjs';


const text = (id) => `document.getElementById('${id}').textContent`;
const updates = `Number(${text('update-count')}.slice(9))`;

async function streaming(probe) {
  await probe.waitFor(`${text('status-text')} === 'AAPL'`, { timeoutMs: 20000 });
  await probe.waitFor(`${updates} > 0 && document.querySelectorAll('#book-body tr').length > 0`, { timeoutMs: 20000 });
  await probe.waitFor("document.getElementById('luld-dot').className === 'luld-dot connected'", { timeoutMs: 15000 });
}

// The log lines of the closing, in the order they must come, the last one last.
const closingLines = [
  / INFO varnholt_gui: Window closed; stopping the session$/,
  / INFO varnholt_gui: IBKR background task shutting down$/,
  / INFO varnholt_gui: Session and LULD feed stopped$/,
  / INFO varnholt_gui: Varnholt GUI stopped$/,
];

function assertInOrder(lines, patterns) {
  let from = 0;
  for (const pattern of patterns) {
    const at = lines.findIndex((line, i) => i >= from && pattern.test(line));
    assert.notEqual(at, -1, `no line matching ${pattern} after line ${from}:\n${lines.join('\n')}`);
    from = at + 1;
  }
}

async function waitForOutput(app, pattern, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!pattern.test(app.output.stdout)) {
    if (Date.now() > end) assert.fail(`no output matching ${pattern}:\n${app.output.stdout}`);
    await sleep(20);
  }
}

async function startConnected(extraArgs = []) {
  const driver = await startDriver({ depthRate: 100, tradeRate: 5 });
  const app = await launch({
    args: ['AAPL', '--port', String(driver.port), '--luld-enabled', '--luld-ws-url', driver.luldUrl, ...extraArgs],
  });
  return { driver, app };
}

// varnholt-replay's account of a recording: "closed" when its writer finished it.
function recordingEnding(file) {
  const info = spawnSync(builtPath('VARNHOLT_REPLAY_BIN', 'tools/replay/varnholt-replay'), ['info', file],
    { encoding: 'utf8' });
  assert.equal(info.status, 0, `${info.stdout}\n${info.stderr}`);
  return info.stdout.match(/^Ending: +(.*)$/m)?.[1];
}

describe('closing the window while connected', () => {
  const ways = [
    {
      how: 'Ctrl+W typed on the page',
      needsXdotool: true,
      async close(app) {
        const wid = windowId(app.display);
        x(app.display, ['mousemove', '--window', wid, '380', '300', 'click', '1']);
        // To the focused window through XTEST: the window may be gone before the key is let go.
        x(app.display, ['key', 'ctrl+w']);
      },
    },
    {
      how: 'the close_window command',
      async close(app, probe) {
        probe.evaluate("window.varnholt.invoke('close_window'), true").catch(() => {});
      },
    },
    {
      how: "the window manager's close (WM_DELETE_WINDOW)",
      needsXdotool: true,
      async close(app) {
        await closeLikeWindowManager(app.display, windowId(app.display));
      },
    },
    {
      how: 'SIGTERM (a logout, kill)',
      signalLine: / INFO varnholt_gui: SIGTERM received; closing the window$/,
      async close(app) {
        app.child.kill('SIGTERM');
      },
    },
    {
      how: 'SIGINT (Ctrl+C in a terminal)',
      signalLine: / INFO varnholt_gui: SIGINT received; closing the window$/,
      async close(app) {
        app.child.kill('SIGINT');
      },
    },
  ];
  for (const way of ways) {
    test(`${way.how}: status 0, the whole log, both connections closed, the recording closed`, async (t) => {
      if (way.needsXdotool && !hasXdotool) {
        t.skip('xdotool missing');
        return;
      }
      const folder = mkdtempSync(path.join(os.tmpdir(), 'varnholt-closing-'));
      const recording = path.join(folder, 'session.vrec');
      const { driver, app } = await startConnected(['--record', recording]);
      try {
        const probe = await app.pageReady();
        await streaming(probe);
        const before = await driver.command('status');
        assert.equal(before.connections, 1);
        assert.equal(before.luld_connections, 1);

        await way.close(app, probe);
        const exit = await app.waitExit(20000);
        const output = `${app.output.stdout}\n${app.output.stderr}`;
        assert.deepEqual(exit, { code: 0, signal: null }, output);
        const lines = app.output.stdout.split('\n').filter(Boolean);
        assertInOrder(lines, way.signalLine ? [way.signalLine, ...closingLines] : closingLines);
        assert.match(lines.at(-1), closingLines.at(-1));

        const after = await driver.command('status');
        assert.equal(after.connections, 0, driver.log.text);
        assert.equal(after.luld_connections, 0, driver.log.text);
        assert.match(driver.log.text, /Client disconnected \(connection \d+, client id 1100\)/);
        assert.match(recordingEnding(recording), /^closed /);
      } finally {
        await app.stop();
        await driver.stop();
        rmSync(folder, { recursive: true, force: true });
      }
    });
  }
});

describe('closing is bounded', () => {
  test('a gateway gone silent: the socket is given up after the close timeout, status 0', async () => {
    const { driver, app } = await startConnected();
    try {
      const probe = await app.pageReady();
      await streaming(probe);
      await driver.command('silent 1');
      probe.evaluate("window.varnholt.invoke('close_window'), true").catch(() => {});
      const exit = await app.waitExit(20000);
      assert.deepEqual(exit, { code: 0, signal: null }, app.output.stdout + app.output.stderr);
      const lines = app.output.stdout.split('\n').filter(Boolean);
      assertInOrder(lines, closingLines);
      assert.match(lines.at(-1), closingLines.at(-1));
    } finally {
      await app.stop();
      await driver.stop();
    }
  });

  test('a session start stuck in the handshake: the window closes after the limit, status 0', async () => {
    const driver = await startDriver();
    await driver.command('hang 1');
    const app = await launch({ args: ['AAPL', '--port', String(driver.port)] });
    try {
      const probe = await app.pageReady();
      await waitForOutput(app, / INFO varnholt::ibkr: Connecting to IBKR at /);
      probe.evaluate("window.varnholt.invoke('close_window'), true").catch(() => {});
      const exit = await app.waitExit(20000);
      assert.deepEqual(exit, { code: 0, signal: null }, app.output.stdout + app.output.stderr);
      const lines = app.output.stdout.split('\n').filter(Boolean);
      assertInOrder(lines, [
        closingLines[0],
        / WARN varnholt_gui: The session did not stop within 5 s; closing without waiting for it$/,
        closingLines.at(-1),
      ]);
      assert.match(lines.at(-1), closingLines.at(-1));
    } finally {
      await app.stop();
      await driver.stop();
    }
  });

  test('a second signal while the closing waits for a stuck start ends the program at once, by that signal', async () => {
    const driver = await startDriver();
    await driver.command('hang 1');
    const app = await launch({ args: ['AAPL', '--port', String(driver.port)] });
    try {
      await app.pageReady();
      await waitForOutput(app, / INFO varnholt::ibkr: Connecting to IBKR at /);
      app.child.kill('SIGINT');
      await waitForOutput(app, / INFO varnholt_gui: Window closed; stopping the session\n/);
      app.child.kill('SIGTERM');
      const exit = await app.waitExit(20000);
      const output = app.output.stdout + app.output.stderr;
      assert.deepEqual(exit, { code: null, signal: 'SIGTERM' }, output);
      const lines = app.output.stdout.split('\n').filter(Boolean);
      assertInOrder(lines, [
        / INFO varnholt_gui: SIGINT received; closing the window$/,
        closingLines[0],
        / WARN varnholt_gui: SIGTERM while closing; ending at once$/,
      ]);
      assert.match(lines.at(-1), / WARN varnholt_gui: SIGTERM while closing; ending at once$/);
    } finally {
      await app.stop();
      await driver.stop();
    }
  });
});
