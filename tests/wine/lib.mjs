// Helpers of the Windows tests: the cross-built program run under Wine,
// in the Wine prefix that scripts/test-windows.sh prepares once per run
// (TOVIK_WINEPREFIX), each test with its own port and fake browser.
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { userInfo, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { freePort, recordLog, sleep, stopChild, WAIT_MS } from '../e2e/lib.mjs';

export { freePort, sleep, WAIT_MS };

export const EXE = process.env.TOVIK_WIN_EXE || resolve('build-win/mcp-ai-tovik.exe');
export const WINE = process.env.TOVIK_WINE || 'wine';
export const WINESERVER = process.env.TOVIK_WINESERVER || 'wineserver';
export const PREFIX = process.env.TOVIK_WINEPREFIX;
if (!PREFIX) throw new Error('TOVIK_WINEPREFIX is not set (scripts/test-windows.sh sets it)');

// The Windows profile of the prefix as the build host sees it.
export const PROFILE = join(PREFIX, 'drive_c', 'users', userInfo().username);
export const ROAMING = join(PROFILE, 'AppData', 'Roaming');

export function tokenFor(port) {
  const file = join(ROAMING, 'mcp-ai-tovik', 'run', `web-${port}.token`);
  return existsSync(file) ? readFileSync(file, 'utf8').trim() : undefined;
}
export const tokenHeaders = (port) => (tokenFor(port) ? { Cookie: `tovik_token_${port}=${tokenFor(port)}` } : {});

// A temporary folder, a fake xdg-open (Wine's browser bridge starts it)
// that records what it was asked to open, and the environment Wine runs
// the program with: nothing of the machine's own session.
export function makeBox() {
  const root = mkdtempSync(join(tmpdir(), 'tovik-wine-'));
  const bin = join(root, 'bin');
  mkdirSync(bin);
  const opened = join(root, 'opened.txt');
  const fake = join(bin, 'xdg-open');
  writeFileSync(fake, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(fake, 0o755);
  const env = {
    PATH: `${bin}:${process.env.PATH}`,
    HOME: process.env.HOME,
    WINEPREFIX: PREFIX,
    WINEDEBUG: '-all',
    LANG: 'C.UTF-8',
    NO_COLOR: '1',
    TMPDIR: root,
  };
  return {
    root,
    env,
    opened: () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []),
    cleanup: () => rmSync(root, { recursive: true, force: true }),
  };
}

// Runs the program under Wine to its end: standard output as the program
// wrote it (Wine's own diagnostics go to standard error).
export function runExe(args, env, input) {
  return new Promise((res) => {
    const child = spawn(WINE, [EXE, ...args], { env, cwd: env.TMPDIR, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    recordLog(`stderr of wine mcp-ai-tovik.exe ${args.join(' ')}`, () => err);
    child.on('exit', (code) => res({ code, out, err }));
    child.stdin.end(input);
  });
}

// Closes the standard input of a program the test started, as an agent
// that goes away does, and gives its exit status ({ code, signal }) once it
// has ended; fails when it has not ended within WAIT_MS (it is left to the
// test's own clean-up then).
export async function endInput(child) {
  const ended = () => ({ code: child.exitCode, signal: child.signalCode });
  if (child.exitCode !== null || child.signalCode !== null) return ended();
  const gone = new Promise((r) => child.once('exit', r));
  child.stdin.end();
  let timer;
  const late = new Promise((_, rej) => {
    timer = setTimeout(() => rej(new Error(`still running ${WAIT_MS} ms after the end of its input`)), WAIT_MS);
  });
  try {
    await Promise.race([gone, late]);
  } finally {
    clearTimeout(timer);
  }
  return ended();
}

// The MCP server under Wine, driven by the SDK client; `args` are the
// program's arguments (none: the default mode).
export async function startWineMcp(extraEnv = {}, { args = ['server'] } = {}) {
  const box = makeBox();
  const port = await freePort();
  const env = { ...box.env, MCP_WEB_PORT: String(port), ...extraEnv };
  const transport = new StdioClientTransport({ command: WINE, args: [EXE, ...args], env, cwd: box.root, stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (d) => (stderr += d));
  recordLog(`stderr of wine mcp-ai-tovik.exe ${args.join(' ')}`, () => stderr);
  const client = new Client({ name: 'wine-e2e', version: '1.0.0' });
  await client.connect(transport);
  const proc = transport._process;
  const exited = proc ? new Promise((r) => (proc.exitCode === null ? proc.once('exit', r) : r())) : Promise.resolve();
  const base = `http://127.0.0.1:${port}`;
  return {
    box,
    port,
    base,
    client,
    get stderr() {
      return stderr;
    },
    // Waits until the program asked the browser to show the page n times.
    async shown(n) {
      const end = Date.now() + WAIT_MS;
      while (box.opened().length < n && Date.now() < end) await sleep(25);
      if (box.opened().length !== n) throw new Error(`page shown ${box.opened().length} times, expected ${n}; stderr: ${stderr}`);
    },
    async submit(body) {
      const r = await fetch(`${base}/api/submit-feedback`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...tokenHeaders(port) },
        body: JSON.stringify(body),
      });
      return r.json();
    },
    call(args, timeout = WAIT_MS * 5) {
      return client.callTool({ name: 'tovik_back', arguments: args }, undefined, { timeout });
    },
    // Closes the program's standard input, as an agent that goes away does.
    endInput: () => endInput(proc),
    async close() {
      await client.close();
      if (proc) await stopChild(proc, 'SIGKILL');
      await exited;
      box.cleanup();
    },
  };
}

// A Wine prefix of a test's own, for tests that need a profile nobody else
// touches: made in `root`, and ended (its wineserver with whatever still
// runs in it) and removed by `cleanup`.
export async function makePrivatePrefix(root) {
  const prefix = join(root, 'prefix');
  const env = { PATH: process.env.PATH, HOME: process.env.HOME, WINEPREFIX: prefix, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=' };
  const run = (cmd, args) =>
    new Promise((res, rej) => {
      const child = spawn(cmd, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
      let err = '';
      child.stderr.on('data', (d) => (err += d));
      child.on('error', rej);
      child.on('exit', (code) => (code === 0 ? res() : rej(new Error(`${cmd} ${args.join(' ')}: exit ${code}: ${err}`))));
    });
  await run(WINE, ['wineboot', '-i']);
  await run(WINESERVER, ['-w']);
  const profile = join(prefix, 'drive_c', 'users', userInfo().username);
  return {
    prefix,
    profile,
    roaming: join(profile, 'AppData', 'Roaming'),
    local: join(profile, 'AppData', 'Local'),
    async cleanup() {
      await run(WINESERVER, ['-k']).catch(() => {});
      await run(WINESERVER, ['-w']).catch(() => {});
      rmSync(prefix, { recursive: true, force: true });
    },
  };
}

// A Linux path as the Windows program sees it through Wine's Z: drive.
export const winPath = (p) => 'Z:' + p.replaceAll('/', '\\');

// A WebSocket client of the page's /ws route that queues what it receives.
export function connectPage(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?lang=zh-CN&token=${tokenFor(port)}`);
  const queue = [];
  const waiters = [];
  ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    const w = waiters.shift();
    if (w) w(msg);
    else queue.push(msg);
  };
  const opened = new Promise((res, rej) => {
    ws.onopen = res;
    ws.onerror = rej;
  });
  return {
    opened,
    send: (obj) => ws.send(JSON.stringify(obj)),
    // The next message of `type`, skipping the others.
    async nextOf(type, ms = WAIT_MS) {
      const end = Date.now() + ms;
      for (;;) {
        const msg = queue.length
          ? queue.shift()
          : await new Promise((res, rej) => {
              const w = (m) => {
                clearTimeout(timer);
                res(m);
              };
              const timer = setTimeout(() => {
                waiters.splice(waiters.indexOf(w), 1);
                rej(new Error(`no ${type} message within ${ms} ms`));
              }, Math.max(end - Date.now(), 1));
              waiters.push(w);
            });
        if (msg.type === type) return msg;
      }
    },
    close: () => ws.close(),
  };
}

// `test --web` under Wine, serving until it is stopped: the address it
// prints (with its token), its base address and the cookie that carries
// the token.
export async function startWineWeb() {
  const box = makeBox();
  const port = await freePort();
  const child = spawn(WINE, [EXE, 'test', '--web', '--timeout', '86400'], {
    env: { ...box.env, MCP_WEB_PORT: String(port) },
    cwd: box.root,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  recordLog('stderr of wine mcp-ai-tovik.exe test --web', () => err);
  const stop = async () => {
    await stopChild(child, 'SIGKILL');
    box.cleanup();
  };
  try {
    const url = await new Promise((res, rej) => {
      let out = '';
      const timer = setTimeout(() => rej(new Error(`no address within ${WAIT_MS} ms; output: ${out}`)), WAIT_MS);
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (d) => {
        out += d;
        const m = /Web UI 已启动: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})\n/.exec(out);
        if (m) {
          clearTimeout(timer);
          res(new URL(m[1]));
        }
      });
      child.on('exit', () => {
        clearTimeout(timer);
        rej(new Error(`exited; output: ${out}; stderr: ${err}`));
      });
    });
    return { box, port, url: url.href, base: url.origin, cookie: `tovik_token_${port}=${url.searchParams.get('token')}`, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}
