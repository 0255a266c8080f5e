// Loads the real monitor page (index.html, which pulls in styles.css and its
// module script main.js by their relative names) into jsdom, with a recording
// fake of the shell's bridge and manual timers installed before the modules run.
// jsdom does not run module scripts, so this file links and evaluates them as
// the web view does, inside the page's window: node's vm modules, hence
// `node --experimental-vm-modules --test` (npm test, ctest page_logic).
import { readFileSync } from 'node:fs';
import { fileURLToPath, pathToFileURL } from 'node:url';
import path from 'node:path';
import vm from 'node:vm';
import { JSDOM, VirtualConsole } from 'jsdom';

export const PAGE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../app/page');

export const DEFAULT_STATE = Object.freeze({
  symbol: null,
  connected: false,
  starting: false,
  depth: 15,
  ibkr_rows: 10,
  company_info: null,
  stats_visible: true,
  always_on_top: false,
});

// Stands in for window.varnholt: records every invoke, answers from
// per-command responders, and lets a test deliver events.
export class FakeBridge {
  constructor(responders) {
    this.calls = [];
    this.listeners = new Map();
    this.responders = { get_state: () => ({ ...DEFAULT_STATE }), ...responders };
  }

  // What the page sees: exactly the two operations of the shell's bridge.
  api() {
    return Object.freeze({
      invoke: (command, args) => {
        this.calls.push({ command, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
        const responder = this.responders[command];
        try {
          return Promise.resolve(typeof responder === 'function' ? responder(args) : null);
        } catch (err) {
          return Promise.reject(err);
        }
      },
      listen: (event, handler) => {
        if (!this.listeners.has(event)) this.listeners.set(event, []);
        this.listeners.get(event).push(handler);
      },
    });
  }

  // Payloads travel as JSON text in the real shell; do the same here.
  emit(event, payload) {
    const handlers = this.listeners.get(event) || [];
    for (const h of handlers) h({ event, payload: JSON.parse(JSON.stringify(payload)) });
    return handlers.length;
  }

  callsOf(command) {
    return this.calls.filter((c) => c.command === command);
  }
}

// Manual clock for the page's setTimeout/clearTimeout.
export class ManualTimers {
  constructor() {
    this.now = 0;
    this.nextId = 1;
    this.pending = new Map();
  }

  install(window) {
    window.setTimeout = (fn, ms = 0) => {
      const id = this.nextId++;
      this.pending.set(id, { at: this.now + Math.max(0, Number(ms) || 0), fn });
      return id;
    };
    window.clearTimeout = (id) => {
      this.pending.delete(id);
    };
  }

  advance(ms) {
    const until = this.now + ms;
    for (;;) {
      let nextId = null;
      let next = null;
      for (const [id, t] of this.pending) {
        if (t.at <= until && (next === null || t.at < next.at)) {
          nextId = id;
          next = t;
        }
      }
      if (next === null) break;
      this.pending.delete(nextId);
      this.now = next.at;
      next.fn();
    }
    this.now = until;
  }

  get count() {
    return this.pending.size;
  }
}

// Lets promise chains (the page's awaited invokes) run to completion.
export async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
}

// The page's module scripts in document order, each with the modules it
// imports, linked and evaluated in the page's window. One map per page, so
// every page starts from fresh module state, as a reload does. A specifier
// must name a plain file beside index.html: that is all the shell serves.
async function runModuleScripts(dom) {
  if (typeof vm.SourceTextModule !== 'function') {
    throw new Error('the page tests need node --experimental-vm-modules (npm test)');
  }
  const { window } = dom;
  const context = dom.getInternalVMContext();
  const modules = new Map();
  const load = (url) => {
    if (!modules.has(url)) {
      const file = url.startsWith('file:') ? fileURLToPath(url) : '';
      if (path.dirname(file) !== PAGE_DIR || !/^[A-Za-z0-9_-][A-Za-z0-9._-]*$/.test(path.basename(file))) {
        throw new Error(`${url}: not a file the page's scheme serves`);
      }
      modules.set(url, new vm.SourceTextModule(readFileSync(file, 'utf8'), {
        identifier: url,
        context,
        initializeImportMeta: (meta) => { meta.url = url; },
      }));
    }
    return modules.get(url);
  };
  const link = (specifier, referrer) => {
    if (!/^\.{0,2}\//.test(specifier)) throw new Error(`${referrer.identifier}: bare specifier ${specifier}`);
    return load(new URL(specifier, referrer.identifier).href);
  };
  for (const script of window.document.querySelectorAll('script[type="module"]')) {
    const main = load(new URL(script.getAttribute('src'), window.location.href).href);
    await main.link(link);
    await main.evaluate();
  }
  return modules;
}

// `beforeParse(window)`: more of the window's globals to stand in for, set
// before the page's modules run (e.g. an observer jsdom does not have).
export async function loadPage({ state, responders, beforeParse } = {}) {
  const bridge = new FakeBridge({
    ...(state ? { get_state: () => ({ ...DEFAULT_STATE, ...state }) } : {}),
    ...responders,
  });
  const timers = new ManualTimers();
  const consoleErrors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('error', (...args) => consoleErrors.push(args));
  virtualConsole.on('jsdomError', (err) => consoleErrors.push(['jsdomError', err]));

  const indexPath = path.join(PAGE_DIR, 'index.html');
  const dom = new JSDOM(readFileSync(indexPath, 'utf8'), {
    url: pathToFileURL(indexPath).href,
    runScripts: 'dangerously',
    resources: 'usable',
    pretendToBeVisual: true,
    virtualConsole,
    beforeParse(window) {
      window.varnholt = bridge.api();
      timers.install(window);
      beforeParse?.(window);
    },
  });
  const { window } = dom;
  await new Promise((resolve) => {
    if (window.document.readyState === 'complete') resolve();
    else window.addEventListener('load', resolve);
  });
  const modules = await runModuleScripts(dom);
  await settle();

  const document = window.document;
  const page = {
    dom,
    window,
    document,
    bridge,
    timers,
    consoleErrors,
    $: (id) => document.getElementById(id),
    // The exports of a page module, the very instance the page runs (e.g. 'format.js').
    module(file) {
      const url = new URL(file, window.location.href).href;
      if (!modules.has(url)) throw new Error(`the page loaded no module ${file}`);
      return modules.get(url).namespace;
    },
    text: (id) => document.getElementById(id).textContent,
    key(target, key, opts = {}) {
      const ev = new window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...opts });
      target.dispatchEvent(ev);
      return ev;
    },
    slide(value) {
      const slider = document.getElementById('depth-slider');
      slider.value = String(value);
      slider.dispatchEvent(new window.Event('input', { bubbles: true }));
    },
    toggle(id) {
      document.getElementById(id).click();
    },
    ladderRows() {
      return [...document.getElementById('book-body').rows].map((r) => ({
        cls: r.className,
        cells: [...r.cells].map((c) => c.textContent),
        cellClasses: [...r.cells].map((c) => c.className),
      }));
    },
    close() {
      window.close();
    },
  };
  return page;
}

export function level(price, exchanges) {
  return { price, total_size: exchanges.reduce((s, e) => s + e[1], 0), exchanges };
}

export function depthPayload(overrides = {}) {
  return {
    bids: [],
    asks: [],
    spread: null,
    best_bid: null,
    best_ask: null,
    update_count: 0,
    pressure: 1.0,
    pressure_z: null,
    cumulative_delta: 0.0,
    upticks: 0,
    downticks: 0,
    total_volume: 0.0,
    vwap: 0.0,
    ...overrides,
  };
}

export function cssText() {
  return readFileSync(path.join(PAGE_DIR, 'styles.css'), 'utf8');
}
