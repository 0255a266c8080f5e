// The monitor end to end: the real program under Xvfb against varnholt-sim
// (TWS API gateway and LULD band feed), connected by a symbol typed into the
// page with real X keys or by a symbol on the command line. Also saves a
// screenshot of the window and prints render timings of the real web view
// (printed, never asserted).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launch, binaryPath } from './lib/app.mjs';
import { startSim } from './lib/sim.mjs';
import { TAPE_LENGTH } from './lib/tape.mjs';

const PALETTE = ['#2f9755', '#385ec7', '#c7aa25', '#a03897', '#25a1b3', '#c75e2f'];

function artifactDir() {
  const dir = process.env.VARNHOLT_E2E_ARTIFACTS
    ?? path.join(path.dirname(path.dirname(binaryPath())), 'e2e-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function hasProgram(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`]).status === 0;
}

function x(display, program, args) {
  const run = spawnSync(program, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 15000 });
  if (run.status !== 0) throw new Error(`${program} ${args.join(' ')}: ${run.status} ${run.stderr}`);
  return run.stdout;
}

function appArgs(sim, extra = []) {
  return [...extra, '--port', String(sim.port), '--luld-enabled', '--luld-ws-url', sim.luldUrl];
}

// The window's X id (the program's only visible top-level window; its title ends with Varnholt).
function windowId(display) {
  return x(display, 'xdotool', ['search', '--sync', '--onlyvisible', '--name', 'Varnholt$']).trim().split('\n')[0];
}

async function typeSymbol(app, probe, symbol) {
  if (hasProgram('xdotool')) {
    // Real pointer and keys through the X server: click into the field, type, Enter.
    const wid = windowId(app.display);
    const [cx, cy] = await probe.evaluate(`(() => {
      const r = document.getElementById('symbol-input').getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    })()`);
    x(app.display, 'xdotool', ['mousemove', '--window', wid, String(cx), String(cy), 'click', '1']);
    await probe.waitFor("document.activeElement === document.getElementById('symbol-input')");
    x(app.display, 'xdotool', ['type', '--delay', '20', symbol.toLowerCase()]);
    await probe.waitFor(`document.getElementById('symbol-input').value === '${symbol.toLowerCase()}'`);
    x(app.display, 'xdotool', ['key', 'Return']);
  } else {
    await probe.evaluate(`(() => {
      const input = document.getElementById('symbol-input');
      input.value = '${symbol.toLowerCase()}';
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      return true;
    })()`);
  }
}

const text = (id) => `document.getElementById('${id}').textContent`;

// Everything a connected, streaming monitor shows.
async function assertMonitorFilled(probe, symbol) {
  await probe.waitFor(`document.querySelectorAll('#book-body tr').length > 0`, { timeoutMs: 20000 });
  await probe.waitFor(`${text('tob-bid')} !== '--' && ${text('tob-ask')} !== '--'`);
  await probe.waitFor(`/^Updates: [1-9]\\d*$/.test(${text('update-count')})`);
  await probe.waitFor(`document.querySelectorAll('#tas-body tr').length > 0`);
  await probe.waitFor(`${text('stat-vol')} !== '--' && ${text('stat-vwap')} !== '--'`);
  await probe.waitFor(`${text('company-info')} !== ''`);

  const shown = await probe.evaluate(`(() => {
    const t = (id) => document.getElementById(id).textContent;
    const rows = [...document.querySelectorAll('#book-body tr')];
    return {
      status: t('status-text'), input: document.getElementById('symbol-input').value,
      dot: document.getElementById('status-dot').className, button: t('connect-btn'),
      bid: t('tob-bid'), ask: t('tob-ask'), spread: t('tob-spread'), spreadFooter: t('spread-display'),
      pressure: t('stat-pressure'), z: t('stat-zscore'), delta: t('stat-delta'), ticks: t('stat-ticks'),
      vol: t('stat-vol'), vwap: t('stat-vwap'), company: t('company-info'),
      bands: [...new Set(rows.map((r) => r.className))],
      firstRow: [...rows[0].cells].map((c) => c.textContent),
      tas: [...document.querySelector('#tas-body tr').cells].map((c) => c.textContent),
    };
  })()`);
  assert.equal(shown.status, symbol);
  assert.equal(shown.input, symbol);
  assert.equal(shown.dot, 'connected');
  assert.equal(shown.button, 'Disconnect');
  assert.match(shown.bid, /^\d+\.\d{2}$/);
  assert.match(shown.ask, /^\d+\.\d{2}$/);
  assert.ok(Number(shown.bid) < Number(shown.ask), `bid ${shown.bid} below ask ${shown.ask}`);
  assert.match(shown.spread, /^\d+\.\d{4}$/);
  assert.match(shown.spreadFooter, /^Spread: \$\d+\.\d{2,4}$/);
  assert.match(shown.pressure, /^\d+\.\d{2}$/);
  assert.match(shown.ticks, /^↑\d+ ↓\d+$/);
  assert.match(shown.vol, /^\d+(\.\d)?[KM]?$/);
  assert.match(shown.vwap, /^\d+\.\d{2}$/);
  assert.equal(shown.company, 'APPLE INC | Technology / Computers');
  assert.ok(shown.bands.includes('price-color-0') && shown.bands.includes('price-color-1'), shown.bands.join());
  // First ladder row: bid size, venue, bid price, divider, ask price, venue, ask size.
  assert.equal(shown.firstRow.length, 7);
  assert.equal(shown.firstRow[2], shown.bid);
  assert.equal(shown.firstRow[3], '\u2502');
  assert.equal(shown.firstRow[4], shown.ask);
  assert.equal(shown.tas.length, 4);
  assert.match(shown.tas[1], /^\d+\.\d{2}$/);
  return shown;
}

// Counts pixels within `tolerance` (per channel) of each colour.
function paletteCounts(png, tolerance = 6) {
  const raw = spawnSync('convert', [png, '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20 });
  assert.equal(raw.status, 0, String(raw.stderr));
  const want = PALETTE.map((h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16)));
  const counts = new Array(PALETTE.length).fill(0);
  const px = raw.stdout;
  for (let i = 0; i + 2 < px.length; i += 3) {
    for (let k = 0; k < want.length; k++) {
      const [r, g, b] = want[k];
      if (Math.abs(px[i] - r) <= tolerance && Math.abs(px[i + 1] - g) <= tolerance && Math.abs(px[i + 2] - b) <= tolerance) {
        counts[k]++;
        break;
      }
    }
  }
  return Object.fromEntries(PALETTE.map((h, k) => [h, counts[k]]));
}

describe('symbol typed into the page', () => {
  let sim;
  let app;
  let probe;
  before(async () => {
    sim = await startSim({ depthRate: 50, tradeRate: 5 });
    app = await launch({ args: appArgs(sim) });
    probe = await app.pageReady();
  });
  after(async () => {
    await app?.stop();
    await sim?.stop();
  });

  test('typing the symbol and Enter connects; ladder, top of book, footer, statistics, time and sales and company fill', async () => {
    await probe.waitFor("document.activeElement === document.getElementById('symbol-input')");
    await typeSymbol(app, probe, 'AAPL');
    await assertMonitorFilled(probe, 'AAPL');
    const state = await probe.evaluateAsync("window.varnholt.invoke('get_state')");
    assert.equal(state.ok, true);
    assert.equal(state.value.symbol, 'AAPL');
    assert.equal(state.value.connected, true);
    // The footer keeps counting while rows arrive.
    const count = () => probe.evaluate(`Number(${text('update-count')}.slice(9))`);
    const first = await count();
    await probe.waitFor(`Number(${text('update-count')}.slice(9)) > ${first}`);
  });

  test('the LULD bar shows the band the feed sends', async () => {
    await probe.waitFor("document.getElementById('luld-dot').className === 'luld-dot connected'", { timeoutMs: 15000 });
    await probe.waitFor("document.getElementById('luld-bar').style.display === 'flex'", { timeoutMs: 15000 });
    const band = await probe.evaluate(`[${text('luld-up')}, ${text('luld-down')},
      getComputedStyle(document.getElementById('luld-bar')).display]`);
    assert.match(band[0], /^\d+\.\d{2}$/);
    assert.match(band[1], /^\d+\.\d{2}$/);
    assert.ok(Number(band[1]) < Number(band[0]), `down ${band[1]} below up ${band[0]}`);
    assert.equal(band[2], 'flex');
  });

  test('a screenshot of the 760 x 450 window shows all six ladder colours', async (t) => {
    if (!hasProgram('import') || !hasProgram('xdotool')) {
      t.skip('ImageMagick import or xdotool missing');
      return;
    }
    // Deepest ladder so the six bands are on screen together; wait for a redraw at that depth.
    await probe.evaluate(`(() => {
      const s = document.getElementById('depth-slider');
      s.value = '50';
      s.dispatchEvent(new Event('input'));
      return true;
    })()`);
    // The simulated book's level count wanders around six, and venues per level
    // vary: shoot while the sixth band's first row is on screen. The ladder keeps
    // changing while the shot is taken, so the page's state after the shot does
    // not tell what the shot caught: the shot itself is read, and taken again
    // (a few tries) when the sixth band had moved off screen in it.
    const sixthOnScreen = `(() => {
      const row = document.querySelector('#book-body tr.price-color-5');
      if (!row) return false;
      return row.getBoundingClientRect().top < document.getElementById('book-container').getBoundingClientRect().bottom - 4;
    })()`;
    const wid = windowId(app.display);
    const geometry = x(app.display, 'xdotool', ['getwindowgeometry', '--shell', wid]);
    const png = path.join(artifactDir(), 'monitor-760x450.png');
    let counts;
    let attempt = 1;
    for (; ; attempt++) {
      await probe.waitFor(sixthOnScreen, { timeoutMs: 15000 });
      // Let WebKit paint the settled frame.
      await probe.evaluateAsync('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
      x(app.display, 'import', ['-window', wid, png]);
      counts = paletteCounts(png);
      if (Object.values(counts).every((n) => n > 50) || attempt === 10) break;
    }
    const size = spawnSync('identify', ['-format', '%wx%h', png], { encoding: 'utf8' }).stdout.trim();
    console.log(`screenshot ${png} (${size}, shot ${attempt}); ${geometry.replace(/\n/g, ' ').trim()}; palette pixels ${JSON.stringify(counts)}`);
    assert.equal(size, '760x450');
    for (const [colour, n] of Object.entries(counts)) assert.ok(n > 50, `${colour}: ${n} pixels`);
  });

  test('render timings in the real web view (printed)', async () => {
    // The page's own module instances: a module is loaded once per page.
    const answer = await probe.evaluateAsync(`Promise.all([import('./ladder.js'), import('./tape.js')])
      .then(([{ renderBook }, { renderTrade }]) => {
      const venues = ['ARCA', 'NSDQ', 'BATS'];
      const side = (base, dir, extra) => Array.from({ length: 50 }, (_, i) => ({
        price: base + dir * i * 0.01,
        exchanges: venues.map((v, k) => [v, 100 * (i + k + 1) + extra]),
      }));
      // Two books that differ in every size, drawn in turn: each refresh rewrites
      // every size cell, as in a busy open.
      const books = [0, 1].map((extra) => [side(187.49, -1, extra), side(187.51, 1, extra)]);
      // Timers may be coarse: time batches and take the median batch mean.
      const median = (xs) => xs.sort((a, b) => a - b)[xs.length >> 1];
      const timed = (batches, perBatch, fn) => {
        const means = [];
        for (let b = 0; b < batches; b++) {
          const t0 = performance.now();
          for (let i = 0; i < perBatch; i++) fn(i);
          means.push((performance.now() - t0) / perBatch);
        }
        return median(means);
      };
      const book = timed(7, 30, (i) => renderBook(...books[i % 2]));
      const bookLaidOut = timed(7, 30, (i) => {
        renderBook(...books[i % 2]);
        void document.getElementById('book-body').offsetHeight;
      });
      const trade = timed(7, 500, (i) =>
        renderTrade({ time: '09:30:00', price: 187.5 + (i % 7) * 0.01, size: 100 + i, exchange: 'ARCA' }));
      return {
        rows: document.querySelectorAll('#book-body tr').length,
        renderBook_ms: book, renderBook_with_layout_ms: bookLaidOut,
        renderTrade_ms: trade, tas_rows: document.querySelectorAll('#tas-body tr').length,
      };
    })`, { timeoutMs: 60000 });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    const figures = answer.value;
    console.log(`real web view: renderBook 50+50 levels x 3 venues (${figures.rows} rows) ` +
      `${figures.renderBook_ms.toFixed(3)} ms, with layout ${figures.renderBook_with_layout_ms.toFixed(3)} ms; ` +
      `renderTrade ${figures.renderTrade_ms.toFixed(4)} ms (goals 2 ms and 0.2 ms)`);
    assert.equal(figures.rows, 150);
    // The list holds 200 trades; the page draws those near the view.
    assert.ok(figures.tas_rows > 0 && figures.tas_rows < 200, `${figures.tas_rows} rows drawn`);
    assert.equal(await probe.evaluate(TAPE_LENGTH), 200);
  });
});

describe('symbol on the command line', () => {
  let sim;
  let app;
  before(async () => {
    sim = await startSim({ depthRate: 50, tradeRate: 5, seed: 7 });
    app = await launch({ args: appArgs(sim, ['AAPL']) });
  });
  after(async () => {
    await app?.stop();
    await sim?.stop();
  });

  test('connects at start-up and fills the monitor', async () => {
    const probe = await app.pageReady();
    await assertMonitorFilled(probe, 'AAPL');
    await probe.waitFor("document.getElementById('luld-bar').style.display === 'flex'", { timeoutMs: 15000 });
  });
});
