// Helpers of the hostile-input tests: the server over a raw line client
// with its web server up, raw WebSocket frames and sockets, and readings
// of the server's memory from /proc.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { freePort, makeSandbox, sleep, startRaw, tokenCookie, tokenFor, until } from './lib.mjs';

export const LEVELS = [10_000, 100_000];
export const nested = (n) => '['.repeat(n) + ']'.repeat(n);
export const TOO_DEEP = 'JSON 嵌套层数超过 128';

export { until };

// `server` over a raw line client; the first tool call starts the web
// server, whose token file says it is ready.
export async function startWeb({ env = {}, box = makeSandbox(), port } = {}) {
  port ??= await freePort();
  const shown = () => (existsSync(box.opened) ? readFileSync(box.opened, 'utf8').split('\n').filter(Boolean).length : 0);
  const before = shown(); // an earlier server's pages in a reused sandbox
  const proc = startRaw(['server'], { ...box.env, MCP_WEB_PORT: String(port), ...env });
  let id = 0;
  const rpc = (method, params) => {
    proc.send(JSON.stringify({ jsonrpc: '2.0', id: ++id, method, params }));
    return id;
  };
  rpc('initialize', { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } });
  await proc.next();
  const call = rpc('tools/call', { name: 'tovik_back', arguments: { project_directory: box.root, summary: 'hostile' } });
  await until('the token file', () => tokenFor(port));
  await until('the page shown in the (fake) browser', () => shown() > before);
  const base = `http://127.0.0.1:${port}`;
  return {
    box,
    port,
    proc,
    base,
    pid: proc.child.pid,
    rpc,
    cookie: () => tokenCookie(port),
    // Answers the pending call and gives its reply.
    async answer(text = 'ok') {
      const r = await fetch(`${base}/api/submit-feedback`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ feedback: text }) });
      assert.deepEqual(await r.json(), { success: true });
      const reply = JSON.parse(await proc.next(20000));
      assert.equal(reply.id, call);
      return reply;
    },
    // The MCP side still answers.
    async alive() {
      const n = rpc('ping', {});
      const reply = JSON.parse(await proc.next());
      assert.deepEqual(reply, { jsonrpc: '2.0', id: n, result: {} });
      assert.equal((await fetch(`${base}/api/version`)).status, 200);
    },
    async close({ keepBox = false } = {}) {
      proc.end();
      await proc.exited;
      if (!keepBox) box.cleanup();
    },
  };
}

// What browsers are given to keep in the cookie: the sandbox user's secret.
export const browserSecret = (box) => readFileSync(join(box.runtime, 'mcp-ai-tovik', 'browser.secret'), 'utf8').trim();

export function procStatus(pid, key) {
  return Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
}
export const bytesRead = (pid) => Number(/rchar: (\d+)/.exec(readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);
export const MiB = 1024 * 1024;

// Waits until the process has read nothing more for a second: the state in
// which a peer's bytes are held back by TCP.
export async function readingStops(pid, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  let last = bytesRead(pid);
  let still = 0;
  while (still < 10) {
    if (Date.now() > end) throw new Error('the server never stopped reading');
    await sleep(100);
    const now = bytesRead(pid);
    still = now === last ? still + 1 : 0;
    last = now;
  }
}

// A masked client frame.
export function frame(payload, { opcode = 1, fin = true } = {}) {
  const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const len = data.length;
  const head = len < 126 ? Buffer.alloc(2) : len < 65536 ? Buffer.alloc(4) : Buffer.alloc(10);
  head[0] = (fin ? 0x80 : 0) | opcode;
  if (len < 126) head[1] = 0x80 | len;
  else if (len < 65536) {
    head[1] = 0x80 | 126;
    head.writeUInt16BE(len, 2);
  } else {
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(len), 2);
  }
  // Any key is a valid mask; big payloads take the zero key, which leaves
  // the bytes as they are (masking them here would cost seconds).
  const mask = len > 65536 ? Buffer.alloc(4) : randomBytes(4);
  if (len > 65536) return Buffer.concat([head, mask, data]);
  const body = Buffer.allocUnsafe(len);
  for (let i = 0; i < len; i++) body[i] = data[i] ^ mask[i & 3];
  return Buffer.concat([head, mask, body]);
}

// A WebSocket over a plain socket: the upgrade's status, and the socket.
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

// A page's socket (the patched WebSocket adds the token) with a queue.
export function page(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`);
  const queue = [];
  const waiters = [];
  ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    const w = waiters.findIndex((x) => x.want(msg));
    if (w >= 0) waiters.splice(w, 1)[0].resolve(msg);
    else queue.push(msg);
  };
  const opened = new Promise((res, rej) => {
    ws.onopen = res;
    ws.onerror = rej;
  });
  return {
    ws,
    opened,
    send: (obj) => ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj)),
    // The next message that `want` accepts (earlier ones are dropped).
    next(want = () => true, ms = 20000) {
      const i = queue.findIndex(want);
      if (i >= 0) return Promise.resolve(queue.splice(0, i + 1).pop());
      queue.length = 0;
      return new Promise((resolve, reject) => {
        const w = { want, resolve };
        waiters.push(w);
        setTimeout(() => reject(new Error('no such message')), ms);
      });
    },
  };
}
