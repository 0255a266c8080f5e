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
    return () => set.delete(entry);
  }

  // events: JSON text of [[name, payloadJsonText], ...], in the order emitted.
  function deliver(events) {
    const batch = JSON.parse(events);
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
