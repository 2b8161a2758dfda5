// The update check against a local update service: the request, the strict
// reader of the answer, the "only newer" rule, failures, the transport rule
// (plain http only to this machine, https checked against a CA), and the
// periodic check of `server` mode with its leftover clean-up.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { existsSync } from 'node:fs';
import { connectMcp, freePort, makeSandbox, recordLog, tokenHeaders, until } from '../lib/index.mjs';
import { copyBinary, makeCA, routes, startService, startWebTest } from '../lib/update.mjs';

const ARCH = process.arch === 'arm64' ? 'arm64' : 'x64';
const QUERY = `/api/update/check?platform=linux&arch=${ARCH}&version=2.0.30`;
const NO_UPDATE = { current_version: '2.0.30', has_update: false, success: true };
const EMPTY_STATUS = { changelog: '', current_version: '2.0.30', file_size: 0, force_update: false, has_update: false, is_desktop: false };

let copy;
before(() => {
  copy = copyBinary();
});
after(() => copy.cleanup());

describe('update check answers', () => {
  let svc;
  let inst;
  before(async () => {
    svc = await startService();
    inst = await startWebTest(copy.exe, { MCP_UPDATE_SERVER: svc.base });
  });
  after(async () => {
    await inst.close();
    await svc.close();
  });

  test('the request: path, query and User-Agent, nothing else of ours', async () => {
    svc.json('/api/update/check', { has_update: false, latest_version: '2.0.30', current_version: '2.0.30' });
    assert.deepEqual((await inst.routes.recheck()).body, NO_UPDATE);
    const req = svc.checks().at(-1);
    assert.equal(req.url, QUERY);
    assert.equal(req.headers['user-agent'], `MCP-AI-Tovik/2.0.30 (linux/${ARCH})`);
    assert.equal(req.headers.host, `127.0.0.1:${svc.port}`);
  });

  test('the routes keep the request checks: no other site starts a download or a restart', async () => {
    // With this server's token each time: what refuses is the Host and Origin check.
    const send = (method, path, headers) =>
      new Promise((resolve, reject) => {
        const withToken = { ...headers, ...tokenHeaders(inst.port) };
        const req = http.request({ host: '127.0.0.1', port: inst.port, method, path, headers: withToken }, (res) => {
          res.resume();
          res.on('end', () => resolve(res.statusCode));
        });
        req.on('error', reject);
        req.end();
      });
    const own = `127.0.0.1:${inst.port}`;
    for (const path of ['/api/update-start', '/api/restart', '/api/update-recheck']) {
      assert.equal(await send('POST', path, { Host: own, Origin: 'http://evil.example' }), 403, path);
      assert.equal(await send('POST', path, { Host: `evil.example:${inst.port}` }), 403, path);
    }
    assert.equal(await send('GET', '/api/update-status', { Host: `rebind.example:${inst.port}` }), 403);
    assert.equal(await send('POST', '/api/update-start', { Host: own, Origin: `http://${own}` }), 200);
    assert.ok(inst.child.exitCode === null, 'no restart happened');
  });

  test('rejected and non-updating answers store nothing; newer ones are stored whole', async () => {
    const R = '检查失败: 解析版本检查响应失败: ';
    const body = (text, status = 200, type = 'application/json') => (req, res) => {
      res.statusCode = status;
      res.setHeader('Content-Type', type);
      res.end(text);
    };
    const j = (v) => body(JSON.stringify(v));
    const base = { has_update: true, latest_version: '2.0.31', current_version: '2.0.30' };
    // [what, answer, the recheck's reply: an object, or a pattern for its error]
    const refused = [
      ['has_update false', j({ has_update: false, latest_version: '2.0.30', current_version: '2.0.30' }), NO_UPDATE],
      ['has_update but the same version', j({ ...base, latest_version: '2.0.30' }), NO_UPDATE],
      ['has_update but an older version', j({ ...base, latest_version: 'v1.9' }), NO_UPDATE],
      ['has_update but no version number', j({ ...base, latest_version: 'latest' }), NO_UPDATE],
      ['has_update but a pre-release text', j({ ...base, latest_version: '2.0.31-beta' }), NO_UPDATE],
      ['has_update missing', j({ latest_version: '2.0.31', current_version: '2.0.30' }), /missing field `has_update`/],
      ['latest_version missing', j({ has_update: true, current_version: '2.0.30' }), /missing field `latest_version`/],
      ['current_version missing', j({ has_update: true, latest_version: '2.0.31' }), /missing field `current_version`/],
      ['latest_version null', j({ ...base, latest_version: null }), /invalid type: null, expected a string/],
      ['an optional key null', j({ ...base, download_url: null }), /invalid type: null, expected a string/],
      ['has_update as text', j({ ...base, has_update: 'true' }), /invalid type: string "true", expected a boolean/],
      ['a repeated key', body('{"has_update":false,"has_update":true,"latest_version":"2.0.31","current_version":"2.0.30"}'), /duplicate field `has_update`/],
      ['negative file_size', j({ ...base, file_size: -1 }), /invalid type: integer `-1`, expected u64/],
      ['fractional file_size', j({ ...base, file_size: 1.5 }), /expected u64/],
      ['file_size beyond 64 bits', body('{"has_update":true,"latest_version":"2.0.31","current_version":"2.0.30","file_size":18446744073709551616}'), /expected u64/],
      ['force_update as number', j({ ...base, force_update: 1 }), /expected a boolean/],
      ['an array of two', j([true, '2.0.31']), /invalid length 2/],
      ['an array of eleven', j([true, '2.0.31', '2.0.30', '', '', 0, '', '', false, '', 'extra']), /invalid length 11, expected fewer elements in array/],
      ['a text', j('update'), /invalid type: string "update", expected struct UpdateCheckResponse/],
      ['garbage', body('<html>oops</html>', 200, 'text/html'), /^检查失败: 解析版本检查响应失败: .+/],
      ['two values', body('{"has_update":false,"latest_version":"1","current_version":"1"} {}'), /trailing characters/],
      ['an empty body', body(''), /^检查失败: 解析版本检查响应失败: .+/],
      ['status 404', body(JSON.stringify(base), 404), '检查失败: 版本检查返回错误: 404 Not Found'],
      ['status 500', body(JSON.stringify(base), 500), '检查失败: 版本检查返回错误: 500 Internal Server Error'],
      ['status 304', body('', 304), '检查失败: 版本检查返回错误: 304 Not Modified'],
    ];
    for (const [what, answer, want] of refused) {
      svc.reply('/api/update/check', answer);
      const { status, body: got } = await inst.routes.recheck();
      assert.equal(status, 200, what);
      if (want instanceof RegExp) {
        assert.equal(got.success, false, what);
        assert.match(got.error, want, what);
        assert.ok(got.error.startsWith(R) || got.error.startsWith('检查失败: 版本检查返回错误: '), what);
        assert.deepEqual(Object.keys(got), ['error', 'success'], what);
      } else if (typeof want === 'string') {
        assert.deepEqual(got, { error: want, success: false }, what);
      } else {
        assert.deepEqual(got, want, what);
      }
      assert.deepEqual((await inst.routes.status()).body, EMPTY_STATUS, `${what}: nothing stored`);
    }
    assert.deepEqual((await inst.routes.start()).body, { error: '没有可用的更新', success: false });

    // Only the three required keys: the others take their defaults.
    svc.reply('/api/update/check', j({ ...base, latest_version: 'v2.1', extra: { any: 'thing' } }));
    assert.deepEqual((await inst.routes.recheck()).body, { current_version: '2.0.30', has_update: true, latest_version: 'v2.1', success: true });
    assert.deepEqual((await inst.routes.status()).body, {
      changelog: '', current_version: '2.0.30', download_url: '', file_size: 0, filename: '', force_update: false,
      has_update: true, is_desktop: false, latest_version: 'v2.1', sha256: '',
    });

    // The array form, all ten fields in order, read under a non-JSON content type.
    const ten = [true, '2.0.32', '2.0.30', 'http://127.0.0.1:1/p.gz', 'ab'.repeat(32), 52428800, 'p.gz', '修复\n改进', true, 'hidden'];
    svc.reply('/api/update/check', body(JSON.stringify(ten), 201, 'text/plain'));
    assert.deepEqual((await inst.routes.recheck()).body, { current_version: '2.0.30', has_update: true, latest_version: '2.0.32', success: true });
    const full = {
      changelog: '修复\n改进', current_version: '2.0.30', download_url: 'http://127.0.0.1:1/p.gz', file_size: 52428800, filename: 'p.gz',
      force_update: true, has_update: true, is_desktop: false, latest_version: '2.0.32', sha256: 'ab'.repeat(32),
    };
    assert.deepEqual((await inst.routes.status()).body, full, 'the message is not reported');

    // A later answer without an update, or a failed one, leaves it stored.
    svc.reply('/api/update/check', j({ has_update: false, latest_version: '2.0.30', current_version: '2.0.29' }));
    assert.deepEqual((await inst.routes.recheck()).body, { current_version: '2.0.29', has_update: false, success: true });
    svc.reply('/api/update/check', body('', 500));
    assert.equal((await inst.routes.recheck()).body.success, false);
    assert.deepEqual((await inst.routes.status()).body, full);
  });
});

test('a service that does not answer within 10 s, before or during the body', async () => {
  const svc = await startService();
  const held = [];
  svc.reply('/silent/api/update/check', (req, res) => held.push(res));
  svc.reply('/slow/api/update/check', (req, res) => {
    held.push(res);
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': '200' });
    res.write('{"has_update":true,');
  });
  const a = await startWebTest(copy.exe, { MCP_UPDATE_SERVER: svc.base + '/silent' });
  const b = await startWebTest(copy.exe, { MCP_UPDATE_SERVER: svc.base + '/slow' });
  try {
    const t0 = Date.now();
    const [ra, rb] = await Promise.all([a.routes.recheck(), b.routes.recheck()]);
    assert.ok(Date.now() - t0 >= 9500, 'the limit is 10 s');
    assert.deepEqual(ra.body, { error: '检查失败: 版本检查请求失败: 请求超时（超过 10 秒）', success: false });
    assert.deepEqual(rb.body, { error: '检查失败: 解析版本检查响应失败: 请求超时（超过 10 秒）', success: false });
    assert.deepEqual((await a.routes.status()).body, EMPTY_STATUS);
  } finally {
    for (const res of held) res.destroy();
    await a.close();
    await b.close();
    await svc.close();
  }
});

describe('transport', () => {
  let dir;
  let ca;
  let good;
  let wrong;
  let plain;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'tovik-ca-'));
    ca = makeCA(dir);
    const answer = { has_update: true, latest_version: '2.0.31', current_version: '2.0.30' };
    good = await startService({ tls: ca.issue('IP:127.0.0.1,DNS:localhost') });
    wrong = await startService({ tls: ca.issue('DNS:other.example') });
    plain = await startService();
    for (const s of [good, wrong, plain]) {
      s.json('/api/update/check', answer);
      s.json('//api/update/check', answer);
    }
    // Redirect chains on the plain service: /hopN answers with a redirect
    // to /hop(N-1); /hop0 is the service itself.
    for (let n = 1; n <= 6; n++) {
      plain.reply(`/hop${n}/api/update/check`, (req, res) => {
        res.writeHead(n % 2 ? 302 : 307, { Location: `/hop${n - 1}/api/update/check${req.url.slice(req.url.indexOf('?'))}` });
        res.end();
      });
    }
    plain.json('/hop0/api/update/check', answer);
    plain.reply('/away/api/update/check', (req, res) => {
      res.writeHead(301, { Location: `http://0.0.0.0:${plain.port}/api/update/check` });
      res.end();
    });
  });
  after(async () => {
    for (const s of [good, wrong, plain]) await s.close();
    rmSync(dir, { recursive: true, force: true });
  });

  const FOUND = { current_version: '2.0.30', has_update: true, latest_version: '2.0.31', success: true };
  const recheckWith = async (env) => {
    const inst = await startWebTest(copy.exe, env);
    try {
      return (await inst.routes.recheck()).body;
    } finally {
      await inst.close();
    }
  };

  test('each base URL under the rule', async () => {
    const unsafe = (url) => `检查失败: 版本检查请求失败: 不安全的更新地址（只允许 https，本机地址除外）: ${url}`;
    const rows = [
      ['plain http on loopback', { MCP_UPDATE_SERVER: plain.base }, FOUND],
      ['plain http on localhost', { MCP_UPDATE_SERVER: `http://localhost:${plain.port}` }, FOUND],
      ['plain http to 0.0.0.0', { MCP_UPDATE_SERVER: `http://0.0.0.0:${plain.port}` }, { error: unsafe(`http://0.0.0.0:${plain.port}${QUERY}`), success: false }],
      ['an empty base URL', { MCP_UPDATE_SERVER: '' }, { error: `检查失败: 版本检查请求失败: 无效的地址: ${QUERY}`, success: false }],
      ['https with the CA', { MCP_UPDATE_SERVER: good.base, MCP_UPDATE_CA_FILE: ca.caFile }, FOUND],
      ['https by name with the CA', { MCP_UPDATE_SERVER: `https://localhost:${good.port}`, MCP_UPDATE_CA_FILE: ca.caFile }, FOUND],
      ['https, a trailing "/"', { MCP_UPDATE_SERVER: good.base + '/', MCP_UPDATE_CA_FILE: ca.caFile }, FOUND],
      ['https without the CA', { MCP_UPDATE_SERVER: good.base }, /^检查失败: 版本检查请求失败: 证书校验失败: (unable to get local issuer certificate|self-signed certificate)/],
      ['https, certificate for another IP', { MCP_UPDATE_SERVER: wrong.base, MCP_UPDATE_CA_FILE: ca.caFile }, { error: '检查失败: 版本检查请求失败: 证书校验失败: IP address mismatch', success: false }],
      ['https, certificate for another name', { MCP_UPDATE_SERVER: `https://localhost:${wrong.port}`, MCP_UPDATE_CA_FILE: ca.caFile }, { error: '检查失败: 版本检查请求失败: 证书校验失败: hostname mismatch', success: false }],
      ['an unreadable CA file', { MCP_UPDATE_SERVER: good.base, MCP_UPDATE_CA_FILE: join(dir, 'missing.pem') }, /^检查失败: 创建 HTTP 客户端失败: 无法读取 MCP_UPDATE_CA_FILE/],
      ['five redirects', { MCP_UPDATE_SERVER: `${plain.base}/hop5` }, FOUND],
      ['six redirects', { MCP_UPDATE_SERVER: `${plain.base}/hop6` }, { error: `检查失败: 版本检查请求失败: 重定向次数过多（超过 5 次）: ${plain.base}/hop6${QUERY}`, success: false }],
      ['a redirect off this machine', { MCP_UPDATE_SERVER: `${plain.base}/away` }, { error: unsafe(`http://0.0.0.0:${plain.port}/api/update/check`), success: false }],
    ];
    const results = await Promise.all(rows.map(([, env]) => recheckWith(env)));
    rows.forEach(([what, , want], i) => {
      if (want instanceof RegExp) {
        assert.equal(results[i].success, false, what);
        assert.match(results[i].error, want, what);
      } else {
        assert.deepEqual(results[i], want, what);
      }
    });
    assert.ok(good.requests.some((r) => r.url === '/' + QUERY), 'a trailing "/" doubles');
    assert.ok(!plain.requests.some((r) => r.headers.host?.startsWith('0.0.0.0')), 'a refused address is never connected to');
    assert.equal(plain.requests.filter((r) => r.url.startsWith('/hop0/')).length, 1, 'the six-hop chain stops before its end');
  });
});

test('server mode: leftovers removed, the periodic check stores the update, desktop refusals', async () => {
  const box = makeSandbox();
  const svc = await startService();
  const exe = copy.exe;
  const leftovers = ['old', 'new', 'tmp', 'update.sh'];
  for (const s of leftovers) writeFileSync(copy.path(s), 'left over');
  writeFileSync(copy.path('update.cmd'), 'not ours on this system');
  svc.json('/api/update/check', { has_update: true, latest_version: '2.0.31', current_version: '2.0.30', file_size: 1048576, changelog: 'notes', message: 'hidden' });
  const port = await freePort();
  const env = { ...box.env, MCP_WEB_PORT: String(port), MCP_UPDATE_SERVER: svc.base };
  const started = Date.now();
  const s = await connectMcp({ command: exe, args: ['server'], env, box, port, label: 'the copied mcp-ai-tovik server', given: true });
  const { client } = s;
  try {
    await until(() => svc.checks().length === 1, 'the first check');
    assert.ok(Date.now() - started >= 2900, 'the first check waits 3 s');
    assert.equal(svc.checks()[0].url, QUERY);
    for (const s of leftovers) assert.equal(existsSync(copy.path(s)), false, `EXE.${s} removed`);
    assert.ok(existsSync(copy.path('update.cmd')) && existsSync(exe), 'nothing else touched');

    // The web server comes up with the first tool call.
    const call = client.callTool({ name: 'tovik_back', arguments: { project_directory: box.root, summary: 'update' } }, undefined, { timeout: 60000 });
    call.catch(() => {});
    const r = routes(`http://127.0.0.1:${port}`);
    await until(async () => {
      try {
        return (await r.status()).body.has_update;
      } catch {
        return false;
      }
    }, 'the stored result');
    assert.deepEqual((await r.status()).body, {
      changelog: 'notes', current_version: '2.0.30', download_url: '', file_size: 1048576, filename: '', force_update: false,
      has_update: true, is_desktop: true, latest_version: '2.0.31', sha256: '',
    });
    assert.deepEqual((await r.start()).body, {
      error: '桌面应用暂不支持应用内升级，请前往 https://mcp-ai-tovik.example/download 下载最新版本安装。',
      success: false,
    });
    assert.deepEqual((await r.progress()).body, { downloaded: 0, error: null, percent: 0, status: 'idle', total: 0 });
    assert.deepEqual((await r.restart()).body, {
      error: 'MCP 模式下无法自动重启。更新已安装，下次启动时将使用新版本。',
      mcp_mode: true,
      success: false,
    });
  } finally {
    await s.close();
    await svc.close();
    box.cleanup();
  }
});
