// The Map box and the map pane behind it: switched for the run (a new symbol
// keeps it), by the box or the key M. map-view.js does the rest; while the map
// is off nothing of it runs.
import { invoke } from './bridge.js';
import { MapView } from './map-view.js';

// { checkbox, pane }
let ui = null;
let view = null;

export function initMap(elements) {
  ui = elements;
  view = new MapView({ pane: ui.pane, invoke });
  ui.checkbox.addEventListener('change', () => {
    setMap(ui.checkbox.checked, true);
  });
}

// `tell`: the trader switched it here, so the back end hears of it.
export function setMap(on, tell) {
  ui.checkbox.checked = on;
  view.setEnabled(on, tell);
}

export function toggleMap() {
  setMap(!view.enabled, true);
}

export function isMapOn() {
  return view.enabled;
}

// Back to now after scrolling back (the End key).
export function showMapLive() {
  view.goLive();
}

export function onMapColumn(p) {
  view.onColumn(p);
}

// A new session: its map starts empty.
export function clearMap() {
  view.clear();
}
