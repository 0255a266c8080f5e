// The command line says what it did. --help and --version answer on standard
// output and exit 0 without a window, with a display or without one; a command
// line the program cannot use starts it with all defaults, and the WARN line
// and the window's status say why until the first connect.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { binaryPath, launch, startXvfb } from './lib/app.mjs';
import { builtPath } from './lib/sim.mjs';

const text = (id) => `document.getElementById('${id}').textContent`;

// Runs a program to its end; its exit and what it printed.
async function run(binary, args, env) {
  const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (c) => { stdout += c; });
  child.stderr.setEncoding('utf8').on('data', (c) => { stderr += c; });
  const [code, signal] = await once(child, 'exit');
  return { code, signal, stdout, stderr };
}

function withoutDisplay() {
  const env = { ...process.env, NO_COLOR: '1' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

describe('--help and --version', () => {
  const programs = [
    { name: 'varnholt', binary: () => binaryPath(), usage: /^Level II market depth viewer\nUsage: varnholt \[OPTIONS\] \[SYMBOL\]\n/ },
    { name: 'varnholt-sim', binary: () => builtPath('VARNHOLT_SIM_BIN', 'tools/sim/varnholt-sim'), usage: /^varnholt-sim: a simulated TWS/ },
  ];
  for (const program of programs) {
    test(`${program.name}: printed on standard output, exit 0, with and without a display`, async () => {
      const xvfb = await startXvfb();
      try {
        for (const env of [withoutDisplay(), { ...withoutDisplay(), DISPLAY: xvfb.display }]) {
          const where = env.DISPLAY ? `on ${env.DISPLAY}` : 'without a display';
          const version = await run(program.binary(), ['--version'], env);
          assert.deepEqual({ code: version.code, signal: version.signal, stderr: version.stderr },
            { code: 0, signal: null, stderr: '' }, `--version ${where}: ${version.stdout}`);
          assert.match(version.stdout, new RegExp(`^${program.name} \\d+\\.\\d+\\.\\d+\\n$`), where);

          const help = await run(program.binary(), ['--help'], env);
          assert.deepEqual({ code: help.code, signal: help.signal, stderr: help.stderr },
            { code: 0, signal: null, stderr: '' }, `--help ${where}: ${help.stdout}`);
          assert.match(help.stdout, program.usage, where);
          assert.match(help.stdout, /--version/, where);
        }
      } finally {
        await xvfb.stop();
      }
    });
  }
});

describe('a command line the program cannot use', () => {
  const cases = [
    { args: ['AAPL', '--prot', '7497'], problem: 'unknown option --prot' },
    { args: ['AAPL', '--port', '70000', '--luld-enabled'], problem: "bad value '70000' for --port" },
  ];
  for (const { args, problem } of cases) {
    test(`${args.join(' ')}: all defaults, the WARN line and the status say "${problem}" until the first connect`, async () => {
      const notice = `Command line ignored (${problem}); starting with all defaults`;
      const app = await launch({ args });
      try {
        const probe = await app.pageReady();
        await probe.waitFor(`${text('status-text')} === ${JSON.stringify(notice)}`);
        assert.equal(await probe.evaluate("document.getElementById('status-dot').className"), 'disconnected');
        const lines = app.output.stdout.split('\n');
        assert.ok(lines.some((l) => l.endsWith(` WARN varnholt_gui: ${notice}`)), app.output.stdout);
        // All defaults: no symbol was taken, so no session started by itself.
        assert.doesNotMatch(app.output.stdout, /Connecting to IBKR/);
        assert.equal(await probe.evaluate("document.getElementById('symbol-input').value"), '');

        // The first connect (to the default address, whatever answers there) replaces it.
        await probe.evaluate("document.getElementById('symbol-input').value = 'AAPL'; "
          + "document.getElementById('connect-btn').click(); true");
        await probe.waitFor(`!${text('status-text')}.includes('Command line ignored')`);
      } finally {
        await app.stop();
      }
    });
  }
});
