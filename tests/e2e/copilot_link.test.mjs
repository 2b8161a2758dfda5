// The terminal path against a scripted terminal (it writes the port file
// and speaks the frames): bad answers and retries, port files, the read's
// deadline, a dead tmux server, and answers with images.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, lstatSync, symlinkSync, writeFileSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';
import { spawn } from 'node:child_process';
import { frame, lengthPrefix, until, makePng, GIF_1x1, BROKEN_JPEG, BMP_2x1 } from '../lib/index.mjs';
import { startCopilot, startPeer, answer, publishPort, ENDED_TEXT } from '../lib/copilot.mjs';

const DEAD_TMUX = '/nonexistent/tovik-tmux,1,0';
const sizeText = (b) => (b < 1024 ? `${b} B` : b < 1048576 ? `${(b / 1024).toFixed(1)} KB` : `${(b / 1048576).toFixed(1)} MB`);
const RETRY = '反馈收集失败: 终端连接重试 5 次均失败，最后错误: ';

test('bad answers fail the attempt: five attempts 1, 2, 3, 4 s apart, the port file removed after each', async () => {
  const big = lengthPrefix(268435457);
  const cases = [
    ['no images', (s) => s.end(frame('{"feedback":"ok"}')), RETRY + '解析反馈失败: missing field `images`'],
    ['repeated key', (s) => s.end(frame('{"feedback":"a","feedback":"b","images":[]}')), RETRY + '解析反馈失败: duplicate field `feedback`'],
    ['size -1', (s) => s.end(frame('{"feedback":"a","images":[{"name":"a.png","data":"","mime_type":"image/png","size":-1}]}')),
      RETRY + '解析反馈失败: invalid value: integer `-1`, expected u64'],
    ['not JSON', (s) => s.end(frame('nope')), RETRY + '解析反馈失败: '],
    ['256 MiB + 1', (s) => s.write(big), RETRY + '读取反馈数据失败: 反馈过大（268435457 字节，上限 268435456 字节）'],
    ['closed unanswered', (s) => s.end(), RETRY + '读取反馈长度失败: early eof'],
  ];
  await Promise.all(cases.map(async ([what, behave, want]) => {
    const srv = startCopilot({ TMUX: DEAD_TMUX });
    let peer;
    try {
      peer = await startPeer(srv.portFile, async ({ socket }) => behave(socket), { republish: true });
      srv.call(1, { summary: what });
      const r = await srv.response(1, 40000);
      assert.equal(r.result.isError, true, what);
      const text = r.result.content[0].text;
      if (want.endsWith(': ')) assert.ok(text.startsWith(want), `${what}: ${text}`);
      else assert.equal(text, want, what);
      assert.equal(peer.exchanges.length, 5, what);
      const at = peer.exchanges.map((e) => e.at);
      for (let n = 1; n < 5; n++) assert.ok(at[n] - at[n - 1] >= n * 1000 - 50, `${what}: pause ${n} was ${at[n] - at[n - 1]} ms`);
    } finally {
      await peer?.close();
      await srv.stop();
    }
  }));
});

test('an answer closed unanswered once is retried after 1 s; an empty frame is no answer', async () => {
  const srv = startCopilot({ TMUX: DEAD_TMUX });
  let peer;
  try {
    let removedSeen = false;
    peer = await startPeer(srv.portFile, async ({ socket, index }) => {
      if (index === 0) {
        socket.end();
        return;
      }
      removedSeen = true;
      answer(socket, { feedback: 'after retry', images: [] });
    }, { republish: true });
    srv.call(1, { summary: 's' });
    const r = await srv.response(1);
    assert.equal(r.result.content[0].text, '=== 用户反馈 ===\nafter retry');
    assert.equal(r.result.isError, undefined);
    assert.ok(removedSeen);
    assert.ok(peer.exchanges[1].at - peer.exchanges[0].at >= 950);
    await peer.close();

    // Length 0: no answer at once, the terminal kept.
    peer = await startPeer(srv.portFile, async ({ socket }) => socket.end(frame(Buffer.alloc(0))));
    srv.call(2, { summary: 's' });
    const r2 = await srv.response(2);
    assert.deepEqual(r2.result, { content: [{ text: ENDED_TEXT, type: 'text' }] });
    assert.equal(peer.exchanges.length, 1);
    assert.ok(existsSync(srv.portFile));
  } finally {
    await peer?.close();
    await srv.stop();
  }
});

test('timeout 1: no answer one second after the summary, the connection closed, the terminal kept', async () => {
  const srv = startCopilot({ TMUX: DEAD_TMUX });
  let peer;
  try {
    let held;
    peer = await startPeer(srv.portFile, async ({ socket }) => {
      held = socket;
    });
    // The second runs from the summary's sending, which follows the call:
    // timed from the call, the wait can only look longer, never shorter.
    const calledAt = performance.now();
    srv.call(1, { summary: 's', timeout: 1 });
    await until(() => held, 'summary', { timeout: 10000 });
    const closed = new Promise((r) => held.on('close', r));
    const r = await srv.response(1);
    assert.ok(performance.now() - calledAt >= 995, 'waited a second');
    assert.deepEqual(r.result, { content: [{ text: ENDED_TEXT, type: 'text' }] });
    await closed;
    assert.ok(existsSync(srv.portFile));
    assert.equal(peer.exchanges.length, 1);
  } finally {
    await peer?.close();
    await srv.stop();
  }
});

test('port files: padded and "+" forms are read; others, foreign and dead ones start a terminal', async () => {
  const tmuxFailure = /^反馈收集失败: 启动终端失败: tmux: .+/;
  // [what, prepare(portFile, port) -> expectRemoved]
  const cases = [
    ['padded', (f, port) => publishPort(f, ` ${port}\r\n`), 'answered'],
    ['plus', (f, port) => publishPort(f, `+${port}`), 'answered'],
    ['minus one', (f) => publishPort(f, '-1'), 'kept'],
    ['65536', (f) => publishPort(f, '65536'), 'kept'],
    ['group-writable', (f, port) => {
      publishPort(f, port);
      chmodSync(f, 0o620);
    }, 'kept'],
    ['symlink', (f, port) => {
      const real = f + '.real';
      publishPort(real, port);
      symlinkSync(real, f);
    }, 'kept'],
    ['dead port', async (f) => {
      const probe = net.createServer();
      await new Promise((r) => probe.listen(0, '127.0.0.1', r));
      const dead = probe.address().port;
      await new Promise((r) => probe.close(r));
      publishPort(f, dead);
    }, 'removed'],
  ];
  await Promise.all(cases.map(async ([what, prepare, outcome]) => {
    const srv = startCopilot({ TMUX: DEAD_TMUX });
    let peer;
    try {
      peer = await startPeer(srv.portFile + '.unused', async ({ socket }) => answer(socket, { feedback: 'hi', images: [] }));
      await prepare(srv.portFile, peer.port);
      const started = Date.now();
      srv.call(1, { summary: what });
      const r = await srv.response(1);
      const text = r.result.content[0].text;
      if (outcome === 'answered') {
        assert.equal(text, '=== 用户反馈 ===\nhi', what);
        return;
      }
      assert.match(text, tmuxFailure, what);
      assert.equal(r.result.isError, true);
      assert.equal(peer.exchanges.length, 0, what);
      let present = true;
      try {
        lstatSync(srv.portFile);
      } catch {
        present = false;
      }
      if (outcome === 'kept') assert.ok(present, `${what}: the file is left alone`);
      else {
        assert.ok(!present, `${what}: removed`);
        assert.ok(Date.now() - started >= 950, `${what}: a second passes before a terminal is started`);
      }
    } finally {
      await peer?.close();
      await srv.stop();
    }
  }));
});

test('a listener of another user counts as a failed probe', { skip: process.getuid?.() !== 0 && 'needs root to listen as another user' }, async () => {
  const srv = startCopilot({ TMUX: DEAD_TMUX });
  const child = spawn(process.execPath, ['-e', `
    const s = require('net').createServer((c) => { c.end(); });
    s.listen(0, '127.0.0.1', () => console.log(s.address().port));`], { uid: 65534, gid: 65534, stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const port = await new Promise((r) => child.stdout.once('data', (d) => r(Number(String(d).trim()))));
    publishPort(srv.portFile, port);
    srv.call(1, { summary: 's' });
    const r = await srv.response(1);
    assert.match(r.result.content[0].text, /^反馈收集失败: 启动终端失败: tmux: /);
    assert.ok(!existsSync(srv.portFile));
  } finally {
    child.kill();
    await new Promise((r) => child.once('exit', r));
    await srv.stop();
  }
});

test('answers with a PNG, a GIF, a broken JPEG and a BMP', async () => {
  const srv = startCopilot({ TMUX: DEAD_TMUX });
  let peer;
  try {
    const png = await makePng(64, 40);
    const images = [
      { name: 'dot.png', data: png.toString('base64'), mime_type: 'image/png', size: png.length },
      { name: 'anim.gif', data: GIF_1x1.toString('base64'), mime_type: 'image/gif', size: GIF_1x1.length },
      { name: 'photo.jpg', data: BROKEN_JPEG.toString('base64'), mime_type: 'image/jpeg', size: BROKEN_JPEG.length },
      { name: 'scan.bmp', data: BMP_2x1.toString('base64'), mime_type: 'image/bmp', size: BMP_2x1.length },
    ];
    peer = await startPeer(srv.portFile, async ({ socket }) => answer(socket, { feedback: 'look', images }));
    srv.call(1, { summary: 's' });
    const r = await srv.response(1);
    const c = r.result.content;
    assert.equal(c.length, 5);
    const lines = c[0].text.split('\n\n');
    assert.equal(lines[0], '=== 用户反馈 ===\nlook');
    assert.equal(lines[1], '=== 图片附件概要 ===\n用户提供了 4 张图片：');
    assert.match(lines[2], new RegExp(`^  1\\. dot\\.png \\(原始 ${sizeText(png.length)} -> 发送 (\\d+ B|\\d+\\.\\d KB)，节省 -?\\d+% 已压缩\\)$`));
    assert.equal(lines[3], `  2. anim.gif (原始 ${GIF_1x1.length} B -> 发送 ${GIF_1x1.length} B，节省 0% GIF 未压缩)`);
    assert.equal(lines[4], `  3. photo.jpg (原始 ${BROKEN_JPEG.length} B -> 发送 ${BROKEN_JPEG.length} B，节省 0% 压缩失败，已回退原图)`);
    assert.equal(lines[5], `  4. scan.bmp (原始 ${BMP_2x1.length} B -> 发送 0 B，节省 0% 格式不受支持，未发送)`);
    assert.deepEqual(c.slice(1, 4).map((i) => [i.type, i.mimeType]), [['image', 'image/jpeg'], ['image', 'image/gif'], ['image', 'image/jpeg']]);
    assert.equal(Buffer.from(c[1].data, 'base64').subarray(0, 2).toString('hex'), 'ffd8');
    assert.equal(c[2].data, GIF_1x1.toString('base64'));
    assert.equal(c[3].data, BROKEN_JPEG.toString('base64'));
    assert.deepEqual(c[4].annotations, { audience: ['assistant'] });
    assert.match(c[4].text, /^\n---\n⚠️ tovik_back only\./);
  } finally {
    await peer?.close();
    await srv.stop();
  }
});
