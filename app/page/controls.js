// The depth slider, the AOT box and the page-wide keys: Ctrl+W closes the
// window, "+" and "-" change the depth, F switches order flow, M the map, End
// brings a map scrolled back to now.
import { fire } from './bridge.js';
import { showDepthLimit } from './ladder.js';
import { toggleFlow } from './flow.js';
import { toggleMap, isMapOn, showMapLive } from './map.js';

const DEPTH_DEBOUNCE_MS = 300;

// { depthSlider, depthValue, aotCheckbox, symbolInput (its keys are its own) }
let ui = null;
let depthDebounceTimer = null;

export function initControls(elements) {
  ui = elements;
  document.addEventListener('keydown', onDocumentKeyDown);
  ui.depthSlider.addEventListener('input', () => {
    applyLocalDepth(parseInt(ui.depthSlider.value, 10));
  });
  ui.aotCheckbox.addEventListener('change', () => {
    fire('set_always_on_top', { enabled: ui.aotCheckbox.checked });
  });
}

export function depthSetting() {
  return parseInt(ui.depthSlider.value, 10);
}

// The ladder follows every local change at once from the kept levels; the back
// end hears of it only once the depth has rested for DEPTH_DEBOUNCE_MS.
function applyLocalDepth(depth) {
  ui.depthValue.textContent = String(depth);
  showDepthLimit(depth);
  clearTimeout(depthDebounceTimer);
  depthDebounceTimer = setTimeout(() => {
    depthDebounceTimer = null;
    fire('set_depth', { depth: depth });
  }, DEPTH_DEBOUNCE_MS);
}

function sliderBounds() {
  return [parseInt(ui.depthSlider.min, 10), parseInt(ui.depthSlider.max, 10)];
}

function adjustDepth(step) {
  const current = parseInt(ui.depthSlider.value, 10);
  const [min, max] = sliderBounds();
  const next = Math.min(max, Math.max(min, current + step));
  if (next === current) return;
  ui.depthSlider.value = String(next);
  applyLocalDepth(next);
}

// Gives whether the key was Ctrl+W, which then closes the window.
export function closeOnCtrlW(e) {
  if (!(e.ctrlKey && e.key === 'w')) return false;
  e.preventDefault();
  fire('close_window');
  return true;
}

// Page-wide keys. Key events in the symbol field belong to the field's own
// handler, so "+" and "-" type there and Ctrl+W is sent only once.
function onDocumentKeyDown(e) {
  if (e.target === ui.symbolInput || document.activeElement === ui.symbolInput) return;
  if (closeOnCtrlW(e)) return;
  if (e.key === '+' || e.key === '=') {
    adjustDepth(1);
  } else if (e.key === '-') {
    adjustDepth(-1);
  } else if ((e.key === 'f' || e.key === 'F') && !e.ctrlKey && !e.altKey && !e.metaKey) {
    toggleFlow();
  } else if ((e.key === 'm' || e.key === 'M') && !e.ctrlKey && !e.altKey && !e.metaKey) {
    toggleMap();
  } else if (e.key === 'End' && isMapOn()) {
    e.preventDefault();
    showMapLive();
  }
}

// The depth label shows the back end's depth even where the slider cannot.
export function restoreControls(state) {
  const depth = state.depth;
  const [min, max] = sliderBounds();
  ui.depthSlider.value = String(Math.min(max, Math.max(min, depth)));
  ui.depthValue.textContent = String(depth);
  ui.aotCheckbox.checked = state.always_on_top === true;
}
