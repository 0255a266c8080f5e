// End-to-end benchmark: varnholt_sim_driver writes depth rows and trades at
// set rates -> the real program under Xvfb -> the real page, watched through
// WebKit's remote inspector (no hook in the product). Prints, per scenario:
// rows/s and trades/s sustained, whether every row reached the page
// (`update_count` equals rows sent), latency sim write -> page shows it
// (p50/p99/max), CPU (% of one core) and resident memory of the application
// and of its web process. Not part of CI.
//
//   VARNHOLT_BIN=<build>/app/varnholt node bench/e2e/run.mjs [scenario...] [--seconds N]
//     [--write batched|per-frame|both] [--test-env] [--flow] [--map] [--scroll-back]
//   --timeline: WebKit's timeline records the page's work during the load; printed: records of each
//   kind (script, style, layout, paint...) a second and the pixels repainted a second (the
//   instrument costs some CPU itself, so take CPU figures from runs without it).
//   --page-timing: the page's style and layout timed inside the web view: after each delivery's changes to
//   the ladder or the time-and-sales list, an observer forces the layout and sums its time (WebKit
//   gives the page whole milliseconds, so the sum is good over a load, not for one delivery).
//   --flow: the Flow box is clicked (through the inspector) before the load, so order flow is computed and shown.
//   --map: the Map box likewise: the map's history is kept and its pane drawn (the JSON line counts the
//   map-column events the page got during the load).
//   --scroll-back (implies --map): after the load, the map is scrolled back in the page through the
//   probe as a trader does it, at the coarsest time zoom and then at the default one, three times each:
//   wheel to the zoom, drag back as far as the history goes, Live. Each scroll back is timed in the page
//   from the mouseup to the last paint of the map's plot before it is quiet (no map_history call open,
//   nothing painted for 300 ms), so it holds the back end's query, the JSON both ways and the draw
//   (map_scroll_back.mjs says how). The JSON line (`map_scroll_back`) and a table have the median and
//   the max, the minutes of history there were and the minutes scrolled over, and back to Live. A short
//   run's history is its load; `--seconds 3600 --no-latency` builds an hour.
//   The program runs in its own default environment (it chooses its rendering
//   path itself; the line above the table says which); --test-env runs it in the
//   end-to-end tests' environment instead. --write: how the simulated gateway
//   hands rows to TCP, all that is queued in one write every 10 ms (batched) or
//   one write per frame (as a busy TWS may); both (the default) runs each load twice.
//   Soak: `busy-open --seconds 1800` (the JSON line has RSS at start and end, and error log lines).
//   VARNHOLT_BENCH_PERF=<dir>: also `perf record --call-graph dwarf` the application during each load
//   (<dir>/<scenario>.perf.data; read with `perf report -i ...`)
//
// Latency: the driver stamps each 10 ms slice it hands to the gateway with the
// wall clock; the page stamps each change of the footer's update count and
// each new time-and-sales row with Date.now() from a MutationObserver (same
// machine, same clock). Row k's latency is the first page stamp whose count
// reaches k minus the stamp of the slice that wrote row k.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { launch, binaryPath } from '../../tests/e2e/lib/app.mjs';
import { startDriver } from '../../tests/e2e/lib/sim.mjs';
import { InspectorProbe } from '../../tests/e2e/lib/inspector.mjs';
import { WATCH_COLUMNS, measureScrollBack } from './map_scroll_back.mjs';

const SCENARIOS = {
  quiet: { rows: 200, trades: 5, seconds: 20, ibkrRows: 10, depth: 15 },
  'busy-open': { rows: 20000, trades: 1000, seconds: 20, ibkrRows: 50, depth: 50 },
  burst: { rows: 100000, trades: 0, seconds: 1, ibkrRows: 50, depth: 50, burst: true },
  // Idle is the steady state of a connected window: start-up work (script
  // tiering, first layouts, garbage collection) fades over the first ~10 s.
  idle: { rows: 0, trades: 0, seconds: 20, ibkrRows: 10, depth: 15, settleMs: 10000 },
};

const argv = process.argv.slice(2);
const secondsArg = argv.indexOf('--seconds');
const seconds = secondsArg >= 0 ? Number(argv.splice(secondsArg, 2)[1]) : null;
// Removes a flag from the arguments; true when it was there.
function flag(name) {
  const i = argv.indexOf(name);
  if (i < 0) return false;
  argv.splice(i, 1);
  return true;
}
// --no-latency: the probe records nothing during the load (no per-mutation
// arrays in the page), so a soak's memory figures are the product's alone.
const recordLatency = !flag('--no-latency');
// --gc: after the load, ask the page's engine for a full garbage collection
// and sample the web process again 15 s later (`rss_after_gc_web_mb`), to tell
// garbage not yet collected from memory the page keeps.
const collectAtEnd = flag('--gc');
// --detach: no inspector connection during the load (the probe reconnects to
// read the counts after it), so the engine keeps no inspector state meanwhile.
const detach = flag('--detach');
// --test-env: the end-to-end tests' environment (fixed software rendering)
// instead of the program's own choice.
const testEnv = flag('--test-env');
const flowOn = flag('--flow');
const scrollBack = flag('--scroll-back');
const mapOn = flag('--map') || scrollBack;
const timeline = flag('--timeline');
const pageTiming = flag('--page-timing');
// --record: the program records the session (--record FILE in the temporary
// folder); the JSON line has the file's growth during the load, per hour.
const recordOn = flag('--record');
const writeArg = argv.indexOf('--write');
const writeChoice = writeArg >= 0 ? argv.splice(writeArg, 2)[1] : 'both';
const writeModes = { batched: ['batched'], 'per-frame': ['per-frame'], both: ['batched', 'per-frame'] }[writeChoice];
if (!writeModes) throw new Error('--write batched|per-frame|both');
const chosen = argv.length ? argv : Object.keys(SCENARIOS);  // or 'floor', 'floor-frames' (see measureFloor)

// VARNHOLT_BENCH_ENV='{"NAME":"value"}': extra environment for the program
// (for example VARNHOLT_RENDER_PATH, or WebKit's own variables).
const extraEnv = JSON.parse(process.env.VARNHOLT_BENCH_ENV || '{}');

const TICKS = 100;  // clock ticks per second (/proc/PID/stat)
// % of one core used between two cpuTicks() readings `wall` seconds apart.
const cpuPct = (ticks0, ticks1, wall) => (100 * (ticks1 - ticks0)) / TICKS / wall;
function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]);  // utime + stime
}
// Resident MB: total, and its anonymous part (heap, stacks; the rest is mapped files such as libraries).
function rssMb(pid, field = 'VmRSS') {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+) kB`));
  return m ? Number(m[1]) / 1024 : NaN;
}
// Proportional set size MB: each shared page counted once across the processes
// that map it (WebKit's libraries are shared by the application and its web process).
function pssMb(pid) {
  const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
  return m ? Number(m[1]) / 1024 : NaN;
}
// Context switches of every thread of the process so far (threads that ended are
// not counted): the total and, by thread, "tid name" -> count.
function contextSwitches(pid) {
  let total = 0;
  const threads = {};
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      let n = 0;
      for (const m of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)) n += Number(m[1]);
      threads[`${tid} ${status.match(/^Name:\s+(.*)$/m)?.[1] ?? ''}`] = n;
      total += n;
    } catch { /* the thread ended */ }
  }
  return { total, threads };
}
// The busiest threads between two readings, switches a second each.
function busiestThreads(a, b, wall, count = 5) {
  return Object.entries(b.threads).map(([k, n]) => [k, (n - (a.threads[k] ?? 0)) / wall])
    .sort((x, y) => y[1] - x[1]).slice(0, count).map(([k, r]) => `${k}: ${Math.round(r)}`);
}
// The program's own start-up line: "Rendering path: software (no GPU render node in /dev/dri)".
function renderingPath(output) {
  const m = output.match(/Rendering path: (\S+) \(([^)]*)\)/);
  return m ? `${m[1]} (${m[2]})` : 'unknown';
}
function childrenNamed(pid, pattern) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid && pattern.test(comm)) out.push(Number(d));
    } catch { /* gone */ }
  }
  return out;
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))];
}

// Latencies of items 1..total: `sent` = [[t, cumulative]...], `seen` = [[t, cumulative]...].
function latencies(sent, seen, base = 0) {
  const out = [];
  let j = 0;
  let prev = 0;
  for (const [t, cum] of sent) {
    for (let k = prev + 1; k <= cum; k++) {
      while (j < seen.length && seen[j][1] - base < k) j++;
      if (j >= seen.length) return { values: out, missing: cum - k + 1 };
      out.push(seen[j][0] - t);
    }
    prev = cum;
  }
  return { values: out, missing: 0 };
}

function summary(values) {
  const s = [...values].sort((a, b) => a - b);
  return { p50: percentile(s, 0.5), p99: percentile(s, 0.99), max: s[s.length - 1] ?? NaN, n: s.length };
}

async function runScenario(name, sc, writeMode) {
  const duration = seconds && !sc.burst ? seconds : sc.seconds;
  const driver = await startDriver();
  await driver.command(`write-mode ${writeMode}`);
  const recordFile = recordOn ? path.join(os.tmpdir(), `varnholt-bench-${process.pid}-${name}-${writeMode}.vrec`) : null;
  if (recordFile) fs.rmSync(recordFile, { force: true });
  const fileSize = () => (recordFile && fs.existsSync(recordFile) ? fs.statSync(recordFile).size : 0);
  const app = await launch({
    args: ['AAPL', '--port', String(driver.port), '--ibkr-rows', String(sc.ibkrRows), '--depth', String(sc.depth),
      ...(recordFile ? ['--record', recordFile] : [])],
    env: extraEnv,
    rendering: testEnv ? 'test' : 'program',
  });
  try {
    let probe = await app.pageReady({ timeoutMs: 30000 });
    await probe.waitFor("document.getElementById('status-text').textContent === 'AAPL'", { timeoutMs: 30000 });
    // The initial book settles first: its rows are the count's base.
    await probe.waitFor("Number(document.getElementById('update-count').textContent.slice(9)) > 0", { timeoutMs: 30000 });
    if (flowOn) {
      await probe.evaluate("document.getElementById('flow-checkbox').click(), true");
      await probe.waitFor("document.querySelectorAll('#book-fixed-table th').length === 13");
    }
    if (mapOn) {
      if (scrollBack) await probe.evaluate(WATCH_COLUMNS);
      await probe.evaluate("document.getElementById('map-checkbox').click(), true");
      await probe.waitFor("document.getElementById('map-canvas')?.width > 0", { timeoutMs: 30000 });
    }
    await sleep(sc.settleMs ?? 1500);
    await probe.evaluate(`(() => {
      const count = document.getElementById('update-count');
      const tas = document.getElementById('tas-body');
      window.__bench = { base: Number(count.textContent.slice(9)), depth: [], trades: [], tradeRows: 0, mapColumns: 0 };
      if (${mapOn}) window.varnholt.listen('map-column', () => { window.__bench.mapColumns++; });
      if (${recordLatency}) new MutationObserver(() => window.__bench.depth.push([Date.now(), Number(count.textContent.slice(9))]))
        .observe(count, { childList: true, characterData: true, subtree: true });
      new MutationObserver((records) => {
        for (const r of records) window.__bench.tradeRows += r.addedNodes.length;
        if (${recordLatency}) window.__bench.trades.push([Date.now(), window.__bench.tradeRows]);
      }).observe(tas, { childList: true });
      if (${pageTiming}) {
        // Runs once a delivery, after its changes and before the frame that draws them.
        window.__bench.layoutMs = 0;
        window.__bench.layouts = 0;
        const timeLayout = new MutationObserver(() => {
          const t0 = performance.now();
          void document.body.offsetHeight;
          window.__bench.layoutMs += performance.now() - t0;
          window.__bench.layouts++;
        });
        const watch = { childList: true, subtree: true, characterData: true, attributes: true };
        timeLayout.observe(document.getElementById('book-body'), watch);
        timeLayout.observe(tas, watch);
      }
      return true;
    })()`);
    // WebKit's timeline as seen through the remote inspector carries no times here
    // (its stopwatch is the frontend's), so it is counted: records per type, and the
    // area of each Paint record's clip, i.e. the pixels the page repainted.
    const timelineCount = {};
    let paintedPixels = 0;
    const addRecord = (r) => {
      timelineCount[r.type] = (timelineCount[r.type] ?? 0) + 1;
      const q = r.type === 'Paint' ? r.data?.clip : null;
      if (Array.isArray(q) && q.length === 8) {
        const xs = [q[0], q[2], q[4], q[6]];
        const ys = [q[1], q[3], q[5], q[7]];
        paintedPixels += (Math.max(...xs) - Math.min(...xs)) * (Math.max(...ys) - Math.min(...ys));
      }
      (r.children ?? []).forEach(addRecord);
    };
    const stopTimeline = timeline ? probe.onEvent((method, params) => {
      if (method === 'Timeline.eventRecorded') addRecord(params.record);
    }) : null;
    if (timeline) {
      await probe.send('Timeline.enable');
      await probe.send('Timeline.setInstruments', { instruments: ['Timeline'] });
      await probe.send('Timeline.start');
    }
    const appPid = app.child.pid;
    const web = childrenNamed(appPid, /WebKitWebProces/)[0];
    const rssStart = { app: rssMb(appPid), web: web ? rssMb(web) : NaN };
    const logFrom = app.output.stdout.length + app.output.stderr.length;
    const cpu0 = { app: cpuTicks(appPid), web: web ? cpuTicks(web) : 0, t: performance.now() };
    const recorded0 = fileSize();
    const switches0 = { app: contextSwitches(appPid), web: web ? contextSwitches(web) : null };

    const perfDir = process.env.VARNHOLT_BENCH_PERF;
    const perf = perfDir ? spawn('perf', ['record', '-F', '199', '--call-graph', 'dwarf,16384', '-p', String(appPid),
      '-o', `${perfDir}/${name}.perf.data`, '--', 'sleep', String(duration)], { stdio: 'ignore' }) : null;
    // Resident memory every 10 s of the load: growth is judged from the sample
    // a minute in (working set built) to the last one, before the drain and
    // before the probe pulls its records through the inspector.
    const rssSamples = [];
    const sampleRss = () => rssSamples.push({ t: Math.round((performance.now() - cpu0.t) / 1000),
      app: rssMb(appPid), web: web ? rssMb(web) : NaN });
    const rssTimer = setInterval(sampleRss, 10000);
    if (detach) probe.close();
    let sent;
    if (sc.rows === 0 && sc.trades === 0) {
      await sleep(duration * 1000);
      sent = { rows: 0, trades: 0, slices: [] };
    } else {
      sent = await driver.command(`pace ${sc.rows} ${sc.trades} ${duration}`);
    }
    const sendEnd = Date.now();
    clearInterval(rssTimer);
    sampleRss();
    if (perf) await new Promise((resolve) => perf.on('exit', resolve));
    const cpu1 = { app: cpuTicks(appPid), web: web ? cpuTicks(web) : 0, t: performance.now() };
    const recorded1 = fileSize();
    const switches1 = { app: contextSwitches(appPid), web: web ? contextSwitches(web) : null };
    if (detach) probe = await InspectorProbe.connect(app.port, { timeoutMs: 30000 });
    if (timeline) {
      await probe.send('Timeline.stop');
      stopTimeline();
      const perSecond = Object.entries(timelineCount).sort((a, b) => b[1] - a[1])
        .map(([type, n]) => `${type} ${(n / duration).toFixed(1)}`);
      console.log(`timeline (${name}, records per second of load): ${perSecond.join(', ')}; ` +
        `repainted ${(paintedPixels / duration / 1000).toFixed(0)} kpx/s`);
    }
    let pageLayout = null;
    if (pageTiming) {
      const t = await probe.evaluate('({ ms: __bench.layoutMs, n: __bench.layouts })');
      pageLayout = { ms_per_s: t.ms / duration, deliveries: t.n };
      console.log(`page style and layout (${name}): ${pageLayout.ms_per_s.toFixed(0)} ms a second of load, ` +
        `${t.n} deliveries`);
    }
    // Drain: wait (bounded) until every row and trade has shown.
    const drainDeadline = Date.now() + 15000;
    let got;
    for (;;) {
      got = await probe.evaluate('({ base: __bench.base, count: Number(document.getElementById("update-count").textContent.slice(9)), tradeRows: __bench.tradeRows, mapColumns: __bench.mapColumns })');
      if ((got.count - got.base >= sent.rows && got.tradeRows >= sent.trades) || Date.now() > drainDeadline) break;
      await sleep(50);
    }
    const bench = await probe.evaluate('__bench', { timeoutMs: 60000 });
    const rss = { app: rssMb(appPid), web: web ? rssMb(web) : NaN,
      appAnon: rssMb(appPid, 'RssAnon'), webAnon: web ? rssMb(web, 'RssAnon') : NaN,
      appPss: pssMb(appPid), webPss: web ? pssMb(web) : NaN };
    let rssAfterGc;
    if (collectAtEnd && web) {
      await probe.send('Heap.gc');
      await sleep(15000);
      rssAfterGc = { web: rssMb(web), webAnon: rssMb(web, 'RssAnon') };
    }
    // After every figure of the load is taken: the scroll back's own work stays out of them.
    let mapScroll;
    if (scrollBack) {
      try {
        mapScroll = await measureScrollBack(probe);
      } catch (e) {
        mapScroll = { error: e.message };
      }
      mapScroll.load_average = fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
    }
    const wall = (cpu1.t - cpu0.t) / 1000;
    const depthSent = sent.slices.map(([t, r]) => [t, r]).filter(([, r], i, a) => i === 0 || r !== a[i - 1][1]);
    const tradeSent = sent.slices.map(([t, , tr]) => [t, tr]).filter(([, r], i, a) => i === 0 || r !== a[i - 1][1]);
    const depthLat = latencies(depthSent, bench.depth, bench.base);
    const tradeLat = latencies(tradeSent, bench.trades);
    const lastDepth = bench.depth.length ? bench.depth[bench.depth.length - 1][0] : sendEnd;
    const rowsShown = got.count - got.base;
    return {
      scenario: name,
      write_mode: writeMode,
      rendering: renderingPath(app.output.stdout + app.output.stderr),
      environment: testEnv ? 'tests' : 'program default',
      flow: flowOn,
      map: mapOn,
      seconds: duration,
      rows_sent: sent.rows,
      rows_shown: rowsShown,
      all_rows: rowsShown === sent.rows,
      rows_per_s: sent.rows / duration,
      page_updates: bench.depth.length,
      trades_sent: sent.trades,
      trades_shown: got.tradeRows,
      ...(mapOn ? { map_columns: got.mapColumns } : {}),
      ...(mapScroll ? { map_scroll_back: mapScroll } : {}),
      trades_per_s: sent.trades / duration,
      ladder_latency_ms: summary(depthLat.values),
      tas_latency_ms: summary(tradeLat.values),
      page_style_layout: pageLayout,
      drained_after_ms: sc.burst ? lastDepth - sendEnd : undefined,
      cpu_app_pct: cpuPct(cpu0.app, cpu1.app, wall),
      cpu_web_pct: web ? cpuPct(cpu0.web, cpu1.web, wall) : NaN,
      ctx_switches_app_per_s: (switches1.app.total - switches0.app.total) / wall,
      ctx_switches_app_threads: busiestThreads(switches0.app, switches1.app, wall),
      ctx_switches_web_per_s: web ? (switches1.web.total - switches0.web.total) / wall : NaN,
      rss_app_mb: rss.app,
      rss_web_mb: rss.web,
      rss_start_app_mb: rssStart.app,
      rss_start_web_mb: rssStart.web,
      rss_anon_app_mb: rss.appAnon,
      rss_anon_web_mb: rss.webAnon,
      rss_load_app_mb: [rssSamples.find((x) => x.t >= 60) ?? rssSamples[0], rssSamples[rssSamples.length - 1]].map((x) => x.app),
      rss_load_web_mb: [rssSamples.find((x) => x.t >= 60) ?? rssSamples[0], rssSamples[rssSamples.length - 1]].map((x) => x.web),
      rss_samples: duration >= 120 ? rssSamples : undefined,
      rss_after_gc_web_mb: rssAfterGc?.web,
      rss_anon_after_gc_web_mb: rssAfterGc?.webAnon,
      pss_app_mb: rss.appPss,
      pss_web_mb: rss.webPss,
      log_errors: (app.output.stdout + app.output.stderr).slice(logFrom).split('\n').filter((l) => / (ERROR|CRITICAL) /.test(l)),
      load_average: fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0],
      // Written at least once a second, so the growth over the load is its rate within a second.
      record_mb_per_hour: recordFile ? ((recorded1 - recorded0) / wall) * 3600 / 1e6 : undefined,
    };
  } finally {
    await app.stop();
    await driver.stop();
    if (recordFile) fs.rmSync(recordFile, { force: true });
  }
}

// The floor of the window's stack: bench_webview_floor (a GTK window with a
// WebKitWebView and nothing of ours) under the same display setup. `floor`:
// its resident memory 10 s after start. `floor-frames`: it also makes ten page
// calls a second that rewrite a ladder-sized table and a 200-row list; CPU of
// both processes over 20 s after 10 s of settling.
async function measureFloor(frames) {
  const binary = process.env.VARNHOLT_FLOOR_BIN
    ?? path.join(path.dirname(path.dirname(binaryPath())), 'bench', 'bench_webview_floor');
  const app = await launch({ binary, args: frames ? ['--frames'] : [], env: extraEnv });
  try {
    await sleep(10000);
    const pid = app.child.pid;
    const web = childrenNamed(pid, /WebKitWebProces/)[0];
    const of = (p) => ({ rss_mb: rssMb(p), anon_mb: rssMb(p, 'RssAnon'), pss_mb: pssMb(p) });
    const r = { scenario: frames ? 'floor-frames' : 'floor', binary, app: of(pid), web: web ? of(web) : null };
    if (frames) {
      const c0 = { app: cpuTicks(pid), web: web ? cpuTicks(web) : 0, t: performance.now() };
      await sleep(20000);
      const wall = (performance.now() - c0.t) / 1000;
      r.cpu_app_pct = cpuPct(c0.app, cpuTicks(pid), wall);
      r.cpu_web_pct = web ? cpuPct(c0.web, cpuTicks(web), wall) : NaN;
    }
    return r;
  } finally {
    await app.stop();
  }
}

const f = (v, d = 0) => (Number.isFinite(v) ? v.toFixed(d) : '-');
const results = [];
for (const name of chosen) {
  if (name === 'floor' || name === 'floor-frames') {
    const r = await measureFloor(name === 'floor-frames');
    console.log(JSON.stringify(r));
    const cpu = r.cpu_app_pct === undefined ? '' : `; CPU window process ${f(r.cpu_app_pct, 1)} %, web process ${f(r.cpu_web_pct, 1)} %`;
    console.log(`${name}: window process RSS ${f(r.app.rss_mb)} MB (anon ${f(r.app.anon_mb)}, PSS ${f(r.app.pss_mb)}); ` +
      `web process RSS ${f(r.web?.rss_mb)} MB (anon ${f(r.web?.anon_mb)}, PSS ${f(r.web?.pss_mb)})${cpu}`);
    continue;
  }
  const sc = SCENARIOS[name];
  if (!sc) throw new Error(`unknown scenario ${name}; one of ${Object.keys(SCENARIOS).join(', ')}`);
  // A load without rows or trades does not depend on how they are written.
  for (const mode of sc.rows || sc.trades ? writeModes : [writeModes[0]]) {
    const r = await runScenario(name, sc, mode);
    results.push(r);
    console.log(JSON.stringify(r));
  }
}
if (results.length) {
  console.log(`\nenvironment: ${results[0].environment}; rendering path: ${[...new Set(results.map((r) => r.rendering))].join(', ')}`);
  console.log('\n| scenario | write | rows/s sent | rows sent / shown | page updates | ladder p50 / p99 / max ms | trades/s | trades sent / shown | T&S p50 / p99 / max ms | app CPU % | web CPU % | app switches/s | app RSS (anon) / PSS MB | web RSS (anon) / PSS MB | burst drained ms | load avg |');
  console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|');
  for (const r of results) {
    const l = r.ladder_latency_ms;
    const t = r.tas_latency_ms;
    console.log(`| ${r.scenario}${r.flow ? ' (Flow)' : ''}${r.map ? ' (Map)' : ''} | ${r.write_mode} | ${f(r.rows_per_s)} | ${r.rows_sent} / ${r.rows_shown}${r.all_rows ? '' : ' (LOST)'} | ${r.page_updates} | ` +
      `${f(l.p50)} / ${f(l.p99)} / ${f(l.max)} | ${f(r.trades_per_s)} | ${r.trades_sent} / ${r.trades_shown} | ` +
      `${f(t.p50)} / ${f(t.p99)} / ${f(t.max)} | ${f(r.cpu_app_pct, 1)} | ${f(r.cpu_web_pct, 1)} | ${f(r.ctx_switches_app_per_s)} | ${f(r.rss_app_mb)} (${f(r.rss_anon_app_mb)}) / ${f(r.pss_app_mb)} | ` +
      `${f(r.rss_web_mb)} (${f(r.rss_anon_web_mb)}) / ${f(r.pss_web_mb)} | ${r.drained_after_ms === undefined ? '' : f(r.drained_after_ms)} | ${r.load_average} |`);
  }
}
const scrolled = results.filter((r) => r.map_scroll_back);
if (scrolled.length) {
  console.log('\nmap scroll back: mouseup to the last paint of the plot (the map_history round trips and the draw)');
  console.log('\n| scenario | write | column | scroll backs | median / max ms | history min | scrolled over min | back to Live median / max ms | load avg |');
  console.log('|---|---|---|---|---|---|---|---|---|');
  for (const r of scrolled) {
    const m = r.map_scroll_back;
    if (m.error) {
      console.log(`| ${r.scenario} | ${r.write_mode} | | failed: ${m.error} | | | | | ${m.load_average} |`);
      continue;
    }
    for (const z of [...m.by_zoom.map((x) => ({ ...x, label: `${x.column_ms / 1000} s` })), { ...m, label: 'all' }]) {
      const over = z.scrolled_min;
      console.log(`| ${r.scenario} | ${r.write_mode} | ${z.label} | ${z.ms.n} | ${f(z.ms.median)} / ${f(z.ms.max)} | ` +
        `${f(z.history_min, 2)} | ${over.length ? `${f(Math.min(...over), 2)}-${f(Math.max(...over), 2)}` : "-"} | ` +
        `${f(z.live_ms.median)} / ${f(z.live_ms.max)} | ${m.load_average} |`);
    }
  }
}
