// The window draws the same on both rendering paths: WebKit's default (what a
// machine with a GPU gets) and the software path the program takes where no GPU
// render node is usable. Each run leaves the choice to the program's option, in
// the environment a user has (no test rendering variables).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launch, binaryPath } from './lib/app.mjs';
import { hasXdotool, windowId } from './lib/x11.mjs';

function artifactDir() {
  const dir = process.env.VARNHOLT_E2E_ARTIFACTS
    ?? path.join(path.dirname(path.dirname(binaryPath())), 'e2e-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

const hasImport = spawnSync('sh', ['-c', 'command -v import && command -v convert']).status === 0;

// RGB bytes of a PNG.
function pixels(png) {
  const raw = spawnSync('convert', [png, '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20 });
  assert.equal(raw.status, 0, String(raw.stderr));
  return raw.stdout;
}

async function shoot(renderPath) {
  const app = await launch({ args: ['--render-path', renderPath], rendering: 'program' });
  try {
    const probe = await app.pageReady({ timeoutMs: 30000 });
    await probe.waitFor("document.activeElement === document.getElementById('symbol-input')");
    // Let WebKit paint the settled frame.
    await probe.evaluateAsync('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
    const png = path.join(artifactDir(), `render-path-${renderPath}.png`);
    const shot = spawnSync('import', ['-window', windowId(app.display), png],
      { env: { ...process.env, DISPLAY: app.display }, encoding: 'utf8', timeout: 15000 });
    assert.equal(shot.status, 0, shot.stderr);
    const log = app.output.stdout + app.output.stderr;
    return { png, log };
  } finally {
    await app.stop();
  }
}

test('the gpu and software paths draw the same window', async (t) => {
  if (!hasImport || !hasXdotool) {
    t.skip('ImageMagick or xdotool missing');
    return;
  }
  const gpu = await shoot('gpu');
  const software = await shoot('software');
  assert.match(gpu.log, /Rendering path: gpu \(--render-path\)/);
  assert.match(software.log, /Rendering path: software \(--render-path\)/);
  const a = pixels(gpu.png);
  const b = pixels(software.png);
  assert.equal(a.length, b.length, 'same window size');
  let differing = 0;
  const colours = new Set();
  for (let i = 0; i + 2 < a.length; i += 3) {
    if (Math.abs(a[i] - b[i]) > 8 || Math.abs(a[i + 1] - b[i + 1]) > 8 || Math.abs(a[i + 2] - b[i + 2]) > 8) differing++;
    if (colours.size < 64) colours.add((a[i] << 16) | (a[i + 1] << 8) | a[i + 2]);
  }
  const share = differing / (a.length / 3);
  console.log(`render paths: ${differing} of ${a.length / 3} pixels differ (${(100 * share).toFixed(3)} %); ${gpu.png}, ${software.png}`);
  assert.ok(colours.size > 4, 'the window is drawn, not blank');
  // Text antialiasing may differ by a shade here and there; the drawing may not.
  assert.ok(share < 0.005, `${(100 * share).toFixed(3)} % of the pixels differ`);
});
