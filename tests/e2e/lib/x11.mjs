// Closing a window as a window manager does when the user clicks its close
// button: a WM_DELETE_WINDOW client message sent to the window. The test
// display has no window manager and xdotool here has no such command, so this
// speaks the X11 protocol itself over the display's local socket (no
// authorisation: Xvfb is started without it).
import net from 'node:net';
import { spawnSync } from 'node:child_process';
import { once } from 'node:events';

// Reads whole X11 packets from the socket; `take(n)` resolves with the next n bytes.
function reader(socket) {
  let buffered = Buffer.alloc(0);
  let wanted = null;
  let failed = null;
  const settle = () => {
    if (!wanted) return;
    if (failed) { wanted.reject(failed); wanted = null; return; }
    if (buffered.length < wanted.n) return;
    const chunk = buffered.subarray(0, wanted.n);
    buffered = buffered.subarray(wanted.n);
    const { resolve } = wanted;
    wanted = null;
    resolve(chunk);
  };
  socket.on('data', (c) => { buffered = Buffer.concat([buffered, c]); settle(); });
  socket.on('error', (e) => { failed = e; settle(); });
  socket.on('close', () => { failed ??= new Error('the X server closed the connection'); settle(); });
  return (n) => new Promise((resolve, reject) => { wanted = { n, resolve, reject }; settle(); });
}

const pad4 = (n) => (4 - (n % 4)) % 4;

// Takes the next reply (or throws on an X error); events are skipped.
async function nextReply(take) {
  for (;;) {
    const head = await take(32);
    if (head[0] === 0) throw new Error(`X error ${head[1]} for request ${head.readUInt16LE(2)}`);
    if (head[0] === 1) {
      const extra = head.readUInt32LE(4) * 4;
      return extra > 0 ? Buffer.concat([head, await take(extra)]) : head;
    }
  }
}

function internAtom(name) {
  const bytes = Buffer.from(name, 'latin1');
  const request = Buffer.alloc(8 + bytes.length + pad4(bytes.length));
  request.writeUInt8(16, 0);  // InternAtom, only-if-exists false
  request.writeUInt16LE(request.length / 4, 2);
  request.writeUInt16LE(bytes.length, 4);
  bytes.copy(request, 8);
  return request;
}

// `display` is ":N"; `windowId` the top-level window (decimal or 0x… text, as xdotool prints it).
export async function closeLikeWindowManager(display, windowId) {
  const number = /^:(\d+)/.exec(display)?.[1];
  if (number === undefined) throw new Error(`not a local display: ${display}`);
  const window = Number(windowId);
  const socket = net.createConnection(`/tmp/.X11-unix/X${number}`);
  const take = reader(socket);
  try {
    await once(socket, 'connect');
    const setup = Buffer.alloc(12);
    setup.write('l', 0, 'latin1');  // little-endian
    setup.writeUInt16LE(11, 2);     // protocol 11.0, no authorisation
    socket.write(setup);
    const head = await take(8);
    const rest = await take(head.readUInt16LE(6) * 4);
    if (head[0] !== 1) throw new Error(`X connection refused: ${rest.subarray(0, head[1]).toString('latin1')}`);

    socket.write(Buffer.concat([internAtom('WM_PROTOCOLS'), internAtom('WM_DELETE_WINDOW')]));
    const protocols = (await nextReply(take)).readUInt32LE(8);
    const deleteWindow = (await nextReply(take)).readUInt32LE(8);

    const send = Buffer.alloc(44);
    send.writeUInt8(25, 0);            // SendEvent, propagate false
    send.writeUInt16LE(11, 2);
    send.writeUInt32LE(window, 4);     // destination; event mask 0: to the window's own client
    const event = send.subarray(12);
    event.writeUInt8(33, 0);           // ClientMessage
    event.writeUInt8(32, 1);           // format: 32-bit data
    event.writeUInt32LE(window, 4);
    event.writeUInt32LE(protocols, 8);
    event.writeUInt32LE(deleteWindow, 12);
    event.writeUInt32LE(0, 16);        // CurrentTime
    // GetInputFocus after it: its reply says the server has handled the event.
    const sync = Buffer.alloc(4);
    sync.writeUInt8(43, 0);
    sync.writeUInt16LE(1, 2);
    socket.write(Buffer.concat([send, sync]));
    await nextReply(take);
  } finally {
    socket.destroy();
  }
}

// xdotool on the test display: keys and clicks through the X server, as a user types.
export const hasXdotool = spawnSync('sh', ['-c', 'command -v xdotool']).status === 0;

export function x(display, args) {
  const run = spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 15000 });
  if (run.status !== 0) throw new Error(`xdotool ${args.join(' ')}: ${run.status} ${run.stderr}`);
  return run.stdout;
}

export function windowId(display) {
  return x(display, ['search', '--sync', '--onlyvisible', '--name', 'Varnholt$']).trim().split('\n')[0];
}
