// Event delivery from back-end threads to page listeners, through the real
// shell (the emit probe program wraps it with one `emit` call).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, binaryPath } from './lib/app.mjs';

let app;
let probe;
before(async () => {
  app = await launch({ binary: binaryPath('VARNHOLT_EMIT_PROBE_BIN') });
  probe = await app.pageReady();
  await probe.evaluate(`(() => {
    window.__got = { a: [], b: [], batches: 0 };
    let open = false;
    // Events handled in one task came in one delivery.
    const record = (key) => (e) => {
      if (!open) { open = true; queueMicrotask(() => { open = false; window.__got.batches++; }); }
      window.__got[key].push(e.event + ':' + e.payload.seq);
    };
    window.varnholt.listen('probe-a', record('a'));
    window.varnholt.listen('probe-b', record('b'));
    // A failing listener must not stop the others or the events behind it.
    window.varnholt.listen('probe-a', () => { throw new Error('listener bug'); });
    return true;
  })()`);
});
after(async () => {
  await app?.stop();
});

test('a burst from a runtime thread reaches the listener complete and in order, in batches', async () => {
  const count = 5000;
  const answer = await probe.evaluateAsync(`window.varnholt.invoke('emit', { event: 'probe-a', count: ${count} })`);
  assert.deepEqual(answer, { ok: true, value: count });
  await probe.waitFor(`window.__got.a.length >= ${count}`, { timeoutMs: 30000 });
  const got = await probe.evaluate('window.__got.a');
  assert.deepEqual(got, Array.from({ length: count }, (_, i) => `probe-a:${i}`));
  const batches = await probe.evaluate('window.__got.batches');
  assert.ok(batches < count, `${batches} deliveries for ${count} events`);
});

test('events of different names keep the order they were sent in', async () => {
  await probe.evaluate('window.__got.a = []; window.__got.b = []; window.__order = []; true');
  await probe.evaluate(`(() => {
    for (const name of ['probe-a', 'probe-b']) window.varnholt.listen(name, (e) => window.__order.push(e.event));
    return true;
  })()`);
  const calls = await probe.evaluateAsync(`(async () => {
    for (let i = 0; i < 10; i++) {
      await window.varnholt.invoke('emit', { event: i % 2 ? 'probe-b' : 'probe-a', count: 3 });
    }
    return true;
  })()`);
  assert.deepEqual(calls, { ok: true, value: true });
  await probe.waitFor('window.__order.length >= 30');
  const order = await probe.evaluate('window.__order');
  assert.deepEqual(order, Array.from({ length: 30 }, (_, i) => (Math.floor(i / 3) % 2 ? 'probe-b' : 'probe-a')));
});

test('an event without listeners is dropped quietly and later events still arrive', async () => {
  await probe.evaluate('window.__got.b = []; true');
  assert.deepEqual(await probe.evaluateAsync("window.varnholt.invoke('emit', { event: 'nobody-listens', count: 5 })"),
    { ok: true, value: 5 });
  assert.deepEqual(await probe.evaluateAsync("window.varnholt.invoke('emit', { event: 'probe-b', count: 2 })"),
    { ok: true, value: 2 });
  await probe.waitFor('window.__got.b.length >= 2');
  assert.deepEqual(await probe.evaluate('window.__got.b'), ['probe-b:0', 'probe-b:1']);
});

test('a stopped listener gets nothing more', async () => {
  await probe.evaluate(`(() => {
    window.__late = [];
    window.__stop = window.varnholt.listen('probe-c', (e) => window.__late.push(e.payload.seq));
    return true;
  })()`);
  await probe.evaluateAsync("window.varnholt.invoke('emit', { event: 'probe-c', count: 1 })");
  await probe.waitFor('window.__late.length === 1');
  await probe.evaluate('window.__stop(), true');
  await probe.evaluateAsync("window.varnholt.invoke('emit', { event: 'probe-c', count: 1 })");
  await probe.evaluateAsync("window.varnholt.invoke('emit', { event: 'probe-b', count: 1 })");
  await probe.waitFor('window.__got.b.length >= 3');
  assert.deepEqual(await probe.evaluate('window.__late'), [0]);
});

test('held events arrive on their own, and ride along with the next other event in one delivery', async () => {
  await probe.evaluate(`(() => {
    window.__held = [];
    window.__heldBatches = 0;
    let open = false;
    const record = (e) => {
      if (!open) { open = true; queueMicrotask(() => { open = false; window.__heldBatches++; }); }
      window.__held.push(e.event + ':' + e.payload.seq);
    };
    window.varnholt.listen('probe-held', record);
    window.varnholt.listen('probe-after', record);
    return true;
  })()`);
  // Nothing else comes: the hold runs out and they are delivered anyway.
  await probe.evaluateAsync("window.varnholt.invoke('emit', { event: 'probe-held', count: 3 })");
  await probe.waitFor('window.__held.length >= 3');
  assert.deepEqual(await probe.evaluate('window.__held'), ['probe-held:0', 'probe-held:1', 'probe-held:2']);

  // Another event right behind them takes them along: one delivery, sent order.
  await probe.evaluate('window.__held = []; window.__heldBatches = 0; true');
  await probe.evaluateAsync("window.varnholt.invoke('emit', { event: 'probe-held', count: 5, then: 'probe-after' })");
  await probe.waitFor('window.__held.length >= 6');
  assert.deepEqual(await probe.evaluate('window.__held'),
    ['probe-held:0', 'probe-held:1', 'probe-held:2', 'probe-held:3', 'probe-held:4', 'probe-after:0']);
  assert.equal(await probe.evaluate('window.__heldBatches'), 1);
});
