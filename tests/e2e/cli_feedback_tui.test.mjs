// The full-screen terminal client's screens in a real terminal: a private
// tmux server runs `cli-feedback`, keys arrive by send-keys, pastes by
// paste-buffer, the screen is read by capture-pane, and a scripted server
// speaks the terminal link.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { makeSandbox, frame, until, waitGone } from '../lib/index.mjs';
import { connectPeer, summaryBody } from '../lib/tmux.mjs';
import { startClient, waitDraftWaiting, waitInput, waitWaiting } from '../lib/tui_client.mjs';
import { HINTS, HINTS_WITH_IMAGES, box, inputScreen, still, styleOf, waitingScreen } from '../lib/tui_screen.mjs';

test('waiting screen at 80x24, port file, and Ctrl+C restoring the terminal', { timeout: 150000 }, async () => {
  const c = await startClient({ shell: true });
  try {
    assert.deepEqual(still(c.t.capture()), waitingScreen({ port: c.port, project: 'demo' }));
    const st = statSync(c.portFile);
    assert.equal(st.mode & 0o777, 0o600);
    assert.equal(readFileSync(c.portFile, 'utf8'), String(c.port));

    const esc = c.t.capture({ escapes: true });
    assert.equal(styleOf(esc, '● 已连接'), 'bold fg:32');
    assert.equal(styleOf(esc, '⚡'), 'fg:36');
    assert.equal(styleOf(esc, 'Tovik v2.0.30'), 'bold fg:rgb(200,200,255)');
    assert.equal(styleOf(esc, 'Ctrl+C'), 'fg:rgb(140,160,255)');
    assert.match(styleOf(esc, '|__'), /^bold fg:rgb\(/);
    assert.equal(c.t.cursor().shown, false);

    // The banner moves along the palette with the ticks.
    const first = styleOf(esc, '_______');
    await until(() => styleOf(c.t.capture({ escapes: true }), '_______') !== first, 'the banner colours to move');

    // F1 stays inert on the waiting screen; q ends the client like Ctrl+C.
    c.t.keys('F1');
    c.t.keys('C-c');
    const rows = await c.t.waitText('exit:0');
    assert.deepEqual(rows.filter(Boolean), ['before', 'exit:0']);
    assert.equal(existsSync(c.portFile), false);
    assert.equal(c.t.cursor().shown, true);
  } finally {
    await c.close();
  }
});

test('q on the waiting screen quits; SIGTERM and SIGHUP put the terminal back and remove the port file', { timeout: 150000 }, async () => {
  const q = await startClient({ shell: true });
  try {
    q.t.keys('q');
    await q.t.waitText('exit:0');
  } finally {
    await q.close();
  }
  for (const [sig, status] of [
    ['SIGTERM', 143],
    ['SIGHUP', 129],
  ]) {
    const c = await startClient({ shell: true });
    try {
      const pid = c.clientPid();
      process.kill(pid, sig);
      const rows = await c.t.waitText(`exit:${status}`);
      // The shell names the signal ("Terminated", "Hangup") between them.
      const shown = rows.filter(Boolean);
      assert.equal(shown[0], 'before', sig);
      assert.equal(shown.at(-1), `exit:${status}`, sig);
      assert.ok(shown.length <= 3 && !rows.join('\n').includes('等待'), sig);
      assert.equal(existsSync(c.portFile), false, sig);
      await waitGone(pid);
    } finally {
      await c.close();
    }
  }
});

const SUMMARY = [
  '# 标题',
  '普通 **粗体** 与 `代码` ~~删除~~ *斜体*',
  '- 项目一',
  '  - 子项',
  '1. 第一',
  '> 引用',
  '---',
  '```js',
  'let x = 1;',
  '```',
  '## 二级',
  '### 三级',
  'x\x1b]0;title\x07y\ttab',
].join('\n');

const SUMMARY_ROWS = [
  '标题',
  '普通 粗体 与 代码 删除 斜体',
  '  • 项目一',
  '    ◦ 子项',
  '  1. 第一',
  '  ▎ 引用',
  '─'.repeat(40),
  '```js',
  '  let x = 1;',
  '```',
  '二级',
  '三级',
  'x]0;titley    tab',
];

test('input view at 80x24: summary rules and styles, typing, Alt+Enter, the answer frame and the record', { timeout: 150000 }, async () => {
  const c = await startClient();
  try {
    const peer = await connectPeer(c.port);
    peer.sendSummary(SUMMARY);
    await waitInput(c.t);
    assert.deepEqual(c.t.capture(), inputScreen({ port: c.port, summary: SUMMARY_ROWS }));
    assert.deepEqual(c.t.cursor(), { x: 1, y: 19, shown: true });

    const esc = c.t.capture({ escapes: true });
    assert.equal(styleOf(esc, '标题'), 'bold underline fg:33');
    assert.equal(styleOf(esc, '普通'), '');  // the terminal's own colour
    assert.equal(styleOf(esc, '粗体'), 'bold');
    assert.equal(styleOf(esc, '代码'), 'fg:32 bg:rgb(30,30,30)');
    assert.equal(styleOf(esc, '删除'), 'strike fg:90');
    assert.equal(styleOf(esc, '斜体'), 'italic');
    assert.equal(styleOf(esc, '•'), 'fg:36');
    assert.equal(styleOf(esc, '◦'), 'fg:90');
    assert.equal(styleOf(esc, '1. '), 'fg:36');
    assert.equal(styleOf(esc, '引用'), 'italic');
    assert.equal(styleOf(esc, '```js'), 'fg:90');
    assert.equal(styleOf(esc, 'let x'), 'fg:32');
    assert.equal(styleOf(esc, '二级'), 'bold underline fg:36');
    assert.equal(styleOf(esc, '三级'), 'bold fg:36');
    assert.equal(styleOf(esc, ' AI 摘要 #1 '), 'bold fg:36');
    assert.equal(styleOf(esc, '┌'), 'fg:36');
    assert.equal(styleOf(esc, '输入反馈内容'), 'fg:90');
    assert.equal(styleOf(esc, 'Alt+Enter'), 'fg:36');
    assert.equal(styleOf(esc, ' 换行'), '');

    c.t.type('hello 世界');
    c.t.keys('M-Enter');
    c.t.type('second');
    await c.t.waitText('│second');
    const rows = c.t.capture();
    assert.deepEqual(rows.slice(18, 23), box(' 反馈输入 ', ['hello 世界', 'second'], 80, 5));
    assert.deepEqual(c.t.cursor(), { x: 7, y: 20, shown: true });

    c.t.keys('Enter');
    assert.equal(await peer.answer(), JSON.stringify({ feedback: 'hello 世界\nsecond', images: [] }));
    await waitWaiting(c.t);
    assert.deepEqual(still(c.t.capture()), waitingScreen({ port: c.port, project: 'demo', records: 1 }));
    const hist = join(c.sandbox.home, '.tovik', 'cli_history.txt');
    assert.equal(readFileSync(hist, 'utf8'), 'hello 世界\\nsecond\n');
    assert.equal(statSync(hist).mode & 0o777, 0o600);
    assert.equal(statSync(join(c.sandbox.home, '.tovik')).mode & 0o777, 0o700);
  } finally {
    await c.close();
  }
});

test('input box grows to 12 rows, keeps the cursor row visible, and editing keys work', { timeout: 150000 }, async () => {
  const c = await startClient();
  try {
    const peer = await connectPeer(c.port);
    peer.sendSummary('s');
    await waitInput(c.t);
    for (let i = 1; i <= 12; i++) {
      c.t.type(`line${i}`);
      if (i < 12) c.t.keys('M-Enter');
    }
    await c.t.waitText('│line12');
    const rows = c.t.capture();
    const lines = Array.from({ length: 12 }, (_, i) => `line${i + 1}`);
    assert.deepEqual(rows.slice(11, 23), box(' 反馈输入 ', lines.slice(2), 80, 12));
    assert.deepEqual(c.t.cursor(), { x: 7, y: 21, shown: true });
    // Up with several lines moves the cursor; Ctrl+Z undoes typing.
    c.t.keys('Up', 'Up', 'End', 'BSpace');
    // The cursor row is the tenth: the box shows lines 1 to 10 again.
    await c.t.waitScreen((r) => r[12].startsWith('│line1 ') && r[21].startsWith('│line1 '), 'line 10 cut to line1');
    c.t.keys('C-z');
    await c.t.waitScreen((r) => r[21].startsWith('│line10'), 'the undo');
    // Esc empties the box.
    c.t.keys('Escape');
    await c.t.waitText('输入反馈内容');
    // A paste keeps its text whole; CR LF and CR become line breaks.
    c.t.paste('p1\r\np2\rp3');
    await c.t.waitText('│p3');
    c.t.keys('Enter');
    assert.equal(await peer.answer(), JSON.stringify({ feedback: 'p1\np2\np3', images: [] }));
  } finally {
    await c.close();
  }
});

const HELP_LINES = [
  '  操作方式',
  '',
  '    F1          显示帮助',
  '    Enter       提交反馈',
  '    Alt+Enter   换行（多行输入）',
  '    Ctrl+C      退出终端',
  '    F2 / Ctrl+V 粘贴剪贴板截图',
  '    ↑ / ↓       上下移动 / 首尾行翻阅输入历史',
  '    PgUp / PgDn 翻阅摘要（Ctrl+Home/End 到首尾）',
  '    Ctrl+X      移除最后附加的图片',
  '    Esc         清空输入（Ctrl+Z 撤销）/ 关闭帮助',
  '',
  '  快捷命令',
  '',
  '    /his        查看提交历史',
  '    /help       显示此帮助',
  '    /images     查看已附加的图片',
  '    /screenshot 粘贴剪贴板截图',
  '    /quit       退出终端',
  '    @image:路径 附加图片文件',
];

test('help popup and history pages at 80x24', { timeout: 150000 }, async () => {
  const c = await startClient();
  try {
    for (let i = 1; i <= 4; i++) {
      const peer = await connectPeer(c.port);
      peer.sendSummary(`第${i}次摘要\n第二行\n第三行`);
      await waitInput(c.t);
      c.t.type(`answer ${i}`);
      c.t.keys('Enter');
      await peer.answer();
      await waitWaiting(c.t);
    }
    const peer = await connectPeer(c.port);
    peer.sendSummary('summary 5');
    await waitInput(c.t);

    c.t.keys('F1');
    await c.t.waitText('帮助 (Esc 关闭)');
    const rows = c.t.capture();
    // Every line of the help fits: the popup grows to 22 rows (1 to 22)
    // and to 51 columns for its widest line.
    const help = box(' 帮助 (Esc 关闭) ', HELP_LINES, 51, 22);
    for (let i = 0; i < 22; i++) {
      assert.ok(rows[1 + i].includes(help[i].replace(/\s+$/u, '')), `popup row ${1 + i}: ${rows[1 + i]}`);
    }
    assert.ok(!rows.join('\n').includes('滚动'), 'nothing to scroll');
    const esc = c.t.capture({ escapes: true });
    assert.equal(styleOf(esc, ' 帮助 (Esc 关闭) '), 'fg:35');
    assert.equal(styleOf(esc, '  操作方式'), 'bold');
    assert.equal(styleOf(esc, '    Alt+Enter   '), 'fg:36');
    c.t.keys('Escape');
    await c.t.waitScreen((r) => !r.join('\n').includes('帮助 (Esc'), 'the help to close');

    c.t.type('/his');
    c.t.keys('Enter');
    await c.t.waitText('历史记录 [2/2]');
    const page2 = c.t.capture();
    assert.equal(page2[0].replace(/ \d+ │/u, ' P │'), ' ● 已连接 │ ⚡ P │ 📋 4 │ 历史记录');
    assert.deepEqual(page2.slice(1, 8), ['', '  ▌ 历史记录 [2/2]', '', page2[4], '    第4次摘要', '    第二行...', '    → answer 4']);
    assert.match(page2[4], /^  #4 \d\d-\d\d \d\d:\d\d$/u);
    assert.equal(page2[23], ' p/← 上一页  n/→ 下一页  q/Esc 返回');
    c.t.keys('p');
    await c.t.waitText('历史记录 [1/2]');
    const page1 = c.t.capture();
    assert.deepEqual(
      page1.filter((r) => r.startsWith('  #')).map((r) => r.slice(0, 4)),
      ['  #1', '  #2', '  #3'],
    );
    c.t.keys('Left');
    c.t.keys('Right', 'Right');
    await c.t.waitText('历史记录 [2/2]');
    c.t.keys('q');
    await waitInput(c.t);
    // /HIS with blanks around works too; /HIS 2 is an answer.
    c.t.type('  /HIS  ');
    c.t.keys('Enter');
    await c.t.waitText('历史记录 [2/2]');
    c.t.keys('Escape');
    await waitInput(c.t);
    c.t.type('/HIS 2');
    c.t.keys('Enter');
    assert.equal(await peer.answer(), JSON.stringify({ feedback: '/HIS 2', images: [] }));
  } finally {
    await c.close();
  }
});

test('wide text: a 50-character CJK line wraps 39 + 11, the rule is 60 wide at 200 columns, PageDown scrolls', { timeout: 150000 }, async () => {
  const c = await startClient();
  try {
    const cjk = '汉'.repeat(50);
    const peer = await connectPeer(c.port);
    peer.sendSummary(`${cjk}\n${Array.from({ length: 30 }, (_, i) => `row ${i + 1}`).join('\n')}`);
    await waitInput(c.t);
    const rows = c.t.capture();
    assert.equal(rows[2], '│' + '汉'.repeat(39) + '│');
    assert.equal(rows[3], '│' + '汉'.repeat(11) + ' '.repeat(56) + '│');
    // 15 panel rows: a page is 14, the last row of the one before stays.
    c.t.keys('PageDown');
    await c.t.waitText('│row 13 ');
    assert.equal(c.t.capture()[2], '│row 13' + ' '.repeat(72) + '│');
    // The last page ends with the last row; no scrolling past it.
    for (let i = 0; i < 10; i++) c.t.keys('PageDown');
    await c.t.waitScreen((r) => r[16] === '│row 30' + ' '.repeat(72) + '│' && r[2].startsWith('│row 16 '), 'the last page');
    c.t.keys('C-Home');
    await c.t.waitScreen((r) => r[2] === rows[2], 'back at the top');
    peer.close();
    await waitWaiting(c.t);
    c.t.resize(200, 24);
    await c.t.waitScreen((r) => r[12] === '─'.repeat(60), 'a rule of 60 at 200 columns');
    c.t.resize(40, 24);
    await c.t.waitScreen((r) => r[12] === '─'.repeat(40), 'a rule of 40 at 40 columns');
  } finally {
    await c.close();
  }
});

test('a draft and its images survive the summary coming again; after an answer the next box starts empty', { timeout: 150000 }, async () => {
  const c = await startClient();
  try {
    const png = join(c.sandbox.root, 'pic.png');
    writeFileSync(png, Buffer.from('89504e470d0a1a0a0000', 'hex'));
    let peer = await connectPeer(c.port);
    peer.sendSummary('first');
    await waitInput(c.t);
    c.t.type(`@image:${png}`);
    c.t.keys('Enter');
    await c.t.waitText('✅ 已附加: pic.png');
    c.t.type('half an answer');
    await c.t.waitText('│half an answer');

    // The link drops (the box and its draft stay); the summary comes again
    // on a new connection.
    peer.close();
    await waitDraftWaiting(c.t);
    peer = await connectPeer(c.port);
    peer.sendSummary('second');
    const rows = await c.t.waitText('AI 摘要 #2');
    assert.equal(rows.find((r) => r.startsWith('│half')), '│half an answer' + ' '.repeat(64) + '│');
    assert.equal(rows[23], ' 📨 新的摘要已到达，未发送的输入已保留');
    assert.ok(rows[0].includes('🖼️ 1'), rows[0]);
    assert.deepEqual(c.t.cursor(), { x: 15, y: 19, shown: true });

    c.t.type(' and the rest');
    c.t.keys('Enter');
    const sent = JSON.parse(await peer.answer());
    assert.equal(sent.feedback, 'half an answer and the rest');
    assert.equal(sent.images.length, 1);
    assert.equal(sent.images[0].name, 'pic.png');

    // The answer went out: the next summary starts with an empty box.
    await waitWaiting(c.t);
    peer = await connectPeer(c.port);
    peer.sendSummary('third');
    const third = await c.t.waitText('AI 摘要 #3');
    assert.ok(third.some((r) => r.startsWith('│输入反馈内容')), third.join('\n'));
    assert.ok(!third.join('\n').includes('📨'), third.join('\n'));
    assert.ok(!third[0].includes('🖼️'), third[0]);
    peer.close();
  } finally {
    await c.close();
  }
});

// Alt keys as terminals send them (Esc and the key in one write) against a
// typed draft: none clears it; the readline ones edit; Esc alone clears,
// and Ctrl+Z brings the text back.
test('Alt keys never clear the draft; Esc alone clears it and Ctrl+Z undoes that; Esc and Enter stay Alt+Enter', { timeout: 150000 }, async () => {
  const c = await startClient();
  try {
    const peer = await connectPeer(c.port);
    peer.sendSummary('s');
    await waitInput(c.t);
    c.t.type('keep this draft');
    await c.t.waitText('│keep this draft');
    const ALT = [
      ['d', '64', '│keep this draft '],  // at the end: nothing to delete
      ['.', '2e', '│keep this draft '],
      ['p', '70', '│keep this draft '],
      ['space', '20', '│keep this draft '],
      ['q', '71', '│keep this draft '],
      ['b then u', ['62', '75'], '│keep this DRAFT '],
      ['b b then d', ['62', '62', '64'], '│keep  DRAFT '],
    ];
    for (const [name, hex, want] of ALT) {
      for (const h of [hex].flat()) c.t.bytes('1b', h);
      // A marker typed after it shows the key was read.
      c.t.keys('End');
      c.t.type('!');
      await c.t.waitText(want.trimEnd() + '!', 10000).catch((e) => {
        throw new Error(`Alt+${name}: ${e.message}`);
      });
      c.t.keys('BSpace');
      await c.t.waitText(want);
    }
    assert.equal(peer.ended, false, 'nothing was sent');

    // Esc alone clears; Ctrl+Z gives the text back.
    c.t.keys('Escape');
    await c.t.waitText('│输入反馈内容');
    c.t.keys('C-z');
    await c.t.waitText('│keep  DRAFT ');

    // Esc and Enter in one write: a line break in the input.
    c.t.keys('Escape');
    await c.t.waitText('│输入反馈内容');
    c.t.type('a');
    await c.t.waitText('│a ');
    c.t.bytes('1b', '0d');
    c.t.type('b');
    await c.t.waitText('│b ');
    c.t.keys('Enter');
    assert.equal(await peer.answer(), JSON.stringify({ feedback: 'a\nb', images: [] }));
  } finally {
    await c.close();
  }
});

// Resizes the pane and waits until the client has drawn the input view at
// the new width: keys sent before that would reach a client that still
// draws at the old size.
async function resizeInput(t, width, height) {
  t.resize(width, height);
  const border = '┌ 反馈输入 ' + '─'.repeat(width - 12) + '┐';
  await t.waitScreen((r) => r.includes(border), `the input box at ${width}x${height}`);
}

test('at 20x8 the input line with the cursor stays visible; a help taller than the screen scrolls', { timeout: 150000 }, async () => {
  const c = await startClient();
  try {
    const peer = await connectPeer(c.port);
    peer.sendSummary('一段摘要');
    await waitInput(c.t);
    await resizeInput(c.t, 20, 8);
    c.t.type('hello');
    let rows = await c.t.waitText('│hello');
    let cur = c.t.cursor();
    assert.equal(cur.shown, true);
    assert.equal(rows[cur.y], '│hello' + ' '.repeat(13) + '│');
    assert.equal(cur.x, 6);
    // The summary panel gave way: status, one panel row, the box, hints.
    assert.match(rows[1], /^└ AI 摘要 #1 ─*┘$/u);
    assert.equal(rows[2], '┌ 反馈输入 ────────┐');
    assert.equal(rows[6], '└' + '─'.repeat(18) + '┘');
    for (let i = 1; i <= 4; i++) {
      c.t.keys('M-Enter');
      c.t.type(`line${i}`);
    }
    rows = await c.t.waitText('│line4');
    cur = c.t.cursor();
    assert.equal(rows[cur.y], '│line4' + ' '.repeat(13) + '│');
    assert.equal(cur.x, 6);

    // 60x12: the help scrolls with Up, Down, PageUp and PageDown; every
    // line of it can be read.
    await resizeInput(c.t, 60, 12);
    c.t.keys('F1');
    const top = await c.t.waitText('↑↓ 滚动');
    assert.ok(top.join('\n').includes('操作方式'));
    c.t.keys('PageDown', 'PageDown', 'PageDown');
    const bottom = await c.t.waitScreen((r) => r.join('\n').includes('@image:路径') && !r.join('\n').includes('操作方式'), 'the end of the help');
    const seen = [...top, ...bottom].join('\n');
    for (const line of HELP_LINES.filter(Boolean)) assert.ok(seen.includes(line), line);
    c.t.keys('Up');
    await c.t.waitText('Ctrl+X      移除最后附加的图片');
    c.t.keys('PageUp', 'PageUp', 'PageUp');
    await c.t.waitText('操作方式');
    c.t.keys('Escape');
    await c.t.waitScreen((r) => !r.join('\n').includes('帮助 (Esc'), 'the help to close');
    peer.close();
  } finally {
    await c.close();
  }
});

test('summary panel: a CJK run after a Latin word fills the row and wraps between two characters', { timeout: 150000 }, async () => {
  const c = await startClient();
  try {
    const peer = await connectPeer(c.port);
    peer.sendSummary(`Result: ${'汉'.repeat(50)}\n完成了，全部通过。`);
    await waitInput(c.t);
    const rows = c.t.capture();
    assert.equal(rows[2], '│Result: ' + '汉'.repeat(35) + '│');
    assert.equal(rows[3], '│' + '汉'.repeat(15) + ' '.repeat(48) + '│');
    assert.equal(rows[4], '│完成了，全部通过。' + ' '.repeat(60) + '│');
    peer.close();
  } finally {
    await c.close();
  }
});

test('nothing is written to the terminal while the input view stays the same', { timeout: 150000 }, async () => {
  const c = await startClient();
  const out = join(c.sandbox.root, 'pane.out');
  try {
    const peer = await connectPeer(c.port);
    peer.sendSummary('s');
    await waitInput(c.t);
    const png = join(c.sandbox.root, 'pic.png');
    writeFileSync(png, Buffer.from('89504e470d0a1a0a0000', 'hex'));
    c.t.pipeOutput(out);
    // A status message stays for 3 s of ticks, then the hints come back.
    c.t.type(`@image:${png}`);
    c.t.keys('Enter');
    await c.t.waitText('✅ 已附加: pic.png (10 bytes)');
    await c.t.waitScreen((r) => r[23] === HINTS_WITH_IMAGES, 'the hints to come back', 20000);
    // Drawn text as it reaches the terminal (a cell after a wide character
    // is placed on its own, so these are ASCII).
    const message = '(10 bytes)';
    const hints = 'Alt+Enter';
    const after = await until(() => {
      const all = readFileSync(out, 'latin1');
      const at = all.lastIndexOf(message);
      if (at < 0) return undefined;
      const rest = all.slice(at);
      return rest.includes(hints) ? rest.slice(0, rest.indexOf(hints)) : undefined;
    }, 'the hints in the output');
    // Between the message and the frame that takes it away, nothing but
    // the end of the message's frame and the start of the next one: the
    // cursor is hidden once, for that frame.
    assert.equal(after.split('\x1b[?25l').length - 1, 1, JSON.stringify(after));
    peer.close();
  } finally {
    try {
      c.t.tmux(['pipe-pane']);
    } catch {}
    await c.close();
  }
});
