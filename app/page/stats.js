// The statistics bar and the volume bar, from the figures of each depth-update,
// and the Stats box that shows or hides them.
import { fire } from './bridge.js';
import { isNum, fmtPrice, fmtVolume, signed } from './format.js';

// { checkbox, statsBar, volumeBar, pressure, zscore, delta, ticks, vol, vwap }
let ui = null;

export function initStats(elements) {
  ui = elements;
  ui.checkbox.addEventListener('change', () => {
    const visible = ui.checkbox.checked;
    setStatsBarsVisible(visible);
    fire('set_stats_visible', { visible: visible });
  });
}

function setStatsBarsVisible(visible) {
  const display = visible ? 'flex' : 'none';
  ui.statsBar.style.display = display;
  ui.volumeBar.style.display = display;
}

export function restoreStats(state) {
  ui.checkbox.checked = state.stats_visible === true;
  setStatsBarsVisible(ui.checkbox.checked);
}

function setStat(el, text, mood) {
  el.textContent = text;
  el.className = mood ? 'stat-value ' + mood : 'stat-value';
}

function mood(value, bullAbove, bearBelow) {
  if (value > bullAbove) return 'stat-bull';
  if (value < bearBelow) return 'stat-bear';
  return '';
}

export function showStats(p) {
  const pressure = p.pressure;
  if (isNum(pressure)) setStat(ui.pressure, pressure.toFixed(2), mood(pressure, 1.05, 0.95));
  else setStat(ui.pressure, '--', '');

  const z = p.pressure_z;
  if (isNum(z)) setStat(ui.zscore, signed(z, 2), mood(z, 1, -1));
  else setStat(ui.zscore, '--', '');

  const delta = p.cumulative_delta;
  if (isNum(delta)) setStat(ui.delta, signed(delta, 1), mood(delta, 0.5, -0.5));
  else setStat(ui.delta, '--', '');

  const up = isNum(p.upticks) ? p.upticks : 0;
  const down = isNum(p.downticks) ? p.downticks : 0;
  setStat(ui.ticks, '\u2191' + up + ' \u2193' + down, mood(up - down, 2, -2));

  // Volume and VWAP keep their last positive value (0 means "none yet").
  if (p.total_volume > 0) setStat(ui.vol, fmtVolume(p.total_volume), '');
  if (p.vwap > 0) setStat(ui.vwap, fmtPrice(p.vwap), '');
}

export function resetStats() {
  for (const el of [ui.pressure, ui.zscore, ui.delta, ui.ticks, ui.vol, ui.vwap]) {
    setStat(el, '--', '');
  }
}
