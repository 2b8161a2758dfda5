// Download and installation through the update routes of `test --web`,
// on a copy of the binary: what a good package leaves beside the
// executable, every way a package is refused (the running executable
// untouched, nothing left behind, a new start accepted), two starts at
// once, and the update script when the executable cannot be swapped.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';
import { createGzip, gzipSync } from 'node:zlib';
import { existsSync, readFileSync } from 'node:fs';
import { until, tokenHeaders } from '../lib/index.mjs';
import { descriptors, holdConnection, leaks, socketsOf } from '../lib/descriptors.mjs';
import { TRUE_ELF, copyBinary, foreignElf, makeCA, makePackage, modeOf, programFile, sha256, startService, startWebTest } from '../lib/update.mjs';

// Processes with `arg` among their arguments.
function processesRunning(arg) {
  return readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes(arg);
    } catch {
      return false;
    }
  }).map(Number);
}

const original = readFileSync(programFile());

// `n` zero bytes gzip-compressed, fed in pieces (never held whole).
function gzipZeros(n) {
  return new Promise((resolve, reject) => {
    const gz = createGzip();
    const out = [];
    gz.on('data', (d) => out.push(d));
    gz.on('end', () => resolve(Buffer.concat(out)));
    gz.on('error', reject);
    const piece = Buffer.alloc(1 << 20);
    let left = n;
    const feed = () => {
      while (left > 0) {
        const step = Math.min(left, piece.length);
        left -= step;
        if (!gz.write(piece.subarray(0, step))) return gz.once('drain', feed);
      }
      gz.end();
    };
    feed();
  });
}

// Announces the package at `path` of `svc` (or `url`) and starts the download.
async function announceAndStart(inst, svc, p, url, extra) {
  svc.announce(p, url, extra);
  const found = (await inst.routes.recheck()).body;
  assert.equal(found.has_update, true, JSON.stringify(found));
  return (await inst.routes.start()).body;
}

describe('refused packages', () => {
  let svc;
  let tlsGood;
  let tlsWrong;
  let copy;
  let inst;
  let dir;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'tovik-ca-'));
    const ca = makeCA(dir);
    svc = await startService();
    tlsGood = await startService({ tls: ca.issue('IP:127.0.0.1,DNS:localhost') });
    tlsWrong = await startService({ tls: ca.issue('DNS:other.example') });
    copy = copyBinary(0o750);
    // No MCP_UPDATE_CA_FILE: the test CA is not trusted here.
    inst = await startWebTest(copy.exe, { MCP_UPDATE_SERVER: svc.base });
  });
  after(async () => {
    await inst.close();
    for (const s of [svc, tlsGood, tlsWrong]) await s.close();
    copy.cleanup();
    rmSync(dir, { recursive: true, force: true });
  });

  test('each fails with its text; the executable stays as it was', async () => {
    const good = makePackage(TRUE_ELF);
    // Packages that are not what they claim, with digests that match them.
    const raw = (gz) => ({ gz, sha256: sha256(gz), size: gz.length });
    const bomb = raw(await gzipZeros(209715201));
    const notGzip = raw(Buffer.from('MZ this is not a gzip stream'));
    const notElf = makePackage(Buffer.from('#!/bin/sh\necho not a program\n'));
    const foreign = makePackage(foreignElf());
    // Files of this machine's own format that are no program: an object
    // file, a shared library, a program whose interpreter is not here.
    const built = mkdtempSync(join(tmpdir(), 'tovik-elf-'));
    execFileSync('cc', ['-x', 'c', '-c', '-o', join(built, 'part.o'), '-'], { input: 'int tovik_part(void) { return 1; }\n' });
    execFileSync('cc', ['-x', 'c', '-shared', '-fPIC', '-o', join(built, 'libpart.so'), '-'], { input: 'int tovik_part(void) { return 1; }\n' });
    const object = makePackage(readFileSync(join(built, 'part.o')));
    const library = makePackage(readFileSync(join(built, 'libpart.so')));
    rmSync(built, { recursive: true, force: true });
    const strayInterp = Buffer.from(TRUE_ELF);
    const interp = strayInterp.indexOf('/lib');
    assert.ok(interp > 0, 'the test program names its interpreter');
    strayInterp.write('/nol', interp, 'latin1');
    const noInterpreter = makePackage(strayInterp);
    // A program cut short keeps a valid header and gets a matching digest:
    // its end (the section table) gone, or half its segments.
    const cutEnd = makePackage(TRUE_ELF.subarray(0, TRUE_ELF.length - 64));
    const cutHalf = makePackage(TRUE_ELF.subarray(0, TRUE_ELF.length >> 1));

    svc.pkg('/pkg/good', good);
    svc.pkg('/pkg/bomb', bomb);
    svc.pkg('/pkg/not-gzip', notGzip);
    svc.pkg('/pkg/not-elf', notElf);
    svc.pkg('/pkg/foreign', foreign);
    svc.pkg('/pkg/object', object);
    svc.pkg('/pkg/library', library);
    svc.pkg('/pkg/no-interpreter', noInterpreter);
    svc.pkg('/pkg/cut-end', cutEnd);
    svc.pkg('/pkg/cut-half', cutHalf);
    svc.reply('/pkg/too-large', (req, res) => {
      res.writeHead(200, { 'Content-Length': '209715201' });
      res.write(good.gz.subarray(0, 10));
    });
    svc.reply('/pkg/truncated', (req, res) => {
      res.writeHead(200, { 'Content-Length': String(good.size) });
      res.write(good.gz.subarray(0, good.size >> 1), () => res.destroy());
    });
    tlsGood.pkg('/pkg/good', good);
    tlsWrong.pkg('/pkg/good', good);

    const D = '下载失败: ';
    const I = '安装失败: ';
    const unsafe = (url) => `${D}下载请求失败: 不安全的更新地址（只允许 https，本机地址除外）: ${url}`;
    // [what, package as announced, its address, the error (text or pattern), install step?]
    const rows = [
      ['a wrong digest', { ...good, sha256: 'ab'.repeat(32) }, `${svc.base}/pkg/good`, `${D}SHA256 校验失败: 期望 ${'ab'.repeat(32)}, 实际 ${good.sha256}`],
      ['the digest in capitals', { ...good, sha256: good.sha256.toUpperCase() }, `${svc.base}/pkg/good`, `${D}SHA256 校验失败: 期望 ${good.sha256.toUpperCase()}, 实际 ${good.sha256}`],
      ['no digest', { ...good, sha256: '' }, `${svc.base}/pkg/good`, `${D}SHA256 校验失败: 期望 , 实际 ${good.sha256}`],
      ['a declared length of 209,715,201', good, `${svc.base}/pkg/too-large`, `${D}更新包超过 200MB 大小限制`],
      ['a truncated body', good, `${svc.base}/pkg/truncated`, `${D}下载中断: 连接在回复结束前断开`],
      ['status 404', good, `${svc.base}/pkg/missing`, `${D}下载返回错误: 404 Not Found`],
      ['plain http to 0.0.0.0', good, `http://0.0.0.0:${svc.port}/pkg/good`, unsafe(`http://0.0.0.0:${svc.port}/pkg/good`)],
      ['plain http to another host', good, 'http://192.0.2.1/pkg/good', unsafe('http://192.0.2.1/pkg/good')],
      ['https, an untrusted CA', good, `${tlsGood.base}/pkg/good`, /^下载失败: 下载请求失败: 证书校验失败: /],
      ['https, another host', good, `https://localhost:${tlsWrong.port}/pkg/good`, /^下载失败: 下载请求失败: 证书校验失败: /],
      ['not gzip', notGzip, `${svc.base}/pkg/not-gzip`, `${I}解压失败: incorrect header check`, true],
      ['a gzip bomb', bomb, `${svc.base}/pkg/bomb`, `${I}解压数据超过 200MB 大小限制，可能是损坏的更新包`, true],
      ['not an executable', notElf, `${svc.base}/pkg/not-elf`, `${I}更新包不是本机可执行文件`, true],
      ['a program for another processor', foreign, `${svc.base}/pkg/foreign`, `${I}更新包不是本机可执行文件`, true],
      ['an object file', object, `${svc.base}/pkg/object`, `${I}更新包不是本机可执行文件`, true],
      ['a shared library', library, `${svc.base}/pkg/library`, `${I}更新包不是本机可执行文件`, true],
      ['a program whose interpreter is missing', noInterpreter, `${svc.base}/pkg/no-interpreter`, `${I}更新包不是本机可执行文件`, true],
      ['a program without its last 64 bytes', cutEnd, `${svc.base}/pkg/cut-end`, `${I}更新包不是本机可执行文件`, true],
      ['half a program', cutHalf, `${svc.base}/pkg/cut-half`, `${I}更新包不是本机可执行文件`, true],
    ];
    for (const [what, p, url, want, installing] of rows) {
      assert.deepEqual(await announceAndStart(inst, svc, p, url), { message: '更新已开始下载', success: true }, `${what}: a new start is accepted`);
      const done = await inst.routes.settled();
      const at = installing ? p.size : 0;
      if (want instanceof RegExp) assert.match(done.error ?? '', want, what);
      else assert.equal(done.error, want, what);
      assert.deepEqual({ ...done, error: null }, { downloaded: at, error: null, percent: installing ? 100 : 0, status: 'failed', total: p.size }, what);
      assert.ok(readFileSync(copy.exe).equals(original), `${what}: the executable is untouched`);
      assert.equal(modeOf(copy.exe), 0o750, what);
      assert.deepEqual(copy.leftovers(), [], `${what}: nothing left beside it`);
    }
    assert.ok(!svc.requests.some((r) => r.headers.host?.startsWith('0.0.0.0')), 'a refused address is never connected to');
  });
});

// A fresh copy, instance and service for one successful installation.
async function installOnce(p, serve, env = {}, tls) {
  const svc = await startService(tls ? { tls } : {});
  serve(svc);
  const copy = copyBinary(0o750);
  const inst = await startWebTest(copy.exe, { MCP_UPDATE_SERVER: svc.base, ...env });
  try {
    assert.deepEqual(await announceAndStart(inst, svc, p, `${svc.base}/pkg`), { message: '更新已开始下载', success: true });
    const done = await inst.routes.settled();
    return { done, copy, svc, pkgRequests: svc.requests.filter((r) => r.url !== '/api/update/check' && !r.url.startsWith('/api/update/check?')), exeBytes: readFileSync(copy.exe), oldBytes: existsSync(copy.path('old')) ? readFileSync(copy.path('old')) : null, mode: modeOf(copy.exe), leftovers: copy.leftovers() };
  } finally {
    await inst.close();
    await svc.close();
    copy.cleanup();
  }
}

describe('installed packages', () => {
  const p = makePackage(TRUE_ELF);
  const completed = { downloaded: p.size, error: null, percent: 100, status: 'completed', total: p.size };
  const check = (r, what) => {
    assert.deepEqual(r.done, completed, what);
    assert.ok(r.exeBytes.equals(TRUE_ELF), `${what}: EXE holds the unpacked bytes`);
    assert.equal(r.mode, 0o750, `${what}: with the old mode`);
    assert.ok(r.oldBytes?.equals(original), `${what}: EXE.old holds the previous bytes`);
    assert.deepEqual(r.leftovers, ['mcp-ai-tovik.old'], `${what}: no .tmp, .new or probe left`);
    assert.ok(r.pkgRequests.length > 0 && r.pkgRequests.every((q) => q.headers['user-agent'] === undefined), `${what}: the download sends no User-Agent`);
  };

  test('over plain http on this machine, with and without a Content-Length', async () => {
    check(await installOnce(p, (svc) => svc.pkg('/pkg', p)), 'with a length');
    check(
      await installOnce(p, (svc) =>
        svc.reply('/pkg', (req, res) => {
          // Chunked: no Content-Length.
          res.write(p.gz.subarray(0, 100));
          res.end(p.gz.subarray(100));
        }),
      ),
      'chunked',
    );
  });

  test('over https with the CA of MCP_UPDATE_CA_FILE, after a redirect', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'tovik-ca-'));
    try {
      const ca = makeCA(dir);
      const r = await installOnce(
        p,
        (svc) => {
          svc.reply('/pkg', (req, res) => {
            res.writeHead(302, { Location: '/real/pkg' });
            res.end();
          });
          svc.pkg('/real/pkg', p);
        },
        { MCP_UPDATE_CA_FILE: ca.caFile },
        ca.issue('IP:127.0.0.1'),
      );
      check(r, 'https');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('EXE.tmp held by a live writer fails the step; one a killed writer left, or a planted link, is replaced; a leftover probe is cleared', async () => {
    const svc = await startService();
    svc.pkg('/pkg', p);
    const copy = copyBinary(0o750);
    const inst = await startWebTest(copy.exe, { MCP_UPDATE_SERVER: svc.base });
    // Another updater of the same executable, still writing: it holds the
    // file's lock until its input ends.
    let writer;
    try {
      writeFileSync(copy.path('tmp'), 'someone else');
      writeFileSync(join(copy.dir, '.update_probe'), 'left');
      writer = spawn('flock', ['--exclusive', copy.path('tmp'), 'sh', '-c', 'echo locked; exec cat'], { stdio: ['pipe', 'pipe', 'ignore'] });
      const writerEnded = new Promise((res) => writer.on('exit', res));
      await new Promise((res) => writer.stdout.once('data', res));
      assert.equal((await announceAndStart(inst, svc, p, `${svc.base}/pkg`)).success, true);
      const done = await inst.routes.settled();
      assert.match(done.error, /^安装失败: 创建临时文件失败: File exists$/);
      assert.equal(readFileSync(copy.path('tmp'), 'utf8'), 'someone else', 'a live writer\'s file is not touched');
      assert.deepEqual(copy.leftovers(), ['mcp-ai-tovik.tmp']);
      assert.ok(readFileSync(copy.exe).equals(original));

      // The writer is gone and left its file: the next update takes it over.
      writer.stdin.end();
      await writerEnded;
      assert.equal((await inst.routes.start()).body.success, true);
      assert.equal((await inst.routes.settled()).status, 'completed');
      assert.ok(readFileSync(copy.exe).equals(TRUE_ELF));
      assert.deepEqual(copy.leftovers(), ['mcp-ai-tovik.old'], 'no .tmp, .new or probe left');

      // A symbolic link planted as EXE.tmp is a leftover as well: the link
      // goes, what it points to stays.
      const canary = join(copy.dir, 'canary');
      writeFileSync(canary, 'canary');
      symlinkSync(canary, copy.path('tmp'));
      assert.equal((await inst.routes.start()).body.success, true);
      assert.deepEqual(await inst.routes.settled(), completed);
      assert.equal(readFileSync(canary, 'utf8'), 'canary');
      assert.deepEqual(copy.leftovers().sort(), ['canary', 'mcp-ai-tovik.old']);
    } finally {
      if (writer && writer.exitCode === null) {
        writer.stdin.end();
        await new Promise((res) => writer.on('exit', res));
      }
      await inst.close();
      await svc.close();
      copy.cleanup();
    }
  });
});

test('two starts at once: one download; the progress while it runs', async () => {
  const p = makePackage(TRUE_ELF);
  const svc = await startService();
  let release;
  const held = new Promise((res) => (release = res));
  let asked = 0;
  svc.reply('/pkg', async (req, res) => {
    asked++;
    res.writeHead(200, { 'Content-Length': String(p.size) });
    res.write(p.gz.subarray(0, 64));
    await held;
    res.end(p.gz.subarray(64));
  });
  const copy = copyBinary();
  const inst = await startWebTest(copy.exe, { MCP_UPDATE_SERVER: svc.base });
  try {
    svc.announce(p, `${svc.base}/pkg`);
    await inst.routes.recheck();
    const replies = (await Promise.all([inst.routes.start(), inst.routes.start()])).map((r) => r.body);
    assert.deepEqual(replies.sort((a, b) => Number(b.success) - Number(a.success)), [
      { message: '更新已开始下载', success: true },
      { error: '更新已在进行中', success: false },
    ]);
    // Right after the start the total is the announced size; later writes
    // give the declared length, here the same.
    const running = (await inst.routes.progress()).body;
    assert.deepEqual([running.status, running.error, running.total], ['downloading', null, p.size]);
    assert.deepEqual((await inst.routes.start()).body, { error: '更新已在进行中', success: false });
    release();
    assert.equal((await inst.routes.settled()).status, 'completed');
    assert.equal(asked, 1);
  } finally {
    release();
    await inst.close();
    await svc.close();
    copy.cleanup();
  }
});

test('an executable that cannot be moved aside: the update script finishes after the exit', async () => {
  const p = makePackage(TRUE_ELF);
  const svc = await startService();
  svc.pkg('/pkg', p);
  const copy = copyBinary();
  // EXE.old is a folder with something in it: neither removed, linked to nor renamed over.
  mkdirSync(copy.path('old'));
  writeFileSync(join(copy.path('old'), 'keep'), 'x');
  const inst = await startWebTest(copy.exe, { MCP_UPDATE_SERVER: svc.base });
  let agent;
  try {
    agent = await holdConnection(inst.base, inst.port);
    assert.equal((await announceAndStart(inst, svc, p, `${svc.base}/pkg`)).success, true);
    assert.deepEqual(await inst.routes.settled(), { downloaded: p.size, error: null, percent: 100, status: 'pending_restart', total: p.size });
    assert.ok(readFileSync(copy.path('new')).equals(TRUE_ELF), 'EXE.new holds the new program');
    assert.ok(readFileSync(copy.exe).equals(original), 'EXE is unchanged while this process runs');
    const script = readFileSync(copy.path('update.sh'), 'utf8');
    assert.ok(!script.includes(copy.dir), 'paths are arguments, never part of the script');
    // The script waits for this process to end, holding nothing of it.
    const runner = await until(() => processesRunning(copy.path('update.sh'))[0], 'the script running');
    const server = descriptors(inst.child.pid);
    assert.ok(socketsOf(server).length >= 2, `the server holds its listener and our connection: ${[...server]}`);
    assert.deepEqual(leaks(server, descriptors(runner)), [], 'the update script holds nothing of the server');
    agent.destroy();
    inst.child.kill('SIGTERM');
    await inst.exited;
    await until(() => !existsSync(copy.path('update.sh')), 'the script ran and removed itself');
    assert.ok(readFileSync(copy.exe).equals(TRUE_ELF), 'the script moved EXE.new over EXE');
    assert.equal(existsSync(copy.path('new')), false);
  } finally {
    agent?.destroy();
    await inst.close();
    await svc.close();
    copy.cleanup();
  }
});

test('the install runs beside the server: requests on the same connection are answered while it lasts', async () => {
  // A real program with 160 MiB of zeros behind it: a small download whose
  // unpacking, checking and writing take a while.
  const zeros = await gzipZeros(160 * 1048576);
  const head = gzipSync(TRUE_ELF);
  const gz = Buffer.concat([head, zeros]);
  const big = { gz, sha256: sha256(gz), size: gz.length };
  const svc = await startService();
  svc.pkg('/pkg', big);
  const copy = copyBinary();
  const inst = await startWebTest(copy.exe, { MCP_UPDATE_SERVER: svc.base });
  // One connection for everything below: the download starts from it, so
  // its requests meet the install wherever the server runs it.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const ask = (method, path) =>
    new Promise((resolve, reject) => {
      const req = http.request(`${inst.base}${path}`, { method, agent, headers: tokenHeaders(inst.port) }, (res) => {
        const parts = [];
        res.on('data', (d) => parts.push(d));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(parts), socket: req.socket }));
      });
      req.on('error', reject);
      req.end();
    });
  try {
    svc.announce(big, `${svc.base}/pkg`);
    assert.equal((await inst.routes.recheck()).body.has_update, true);
    const started = await ask('POST', '/api/update-start');
    assert.equal(JSON.parse(started.body).success, true);
    const seen = [];
    let during;
    for (;;) {
      const r = await ask('GET', '/api/update-progress');
      assert.equal(r.socket, started.socket, 'one connection throughout');
      const { status } = JSON.parse(r.body);
      if (seen.at(-1) !== status) seen.push(status);
      if (status === 'installing' && !during) {
        // A static file, and the progress once more, while it installs.
        const file = await ask('GET', '/static/js/vendor/marked.min.js');
        assert.equal(file.status, 200);
        during = JSON.parse((await ask('GET', '/api/update-progress')).body).status;
      }
      if (['completed', 'failed', 'pending_restart'].includes(status)) break;
    }
    assert.deepEqual(seen.filter((x) => x !== 'downloading'), ['installing', 'completed'], `statuses seen: ${seen}`);
    assert.equal(during, 'installing', 'the static file was served during the install');
    assert.equal(readFileSync(copy.exe).length, TRUE_ELF.length + 160 * 1048576);
  } finally {
    agent.destroy();
    await inst.close();
    await svc.close();
    copy.cleanup();
  }
});
