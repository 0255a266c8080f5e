// The notice line: every stream of the session that is refused or stopped, why
// recording stopped by itself (a full or slow disk), and why the Sound box or a
// price alert could not be changed.
import { isNum } from './format.js';

const STREAM_ORDER = ['depth', 'trades', 'volume'];

// { bar, text }
let ui = null;
// Streams of the session that are unavailable: name -> notice text.
const streamsDown = new Map();
let recordingNotice = '';
let alertNotice = '';

export function initNotices(elements) {
  ui = elements;
}

function streamRank(name) {
  const i = STREAM_ORDER.indexOf(name);
  return i < 0 ? STREAM_ORDER.length : i;
}

// One line for all unavailable streams, in a fixed order (unknown names last),
// why recording stopped (kept across sessions until recording starts again) and
// the last refused alert command (until the next one goes through).
function showNotices() {
  const names = [...streamsDown.keys()].sort((x, y) => streamRank(x) - streamRank(y));
  const texts = [...new Set(names.map((name) => streamsDown.get(name)))];
  if (recordingNotice !== '') texts.push(recordingNotice);
  if (alertNotice !== '') texts.push(alertNotice);
  ui.text.textContent = texts.join(' \u00b7 ');
  ui.bar.hidden = texts.length === 0;
}

export function onStreamStatus(p) {
  const name = typeof p.stream === 'string' ? p.stream : String(p.stream);
  if (p.available === true) {
    streamsDown.delete(name);
  } else {
    const message = typeof p.message === 'string' && p.message !== '' ? p.message
      : name + ' unavailable' + (isNum(p.code) && p.code !== 0 ? ' (' + p.code + ')' : '');
    streamsDown.set(name, message);
  }
  showNotices();
}

export function clearStreamNotices() {
  streamsDown.clear();
  showNotices();
}

export function setRecordingNotice(text) {
  recordingNotice = text;
  showNotices();
}

export function setAlertNotice(text) {
  if (text === alertNotice) return;
  alertNotice = text;
  showNotices();
}
