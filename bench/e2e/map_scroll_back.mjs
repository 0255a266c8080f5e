// The map's scroll back in the real page, driven through the inspector probe as
// a trader drives it: the wheel on the plot steps the time zoom, a drag with the
// left button (mousedown on the plot, moves and mouseup on the window) scrolls
// back, the Live button returns. Nothing of the page is changed; the bench
// wraps two things in it once the load is over:
//   - the 2D context's putImageData and drawImage, the calls every paint of the
//     map's plot canvas makes (a full paint puts its picture, a shift draws the
//     canvas onto itself): a paint of the plot is stamped when its task is done
//     (a microtask queued by its first call), so the stamp is the end of the
//     paint with its lines, circles and axes;
//   - the bridge's channel (window.webkit.messageHandlers.varnholt.postMessage,
//     the one object window.varnholt.invoke posts through): each map_history
//     call is stamped when asked and when its answer text reaches the page
//     (with the answer's length), before the page parses it.
// Times are the page's performance.now(), from the end of the gesture:
//   - scroll back: to the last paint of the plot before the page is quiet (no
//     map_history call open, no paint and no answer for QUIET_MS). It includes
//     every map_history round trip the scroll asks for (the back end's query,
//     the JSON both ways), the page reading the columns and the draw;
//   - back to Live, and a zoom step (live): to the first paint after the last
//     map_history answer (live columns paint ten times a second, so there is
//     no quiet to wait for).
// How far back: the oldest column of the history at the left edge of the view
// when the history is longer than the view; otherwise the view's right edge at
// the middle of the history (a short run's history fits in one view).
import { setTimeout as sleep } from 'node:timers/promises';
import { TIME_ZOOM_MS, COLUMN_CSS_PX } from '../../app/page/map-scale.js';

const QUIET_MS = 300;
const MOVES = 20;  // mousemove events of one drag
const WHEEL_STEP = 40;  // wheel travel of one zoom step (a mouse notch)

// Before the Map box is clicked: the first and the newest map column the page gets.
export const WATCH_COLUMNS = `(() => {
  window.__mapSeen = { first: null, latest: null };
  window.varnholt.listen('map-column', (e) => {
    const p = e && e.payload;
    if (!p || !Number.isSafeInteger(p.t) || !Number.isSafeInteger(p.ms)) return;
    if (window.__mapSeen.first === null) window.__mapSeen.first = p.t - p.ms;
    window.__mapSeen.latest = p.t;
  });
  return true;
})()`;

const INSTALL = `(() => {
  if (window.__mapScroll) return true;
  const plot = document.getElementById('map-canvas');
  const s = { paints: [], requests: [], queued: false };
  const stamp = (ctx) => {
    if (ctx.canvas !== plot || s.queued) return;
    s.queued = true;
    queueMicrotask(() => {
      s.queued = false;
      s.paints.push(performance.now());
    });
  };
  const proto = CanvasRenderingContext2D.prototype;
  for (const name of ['putImageData', 'drawImage']) {
    const original = proto[name];
    proto[name] = function (...args) {
      const r = original.apply(this, args);
      stamp(this);
      return r;
    };
  }
  const channel = window.webkit.messageHandlers.varnholt;
  const post = channel.postMessage;
  channel.postMessage = function (text) {
    const answer = post.call(this, text);
    if (typeof text !== 'string' || !text.startsWith('["map_history"')) return answer;
    const r = { t0: performance.now(), args: JSON.parse(text)[1] };
    s.requests.push(r);
    return answer.then((a) => {
      r.t1 = performance.now();
      r.bytes = typeof a === 'string' ? a.length : 0;
      return a;
    }, (e) => {
      r.t1 = performance.now();
      r.error = String(e);
      throw e;
    });
  };
  if (window.webkit.messageHandlers.varnholt.postMessage === post) throw new Error('the channel could not be wrapped');
  // A gesture gives [its start, its end]: a zoom asks during its wheel event, a
  // drag only at the paint that follows it.
  s.since = ([start, end]) => ({
    now: performance.now(),
    paints: s.paints.filter((p) => p > end),
    requests: s.requests.filter((r) => r.t0 >= start),
    live: document.getElementById('map-live').hidden,
    back: document.getElementById('map-back').textContent,
    zoom: document.getElementById('map-zoom').textContent,
  });
  s.wheel = (steps) => {
    const start = performance.now();
    const plot = document.getElementById('map-plot');
    for (let i = 0; i < Math.abs(steps); i++) {
      plot.dispatchEvent(new WheelEvent('wheel', { deltaY: Math.sign(steps) * ${WHEEL_STEP}, deltaMode: 0,
        bubbles: true, cancelable: true }));
    }
    return [start, performance.now()];
  };
  // Dragged right by dx CSS pixels: older time comes into view.
  s.drag = (dx) => {
    const start = performance.now();
    const plot = document.getElementById('map-plot');
    const r = plot.getBoundingClientRect();
    const x0 = r.left + 10;
    const y = r.top + r.height / 2;
    const mouse = (type, x) => new MouseEvent(type, { button: 0, clientX: x, clientY: y, bubbles: true, cancelable: true });
    plot.dispatchEvent(mouse('mousedown', x0));
    for (let i = 1; i <= ${MOVES}; i++) plot.dispatchEvent(mouse('mousemove', x0 + Math.round((dx * i) / ${MOVES})));
    plot.dispatchEvent(mouse('mouseup', x0 + dx));
    return [start, performance.now()];
  };
  s.live = () => {
    const start = performance.now();
    document.getElementById('map-live').click();
    return [start, performance.now()];
  };
  // The view's geometry as the page draws it (map-view.js measure()).
  s.geometry = () => {
    const plot = document.getElementById('map-plot');
    const dpr = window.devicePixelRatio || 1;
    return { dpr, width: Math.round(plot.clientWidth * dpr), colPx: Math.max(1, Math.round(${COLUMN_CSS_PX} * dpr)),
      seen: window.__mapSeen };
  };
  window.__mapScroll = s;
  return true;
})()`;

// As map-view.js writes the zoom in the pane's head.
const zoomText = (ms) => (ms < 1000 ? `${ms} ms` : `${ms / 1000} s`) + ' a column';

function summary(values) {
  const s = values.filter(Number.isFinite).sort((a, b) => a - b);
  if (!s.length) return { median: NaN, max: NaN, n: 0 };
  const mid = Math.floor(s.length / 2);
  return { median: s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2, max: s[s.length - 1], n: s.length };
}

// What followed a gesture: the figure and the map_history calls in it.
function describe(st, ms) {
  return {
    ms,
    paints: st.paints.length,
    requests: st.requests.length,
    columns_asked: st.requests.reduce((n, r) => n + (r.args?.count ?? 0), 0),
    round_trip_ms: st.requests.reduce((n, r) => n + (r.t1 - r.t0), 0),
    answer_kb: st.requests.reduce((n, r) => n + (r.bytes ?? 0), 0) / 1024,
    errors: st.requests.filter((r) => r.error).map((r) => r.error),
  };
}

// Waits (bounded) until what a gesture ([start, end] in the page) set off is
// drawn. `quiet`: the scroll back's rule, else the live rule (see the head of
// this file); times from the gesture's end.
async function settle(probe, gesture, quiet, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  const since = gesture[1];
  for (;;) {
    const st = await probe.evaluate(`__mapScroll.since(${JSON.stringify(gesture)})`);
    const open = st.requests.some((r) => r.t1 === undefined);
    const lastAnswer = Math.max(since, ...st.requests.map((r) => r.t1 ?? since));
    if (!open && quiet) {
      const lastPaint = st.paints.length ? st.paints[st.paints.length - 1] : null;
      if (st.now - Math.max(since, lastAnswer, lastPaint ?? since) >= QUIET_MS) {
        return { st, ...describe(st, lastPaint === null ? NaN : lastPaint - since) };
      }
    } else if (!open && st.requests.length > 0) {
      const first = st.paints.find((p) => p > lastAnswer);
      if (first !== undefined) return { st, ...describe(st, first - since) };
    }
    if (Date.now() > deadline || (!quiet && st.requests.length === 0 && st.now - since > 10000)) {
      throw new Error(`map not drawn ${timeoutMs / 1000} s after a ${quiet ? 'scroll back' : 'rebuild'}: ` +
        `${st.requests.length} map_history calls (${open ? 'one still open' : 'all answered'}), ${st.paints.length} paints`);
    }
    await sleep(50);
  }
}

// Zooms the time to `columnMs` (the wheel on the plot, a step an event) and waits for the new picture.
async function zoomTo(probe, columnMs, timeoutMs) {
  const st = await probe.evaluate('__mapScroll.since([Infinity, Infinity])');
  const from = TIME_ZOOM_MS.indexOf(TIME_ZOOM_MS.find((ms) => zoomText(ms) === st.zoom));
  const to = TIME_ZOOM_MS.indexOf(columnMs);
  if (from < 0) throw new Error(`map zoom not understood: ${st.zoom}`);
  if (from === to) return null;
  const gesture = await probe.evaluate(`__mapScroll.wheel(${to - from})`);
  const r = await settle(probe, gesture, false, timeoutMs);
  if (r.st.zoom !== zoomText(columnMs)) throw new Error(`map zoom is ${r.st.zoom} after the wheel, not ${zoomText(columnMs)}`);
  if (r.requests === 0) throw new Error('a zoom asked for no map_history: the bench did not see the bridge');
  return r;
}

// One drag back as far as the history goes (see the head of this file); null when
// the history is too short to scroll at this zoom.
async function dragBack(probe, columnMs, timeoutMs) {
  const g = await probe.evaluate('__mapScroll.geometry()');
  const { first, latest } = g.seen;
  if (first === null || latest === null) throw new Error('no map column seen');
  const span = (g.width / g.colPx) * columnMs;
  const liveEnd = Math.ceil(latest / columnMs) * columnMs;
  const target = latest - first > span ? first + span : (first + latest) / 2;
  const dx = Math.round((((liveEnd - target) / columnMs) * g.colPx) / g.dpr);
  if (dx < 2) return null;
  const gesture = await probe.evaluate(`__mapScroll.drag(${dx})`);
  const r = await settle(probe, gesture, true, timeoutMs);
  if (r.st.live) throw new Error('the map is still live after a drag back');
  const scrolledTo = liveEnd - (dx * g.dpr * columnMs) / g.colPx;
  return {
    ...r,
    history_min: (latest - first) / 60000,
    view_min: span / 60000,
    // From the newest column: the live view's right edge may be up to a column later.
    scrolled_min: Math.max(0, latest - Math.max(scrolledTo, first)) / 60000,
    head: r.st.back,
  };
}

async function backToLive(probe, timeoutMs) {
  const gesture = await probe.evaluate('__mapScroll.live()');
  const r = await settle(probe, gesture, false, timeoutMs);
  if (!r.st.live) throw new Error('the map is not live after Live');
  return r;
}

const strip = ({ st, ...rest }) => rest;

// Median and max of the scroll backs and of the returns to Live, the history there
// was and the minutes each scroll back went over.
function figures(backs, lives) {
  return {
    ms: summary(backs.map((b) => b.ms)),
    live_ms: summary(lives.map((l) => l.ms)),
    history_min: Math.max(0, ...backs.map((b) => b.history_min)),
    scrolled_min: backs.map((b) => Number(b.scrolled_min.toFixed(2))),
  };
}

// At the coarsest time zoom, then at the default one, `rounds` times: back, Live.
export async function measureScrollBack(probe, { rounds = 3, timeoutMs = 120000 } = {}) {
  await probe.evaluate(INSTALL);
  const byZoom = [];
  for (const columnMs of [TIME_ZOOM_MS[TIME_ZOOM_MS.length - 1], TIME_ZOOM_MS[0]]) {
    const zoom = await zoomTo(probe, columnMs, timeoutMs);
    const backs = [];
    const lives = [];
    for (let i = 0; i < rounds; i++) {
      const back = await dragBack(probe, columnMs, timeoutMs);
      if (back === null) break;
      backs.push(strip(back));
      lives.push(strip(await backToLive(probe, timeoutMs)));
    }
    byZoom.push({ column_ms: columnMs, zoom_ms: zoom?.ms, ...figures(backs, lives), backs, lives });
  }
  return { ...figures(byZoom.flatMap((z) => z.backs), byZoom.flatMap((z) => z.lives)), by_zoom: byZoom };
}
