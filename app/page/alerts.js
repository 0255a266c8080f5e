// Alerts: the Sound box, the line of the latest alerts, and the price levels
// set to alert (toggled by a double-click on a price in the ladder or the map,
// marked there until they fire). The back end decides what fires and sends the
// levels with every change; this module keeps what it last said and hands the
// levels to the parts of the page that mark them.
import { invoke, errorText } from './bridge.js';
import { isNum } from './format.js';
import { setAlertNotice } from './notices.js';

// Kept for a reload to show the line as it was; the line shows the first few.
const KEPT_ALERTS = 5;
export const SHOWN_ALERTS = 3;
const KINDS = ['level', 'halt', 'luld', 'print', 'connection'];

// { soundCheckbox, line }
let ui = null;
// Called with the levels (numbers, ascending) whenever they change.
let markers = [];
let levels = [];
// Newest first: { time, kind, title, body }.
let alerts = [];
// Bumped by every alert-levels event, so an answer that crossed one (a toggle's,
// get_view_state's) is not applied over it.
let levelChanges = 0;
// The latest Sound request: only its failure may put the box back.
let soundRequest = 0;

export function initAlerts(elements, levelMarkers) {
  ui = elements;
  markers = levelMarkers;
  ui.soundCheckbox.addEventListener('change', () => requestSound(ui.soundCheckbox.checked));
}

function requestSound(wanted) {
  const request = ++soundRequest;
  Promise.resolve()
    .then(() => invoke('set_sound_enabled', { enabled: wanted }))
    .then(() => {
      if (request === soundRequest) setAlertNotice('');
    }, (err) => {
      if (request !== soundRequest) return;
      // The back end keeps what it had: the box shows that, and the notice why.
      ui.soundCheckbox.checked = !wanted;
      setAlertNotice('Sound could not be switched ' + (wanted ? 'on' : 'off') + ': ' + errorText(err));
    });
}

// ---------------------------------------------------------------------------
// Levels

function readLevels(list) {
  if (!Array.isArray(list)) return null;
  return list.filter((v) => isNum(v) && v > 0).sort((a, b) => a - b);
}

function showLevels(list) {
  levels = list;
  for (const mark of markers) {
    try {
      mark(levels);
    } catch (err) {
      console.error('alert level marks failed:', err);
    }
  }
}

export function alertLevels() {
  return levels;
}

export function onAlertLevels(p) {
  const list = readLevels(p.levels);
  if (list === null) {
    console.warn('alert-levels ignored: no list of levels');
    return;
  }
  levelChanges++;
  showLevels(list);
}

// A double-click on a price: the level is set, or cleared when it was set. The
// back end answers with the levels as they now are; a refusal (no symbol
// running, a price it cannot take) leaves the marks as they were and says why.
export function toggleAlertAt(price) {
  if (!isNum(price) || price <= 0) return Promise.resolve();
  const mark = levelChanges;
  return Promise.resolve()
    .then(() => invoke('toggle_price_alert', { price: price }))
    .then((answer) => {
      setAlertNotice('');
      const list = answer && typeof answer === 'object' ? readLevels(answer.levels) : null;
      if (list !== null && mark === levelChanges) showLevels(list);
    }, (err) => {
      setAlertNotice('Price alert not changed: ' + errorText(err));
    });
}

// ---------------------------------------------------------------------------
// The alert line

function two(n) {
  return n < 10 ? '0' + n : String(n);
}

// HH:MM:SS in the trader's own time zone.
export function fmtLocalTime(ms) {
  if (!isNum(ms)) return '--:--:--';
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return '--:--:--';
  return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}

// `fallbackTime`: the time of an alert that names none (null: shown without).
function readAlert(p, fallbackTime) {
  if (!p || typeof p !== 'object') return null;
  const text = (v) => (typeof v === 'string' ? v : '');
  const alert = {
    time: isNum(p.time) ? p.time : fallbackTime,
    kind: KINDS.includes(p.kind) ? p.kind : 'other',
    title: text(p.title),
    body: text(p.body),
  };
  if (alert.title === '' && alert.body === '') return null;
  return alert;
}

function sameAlert(a, b) {
  return a.time === b.time && a.kind === b.kind && a.title === b.title && a.body === b.body;
}

function alertText(a) {
  const words = a.body === '' ? a.title : a.title === '' ? a.body : a.title + ': ' + a.body;
  return fmtLocalTime(a.time) + ' ' + words;
}

function showAlerts() {
  const items = alerts.slice(0, SHOWN_ALERTS).map((a) => {
    const item = document.createElement('span');
    item.className = 'alert-item alert-' + a.kind;
    item.textContent = alertText(a);
    item.title = item.textContent;
    return item;
  });
  ui.line.replaceChildren(...items);
  ui.line.hidden = items.length === 0;
}

function timeKey(a) {
  return a.time === null ? -Infinity : a.time;
}

// Newest first, by the time each fired (one without a time last), each once.
function keep(list) {
  const merged = [];
  for (const a of list) {
    if (!merged.some((m) => sameAlert(m, a))) merged.push(a);
  }
  merged.sort((a, b) => {
    const ka = timeKey(a);
    const kb = timeKey(b);
    return kb > ka ? 1 : kb < ka ? -1 : 0;
  });
  alerts = merged.slice(0, KEPT_ALERTS);
}

export function onAlert(p) {
  const alert = readAlert(p, Date.now());
  if (alert === null) {
    console.warn('alert ignored: no title or body');
    return;
  }
  keep([alert, ...alerts]);
  showAlerts();
}

// ---------------------------------------------------------------------------
// A (re)loaded page

// `mark`: alertsMark() from before get_view_state was asked. Alerts that came
// meanwhile are kept beside the answer's; levels that changed meanwhile, and a
// Sound box clicked meanwhile, are newer than the answer.
export function restoreAlerts(view, mark) {
  if (typeof view.sound_enabled === 'boolean' && mark.sound === soundRequest) ui.soundCheckbox.checked = view.sound_enabled;
  const list = readLevels(view.alert_levels);
  if (list !== null && mark.levels === levelChanges) showLevels(list);
  if (Array.isArray(view.alerts)) {
    keep([...alerts, ...view.alerts.map((a) => readAlert(a, null)).filter((a) => a !== null)]);
    showAlerts();
  }
}

export function alertsMark() {
  return { levels: levelChanges, sound: soundRequest };
}
