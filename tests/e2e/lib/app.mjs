// Starts the real program on its own Xvfb display with the remote inspector
// on a free loopback port, and stops both. Each test gets its own display and
// port, so test files can run in parallel.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { once } from 'node:events';
import { setTimeout as sleep } from 'node:timers/promises';
import { InspectorProbe } from './inspector.mjs';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Xvfb picks a free display itself (-displayfd) and tells us its number.
export async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let stderr = '';
  xvfb.stderr.on('data', (c) => { stderr += c; });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (c) => {
      text += c;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${stderr}`)));
  });
  return {
    display,
    async stop() {
      if (xvfb.exitCode === null && xvfb.signalCode === null) {
        xvfb.kill('SIGTERM');
        await once(xvfb, 'exit');
      }
    },
  };
}

export function binaryPath(variable = 'VARNHOLT_BIN') {
  const path = process.env[variable];
  if (!path) throw new Error(`${variable} is not set (the path of the program to test)`);
  return path;
}

// Environment for the web view under Xvfb in CI (root, no session bus, no GPU).
export function webviewEnvironment() {
  const env = {};
  // Running as root needs nothing more: this WebKitGTK starts its web
  // processes without the bubblewrap sandbox here, so the tests never set
  // WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS.
  // Xvfb has no GPU: draw in software instead of trying DMA-BUF first.
  env.WEBKIT_DISABLE_DMABUF_RENDERER = '1';
  env.LIBGL_ALWAYS_SOFTWARE = '1';
  // CI has no session bus. Without one GLib autolaunches dbus-launch on the X
  // display, which can hang start-up (dconf waits on it), so point the session
  // bus at nothing and keep settings in memory. No accessibility bus either.
  env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=/nonexistent/varnholt-e2e-bus';
  env.GSETTINGS_BACKEND = 'memory';
  env.NO_AT_BRIDGE = '1';
  return env;
}

// Starts `binary` with `args` on a fresh display. Returns the process, its
// collected output, the inspector port and helpers.
export async function launch({ binary = binaryPath(), args = [], env = {} } = {}) {
  const xvfb = await startXvfb();
  const port = await freePort();
  const spawnedAt = Date.now();  // wall clock, comparable with the page's performance.timeOrigin
  const child = spawn(binary, args, {
    env: {
      ...process.env,
      ...webviewEnvironment(),
      DISPLAY: xvfb.display,
      WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`,
      NO_COLOR: '1',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const output = { stdout: '', stderr: '' };
  child.stdout.setEncoding('utf8').on('data', (c) => { output.stdout += c; });
  child.stderr.setEncoding('utf8').on('data', (c) => { output.stderr += c; });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });
  let probe = null;
  return {
    child,
    output,
    port,
    display: xvfb.display,
    spawnedAt,
    exited,
    async probe(options) {
      probe ??= await InspectorProbe.connect(port, options);
      return probe;
    },
    // Waits for the page's bridge and main script to be in place.
    async pageReady(options) {
      const p = await this.probe(options);
      await p.waitFor("document.readyState === 'complete' && !!window.varnholt", options);
      return p;
    },
    async waitExit(timeoutMs = 10000) {
      return Promise.race([exited, sleep(timeoutMs).then(() => null)]);
    },
    async stop() {
      probe?.close();
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        if (!(await Promise.race([exited, sleep(5000).then(() => null)]))) {
          child.kill('SIGKILL');
          await exited;
        }
      }
      await xvfb.stop();
    },
  };
}
