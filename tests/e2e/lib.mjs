// Shared helpers of the end-to-end tests: the binary under test, a private
// profile per test, free ports, and a raw line client for the MCP server.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, writeFileSync, chmodSync, rmSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import net from 'node:net';
import { recordLog } from './failure_log.mjs';

export { recordLog };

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

// How long a test waits for an event before it gives up. Only a failing
// test ever waits this long; a loaded machine may be slow, so this is
// generous (CTest's own limit per file still applies).
export const WAIT_MS = 120000;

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

  // This version's clean-up of older Python installations counts as done,
  // so no test starts the machine's own pip, pipx or uv in the sandbox.
  mkdirSync(join(home, '.mcp-ai-tovik'));
  writeFileSync(join(home, '.mcp-ai-tovik', '.python_cleanup_done'), '2.0.30:clean');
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

// The port file of the terminal client of session `id` in a sandbox: in
// the user's own runtime folder (the sandbox's XDG_RUNTIME_DIR).
export const portFileOf = (box, id) => join(box.runtime, `tovik-cli-${id}.port`);

// The session id of a terminal client started by hand: a client serves the
// server process its id names, for as long as that process runs, and this
// test process stands in for the server.
export const STAND_IN_SESSION = String(process.pid);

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
  recordLog(`stderr of mcp-ai-tovik ${args.join(' ')}`, () => stderr);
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
    // Ends the process, if it still runs, and waits until it is reaped.
    stop() {
      return stopChild(child);
    },
    next(timeoutMs = WAIT_MS) {
      if (lines.length) return Promise.resolve(lines.shift());
      return new Promise((resolve, reject) => {
        // The deadline goes with the line: a pending timer would keep the
        // test process alive after its last test.
        const timer = setTimeout(() => {
          const i = waiters.indexOf(w);
          if (i >= 0) {
            waiters.splice(i, 1);
            reject(new Error(`no line within ${timeoutMs} ms; stderr: ${stderr}`));
          }
        }, timeoutMs);
        const done = (f) => (v) => {
          clearTimeout(timer);
          f(v);
        };
        const w = { resolve: done(resolve), reject: done(reject) };
        waiters.push(w);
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
    recordLog(`stderr of mcp-ai-tovik ${args.join(' ')}`, () => err);
    child.on('exit', (code) => res({ code, out, err }));
    if (input !== undefined) child.stdin.end(input);
    else child.stdin.end();
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it gives a true value, and returns that value.
export async function until(what, fn, timeoutMs = WAIT_MS) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

const running = (child) => child && child.exitCode === null && child.signalCode === null;

/**
 * Ends a process the test started and resolves once it has been reaped
 * (node's 'exit' comes after the wait). One that ignores `signal` is
 * killed after `graceMs`.
 */
export async function stopChild(child, signal = 'SIGTERM', graceMs = 5000) {
  if (!running(child)) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  try {
    await gone;
  } finally {
    clearTimeout(timer);
  }
}

// Live (not yet ended) processes of process group `pgid`, from /proc.
export function groupMembers(pgid) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue; // gone meanwhile
    }
    // "pid (comm) state ppid pgrp ...": comm may hold anything, even ")".
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[3]) === pgid && fields[0] !== 'Z' && fields[0] !== 'X') found.push(Number(name));
  }
  return found;
}

/**
 * Ends a process started with `detached: true` (so it leads a process
 * group of its own) together with everything it started in that group, and
 * resolves once the leader has been reaped and no member is left: helper
 * processes (a web view's renderer and network processes) may outlive their
 * parent for a moment and still write into the sandbox.
 */
export async function stopGroup(child, signal = 'SIGTERM', graceMs = 5000) {
  const pgid = child.pid;
  const signalGroup = (sig) => {
    try {
      process.kill(-pgid, sig);
    } catch {}
  };
  const gone = running(child) ? new Promise((r) => child.once('exit', r)) : Promise.resolve();
  signalGroup(signal);
  const timer = setTimeout(() => signalGroup('SIGKILL'), graceMs);
  try {
    await gone;
    while (groupMembers(pgid).length > 0) await sleep(20);
  } finally {
    clearTimeout(timer);
  }
}

// The MCP server driven by the SDK client, with its web server on a free
// port, and helpers to see the page shown and to answer it over HTTP. With
// `box` it runs in that sandbox (the same user starting it again), which
// its caller removes.
export async function startMcp(extraEnv = {}, { box: given } = {}) {
  const box = given || makeSandbox();
  const port = extraEnv.MCP_WEB_PORT ? Number(extraEnv.MCP_WEB_PORT) : await freePort();
  const env = { ...box.env, MCP_WEB_PORT: String(port), ...extraEnv };
  const transport = new StdioClientTransport({ command: BIN, args: ['server'], env, cwd: box.root, stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (d) => (stderr += d));
  recordLog('stderr of mcp-ai-tovik server', () => stderr);
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  await client.connect(transport);
  // The transport's own process handle: close() waits until it is reaped.
  const proc = transport._process;
  const exited = proc ? new Promise((r) => (running(proc) ? proc.once('exit', r) : r())) : Promise.resolve();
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
      const end = Date.now() + WAIT_MS;
      while (opened().length < n && Date.now() < end) await sleep(25);
      if (opened().length !== n) throw new Error(`page shown ${opened().length} times, expected ${n}; stderr: ${stderr}`);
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
    // The agent's call waits for the test's answer, however long the
    // machine takes to give it.
    call(args, timeout = WAIT_MS * 5) {
      return client.callTool({ name: 'tovik_back', arguments: args }, undefined, { timeout });
    },
    async close({ keepBox = false } = {}) {
      await client.close();
      // The client gives up waiting after a while; the sandbox goes only
      // once the program has ended.
      if (running(proc)) proc.kill('SIGKILL');
      await exited;
      if (!keepBox && !given) box.cleanup();
    },
  };
}
