// Varnholt monitor page. All market state lives in the back end and is pushed
// as events; each module draws its part of the page from them and keeps only
// what it needs to redraw locally. This file hands each module the elements it
// owns, names the events each one draws, and starts the page.
//
// Every text that comes from outside (symbols, company names, venue codes,
// error texts) is written with textContent. Styles change only through
// classes, the `display` of the statistics, volume and LULD bars, and the
// heights of the two spacer rows of time and sales.
import { subscribe } from './bridge.js';
import {
  initLadder, showDepth, redrawLadder, drawnUpdateCount, clearLadder, clearStoppedBook, markAlertLevels,
} from './ladder.js';
import { initFlow, onFlowUpdate, clearFlow } from './flow.js';
import { initStats, showStats, resetStats } from './stats.js';
import { initTape, renderTrade, clearTape } from './tape.js';
import { initCompany, showCompany, clearCompany } from './company.js';
import {
  initConnection, onConnectionStatus, onSessionError, onTwsStatus, showSessionStarting,
} from './connection.js';
import { initNotices, onStreamStatus, clearStreamNotices } from './notices.js';
import { initRecording, showRecordingStatus } from './recording.js';
import { initLuld, onLuldUpdate, onLuldConnectionStatus, onTradingStatus, clearLuld } from './luld.js';
import { initControls } from './controls.js';
import { initMap, onMapColumn, clearMap, markMapAlertLevels } from './map.js';
import { initAlerts, onAlert, onAlertLevels, toggleAlertAt } from './alerts.js';
import { restore } from './restore.js';

const $ = (id) => document.getElementById(id);

initLadder({
  body: $('book-body'), bid: $('tob-bid'), spread: $('tob-spread'), ask: $('tob-ask'),
  spreadLine: $('spread-display'), updates: $('update-count'),
}, { pickPrice: toggleAlertAt });
initFlow(
  { checkbox: $('flow-checkbox'), tables: [$('book-fixed-table'), $('book-table')], body: $('book-body') },
  { redraw: redrawLadder, drawnUpdateCount },
);
initStats({
  checkbox: $('stats-checkbox'), statsBar: $('stats-bar'), volumeBar: $('volume-bar'),
  pressure: $('stat-pressure'), zscore: $('stat-zscore'), delta: $('stat-delta'), ticks: $('stat-ticks'),
  vol: $('stat-vol'), vwap: $('stat-vwap'),
});
initTape({ scroller: $('tas-scroll'), body: $('tas-body'), above: $('tas-above'), below: $('tas-below') });
initCompany({ line: $('company-info') });
initConnection({
  symbolInput: $('symbol-input'), connectBtn: $('connect-btn'), statusDot: $('status-dot'), statusText: $('status-text'),
});
initNotices({ bar: $('notice-bar'), text: $('notice-text') });
initRecording({ checkbox: $('record-checkbox'), dot: $('record-dot') });
initLuld({
  checkbox: $('luld-checkbox'), dot: $('luld-dot'), bar: $('luld-bar'), up: $('luld-up'), down: $('luld-down'),
  haltBadge: $('halt-badge'),
});
initMap({ checkbox: $('map-checkbox'), pane: $('map-pane') }, toggleAlertAt);
initAlerts({ soundCheckbox: $('sound-checkbox'), line: $('alert-line') }, [markAlertLevels, markMapAlertLevels]);
initControls({
  depthSlider: $('depth-slider'), depthValue: $('depth-value'), aotCheckbox: $('aot-checkbox'),
  symbolInput: $('symbol-input'),
});

// Each event and the parts of the page that draw it, in that order.
subscribe('depth-update', showDepth, showStats);
subscribe('flow-update', onFlowUpdate);
subscribe('trade-update', renderTrade);
subscribe('company-info', showCompany);
subscribe('connection-status', onConnectionStatus);
subscribe('tws-status', onTwsStatus);
subscribe('session-error', onSessionError);
subscribe('stream-status', onStreamStatus, clearStoppedBook);
subscribe('recording-status', showRecordingStatus);
subscribe('luld-connection-status', onLuldConnectionStatus);
subscribe('luld-update', onLuldUpdate);
subscribe('trading-status', onTradingStatus);
subscribe('map-column', onMapColumn);
subscribe('alert-levels', onAlertLevels);
subscribe('alert', onAlert);
// A new session begins: nothing of the previous one may stay on screen, and
// none of its events follow this one.
subscribe('session-starting', showSessionStarting, clearFlow, clearLadder, resetStats, clearTape, clearLuld,
  clearStreamNotices, clearCompany, clearMap);

restore();
