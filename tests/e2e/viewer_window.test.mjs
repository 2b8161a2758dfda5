// The viewer window (`view --url`) under a virtual X server: its title and
// size, the blank-page reload, the session poll, links that leave the page,
// the page's minimize/restore messages, downloads, and the exit code when
// the window is closed. A small local server stands in for the web server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, makeSandbox, recordLog, stopChild, stopGroup, WAIT_MS, until } from '../lib/index.mjs';
import { have, startXvfb, webviewLibrariesPresent, x11 } from '../lib/x11.mjs';

const TITLE = 'MCP AI Tovik v2.0.30';

const missing = [
  !existsSync(BIN) && `the binary ${BIN}`,
  !have('Xvfb') && 'Xvfb (Debian package xvfb)',
  !have('xwininfo') && 'xwininfo (x11-utils)',
  !webviewLibrariesPresent() && 'libwebkit2gtk-4.1-0',
].filter(Boolean);
// A window manager makes minimising and closing mean something; xdotool
// clicks the links.
const haveWm = have('openbox') && have('wmctrl');
const haveXdotool = have('xdotool');

// The page: two large links, a poll for the commands the test wants it to
// post, and reports back to the server.
function page(port) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>viewer test</title>
<style>body{margin:0;background:#1e1e1e;color:#eee;font:16px sans-serif}
a{display:block;width:400px;height:120px;line-height:120px;text-align:center;background:#335;color:#fff}</style></head>
<body><a id="ext" href="http://external.example.test/path?q=1">external</a>
<a id="nw" target="_blank" href="http://127.0.0.1:${port}/inside-new">new window</a>
<script>
function report(what) { fetch('/report?' + encodeURIComponent(what)).catch(function () {}); }
report('loaded ipc=' + typeof window.ipc + ' post=' + typeof (window.ipc && window.ipc.postMessage));
document.addEventListener('visibilitychange', function () { report('visibility ' + document.visibilityState); });
function download() {
  var blob = new Blob(['{"saved":true}'], { type: 'application/json' });
  var a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = 'viewer-test.json';
  document.body.appendChild(a);
  a.click();
  a.remove();
}
setInterval(function () {
  fetch('/cmd').then(function (r) { return r.text(); }).then(function (cmd) {
    if (!cmd) return;
    if (cmd === 'download') download();
    else window.ipc.postMessage(cmd);
  }).catch(function () {});
}, 100);
</script></body></html>`;
}

function startPageServer() {
  const state = { rootLoads: 0, reports: [], commands: [], session: { has_session: false }, paths: [] };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    state.paths.push(url.pathname);
    if (url.pathname === '/') {
      state.rootLoads += 1;
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      // The first load comes up blank; the window reloads it.
      res.end(state.rootLoads === 1 ? '<!doctype html><html><body>  </body></html>' : page(server.address().port));
    } else if (url.pathname === '/api/current-session') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(state.session));
    } else if (url.pathname === '/cmd') {
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Cache-Control': 'no-store' });
      res.end(state.commands.shift() || '');
    } else if (url.pathname === '/report') {
      state.reports.push(decodeURIComponent(url.search.slice(1)));
      res.writeHead(204);
      res.end();
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state })));
}

// No limit of its own on the whole: each wait below gives up after WAIT_MS,
// and a loaded machine may take minutes for all of them together.
test('viewer window', { skip: missing.length ? `missing: ${missing.join(', ')}` : false }, async (t) => {
  const sandbox = makeSandbox();
  const xvfb = await startXvfb();
  const { server, state } = await startPageServer();
  const port = server.address().port;
  const base = `http://127.0.0.1:${port}`;
  const display = xvfb.display;
  let wm;
  if (haveWm) {
    wm = spawn('openbox', [], { env: { ...process.env, DISPLAY: display, HOME: sandbox.home }, stdio: 'ignore' });
    // The window manager has taken over the screen once it answers.
    await until(() => x11(display, 'wmctrl', ['-m']).ok, 'the window manager', { interval: 100 });
  }

  const env = { ...sandbox.env, DISPLAY: display, XDG_DOWNLOAD_DIR: join(sandbox.home, 'Downloads') };
  // In a process group of its own, so that its web-view helper processes
  // can be waited for as well before the sandbox goes.
  const viewer = spawn(BIN, ['view', '--url', base], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let stdout = '';
  let stderr = '';
  viewer.stdout.on('data', (d) => (stdout += d));
  viewer.stderr.setEncoding('utf8');
  viewer.stderr.on('data', (d) => (stderr += d));
  recordLog('stderr of the viewer', () => stderr);
  recordLog('requests to the page server', () => state.paths.join(' ') + '\nreports: ' + state.reports.join(' | '));
  const exited = new Promise((res) => viewer.on('exit', (code, signal) => res({ code, signal })));
  const opened = () => (existsSync(sandbox.openedFile) ? readFileSync(sandbox.openedFile, 'utf8') : '');
  const info = () => x11(display, 'xwininfo', ['-name', TITLE]);
  const mapState = () => (/Map State: (\w+)/.exec(info().out) || [])[1];
  const lines = (prefix) => stderr.split('\n').filter((l) => l.startsWith(prefix));

  try {
    await t.test('opens a 1024x720 window with the title', async () => {
      const out = await until(() => (info().ok ? info().out : ''), 'the window', { interval: 100 });
      assert.match(out, /Width: 1024\b/);
      assert.match(out, /Height: 720\b/);
    });

    await t.test('reloads a page that comes up blank, and gives it window.ipc', async () => {
      await until(() => state.reports.some((r) => r.startsWith('loaded')), 'the reloaded page', { interval: 100 });
      assert.equal(state.rootLoads, 2);
      assert.ok(state.reports.includes('loaded ipc=object post=function'), state.reports.join('\n'));
    });

    await t.test('the session poll asks about the current session and restores once per session', async () => {
      state.session = { has_session: true, session_id: 'A', feedback_completed: false };
      await until(() => lines('[BG-POLL]').length === 1, 'the poll line', { interval: 100 });
      // Three more polls see the same session: no second restore.
      const polls = () => state.paths.filter((p) => p === '/api/current-session').length;
      const seen = polls();
      await until(() => polls() >= seen + 3, 'three more polls', { interval: 100 });
      assert.equal(lines('[BG-POLL]').length, 1);
    });

    await t.test('unknown page messages are printed', async () => {
      state.commands.push('Restore');
      await until(() => lines('[IPC]').length === 1, 'the IPC line', { interval: 100 });
      assert.deepEqual(lines('[IPC]'), ['[IPC] 未知消息: Restore']);
    });

    await t.test('links to other addresses and new windows go to the browser', { skip: !haveXdotool && 'no xdotool' }, async () => {
      const id = x11(display, 'xdotool', ['search', '--name', `^${TITLE}$`]).out.trim().split('\n')[0];
      assert.ok(id, 'window id');
      x11(display, 'xdotool', ['mousemove', '--window', id, '200', '60', 'click', '1']);
      await until(() => opened().includes('http://external.example.test/path?q=1'), 'the external link in the browser', { interval: 100 });
      x11(display, 'xdotool', ['mousemove', '--window', id, '200', '180', 'click', '1']);
      await until(() => opened().includes(`${base}/inside-new`), 'the new window in the browser', { interval: 100 });
      assert.deepEqual(opened().trim().split('\n'), ['http://external.example.test/path?q=1', `${base}/inside-new`]);
      await until(() => lines('[DESKTOP]').length === 2, 'the two lines', { interval: 100 });
      assert.deepEqual(lines('[DESKTOP]'), [

        '[DESKTOP] 在默认浏览器中打开外部链接（navigation）: http://external.example.test/path?q=1',
        `[DESKTOP] 在默认浏览器中打开外部链接（new_window）: ${base}/inside-new`,
      ]);
      // The window stayed on its page: it still polls, with no new load.
      const cmds = () => state.paths.filter((p) => p === '/cmd').length;
      const polls = cmds();
      await until(() => cmds() > polls + 2, 'the page polling on', { interval: 100 });
      assert.equal(state.rootLoads, 2);
      assert.ok(!state.paths.includes('/inside-new'));
    });

    await t.test('the page minimises the window; restore and a new session bring it back', { skip: !haveWm && 'no window manager' }, async () => {
      assert.equal(mapState(), 'IsViewable');
      state.commands.push('minimize');
      await until(() => mapState() === 'IsUnMapped', 'the window minimised', { interval: 100 });
      state.commands.push('restore');
      await until(() => mapState() === 'IsViewable', 'the window restored', { interval: 100 });
      state.commands.push('minimize');
      await until(() => mapState() === 'IsUnMapped', 'the window minimised again', { interval: 100 });
      state.session = { has_session: true, session_id: 'B', feedback_completed: false };
      await until(() => mapState() === 'IsViewable', 'the poll restoring the window', { interval: 100 });
      // The line may still sit in the pipe while the window is already back.
      await until(() => lines('[BG-POLL]').length >= 2, 'the poll line', { interval: 100 });
      assert.equal(lines('[BG-POLL]').length, 2);
      const active = x11(display, 'xdotool', ['getactivewindow', 'getwindowname']);
      if (active.ok) assert.equal(active.out.trim(), TITLE);
    });

    await t.test('a download the page starts is saved in the Downloads folder', async () => {
      state.commands.push('download');
      const file = join(sandbox.home, 'Downloads', 'viewer-test.json');
      await until(() => existsSync(file) && readFileSync(file, 'utf8') === '{"saved":true}', 'the saved file', { interval: 100 });
      assert.equal(state.rootLoads, 2);
    });

    await t.test('closing the window ends the process with exit code 0', { skip: !haveWm && 'no window manager' }, async () => {
      x11(display, 'wmctrl', ['-c', TITLE]);
      assert.deepEqual(await exited, { code: 0, signal: null }, stderr);
    });

    await t.test('wrote nothing on standard output and only tagged lines on standard error', () => {
      assert.equal(stdout, '');
      // GLib and WebKit may add their own warnings; ours are all tagged.
      for (const l of stderr.split('\n').filter((l) => l.startsWith('['))) {
        assert.match(l, /^\[(DESKTOP|IPC|BG-POLL|ERROR|INFO)\] /);
      }
      assert.ok(!stderr.includes('[ERROR]'), stderr);
    });
  } finally {
    // Everything that may write into the sandbox has ended first.
    await stopGroup(viewer);
    if (wm) await stopChild(wm);
    await xvfb.stop();
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
    sandbox.cleanup();
  }
});

test('without a display the window cannot be made', { skip: !existsSync(BIN) && 'no binary' }, async () => {
  const sandbox = makeSandbox();
  try {
    const env = { ...sandbox.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const r = spawnSync(BIN, ['view', '--url', 'http://127.0.0.1:9/'], { env, encoding: 'utf8', timeout: WAIT_MS });
    assert.equal(r.status, 101);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, '[ERROR] 无法创建窗口: 无法连接到显示服务器\n');
  } finally {
    sandbox.cleanup();
  }
});
