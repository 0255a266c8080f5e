// Limit up / limit down: the LULD box (band feed wanted), its dot (feed up),
// the LULD bar with the band, and the HALTED badge while TWS reports a halt.
import { fire } from './bridge.js';
import { fmtPrice } from './format.js';

// { checkbox, dot, bar, up, down, haltBadge }
let ui = null;
let bandShown = false;
let halted = false;
// Bumped by every event that changes what get_view_state answers about the
// feed and the halt, so an answer that crossed such an event is not applied over it.
let changes = 0;

export function initLuld(elements) {
  ui = elements;
  ui.checkbox.addEventListener('change', () => {
    const enabled = ui.checkbox.checked;
    fire('set_luld_enabled', { enabled: enabled });
    if (!enabled) hideLuldBar();
  });
}

// The LULD bar is shown while it has a band, or while the stock is halted (the
// badge then stands alone in it).
function showLuldBar() {
  const visible = bandShown || halted;
  ui.bar.style.display = visible ? 'flex' : 'none';
  ui.bar.className = halted && !bandShown ? 'halt-only' : '';
  ui.haltBadge.hidden = !halted;
}

function hideLuldBar() {
  bandShown = false;
  ui.up.textContent = '--';
  ui.down.textContent = '--';
  showLuldBar();
}

function setHalted(value) {
  halted = value;
  showLuldBar();
}

export function onTradingStatus(p) {
  changes++;
  setHalted(p.halted === true);
}

export function onLuldConnectionStatus(p) {
  changes++;
  const up = p.connected === true;
  ui.dot.className = 'luld-dot ' + (up ? 'connected' : 'disconnected');
  if (!up) hideLuldBar();
}

export function onLuldUpdate(p) {
  ui.up.textContent = fmtPrice(p.limit_up);
  ui.down.textContent = fmtPrice(p.limit_down);
  bandShown = true;
  showLuldBar();
}

// A new session: no band and no halt until the feed and TWS say so again.
export function clearLuld() {
  changes++;
  halted = false;
  hideLuldBar();
}

export function luldMark() {
  return changes;
}

// `mark`: luldMark() from before get_view_state was asked.
export function restoreLuld(view, mark) {
  ui.checkbox.checked = view.luld_enabled === true;
  if (mark !== changes) return;
  ui.dot.className = 'luld-dot ' + (view.luld_connected === true ? 'connected' : 'disconnected');
  setHalted(view.halted === true);
}
