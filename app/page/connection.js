// The session part of the toolbar: the symbol field, the Connect/Disconnect
// button, and the status dot and text (connected, TWS's own connectivity, the
// last error, why the command line was ignored).
import { invoke, errorText } from './bridge.js';
import { closeOnCtrlW, depthSetting } from './controls.js';

// { symbolInput, connectBtn, statusDot, statusText }
let ui = null;
let connected = false;
// The session's symbol, TWS's own connectivity ('ok', 'degraded', 'lost') and
// its notice text.
let sessionSymbol = null;
let twsState = 'ok';
let twsMessage = '';
// Bumped by every event that changes what get_state answers about the
// connection, so an answer that crossed such an event is not applied over it.
let changes = 0;
// A start is under way (Enter, Connect, or the back end's session-starting)
// and its session has not answered yet: the old session, still closing, must
// not bring back its green dot.
let starting = false;

export function initConnection(elements) {
  ui = elements;
  ui.connectBtn.addEventListener('click', () => {
    if (connected) handleDisconnect();
    else handleConnect();
  });
  ui.symbolInput.addEventListener('keydown', onSymbolKeyDown);
}

export function isConnected() {
  return connected;
}

function showConnected(symbol) {
  ui.statusDot.className = 'connected';
  ui.statusText.textContent = symbol ? String(symbol) : 'Connected';
  ui.connectBtn.textContent = 'Disconnect';
  ui.connectBtn.className = 'connected';
}

// Connected, with TWS's connectivity on top: while TWS reports its link or a
// farm down the dot turns amber and says why, as the data may be stale.
function showSession() {
  showConnected(sessionSymbol);
  if (twsState === 'ok') return;
  ui.statusDot.className = 'degraded';
  ui.statusText.textContent = twsMessage !== '' ? twsMessage
    : (twsState === 'lost' ? 'TWS lost its connection' : 'TWS data degraded');
}

// Amber like a degraded session: not live, not given up either.
function showConnecting() {
  ui.statusDot.className = 'connecting';
  ui.statusText.textContent = 'Connecting\u2026';
  ui.connectBtn.disabled = true;
}

function showDisconnected() {
  ui.statusDot.className = 'disconnected';
  ui.statusText.textContent = 'Disconnected';
  ui.connectBtn.textContent = 'Connect';
  ui.connectBtn.className = '';
}

export function onConnectionStatus(p) {
  changes++;
  starting = false;
  connected = p.connected === true;
  sessionSymbol = p.symbol;
  if (connected) showSession();
  else showDisconnected();
  ui.connectBtn.disabled = false;
}

// A new session begins: connecting until its connection-status.
export function showSessionStarting() {
  changes++;
  connected = false;
  sessionSymbol = null;
  twsState = 'ok';
  twsMessage = '';
  starting = true;
  ui.connectBtn.textContent = 'Connect';
  ui.connectBtn.className = '';
  showConnecting();
}

export function onSessionError(p) {
  changes++;
  starting = false;
  connected = false;
  twsState = 'ok';
  twsMessage = '';
  showDisconnected();
  ui.statusText.textContent = 'Error: ' + (p.message === null || p.message === undefined ? '' : String(p.message));
  ui.connectBtn.disabled = false;
}

export function onTwsStatus(p) {
  twsState = p.state === 'degraded' || p.state === 'lost' ? p.state : 'ok';
  twsMessage = twsState === 'ok' || typeof p.message !== 'string' ? '' : p.message;
  if (connected && !starting) showSession();
}

async function handleConnect() {
  const symbol = ui.symbolInput.value.trim().toUpperCase();
  if (symbol === '') return;
  ui.symbolInput.value = symbol;
  const mark = ++changes;
  starting = true;
  showConnecting();
  // The page is cleared by the back end's session-starting event, which comes
  // after the last event of the previous session.

  try {
    await invoke('connect', { symbol: symbol, depth: depthSetting() });
    // The button stays disabled until the next connection-status event.
  } catch (err) {
    if (mark === changes) {
      // Refused before any start: whatever ran before still runs.
      starting = false;
      if (connected) showSession();
      else showDisconnected();
    }
    ui.statusText.textContent = 'Error: ' + errorText(err);
    ui.connectBtn.disabled = false;
  }
}

async function handleDisconnect() {
  ui.connectBtn.disabled = true;
  try {
    await invoke('disconnect');
  } catch (err) {
    ui.statusText.textContent = 'Error: ' + errorText(err);
  }
  ui.connectBtn.disabled = false;
}

function onSymbolKeyDown(e) {
  if (closeOnCtrlW(e)) return;
  if (e.key === 'Enter') {
    // After a connect from the field, "+" and "-" act on the depth again.
    if (ui.symbolInput.value.trim() !== '') ui.symbolInput.blur();
    handleConnect();
  }
}

export function connectionMark() {
  return changes;
}

// `mark`: connectionMark() from before get_state was asked.
export function restoreConnection(state, mark) {
  if (state.symbol) ui.symbolInput.value = String(state.symbol);
  if (mark !== changes) return;
  if (state.starting === true) {
    // The old session may still be closing: connecting until the start answers.
    showSessionStarting();
  } else if (state.connected === true) {
    connected = true;
    sessionSymbol = state.symbol;
    showSession();
  }
}

// The back end tells why it ignored the command line until the first session
// starts; `mark`: connectionMark() from before it was asked. The first connect
// (or any connection event meanwhile) replaces it.
export function restoreCommandLineNotice(notice, mark) {
  if (typeof notice !== 'string' || notice === '' || connected || mark !== changes) return;
  ui.statusText.textContent = notice;
}

export function focusSymbol() {
  ui.symbolInput.focus();
}
