// The README's run command, as a user runs it: scripts/run with no arguments
// under Xvfb starts varnholt-sim, opens the window on the demo symbol with a
// live ladder and the LULD band, and stops the simulator when the window
// closes or the script is interrupted. It builds into the test's own build
// folder (already built there, so the build step is a no-op).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, binaryPath, freePort } from './lib/app.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.dirname(path.dirname(binaryPath()));  // <build>/app/varnholt
const slow = { timeoutMs: 150000 };  // setup and the no-op build come first

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

async function startRun() {
  const simPort = await freePort();
  let luldPort = await freePort();
  while (luldPort === simPort) luldPort = await freePort();
  const app = await launch({
    binary: 'bash',
    args: [path.join(root, 'scripts/run')],
    env: {
      VARNHOLT_RUN_BUILD: build,
      VARNHOLT_SIM_PORT: String(simPort),
      VARNHOLT_SIM_LULD_PORT: String(luldPort),
    },
  });
  return { app, simPort, luldPort };
}

async function waitLive(probe) {
  // Connected to the demo symbol, ladder rows drawn, figures and the LULD band shown.
  await probe.waitFor("document.getElementById('status-text').textContent === 'AAPL'", slow);
  await probe.waitFor("document.querySelectorAll('#book-body tr').length >= 10", slow);
  await probe.waitFor("document.getElementById('stat-pressure').textContent !== '--'", slow);
  await probe.waitFor("document.getElementById('luld-dot').classList.contains('connected')", slow);
  await probe.waitFor("document.getElementById('luld-bar').style.display === 'flex'", slow);
}

describe('scripts/run without arguments', () => {
  test('opens a live ladder against varnholt-sim; closing the window stops the simulator', async () => {
    const { app, simPort, luldPort } = await startRun();
    try {
      const probe = await app.pageReady(slow);
      await waitLive(probe);
      assert.equal(await accepts(simPort), true);
      // The simulator's AAPL trades near 187.50.
      const bid = Number(await probe.evaluate("document.getElementById('tob-bid').textContent"));
      assert.ok(bid > 100 && bid < 300, `best bid of AAPL: ${bid}`);
      probe.evaluate("window.varnholt.invoke('close_window'), true").catch(() => {});
      const exit = await app.waitExit(20000);
      assert.deepEqual(exit, { code: 0, signal: null }, `${app.output.stdout}\n${app.output.stderr}`);
      assert.equal(await accepts(simPort), false, 'the simulator still listens after the window closed');
      assert.equal(await accepts(luldPort), false, 'the LULD feed still listens after the window closed');
      assert.match(app.output.stdout, /TWS API gateway listening on 127\.0\.0\.1/);
      assert.match(app.output.stdout, /Market depth subscription active for AAPL/);
    } finally {
      await app.stop();
    }
  });

  test('an interrupt stops both the program and the simulator', async () => {
    const { app, simPort } = await startRun();
    try {
      const probe = await app.pageReady(slow);
      await waitLive(probe);
      probe.close();
      app.child.kill('SIGINT');
      const exit = await app.waitExit(20000);
      assert.notEqual(exit, null, 'scripts/run did not end on SIGINT');
      assert.equal(exit.code, 130);
      assert.equal(await accepts(simPort), false, 'the simulator still listens after Ctrl+C');
    } finally {
      await app.stop();
    }
  });
});
