// Hostile and unusual input through the real binary: nested JSON in files,
// bodies and WebSocket frames; WebSocket peers that never read; the access
// token on every route and for another user; refusals on the headers;
// repeated keys; two Host headers; leftovers of killed saves; a viewer that
// cannot show a window.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, statSync, utimesSync, writeFileSync, mkdirSync, watch } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { join } from 'node:path';
import { BIN, freePort, makeSandbox, rawFetch, sleep, startRaw, tokenCookie, tokenFor } from './lib.mjs';
import { skip as noChromium, launchBrowser, openPage } from './page_lib.mjs';

const LEVELS = [10_000, 100_000];
const nested = (n) => '['.repeat(n) + ']'.repeat(n);
const TOO_DEEP = 'JSON 嵌套层数超过 128';

async function until(what, fn, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// `server` over a raw line client; the first tool call starts the web
// server, whose token file says it is ready.
async function startWeb({ env = {}, box = makeSandbox(), port } = {}) {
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
const browserSecret = (box) => readFileSync(join(box.runtime, 'mcp-ai-tovik', 'browser.secret'), 'utf8').trim();

function procStatus(pid, key) {
  return Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
}
const bytesRead = (pid) => Number(/rchar: (\d+)/.exec(readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);
const MiB = 1024 * 1024;

// Waits until the process has read nothing more for a second: the state in
// which a peer's bytes are held back by TCP.
async function readingStops(pid, timeoutMs = 60000) {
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
function frame(payload, { opcode = 1, fin = true } = {}) {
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
  const mask = randomBytes(4);
  const body = Buffer.allocUnsafe(len);
  for (let i = 0; i < len; i++) body[i] = data[i] ^ mask[i & 3];
  return Buffer.concat([head, mask, body]);
}

// A WebSocket over a plain socket: the upgrade's status, and the socket.
function rawWs(port, headers = {}) {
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
function page(port) {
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

describe('nested JSON', () => {
  test('files nested 10k and 100k deep read as missing and stay as they are', async () => {
    const s = await startWeb();
    try {
      const dir = join(s.box.env.XDG_CONFIG_HOME, 'mcp-ai-tovik');
      mkdirSync(dir, { recursive: true });
      for (const n of LEVELS) {
        const cases = [
          ['ui_settings.json', '/api/load-settings', {}],
          ['session_history.json', '/api/load-session-history', { lastCleanup: 0, sessions: [] }],
          ['session_history.json', '/api/load-session-history', { lastCleanup: 0, sessions: [] }, (t) => `{"sessions":${t},"lastCleanup":1}`],
        ];
        for (const [file, route, defaults, wrap = (t) => t] of cases) {
          const text = wrap(nested(n));
          writeFileSync(join(dir, file), text);
          const r = await fetch(s.base + route);
          assert.equal(r.status, 200, `${route} ${n}`);
          assert.deepEqual(await r.json(), defaults, `${route} ${n}`);
          assert.equal(readFileSync(join(dir, file), 'utf8'), text, 'the file is left alone');
        }
        // The page route reads the layout from the settings file as well.
        writeFileSync(join(dir, 'ui_settings.json'), nested(n));
        assert.equal((await fetch(s.base + '/')).status, 200);
        await s.alive();
      }
      assert.equal((await s.answer('still here')).result.content[0].text.includes('still here'), true);
    } finally {
      await s.close();
    }
  });

  test('bodies nested 10k and 100k deep get each route\'s error reply and store nothing', async () => {
    const s = await startWeb();
    try {
      const dir = join(s.box.env.XDG_CONFIG_HOME, 'mcp-ai-tovik');
      const post = (route, body) => fetch(s.base + route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
      for (const n of LEVELS) {
        const cases = [
          ['/api/save-settings', nested(n), 200, { status: 'error', error: TOO_DEEP }],
          ['/api/save-session-history', `{"sessions":${nested(n)}}`, 200, { status: 'error', message: `序列化失败: ${TOO_DEEP}` }],
          ['/api/submit-feedback', `{"feedback":"x","images":${nested(n)}}`, 200, { success: false, error: TOO_DEEP }],
          ['/api/log-level', nested(n), 400, undefined],
        ];
        for (const [route, body, status, reply] of cases) {
          const r = await post(route, body);
          assert.equal(r.status, status, `${route} ${n}`);
          if (reply) assert.deepEqual(await r.json(), reply, `${route} ${n}`);
          else await r.text();
        }
        assert.equal(existsSync(join(dir, 'ui_settings.json')), false);
        assert.equal(existsSync(join(dir, 'session_history.json')), false);
        await s.alive();
      }
      // At the limit a body is stored; the file is never much larger than
      // the body, however the nesting would indent.
      const deepest = nested(128);
      const wide = `[${Array(4000).fill(nested(127)).join(',')}]`;
      for (const body of [deepest, wide, JSON.stringify({ layoutMode: 'combined-vertical', b: [1, 2] })]) {
        const r = await post('/api/save-settings', body);
        assert.deepEqual(await r.json(), { status: 'success' });
        const stored = readFileSync(join(dir, 'ui_settings.json'), 'utf8');
        assert.deepEqual(JSON.parse(stored), JSON.parse(body));
        assert.ok(stored.length <= 4 * body.length + 64 * 1024, `${stored.length} bytes from ${body.length}`);
        assert.deepEqual(await (await fetch(s.base + '/api/load-settings')).json(), JSON.parse(body));
      }
      // Ordinary settings keep their two-space form.
      assert.equal(readFileSync(join(dir, 'ui_settings.json'), 'utf8'), '{\n  "b": [\n    1,\n    2\n  ],\n  "layoutMode": "combined-vertical"\n}');
      await s.answer();
    } finally {
      await s.close();
    }
  });

  test('WebSocket messages nested 10k and 100k deep are dropped and the page stays served', async () => {
    const s = await startWeb();
    try {
      const p = page(s.port);
      await p.opened;
      for (const n of LEVELS) {
        for (const text of [nested(n), `{"type":"submit_feedback","feedback":"x","images":${nested(n)}}`, `{"type":"ping","x":${nested(n)}}`]) {
          p.send(text);
          p.send({ type: 'ping' });
          await p.next((m) => m.type === 'pong');
        }
      }
      const current = await (await fetch(s.base + '/api/current-session')).json();
      assert.equal(current.feedback_completed, false, 'no deep message completed the session');
      p.ws.close();
      await s.answer();
    } finally {
      await s.close();
    }
  });
});

describe('WebSocket peers', () => {
  test('a client that never reads is held back by TCP: server memory stays bounded', async () => {
    const s = await startWeb();
    try {
      const { sock, status } = await rawWs(s.port, { Cookie: s.cookie() });
      assert.equal(status, 101);
      sock.pause(); // reads nothing from now on
      const before = procStatus(s.pid, 'VmRSS');
      // Pings whose answers fill the socket buffers (the server's sends then
      // wait), then 256 MiB of frames the server has nowhere to put.
      sock.write(Buffer.concat(Array.from({ length: 300_000 }, () => frame('{"type":"ping"}'))));
      const big = frame(JSON.stringify({ type: 'ping', pad: 'x'.repeat(MiB - 32) }));
      for (let i = 0; i < 256; i++) sock.write(big);
      await readingStops(s.pid);
      const grown = procStatus(s.pid, 'VmRSS') - before;
      assert.ok(grown < 64 * MiB, `server grew by ${(grown / MiB).toFixed(1)} MiB`);
      assert.ok(sock.writableLength > 128 * MiB, 'most of it is still waiting on our side');
      // Other connections are untouched.
      const other = page(s.port);
      await other.opened;
      other.send({ type: 'ping' });
      await other.next((m) => m.type === 'pong');
      other.ws.close();
      sock.destroy();
      await s.alive();
      await s.answer();
    } finally {
      await s.close();
    }
  });

  test('a paused page keeps at most the channel\'s 100 broadcasts: the oldest are dropped', async () => {
    const s = await startWeb();
    try {
      const paused = await rawWs(s.port, { Cookie: s.cookie() });
      assert.equal(paused.status, 101);
      paused.sock.pause(); // reads nothing for now: its sends wait, its receiver lags
      const active = page(s.port);
      await active.opened;
      const N = 250; // outputs of 200 KB each
      for (let i = 0; i < N; i++) {
        active.send({ type: 'run_command', command: 'printf %0200000d ' + i });
        const out = await active.next((m) => m.type === 'command_output');
        assert.equal(Number(out.stdout), i);
      }
      // Now read what the paused page was kept: what the socket buffers took
      // before its sends stalled, then the newest the channel still held.
      let buf = paused.rest;
      let parts = [];
      const outputs = [];
      paused.sock.on('data', (d) => {
        buf = Buffer.concat([buf, d]);
        for (;;) {
          // Server frames: unmasked, a message possibly in several frames.
          if (buf.length < 2) return;
          let len = buf[1] & 0x7f;
          let at = 2;
          if (len === 126) [len, at] = [buf.readUInt16BE(2), 4];
          else if (len === 127) [len, at] = [Number(buf.readBigUInt64BE(2)), 10];
          if (buf.length < at + len) return;
          parts.push(buf.subarray(at, at + len));
          const fin = (buf[0] & 0x80) !== 0;
          buf = buf.subarray(at + len);
          if (!fin) continue;
          const msg = JSON.parse(Buffer.concat(parts).toString());
          parts = [];
          if (msg.type === 'command_output') outputs.push(Number(msg.stdout));
        }
      });
      paused.sock.resume();
      await until('the newest output on the paused page', () => outputs.at(-1) === N - 1, 60000);
      assert.deepEqual(outputs, [...outputs].sort((a, b) => a - b), 'in order');
      assert.ok(outputs.length < N - 50, `the paused page got ${outputs.length} of ${N}: nothing beyond the channel was kept for it`);
      assert.ok(outputs.length >= 100, `the channel's newest 100 reach it (${outputs.length})`);
      assert.deepEqual(outputs.slice(-100), Array.from({ length: 100 }, (_, k) => N - 100 + k));
      paused.sock.destroy();
      active.ws.close();
      await s.answer();
    } finally {
      await s.close();
    }
  });

  test('frames over 16 MiB and messages over 64 MiB end the connection; smaller ones are served', async () => {
    const s = await startWeb();
    try {
      const ping = (pad) => JSON.stringify({ type: 'ping', pad: 'y'.repeat(pad) });
      const cases = [
        ['one frame of 16 MiB', [frame(ping(16 * MiB - 32))], true],
        ['one frame over 16 MiB', [frame(ping(16 * MiB + 1))], false],
        ['64 MiB in four frames', (() => {
          const text = Buffer.from(ping(64 * MiB - 32));
          const q = Math.ceil(text.length / 4);
          return [0, 1, 2, 3].map((k) => frame(text.subarray(k * q, (k + 1) * q), { opcode: k ? 0 : 1, fin: k === 3 }));
        })(), true],
        ['a message over 64 MiB in five frames', [0, 1, 2, 3, 4].map((k) => frame(Buffer.alloc(14 * MiB, 0x20), { opcode: k ? 0 : 1, fin: k === 4 })), false],
      ];
      for (const [what, frames, served] of cases) {
        const { sock, status, rest } = await rawWs(s.port, { Cookie: s.cookie() });
        assert.equal(status, 101);
        let got = rest;
        const ended = new Promise((res) => sock.on('close', res));
        sock.on('data', (d) => (got = Buffer.concat([got, d])));
        for (const f of frames) sock.write(f);
        if (served) {
          await until(`a pong for ${what}`, () => got.includes('"type":"pong"'), 60000);
          sock.destroy();
        } else {
          await ended; // the server drops the connection
          assert.equal(got.includes('"type":"pong"'), false, what);
        }
      }
      await s.alive();
      await s.answer();
    } finally {
      await s.close();
    }
  });
});

describe('access token', () => {
  test('every route and /ws refuse a request without the token; the launcher\'s address sets the cookie', async () => {
    const s = await startWeb();
    try {
      const token = tokenFor(s.port);
      assert.match(token, /^[0-9a-f]{32}$/);
      // The address the launcher opened, and the one printed on stderr.
      assert.deepEqual(s.box && readFileSync(s.box.opened, 'utf8').trim(), `${s.base}/?token=${token}`);
      assert.ok(s.proc.stderr.includes(`[WEB] 页面地址: ${s.base}/?token=${token}`));
      const file = join(s.box.runtime, 'mcp-ai-tovik', `web-${s.port}.token`);
      assert.equal(statSync(file).mode & 0o777, 0o600);
      assert.equal(statSync(join(s.box.runtime, 'mcp-ai-tovik')).mode & 0o777, 0o700);

      const routes = [
        ['GET', '/'], ['GET', '/api/current-session'], ['GET', '/api/session-status'], ['GET', '/api/all-sessions'],
        ['GET', '/api/summary-history'], ['GET', '/api/load-settings'], ['GET', '/api/load-session-history'],
        ['GET', '/api/log-level'], ['GET', '/api/version'], ['GET', '/api/translations'], ['GET', '/static/js/app.js'],
        ['GET', '/favicon.ico'], ['GET', '/nothing-here'], ['POST', '/api/save-settings'], ['POST', '/api/save-session-history'],
        ['POST', '/api/log-level'], ['POST', '/api/submit-feedback'],
      ];
      const cookie = `tovik_token_${s.port}=${token}`;
      for (const [method, path] of routes) {
        for (const [headers, want] of [
          [{}, 403],
          [{ cookie: `tovik_token_${s.port}=${'0'.repeat(32)}` }, 403],
          [{ cookie: `tovik_token_${s.port + 1}=${token}` }, 403],
          // (With the token, the answer below is the submit.)
          ...(path === '/api/submit-feedback' ? [] : [[{ cookie }, path === '/nothing-here' ? 404 : 200]]),
        ]) {
          const init = { method, headers: { ...headers, 'Content-Type': 'application/json' }, redirect: 'manual' };
          if (method === 'POST') init.body = path === '/api/submit-feedback' ? '{"images":[]}' : '{}';
          const r = await rawFetch(s.base + path, init);
          assert.equal(r.status, want, `${method} ${path} ${JSON.stringify(headers)}`);
          if (want === 403) assert.equal(await r.text(), '');
          else await r.arrayBuffer();
        }
      }
      // ?token= once: the cookie, with the user's browser secret, and a
      // redirect to the clean address.
      const first = await rawFetch(`${s.base}/?lang=en&token=${token}`, { redirect: 'manual' });
      assert.equal(first.status, 302);
      assert.equal(first.headers.get('location'), '/?lang=en');
      const secret = browserSecret(s.box);
      assert.match(secret, /^[0-9a-f]{32}$/);
      assert.notEqual(secret, token);
      assert.equal(first.headers.get('set-cookie'), `tovik_token_${s.port}=${secret}; Path=/; HttpOnly; SameSite=Strict`);
      assert.equal(statSync(join(s.box.runtime, 'mcp-ai-tovik', 'browser.secret')).mode & 0o777, 0o600);
      assert.equal((await rawFetch(`${s.base}/api/version`, { headers: { cookie: `tovik_token_${s.port}=${secret}` } })).status, 200);
      assert.equal((await rawFetch(`${s.base}/?token=${secret}`, { redirect: 'manual' })).status, 403, 'addresses carry the process token only');
      for (const [headers, want] of [[{}, 403], [{ Cookie: cookie }, 101]]) {
        const { sock, status } = await rawWs(s.port, headers);
        assert.equal(status, want);
        sock.destroy();
      }
      const viaQuery = await rawWs(s.port, {}).then(async (none) => {
        none.sock.destroy();
        return new Promise((resolve) => {
          const ws = new WebSocket(`ws://127.0.0.1:${s.port}/ws`); // the patched client adds ?token=
          ws.onopen = () => {
            ws.close();
            resolve(true);
          };
          ws.onerror = () => resolve(false);
        });
      });
      assert.equal(viaQuery, true);
      assert.equal((await s.answer('with the token')).result.content[0].text.includes('with the token'), true);
    } finally {
      await s.close({ keepBox: true });
    }
    assert.equal(existsSync(join(s.box.runtime, 'mcp-ai-tovik', `web-${s.port}.token`)), false, 'removed at exit');
    s.box.cleanup();
  });

  test('a browser\'s cookie lets it in to the next server of the same user on its port, not another user\'s', async () => {
    const box = makeSandbox();
    const port = await freePort();
    const other = makeSandbox();
    try {
      const first = await startWeb({ box, port });
      const oldToken = tokenFor(port);
      const cookie = `tovik_token_${port}=${browserSecret(box)}`;
      await first.answer();
      await first.close({ keepBox: true });
      const cases = [
        ['the same user again', box, { cookie }, 200],
        ['the same user, the old address', box, { url: `/?token=${oldToken}` }, 403],
        ['another user', other, { cookie }, 403],
      ];
      for (const [what, sandbox, { cookie: c, url = '/api/version' }, want] of cases) {
        const s = await startWeb({ box: sandbox, port });
        try {
          const r = await rawFetch(s.base + url, { headers: c ? { cookie: c } : {}, redirect: 'manual' });
          assert.equal(r.status, want, what);
          await r.arrayBuffer();
          await s.answer();
        } finally {
          await s.close({ keepBox: true });
        }
      }
    } finally {
      box.cleanup();
      other.cleanup();
    }
  });

  test('another user cannot read the token or drive the server', { skip: process.getuid?.() !== 0 && 'needs root to switch users' }, async () => {
    const s = await startWeb();
    try {
      const file = join(s.box.runtime, 'mcp-ai-tovik', `web-${s.port}.token`);
      const script = `
        const fs = require('node:fs');
        const out = {};
        try { fs.readFileSync(${JSON.stringify(file)}); out.read = 'read'; } catch (e) { out.read = e.code; }
        try { fs.readFileSync(${JSON.stringify(join(s.box.runtime, 'mcp-ai-tovik', 'browser.secret'))}); out.secret = 'read'; } catch (e) { out.secret = e.code; }
        (async () => {
          const base = ${JSON.stringify(s.base)};
          const post = (p, b) => fetch(base + p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: b }).then((r) => r.status);
          out.page = (await fetch(base + '/')).status;
          out.session = (await fetch(base + '/api/current-session')).status;
          out.submit = await post('/api/submit-feedback', '{"feedback":"injected"}');
          out.ws = await new Promise((res) => {
            const ws = new WebSocket(base.replace('http', 'ws') + '/ws');
            ws.onopen = () => res('open');
            ws.onerror = () => res('refused');
          });
          console.log(JSON.stringify(out));
        })();`;
      const r = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '--experimental-websocket', '--no-warnings', '-e', script], { encoding: 'utf8', cwd: '/' });
      assert.equal(r.status, 0, r.stderr);
      assert.deepEqual(JSON.parse(r.stdout), { read: 'EACCES', secret: 'EACCES', page: 403, session: 403, submit: 403, ws: 'refused' });
      // The pending call was not answered by that user.
      const current = await (await fetch(s.base + '/api/current-session')).json();
      assert.equal(current.feedback_completed, false);
      await s.answer('mine');
    } finally {
      await s.close();
    }
  });

  test('a newline in a page command is refused like the listed patterns', async () => {
    const s = await startWeb();
    try {
      const p = page(s.port);
      await p.opened;
      const marker = join(s.box.root, 'ran');
      for (const [command, pattern] of [[`true\ntouch ${marker}`, '\\n'], [`true\rtouch ${marker}`, '\\r'], [`true; touch ${marker}`, ';']]) {
        p.send({ type: 'run_command', command });
        assert.deepEqual(await p.next((m) => m.type === 'command_error'), { type: 'command_error', error: `命令包含不安全的字符: ${pattern}` });
      }
      assert.equal(existsSync(marker), false);
      p.ws.close();
      await s.answer();
    } finally {
      await s.close();
    }
  });

  test('the launcher\'s address works in Chromium: the token becomes an HttpOnly cookie', { skip: noChromium }, async () => {
    const s = await startWeb();
    const browser = await launchBrowser();
    try {
      const address = readFileSync(s.box.opened, 'utf8').trim();
      const view = await openPage(browser, address);
      const url = new URL(view.page.url());
      assert.equal(url.searchParams.has('token'), false, 'the page sits on the clean address');
      assert.equal(await view.page.evaluate(() => document.cookie.includes('tovik_token')), false);
      const [cookie] = (await view.context.cookies()).filter((c) => c.name === `tovik_token_${s.port}`);
      assert.equal(cookie.value, browserSecret(s.box));
      assert.equal(cookie.httpOnly, true);
      assert.equal(cookie.sameSite, 'Strict');
      await view.reload(); // later loads ride on the cookie
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
      await s.answer();
    } finally {
      await browser.close();
      await s.close();
    }
  });
});

describe('HTTP requests', () => {
  test('a refused POST is answered on its headers: its body is never taken in', async () => {
    const s = await startWeb();
    try {
      const send = (headers, size) =>
        new Promise((resolve) => {
          const req = http.request({ host: '127.0.0.1', port: s.port, path: '/api/submit-feedback', method: 'POST', agent: false, headers: { 'Content-Type': 'application/json', 'Content-Length': size, ...headers } });
          req.on('response', (res) => {
            res.resume();
            res.on('end', () => resolve({ status: res.statusCode, close: res.headers.connection }));
          });
          req.on('error', () => {}); // the server may stop reading once it has answered
          const chunk = Buffer.alloc(MiB, 0x20);
          let left = size;
          const pump = () => {
            while (left > 0) {
              left -= MiB;
              if (!req.write(chunk)) return req.once('drain', pump);
            }
            req.end();
          };
          pump();
        });
      const before = procStatus(s.pid, 'VmHWM');
      for (const [headers, want] of [
        [{ Origin: 'http://evil.example', Cookie: s.cookie() }, 403],
        [{}, 403], // no token
      ]) {
        const r = await send(headers, 60 * MiB);
        assert.equal(r.status, want);
        assert.equal(r.close, 'close');
      }
      const grown = procStatus(s.pid, 'VmHWM') - before;
      assert.ok(grown < 16 * MiB, `peak grew by ${(grown / MiB).toFixed(1)} MiB`);
      await s.alive();
      await s.answer();
    } finally {
      await s.close();
    }
  });

  test('two Host headers, a good one first, are a bad request', async () => {
    const s = await startWeb();
    try {
      const raw = (head) =>
        new Promise((resolve) => {
          const sock = net.connect(s.port, '127.0.0.1', () => sock.write(head));
          let got = '';
          sock.on('data', (d) => (got += d));
          sock.on('close', () => resolve(got));
        });
      const host = `127.0.0.1:${s.port}`;
      for (const [hosts, status] of [[[host, 'evil.example'], 400], [[host, host], 400], [[host], 200]]) {
        const head = `GET /api/version HTTP/1.1\r\n${hosts.map((h) => `Host: ${h}\r\n`).join('')}Cookie: ${s.cookie()}\r\nConnection: close\r\n\r\n`;
        const reply = await raw(head);
        assert.match(reply, new RegExp(`^HTTP/1\\.1 ${status} `), hosts.join(' + '));
      }
      await s.answer();
    } finally {
      await s.close();
    }
  });
});

describe('MCP lines', () => {
  test('a key given twice in tools/call params is an error, as in the envelope', async () => {
    const box = makeSandbox();
    const proc = startRaw(['server'], box.env);
    try {
      const cases = [
        ['{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"other","name":"tovik_back"}}', -32602, 'Invalid params: duplicate field `name` at line 1 column 77'],
        ['{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"x","arguments":{},"arguments":{}}}', -32602, 'Invalid params: duplicate field `arguments` at line 1 column 93'],
        ['{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"_meta":1,"name":"x","_meta":2}}', -32602, 'Invalid params: duplicate field `_meta` at line 1 column 84'],
        ['["2.0",4,"tools/call",{"name":"a","name":"b"}]', -32602, 'Invalid params: duplicate field `name` at line 1 column 40'],
        ['{"jsonrpc":"2.0","id":5,"id":5,"method":"ping"}', -32700, 'Parse error: duplicate field `id` at line 1 column 28'],
      ];
      for (const [line, code, message] of cases) {
        proc.send(line);
        const reply = JSON.parse(await proc.next());
        assert.equal(reply.error?.code, code, line);
        assert.equal(reply.error.message, message, line);
      }
      // Keys the record does not know may repeat; the call goes on as usual.
      proc.send('{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"other","x":1,"x":2}}');
      assert.equal(JSON.parse(await proc.next()).result.isError, true);
    } finally {
      proc.end();
      await proc.exited;
      box.cleanup();
    }
  });

  test('a 16 MB line is read and answered', async () => {
    const box = makeSandbox();
    const proc = startRaw(['server'], box.env);
    try {
      proc.send(JSON.stringify({ jsonrpc: '2.0', id: 'long', method: 'ping', params: { pad: 'z'.repeat(16 * MiB) } }));
      proc.send('{"jsonrpc":"2.0","id":2,"method":"ping"}');
      assert.deepEqual(JSON.parse(await proc.next(60000)), { jsonrpc: '2.0', id: 'long', result: {} });
      assert.deepEqual(JSON.parse(await proc.next()), { jsonrpc: '2.0', id: 2, result: {} });
    } finally {
      proc.end();
      await proc.exited;
      box.cleanup();
    }
  });
});

describe('saves', () => {
  test('a killed save\'s temporary file is removed by the next start and the next save', async () => {
    const box = makeSandbox();
    const dir = join(box.env.XDG_CONFIG_HOME, 'mcp-ai-tovik');
    mkdirSync(dir, { recursive: true });
    const temps = () => readdirSync(dir).filter((f) => /^\.ui_settings\.json\.tmp-\d/.test(f));
    // Kill the server in the middle of a large save: while its temporary
    // file exists. (A kill that lands after the rename leaves nothing; then
    // try again.)
    let left = [];
    for (let attempt = 0; attempt < 5 && left.length === 0; attempt++) {
      const s = await startWeb({ box });
      const watcher = watch(dir, (event, name) => {
        if (name && /^\.ui_settings\.json\.tmp-\d/.test(name)) s.proc.child.kill('SIGKILL');
      });
      const body = JSON.stringify({ pad: 'p'.repeat(48 * MiB) });
      await fetch(s.base + '/api/save-settings', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body }).catch(() => {});
      const { signal } = await s.proc.exited;
      watcher.close();
      if (signal !== 'SIGKILL') s.proc.child.kill('SIGKILL');
      left = temps();
    }
    assert.equal(left.length > 0, true, 'a killed save left its temporary file');
    // Older than a minute goes; younger (a save of another process still
    // running) and names of other patterns stay.
    const old = (Date.now() - 120_000) / 1000;
    for (const f of left) utimesSync(join(dir, f), old, old);
    writeFileSync(join(dir, '.ui_settings.json.tmp-999999-0-00000000'), 'fresh');
    writeFileSync(join(dir, '.ui_settings.json.tmp-notes'), 'not ours');
    utimesSync(join(dir, '.ui_settings.json.tmp-notes'), old, old);
    const s = await startWeb({ box });
    try {
      assert.deepEqual(temps(), ['.ui_settings.json.tmp-999999-0-00000000']);
      assert.equal(existsSync(join(dir, '.ui_settings.json.tmp-notes')), true);
      utimesSync(join(dir, '.ui_settings.json.tmp-999999-0-00000000'), old, old);
      writeFileSync(join(dir, '.session_history.json.tmp-1-2-3'), 'stale');
      utimesSync(join(dir, '.session_history.json.tmp-1-2-3'), old, old);
      const r = await fetch(s.base + '/api/save-settings', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"a":1}' });
      assert.deepEqual(await r.json(), { status: 'success' });
      assert.deepEqual(temps(), [], 'the next save of the file removed the stale one');
      assert.equal(existsSync(join(dir, '.session_history.json.tmp-1-2-3')), true, 'another file\'s leftovers wait for its own save');
      await s.answer();
    } finally {
      await s.close();
    }
  });
});

describe('viewer', () => {
  const libs = ['/usr/lib/x86_64-linux-gnu', '/usr/lib/aarch64-linux-gnu', '/usr/lib64', '/usr/lib'];
  const present = ['libgtk-3.so.0', 'libwebkit2gtk-4.1.so.0'].every((f) => libs.some((d) => existsSync(join(d, f))));
  test('a viewer that cannot reach its display counts as one that cannot start: the browser shows the session', { skip: !present && 'no web-view libraries' }, async () => {
    // A display that does not exist: every `view` child ends at once.
    const s = await startWeb({ env: { DISPLAY: ':7391' } });
    try {
      await until('the browser', () => existsSync(s.box.opened) && readFileSync(s.box.opened, 'utf8').includes('?token='));
      const reply = await s.answer('seen in the browser');
      assert.equal(reply.result.content[0].text.includes('seen in the browser'), true, JSON.stringify(reply));
      assert.equal(s.proc.stderr.includes('无法创建窗口'), true, 'the viewer was tried first');
    } finally {
      await s.close();
    }
  });
});
