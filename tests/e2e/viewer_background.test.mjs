// The viewer window before its page paints, under a virtual X server: from
// the first frame the window shows after it maps until the page's first
// paint, every pixel is the page's own dark background (30,30,30), so the
// dark page never comes up behind a light flash. The test's page server
// holds the page back until the test lets it go, so the frames before the
// paint are there to be looked at however fast the machine is.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { BIN, makeSandbox, recordLog, stopGroup, until } from '../lib/index.mjs';
import { have, startXvfb, webviewLibrariesPresent, x11 } from '../lib/x11.mjs';

const TITLE = 'MCP AI Tovik v2.0.30';
const DARK = [30, 30, 30];
const PAGE = [0, 120, 0];

const missing = [
  !existsSync(BIN) && `the binary ${BIN}`,
  !have('Xvfb') && 'Xvfb (Debian package xvfb)',
  !have('xwininfo') && 'xwininfo (x11-utils)',
  !have('import') && 'import (imagemagick)',
  !webviewLibrariesPresent() && 'libwebkit2gtk-4.1-0',
].filter(Boolean);

// A page server whose page waits until `release()`.
function startHeldPageServer() {
  let release;
  const released = new Promise((r) => (release = r));
  const state = { asked: false };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/') {
      state.asked = true;
      await released;
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><html><head><style>html,body{margin:0;height:100%;background:rgb(${PAGE.join(',')})}</style></head>` +
        '<body><p>the page</p></body></html>');
    } else if (url.pathname === '/api/current-session') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"has_session":false}');
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, release })));
}

/** The window's pixels now, as counts per colour "r,g,b". */
function frame(display, id) {
  const r = spawnSync('import', ['-window', id, '-depth', '8', 'rgb:-'], { env: { ...process.env, DISPLAY: display }, maxBuffer: 64 << 20 });
  if (r.status !== 0 || !r.stdout || r.stdout.length < 3) return null;
  const counts = new Map();
  const px = r.stdout;
  for (let i = 0; i + 2 < px.length; i += 3) {
    const key = `${px[i]},${px[i + 1]},${px[i + 2]}`;
    counts.set(key, (counts.get(key) || 0) + 1);
  }
  return counts;
}

const describeFrame = (counts) => [...counts].sort((a, b) => b[1] - a[1]).slice(0, 4).map(([c, n]) => `${c}×${n}`).join(' ');

test('the viewer window is the page background from its first frame to the page paint', { skip: missing.length ? `missing: ${missing.join(', ')}` : false }, async () => {
  const sandbox = makeSandbox();
  const xvfb = await startXvfb();
  const { server, state, release } = await startHeldPageServer();
  const base = `http://127.0.0.1:${server.address().port}`;
  const { display } = xvfb;
  const viewer = spawn(BIN, ['view', '--url', base], { env: { ...sandbox.env, DISPLAY: display }, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  let stderr = '';
  viewer.stderr.setEncoding('utf8');
  viewer.stderr.on('data', (d) => (stderr += d));
  recordLog('stderr of the viewer', () => stderr);
  const frames = [];
  try {
    // The window as soon as it is mapped.
    const id = await until(() => {
      const info = x11(display, 'xwininfo', ['-name', TITLE]);
      return info.ok && /Map State: IsViewable/.test(info.out) ? /Window id: (0x[0-9a-f]+)/.exec(info.out)[1] : null;
    }, 'the window mapped', { interval: 100 });
    // Frames while the page is held: before and after the web view asked for it.
    let afterAsked = 0;
    await until(() => {
      const counts = frame(display, id);
      if (counts) frames.push(counts);
      if (state.asked) afterAsked += 1;
      return afterAsked >= 5;
    }, 'the web view asking for the page', { interval: 100 });
    release();
    const painted = await until(() => {
      const counts = frame(display, id);
      if (!counts) return false;
      if (counts.has(PAGE.join(','))) return true;
      frames.push(counts);
      return false;
    }, 'the page painted', { interval: 100 });
    assert.ok(painted);
    const light = frames.filter((counts) => counts.size !== 1 || !counts.has(DARK.join(',')));
    assert.deepEqual(light.map(describeFrame), [], `${light.length} of ${frames.length} frames before the paint were not all ${DARK}`);
  } finally {
    release();
    await stopGroup(viewer);
    await xvfb.stop();
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
    sandbox.cleanup();
  }
});
