// Hostile and unusual input through the real binary: the access token on
// every route, across restarts, for another user, on no command line and
// not in what a browser sends by itself; refusals on the headers; the
// parser's limits; two Host headers.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { join } from 'node:path';
import { freePort, makeSandbox, rawFetch, startRaw, tokenFor, rawWs, pageSocket, until } from '../lib/index.mjs';
import { startWeb, procStatus, MiB } from '../lib/hostile.mjs';
import { skip as noChromium, launchBrowser, openPage } from '../lib/page.mjs';


describe('access token', () => {
  test('every route and /ws refuse a request without the token; it rides on each request, never on a cookie', async () => {
    const s = await startWeb();
    try {
      const token = tokenFor(s.port);
      assert.match(token, /^[0-9a-f]{32}$/);
      // The page the launcher opened, through a private file, and the address printed on stderr.
      assert.deepEqual(s.box.opened(), [`${s.base}/?token=${token}`]);
      const [opener] = s.box.openerArgs();
      assert.equal(opener, join(s.box.runtime, 'mcp-ai-tovik', `open-${s.port}.html`));
      assert.equal(statSync(opener).mode & 0o777, 0o600);
      // (The line may still be in the pipe when the page is shown.)
      await until(() => s.proc.stderr.includes(`[WEB] 页面地址: ${s.base}/?token=${token}`), 'the address on stderr');
      const file = join(s.box.runtime, 'mcp-ai-tovik', `web-${s.port}.token`);
      assert.equal(statSync(file).mode & 0o777, 0o600);
      assert.equal(statSync(join(s.box.runtime, 'mcp-ai-tovik')).mode & 0o777, 0o700);

      // The embedded files are the program's own, the same for everyone: no token.
      const open = new Set(['/static/js/app.js', '/favicon.ico']);
      const routes = [
        ['GET', '/'], ['GET', '/api/current-session'], ['GET', '/api/session-status'], ['GET', '/api/all-sessions'],
        ['GET', '/api/summary-history'], ['GET', '/api/load-settings'], ['GET', '/api/load-session-history'],
        ['GET', '/api/log-level'], ['GET', '/api/version'], ['GET', '/api/translations'], ['GET', '/static/js/app.js'],
        ['GET', '/favicon.ico'], ['GET', '/nothing-here'], ['POST', '/api/save-settings'], ['POST', '/api/save-session-history'],
        ['POST', '/api/log-level'], ['POST', '/api/submit-feedback'], ['POST', '/api/restart'],
      ];
      const ok = (path) => (path === '/nothing-here' ? 404 : 200);
      for (const [method, path] of routes) {
        const none = open.has(path) ? ok(path) : 403;
        for (const [what, { headers = {}, query = '' }, want] of [
          ['nothing', {}, none],
          ['a wrong token', { headers: { 'X-Tovik-Token': '0'.repeat(32) } }, none],
          ['a wrong ?token=', { query: `?token=${'0'.repeat(32)}` }, none],
          // What a browser keeps and sends by itself opens nothing.
          ['the token in a cookie', { headers: { cookie: `tovik_token_${s.port}=${token}; tovik_token=${token}` } }, none],
          // (With the token, the answer below is the submit; a restart would end the server.)
          ...(path === '/api/submit-feedback' || path === '/api/restart'
            ? []
            : [
                ['the header', { headers: { 'X-Tovik-Token': token } }, ok(path)],
                ['?token=', { query: `?lang=en&token=${token}` }, ok(path)],
              ]),
        ]) {
          const init = { method, headers: { ...headers, 'Content-Type': 'application/json' }, redirect: 'manual' };
          if (method === 'POST') init.body = path === '/api/submit-feedback' ? '{"images":[]}' : '{}';
          const r = await rawFetch(s.base + path + query, init);
          assert.equal(r.status, want, `${method} ${path}: ${what}`);
          assert.equal(r.headers.get('set-cookie')?.includes(token) ?? false, false, `${method} ${path}: ${what}`);
          const body = await r.text();
          if (want === 403) {
            assert.match(body, /此地址缺少访问密钥/);
            assert.match(body, /This address lacks its key/, 'Chinese, then English where the request names no language');
            assert.equal(body.includes(token), false, 'the page names no secret');
          }
        }
      }
      for (const [headers, want] of [[{}, 403], [{ Cookie: `tovik_token_${s.port}=${token}` }, 403], [{ 'X-Tovik-Token': token }, 101]]) {
        const { sock, status } = await rawWs(s.port, headers);
        assert.equal(status, want, JSON.stringify(headers));
        sock.destroy();
      }
      const viaQuery = await new Promise((resolve) => {
        const ws = new WebSocket(`ws://127.0.0.1:${s.port}/ws`); // the patched client adds ?token=
        ws.onopen = () => {
          ws.close();
          resolve(true);
        };
        ws.onerror = () => resolve(false);
      });
      assert.equal(viaQuery, true);
      assert.equal((await s.answer('with the token')).result.content[0].text.includes('with the token'), true);
    } finally {
      await s.close({ keepBox: true });
    }
    for (const name of [`web-${s.port}.token`, `open-${s.port}.html`])
      assert.equal(existsSync(join(s.box.runtime, 'mcp-ai-tovik', name)), false, `${name} removed at exit`);
    s.box.cleanup();
  });

  test('the token dies with its server: the old address gets the page that says how to open it again', async () => {
    const box = makeSandbox();
    const port = await freePort();
    try {
      const first = await startWeb({ box, port });
      const oldToken = tokenFor(port);
      await first.answer();
      await first.close({ keepBox: true });
      const s = await startWeb({ box, port });
      try {
        assert.notEqual(tokenFor(port), oldToken);
        for (const [lang, text] of [['en', /This address lacks its key/], ['zh-TW', /此位址缺少存取金鑰/], ['zh-CN', /此地址缺少访问密钥/]]) {
          const r = await rawFetch(`${s.base}/?lang=${lang}&token=${oldToken}`, { redirect: 'manual' });
          assert.equal(r.status, 403);
          assert.match(r.headers.get('content-type'), /^text\/html/);
          const body = await r.text();
          assert.match(body, text);
          assert.equal(body.includes(oldToken), false);
        }
        const r = await rawFetch(`${s.base}/`, { headers: { 'Accept-Language': 'en-GB,en;q=0.9' } });
        assert.match(await r.text(), /^<!DOCTYPE html>\n<html lang="en">/);
        await s.answer();
      } finally {
        await s.close({ keepBox: true });
      }
    } finally {
      box.cleanup();
    }
  });

  test('another user cannot read the token or drive the server', { skip: process.getuid?.() !== 0 && 'needs root to switch users' }, async () => {
    const s = await startWeb();
    try {
      const dir = join(s.box.runtime, 'mcp-ai-tovik');
      const token = tokenFor(s.port);
      const script = `
        const fs = require('node:fs');
        const out = {};
        for (const name of ['web-${s.port}.token', 'open-${s.port}.html']) {
          try { fs.readFileSync(${JSON.stringify(dir)} + '/' + name); out[name] = 'read'; } catch (e) { out[name] = e.code; }
        }
        (async () => {
          const base = ${JSON.stringify(s.base)};
          // What a browser would have sent by itself to another port: the old cookie.
          const headers = { 'Content-Type': 'application/json', Cookie: 'tovik_token_${s.port}=${token}' };
          const post = (p, b) => fetch(base + p, { method: 'POST', headers, body: b }).then((r) => r.status);
          out.page = (await fetch(base + '/', { headers })).status;
          out.session = (await fetch(base + '/api/current-session', { headers })).status;
          out.submit = await post('/api/submit-feedback', '{"feedback":"injected"}');
          out.restart = await post('/api/restart', '{}');
          out.ws = await new Promise((res) => {
            const ws = new WebSocket(base.replace('http', 'ws') + '/ws');
            ws.onopen = () => res('open');
            ws.onerror = () => res('refused');
          });
          console.log(JSON.stringify(out));
        })();`;
      const r = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '--experimental-websocket', '--no-warnings', '-e', script], { encoding: 'utf8', cwd: '/' });
      assert.equal(r.status, 0, r.stderr);
      assert.deepEqual(JSON.parse(r.stdout), {
        [`web-${s.port}.token`]: 'EACCES',
        [`open-${s.port}.html`]: 'EACCES',
        page: 403,
        session: 403,
        submit: 403,
        restart: 403,
        ws: 'refused',
      });
      // The pending call was not answered by that user.
      const current = await (await fetch(s.base + '/api/current-session')).json();
      assert.equal(current.feedback_completed, false);
      await s.answer('mine');
    } finally {
      await s.close();
    }
  });

  test('the browser is opened with the token on no command line', async () => {
    // An opener that stays until the test has looked at every process's
    // command line (it goes when the file `release` appears).
    const box = makeSandbox();
    const started = join(box.root, 'opener-started');
    const release = join(box.root, 'release');
    const bin = join(box.root, 'slow-bin');
    mkdirSync(bin);
    writeFileSync(
      join(bin, 'xdg-open'),
      `#!/bin/sh\nprintf '%s\\n' "$1" > '${started}.part' && mv '${started}.part' '${started}'\nwhile [ ! -e '${release}' ]; do sleep 0.05; done\n`,
    );
    chmodSync(join(bin, 'xdg-open'), 0o755);
    const port = await freePort();
    const proc = startRaw(['server'], { ...box.env, PATH: `${bin}:${box.env.PATH}`, MCP_WEB_PORT: String(port) });
    try {
      proc.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } } }));
      await proc.next();
      proc.send(JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'tovik_back', arguments: { project_directory: box.root, summary: 'opener' } } }));
      await until(() => existsSync(started), 'the opener running');
      const token = tokenFor(port);
      const seen = [];
      for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
        let args = '';
        try {
          args = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
        } catch {
          continue;
        }
        if (args.includes(token)) seen.push(`${pid}: ${args.replaceAll('\0', ' ')}`);
      }
      assert.deepEqual(seen, [], 'no command line holds the token');
      const opener = readFileSync(started, 'utf8').trim();
      assert.equal(opener, join(box.runtime, 'mcp-ai-tovik', `open-${port}.html`));
      assert.match(readFileSync(opener, 'utf8'), new RegExp(`content="0;url=http://127\\.0\\.0\\.1:${port}/\\?token=${token}"`));
      writeFileSync(release, '');
      const r = await fetch(`http://127.0.0.1:${port}/api/submit-feedback`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"feedback":"ok"}' });
      assert.equal(r.status, 200);
      assert.equal(JSON.parse(await proc.next(20000)).id, 2);
    } finally {
      writeFileSync(release, '');
      proc.end();
      await proc.exited;
      box.cleanup();
    }
  });

  test('the history and the settings are the user\'s alone: 0600 in a 0700 folder, older open ones tightened at their next save', async () => {
    const box = makeSandbox();
    const dir = join(box.env.XDG_CONFIG_HOME, 'mcp-ai-tovik');
    // As an older version left them: readable by everyone.
    mkdirSync(dir, { mode: 0o755 });
    chmodSync(dir, 0o755);
    writeFileSync(join(dir, 'session_history.json'), '{"sessions":[]}', { mode: 0o644 });
    chmodSync(join(dir, 'session_history.json'), 0o644);
    const s = await startWeb({ box });
    try {
      const post = (path, body) =>
        fetch(s.base + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).then((r) => r.json());
      assert.equal((await post('/api/save-session-history', { sessions: [{ id: 'a', feedback: 'my answer' }] })).status, 'success');
      assert.equal((await post('/api/save-settings', { layoutMode: 'combined-vertical' })).status, 'success');
      const modes = Object.fromEntries(
        ['.', 'session_history.json', 'ui_settings.json'].map((n) => [n, (statSync(join(dir, n)).mode & 0o777).toString(8)]),
      );
      assert.deepEqual(modes, { '.': '700', 'session_history.json': '600', 'ui_settings.json': '600' });
      assert.match(readFileSync(join(dir, 'session_history.json'), 'utf8'), /my answer/);
      if (process.getuid?.() === 0) {
        // Another account, with the home open to it, reads neither.
        for (const d of [box.root, join(box.root, 'home'), box.env.XDG_CONFIG_HOME]) chmodSync(d, 0o755);
        const r = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', 'cat', join(dir, 'session_history.json'), join(dir, 'ui_settings.json')], { encoding: 'utf8', cwd: '/' });
        assert.notEqual(r.status, 0);
        assert.equal(r.stdout, '');
        assert.match(r.stderr, /Permission denied/);
      }
      await s.answer();
    } finally {
      await s.close();
    }
  });

  test('a newline in a page command is refused like the listed patterns', async () => {
    const s = await startWeb();
    try {
      const p = pageSocket(s.port);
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

  test('in Chromium the page works from its address, and what the browser sends by itself to another port opens nothing here', { skip: noChromium }, async () => {
    const s = await startWeb();
    const browser = await launchBrowser();
    // A plain server of someone else's on another port of 127.0.0.1 that keeps what it is sent.
    const received = [];
    const plain = http.createServer((req, res) => {
      received.push({ url: req.url, headers: req.headers });
      res.setHeader('Content-Type', 'text/html');
      res.end('<!DOCTYPE html><title>elsewhere</title>');
    });
    await new Promise((r) => plain.listen(0, '127.0.0.1', r));
    try {
      const [address] = s.box.opened();
      // A cookie an older version left in the browser is told to go.
      const view = await openPage(browser, address, {
        setup: (context) => context.addCookies([{ name: `tovik_token_${s.port}`, value: tokenFor(s.port), url: s.base }]),
      });
      assert.equal(new URL(view.page.url()).searchParams.get('token'), tokenFor(s.port), 'the page keeps its address');
      await view.reload();
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      assert.deepEqual(await view.context.cookies(), [], 'the browser keeps nothing of ours');
      // The tab goes to the other server, as a page of another site could move it.
      await view.page.goto(`http://127.0.0.1:${plain.address().port}/elsewhere`);
      await until(() => received.length > 0, 'the visit to the other server');
      for (const { url, headers } of received) {
        const { host, connection, ...sent } = headers;
        const r = await rawFetch(`${s.base}${url}`, { headers: sent, redirect: 'manual' });
        assert.equal(r.status, 403, `${url} with ${JSON.stringify(sent)}`);
        const again = await rawFetch(`${s.base}/api/current-session`, { headers: sent });
        assert.equal(again.status, 403);
        assert.equal(JSON.stringify(headers).includes(tokenFor(s.port)), false, 'the token did not travel');
      }
      await view.close();
      await s.answer();
    } finally {
      plain.close();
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
        [{ Origin: 'http://evil.example', ...s.tokenHeaders() }, 403],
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

  test('a big body is read whole before the next request on its connection, and one cut short ends only its own', async () => {
    const s = await startWeb();
    try {
      const host = `127.0.0.1:${s.port}`;
      const head = (length) =>
        `POST /api/submit-feedback HTTP/1.1\r\nHost: ${host}\r\n${s.tokenLine()}Content-Type: application/json\r\nContent-Length: ${length}\r\n\r\n`;
      // Not JSON, 3 MiB of it, and a second request right behind it.
      const body = Buffer.concat([Buffer.alloc(3 * MiB, 0x20), Buffer.from('x')]);
      const replies = await new Promise((resolve, reject) => {
        const sock = net.connect(s.port, '127.0.0.1', () => {
          sock.write(head(body.length));
          sock.write(body);
          sock.write(`GET /api/version HTTP/1.1\r\nHost: ${host}\r\n${s.tokenLine()}Connection: close\r\n\r\n`);
        });
        let got = '';
        sock.on('data', (d) => (got += d));
        sock.on('error', reject);
        sock.on('close', () => resolve(got));
      });
      const statuses = [...replies.matchAll(/HTTP\/1\.1 (\d+) /g)].map((m) => Number(m[1]));
      assert.deepEqual(statuses, [400, 200]);
      assert.match(replies, /Failed to parse the request body as JSON/);
      // 2 MiB promised, 1 MiB sent, then the connection goes.
      await new Promise((resolve) => {
        const sock = net.connect(s.port, '127.0.0.1', () => {
          sock.write(head(2 * MiB));
          sock.end(Buffer.alloc(MiB, 0x20));
        });
        sock.on('error', () => {});
        sock.on('close', resolve);
        sock.resume();
      });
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
        const head = `GET /api/version HTTP/1.1\r\n${hosts.map((h) => `Host: ${h}\r\n`).join('')}${s.tokenLine()}Connection: close\r\n\r\n`;
        const reply = await raw(head);
        assert.match(reply, new RegExp(`^HTTP/1\\.1 ${status} `), hosts.join(' + '));
      }
      await s.answer();
    } finally {
      await s.close();
    }
  });
});
