// The cross-built Windows program under Wine: its command line, the MCP
// spine through the official SDK client, and a whole tovik_back exchange
// answered through the page's HTTP route.
import test from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { jpegSize, picture } from '../lib/index.mjs';
import { makeBox, runExe, startWineMcp, tokenFor } from '../lib/wine.mjs';

const REMINDER_LONG = '\n---\n⚠️ tovik_back only. Finish work -> call tovik_back(summary) -> read feedback -> repeat. User cannot see plain replies. timeout=172800. Sub-agents must not call it.';

test('version prints the program name and version', async () => {
  const box = makeBox();
  try {
    const r = await runExe(['version'], box.env);
    assert.equal(r.code, 0, r.err);
    assert.equal(r.out, 'MCP AI Tovik v2.0.30\n');
  } finally {
    box.cleanup();
  }
});

test('the SDK client connects, lists the tool and pings', async () => {
  const s = await startWineMcp();
  try {
    assert.deepEqual(s.client.getServerVersion(), { name: '互动式反馈收集 MCP', version: '2.0.30' });
    assert.deepEqual(s.client.getServerCapabilities(), { tools: { listChanged: false } });
    const { tools } = await s.client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['tovik_back']);
    assert.deepEqual(Object.keys(tools[0].inputSchema.properties), ['project_directory', 'summary', 'timeout']);
    assert.deepEqual(await s.client.ping(), {});
  } finally {
    await s.close();
  }
});

test('an answer with text, a PNG and a JPEG reaches the agent', async () => {
  const s = await startWineMcp();
  try {
    const png = picture(s.box.root, 'shot.png', ['-size', '1000x500', 'gradient:red-blue', '-depth', '8']);
    const jpg = picture(s.box.root, 'photo.jpg', ['-size', '1200x800', 'plasma:', '-quality', '95']);
    const pending = s.call({ summary: '# Done\nall good' });
    await s.shown(1);
    assert.equal(s.box.opened()[0], `${s.base}/?token=${tokenFor(s.port)}`);
    assert.equal((await s.submit({ feedback: '看起来不错', images: [png, jpg] })).delivered, true);
    const result = await pending;
    assert.equal(result.isError, undefined);
    const [text, img1, img2, reminder] = result.content;
    assert.equal(result.content.length, 4);
    assert.match(text.text, /^=== 用户反馈 ===\n看起来不错\n\n=== 图片附件概要 ===\n用户提供了 2 张图片：\n\n  1\. shot\.png \(原始 .* -> 发送 .*，节省 -?\d+% 已压缩\)\n\n  2\. photo\.jpg \(原始 .* -> 发送 .*，节省 -?\d+% 已压缩\)$/);
    for (const [img, w, h] of [[img1, 768, 384], [img2, 768, 512]]) {
      assert.equal(img.type, 'image');
      assert.equal(img.mimeType, 'image/jpeg');
      assert.deepEqual(jpegSize(Buffer.from(img.data, 'base64')), { width: w, height: h });
    }
    assert.equal(reminder.text, REMINDER_LONG);
  } finally {
    await s.close();
  }
});

test('a call with timeout 1 and no answer gets the timeout text', async () => {
  const s = await startWineMcp();
  try {
    const r = await s.call({ summary: 'wait', timeout: 1 });
    assert.equal(r.content[0].text, '=== 用户反馈 ===\n⚠️ 等待用户反馈超时（1秒）\n\n会话已超时自动关闭。请重新调用 tovik_back 工具继续交互。');
    assert.equal(r.content.at(-1).text, REMINDER_LONG);
  } finally {
    await s.close();
  }
});

test('after an answered call, the end of its input ends the server with status 0', async () => {
  const s = await startWineMcp();
  try {
    const pending = s.call({ summary: 'one more' });
    await s.shown(1);
    assert.equal((await s.submit({ feedback: 'done', images: [] })).delivered, true);
    assert.equal((await pending).content[0].text, '=== 用户反馈 ===\ndone');
    assert.deepEqual(await s.endInput(), { code: 0, signal: null });
  } finally {
    await s.close();
  }
});
