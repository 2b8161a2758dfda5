// Helpers of the Windows tests: the cross-built program run under Wine,
// in the Wine prefix that scripts/test-windows.sh prepares once per run
// (TOVIK_WINEPREFIX), each test with its own port and fake browser.
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { userInfo } from 'node:os';
import { join, resolve } from 'node:path';
import { connectMcp } from './mcp.mjs';
import { freePort, runToEnd, startLines, stopChild } from './process.mjs';
import { tempRoot } from './sandbox.mjs';
import { readToken, tokenHeaders as headersWith } from './token.mjs';
import { pageSocket } from './websocket.mjs';

export const EXE = process.env.TOVIK_WIN_EXE || resolve('build-win/mcp-ai-tovik.exe');
export const WINE = process.env.TOVIK_WINE || 'wine';
export const WINESERVER = process.env.TOVIK_WINESERVER || 'wineserver';
export const PREFIX = process.env.TOVIK_WINEPREFIX;
if (!PREFIX) throw new Error('TOVIK_WINEPREFIX is not set (scripts/test-windows.sh sets it)');

// The Windows profile of the prefix as the build host sees it.
export const PROFILE = join(PREFIX, 'drive_c', 'users', userInfo().username);
export const ROAMING = join(PROFILE, 'AppData', 'Roaming');

// The token of the program under Wine serving `port`: in the shared
// prefix's profile, which the global fetch does not look in (the tests
// here give it where they mean to).
export const tokenFor = (port) => readToken(join(ROAMING, 'mcp-ai-tovik', 'run'), port);
export const tokenHeaders = (port) => headersWith(port, tokenFor(port));

// A temporary folder with the fake browser (Wine's browser bridge starts
// xdg-open) and the environment Wine runs the program with: nothing of the
// machine's own session.
export function makeBox() {
  const box = tempRoot('tovik-wine-');
  const env = {
    PATH: box.path,
    HOME: process.env.HOME,
    WINEPREFIX: PREFIX,
    WINEDEBUG: '-all',
    LANG: 'C.UTF-8',
    NO_COLOR: '1',
    TMPDIR: box.root,
  };
  return { ...box, env };
}

// Runs the program under Wine to its end: standard output as the program
// wrote it (Wine's own diagnostics go to standard error).
export const runExe = (args, env, input) => runToEnd(WINE, [EXE, ...args], env, input, { label: `wine mcp-ai-tovik.exe ${args.join(' ')}` });

// The MCP server under Wine, driven by the SDK client; `args` are the
// program's arguments (none: the default mode).
export async function startWineMcp(extraEnv = {}, { args = ['server'] } = {}) {
  const box = makeBox();
  const port = await freePort();
  const env = { ...box.env, MCP_WEB_PORT: String(port), ...extraEnv };
  return connectMcp({
    command: WINE,
    args: [EXE, ...args],
    env,
    box,
    port,
    label: `wine mcp-ai-tovik.exe ${args.join(' ')}`,
    name: 'wine-e2e',
    headers: () => tokenHeaders(port),
  });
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

// The page's /ws route of the program under Wine (see pageSocket).
export const connectPage = (port) => pageSocket(port, { query: 'lang=zh-CN', token: tokenFor(port) });

// `test --web` under Wine, serving until it is stopped: the address it
// prints (with its token), its base address and the headers that carry
// the token.
export async function startWineWeb() {
  const box = makeBox();
  const port = await freePort();
  const proc = startLines(WINE, [EXE, 'test', '--web', '--timeout', '86400'], { ...box.env, MCP_WEB_PORT: String(port) }, {
    label: 'wine mcp-ai-tovik.exe test --web',
    cwd: box.root,
  });
  const stop = async () => {
    await stopChild(proc.child, 'SIGKILL');
    box.cleanup();
  };
  try {
    let m;
    while (!(m = /Web UI 已启动: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})$/.exec(await proc.next())));
    const url = new URL(m[1]);
    return { box, port, url: url.href, base: url.origin, tokenHeaders: headersWith(port, url.searchParams.get('token')), stop };
  } catch (e) {
    await stop();
    throw e;
  }
}
