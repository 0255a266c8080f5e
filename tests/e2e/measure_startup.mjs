// Start-up and memory figures of the real program under Xvfb (not a test:
// figures are printed, never asserted). Usage:
//   VARNHOLT_BIN=build/app/varnholt node tests/e2e/measure_startup.mjs [runs]
// For each run: time from spawning the process to the page's first get_state
// (the page calls it as its script starts, just before domInteractive) and to
// the page being complete; then, after 5 s idle, resident memory (RSS and
// PSS) of the program, its web process and its network process.
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { launch } from './lib/app.mjs';

const runs = Number(process.argv[2] ?? 5);

function memoryKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const field = (text, name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? NaN);
  return { rss: field(status, 'VmRSS'), pss: field(rollup, 'Pss') };
}

function children(pid) {
  const out = execFileSync('ps', ['-o', 'pid=,comm=', '--ppid', String(pid)]).toString();
  return out.trim().split('\n').filter(Boolean).map((l) => {
    const [p, ...name] = l.trim().split(/\s+/);
    return { pid: Number(p), name: name.join(' ') };
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const toFirstCall = [];
const toComplete = [];
const memory = { app: [], web: [], network: [] };
for (let i = 0; i < runs; i++) {
  const app = await launch();
  const { spawnedAt } = app;
  try {
    const probe = await app.pageReady({ timeoutMs: 30000 });
    const t = await probe.evaluate(
      'JSON.stringify([performance.timeOrigin, performance.timing.domInteractive, performance.timing.loadEventEnd])');
    const [, interactive, loaded] = JSON.parse(t);
    toFirstCall.push(interactive - spawnedAt);
    toComplete.push(loaded - spawnedAt);
    await sleep(5000);
    memory.app.push(memoryKiB(app.child.pid));
    for (const c of children(app.child.pid)) {
      if (c.name.startsWith('WebKitWebProces')) memory.web.push(memoryKiB(c.pid));
      if (c.name.startsWith('WebKitNetworkPr')) memory.network.push(memoryKiB(c.pid));
    }
  } finally {
    await app.stop();
  }
}
const mib = (kib) => (kib / 1024).toFixed(1);
console.log(`runs: ${runs}`);
console.log(`spawn -> first get_state (domInteractive): median ${median(toFirstCall)} ms  [${toFirstCall.join(', ')}]`);
console.log(`spawn -> page complete (loadEventEnd):     median ${median(toComplete)} ms  [${toComplete.join(', ')}]`);
for (const [name, list] of Object.entries(memory)) {
  if (list.length === 0) continue;
  console.log(`idle ${name.padEnd(7)} RSS median ${mib(median(list.map((m) => m.rss)))} MiB, ` +
    `PSS median ${mib(median(list.map((m) => m.pss)))} MiB`);
}
