// Event delivery figures (printed, never asserted): a burst of N events
// emitted from a runtime thread as fast as it can, as with a burst of trades;
// how many script calls carried them and how long until the page had the last.
//   VARNHOLT_EMIT_PROBE_BIN=<build>/tests/e2e/varnholt_emit_probe node tests/e2e/measure_events.mjs [N] [runs]
import { launch, binaryPath } from './lib/app.mjs';

const count = Number(process.argv[2] ?? 1000);
const runs = Number(process.argv[3] ?? 7);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const app = await launch({ binary: binaryPath('VARNHOLT_EMIT_PROBE_BIN') });
try {
  const probe = await app.pageReady();
  await probe.evaluate(`(() => {
    window.__m = { n: 0, batches: 0, last: 0 };
    let open = false;
    window.varnholt.listen('burst', () => {
      if (!open) { open = true; queueMicrotask(() => { open = false; window.__m.batches++; }); }
      window.__m.n++;
      window.__m.last = performance.now();
    });
    return true;
  })()`);
  const ms = [];
  const batches = [];
  for (let i = 0; i < runs; i++) {
    const r = await probe.evaluateAsync(`(async () => {
      window.__m.n = 0; window.__m.batches = 0;
      const t0 = performance.now();
      await window.varnholt.invoke('emit', { event: 'burst', count: ${count} });
      while (window.__m.n < ${count}) await new Promise((r) => setTimeout(r, 1));
      await new Promise((r) => setTimeout(r, 0));
      return [window.__m.last - t0, window.__m.batches];
    })()`, { timeoutMs: 60000 });
    ms.push(r.value[0]);
    batches.push(r.value[1]);
  }
  console.log(`burst of ${count} events, ${runs} runs: call to last event median ${median(ms).toFixed(1)} ms ` +
    `[${ms.map((x) => x.toFixed(1)).join(', ')}]; deliveries median ${median(batches)} [${batches.join(', ')}]`);
} finally {
  await app.stop();
}
