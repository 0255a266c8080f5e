// The real program under Xvfb: how the page is served, the bridge, the
// command table as the page sees it, start-up options and closing.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { launch, binaryPath } from './lib/app.mjs';
import { startCountingServer } from './lib/http_peer.mjs';

// The page's modules as they stand in the source tree: each must be embedded and served as a script.
const PAGE_MODULES = readdirSync(new URL('../../app/page/', import.meta.url)).filter((f) => f.endsWith('.js'));

const DEFAULT_STATE = {
  symbol: null, connected: false, starting: false, depth: 15, ibkr_rows: 10,
  company_info: null, stats_visible: true, always_on_top: false,
};

async function getState(probe) {
  const answer = await probe.evaluateAsync("window.varnholt.invoke('get_state')");
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value;
}

describe('page served by the program', () => {
  let app;
  let probe;
  let remote;
  before(async () => {
    remote = await startCountingServer();
    app = await launch();
    probe = await app.pageReady();
  });
  after(async () => {
    await app?.stop();
    await remote?.close();
  });

  test('the window shows the embedded page at its initial size', async () => {
    assert.equal(await probe.evaluate('location.href'), 'varnholt://app/index.html');
    assert.equal(await probe.evaluate('document.title'), 'Varnholt');
    assert.equal(await probe.evaluate('isSecureContext'), true);
    assert.deepEqual(await probe.evaluate('[innerWidth, innerHeight]'), [760, 450]);
    // The page's own style sheet and script came from the same origin.
    assert.equal(await probe.evaluate('document.styleSheets.length > 0'), true);
  });

  test('every asset response carries the content security policy; unknown paths are 404', async () => {
    const paths = ['index.html', 'styles.css', ...PAGE_MODULES, 'nope.js', '..%2Fshell%2Fbridge.js'];
    const answer = await probe.evaluateAsync(`(async () => {
      const out = {};
      for (const path of ${JSON.stringify(paths)}) {
        const r = await fetch('varnholt://app/' + path);
        out[path] = [r.status, r.headers.get('content-security-policy'), r.headers.get('content-type')];
      }
      return out;
    })()`);
    assert.equal(answer.ok, true, JSON.stringify(answer));
    const csp = "default-src 'self'; style-src 'self' 'unsafe-inline';";
    assert.deepEqual(answer.value['index.html'], [200, csp, 'text/html; charset=utf-8']);
    assert.deepEqual(answer.value['styles.css'], [200, csp, 'text/css; charset=utf-8']);
    assert.ok(PAGE_MODULES.includes('main.js'));
    for (const file of PAGE_MODULES) assert.deepEqual(answer.value[file], [200, csp, 'text/javascript; charset=utf-8'], file);
    assert.equal(answer.value['nope.js'][0], 404);
    assert.equal(answer.value['..%2Fshell%2Fbridge.js'][0], 404);
  });

  test('an inline script does not run', async () => {
    await probe.evaluate(`(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(s);
      const b = document.createElement('button');
      b.setAttribute('onclick', 'window.__handlerRan = true');
      document.body.appendChild(b);
      b.click();
      b.remove();
      return true;
    })()`);
    await sleep(200);
    assert.equal(await probe.evaluate('window.__inlineRan === true'), false);
    assert.equal(await probe.evaluate('window.__handlerRan === true'), false);
    assert.ok((await probe.evaluate('window.__violations.length')) >= 1);
  });

  test('nothing is loaded from another origin, and no navigation or window leaves ours', async () => {
    const answer = await probe.evaluateAsync(`(async () => {
      const out = {};
      try { await fetch('${remote.origin}/fetch'); out.fetch = 'loaded'; } catch (e) { out.fetch = 'refused'; }
      out.img = await new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('refused');
        img.src = '${remote.origin}/img.png';
      });
      const s = document.createElement('script');
      out.script = await new Promise((resolve) => {
        s.onload = () => resolve('loaded');
        s.onerror = () => resolve('refused');
        s.src = '${remote.origin}/script.js';
        document.head.appendChild(s);
      });
      out.open = window.open('${remote.origin}/window') === null ? 'refused' : 'opened';
      return out;
    })()`);
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.deepEqual(answer.value, { fetch: 'refused', img: 'refused', script: 'refused', open: 'refused' });

    await probe.evaluate(`setTimeout(() => { location.href = '${remote.origin}/navigate'; }, 0), true`);
    await sleep(500);
    assert.equal(await probe.evaluate('location.href'), 'varnholt://app/index.html');
    assert.deepEqual(remote.requests, []);
  });

  test('get_state gives the state payload of the defaults, keys in order', async () => {
    const state = await getState(probe);
    assert.deepEqual(state, DEFAULT_STATE);
    assert.deepEqual(Object.keys(state), Object.keys(DEFAULT_STATE));
  });

  test('bad calls reject with the error text', async () => {
    const cases = [
      ["window.varnholt.invoke('no_such_command', {})", 'Command no_such_command not found'],
      ["window.varnholt.invoke('set_depth', { depth: 20.5 })",
        'invalid args `depth` for command `set_depth`: invalid type: floating point `20.5`, expected a non-negative integer'],
      ["window.varnholt.invoke('connect', { symbol: 'abat', depth: '15' })",
        'invalid args `depth` for command `connect`: invalid type: string "15", expected a non-negative integer'],
      ["window.varnholt.invoke('set_stats_visible')",
        'invalid args `visible` for command `set_stats_visible`: missing field `visible`'],
    ];
    for (const [expression, error] of cases) {
      assert.deepEqual(await probe.evaluateAsync(expression), { ok: false, error }, expression);
    }
  });

  test('settings commands resolve with null and show in get_state', async () => {
    assert.deepEqual(await probe.evaluateAsync("window.varnholt.invoke('set_stats_visible', { visible: false })"),
      { ok: true, value: null });
    assert.deepEqual(await probe.evaluateAsync("window.varnholt.invoke('set_always_on_top', { enabled: true })"),
      { ok: true, value: null });
    const state = await getState(probe);
    assert.equal(state.stats_visible, false);
    assert.equal(state.always_on_top, true);
  });

  test('many calls in flight each get their own answer', async () => {
    const answer = await probe.evaluateAsync(`Promise.all(Array.from({ length: 200 }, (_, i) =>
      window.varnholt.invoke(i % 2 ? 'get_state' : 'nope_' + i).then((s) => s.depth, (e) => e)))`);
    assert.equal(answer.ok, true);
    answer.value.forEach((v, i) => assert.equal(v, i % 2 ? 15 : `Command nope_${i} not found`));
  });
});

describe('start-up options', () => {
  // --help itself prints the usage and starts nothing (command_line.test.mjs).
  const cases = [
    { args: ['--depth', '5', '--no-such-option'], why: 'an unknown option (the good one is dropped too)' },
    { args: ['--depth', 'many'], why: 'a bad value' },
  ];
  for (const { args, why } of cases) {
    test(`${why} starts normally with every default and prints no usage`, async () => {
      const app = await launch({ args });
      try {
        const probe = await app.pageReady();
        assert.deepEqual(await getState(probe), DEFAULT_STATE);
        assert.equal(app.child.exitCode, null);
        const lines = app.output.stdout.split('\n').filter(Boolean);
        assert.match(lines[0], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO varnholt_gui: Starting Varnholt GUI \(GTK 3 \/ WebKitGTK 4\.1\)$/);
        assert.doesNotMatch(app.output.stdout + app.output.stderr, /Usage|--luld-ws-url|OPTIONS/);
      } finally {
        await app.stop();
      }
    });
  }

  test('--depth 5 is kept as given until the page changes it', async () => {
    const app = await launch({ args: ['--depth', '5', '--ibkr-rows', '12'] });
    try {
      const probe = await app.pageReady();
      assert.deepEqual(await getState(probe), { ...DEFAULT_STATE, depth: 5, ibkr_rows: 12 });
    } finally {
      await app.stop();
    }
  });
});

test('without a display start-up stops with the fatal shell error', () => {
  const env = { ...process.env, NO_COLOR: '1' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const run = spawnSync(binaryPath(), [], { env, encoding: 'utf8', timeout: 20000 });
  assert.equal(run.status, 1);
  assert.match(run.stdout, / INFO varnholt_gui: Starting Varnholt GUI \(GTK 3 \/ WebKitGTK 4\.1\)\n/);
  assert.match(run.stdout + run.stderr,
    /error while running GTK 3 \/ WebKitGTK 4\.1 application: cannot open the display/);
});

describe('closing', () => {
  test('close_window ends the process with status 0', async () => {
    const app = await launch();
    try {
      const probe = await app.pageReady();
      probe.evaluate("window.varnholt.invoke('close_window'), true").catch(() => {});
      const exit = await app.waitExit(10000);
      assert.deepEqual(exit, { code: 0, signal: null });
    } finally {
      await app.stop();
    }
  });
});
