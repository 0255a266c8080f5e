// Order flow in the real window against varnholt-sim: the Flow box clicked with
// the real pointer adds the three columns a side, which fill with traded volume
// and size changes from the back end; the key F switches it off again and the
// ladder is the plain one.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { launch } from './lib/app.mjs';
import { startSim } from './lib/sim.mjs';

function hasProgram(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`]).status === 0;
}

function x(display, args) {
  const run = spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 15000 });
  if (run.status !== 0) throw new Error(`xdotool ${args.join(' ')}: ${run.status} ${run.stderr}`);
  return run.stdout;
}

const headerTexts = "[...document.querySelectorAll('#book-fixed-table th')].map((e) => e.textContent)";
const ladderCells = "[...document.querySelectorAll('#book-body tr')].map((r) => [...r.cells].map((c) => c.textContent))";

describe('order flow on the ladder', () => {
  let sim;
  let app;
  let probe;
  let wid = null;
  before(async () => {
    sim = await startSim({ depthRate: 200, tradeRate: 40, seed: 3 });
    app = await launch({ args: ['AAPL', '--port', String(sim.port), '--flow-window', '30'] });
    probe = await app.pageReady();
    await probe.waitFor("document.getElementById('status-text').textContent === 'AAPL'", { timeoutMs: 20000 });
    await probe.waitFor("document.querySelectorAll('#book-body tr').length > 5");
    if (hasProgram('xdotool')) wid = x(app.display, ['search', '--sync', '--onlyvisible', '--name', 'Varnholt$']).trim().split('\n')[0];
  });
  after(async () => {
    await app?.stop();
    await sim?.stop();
  });

  test('Flow off: the plain ladder', async () => {
    assert.deepEqual(await probe.evaluate(headerTexts), ['Size', 'Exch', 'Bid', '', 'Ask', 'Exch', 'Size']);
    assert.equal(await probe.evaluate("document.getElementById('flow-checkbox').checked"), false);
    const rows = await probe.evaluate(ladderCells);
    assert.ok(rows.every((r) => r.length === 7), 'seven cells a row');
  });

  test('the box turns Flow on: bought, sold and size changes fill in from the back end', async () => {
    if (wid) {
      const [cx, cy] = await probe.evaluate(`(() => {
        const r = document.getElementById('flow-checkbox').getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
      })()`);
      x(app.display, ['mousemove', '--window', wid, String(cx), String(cy), 'click', '1']);
    } else {
      await probe.evaluate("document.getElementById('flow-checkbox').click(), true");
    }
    await probe.waitFor("document.getElementById('flow-checkbox').checked");
    assert.deepEqual(await probe.evaluate(headerTexts),
      ['Buy', 'Sell', '\u0394', 'Size', 'Exch', 'Bid', '', 'Ask', 'Exch', 'Size', '\u0394', 'Buy', 'Sell']);
    const view = await probe.evaluateAsync("window.varnholt.invoke('get_view_state')");
    assert.equal(view.ok, true);
    assert.equal(view.value.flow_enabled, true);

    // Trades at the best prices: volume sold at some bid and bought at some ask.
    const firstRowOfBand = `[...document.querySelectorAll('#book-body tr')].filter((r) => r.cells[5].textContent !== '' || r.cells[7].textContent !== '')`;
    await probe.waitFor(`${firstRowOfBand}.some((r) => r.cells[1].textContent !== '')`, { timeoutMs: 20000 });
    await probe.waitFor(`${firstRowOfBand}.some((r) => r.cells[11].textContent !== '')`, { timeoutMs: 20000 });
    // The book moves: some level shows its size change.
    await probe.waitFor("[...document.querySelectorAll('#book-body td.flow-delta')].some((c) => /^[+-]\\d/.test(c.textContent))",
      { timeoutMs: 20000 });
    // Venue marks follow the moves.
    await probe.waitFor("document.querySelector('#book-body td.flow-pulled, #book-body td.flow-stacked') !== null",
      { timeoutMs: 20000 });

    // A ladder's flow reaches the page in the same call as the ladder (the page
    // writes the rows once, with both): every flow is for the ladder that comes
    // right after it in its call, or for the one already shown.
    await probe.evaluate(`(() => {
      window.__flowCalls = [];
      let call = null;
      const note = (name) => (e) => {
        if (call === null) {
          call = [];
          window.__flowCalls.push(call);
          queueMicrotask(() => { call = null; });
        }
        call.push([name, e.payload.update_count]);
      };
      window.varnholt.listen('flow-update', note('flow'));
      window.varnholt.listen('depth-update', note('depth'));
      return true;
    })()`);
    await probe.waitFor("window.__flowCalls.flat().filter(([n]) => n === 'flow').length >= 20", { timeoutMs: 20000 });
    const calls = await probe.evaluate('window.__flowCalls');
    let shown = null;
    for (const call of calls.slice(1)) {  // the first call may have begun before the recorder
      for (let i = 0; i < call.length; i++) {
        const [name, count] = call[i];
        if (name === 'depth') {
          shown = count;
        } else if (shown !== null) {
          const next = call.slice(i + 1).find(([n]) => n === 'depth');
          assert.ok(count === shown || (next && next[1] === count),
            `flow for update ${count} arrived without its ladder: ${JSON.stringify(call)}`);
        }
      }
    }

    const rows = await probe.evaluate(ladderCells);
    assert.ok(rows.every((r) => r.length === 13), 'thirteen cells a row');
    const number = /^(\d+|\d+\.\dK|\d+\.\dM)$/;
    for (const r of rows) {
      for (const k of [0, 1, 11, 12]) if (r[k] !== '') assert.match(r[k], number, `flow cell ${k} of ${r.join('|')}`);
      for (const k of [2, 10]) if (r[k] !== '') assert.match(r[k], /^[+-](\d+|\d+\.\d[KM])$/, `change cell ${k} of ${r.join('|')}`);
      // Flow figures only on a band's first row (the one with the price).
      if (r[5] === '') for (const k of [0, 1, 2]) assert.equal(r[k], '', `bid flow off the first row: ${r.join('|')}`);
      if (r[7] === '') for (const k of [10, 11, 12]) assert.equal(r[k], '', `ask flow off the first row: ${r.join('|')}`);
    }
  });

  test('the key F turns Flow off again: the plain ladder', async () => {
    if (wid) {
      // The pointer's last click left the focus on the box, not in the symbol field.
      x(app.display, ['key', 'f']);
    } else {
      await probe.evaluate("document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'f', bubbles: true })), true");
    }
    await probe.waitFor("!document.getElementById('flow-checkbox').checked");
    assert.deepEqual(await probe.evaluate(headerTexts), ['Size', 'Exch', 'Bid', '', 'Ask', 'Exch', 'Size']);
    await probe.waitFor("[...document.querySelectorAll('#book-body tr')].every((r) => r.cells.length === 7)");
    const view = await probe.evaluateAsync("window.varnholt.invoke('get_view_state')");
    assert.equal(view.value.flow_enabled, false);
    assert.equal(await probe.evaluate("document.getElementById('book-table').hasAttribute('class')"), false);
  });
});
