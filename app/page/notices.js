// The notice line: every stream of the session that is refused or stopped, and
// why recording stopped by itself (a full or slow disk).
import { isNum } from './format.js';

const STREAM_ORDER = ['depth', 'trades', 'volume'];

// { bar, text }
let ui = null;
// Streams of the session that are unavailable: name -> notice text.
const streamsDown = new Map();
let recordingNotice = '';

export function initNotices(elements) {
  ui = elements;
}

function streamRank(name) {
  const i = STREAM_ORDER.indexOf(name);
  return i < 0 ? STREAM_ORDER.length : i;
}

// One line for all unavailable streams, in a fixed order (unknown names last),
// and why recording stopped (kept across sessions until recording starts again).
function showNotices() {
  const names = [...streamsDown.keys()].sort((x, y) => streamRank(x) - streamRank(y));
  const texts = [...new Set(names.map((name) => streamsDown.get(name)))];
  if (recordingNotice !== '') texts.push(recordingNotice);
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
