// The back end, reached only through the shell's bridge `window.varnholt`:
//   invoke(command, args) -> Promise (JSON result, or rejects with the error text)
//   listen(eventName, handler)  handler receives { event, payload }

export function invoke(command, args) {
  return window.varnholt.invoke(command, args || {});
}

// Fire and forget: neither the result nor a failure is looked at.
export function fire(command, args) {
  try {
    Promise.resolve(invoke(command, args)).catch(() => {});
  } catch (_) {
    // The bridge threw synchronously; same as a failed command: ignored.
  }
}

export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// One bad payload must not stop the events queued behind it, nor one part of
// the page the others that draw the same event: each handler reports its own
// failure and the next one runs.
export function subscribe(name, ...handlers) {
  window.varnholt.listen(name, (e) => {
    const payload = e && e.payload !== null && typeof e.payload === 'object' ? e.payload : {};
    for (const handler of handlers) {
      try {
        handler(payload);
      } catch (err) {
        console.error(name + ' handler failed:', err);
      }
    }
  });
}
