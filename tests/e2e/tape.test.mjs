// Time and sales in the real web view, against varnholt-sim: the page draws
// only the rows near the view, and scrolling shows every one of the newest 200
// trades in its place; a list scrolled back keeps its offset as trades arrive.
// The trades the page was sent are recorded in the page by a second listener
// of the bridge, beside the page's own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './lib/app.mjs';
import { startSim } from './lib/sim.mjs';
import { DRAWN, TAPE_ROW_HEIGHT as H, scrollTapeTo, readWholeTape } from './lib/tape.mjs';

// The newest 200 trades sent, newest first, as the page writes their cells
// (prices of the simulated symbol are above 1: two decimals).
const EXPECTED = `window.__sent.slice(-200).reverse().map((t) => [String(t.time), t.price.toFixed(2), String(t.size), t.exchange ?? ''])`;

test('the list draws the rows in view, scrolls over all 200, and keeps its place as trades arrive', async () => {
  const sim = await startSim({ depthRate: 20, tradeRate: 60 });
  const app = await launch({ args: ['AAPL', '--port', String(sim.port)] });
  try {
    const probe = await app.pageReady({ timeoutMs: 30000 });
    await probe.evaluate("window.__sent = [], window.varnholt.listen('trade-update', (e) => window.__sent.push(e.payload)), true");
    await probe.waitFor('window.__sent.length >= 230', { timeoutMs: 60000 });

    // Scrolled back while trades arrive: the same offset, the rows under it
    // those now at its place in the list. Read in one turn of the page, so
    // the list and the rows are of the same moment.
    const top = 50 * H;
    assert.equal((await probe.evaluateAsync(scrollTapeTo(top))).value, top);
    const n = await probe.evaluate('window.__sent.length');
    await probe.waitFor(`window.__sent.length >= ${n + 10}`, { timeoutMs: 20000 });
    const scrolled = await probe.evaluate(`({ drawn: ${DRAWN}, expected: ${EXPECTED} })`);
    assert.equal(scrolled.drawn.top, top, 'the offset stays');
    assert.ok(scrolled.drawn.from <= 50 && scrolled.drawn.from + scrolled.drawn.rows.length > 60, JSON.stringify(scrolled.drawn.from));
    assert.deepEqual(scrolled.drawn.rows,
      scrolled.expected.slice(scrolled.drawn.from, scrolled.drawn.from + scrolled.drawn.rows.length));

    // Disconnected, the list stands still and is read through.
    await probe.evaluateAsync("window.varnholt.invoke('disconnect')");
    await probe.waitFor("document.getElementById('status-dot').className === 'disconnected'", { timeoutMs: 15000 });
    const expected = await probe.evaluate(EXPECTED);
    assert.equal(expected.length, 200);

    const geometry = await probe.evaluate(`(() => {
      const s = document.getElementById('tas-scroll');
      const rows = document.getElementById('tas-body').rows;
      return { drawn: rows.length, view: s.clientHeight, height: s.scrollHeight,
        head: document.querySelector('#tas-table thead').getBoundingClientRect().height };
    })()`);
    assert.ok(geometry.view > 100, JSON.stringify(geometry));
    assert.ok(geometry.drawn < 200 && geometry.drawn >= Math.floor(geometry.view / H), JSON.stringify(geometry));
    // The scroll bar is the whole list's: head and 200 rows (a drawn row may be a pixel taller).
    assert.ok(geometry.height >= geometry.head + 200 * H && geometry.height <= geometry.head + 200 * H + geometry.drawn,
      JSON.stringify(geometry));

    assert.deepEqual(await readWholeTape(probe), expected);

    // What the engine shows at a point of the view is the trade at that place in
    // the list: at the top, part way down and at the bottom.
    for (const at of [0, 73 * H + 9, 1e6]) {
      const offset = (await probe.evaluateAsync(scrollTapeTo(at))).value;
      const hits = await probe.evaluate(`(() => {
        const s = document.getElementById('tas-scroll').getBoundingClientRect();
        // The head cells stick to the top of the view; the head row scrolls away.
        const head = document.querySelector('#tas-table th').getBoundingClientRect().bottom;
        return [head + 2, (head + s.bottom) / 2, s.bottom - 2].map((y) => {
          const row = document.elementFromPoint(s.left + 20, y)?.closest('#tas-body tr');
          return row ? { y: y - s.top, cells: [...row.cells].map((c) => c.textContent), classes: row.className } : { y: y - s.top };
        });
      })()`);
      for (const hit of hits) {
        assert.ok(hit.cells, `offset ${offset}: no row drawn ${hit.y} px into the view`);
        const place = Math.floor((offset + hit.y - geometry.head) / H);
        const near = expected.slice(Math.max(0, place - 1), place + 2).map((r) => JSON.stringify(r));
        assert.ok(near.includes(JSON.stringify(hit.cells)), `offset ${offset}, ${hit.y} px: ${hit.cells} not near place ${place}`);
      }
    }
    assert.deepEqual((await probe.evaluate(DRAWN)).rows.at(-1), expected.at(-1), 'at the bottom, the oldest trade is drawn last');
  } finally {
    await app.stop();
    await sim.stop();
  }
});
