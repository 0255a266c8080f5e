// @stoqey/ib's decoder on the bytes bench_ibkr_decode recorded: the same path its
// socket takes (length framing on Buffers, UTF-8 text, split on NUL, Decoder
// enqueue + process), counting the updateMktDepthL2 events. Test peer only.
// Usage: node bench/ibkr_peer_decode.js FILE
'use strict';
const fs = require('fs');
const path = require('path');
const { createRequire } = require('module');

const requireInterop = createRequire(path.join(__dirname, '..', 'tests', 'interop', 'package.json'));
const { Decoder } = requireInterop('@stoqey/ib/dist/core/io/decoder');

const file = process.argv[2];
const bytes = fs.readFileSync(file);
const READ_SIZE = 64 * 1024;

function runOnce() {
  let rows = 0;
  const callback = {
    serverVersion: 193,  // the highest version @stoqey/ib 1.6.10 negotiates
    emitEvent(name) { if (name === 'updateMktDepthL2') rows++; },
    emitError(msg) { throw new Error(msg); },
    emitInfo() {},
  };
  const decoder = new Decoder(callback);
  let buffer = Buffer.alloc(0);
  for (let off = 0; off < bytes.length; off += READ_SIZE) {
    buffer = Buffer.concat([buffer, bytes.subarray(off, off + READ_SIZE)]);
    while (buffer.length > 4) {
      const size = buffer.readInt32BE();
      if (buffer.length < 4 + size) break;
      const segment = buffer.slice(4, 4 + size);
      buffer = buffer.slice(4 + size);
      const tokens = segment.toString('utf8').split('\0').slice(0, -1);
      decoder.enqueueMessage(tokens);
      decoder.process();
    }
  }
  return rows;
}

const rates = [];
for (let i = 0; i < 5; i++) {
  // CPU time of this process, like the C++ side: the machine is shared.
  const start = process.cpuUsage();
  const rows = runOnce();
  const used = process.cpuUsage(start);
  const seconds = (used.user + used.system) / 1e6;
  rates.push(rows / seconds);
}
rates.sort((a, b) => a - b);
const median = rates[Math.floor(rates.length / 2)];
console.log(`@stoqey/ib: ${(median / 1e6).toFixed(3)} M rows/s (median of 5, CPU time, one core)`);
console.log(`peer_rows_per_second=${median}`);
