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

// What CI lacks for a desktop program (root, no session bus): without a bus GLib
// autolaunches dbus-launch on the X display, which can hang start-up (dconf
// waits on it), so the session bus points at nothing and settings stay in
// memory; no accessibility bus either. Running as root needs nothing more:
// this WebKitGTK starts its web processes without the bubblewrap sandbox here,
// so the tests never set WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS.
export function sessionEnvironment() {
  return {
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/varnholt-e2e-bus',
    GSETTINGS_BACKEND: 'memory',
    NO_AT_BRIDGE: '1',
  };
}

// The tests' rendering: software drawing into shared memory, fixed rather than
// left to the program's own choice, so a test draws the same on any machine.
export function testRenderingEnvironment() {
  return { WEBKIT_DISABLE_DMABUF_RENDERER: '1', LIBGL_ALWAYS_SOFTWARE: '1' };
}

// Environment for the web view under Xvfb in CI.
export function webviewEnvironment() {
  return { ...sessionEnvironment(), ...testRenderingEnvironment() };
}

// Starts `binary` with `args` on a fresh display. Returns the process, its
// collected output, the inspector port and helpers.
// `rendering: 'program'` leaves the drawing path to the program (what a user gets).
export async function launch({ binary = binaryPath(), args = [], env = {}, rendering = 'test' } = {}) {
  const xvfb = await startXvfb();
  const port = await freePort();
  const spawnedAt = Date.now();  // wall clock, comparable with the page's performance.timeOrigin
  const child = spawn(binary, args, {
    env: {
      ...process.env,
      ...(rendering === 'program' ? sessionEnvironment() : webviewEnvironment()),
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
