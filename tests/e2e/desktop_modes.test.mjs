// The desktop side of the real program under a virtual X server: the
// launcher's viewer child in `server` mode, and `app` mode's recovery of
// running instances and its own server with the welcome session.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, constants, existsSync, mkdirSync, openSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { descriptors, leaks } from '../lib/descriptors.mjs';
import { BIN, ended, freePort, groupMembers, makeSandbox, startMcp, sleep, stopChild, stopGroup, until } from '../lib/index.mjs';
import { have, startXvfb, webviewLibrariesPresent } from '../lib/x11.mjs';

const TITLE = 'MCP AI Tovik v2.0.30';
const WINDOW_CLOSED =
  '⚠️ 应用窗口意外关闭\n\n桌面窗口进程已退出（可能因系统资源回收或崩溃）。\n请重新调用 tovik_back 工具继续交互。';

const skip = !(have('Xvfb') && have('openbox') && have('wmctrl') && webviewLibrariesPresent()) && 'needs Xvfb, openbox, wmctrl and WebKitGTK';

let xvfb;
let wm;
let display;

before(async () => {
  if (skip) return;
  xvfb = await startXvfb();
  display = xvfb.display;
  wm = spawn('openbox', [], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  // The window manager has taken over the screen once it answers.
  await until(() => spawnSync('wmctrl', ['-m'], { env: { ...process.env, DISPLAY: display } }).status === 0, 'the window manager');
});

after(async () => {
  await stopChild(wm);
  await xvfb?.stop();
});

// Processes running `BIN view --url URL` for this URL.
function viewers(url) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (args[1] === 'view' && args[2] === '--url' && args[3] === url) found.push(Number(pid));
    } catch {}
  }
  return found;
}

// Once the app has ended: its web view's helper processes (in the app's
// process group) may outlive it for a moment and still write into the
// sandbox.
async function appGroupEnded(app) {
  await until(() => groupMembers(app.child.pid).length === 0, 'the app\'s helpers to end');
}

const windows = (env) => spawnSync('wmctrl', ['-l'], { env, encoding: 'utf8' }).stdout || '';

test('server mode: one viewer window per request, and closing it ends a waiting call', { skip }, async () => {
  const s = await startMcp({ DISPLAY: display });
  try {
    const url = s.base;
    const first = s.call({ summary: 'first', timeout: 0 });
    await until(() => viewers(url).length === 1, 'the viewer child');
    // It leads a session of its own; its web-view helpers live in its group.
    const viewerGroup = viewers(url)[0];
    const xenv = { ...process.env, DISPLAY: display };
    await until(() => windows(xenv).includes(TITLE), 'the viewer window');
    assert.deepEqual(s.opened(), [], 'no browser while the viewer can start');
    // A second request reuses the running viewer.
    const second = s.call({ summary: 'second', timeout: 0 });
    await until(async () => JSON.parse((await s.get('/api/current-session')).text).summary === 'second', 'the new session');
    await sleep(1500);
    assert.equal(viewers(url).length, 1);
    // The user closes the window: the waiting call gets the closed-window text.
    spawnSync('wmctrl', ['-c', TITLE], { env: xenv });
    await until(() => viewers(url).length === 0, 'the viewer to end');
    // Its helper processes end after it; none may still write into the sandbox.
    await until(() => groupMembers(viewerGroup).length === 0, 'the viewer\'s helpers to end');
    // The launcher notices at its next five-second tick.
    const r = await second;
    assert.equal(r.content[0].text, '=== 用户反馈 ===\n' + WINDOW_CLOSED);
    assert.equal(await Promise.race([first.then(() => 'answered'), sleep(300).then(() => 'pending')]), 'pending');
  } finally {
    await s.close();
  }
});

// `app` in a sandbox under the virtual display; stderr collected.
function startApp(box, extra = {}) {
  // A group of its own, so that its helpers can be waited for.
  const child = spawn(BIN, ['app'], { env: { ...box.env, DISPLAY: display, ...extra }, cwd: box.root, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let err = '';
  let out = '';
  child.stderr.on('data', (d) => (err += d));
  child.stdout.on('data', (d) => (out += d));
  const exited = new Promise((res) => child.on('exit', (code) => res(code)));
  return { child, exited, err: () => err, out: () => out };
}

test('app mode finds a running server, wakes its agent and shows its page', { skip }, async () => {
  // The running instance: an MCP server on a port of the scanned range.
  const port = 8765 + 40 + Math.floor(Math.random() * 50);
  const s = await startMcp({ MCP_WEB_PORT: String(port) });
  const box = makeSandbox();
  let app;
  try {
    const waiting = s.call({ summary: 'waiting for you' });
    await s.shown(1);
    // The same user's session: the server's token file is where the app looks.
    app = startApp(box, { XDG_RUNTIME_DIR: s.box.env.XDG_RUNTIME_DIR });
    const r = await waiting;
    assert.equal(r.content[0].text, '=== 用户反馈 ===\n你好');
    const url = `http://127.0.0.1:${port}`;
    const err = app.err();
    assert.ok(err.includes(`[RECOVER] 发现已运行的 MCP AI Tovik 服务: ${url}\n`), err);
    assert.ok(err.includes("[RECOVER] 发现活跃会话，将在窗口连接后提交 '你好' 唤醒 Agent\n"));
    assert.match(err, /\[RECOVER\] 发现 \d+ 个已运行的 MCP Server，恢复窗口连接\n/);
    assert.ok(err.includes(`[RECOVER] 自动提交 '你好' 唤醒 Agent: ${url}\n`));
    const xenv = { ...process.env, DISPLAY: display };
    await until(() => windows(xenv).includes(TITLE), 'the app window');
    await until(async () => JSON.parse((await s.get('/api/current-session')).text).ws_connections === 1, 'the page to connect').catch((e) => {
      throw new Error(e.message + ' ' + (e.cause?.message ?? '') + '\nserver stderr: ' + s.stderr + '\napp stderr: ' + app.err());
    });
    spawnSync('wmctrl', ['-c', TITLE], { env: xenv });
    assert.equal(await app.exited, 0);
    await appGroupEnded(app);
    assert.equal(app.out(), '');
  } finally {
    await s.close();
    if (app) await stopGroup(app.child);
    box.cleanup();
  }
});

test('app mode without running servers serves its own page with the welcome session', { skip }, async () => {
  const box = makeSandbox();
  const port = await freePort();
  let app;
  try {
    app = startApp(box, { MCP_WEB_PORT: String(port) });
    const xenv = { ...process.env, DISPLAY: display };
    await until(() => windows(xenv).includes(TITLE), 'the app window');
    const cur = await (await fetch(`http://127.0.0.1:${port}/api/current-session`)).json();
    assert.equal(cur.summary, '🎉 欢迎使用 MCP AI Tovik！程序已成功启动。');
    assert.equal(cur.project_directory, '.');
    assert.equal(cur.standalone_mode, true);
    await until(async () => (await (await fetch(`http://127.0.0.1:${port}/api/current-session`)).json()).ws_connections === 1, 'the page to connect');
    // WebKit's helper processes hold none of the app's sockets: not its
    // listener (the port would stay taken after the app), not a connection.
    const helpers = groupMembers(app.child.pid).filter((pid) => pid !== app.child.pid);
    assert.ok(helpers.length > 0, 'WebKit runs helper processes');
    const own = descriptors(app.child.pid);
    for (const pid of helpers) {
      let held = [];
      try {
        held = leaks(own, descriptors(pid), { ownSockets: true }).filter((l) => l.includes('socket:'));
      } catch {} // ended meanwhile
      assert.deepEqual(held, [], `helper ${pid} (${readFileSync(`/proc/${pid}/comm`, 'utf8').trim()})`);
    }
    // The welcome page holds no agent's call: an answer there reaches
    // nobody, and the reply says so.
    const r = await fetch(`http://127.0.0.1:${port}/api/submit-feedback`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"feedback":"hi"}' });
    const reply = await r.json();
    assert.equal(reply.delivered, false);
    assert.equal(reply.reason, 'no_request');
    spawnSync('wmctrl', ['-c', TITLE], { env: xenv });
    assert.equal(await app.exited, 0);
    // The port is free as soon as the app has ended, helpers or not.
    await new Promise((resolve, reject) => {
      const probe = net.createServer().once('error', reject);
      probe.listen(port, '127.0.0.1', () => probe.close(resolve));
    });
    await appGroupEnded(app);
    assert.equal(app.out(), '');
  } finally {
    if (app) await stopGroup(app.child);
    box.cleanup();
  }
});

// The clean-up of old installations runs beside the window: a package
// manager that hangs, with a child of its own that would write into the
// profile later, ends with the app, whether its window is closed or the
// app is killed.
test('app mode: a hanging package manager of the clean-up and its child end with the app', { skip }, async () => {
  for (const end of ['window closed', 'kill -9']) {
    const box = makeSandbox();
    const port = await freePort();
    const tools = join(box.root, 'tools');
    const hold = join(box.root, 'hold');
    const late = join(box.home, 'late');
    const pidFile = join(box.root, 'child.pid');
    mkdirSync(tools);
    spawnSync('mkfifo', [hold]);
    // The sandbox says the clean-up is done: here it is not.
    rmSync(join(box.home, '.mcp-ai-tovik', '.python_cleanup_done'));
    // `uv tool list` leaves a child that waits, then writes into HOME, and
    // itself waits on the FIFO that nobody writes.
    writeFileSync(join(tools, 'uv'), `#!/bin/sh\ncase "$1 $2" in\n"tool list")\n  (read x < '${hold}'; echo late > '${late}') &\n` +
      `  echo $! > '${pidFile}.tmp' && mv '${pidFile}.tmp' '${pidFile}'\n  cat '${hold}' > /dev/null;;\nesac\nexit 2\n`);
    chmodSync(join(tools, 'uv'), 0o755);
    let app;
    try {
      app = startApp(box, { MCP_WEB_PORT: String(port), PATH: `${tools}:${box.env.PATH}` });
      const xenv = { ...process.env, DISPLAY: display };
      await until(() => windows(xenv).includes(TITLE) && existsSync(pidFile), 'the app window and the hanging uv');
      const child = Number(readFileSync(pidFile, 'utf8'));
      if (end === 'kill -9') {
        process.kill(app.child.pid, 'SIGKILL');
        await app.exited;
      } else {
        spawnSync('wmctrl', ['-c', TITLE], { env: xenv });
        assert.equal(await app.exited, 0);
      }
      await until(() => !existsSync(`/proc/${child}`) || ended(child), `${end}: the package manager's child to end`);
      // Nobody reads the FIFO any more: an open that does not wait finds no reader.
      assert.throws(() => openSync(hold, constants.O_WRONLY | constants.O_NONBLOCK), { code: 'ENXIO' }, end);
      assert.equal(existsSync(late), false, `${end}: nothing written into HOME`);
    } finally {
      if (app) await stopGroup(app.child);
      box.cleanup();
    }
  }
});
