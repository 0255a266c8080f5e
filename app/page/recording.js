// The Rec box and its dot: whether the session is being recorded, and the
// request to start or stop. The box follows recording-status; a refused start,
// or a recording that stopped by itself, says why on the notice line.
import { invoke, errorText } from './bridge.js';
import { setRecordingNotice } from './notices.js';

// { checkbox, dot }
let ui = null;

export function initRecording(elements) {
  ui = elements;
  ui.checkbox.addEventListener('change', () => {
    const wanted = ui.checkbox.checked;
    Promise.resolve()
      .then(() => invoke('set_recording', { recording: wanted }))
      .catch((err) => showRecordingStatus({ recording: false, path: '', message: errorText(err) }));
  });
}

export function showRecordingStatus(p) {
  const on = p.recording === true;
  ui.checkbox.checked = on;
  ui.dot.className = 'record-dot ' + (on ? 'recording' : 'idle');
  ui.dot.title = on && typeof p.path === 'string' ? 'Recording to ' + p.path : '';
  setRecordingNotice(!on && typeof p.message === 'string' ? p.message : '');
}
