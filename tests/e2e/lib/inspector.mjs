// Reads and drives the real page through WebKitGTK's remote inspector, with
// no hook in the product: the program runs with
// WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT, we connect a WebSocket to the
// page's target and send Runtime.evaluate inside Target.sendMessageToTarget.
import http from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket from 'ws';

function httpGet(url, timeoutMs) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, (res) => {
      let body = '';
      res.setEncoding('utf8');
      // The inspector's server keeps the connection open: stop at the end of the page.
      res.on('data', (c) => {
        body += c;
        if (body.includes('</html>')) {
          resolve({ status: res.statusCode, body });
          req.destroy();
        }
      });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

// The WebSocket paths of the inspectable pages, from the server's listing.
async function listTargets(port) {
  const { body } = await httpGet(`http://127.0.0.1:${port}/`, 2000);
  const paths = [...body.matchAll(/\/socket\/\d+\/\d+\/WebPage/g)].map((m) => m[0]);
  return [...new Set(paths)];
}

export class InspectorProbe {
  #ws;
  #targetId = null;
  #nextId = 1;
  #pending = new Map();  // inner message id -> {resolve, reject}
  #targetWaiters = [];
  #eventListeners = new Set();  // (method, params) for the page's protocol events

  static async connect(port, { timeoutMs = 20000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    let lastError = new Error('no inspectable page');
    while (Date.now() < deadline) {
      try {
        const targets = await listTargets(port);
        if (targets.length === 0) throw new Error('no page listed yet');
        const probe = new InspectorProbe();
        await probe.#open(`ws://127.0.0.1:${port}${targets[0]}`, Math.min(3000, deadline - Date.now()));
        return probe;
      } catch (e) {
        lastError = e;
        await sleep(100);
      }
    }
    throw new Error(`inspector on port ${port} not reachable: ${lastError.message}`);
  }

  #open(url, timeoutMs) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url);
      const timer = setTimeout(() => { ws.terminate(); reject(new Error('no Target.targetCreated')); },
        Math.max(500, timeoutMs));
      ws.on('error', (e) => { clearTimeout(timer); reject(e); });
      ws.on('close', () => {
        for (const { reject: r } of this.#pending.values()) r(new Error('inspector connection closed'));
        this.#pending.clear();
      });
      ws.on('message', (data) => {
        const msg = JSON.parse(data.toString());
        if (msg.method === 'Target.targetCreated') {
          const info = msg.params.targetInfo;
          if (info.type === 'page' || this.#targetId === null) {
            this.#targetId = info.targetId;
            clearTimeout(timer);
            resolve();
            for (const w of this.#targetWaiters.splice(0)) w();
          }
        } else if (msg.method === 'Target.didCommitProvisionalTarget') {
          this.#targetId = msg.params.newTargetId;
        } else if (msg.method === 'Target.dispatchMessageFromTarget') {
          const inner = JSON.parse(msg.params.message);
          if (inner.method !== undefined) {
            for (const listener of this.#eventListeners) listener(inner.method, inner.params);
          }
          const waiter = inner.id !== undefined && this.#pending.get(inner.id);
          if (waiter) {
            this.#pending.delete(inner.id);
            if (inner.error) waiter.reject(new Error(inner.error.message));
            else waiter.resolve(inner.result);
          }
        }
      });
      this.#ws = ws;
    });
  }

  // Calls `listener(method, params)` for each protocol event of the page (after the
  // domain is enabled, e.g. Timeline.start); returns the function that stops it.
  onEvent(listener) {
    this.#eventListeners.add(listener);
    return () => this.#eventListeners.delete(listener);
  }

  // Sends one protocol command to the page and waits for its answer.
  send(method, params = {}, { timeoutMs = 10000 } = {}) {
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.#pending.delete(id);
        reject(new Error(`${method}: no answer in ${timeoutMs} ms`));
      }, timeoutMs);
      this.#pending.set(id, {
        resolve: (v) => { clearTimeout(timer); resolve(v); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      });
      this.#ws.send(JSON.stringify({
        id: this.#nextId++,
        method: 'Target.sendMessageToTarget',
        params: { targetId: this.#targetId, message: JSON.stringify({ id, method, params }) },
      }));
    });
  }

  // The value of a plain expression (returned by value; must be JSON-able).
  async evaluate(expression, options) {
    const result = await this.send('Runtime.evaluate', { expression, returnByValue: true }, options);
    if (result.wasThrown) throw new Error(`page threw: ${JSON.stringify(result.result)}`);
    return result.result.value;
  }

  // The settled value of an expression that gives a promise. Resolves to
  // {ok: true, value} or {ok: false, error} so rejections can be asserted.
  async evaluateAsync(expression, { timeoutMs = 10000 } = {}) {
    const wrapped = `Promise.resolve().then(() => (${expression})).then(
      (value) => ({ ok: true, value }),
      (error) => ({ ok: false, error: (error && error.message !== undefined && typeof error !== 'string') ? String(error.message) : error }))`;
    const started = await this.send('Runtime.evaluate', { expression: wrapped }, { timeoutMs });
    if (started.wasThrown) throw new Error(`page threw: ${JSON.stringify(started.result)}`);
    const settled = await this.send('Runtime.awaitPromise',
      { promiseObjectId: started.result.objectId, returnByValue: true }, { timeoutMs });
    if (settled.wasThrown) throw new Error(`page threw: ${JSON.stringify(settled.result)}`);
    return settled.result.value;
  }

  // Polls `expression` until it gives a truthy value.
  async waitFor(expression, { timeoutMs = 10000, intervalMs = 50 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = await this.evaluate(expression).catch(() => undefined);
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`timed out waiting for: ${expression}`);
      await sleep(intervalMs);
    }
  }

  close() {
    this.#ws?.terminate();
  }
}
