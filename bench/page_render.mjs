// Render cost of the monitor page script in jsdom: a full depth-update of
// 50 + 50 levels with three venues each (150 ladder rows, 1050 cells) and a
// single trade row with the 200-row cap in force. jsdom is far slower than the
// web view's engine and does no layout, so the figures only compare versions
// of the script; the web view is measured end to end. Much of the jsdom time
// is garbage collection of its node objects: a larger young generation
// (node --max-semi-space-size=64) roughly halves it.
//
// Run: node --experimental-vm-modules bench/page_render.mjs [iterations]   (needs npm ci in tests/page)
import { performance } from 'node:perf_hooks';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { loadPage, level, depthPayload } = await import(path.join(here, '../tests/page/harness.mjs'));

const iterations = Number(process.argv[2]) || 200;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function percentile(xs, p) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * p))];
}

function fullBook(seed) {
  const venues = ['ARCA', 'NSDQ', 'EDGX', 'BATS', 'IEX', ''];
  const side = (base, dir) => Array.from({ length: 50 }, (_, i) => level(
    +(base + dir * i * 0.01).toFixed(2),
    [0, 1, 2].map((k) => [venues[(i + k + seed) % venues.length], 100 * (3 - k) + ((i * 7 + seed) % 90)]),
  ));
  return depthPayload({
    bids: side(100, -1), asks: side(100.01, 1), spread: 0.01, best_bid: 100, best_ask: 100.01,
    update_count: seed, pressure: 1 + (seed % 10) / 100, pressure_z: (seed % 7) - 3, cumulative_delta: seed / 10,
    upticks: seed % 9, downticks: seed % 5, total_volume: 1_234_567 + seed, vwap: 100.005,
  });
}

const page = await loadPage();
const { window, bridge } = page;
const { renderBook } = page.module('ladder.js');
const { renderTrade } = page.module('tape.js');

// depth-update as delivered: ladder, top of book, footer, statistics.
const payloads = Array.from({ length: 16 }, (_, i) => JSON.parse(JSON.stringify(fullBook(i))));
for (let i = 0; i < 20; i++) bridge.emit('depth-update', payloads[i % payloads.length]);
const depthTimes = [];
for (let i = 0; i < iterations; i++) {
  const p = payloads[i % payloads.length];
  const t0 = performance.now();
  bridge.emit('depth-update', p);
  depthTimes.push(performance.now() - t0);
}
const rows = window.document.getElementById('book-body').rows.length;

// renderBook alone, on the same lists.
const bookTimes = [];
for (let i = 0; i < iterations; i++) {
  const p = payloads[i % payloads.length];
  const t0 = performance.now();
  renderBook(p.bids, p.asks);
  bookTimes.push(performance.now() - t0);
}

// Trades with the table already at its cap, so every insert also trims.
const trade = (i) => ({ time: '14:30:00.000', price: 100 + (i % 5) * 0.01, size: 100 + i, exchange: 'ARCA' });
for (let i = 0; i < 250; i++) bridge.emit('trade-update', trade(i));
const tradeTimes = [];
const tradeRuns = iterations * 20;
for (let i = 0; i < tradeRuns; i++) {
  const t0 = performance.now();
  bridge.emit('trade-update', trade(i));
  tradeTimes.push(performance.now() - t0);
}
// A burst of 1000 trades in one go, as the shell may deliver them.
const burstT0 = performance.now();
for (let i = 0; i < 1000; i++) renderTrade(trade(i));
const burstMs = performance.now() - burstT0;

const f = (x) => x.toFixed(3);
console.log(`jsdom ${window.navigator.userAgent.match(/jsdom\/[\d.]+/)[0]}, node ${process.version}, ${iterations} iterations`);
console.log(`depth-update 50+50 levels x 3 venues (${rows} rows): median ${f(median(depthTimes))} ms, p90 ${f(percentile(depthTimes, 0.9))} ms`);
console.log(`renderBook only:                              median ${f(median(bookTimes))} ms, p90 ${f(percentile(bookTimes, 0.9))} ms`);
console.log(`trade-update at the 200-row cap:              median ${f(median(tradeTimes))} ms, p90 ${f(percentile(tradeTimes, 0.9))} ms`);
console.log(`burst of 1000 renderTrade calls:              ${f(burstMs)} ms total, ${f(burstMs / 1000)} ms each`);
page.close();
