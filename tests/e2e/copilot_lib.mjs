// Helpers of the Copilot CLI edition's end-to-end tests: the server with a
// private profile, a scripted terminal peer that speaks the link's frames,
// and a private tmux server.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';
import { makeSandbox, portFileOf, startRaw, sleep } from './lib.mjs';

export const DEFAULT_SUMMARY = '我已完成了您请求的任务。';
export const ENDED_TEXT = '⚠️ 反馈会话已结束（超时或用户取消）。请重新发起对话。';

// A frame: 4-byte big-endian length, then the body.
export function frame(body) {
  const b = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body), 'utf8');
  const len = Buffer.alloc(4);
  len.writeUInt32BE(b.length);
  return Buffer.concat([len, b]);
}

// Reads one frame from a socket: resolves with the body (Buffer) or null
// when the stream ends first.
export function readFrame(socket) {
  return new Promise((resolve) => {
    let buf = Buffer.alloc(0);
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      if (buf.length >= 4) {
        const n = buf.readUInt32BE(0);
        if (buf.length >= 4 + n) {
          done(buf.subarray(4, 4 + n));
        }
      }
    };
    const onEnd = () => done(null);
    const done = (v) => {
      socket.off('data', onData);
      socket.off('end', onEnd);
      socket.off('close', onEnd);
      resolve(v);
    };
    socket.on('data', onData);
    socket.on('end', onEnd);
    socket.on('close', onEnd);
  });
}

// Waits until `check()` is true, looking every 10 ms, for at most `ms`.
export async function until(check, ms = 10000, what = 'condition') {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

// The copilot-server with a private profile. `env` adds to the sandbox's.
export function startCopilot(extraEnv = {}) {
  const box = makeSandbox();
  const env = { ...box.env, ...extraEnv };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  const srv = startRaw(['copilot-server'], env);
  srv.box = box;
  srv.env = env;
  srv.portFile = portFileOf(box, srv.child.pid);
  // Reads lines until one satisfies `pred`; the others are kept in `seen`.
  srv.seen = [];
  srv.until = async (pred, timeoutMs = 20000) => {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const left = end - Date.now();
      if (left <= 0) throw new Error('no matching line; seen: ' + srv.seen.join('\n'));
      const line = await srv.next(left);
      const msg = JSON.parse(line);
      srv.seen.push(line);
      if (pred(msg, line)) return msg;
    }
  };
  srv.call = (id, args, meta) => {
    const params = { name: 'tovik_back', arguments: args };
    if (meta) params._meta = meta;
    srv.send(JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params }));
  };
  srv.response = (id, timeoutMs) => srv.until((m) => m.id === id && !m.method, timeoutMs);
  srv.stop = async () => {
    if (srv.child.exitCode === null && srv.child.signalCode === null) {
      srv.end();
      const t = setTimeout(() => srv.child.kill('SIGKILL'), 5000);
      await srv.exited;
      clearTimeout(t);
    }
    box.cleanup();
  };
  return srv;
}

// Writes a port file the way the terminal does: a private file renamed
// into place.
export function publishPort(path, text, mode = 0o600) {
  const tmp = `${path}.tmp-${process.pid}-${Math.random().toString(16).slice(2)}`;
  writeFileSync(tmp, String(text), { mode });
  renameSync(tmp, path);
}

// A scripted terminal: listens on 127.0.0.1, publishes its port in the
// server's port file, and answers each connection with `behave`:
//   async behave({ summary, socket, index }) -> nothing
// where summary is the parsed summary message (null for a probe that sent
// nothing). With `republish`, a port file the server removed is written
// again, so that the next attempt finds this peer once more.
export async function startPeer(portFile, behave, { republish = false } = {}) {
  const connections = [];
  const sockets = new Set();
  const exchanges = [];
  const server = net.createServer(async (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    const index = connections.length;
    const rec = { at: Date.now(), summary: null };
    connections.push(rec);
    const body = await readFrame(socket);
    if (body === null) {
      socket.destroy();
      return; // a probe
    }
    rec.summary = JSON.parse(body.toString('utf8'));
    rec.raw = body;
    exchanges.push(rec);
    try {
      await behave({ summary: rec.summary, socket, index: exchanges.length - 1 });
    } catch {
      socket.destroy();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  publishPort(portFile, port);
  let watching = republish;
  (async () => {
    while (watching) {
      if (!existsSync(portFile)) publishPort(portFile, port);
      await sleep(5);
    }
  })();
  return {
    port,
    connections,
    exchanges,
    async close() {
      watching = false;
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

// Sends an answer frame and closes.
export function answer(socket, value) {
  socket.end(frame(value));
}

// A private tmux server (its own socket), for the terminal path.
export function startTmux(box) {
  const name = `tovik-e2e-${process.pid}-${Math.random().toString(16).slice(2, 8)}`;
  const env = { ...box.env, TMUX: undefined };
  delete env.TMUX;
  const tmux = (...args) => execFileSync('tmux', ['-L', name, '-f', '/dev/null', ...args], { env, encoding: 'utf8' });
  tmux('new-session', '-d', '-s', 'main', '-x', '200', '-y', '50');
  tmux('set-option', '-g', 'remain-on-exit', 'on');
  const socket = tmux('display-message', '-p', '#{socket_path}').trim();
  const pid = tmux('display-message', '-p', '#{pid}').trim();
  return {
    name,
    socket,
    // The value of TMUX inside this server's session.
    envValue: `${socket},${pid},0`,
    tmux,
    windows() {
      return tmux('list-windows', '-a', '-F', '#{window_name}\t#{pane_dead}\t#{pane_dead_status}\t#{pane_start_command}')
        .split('\n')
        .filter(Boolean)
        .map((l) => {
          const [name, dead, status, command] = l.split('\t');
          return { name, dead, status, command };
        });
    },
    kill() {
      try {
        tmux('kill-server');
      } catch {}
      rmSync(socket, { force: true });
    },
  };
}

export function readJson(path) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

export { spawn };

// Small image files built in memory.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
export async function makePng(w, h) {
  const { deflateSync } = await import('node:zlib');
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = Buffer.alloc(1 + 3 * w);
    for (let x = 0; x < w; x++) row.set([(x * 37) & 255, (y * 53) & 255, ((x + y) * 11) & 255], 1 + 3 * x);
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr),
    pngChunk('IDAT', deflateSync(Buffer.concat(rows))),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}
export const GIF_1x1 = Buffer.from('R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==', 'base64');
export const BROKEN_JPEG = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 0x4a, 0x46, 0x49, 0x46, 1, 2, 3, 4]);
export const BMP_2x1 = Buffer.concat([Buffer.from('BM', 'ascii'), Buffer.alloc(60, 7)]);
