// The map in the real window against varnholt-sim holding a wall at a fixed
// price: the Map box and the key M switch the pane; the wall is the brightest
// row of the canvas and sits at its price; a trade is a circle at its price;
// after Disconnect no column is drawn. The canvas is read through the
// inspector (getImageData) and the price under a pixel through the map's own
// hover box. One program start for all.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { launch } from './lib/app.mjs';
import { startSim } from './lib/sim.mjs';
import { hasXdotool, x, windowId } from './lib/x11.mjs';

const WALL_PRICE = 187.45;
const WALL_SIZE = 50000;
const palette = JSON.parse(readFileSync(new URL('../../app/page/map-palette.json', import.meta.url), 'utf8'));

// Installed in the page: the canvas as it was drawn, measured there (per pixel
// row the mean luminance of the pixels that hold data, not the no-data grey;
// how many pixel columns at the right hold none; the pixels of solid trade
// colours), and the map's hover box for a canvas pixel, asked with a pointer
// event in the same task, so no paint comes between the two.
const installHelpers = `(() => {
  const noData = ${JSON.stringify(palette.no_data)};
  const trades = ${JSON.stringify([palette.trade_buy, palette.trade_sell, palette.trade_unknown])};
  window.__mapMeasure = () => {
    const canvas = document.getElementById('map-canvas');
    if (!canvas || canvas.width === 0 || canvas.height === 0) return null;
    const { width, height } = canvas;
    const data = canvas.getContext('2d').getImageData(0, 0, width, height).data;
    const same = (i, c) => data[i] === c[0] && data[i + 1] === c[1] && data[i + 2] === c[2];
    const rows = [];
    const dataColumns = new Array(width).fill(false);
    const tradePixels = [];
    for (let y = 0; y < height; y++) {
      let sum = 0;
      let n = 0;
      for (let x = 0; x < width; x++) {
        const i = (y * width + x) * 4;
        if (same(i, noData)) continue;
        dataColumns[x] = true;
        sum += 0.2126 * data[i] + 0.7152 * data[i + 1] + 0.0722 * data[i + 2];
        n++;
        if (trades.some((c) => same(i, c))) tradePixels.push([x, y]);
      }
      rows.push(n > 0 ? sum / n : 0);
    }
    let emptyAtRight = 0;
    while (emptyAtRight < width && !dataColumns[width - 1 - emptyAtRight]) emptyAtRight++;
    return { width, height, rows, tradePixels, emptyAtRight, dataWidth: dataColumns.filter(Boolean).length };
  };
  window.__mapTipAt = (x, y) => {
    const plot = document.getElementById('map-plot');
    const r = plot.getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    plot.dispatchEvent(new MouseEvent('mousemove', { clientX: r.left + x / dpr, clientY: r.top + (y + 0.5) / dpr, bubbles: true }));
    const tip = document.getElementById('map-tip');
    return tip.hidden ? null : tip.textContent.split('\\n');
  };
  return true;
})()`;

// The tip's lines: [time, price, "resting N" or "no book", "traded N (...)"].
const sharesIn = (line, word) => Number((new RegExp(`^${word} ([\\d,]+)`).exec(line ?? '') ?? [])[1]?.replaceAll(',', ''));

// The page's width, the ladder's and the tape's, and the plot's size (none before the map was first on).
const layout = `(() => {
  const box = (id) => document.getElementById(id)?.getBoundingClientRect() ?? { width: 0, height: 0 };
  return { window: window.innerWidth, ladder: box('book-side').width, tape: box('tas-panel').width,
    plot: [box('map-plot').width, box('map-plot').height] };
})()`;

describe('the map pane', () => {
  let sim;
  let app;
  let probe;
  let wid = null;

  // Clicks an element with the real pointer (or in the page without xdotool).
  async function click(id) {
    if (wid) {
      const [cx, cy] = await probe.evaluate(`(() => {
        const r = document.getElementById('${id}').getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
      })()`);
      x(app.display, ['mousemove', '--window', wid, String(cx), String(cy), 'click', '1']);
    } else {
      await probe.evaluate(`document.getElementById('${id}').click(), true`);
    }
  }

  async function key(name) {
    if (wid) {
      x(app.display, ['key', name]);
    } else {
      await probe.evaluate(`document.body.dispatchEvent(new KeyboardEvent('keydown', { key: '${name}', bubbles: true })), true`);
    }
  }

  async function mapOn() {
    return (await probe.evaluateAsync("window.varnholt.invoke('get_view_state')")).value.map_enabled;
  }

  before(async () => {
    sim = await startSim({ depthRate: 100, tradeRate: 20, seed: 5, args: ['--wall', `${WALL_PRICE}:${WALL_SIZE}`] });
    app = await launch({ args: ['AAPL', '--port', String(sim.port), '--ibkr-rows', '40'] });
    probe = await app.pageReady();
    await probe.waitFor("document.getElementById('status-text').textContent === 'AAPL'", { timeoutMs: 20000 });
    await probe.waitFor("document.querySelectorAll('#book-body tr').length > 5");
    if (hasXdotool) wid = windowId(app.display);
    // Every map-column and the connection's end, in the order the page got them.
    await probe.evaluate(`(() => {
      window.__mapEvents = [];
      window.varnholt.listen('map-column', (e) => window.__mapEvents.push(['column', e.payload]));
      window.varnholt.listen('connection-status', (e) => window.__mapEvents.push(['status', e.payload]));
      window.varnholt.listen('trade-update', (e) => window.__mapEvents.push(['trade', e.payload]));
      return true;
    })()`);
    await probe.evaluate(installHelpers);
  });
  after(async () => {
    await app?.stop();
    await sim?.stop();
  });

  test('the Map box and the key M switch the pane', async () => {
    assert.equal(await probe.evaluate("document.getElementById('map-pane').hidden"), true);
    assert.equal(await mapOn(), false);
    const before = await probe.evaluate(layout);
    await click('map-checkbox');
    await probe.waitFor("!document.getElementById('map-pane').hidden");
    assert.equal(await probe.evaluate("document.getElementById('map-checkbox').checked"), true);
    assert.equal(await mapOn(), true);
    // The window widens: the map gets at least 400 x 300 pixels, the ladder and the tape keep theirs.
    await probe.waitFor(`(${layout}).plot[0] >= 400 && (${layout}).plot[1] >= 300`).catch(() => {});
    const on = await probe.evaluate(layout);
    assert.ok(on.plot[0] >= 400 && on.plot[1] >= 300, `plot ${on.plot.join(' x ')}`);
    assert.ok(on.ladder >= before.ladder && on.tape >= before.tape, `${JSON.stringify(before)} -> ${JSON.stringify(on)}`);

    await key('m');  // the pointer's click left the focus on the box, not in the symbol field
    await probe.waitFor("document.getElementById('map-pane').hidden");
    assert.equal(await probe.evaluate("document.getElementById('map-checkbox').checked"), false);
    assert.equal(await mapOn(), false);
    // Off, the window is as it was.
    await probe.waitFor(`window.innerWidth === ${before.window}`);
    await key('m');
    await probe.waitFor("!document.getElementById('map-pane').hidden");
    assert.equal(await mapOn(), true);
  });

  test('the wall the simulator holds is the brightest row, at its price', async () => {
    // Two seconds of columns.
    await probe.waitFor('window.__mapMeasure()?.dataWidth >= 40', { timeoutMs: 20000 });
    const { tip } = await probe.evaluate(`(() => {
      const m = window.__mapMeasure();
      let brightest = 0;
      m.rows.forEach((v, y) => { if (v > m.rows[brightest]) brightest = y; });
      return { tip: window.__mapTipAt(m.width - 20, brightest) };
    })()`);
    assert.ok(tip, 'no hover box');
    assert.equal(tip[1], WALL_PRICE.toFixed(2), `the brightest row is at ${tip[1]}: ${tip.join(' | ')}`);
    assert.ok(sharesIn(tip[2], 'resting') >= WALL_SIZE, tip.join(' | '));
  });

  test('a trade is a circle at its price', async () => {
    await probe.waitFor('window.__mapMeasure()?.tradePixels.length > 0', { timeoutMs: 20000 });
    // The middle of each run of trade colour along a pixel row lies inside a
    // circle; the longest runs first (a circle's widest row is its centre's).
    const found = await probe.evaluate(`(() => {
      const m = window.__mapMeasure();
      const byRow = new Map();
      for (const [x, y] of m.tradePixels) byRow.set(y, [...(byRow.get(y) ?? []), x]);
      const runs = [];
      for (const [y, xs] of byRow) {
        let start = 0;
        for (let i = 1; i <= xs.length; i++) {
          if (i === xs.length || xs[i] !== xs[i - 1] + 1) {
            runs.push({ y, x: xs[start + ((i - start) >> 1)], length: i - start });
            start = i;
          }
        }
      }
      runs.sort((a, b) => b.length - a.length);
      const tips = runs.slice(0, 20).map((run) => window.__mapTipAt(run.x, run.y));
      return { tips, hit: tips.find((t) => t && /^traded [1-9]/.test(t[3])) ?? null };
    })()`);
    assert.ok(found.hit, `no trade under a circle: ${JSON.stringify(found.tips.slice(0, 3))}`);
    const tradePrices = (await probe.evaluate('window.__mapEvents'))
      .filter(([kind]) => kind === 'trade').map(([, t]) => t.price.toFixed(2));
    assert.ok(tradePrices.includes(found.hit[1]), `${found.hit[1]} is not a price traded at: ${found.hit.join(' | ')}`);
    assert.ok(sharesIn(found.hit[3], 'traded') > 0);
  });

  test('after Disconnect no column is drawn', async () => {
    await click('connect-btn');
    await probe.waitFor("document.getElementById('status-text').textContent === 'Disconnected'");
    // Time goes on at the right edge with nothing drawn in it: a second of it.
    await probe.waitFor('window.__mapMeasure()?.emptyAtRight >= 20 * window.devicePixelRatio', { timeoutMs: 20000 });
    const seen = await probe.evaluate('window.__mapEvents');
    const ended = seen.findIndex(([kind, p]) => kind === 'status' && p.connected === false);
    assert.ok(ended >= 0);
    const late = seen.slice(ended).filter(([kind]) => kind === 'column');
    assert.equal(late.length, 0, `columns after the session ended: ${JSON.stringify(late.slice(0, 2))}`);
    assert.equal(await mapOn(), true, 'the map stays on without a session');
  });
});
