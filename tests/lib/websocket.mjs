// WebSocket clients of the page's /ws route: one that speaks as a page
// does (JSON messages, queued until the test asks for them), and a raw
// upgrade over a plain socket for the tests that write frames by hand.
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import { WAIT_MS } from './wait.mjs';
import './token.mjs';

/**
 * A page's socket (the global WebSocket adds the token; `query` adds to the
 * address, `token` gives one explicitly). `next(want)` gives the first
 * message `want` accepts, dropping the ones before it; what arrives while
 * nobody waits for it is queued.
 */
export function pageSocket(port, { query = '', token } = {}) {
  const params = new URLSearchParams(query);
  if (token) params.set('token', token);
  const search = params.toString();
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws${search ? '?' + search : ''}`);
  const queue = [];
  const waiters = [];
  ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    const w = waiters.findIndex((x) => x.want(msg));
    if (w >= 0) waiters.splice(w, 1)[0].resolve(msg);
    else if (waiters.length) return; // skipped by the one who waits
    else queue.push(msg);
  };
  const opened = new Promise((res, rej) => {
    ws.onopen = res;
    ws.onerror = rej;
  });
  const socket = {
    ws,
    opened,
    send: (obj) => ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj)),
    next(want = () => true, { timeout = WAIT_MS } = {}) {
      const i = queue.findIndex(want);
      if (i >= 0) return Promise.resolve(queue.splice(0, i + 1).pop());
      queue.length = 0;
      return new Promise((resolve, reject) => {
        // A waiter that gave up leaves the line: the next message is queued.
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(w), 1);
          reject(new Error(`no such message within ${timeout} ms: ${want}`));
        }, timeout);
        const w = {
          want,
          resolve: (msg) => {
            clearTimeout(timer);
            resolve(msg);
          },
        };
        waiters.push(w);
      });
    },
    // The next message of `type`, skipping the others.
    nextOf(type, options) {
      return socket.next((m) => m.type === type, options);
    },
    // What arrived before the answer to a ping sent now: the server
    // handles one connection's messages in order, so anything it answered
    // to the earlier ones is in by then.
    async none() {
      ws.send(JSON.stringify({ type: 'ping' }));
      const before = [];
      for (;;) {
        const msg = await socket.next();
        if (msg.type === 'pong') return before;
        before.push(msg);
      }
    },
    close: () => ws.close(),
  };
  return socket;
}

// A WebSocket upgrade over a plain socket: the upgrade's status, the
// socket, and what came after the answer's head.
export function rawWs(port, headers = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const extra = Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('');
    sock.once('connect', () =>
      sock.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n${extra}\r\n`));
    let buf = Buffer.alloc(0);
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      sock.off('data', onData);
      resolve({ sock, status: Number(/^HTTP\/1\.1 (\d+)/.exec(buf.toString('latin1'))[1]), rest: buf.subarray(end + 4) });
    };
    sock.on('data', onData);
    sock.on('error', reject);
  });
}
