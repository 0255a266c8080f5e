// Interop: the independent TWS API client @stoqey/ib (a test peer only, never part
// of the product) against varnholt-sim. It must decode exactly what the gateway
// sent, and the request frames it sends must match those of our own client
// (tests/interop/varnholt_requests.cpp) field by field, except where the protocol
// allows both spellings. Run against a gateway offering 200 (@stoqey/ib stops at 193)
// and against older gateways on both sides of each layout change (ERR_MSG json 166,
// REQ_CONTRACT_DATA issuerId 176, CONTRACT_DATA lastTradeDate 182 and the
// ineligibility list 186), where both clients speak the older layouts. And the
// frames our client recorded (varnholt-replay frames) decode in @stoqey/ib to what
// our own decoder reads from the same recording (varnholt-replay export).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { IBApi, EventName } from '@stoqey/ib';
import { Decoder } from '@stoqey/ib/dist/core/io/decoder.js';

const SIM = process.env.VARNHOLT_SIM;
const OUR_CLIENT = process.env.VARNHOLT_INTEROP_CLIENT;
const REPLAY_TOOL = process.env.VARNHOLT_REPLAY_TOOL;
const SYMBOL = 'AAPL';
const PEER_ID = 31;
const OUR_ID = 32;

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

// Resolves once `condition()` holds, checked whenever `emitter` emits one of `events`.
function until(emitter, events, condition, ms, what) {
  let check;
  const met = new Promise((resolve) => {
    check = () => condition() && resolve();
    for (const e of events) emitter.on(e, check);
    check();
  });
  return withTimeout(met, ms, what).finally(() => events.forEach((e) => emitter.off(e, check)));
}

const PEER_MAX_VERSION = 193;  // what @stoqey/ib 1.6.10 advertises

function startSim(recordFile, maxVersion, { depthRate = 60, tradeRate = 20 } = {}) {
  const sim = spawn(SIM, ['--port', '0', '--seed', '7', '--depth-rate', String(depthRate),
    '--trade-rate', String(tradeRate), '--luld-port', '0', '--record', recordFile, '--record-sent',
    '--max-version', String(maxVersion)],
  { env: { ...process.env, NO_COLOR: '1' } });
  const port = new Promise((resolve, reject) => {
    let out = '';
    sim.stdout.on('data', (d) => {
      out += d.toString();
      const m = out.match(/listening on 127\.0\.0\.1:(\d+)/);
      if (m) resolve(Number(m[1]));
    });
    sim.on('exit', (code) => reject(new Error(`varnholt-sim exited early (${code}): ${out}`)));
  });
  const exited = new Promise((resolve) => sim.on('exit', resolve));
  return { sim, port: withTimeout(port, 10000, 'varnholt-sim start'), exited };
}

// Everything @stoqey/ib decodes for the four requests, in arrival order.
async function runPeer(port) {
  const ib = new IBApi({ host: '127.0.0.1', port });
  const got = { details: [], depth: [], trades: [], tickPrice: [], tickString: [], tickGeneric: [],
    marketDataType: [], tickReqParams: [], errors: [], currentTime: [] };
  const ready = new Promise((resolve) => ib.once(EventName.nextValidId, resolve));
  const detailsEnd = new Promise((resolve) => ib.on(EventName.contractDetailsEnd, (id) => id === 1 && resolve()));
  ib.on(EventName.error, (err, code, reqId) => got.errors.push({ code, reqId, message: err?.message }));
  const unknownAnswered = new Promise((resolve) => ib.on(EventName.error, (err, code, reqId) => reqId === 5 && resolve()));
  ib.on(EventName.currentTime, (t) => got.currentTime.push(Number(t)));
  // REQ_CURRENT_TIME answered: the gateway has handled everything sent before it.
  const roundTrip = async (what) => {
    const before = got.currentTime.length;
    ib.reqCurrentTime();
    await until(ib, [EventName.currentTime], () => got.currentTime.length > before, 10000, what);
  };
  ib.on(EventName.contractDetails, (id, d) => id === 1 && got.details.push(d));
  ib.on(EventName.updateMktDepthL2, (id, position, mm, operation, side, price, size, smart) => {
    if (id === 2) got.depth.push([position, mm, operation, side, price, size, smart]);
  });
  ib.on(EventName.tickByTickAllLast, (id, type, time, price, size, attrib, exchange, cond) => {
    if (id === 3) {
      got.trades.push([type, Number(time), price, size, Boolean(attrib?.pastLimit), Boolean(attrib?.unreported),
        exchange, cond]);
    }
  });
  ib.on(EventName.tickPrice, (id, field, value) => id === 4 && got.tickPrice.push([field, value]));
  ib.on(EventName.tickString, (id, field, value) => id === 4 && got.tickString.push([field, value]));
  ib.on(EventName.tickGeneric, (id, field, value) => id === 4 && got.tickGeneric.push([field, value]));
  ib.on(EventName.marketDataType, (id, type) => id === 4 && got.marketDataType.push(type));
  ib.on(EventName.tickReqParams, (id, minTick, bbo, perms) => id === 4 && got.tickReqParams.push([bbo, perms]));

  ib.connect(PEER_ID);
  await withTimeout(ready, 10000, '@stoqey/ib connect');
  const contract = { symbol: SYMBOL, secType: 'STK', exchange: 'SMART', currency: 'USD' };
  ib.reqContractDetails(1, contract);
  await withTimeout(detailsEnd, 10000, 'contract details');
  ib.reqContractDetails(5, { symbol: 'ZZZZ', secType: 'STK', exchange: 'SMART', currency: 'USD' });
  await withTimeout(unknownAnswered, 10000, 'error for an unknown symbol');
  await roundTrip('current time');
  ib.reqMktDepth(2, contract, 10, true);
  ib.reqTickByTickData(3, contract, 'AllLast', 0, false);
  ib.reqMktData(4, contract, '233', false, false);
  // Every kind of message the checks below compare has come, an RTVolume tick among them.
  await until(ib, [EventName.updateMktDepthL2, EventName.tickByTickAllLast, EventName.tickPrice, EventName.tickString,
    EventName.tickGeneric, EventName.marketDataType, EventName.tickReqParams],
  () => got.depth.length > 0 && got.trades.length > 0 && got.tickPrice.length > 0 && got.tickGeneric.length > 0 &&
    got.marketDataType.length > 0 && got.tickReqParams.length > 0 && got.tickString.some(([type]) => type === 48),
  10000, 'depth rows, trades and market data');
  ib.cancelMktDepth(2, true);
  ib.cancelTickByTickData(3);
  ib.cancelMktData(4);
  // The cancels are recorded before the socket goes: disconnect() drops unsent bytes.
  await roundTrip('current time after the cancels');
  const closed = until(ib, [EventName.disconnected], () => !ib.isConnected, 10000, '@stoqey/ib disconnect');
  ib.disconnect();
  await closed;
  return got;
}

function run(program, args, what) {
  return new Promise((resolve, reject) => {
    execFile(program, args, { timeout: 30000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${what} failed: ${err.message}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

const runOurClient = (port, recording) =>
  run(OUR_CLIENT, [`127.0.0.1:${port}`, String(OUR_ID), SYMBOL, ...(recording ? [recording] : [])], 'our client');

const num = (s) => (s === '' ? 0 : Number(s));
const isPrefix = (decoded, sent, what) => {
  assert.ok(decoded.length > 0, `${what}: @stoqey/ib decoded nothing`);
  assert.ok(decoded.length <= sent.length, `${what}: decoded ${decoded.length} > sent ${sent.length}`);
  assert.deepEqual(decoded, sent.slice(0, decoded.length), what);
};

async function interop(maxVersion) {
  assert.ok(SIM && OUR_CLIENT, 'VARNHOLT_SIM and VARNHOLT_INTEROP_CLIENT must be set (run through ctest)');
  const v = Math.min(maxVersion, PEER_MAX_VERSION);  // the version @stoqey/ib's connection runs at
  const recordFile = join(mkdtempSync(join(tmpdir(), 'varnholt-interop-')), 'record.json');
  const { sim, port: portPromise, exited } = startSim(recordFile, maxVersion);
  let got;
  try {
    const port = await portPromise;
    got = await runPeer(port);
    await runOurClient(port);
  } finally {
    sim.kill('SIGTERM');
    await withTimeout(exited, 10000, 'varnholt-sim exit');
  }
  const record = JSON.parse(readFileSync(recordFile, 'utf8'));
  const connectionOf = (clientId) =>
    record.requests.find((r) => r.msg_id === 71 && r.fields[2] === String(clientId)).connection;
  const peerConn = connectionOf(PEER_ID);
  const ourConn = connectionOf(OUR_ID);
  const sent = record.sent.filter((s) => s.connection === peerConn).map((s) => s.fields);
  const sentFor = (msgId, idIndex, reqId) => sent.filter((f) => f[0] === String(msgId) && f[idIndex] === String(reqId));

  // ---- decodes ----
  const cd = sentFor(10, 1, 1);
  assert.equal(got.details.length, cd.length);
  got.details.forEach((d, i) => {
    // Below 182 there is no lastTradeDate (field 6), below 186 no ineligibility count at the end.
    const f = v >= 182 ? cd[i] : [...cd[i].slice(0, 5), '', ...cd[i].slice(5)];
    const tail = v >= 186 ? 5 : 4;
    assert.deepEqual(
      [d.contract.symbol, d.contract.secType, d.contract.exchange, d.contract.currency, d.contract.localSymbol,
        d.marketName, d.contract.tradingClass, d.contract.conId, d.minTick, d.orderTypes, d.validExchanges,
        d.longName, d.contract.primaryExch, d.industry, d.category, d.subcategory, d.timeZoneId, d.tradingHours,
        d.liquidHours, d.stockType, d.minSize, d.sizeIncrement, d.suggestedSizeIncrement],
      [f[2], f[3], f[8], f[9], f[10], f[11], f[12], num(f[13]), num(f[14]), f[16], f[17], f[20], f[21], f[23], f[24],
        f[25], f[26], f[27], f[28], f[f.length - tail], num(f[f.length - tail + 1]), num(f[f.length - tail + 2]),
        num(f[f.length - tail + 3])]);
    assert.equal(d.contract.lastTradeDate, v >= 182 ? f[5] : undefined, 'lastTradeDate');
    if (v >= 186) assert.deepEqual(d.ineligibilityReasonList, [], 'ineligibility list');
    else assert.equal(d.ineligibilityReasonList, undefined, 'no ineligibility list below 186');
  });
  // ERR_MSG in the layout of the version (a json field from 166 on).
  const err = sentFor(4, 2, 5);
  assert.equal(err.length, 1, 'one ERR_MSG for the unknown symbol');
  assert.equal(err[0].length, v >= 166 ? 6 : 5, `ERR_MSG fields at ${v}`);
  assert.deepEqual(got.errors.filter((e) => e.reqId === 5).map((e) => [e.code, e.message]),
    [[num(err[0][3]), err[0][4]]], 'ERR_MSG');
  const time = sent.filter((f) => f[0] === '49');
  assert.deepEqual(got.currentTime, time.map((f) => num(f[2])), 'CURRENT_TIME');
  isPrefix(got.depth, sentFor(13, 2, 2).map((f) => [num(f[3]), f[4], num(f[5]), num(f[6]), num(f[7]), num(f[8]),
    f[9] === '1']), 'MARKET_DEPTH_L2');
  isPrefix(got.trades, sentFor(99, 1, 3).map((f) => [num(f[2]), num(f[3]), num(f[4]), num(f[5]),
    (num(f[6]) & 1) !== 0, (num(f[6]) & 2) !== 0, f[7], f[8]]), 'TICK_BY_TICK AllLast');
  isPrefix(got.tickString, sentFor(46, 2, 4).map((f) => [num(f[3]), f[4]]), 'TICK_STRING (RTVolume 48, 45)');
  assert.ok(got.tickString.some(([type]) => type === 48), 'an RTVolume tick reached @stoqey/ib');
  isPrefix(got.tickPrice, sentFor(1, 2, 4).map((f) => [num(f[3]), num(f[4])]), 'TICK_PRICE');
  isPrefix(got.tickGeneric, sentFor(45, 2, 4).map((f) => [num(f[3]), num(f[4])]), 'TICK_GENERIC');
  isPrefix(got.marketDataType, sentFor(58, 2, 4).map((f) => num(f[3])), 'MARKET_DATA_TYPE');
  // @stoqey/ib 1.6.10 reads TICK_REQ_PARAMS minTick as an integer (0.01 -> 0), a bug of
  // that library; only the other two fields are compared.
  isPrefix(got.tickReqParams, sentFor(81, 1, 4).map((f) => [f[3], num(f[4])]), 'TICK_REQ_PARAMS');

  // ---- requests, field by field ----
  const reqs = (conn, msgId) => record.requests.filter((r) => r.connection === conn && r.msg_id === msgId)
    .map((r) => r.fields);
  // Per message: the index of the request id (each client numbers its own requests)
  // and the fields where both spellings are valid on the wire.
  const CONTRACT = { 0: 'conId: IB clients send 0, @stoqey/ib an empty field for an unknown conId; TWS accepts both',
    4: 'strike: 0 or an empty field are both accepted for a stock' };
  const shift = (o, by) => Object.fromEntries(Object.entries(o).map(([k, v]) => [Number(k) + by, v]));
  const rules = {
    9: { id: 2, allowed: { ...shift(CONTRACT, 3),
      15: 'includeExpired: @stoqey/ib leaves it undefined (empty field), read by TWS as false' } },
    10: { id: 2, allowed: shift(CONTRACT, 3) },
    97: { id: 1, allowed: shift(CONTRACT, 2) },
    1: { id: 2, allowed: shift(CONTRACT, 3) },
    11: { id: 2, allowed: {} },
    98: { id: 1, allowed: {} },
    2: { id: 2, allowed: { 1: 'CANCEL_MKT_DATA version: IB Java and @stoqey/ib send 1, IB Python/C++ and we send 2; TWS accepts both' } },
    // Handshake: each client offers its own version range ("v100..193" vs "v164..200");
    // the server answers with the highest version both support.
    0: { id: -1, allowed: { 1: 'version range' } },
    // START_API: only the client id differs.
    71: { id: 2, allowed: {} },
  };
  for (const [msgId, rule] of Object.entries(rules)) {
    const ours = reqs(ourConn, Number(msgId));
    // @stoqey/ib also asked for an unknown symbol's details (request 5): compare request 1.
    const theirs = reqs(peerConn, Number(msgId)).filter((f) => Number(msgId) !== 9 || f[2] === '1');
    assert.equal(ours.length, 1, `our client sent one message ${msgId}`);
    assert.equal(theirs.length, 1, `@stoqey/ib sent one message ${msgId}`);
    assert.equal(ours[0].length, theirs[0].length, `message ${msgId}: field count ${ours[0]} vs ${theirs[0]}`);
    ours[0].forEach((field, i) => {
      if (i === rule.id) return;
      if (rule.allowed[i] !== undefined) return;
      assert.equal(field, theirs[0][i], `message ${msgId} field ${i + 1}: ours '${field}' vs @stoqey/ib '${theirs[0][i]}'`);
    });
    for (const i of Object.keys(rule.allowed)) {
      // A permitted difference must still be one of the documented spellings.
      const pair = [ours[0][i], theirs[0][i]];
      const ok = Number(msgId) === 0 || Number(msgId) === 2 || pair.every((v) => v === '' || v === '0');
      assert.ok(ok, `message ${msgId} field ${Number(i) + 1}: unexpected values ${JSON.stringify(pair)}`);
    }
  }
}

test('@stoqey/ib decodes what varnholt-sim sent and sends the requests our client sends', () => interop(200));

for (const version of [165, 178, 185]) {
  test(`the same against a gateway whose highest server version is ${version}`, () => interop(version));
}

// RFC 4180 rows (a quoted field may hold commas and doubled quotes), header first.
function readCsv(file) {
  const rows = [];
  for (const line of readFileSync(file, 'utf8').split('\n').filter((l) => l !== '')) {
    const fields = [];
    for (let i = 0; i <= line.length;) {
      if (line[i] === '"') {
        let value = '';
        for (i++; i < line.length; i++) {
          if (line[i] === '"' && line[i + 1] === '"') value += line[i++];
          else if (line[i] === '"') break;
          else value += line[i];
        }
        fields.push(value);
        i += 2;
      } else {
        const end = line.indexOf(',', i) === -1 ? line.length : line.indexOf(',', i);
        fields.push(line.slice(i, end));
        i = end + 1;
      }
    }
    rows.push(fields);
  }
  const [header, ...body] = rows;
  return body.map((f) => Object.fromEntries(header.map((name, i) => [name, f[i]])));
}

// @stoqey/ib's decoder on a length-prefixed stream, the way its socket frames one.
function decodeWithPeer(bytes, serverVersion) {
  const got = { depth: [], trades: [], errors: [] };
  const decoder = new Decoder({
    serverVersion,
    emitEvent(name, ...args) {
      if (name === EventName.updateMktDepthL2) got.depth.push(args);
      else if (name === EventName.tickByTickAllLast) got.trades.push(args);
    },
    emitError(message) { got.errors.push(message); },
    emitInfo() {},
  });
  for (let off = 0; off + 4 <= bytes.length;) {
    const size = bytes.readInt32BE(off);
    const tokens = bytes.subarray(off + 4, off + 4 + size).toString('utf8').split('\0').slice(0, -1);
    off += 4 + size;
    decoder.enqueueMessage(tokens);
    decoder.process();
  }
  return got;
}

test('@stoqey/ib decodes the frames our client recorded as our own decoder does', async () => {
  assert.ok(SIM && OUR_CLIENT && REPLAY_TOOL, 'VARNHOLT_SIM, VARNHOLT_INTEROP_CLIENT and VARNHOLT_REPLAY_TOOL must be set');
  const dir = mkdtempSync(join(tmpdir(), 'varnholt-interop-recorded-'));
  const recording = join(dir, 'session.vrec');
  // The version @stoqey/ib speaks, so it reads every layout as sent.
  const { sim, port: portPromise, exited } = startSim(join(dir, 'sim.json'), PEER_MAX_VERSION,
    { depthRate: 2000, tradeRate: 40 });
  try {
    await runOurClient(await portPromise, recording);
  } finally {
    sim.kill('SIGTERM');
    await withTimeout(exited, 10000, 'varnholt-sim exit');
  }
  const stream = join(dir, 'tws.bin');
  const framesSaid = await run(REPLAY_TOOL, ['frames', recording, stream], 'varnholt-replay frames');
  const version = Number(framesSaid.match(/server version (\d+)/)?.[1]);
  assert.equal(version, PEER_MAX_VERSION, framesSaid);
  await run(REPLAY_TOOL, ['export', recording, join(dir, 'csv')], 'varnholt-replay export');

  const peer = decodeWithPeer(readFileSync(stream), version);
  assert.deepEqual(peer.errors, []);
  const ours = readCsv(join(dir, 'csv', 'depth.csv')).filter((r) => r.message === 'MARKET_DEPTH_L2');
  assert.ok(ours.length >= 200, `only ${ours.length} depth rows were recorded`);
  assert.deepEqual(peer.depth, ours.map((r) => [Number(r.req_id), Number(r.position), r.market_maker,
    Number(r.operation), Number(r.side), Number(r.price), Number(r.size), r.smart_depth === '1']));
  const ourTrades = readCsv(join(dir, 'csv', 'trades.csv')).filter((r) => r.tick_type === 'AllLast');
  assert.ok(ourTrades.length >= 20, `only ${ourTrades.length} trades were recorded`);
  assert.deepEqual(peer.trades.map(([id, type, time, price, size, attrib, exchange, cond]) =>
    [id, type, Number(time), price, size, Boolean(attrib.pastLimit), Boolean(attrib.unreported), exchange, cond]),
  ourTrades.map((r) => [Number(r.req_id), 2, Number(r.trade_time), Number(r.price), Number(r.size),
    r.past_limit === '1', r.unreported === '1', r.exchange, r.special_conditions]));
});
