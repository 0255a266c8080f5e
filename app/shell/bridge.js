// The page's way to the back end, injected before any page script runs.
//   window.varnholt.invoke(command, args) -> Promise of the JSON result;
//     rejects with the error text (a string).
//   window.varnholt.listen(event, handler) -> function that stops listening;
//     handler receives { event, payload }.
// Events arrive in batches from the shell through __varnholtDeliver, always the
// same function, so the engine compiles the delivery path once.
(() => {
  'use strict';
  if (window.varnholt) return;
  const channel = window.webkit.messageHandlers.varnholt;
  const listeners = new Map();

  const errorText = (e) => {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  };

  function invoke(command, args) {
    let call;
    try {
      call = JSON.stringify([String(command), args === undefined ? {} : args]);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return channel.postMessage(call).then((answer) => {
      const [ok, value] = JSON.parse(answer);
      if (ok) return value;
      throw value;
    }, (e) => {
      throw errorText(e);
    });
  }

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== 'function') throw new TypeError('listen needs a function');
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = (e) => handler(e);
    set.add(entry);
    handOverEarly();
    return () => set.delete(entry);
  }
  // Batches that come before the page listens at all wait for it: the shell
  // starts delivering when the document has loaded, and the page's module
  // scripts may subscribe only after that. The page subscribes in one go, so
  // what waited is handed over once its first listen() call has returned and
  // the rest of its start-up has run. Bounded, for a page that never listens.
  const maxEarlyBatches = 1000;
  let early = [];  // null once the page listens
  function handOverEarly() {
    if (early === null) return;
    const waiting = early;
    early = null;
    if (waiting.length > 0) queueMicrotask(() => waiting.forEach(dispatch));
  }

  // events: JSON text of [[name, payloadJsonText], ...], in the order emitted.
  function deliver(events) {
    const batch = JSON.parse(events);
    if (early !== null) {
      early.push(batch);
      if (early.length > maxEarlyBatches) early.shift();
      return batch.length;
    }
    dispatch(batch);
    return batch.length;
  }
  function dispatch(batch) {
    for (const [name, text] of batch) {
      const set = listeners.get(name);
      if (!set || set.size === 0) continue;
      let payload;
      try {
        payload = JSON.parse(text);
      } catch (e) {
        console.error('varnholt: bad payload of', name, e);
        continue;
      }
      for (const handler of [...set]) {
        try {
          handler({ event: name, payload });
        } catch (e) {
          console.error('varnholt: listener of', name, 'failed:', e);
        }
      }
    }
    return batch.length;
  }

  Object.defineProperty(window, 'varnholt', {
    value: Object.freeze({ invoke, listen }),
    writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, '__varnholtDeliver', {
    value: deliver, writable: false, configurable: false, enumerable: false,
  });
})();
