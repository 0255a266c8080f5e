// The Map box and the map pane behind it: switched for the run (a new symbol
// keeps it), by the box or the key M. map-view.js does the rest; while the map
// is off nothing of it runs but the alert levels it would mark.
import { invoke } from './bridge.js';
import { MapView } from './map-view.js';

// { checkbox, pane }
let ui = null;
let view = null;

// `pickPrice(price)`: a price row of the map double-clicked.
export function initMap(elements, pickPrice) {
  ui = elements;
  view = new MapView({ pane: ui.pane, invoke, pickPrice });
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

// The levels set to alert, as alert-levels last gave them.
export function markMapAlertLevels(levels) {
  view.setAlertLevels(levels);
}
