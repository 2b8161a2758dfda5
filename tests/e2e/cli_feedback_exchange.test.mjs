// The full-screen terminal client's exchanges in a real terminal: bad
// frames from a scripted server, the server going away, the input history
// across runs and image files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { makeSandbox, frame, lengthPrefix, until, waitGone } from '../lib/index.mjs';
import { connectPeer, summaryBody } from '../lib/tmux.mjs';
import { startClient, waitDraftWaiting, waitInput, waitWaiting } from '../lib/tui_client.mjs';
import { HINTS, HINTS_WITH_IMAGES, box, inputScreen, still, styleOf, waitingScreen } from '../lib/tui_screen.mjs';

test('bad frames close the connection unanswered and leave the client waiting', { timeout: 150000 }, async () => {
  const c = await startClient();
  try {
    const big = lengthPrefix(5 * 1024 * 1024 + 1);
    const cases = [
      ['length 0', Buffer.from([0, 0, 0, 0])],
      ['length 5 MiB + 1', big],
      ['not JSON', frame('{"text":')],
      ['an array', frame('["summary"]')],
      ['text a number', frame('{"text":5,"type":"summary"}')],
      ['no text', frame('{"type":"summary"}')],
      ['a probe', null],
    ];
    for (const [name, bytes] of cases) {
      const peer = await connectPeer(c.port);
      if (bytes) peer.send(bytes);
      else peer.close();
      if (bytes) assert.equal((await peer.received()).length, 0, name);
      assert.ok(c.t.text().includes('等待 AI 发送任务'), name);
    }
    // A summary of exactly 5 MiB of body is shown.
    const filler = 'a'.repeat(5 * 1024 * 1024 - summaryBody('').length);
    const body = summaryBody(filler);
    assert.equal(Buffer.byteLength(body), 5 * 1024 * 1024);
    const peer = await connectPeer(c.port);
    peer.send(frame(body));
    await waitInput(c.t);
    assert.equal(c.t.capture()[2], '│' + 'a'.repeat(78) + '│');
    c.t.type('ok');
    c.t.keys('Enter');
    assert.equal(await peer.answer(), '{"feedback":"ok","images":[]}');
  } finally {
    await c.close();
  }
});

test('the server going away keeps the box with the typed text, which stays through the next summary', { timeout: 150000 }, async () => {
  const c = await startClient();
  try {
    const first = await connectPeer(c.port);
    first.sendSummary('one');
    await waitInput(c.t);
    c.t.type('half typed');
    await c.t.waitText('│half typed');
    first.close();
    const rows = await waitDraftWaiting(c.t);
    assert.ok(rows[1].startsWith('┌ 等待 AI 发送任务 '), rows[1]);
    const second = await connectPeer(c.port);
    second.sendSummary('two');
    await c.t.waitText('AI 摘要 #2');
    assert.ok(c.t.text().includes('│half typed '), 'the draft stays in the box');
    assert.ok(c.t.text().includes('📨 新的摘要已到达，未发送的输入已保留'), 'the notice');
    // Quit during an exchange closes it unanswered.
    c.t.keys('Escape');
    await c.t.waitText('输入反馈内容');
    c.t.type('/quit');
    c.t.keys('Enter');
    assert.equal((await second.received()).length, 0);
    await until(() => !existsSync(c.portFile), 'the port file to go');
  } finally {
    await c.close();
  }
});

test('input history across runs: Up and Down recall earlier answers', { timeout: 150000 }, async () => {
  const sandbox = makeSandbox();
  mkdirSync(join(sandbox.home, '.tovik'), { recursive: true });
  writeFileSync(join(sandbox.home, '.tovik', 'cli_history.txt'), 'older\r\n\r\nmulti\\nline\n');
  let c;
  let d;
  try {
    c = await startClient({ box: sandbox });
    let peer = await connectPeer(c.port);
    peer.sendSummary('s');
    await waitInput(c.t);
    c.t.type('  fresh  ');
    c.t.keys('Enter');
    await peer.answer();
    await c.close({ keepSandbox: true });
    c = undefined;

    d = await startClient({ box: sandbox });
    peer = await connectPeer(d.port);
    peer.sendSummary('s');
    await waitInput(d.t);
    d.t.type('draft');
    d.t.keys('Up');
    await d.t.waitText('│fresh');
    d.t.keys('Up');
    await d.t.waitText('│line');
    assert.deepEqual(d.t.capture().slice(19, 21), ['│multi' + ' '.repeat(73) + '│', '│line' + ' '.repeat(74) + '│']);
    // Two lines: Up and Down move the cursor inside the box.
    assert.equal(d.t.cursor().y, 20);
    d.t.keys('Up');
    await until(() => d.t.cursor().y === 19, 'the cursor to move up');
    d.t.keys('Down');
    await until(() => d.t.cursor().y === 20, 'the cursor to move down');
    // Esc leaves the walk where it is; one line again, Down goes on.
    d.t.keys('Escape');
    await d.t.waitText('输入反馈内容');
    d.t.keys('Down');
    await d.t.waitText('│fresh');
    d.t.keys('Down');
    await d.t.waitText('│draft');
    d.t.keys('Down');
    d.t.keys('Up', 'Up');
    await d.t.waitText('│line');
    d.t.keys('Escape');
    await d.t.waitText('输入反馈内容');
    d.t.keys('Up');
    await d.t.waitText('│older');
    d.t.keys('Up');
    d.t.keys('Enter');
    assert.equal(await peer.answer(), '{"feedback":"older","images":[]}');
    assert.equal(readFileSync(join(sandbox.home, '.tovik', 'cli_history.txt'), 'utf8'), 'older\nmulti\\nline\nfresh\nolder\n');
  } finally {
    await c?.close({ keepSandbox: true });
    await d?.close({ keepSandbox: true });
    sandbox.cleanup();
  }
});

// The screen with its styles, once it shows `text`.
const styledScreen = (t, text) =>
  until(() => {
    const rows = t.capture({ escapes: true });
    return rows.some((r) => r.replace(/\x1b\[[0-9;:]*m/g, '').includes(text)) && rows;
  }, JSON.stringify(text));

test('image files: @image: attaches, /images lists, the status bar counts, Enter sends them', { timeout: 150000 }, async () => {
  const c = await startClient();
  try {
    const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
    writeFileSync(join(c.sandbox.home, 'shot one.png'), png);
    const peer = await connectPeer(c.port);
    peer.sendSummary('s');
    await waitInput(c.t);
    c.t.type('/images');
    c.t.keys('Enter');
    // A status lasts about 3 s: its style is read from the screen that shows it.
    assert.equal(styleOf(await styledScreen(c.t, ' 无已附加图片'), '无已附加图片'), 'fg:33');
    c.t.type('@image: ~/shot one.png ');
    c.t.keys('Enter');
    await c.t.waitText('✅ 已附加: shot one.png (16 bytes)');
    assert.match(c.t.capture()[0], / │ 🖼️ 1 │ 交互中$/u);
    assert.equal(styleOf(await styledScreen(c.t, '🖼️ 1'), '🖼️ 1'), 'bold fg:33');
    c.t.type('@image:../x.png');
    c.t.keys('Enter');
    await c.t.waitText("❌ 路径中不允许包含 '..'");
    c.t.type('/IMAGES');
    c.t.keys('Enter');
    await c.t.waitScreen((r) => r[23] === ' shot one.png', 'the list of attachments');
    // The status line gives way to the hints after about 3 s; the box
    // names the picture that goes with the answer.
    const rows = await c.t.waitText(HINTS_WITH_IMAGES);
    assert.ok(rows.some((r) => r.startsWith('┌ 反馈输入 🖼️ shot one.png (16 B) ─')), rows.join('\n'));
    c.t.keys('Enter');
    const answer = JSON.parse(await peer.answer());
    assert.deepEqual(answer, {
      feedback: '',
      images: [{ name: 'shot one.png', data: png.toString('base64'), mime_type: 'image/png', size: 16 }],
    });
  } finally {
    await c.close();
  }
});
