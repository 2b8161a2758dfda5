// Hostile and unusual input through the real binary: the access token on
// every route, across restarts and for another user; refusals on the
// headers; two Host headers.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, statSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { join } from 'node:path';
import { freePort, makeSandbox, rawFetch, tokenFor, rawWs, pageSocket, until } from '../lib/index.mjs';
import { startWeb, browserSecret, procStatus, MiB } from '../lib/hostile.mjs';
import { skip as noChromium, launchBrowser, openPage } from '../lib/page.mjs';


describe('access token', () => {
  test('every route and /ws refuse a request without the token; the launcher\'s address sets the cookie', async () => {
    const s = await startWeb();
    try {
      const token = tokenFor(s.port);
      assert.match(token, /^[0-9a-f]{32}$/);
      // The address the launcher opened, and the one printed on stderr.
      assert.deepEqual(s.box && readFileSync(s.box.openedFile, 'utf8').trim(), `${s.base}/?token=${token}`);
      // (The line may still be in the pipe when the page is shown.)
      await until(() => s.proc.stderr.includes(`[WEB] 页面地址: ${s.base}/?token=${token}`), 'the address on stderr');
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

  test('the launcher\'s address works in Chromium: the token becomes an HttpOnly cookie', { skip: noChromium }, async () => {
    const s = await startWeb();
    const browser = await launchBrowser();
    try {
      const address = readFileSync(s.box.openedFile, 'utf8').trim();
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

  test('a big body is read whole before the next request on its connection, and one cut short ends only its own', async () => {
    const s = await startWeb();
    try {
      const host = `127.0.0.1:${s.port}`;
      const head = (length) =>
        `POST /api/submit-feedback HTTP/1.1\r\nHost: ${host}\r\nCookie: ${s.cookie()}\r\nContent-Type: application/json\r\nContent-Length: ${length}\r\n\r\n`;
      // Not JSON, 3 MiB of it, and a second request right behind it.
      const body = Buffer.concat([Buffer.alloc(3 * MiB, 0x20), Buffer.from('x')]);
      const replies = await new Promise((resolve, reject) => {
        const sock = net.connect(s.port, '127.0.0.1', () => {
          sock.write(head(body.length));
          sock.write(body);
          sock.write(`GET /api/version HTTP/1.1\r\nHost: ${host}\r\nCookie: ${s.cookie()}\r\nConnection: close\r\n\r\n`);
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
