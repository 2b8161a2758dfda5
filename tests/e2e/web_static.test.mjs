// The real binary's web server: embedded files, compression, request
// checks. Started through `test --web`, which serves for a fixed time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import zlib from 'node:zlib';
import { createHash } from 'node:crypto';
import { readFileSync, existsSync } from 'node:fs';
import { makeSandbox, freePort, startRaw, tokenHeaders } from '../lib/index.mjs';

let sandbox;
let proc;
let base; // http://127.0.0.1:PORT, or undefined when the mode serves nothing

// One raw request: status, headers and the undecoded body bytes.
function request(path, { method = 'GET', headers = {}, body } = {}) {
  const url = new URL(path, base);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: url.hostname, port: url.port, path: url.pathname + url.search, method, headers: { ...tokenHeaders(url.port), ...headers }, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

before(async () => {
  sandbox = makeSandbox();
  const port = await freePort();
  // It serves until the tests end it: no lifetime a slow machine could outrun.
  proc = startRaw(['test', '--web', '--timeout', '86400'], { ...sandbox.env, MCP_WEB_PORT: String(port) });
  for (;;) {
    let line;
    try {
      line = await proc.next();
    } catch (e) {
      if (proc.child.exitCode !== null || proc.child.signalCode !== null) return; // the mode ended without serving
      throw e;
    }
    const m = /^Web UI 已启动: (http:\/\/\S+)$/.exec(line);
    if (m) {
      // The address to open carries the token; requests below send it in
      // its header.
      const address = new URL(m[1]);
      assert.match(address.search, /^\?token=[0-9a-f]{32}$/);
      base = address.origin;
      return;
    }
  }
});

after(async () => {
  await proc?.stop();
  sandbox?.cleanup();
});

function needServer(t) {
  if (!base) {
    t.skip('`test --web` serves nothing in this build');
    return false;
  }
  return true;
}

test('the address names the port actually bound', (t) => {
  if (!needServer(t)) return;
  assert.match(base, /^http:\/\/127\.0\.0\.1:\d+$/);
});

test('embedded files come back byte for byte with their types', async (t) => {
  if (!needServer(t)) return;
  for (const [path, type] of [
    ['css/styles.css', 'text/css'],
    ['icon.svg', 'image/svg+xml'],
    ['icon-192.png', 'image/png'],
    ['favicon.ico', 'image/x-icon'],
    ['js/i18n.js', 'text/javascript'],
  ]) {
    const file = `static/${path}`;
    if (!existsSync(file)) continue;
    const r = await request(`/static/${path}`);
    assert.equal(r.status, 200, path);
    assert.equal(r.headers['content-type'], type, path);
    assert.deepEqual(r.body, readFileSync(file), path);
  }
  if (existsSync('static/favicon.ico')) {
    const r = await request('/favicon.ico');
    assert.deepEqual(r.body, readFileSync('static/favicon.ico'));
  }
  const vendor = await request('/static/js/vendor/marked.min.js');
  assert.equal(vendor.status, 200);
  assert.deepEqual(vendor.body, readFileSync('node_modules/marked/marked.min.js'));
});

test('each encoding decodes back to the file', async (t) => {
  if (!needServer(t)) return;
  const original = readFileSync('node_modules/marked/marked.min.js');
  const decoders = { gzip: zlib.gunzipSync, deflate: zlib.inflateSync, br: zlib.brotliDecompressSync };
  for (const [enc, decode] of Object.entries(decoders)) {
    const r = await request('/static/js/vendor/marked.min.js', { headers: { 'accept-encoding': enc } });
    assert.equal(r.headers['content-encoding'], enc);
    assert.ok(r.body.length < original.length / 2, enc);
    assert.deepEqual(decode(r.body), original, enc);
  }
  const zstd = await request('/static/js/vendor/marked.min.js', { headers: { 'accept-encoding': 'zstd' } });
  assert.equal(zstd.headers['content-encoding'], 'zstd');
  assert.deepEqual(zstd.body.subarray(0, 4), Buffer.from([0x28, 0xb5, 0x2f, 0xfd])); // zstd frame magic
  const png = await request('/static/icon-192.png', { headers: { 'accept-encoding': 'gzip' } });
  assert.equal(png.headers['content-encoding'], undefined);
});

test('the page names its files by content; a stamped address may be kept for good', async (t) => {
  if (!needServer(t)) return;
  const page = await request('/');
  assert.equal(page.status, 200);
  const refs = [...page.body.toString('utf8').matchAll(/(?:src|href)="(\/static\/[^"]+)"/g)].map((m) => m[1]);
  const stamped = refs.filter((ref) => /\?v=[0-9a-f]{12}$/.test(ref));
  // Every embedded file the page names carries its stamp; none is typed by hand.
  assert.ok(stamped.length >= 8, refs.join('\n'));
  for (const ref of refs) {
    const r = await request(ref.split('?')[0]);
    if (r.status === 200) assert.ok(stamped.includes(ref), `${ref} has no content stamp`);
  }
  for (const ref of stamped) {
    const [path, query] = ref.split('?');
    const kept = await request(ref, { headers: { 'accept-encoding': 'gzip, br' } });
    assert.equal(kept.status, 200, ref);
    assert.equal(kept.headers['cache-control'], 'public, max-age=31536000, immutable', ref);
    const plain = await request(ref);
    assert.equal(createHash('sha256').update(plain.body).digest('hex').slice(0, 12), query.slice(2), `${ref}: the stamp is the content's`);
    // The same file under no stamp or another one is asked again on each load.
    for (const other of [path, `${path}?v=000000000000`, `${path}?v=2025010510`]) {
      const r = await request(other);
      assert.equal(r.status, 200, other);
      assert.equal(r.headers['cache-control'], undefined, other);
      assert.deepEqual(r.body, plain.body, other);
    }
  }
  // The reply kept for a stamped address does not leak into the plain one's, nor back.
  const [first] = stamped;
  for (const [ref, want] of [[first, 'public, max-age=31536000, immutable'], [first.split('?')[0], undefined], [first, 'public, max-age=31536000, immutable']]) {
    assert.equal((await request(ref)).headers['cache-control'], want, ref);
  }
});

test('unknown paths, wrong methods and foreign requests', async (t) => {
  if (!needServer(t)) return;
  const port = new URL(base).port;
  const cases = [
    ['GET', '/health', {}, 404],
    ['GET', '/static/CSS/styles.css', {}, 404],
    ['POST', '/api/register-tab', {}, 404],
    ['GET', '/api/submit-feedback', {}, 405],
    ['GET', '/static/css/styles.css', { host: `rebound.example:${port}` }, 403],
    ['POST', '/api/submit-feedback', { origin: 'http://evil.example', 'content-type': 'application/json' }, 403],
    ['POST', '/api/submit-feedback', { 'content-type': 'text/plain' }, 415],
    ['POST', '/api/submit-feedback', { 'content-type': 'application/json' }, 400],
  ];
  for (const [method, path, headers, status] of cases) {
    const r = await request(path, { method, headers, body: method === 'POST' ? '{nope' : undefined });
    assert.equal(r.status, status, `${method} ${path} ${JSON.stringify(headers)}`);
    if (status === 404 || status === 403) assert.equal(r.body.length, 0);
    assert.equal(r.headers['access-control-allow-origin'], undefined);
  }
  const none = await request('/api/submit-feedback', {
    method: 'POST',
    headers: { 'content-type': 'application/json', origin: base },
    body: '{"feedback":"x"}',
  });
  assert.equal(none.status, 200);
  assert.deepEqual(JSON.parse(none.body), { delivered: false, error: 'No active session', reason: 'no_request', session_id: null, success: false });
});
