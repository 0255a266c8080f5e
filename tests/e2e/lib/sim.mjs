// The simulated gateway for end-to-end runs: `startSim` runs varnholt-sim
// itself (its own synthetic stream at set rates), `startDriver` runs the
// scriptable varnholt_sim_driver (faults, paced load, bursts) and sends it
// one command per line. Both listen on free loopback ports.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { freePort } from './app.mjs';

// A program built next to the application when the variable is not set.
export function builtPath(variable, relative) {
  if (process.env[variable]) return process.env[variable];
  const app = process.env.VARNHOLT_BIN;
  if (!app) throw new Error(`${variable} is not set`);
  return path.join(path.dirname(path.dirname(app)), relative);
}

async function stopChild(child, exited) {
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGTERM');
    if (!(await Promise.race([exited, sleep(3000).then(() => null)]))) {
      child.kill('SIGKILL');
      await exited;
    }
  }
}

// `args`: more of varnholt-sim's options (e.g. ['--wall', '187.45:50000']).
export async function startSim({ depthRate = 50, tradeRate = 3, seed = 1, args = [] } = {}) {
  const port = await freePort();
  const luldPort = await freePort();
  const child = spawn(builtPath('VARNHOLT_SIM_BIN', 'tools/sim/varnholt-sim'),
    ['--port', String(port), '--luld-port', String(luldPort), '--depth-rate', String(depthRate),
      '--trade-rate', String(tradeRate), '--seed', String(seed), ...args],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, NO_COLOR: '1' } });
  const output = { text: '' };
  const exited = once(child, 'exit');
  await new Promise((resolve, reject) => {
    const onData = (c) => {
      output.text += c;
      if (output.text.includes('LULD band feed listening')) resolve();
    };
    child.stdout.setEncoding('utf8').on('data', onData);
    child.stderr.setEncoding('utf8').on('data', onData);
    child.on('exit', (code) => reject(new Error(`varnholt-sim ended (${code}): ${output.text}`)));
  });
  return {
    port,
    luldPort,
    luldUrl: `ws://127.0.0.1:${luldPort}/api/ws/luld`,
    output,
    child,
    stop: () => stopChild(child, exited),
  };
}

export async function startDriver({ depthRate = 0, tradeRate = 0 } = {}) {
  const child = spawn(builtPath('VARNHOLT_SIM_DRIVER_BIN', 'tests/e2e/varnholt_sim_driver'),
    [String(depthRate), String(tradeRate)],
    { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, NO_COLOR: '1' } });
  const exited = once(child, 'exit');
  const log = { text: '' };
  child.stderr.setEncoding('utf8').on('data', (c) => { log.text += c; });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const queued = [];
  lines.on('line', (line) => {
    if (!line.startsWith('{')) { log.text += line + '\n'; return; }
    const value = JSON.parse(line);
    const w = waiting.shift();
    if (w) w(value); else queued.push(value);
  });
  const next = () => (queued.length ? Promise.resolve(queued.shift())
    : new Promise((resolve) => waiting.push(resolve)));
  const ready = await Promise.race([next(), exited.then(([code]) => { throw new Error(`driver ended (${code}): ${log.text}`); })]);
  return {
    port: ready.port,
    luldPort: ready.luld_port,
    luldUrl: `ws://127.0.0.1:${ready.luld_port}/api/ws/luld`,
    child,
    log,
    // One command; resolves with its JSON answer (throws on an error answer).
    async command(line) {
      const answer = next();
      child.stdin.write(line + '\n');
      const value = await answer;
      if (value.error) throw new Error(`driver: ${line}: ${value.error}`);
      return value;
    },
    async stop() {
      child.stdin.end('quit\n');
      if (!(await Promise.race([exited, sleep(3000).then(() => null)]))) await stopChild(child, exited);
    },
  };
}
