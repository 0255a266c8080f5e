// Varnholt monitor page script. Runs once, as the last element of the body, so
// the whole element tree exists. All market state lives in the back end and is
// pushed as events; this script only keeps what it needs to redraw locally.
//
// The back end is reached only through the shell's bridge, `window.varnholt`:
//   invoke(command, args) -> Promise (JSON result, or rejects with the error text)
//   listen(eventName, handler)  handler receives { event, payload }
//
// Every text that comes from outside (symbols, company names, venue codes,
// error texts) is written with textContent. Styles change only through
// classes and the `display` of the statistics, volume and LULD bars.
'use strict';

const MAX_TAS_ROWS = 200;
const NUM_PRICE_COLORS = 6;
const DEPTH_DEBOUNCE_MS = 300;

let connected = false;
let lastTradePrice = null;
let lastBids = [];
let lastAsks = [];
let depthDebounceTimer = null;
// The levels last drawn, and the update_count of the depth-update they came in.
let renderedBids = [];
let renderedAsks = [];
let ladderCount = null;

// Order flow, while the Flow box is on: the last flow-update, its levels by
// price key per side, and a counter that tells one flow-update from the next.
let flowOn = false;
let flowData = null;
const flowBids = new Map();
const flowAsks = new Map();
let flowSeq = 0;

// Connection display inputs beyond `connected`: the session's symbol, TWS's own
// connectivity ('ok', 'degraded', 'lost') and its notice text.
let sessionSymbol = null;
let twsState = 'ok';
let twsMessage = '';
// Streams of the session that are unavailable: name -> notice text.
const streamsDown = new Map();
const STREAM_ORDER = ['depth', 'trades', 'volume'];
let bandShown = false;
let halted = false;
// Why recording stopped by itself (a full or slow disk), shown on the notice line.
let recordingNotice = '';

// Bumped by every event that changes what get_state / get_view_state answer,
// so an answer that crossed such an event on its way is not applied over it.
let connectionEvents = 0;
let viewEvents = 0;

// Elements, found once at start by their ids.
const ui = {};

// ---------------------------------------------------------------------------
// Bridge

function invoke(command, args) {
  return window.varnholt.invoke(command, args || {});
}

// Fire and forget: neither the result nor a failure is looked at.
function fire(command, args) {
  try {
    Promise.resolve(invoke(command, args)).catch(() => {});
  } catch (_) {
    // The bridge threw synchronously; same as a failed command: ignored.
  }
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// ---------------------------------------------------------------------------
// Number formats

function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

function fmtPrice(v) {
  if (!isNum(v)) return '--';
  return v >= 1 ? v.toFixed(2) : v.toFixed(4);
}

function fmtVolume(v) {
  if (!isNum(v)) return '--';
  if (v >= 1000000) return (v / 1000000).toFixed(1) + 'M';
  if (v >= 1000) return (v / 1000).toFixed(0) + 'K';
  return v.toFixed(0);
}

function signed(v, digits) {
  return (v >= 0 ? '+' : '') + v.toFixed(digits);
}

// ---------------------------------------------------------------------------
// Rendering

// Appends one cell to a row. Empty cells get no text node at all: the ladder
// is rebuilt up to ten times a second and most of its cells are empty.
function td(row, text, cls) {
  const cell = document.createElement('td');
  if (cls) cell.className = cls;
  if (text !== '') cell.textContent = text;
  row.appendChild(cell);
  return cell;
}

function exchangesOf(level) {
  return level && Array.isArray(level.exchanges) ? level.exchanges : [];
}

function exchangeName(entry) {
  const name = entry[0];
  return name === '' || name === null || name === undefined ? 'L1' : String(name);
}

function sizeText(entry) {
  const size = entry[1];
  return size === null || size === undefined ? '' : String(size);
}

function levelPrice(level) {
  return level ? fmtPrice(level.price) : '';
}

// Bid level i and ask level i share one band of rows, coloured by i. Rows are
// kept from one refresh to the next and only the cells whose text changed are
// written: the page lays out and repaints just those cells, and the window
// blends just those pixels, instead of the whole ladder ten times a second.
const LADDER_CELL_CLASSES = ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'];
const LADDER_SEPARATOR = '\u2502';
// With Flow on, each side gets bought, sold and the size change beside its
// sizes; the exchange and separator cells are named by class, as their places move.
const FLOW_CELL_CLASSES = [
  'flow-cell flow-buy', 'flow-cell flow-sell', 'flow-cell flow-delta', 'bid-size', 'exch', 'bid-price', 'sep',
  'ask-price', 'exch', 'ask-size', 'flow-cell flow-delta', 'flow-cell flow-buy', 'flow-cell flow-sell',
];
const FLOW_OFFSET = 3;  // the plain ladder's cells start here in a flow row
// Cells of a flow row per side: bought, sold, change, size, exchange, price.
const FLOW_SIDE_CELLS = [[0, 1, 2, 3, 4, 5], [11, 12, 10, 9, 8, 7]];

function ladderRow(flow) {
  const classes = flow ? FLOW_CELL_CLASSES : LADDER_CELL_CLASSES;
  const sep = flow ? 3 + FLOW_OFFSET : 3;
  const row = document.createElement('tr');
  for (const cls of classes) td(row, '', cls);
  row.cells[sep].textContent = LADDER_SEPARATOR;
  row.shown = classes.map(() => '');  // the text of each cell, as last written
  row.shown[sep] = LADDER_SEPARATOR;
  if (flow) {
    row.flow = true;
    row.classes = classes.slice();  // the class of each cell, as last written
    row.deltaTag = [null, null];    // per side: the change shown (price key and flow-update)
    row.deltaPrice = [null, null];  // per side: the price key of the level the change cell belongs to
    row.deltaText = ['', ''];       // per side: the change as written (+N / -N)
    row.deltaDir = ['', ''];        // per side: delta-up or delta-down
    row.deltaAt = [null, null];     // per side: when the change came (ms), null: none to show
  }
  return row;
}

// An empty text removes the cell's text node, as a fresh empty cell has none.
function setLadderCell(row, k, text) {
  if (row.shown[k] === text) return;
  row.shown[k] = text;
  row.cells[k].textContent = text;
}

function setCellClass(row, k, cls) {
  if (row.classes[k] === cls) return;
  row.classes[k] = cls;
  row.cells[k].className = cls;
}

function renderBook(bids, asks) {
  renderedBids = bids;
  renderedAsks = asks;
  const body = ui.bookBody;
  const rows = body.rows;
  const o = flowOn ? FLOW_OFFSET : 0;
  const now = flowOn ? nowMs() : 0;
  let fading = false;
  let n = 0;
  const levels = Math.max(bids.length, asks.length);
  for (let i = 0; i < levels; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const bidFlow = flowOn ? flowOf(flowBids, bid) : null;
    const askFlow = flowOn ? flowOf(flowAsks, ask) : null;
    const bidEx = flowOn ? withDeparted(exchangesOf(bid), bidFlow) : exchangesOf(bid);
    const askEx = flowOn ? withDeparted(exchangesOf(ask), askFlow) : exchangesOf(ask);
    const subRows = Math.max(bidEx.length, askEx.length, 1);
    const band = 'price-color-' + (i % NUM_PRICE_COLORS);
    for (let s = 0; s < subRows; s++, n++) {
      const b = Array.isArray(bidEx[s]) ? bidEx[s] : null;
      const a = Array.isArray(askEx[s]) ? askEx[s] : null;
      let row = rows[n];
      if (!row || !row.shown || (row.flow === true) !== flowOn) {
        const fresh = ladderRow(flowOn);
        if (row) row.replaceWith(fresh); else body.appendChild(fresh);
        row = fresh;
      }
      if (row.className !== band) row.className = band;
      setLadderCell(row, o + 0, b ? sizeText(b) : '');
      setLadderCell(row, o + 1, b ? exchangeName(b) : '');
      setLadderCell(row, o + 2, s === 0 ? levelPrice(bid) : '');
      setLadderCell(row, o + 4, s === 0 ? levelPrice(ask) : '');
      setLadderCell(row, o + 5, a ? exchangeName(a) : '');
      setLadderCell(row, o + 6, a ? sizeText(a) : '');
      if (flowOn) {
        fading = renderFlowSide(row, 0, s, bid, bidFlow, b, now) || fading;
        fading = renderFlowSide(row, 1, s, ask, askFlow, a, now) || fading;
      }
    }
  }
  while (rows.length > n) body.deleteRow(-1);
  if (flowOn) {
    lastRenderAt = now;
    if (fading) scheduleFade();
  }
}

// ---------------------------------------------------------------------------
// Order flow on the ladder

function priceKey(price) {
  return Math.round(price * 10000);
}

function flowOf(map, level) {
  return level && isNum(level.price) ? map.get(priceKey(level.price)) || null : null;
}

function flowVenues(levelFlow) {
  return levelFlow && Array.isArray(levelFlow.venues) ? levelFlow.venues : [];
}

// Venues that left the level over the last few seconds get a row of their own
// after the level's venues (no size), so the trader sees who pulled.
function withDeparted(exchanges, levelFlow) {
  const departed = flowVenues(levelFlow).filter((v) => v && v.size === 0 && isNum(v.change) && v.change < 0
    && !exchanges.some((e) => Array.isArray(e) && e[0] === v.venue));
  if (departed.length === 0) return exchanges;
  return exchanges.concat(departed.map((v) => [v.venue, null, true]));
}

function fmtFlow(v) {
  if (!isNum(v) || v <= 0) return '';
  if (v >= 1000000) return (v / 1000000).toFixed(1) + 'M';
  if (v >= 10000) return (v / 1000).toFixed(1) + 'K';
  return String(v);
}

function venueClass(levelFlow, entry) {
  if (!entry) return 'exch';
  const v = flowVenues(levelFlow).find((x) => x && x.venue === entry[0]);
  let cls = 'exch';
  if (v && isNum(v.change) && v.change < 0) cls += ' flow-pulled';
  else if (v && isNum(v.change) && v.change > 0) cls += ' flow-stacked';
  if (entry[2] === true) cls += ' flow-gone';
  return cls;
}

function venueLarge(levelFlow, entry) {
  if (!entry || entry[2] === true) return false;
  return flowVenues(levelFlow).some((x) => x && x.venue === entry[0] && x.large === true);
}

// The change of a level's size: taken once per flow-update that brings one,
// then faded out in FADE_STEPS steps over a second. The steps are written with
// the ladder's own refreshes (or by a slow timer while the book is still), so a
// fade costs no frames of its own: a CSS animation would repaint the page at
// the display's frame rate for as long as any change is fading.
const FADE_STEPS = 5;
const FADE_STEP_MS = 200;
let fadeTimer = null;
let lastRenderAt = 0;

function nowMs() {
  return performance.now();
}

function setDelta(row, side, k, level, levelFlow, now) {
  const key = level && isNum(level.price) ? priceKey(level.price) : null;
  const current = flowData !== null && flowData.update_count === ladderCount;
  const change = levelFlow ? levelFlow.change : null;
  if (key !== null && current && isNum(change) && change !== 0) {
    const tag = key + '@' + flowSeq;
    if (row.deltaTag[side] !== tag) {
      row.deltaTag[side] = tag;
      row.deltaPrice[side] = key;
      row.deltaAt[side] = now;
      row.deltaText[side] = (change > 0 ? '+' : '-') + (fmtFlow(Math.abs(change)) || String(Math.abs(change)));
      row.deltaDir[side] = change > 0 ? 'delta-up' : 'delta-down';
    }
  } else if (row.deltaPrice[side] !== key) {
    // The row now holds another level (or none): its change is not this level's.
    row.deltaTag[side] = null;
    row.deltaPrice[side] = key;
    row.deltaAt[side] = null;
  }
  return showDelta(row, side, k, now);
}

// Writes the change cell at its fade step; true while it is still fading.
function showDelta(row, side, k, now) {
  const at = row.deltaAt[side];
  const step = at === null ? FADE_STEPS : Math.floor((now - at) / FADE_STEP_MS);
  if (step >= FADE_STEPS) {
    row.deltaAt[side] = null;
    setLadderCell(row, k, '');
    setCellClass(row, k, 'flow-cell flow-delta');
    return false;
  }
  setLadderCell(row, k, row.deltaText[side]);
  setCellClass(row, k, 'flow-cell flow-delta ' + row.deltaDir[side] + ' fade-' + step);
  return true;
}

// While the ladder refreshes the fade steps ride along; when it stands still
// this timer takes the next step.
function scheduleFade() {
  if (fadeTimer !== null) return;
  fadeTimer = setTimeout(() => {
    fadeTimer = null;
    const now = nowMs();
    let fading = false;
    if (now - lastRenderAt >= FADE_STEP_MS / 2) {
      for (const row of ui.bookBody.rows) {
        if (row.flow !== true) continue;
        for (const side of [0, 1]) {
          if (row.deltaAt[side] !== null) fading = showDelta(row, side, FLOW_SIDE_CELLS[side][2], now) || fading;
        }
      }
    } else {
      fading = true;
    }
    if (fading) scheduleFade();
  }, FADE_STEP_MS);
}

// Gives whether the level's change is still fading.
function renderFlowSide(row, side, s, level, levelFlow, entry, now) {
  const [buyK, sellK, deltaK, sizeK, exchK, priceK] = FLOW_SIDE_CELLS[side];
  const first = s === 0 && levelFlow !== null;
  setLadderCell(row, buyK, first ? fmtFlow(levelFlow.bought) : '');
  setLadderCell(row, sellK, first ? fmtFlow(levelFlow.sold) : '');
  const fading = setDelta(row, side, deltaK, s === 0 ? level : null, s === 0 ? levelFlow : null, now);
  setCellClass(row, exchK, venueClass(levelFlow, entry));
  const sizeClass = side === 0 ? 'bid-size' : 'ask-size';
  setCellClass(row, sizeK, venueLarge(levelFlow, entry) ? sizeClass + ' flow-large' : sizeClass);
  const priceClass = side === 0 ? 'bid-price' : 'ask-price';
  setCellClass(row, priceK, first && levelFlow.large === true ? priceClass + ' flow-large' : priceClass);
  return fading;
}

function clearFlow() {
  flowData = null;
  flowBids.clear();
  flowAsks.clear();
}

// The flow columns of both tables (header and ladder): three per side, added
// while Flow is on and removed when it goes off, so the page is then as it was.
function setFlowLayout(on) {
  for (const table of [ui.bookFixedTable, ui.bookTable]) {
    for (const el of table.querySelectorAll('.flow-col')) el.remove();
    if (!on) {
      table.removeAttribute('class');
      continue;
    }
    table.className = 'flow-on';
    const group = table.querySelector('colgroup');
    const col = (cls) => {
      const c = document.createElement('col');
      c.className = cls + ' flow-col';
      return c;
    };
    group.prepend(col('cg-flow'), col('cg-flow'), col('cg-delta'));
    group.append(col('cg-delta'), col('cg-flow'), col('cg-flow'));
    const head = table.tHead && table.tHead.rows[0];
    if (!head) continue;
    const th = (text, side) => {
      const h = document.createElement('th');
      h.className = side + ' flow-col';
      h.textContent = text;
      return h;
    };
    head.prepend(th('Buy', 'bid-side'), th('Sell', 'bid-side'), th('\u0394', 'bid-side'));
    head.append(th('\u0394', 'ask-side'), th('Buy', 'ask-side'), th('Sell', 'ask-side'));
  }
}

// `tell`: the trader switched it here, so the back end hears of it.
function setFlow(on, tell) {
  ui.flowCheckbox.checked = on;
  if (on !== flowOn) {
    flowOn = on;
    clearFlow();
    setFlowLayout(on);
    renderBook(renderedBids, renderedAsks);
  }
  if (tell) fire('set_flow_enabled', { enabled: on });
}

function onFlowUpdate(p) {
  if (!flowOn) return;
  // The flow of a ladder comes just before the ladder, in the same call: that
  // ladder's render shows both, so the rows are written once a refresh.
  const ahead = isNum(p.update_count) && (ladderCount === null || p.update_count > ladderCount);
  flowSeq++;
  flowData = p;
  flowBids.clear();
  flowAsks.clear();
  for (const [list, map] of [[p.bids, flowBids], [p.asks, flowAsks]]) {
    if (!Array.isArray(list)) continue;
    for (const lf of list) {
      if (lf && typeof lf === 'object' && isNum(lf.price)) map.set(priceKey(lf.price), lf);
    }
  }
  if (!ahead) renderBook(renderedBids, renderedAsks);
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

function updateStats(p) {
  const pressure = p.pressure;
  if (isNum(pressure)) setStat(ui.statPressure, pressure.toFixed(2), mood(pressure, 1.05, 0.95));
  else setStat(ui.statPressure, '--', '');

  const z = p.pressure_z;
  if (isNum(z)) setStat(ui.statZscore, signed(z, 2), mood(z, 1, -1));
  else setStat(ui.statZscore, '--', '');

  const delta = p.cumulative_delta;
  if (isNum(delta)) setStat(ui.statDelta, signed(delta, 1), mood(delta, 0.5, -0.5));
  else setStat(ui.statDelta, '--', '');

  const up = isNum(p.upticks) ? p.upticks : 0;
  const down = isNum(p.downticks) ? p.downticks : 0;
  setStat(ui.statTicks, '\u2191' + up + ' \u2193' + down, mood(up - down, 2, -2));

  // Volume and VWAP keep their last positive value (0 means "none yet").
  if (p.total_volume > 0) setStat(ui.statVol, fmtVolume(p.total_volume), '');
  if (p.vwap > 0) setStat(ui.statVwap, fmtPrice(p.vwap), '');
}

function resetStats() {
  for (const el of [ui.statPressure, ui.statZscore, ui.statDelta, ui.statTicks, ui.statVol, ui.statVwap]) {
    setStat(el, '--', '');
  }
}

function renderTrade(t) {
  const price = t.price;
  let dir = 'flat';
  if (isNum(price) && lastTradePrice !== null && price !== lastTradePrice) {
    dir = price > lastTradePrice ? 'up' : 'down';
  }
  if (isNum(price)) lastTradePrice = price;

  const cls = 'tas-' + dir;
  const row = document.createElement('tr');
  row.className = cls;
  td(row, t.time === null || t.time === undefined ? '' : String(t.time));
  td(row, fmtPrice(price), cls);
  td(row, t.size === null || t.size === undefined ? '' : String(t.size), cls);
  td(row, t.exchange ? String(t.exchange) : '');

  const body = ui.tasBody;
  body.insertBefore(row, body.firstChild);
  while (body.childElementCount > MAX_TAS_ROWS) body.lastElementChild.remove();
}

function showCompany(info) {
  if (!info) return;
  const name = info.long_name ?? '';
  const industry = info.industry ?? '';
  const category = info.category ?? '';
  let text = String(name);
  if (industry !== '' || category !== '') text += ' | ' + industry + ' / ' + category;
  ui.companyInfo.textContent = text;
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

function showDisconnected() {
  ui.statusDot.className = 'disconnected';
  ui.statusText.textContent = 'Disconnected';
  ui.connectBtn.textContent = 'Connect';
  ui.connectBtn.className = '';
}

function setStatsBarsVisible(visible) {
  const display = visible ? 'flex' : 'none';
  ui.statsBar.style.display = display;
  ui.volumeBar.style.display = display;
}

// The LULD bar is shown while it has a band, or while the stock is halted (the
// badge then stands alone in it).
function showLuldBar() {
  const visible = bandShown || halted;
  ui.luldBar.style.display = visible ? 'flex' : 'none';
  ui.luldBar.className = halted && !bandShown ? 'halt-only' : '';
  ui.haltBadge.hidden = !halted;
}

function hideLuldBar() {
  bandShown = false;
  ui.luldUp.textContent = '--';
  ui.luldDown.textContent = '--';
  showLuldBar();
}

function setHalted(value) {
  halted = value;
  showLuldBar();
}

// One line for all unavailable streams, in a fixed order (unknown names last),
// and why recording stopped (kept across sessions until recording starts again).
function showNotices() {
  const names = [...streamsDown.keys()].sort((x, y) => streamRank(x) - streamRank(y));
  const texts = [...new Set(names.map((name) => streamsDown.get(name)))];
  if (recordingNotice !== '') texts.push(recordingNotice);
  ui.noticeText.textContent = texts.join(' \u00b7 ');
  ui.noticeBar.hidden = texts.length === 0;
}

function streamRank(name) {
  const i = STREAM_ORDER.indexOf(name);
  return i < 0 ? STREAM_ORDER.length : i;
}

function clearBook() {
  lastBids = [];
  lastAsks = [];
  renderBook(lastBids, lastAsks);
  ui.tobBid.textContent = '--';
  ui.tobSpread.textContent = '--';
  ui.tobAsk.textContent = '--';
  ui.spreadDisplay.textContent = 'Spread: --';
}

// ---------------------------------------------------------------------------
// Event handlers

function onDepthUpdate(p) {
  lastBids = Array.isArray(p.bids) ? p.bids : [];
  lastAsks = Array.isArray(p.asks) ? p.asks : [];
  ladderCount = p.update_count ?? null;
  renderBook(lastBids, lastAsks);

  ui.tobBid.textContent = fmtPrice(p.best_bid);
  ui.tobAsk.textContent = fmtPrice(p.best_ask);
  const spread = p.spread;
  ui.tobSpread.textContent = isNum(spread) ? spread.toFixed(4) : '--';
  ui.spreadDisplay.textContent = isNum(spread) ? 'Spread: $' + fmtPrice(spread) : 'Spread: --';
  ui.updateCount.textContent = 'Updates: ' + (p.update_count ?? 0);

  updateStats(p);
}

function onConnectionStatus(p) {
  connectionEvents++;
  connected = p.connected === true;
  sessionSymbol = p.symbol;
  if (connected) showSession();
  else showDisconnected();
  ui.connectBtn.disabled = false;
}

// A new session begins: nothing of the previous one may stay on screen, and
// none of its events follow this one.
function onSessionStarting() {
  connectionEvents++;
  viewEvents++;
  connected = false;
  sessionSymbol = null;
  twsState = 'ok';
  twsMessage = '';
  clearFlow();
  ladderCount = null;
  clearBook();
  ui.updateCount.textContent = 'Updates: 0';
  resetStats();
  lastTradePrice = null;
  ui.tasBody.replaceChildren();
  halted = false;
  hideLuldBar();
  streamsDown.clear();
  showNotices();
  // Another stock's company line would name the wrong company until (or unless)
  // the new lookup answers.
  ui.companyInfo.textContent = '';
  showDisconnected();
  ui.statusText.textContent = 'Connecting\u2026';
  ui.connectBtn.disabled = true;
}

function onSessionError(p) {
  connectionEvents++;
  connected = false;
  twsState = 'ok';
  twsMessage = '';
  showDisconnected();
  ui.statusText.textContent = 'Error: ' + (p.message === null || p.message === undefined ? '' : String(p.message));
  ui.connectBtn.disabled = false;
}

function onRecordingStatus(p) {
  const on = p.recording === true;
  ui.recordCheckbox.checked = on;
  ui.recordDot.className = 'record-dot ' + (on ? 'recording' : 'idle');
  ui.recordDot.title = on && typeof p.path === 'string' ? 'Recording to ' + p.path : '';
  recordingNotice = !on && typeof p.message === 'string' ? p.message : '';
  showNotices();
}

function onStreamStatus(p) {
  const name = typeof p.stream === 'string' ? p.stream : String(p.stream);
  if (p.available === true) {
    streamsDown.delete(name);
  } else {
    const message = typeof p.message === 'string' && p.message !== '' ? p.message
      : name + ' unavailable' + (isNum(p.code) && p.code !== 0 ? ' (' + p.code + ')' : '');
    streamsDown.set(name, message);
    if (name === 'depth') clearBook();
  }
  showNotices();
}

function onTwsStatus(p) {
  twsState = p.state === 'degraded' || p.state === 'lost' ? p.state : 'ok';
  twsMessage = twsState === 'ok' || typeof p.message !== 'string' ? '' : p.message;
  if (connected) showSession();
}

function onTradingStatus(p) {
  viewEvents++;
  setHalted(p.halted === true);
}

function onLuldConnectionStatus(p) {
  viewEvents++;
  const up = p.connected === true;
  ui.luldDot.className = 'luld-dot ' + (up ? 'connected' : 'disconnected');
  if (!up) hideLuldBar();
}

function onLuldUpdate(p) {
  ui.luldUp.textContent = fmtPrice(p.limit_up);
  ui.luldDown.textContent = fmtPrice(p.limit_down);
  bandShown = true;
  showLuldBar();
}

// ---------------------------------------------------------------------------
// Controls

async function handleConnect() {
  const symbol = ui.symbolInput.value.trim().toUpperCase();
  if (symbol === '') return;
  ui.symbolInput.value = symbol;
  ui.statusText.textContent = 'Connecting\u2026';
  ui.connectBtn.disabled = true;
  // The page is cleared by the back end's session-starting event, which comes
  // after the last event of the previous session.

  try {
    await invoke('connect', { symbol: symbol, depth: parseInt(ui.depthSlider.value, 10) });
    // The button stays disabled until the next connection-status event.
  } catch (err) {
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

// The ladder follows every local change at once from the kept levels; the back
// end hears of it only once the depth has rested for DEPTH_DEBOUNCE_MS.
function applyLocalDepth(depth) {
  ui.depthValue.textContent = String(depth);
  renderBook(lastBids.slice(0, depth), lastAsks.slice(0, depth));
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

function isCloseKey(e) {
  return e.ctrlKey && e.key === 'w';
}

function onSymbolKeyDown(e) {
  if (isCloseKey(e)) {
    e.preventDefault();
    fire('close_window');
  } else if (e.key === 'Enter') {
    // After a connect from the field, "+" and "-" act on the depth again.
    if (ui.symbolInput.value.trim() !== '') ui.symbolInput.blur();
    handleConnect();
  }
}

// Page-wide keys. Key events in the symbol field belong to the field's own
// handler, so "+" and "-" type there and Ctrl+W is sent only once.
function onDocumentKeyDown(e) {
  if (e.target === ui.symbolInput || document.activeElement === ui.symbolInput) return;
  if (isCloseKey(e)) {
    e.preventDefault();
    fire('close_window');
  } else if (e.key === '+' || e.key === '=') {
    adjustDepth(1);
  } else if (e.key === '-') {
    adjustDepth(-1);
  } else if ((e.key === 'f' || e.key === 'F') && !e.ctrlKey && !e.altKey && !e.metaKey) {
    setFlow(!flowOn, true);
  }
}

function findElements() {
  const byId = (id) => document.getElementById(id);
  ui.symbolInput = byId('symbol-input');
  ui.connectBtn = byId('connect-btn');
  ui.statusDot = byId('status-dot');
  ui.statusText = byId('status-text');
  ui.depthSlider = byId('depth-slider');
  ui.depthValue = byId('depth-value');
  ui.statsCheckbox = byId('stats-checkbox');
  ui.aotCheckbox = byId('aot-checkbox');
  ui.luldCheckbox = byId('luld-checkbox');
  ui.luldDot = byId('luld-dot');
  ui.companyInfo = byId('company-info');
  ui.statsBar = byId('stats-bar');
  ui.volumeBar = byId('volume-bar');
  ui.statPressure = byId('stat-pressure');
  ui.statZscore = byId('stat-zscore');
  ui.statDelta = byId('stat-delta');
  ui.statTicks = byId('stat-ticks');
  ui.statVol = byId('stat-vol');
  ui.statVwap = byId('stat-vwap');
  ui.tobBid = byId('tob-bid');
  ui.tobSpread = byId('tob-spread');
  ui.tobAsk = byId('tob-ask');
  ui.luldBar = byId('luld-bar');
  ui.luldUp = byId('luld-up');
  ui.luldDown = byId('luld-down');
  ui.haltBadge = byId('halt-badge');
  ui.noticeBar = byId('notice-bar');
  ui.recordCheckbox = byId('record-checkbox');
  ui.recordDot = byId('record-dot');
  ui.noticeText = byId('notice-text');
  ui.bookBody = byId('book-body');
  ui.bookTable = byId('book-table');
  ui.bookFixedTable = byId('book-fixed-table');
  ui.flowCheckbox = byId('flow-checkbox');
  ui.tasBody = byId('tas-body');
  ui.spreadDisplay = byId('spread-display');
  ui.updateCount = byId('update-count');
}

function installHandlers() {
  ui.connectBtn.addEventListener('click', () => {
    if (connected) handleDisconnect();
    else handleConnect();
  });
  ui.symbolInput.addEventListener('keydown', onSymbolKeyDown);
  document.addEventListener('keydown', onDocumentKeyDown);

  ui.depthSlider.addEventListener('input', () => {
    applyLocalDepth(parseInt(ui.depthSlider.value, 10));
  });

  ui.statsCheckbox.addEventListener('change', () => {
    const visible = ui.statsCheckbox.checked;
    setStatsBarsVisible(visible);
    fire('set_stats_visible', { visible: visible });
  });
  ui.aotCheckbox.addEventListener('change', () => {
    fire('set_always_on_top', { enabled: ui.aotCheckbox.checked });
  });
  ui.luldCheckbox.addEventListener('change', () => {
    const enabled = ui.luldCheckbox.checked;
    fire('set_luld_enabled', { enabled: enabled });
    if (!enabled) hideLuldBar();
  });
  ui.flowCheckbox.addEventListener('change', () => {
    setFlow(ui.flowCheckbox.checked, true);
  });
  ui.recordCheckbox.addEventListener('change', () => {
    const wanted = ui.recordCheckbox.checked;
    // The box follows recording-status; a refused start says why on the notice line.
    Promise.resolve()
      .then(() => invoke('set_recording', { recording: wanted }))
      .catch((err) => onRecordingStatus({ recording: false, path: '', message: errorText(err) }));
  });
}

// One bad payload must not stop the events queued behind it, so each handler
// reports its own failure and returns.
function subscribe(name, handler) {
  window.varnholt.listen(name, (e) => {
    try {
      const payload = e && e.payload !== null && typeof e.payload === 'object' ? e.payload : {};
      handler(payload);
    } catch (err) {
      console.error(name + ' handler failed:', err);
    }
  });
}

function subscribeEvents() {
  subscribe('depth-update', onDepthUpdate);
  subscribe('connection-status', onConnectionStatus);
  subscribe('company-info', showCompany);
  subscribe('trade-update', renderTrade);
  subscribe('luld-connection-status', onLuldConnectionStatus);
  subscribe('luld-update', onLuldUpdate);
  subscribe('session-starting', onSessionStarting);
  subscribe('session-error', onSessionError);
  subscribe('stream-status', onStreamStatus);
  subscribe('tws-status', onTwsStatus);
  subscribe('trading-status', onTradingStatus);
  subscribe('flow-update', onFlowUpdate);
  subscribe('recording-status', onRecordingStatus);
}

async function init() {
  try {
    const seen = connectionEvents;
    const state = await invoke('get_state');
    if (state.symbol) ui.symbolInput.value = String(state.symbol);

    const depth = state.depth;
    const [min, max] = sliderBounds();
    ui.depthSlider.value = String(Math.min(max, Math.max(min, depth)));
    ui.depthValue.textContent = String(depth);

    // A connection event that came meanwhile is newer than this answer.
    if (state.connected === true && seen === connectionEvents) {
      connected = true;
      sessionSymbol = state.symbol;
      showSession();
    }
    if (state.company_info) showCompany(state.company_info);

    ui.statsCheckbox.checked = state.stats_visible === true;
    setStatsBarsVisible(ui.statsCheckbox.checked);
    ui.aotCheckbox.checked = state.always_on_top === true;
  } catch (err) {
    console.error('init failed:', err);
  }
  await initView();
  if (!connected) ui.symbolInput.focus();
}

// What get_state does not tell: whether the LULD feed is wanted and up, and a
// halt. A back end without the command leaves the markup's defaults.
async function initView() {
  const seen = viewEvents;
  let view;
  try {
    view = await invoke('get_view_state');
  } catch (err) {
    console.warn('view state unavailable:', err);
    return;
  }
  if (!view || typeof view !== 'object') return;
  ui.luldCheckbox.checked = view.luld_enabled === true;
  if (view.flow_enabled === true) setFlow(true, false);
  if (view.recording === true) onRecordingStatus({ recording: true });
  if (seen !== viewEvents) return;
  ui.luldDot.className = 'luld-dot ' + (view.luld_connected === true ? 'connected' : 'disconnected');
  setHalted(view.halted === true);
}

function start() {
  findElements();
  installHandlers();
  subscribeEvents();
  init();
}

start();
