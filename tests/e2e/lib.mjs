// Shared helpers of the end-to-end tests: the binary under test, a private
// profile per test, free ports, and a raw line client for the MCP server.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, writeFileSync, chmodSync, rmSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import net from 'node:net';

export const BIN = process.env.TOVIK_BIN || resolve('build/mcp-ai-tovik');

// Every request to the program's web server needs that process's token,
// which it writes to web-PORT.token in the sandbox's runtime folder. fetch
// and WebSocket below add it (cookie, or ?token= on a WebSocket) for
// 127.0.0.1 ports that have one, so tests need not; rawFetch and
// RawWebSocket send only what they are given.
const tokenDirs = new Set();
export function tokenFor(port) {
  for (const dir of tokenDirs) {
    const file = join(dir, `web-${port}.token`);
    if (existsSync(file)) return readFileSync(file, 'utf8').trim();
  }
  return undefined;
}
export const tokenCookie = (port) => (tokenFor(port) ? `tovik_token_${port}=${tokenFor(port)}` : undefined);
export const tokenHeaders = (port) => (tokenFor(port) ? { Cookie: tokenCookie(port) } : {});
export function withToken(address) {
  const url = new URL(address);
  const token = url.hostname === '127.0.0.1' && !url.searchParams.has('token') && tokenFor(url.port);
  if (token) url.searchParams.set('token', token);
  return url.href;
}
export const rawFetch = globalThis.fetch;
export const RawWebSocket = globalThis.WebSocket;
globalThis.fetch = (input, init = {}) => {
  const url = new URL(input instanceof Request ? input.url : String(input));
  const headers = new Headers(init.headers);
  const cookie = url.hostname === '127.0.0.1' && !headers.has('cookie') && tokenCookie(url.port);
  if (cookie) headers.set('cookie', cookie);
  return rawFetch(input, { ...init, headers });
};
if (RawWebSocket) globalThis.WebSocket = class extends RawWebSocket {
  constructor(address, protocols) {
    super(withToken(String(address)), protocols);
  }
};

// A private HOME/XDG tree and a fake xdg-open that records what it was
// asked to open, so nothing touches the real profile or opens a browser.
export function makeSandbox() {
  const root = mkdtempSync(join(tmpdir(), 'tovik-e2e-'));
  const home = join(root, 'home');
  const bin = join(root, 'bin');
  for (const d of [home, bin, join(home, '.config'), join(home, '.local', 'share')]) mkdirSync(d, { recursive: true });
  // The runtime folder the server keeps its token file in (0700, as a
  // session's is); the config folder's fallback is watched too.
  const runtime = join(root, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  tokenDirs.add(join(runtime, 'mcp-ai-tovik'));
  tokenDirs.add(join(home, '.config', 'mcp-ai-tovik', 'run'));
  const opened = join(root, 'opened.txt');
  const fake = join(bin, 'xdg-open');
  writeFileSync(fake, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(fake, 0o755);
  const env = {
    PATH: `${bin}:${process.env.PATH}`,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_RUNTIME_DIR: runtime,
    TMPDIR: root,
    LANG: 'C.UTF-8',
    NO_COLOR: '1',
  };
  return {
    root,
    home,
    runtime,
    opened,
    env,
    cleanup() {
      tokenDirs.delete(join(runtime, 'mcp-ai-tovik'));
      tokenDirs.delete(join(home, '.config', 'mcp-ai-tovik', 'run'));
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// A TCP port that is free right now on 127.0.0.1.
export function freePort() {
  return new Promise((res, rej) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

// Starts the binary with pipes and reads its standard output line by line.
export function startRaw(args, env) {
  const child = spawn(BIN, args, { env, cwd: env.TMPDIR, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  let buf = '';
  let stderr = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      const w = waiters.shift();
      if (w) w.resolve(line);
      else lines.push(line);
    }
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((res) => child.on('exit', (code, signal) => res({ code, signal })));
  child.on('exit', () => {
    for (const w of waiters.splice(0)) w.reject(new Error('process exited; stderr: ' + stderr));
  });
  return {
    child,
    exited,
    get stderr() {
      return stderr;
    },
    send(line) {
      child.stdin.write(line + '\n');
    },
    sendRaw(bytes) {
      child.stdin.write(bytes);
    },
    end() {
      child.stdin.end();
    },
    next(timeoutMs = 10000) {
      if (lines.length) return Promise.resolve(lines.shift());
      return new Promise((resolve, reject) => {
        const w = { resolve, reject };
        waiters.push(w);
        setTimeout(() => {
          const i = waiters.indexOf(w);
          if (i >= 0) {
            waiters.splice(i, 1);
            reject(new Error(`no line within ${timeoutMs} ms; stderr: ${stderr}`));
          }
        }, timeoutMs);
      });
    },
    pending() {
      return lines.slice();
    },
  };
}

// Runs the binary to its end and gives its output and exit code.
export function run(args, env, input) {
  return new Promise((res) => {
    const child = spawn(BIN, args, { env, cwd: env.TMPDIR, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('exit', (code) => res({ code, out, err }));
    if (input !== undefined) child.stdin.end(input);
    else child.stdin.end();
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The MCP server driven by the SDK client, with its web server on a free
// port, and helpers to see the page shown and to answer it over HTTP.
export async function startMcp(extraEnv = {}) {
  const box = makeSandbox();
  const port = extraEnv.MCP_WEB_PORT ? Number(extraEnv.MCP_WEB_PORT) : await freePort();
  const env = { ...box.env, MCP_WEB_PORT: String(port), ...extraEnv };
  const transport = new StdioClientTransport({ command: BIN, args: ['server'], env, cwd: box.root, stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  await client.connect(transport);
  const base = `http://127.0.0.1:${port}`;
  const opened = () => (existsSync(box.opened) ? readFileSync(box.opened, 'utf8').split('\n').filter(Boolean) : []);
  return {
    box,
    port,
    base,
    client,
    opened,
    get stderr() {
      return stderr;
    },
    // Waits until the page of the n-th request was shown (the fake browser
    // records each address it is asked to open).
    async shown(n) {
      for (let i = 0; i < 200 && opened().length < n; i++) await sleep(25);
      if (opened().length !== n) throw new Error(`page shown ${opened().length} times, expected ${n}`);
    },
    async submit(body) {
      const r = await fetch(`${base}/api/submit-feedback`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      return r.json();
    },
    async get(path) {
      const r = await fetch(base + path);
      return { status: r.status, type: r.headers.get('content-type'), text: await r.text() };
    },
    async post(path, body, type = 'application/json') {
      const r = await fetch(base + path, { method: 'POST', headers: { 'Content-Type': type }, body: typeof body === 'string' ? body : JSON.stringify(body) });
      return { status: r.status, text: await r.text() };
    },
    call(args, timeout = 60000) {
      return client.callTool({ name: 'tovik_back', arguments: args }, undefined, { timeout });
    },
    async close() {
      await client.close();
      box.cleanup();
    },
  };
}
