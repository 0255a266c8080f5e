// A session recorded in the real window (--record) replays through varnholt-sim
// to the same page: the same ladder, footer count and time and sales, at speed 0
// (as fast as the program reads) and at speed 1 (as recorded).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { launch, freePort } from './lib/app.mjs';
import { startDriver, builtPath } from './lib/sim.mjs';
import { TAPE_LENGTH, readWholeTape } from './lib/tape.mjs';

const count = "Number(document.getElementById('update-count').textContent.slice(9))";

// What the trader sees of the book (the tape is read through with readWholeTape).
const snapshot = `(() => ({
  count: ${count},
  ladder: [...document.querySelectorAll('#book-body tr')].map((r) => r.textContent),
  bid: document.getElementById('tob-bid').textContent,
  ask: document.getElementById('tob-ask').textContent,
}))()`;

async function startReplay(file, speed) {
  const port = await freePort();
  const luldPort = await freePort();
  const child = spawn(builtPath('VARNHOLT_SIM_BIN', 'tools/sim/varnholt-sim'),
    ['--replay', file, '--speed', String(speed), '--port', String(port), '--luld-port', String(luldPort)],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, NO_COLOR: '1' } });
  const exited = once(child, 'exit');
  let text = '';
  await new Promise((resolve, reject) => {
    const onData = (c) => {
      text += c;
      if (text.includes('LULD band feed listening')) resolve();
    };
    child.stdout.setEncoding('utf8').on('data', onData);
    child.stderr.setEncoding('utf8').on('data', onData);
    child.on('exit', (code) => reject(new Error(`varnholt-sim --replay ended (${code}): ${text}`)));
  });
  return {
    port,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
}

async function watch(port, live) {
  const app = await launch({ args: ['AAPL', '--port', String(port), '--ibkr-rows', '20', '--depth', '20'] });
  try {
    const probe = await app.pageReady({ timeoutMs: 30000 });
    await probe.waitFor(`${count} >= ${live.count} && ${TAPE_LENGTH} >= ${live.tas.length}`, { timeoutMs: 60000 });
    // The page refreshes the ladder every 100 ms: wait until it shows the last rows.
    await probe.waitFor(`(() => { const s = ${snapshot}; return s.count === ${live.count}
      && JSON.stringify(s.ladder) === ${JSON.stringify(JSON.stringify(live.ladder))}; })()`, { timeoutMs: 15000 })
      .catch(() => {});
    const shown = { ...await probe.evaluate(snapshot), tas: await readWholeTape(probe) };
    // The end of the recording is told: the last book stays, under an amber dot.
    await probe.waitFor("document.getElementById('status-dot').classList.contains('degraded')", { timeoutMs: 15000 });
    return shown;
  } finally {
    await app.stop();
  }
}

test('a recorded session replays to the same page at speed 0 and at speed 1', async () => {
  const file = path.join(os.tmpdir(), `varnholt-e2e-${process.pid}.vrec`);
  fs.rmSync(file, { force: true });
  const driver = await startDriver();
  let live;
  try {
    const app = await launch({
      args: ['AAPL', '--port', String(driver.port), '--ibkr-rows', '20', '--depth', '20', '--record', file],
    });
    try {
      const probe = await app.pageReady({ timeoutMs: 30000 });
      await probe.waitFor("document.getElementById('record-dot').className === 'record-dot recording'");
      await probe.waitFor(`${count} > 0`, { timeoutMs: 30000 });
      const before = await probe.evaluate(`({ count: ${count}, tas: ${TAPE_LENGTH} })`);
      const sent = await driver.command('pace 400 20 2');
      // Everything the gateway sent is on the page, then the recording is closed.
      await probe.waitFor(`${count} === ${before.count + sent.rows} && ${TAPE_LENGTH} >= ${Math.min(200, before.tas + sent.trades)}`,
        { timeoutMs: 30000 });
      await sleep(300);  // two ladder refreshes: the last rows are drawn
      live = { ...await probe.evaluate(snapshot), tas: await readWholeTape(probe) };
      const stopped = await probe.evaluateAsync("window.varnholt.invoke('set_recording', { recording: false })");
      assert.equal(stopped.ok, true, JSON.stringify(stopped));
      await probe.waitFor("document.getElementById('record-dot').className === 'record-dot idle'");
    } finally {
      await app.stop();
    }
  } finally {
    await driver.stop();
  }
  assert.ok(live.ladder.length > 0 && live.tas.length > 0, 'the live page showed a book and trades');

  for (const speed of [0, 1]) {
    const sim = await startReplay(file, speed);
    try {
      const replayed = await watch(sim.port, live);
      assert.equal(replayed.count, live.count, `speed ${speed}: update count`);
      assert.deepEqual(replayed.ladder, live.ladder, `speed ${speed}: ladder`);
      assert.deepEqual(replayed.tas, live.tas, `speed ${speed}: time and sales`);
      assert.equal(replayed.bid, live.bid);
      assert.equal(replayed.ask, live.ask);
    } finally {
      await sim.stop();
    }
  }
  fs.rmSync(file, { force: true });
});

test('Rec when the recordings folder cannot be made: the box unticks and the notice line says why', async () => {
  // The folder goes under XDG_DATA_HOME, here a file: it cannot be created.
  const home = path.join(os.tmpdir(), `varnholt-e2e-not-a-folder-${process.pid}`);
  fs.writeFileSync(home, 'a file');
  try {
    // No gateway behind the port: the refusal is the recording's, whatever the session does.
    const app = await launch({ args: ['AAPL', '--port', String(await freePort())], env: { XDG_DATA_HOME: home } });
    try {
      const probe = await app.pageReady({ timeoutMs: 30000 });
      await probe.evaluate("document.getElementById('record-checkbox').click(), true");
      // The command answers before the file is tried; the recording's status tells the page.
      await probe.waitFor(`document.getElementById('notice-text').textContent.includes(
        ${JSON.stringify(`Recording could not start: the folder ${home}/varnholt/recordings cannot be created`)})`,
      { timeoutMs: 15000 });
      const view = await probe.evaluate(`({ box: document.getElementById('record-checkbox').checked,
        dot: document.getElementById('record-dot').className })`);
      assert.deepEqual(view, { box: false, dot: 'record-dot idle' });
    } finally {
      await app.stop();
    }
  } finally {
    fs.rmSync(home, { force: true });
  }
});
