// Which objects does the page keep? Runs the busy open and takes two heap
// snapshots through the inspector (each after a full collection), `--first`
// and `--second` seconds into the load, and prints the classes whose live
// count or size grew the most between them. Not part of CI.
//
//   VARNHOLT_BIN=<build>/app/varnholt node bench/e2e/heapdiff.mjs [--first 120] [--second 600]
import { setTimeout as sleep } from 'node:timers/promises';
import { launch } from '../../tests/e2e/lib/app.mjs';
import { startDriver } from '../../tests/e2e/lib/sim.mjs';

const argv = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? Number(argv[i + 1]) : fallback;
};
const first = opt('--first', 120);
const second = opt('--second', 600);

// Live objects per class name: { name: [count, bytes] }.
async function snapshot(probe) {
  await probe.send('Heap.gc', {}, { timeoutMs: 60000 });
  const { snapshotData } = await probe.send('Heap.snapshot', {}, { timeoutMs: 120000 });
  const data = JSON.parse(snapshotData);
  // nodes: [id, size, classNameIndex, flags, ...] (4 fields per node).
  const perClass = new Map();
  for (let i = 0; i < data.nodes.length; i += 4) {
    const name = data.nodeClassNames[data.nodes[i + 2]];
    const entry = perClass.get(name) ?? [0, 0];
    entry[0] += 1;
    entry[1] += data.nodes[i + 1];
    perClass.set(name, entry);
  }
  return perClass;
}

const driver = await startDriver();
const app = await launch({ args: ['AAPL', '--port', String(driver.port), '--ibkr-rows', '50', '--depth', '50'] });
try {
  const probe = await app.pageReady({ timeoutMs: 30000 });
  await probe.waitFor("document.getElementById('status-text').textContent === 'AAPL'", { timeoutMs: 30000 });
  const load = driver.command(`pace 20000 1000 ${second + 30}`);
  const t0 = Date.now();
  await sleep(first * 1000);
  const a = await snapshot(probe);
  await sleep(Math.max(0, second * 1000 - (Date.now() - t0)));
  const b = await snapshot(probe);
  const rows = [...new Set([...a.keys(), ...b.keys()])].map((name) => {
    const [ca, sa] = a.get(name) ?? [0, 0];
    const [cb, sb] = b.get(name) ?? [0, 0];
    return { name, count: [ca, cb], bytes: [sa, sb], grew: sb - sa };
  }).sort((x, y) => y.grew - x.grew);
  const total = (m) => [...m.values()].reduce((s, [c, z]) => [s[0] + c, s[1] + z], [0, 0]);
  console.log(`live objects at ${first} s: ${total(a)[0]} (${(total(a)[1] / 1e6).toFixed(2)} MB); at ${second} s: ${total(b)[0]} (${(total(b)[1] / 1e6).toFixed(2)} MB)`);
  for (const r of rows.slice(0, 15)) console.log(`${r.name}\tcount ${r.count[0]} -> ${r.count[1]}\tbytes ${r.bytes[0]} -> ${r.bytes[1]}`);
  await load;
} finally {
  await app.stop();
  await driver.stop();
}
