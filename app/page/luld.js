// Limit up / limit down: the LULD box (band feed wanted), its dot (feed up),
// the LULD bar with the band, and the halt badge while TWS reports a halt:
// "HALTED" for a general halt, "PAUSED (LULD)" for a volatility pause.
import { fire } from './bridge.js';
import { fmtPrice } from './format.js';

// { checkbox, dot, bar, up, down, haltBadge }
let ui = null;
let bandShown = false;
// 'none', 'halted' or 'paused', as trading-status's kind.
let halt = 'none';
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
  const halted = halt !== 'none';
  const visible = bandShown || halted;
  ui.bar.style.display = visible ? 'flex' : 'none';
  ui.bar.className = halted && !bandShown ? 'halt-only' : '';
  ui.haltBadge.hidden = !halted;
  ui.haltBadge.textContent = halt === 'paused' ? 'PAUSED (LULD)' : 'HALTED';
  ui.haltBadge.className = halt === 'paused' ? 'paused' : '';
}

function hideLuldBar() {
  bandShown = false;
  ui.up.textContent = '--';
  ui.down.textContent = '--';
  showLuldBar();
}

// A kind the page does not know still shows a halt when `halted` says so.
function haltOf(halted, kind) {
  if (halted !== true) return 'none';
  return kind === 'paused' ? 'paused' : 'halted';
}

function setHalt(kind) {
  halt = kind;
  showLuldBar();
}

export function onTradingStatus(p) {
  changes++;
  setHalt(haltOf(p.halted, p.kind));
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
  halt = 'none';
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
  setHalt(haltOf(view.halted, view.halt_kind));
}
