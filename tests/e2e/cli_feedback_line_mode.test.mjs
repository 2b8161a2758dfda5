// The line-mode client (`cli-feedback --legacy`) in a real terminal: a
// private tmux server runs it, keys arrive by send-keys, pastes by
// paste-buffer, the screen (and its scrollback) is read by capture-pane,
// and a scripted server, or copilot-server itself, speaks the link.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, STAND_IN_SESSION, makeSandbox, portFileOf, childPids, frame, lengthPrefix, until, waitGone } from '../lib/index.mjs';
import { startCopilot } from '../lib/copilot.mjs';
import { Tmux, connectPeer, summaryBody, waitPortFile } from '../lib/tmux.mjs';
import { styleOf } from '../lib/tui_screen.mjs';
import { startClient as startTuiClient } from '../lib/tui_client.mjs';

const RULE = '  ' + '─'.repeat(76);
const HINT = '  ' + '─'.repeat(56) + ' Enter 提交 · /help';
const BANNER = [
  '',
  '   #####  ###  #   # ### #   #',
  '     #   #   # #   #  #  #  #',
  '     #   #   # #   #  #  ###',
  '     #   #   #  # #   #  # #',
  '     #   #   #  # #   #  #  #',
  '     #    ###    #   ### #   #',
  '',
  '   v2.0.30 ·  demo',
  '',
];

// The line-mode client in tmux (80 columns, 60 rows). With `shell`, its
// shell prints the terminal's modes after its exit status too.
const startClient = (options = {}) =>
  startTuiClient({
    height: 60,
    args: ['--legacy'],
    ready: '等待 AI 发送任务...',
    shellAfter: 'stty -a | tr " " "\\n" | grep -x -e icanon -e -icanon -e echo -e -echo | tr "\\n" " "; echo; ',
    ...options,
  });

// Everything the pane printed, scrollback included, trailing blanks dropped.
function history(t) {
  const out = t.tmux(['capture-pane', '-p', '-J', '-S', '-', '-E', '-']);
  const rows = out.split('\n').map((r) => r.replace(/\s+$/u, ''));
  while (rows.length && rows[rows.length - 1] === '') rows.pop();
  return rows;
}

function count(rows, text) {
  // A prompt row; Backspace after a non-ASCII character may have erased
  // its blank.
  if (text === '> ') return rows.filter((r) => r.startsWith('>')).length;
  return rows.filter((r) => r.includes(text)).length;
}

async function waitCount(t, text, n, what = `${n} × ${JSON.stringify(text)}`) {
  return until(() => count(history(t), text) >= n || undefined, what, { timeout: 30000 }).catch((e) => {
    throw new Error(`${e.message}; screen:\n${history(t).join('\n')}`);
  });
}

// The prompt of a new line is shown (the n-th one in all).
const waitPrompt = (t, n) => waitCount(t, '> ', n, `prompt ${n}`);

// One exchange: summary in, answer typed, the frame's body back.
async function answerOnce(c, summary, keys, promptNo) {
  const peer = await connectPeer(c.port);
  peer.sendSummary(summary);
  await waitPrompt(c.t, promptNo);
  keys();
  return peer.answer();
}

test('start-up lines, the exchange screen at 80 columns, an answer and its frame', { timeout: 180000 }, async () => {
  const c = await startClient();
  try {
    const start = history(c.t);
    assert.deepEqual(start, [...BANNER, RULE, `  ● 持久模式  │ 端口 ${c.port}`, '', '  ● 等待 AI 发送任务...']);
    const esc = c.t.capture({ escapes: true });
    assert.equal(styleOf(esc, '#####'), 'fg:33');
    assert.equal(styleOf(esc, 'v2.0.30'), 'bold');
    assert.equal(styleOf(esc, 'demo'), 'fg:90');
    assert.equal(styleOf(esc, '持久模式'), '');
    assert.equal(styleOf(esc, '端口 '), '');
    assert.equal(styleOf(esc, String(c.port)), 'fg:90');
    assert.equal(styleOf(esc, '等待 AI'), 'fg:36');
    assert.equal(styleOf(esc, '─'), 'fg:90');

    const peer = await connectPeer(c.port);
    peer.sendSummary('## 完成\n- 第一项\n- **第二项**');
    await waitPrompt(c.t, 1);
    const shown = history(c.t).slice(start.length);
    assert.deepEqual(shown, ['', RULE, '', '  ▌ AI 摘要 #1', '', '  完成', '', '  • 第一项', '  • 第二项', '', HINT, '', '>']);
    const esc2 = c.t.capture({ escapes: true });
    assert.equal(styleOf(esc2, '▌'), 'fg:96');
    assert.equal(styleOf(esc2, 'AI 摘要 #1'), 'bold fg:96');
    assert.equal(styleOf(esc2, '完成'), 'bold underline fg:96');
    assert.equal(styleOf(esc2, '第二项'), 'bold');
    assert.equal(styleOf(esc2, 'Enter 提交'), 'fg:90');
    assert.deepEqual(c.t.cursor(), { x: 2, y: shown.length + start.length - 1, shown: true });

    c.t.type('hello 世界');
    await c.t.waitText('> hello 世界');
    c.t.keys('Enter');
    assert.equal(await peer.answer(), JSON.stringify({ feedback: 'hello 世界', images: [] }));
    await waitCount(c.t, '等待 AI 发送任务...', 2);
    assert.deepEqual(history(c.t).slice(start.length + shown.length - 1), [
      '> hello 世界',
      RULE,
      '',
      '  ✓ 反馈已提交 · 共 1 条记录',
      '',
      '  ● 等待 AI 发送任务...',
    ]);
    const esc3 = c.t.capture({ escapes: true });
    assert.equal(styleOf(esc3, '✓'), 'bold fg:32');
    assert.equal(styleOf(esc3, '反馈已提交'), 'fg:90');

    // The next exchange numbers its header after the records.
    const peer2 = await connectPeer(c.port);
    peer2.sendSummary('again');
    await c.t.waitText('AI 摘要 #2');
    peer2.close();
  } finally {
    await c.close();
  }
});

test('continuation window, two Enters, a CR LF paste, Backspace and Ctrl+D', { timeout: 180000 }, async () => {
  const c = await startClient();
  try {
    const open = async (n) => {
      const peer = await connectPeer(c.port);
      peer.sendSummary(`s${n}`);
      await waitPrompt(c.t, n);
      return peer;
    };
    const answer = (feedback) => JSON.stringify({ feedback, images: [] });

    // a, Enter and b leave tmux in one write: b is inside the window.
    let peer = await open(1);
    c.t.keys('a', 'Enter', 'b');
    await c.t.waitText('> a↵b');
    assert.equal(peer.ended, false, 'the line is still open');
    c.t.keys('Enter');
    assert.equal(await peer.answer(), answer('a\nb'));

    // Two Enters: a line break, and the line stays open.
    peer = await open(2);
    c.t.keys('Enter', 'Enter');
    await c.t.waitText('> ↵');
    c.t.type('x');
    await c.t.waitText('> ↵x');
    assert.equal(peer.ended, false, 'the line is still open');
    c.t.keys('Enter');
    assert.equal(await peer.answer(), answer('\nx'));

    // A bracketed paste's CR LF line ends are one LF each; one arrow each.
    peer = await open(3);
    c.t.paste('l1\r\nl2\r\n');
    await c.t.waitText('> l1↵l2↵');
    c.t.type('z');
    await c.t.waitText('> l1↵l2↵z');
    c.t.keys('Enter');
    assert.equal(await peer.answer(), answer('l1\nl2\nz'));

    // Backspace: as many columns as the character took (two after a wide
    // one, one after é or ASCII), nothing on empty text.
    peer = await open(4);
    const row = () => c.t.cursor().y;
    const y = row();
    c.t.type('中a');
    await until(() => c.t.cursor().x === 5 || undefined, 'the cursor after 中a');
    for (const x of [4, 2]) {
      c.t.keys('BSpace');
      await until(() => c.t.cursor().x === x || undefined, `the cursor at column ${x}`);
    }
    c.t.type('é');
    await until(() => c.t.cursor().x === 3 || undefined, 'the cursor after é');
    c.t.keys('BSpace');
    await until(() => c.t.cursor().x === 2 || undefined, 'one column erased after é');
    c.t.keys('BSpace', 'y');
    await until(() => c.t.cursor().x === 3 || undefined, 'the cursor after y');
    assert.equal(row(), y);
    assert.equal(c.t.capture()[y], '> y');
    c.t.keys('Enter');
    assert.equal(await peer.answer(), answer('y'));

    // Ctrl+D sends what was typed, recorded; on an empty line, an empty answer.
    peer = await open(5);
    c.t.type('kept');
    await c.t.waitText('> kept');
    c.t.keys('C-d');
    assert.equal(await peer.answer(), answer('kept'));
    await c.t.waitText('✓ 反馈已提交 · 共 5 条记录');
    peer = await open(6);
    c.t.keys('C-d');
    assert.equal(await peer.answer(), answer(''));
    await c.t.waitText('✓ 反馈已提交 · 共 6 条记录');
  } finally {
    await c.close();
  }
});

test('the server going away, bad frames, a body without "text", /help, /images and @image:', { timeout: 180000 }, async () => {
  const c = await startClient();
  try {
    // Closed while the user is idle: the disconnection line, then waiting.
    let peer = await connectPeer(c.port);
    peer.sendSummary('going away');
    await waitPrompt(c.t, 1);
    peer.close();
    await c.t.waitText('  ⚠ AI 连接已断开（正在重新连接...）');
    await waitCount(c.t, '等待 AI 发送任务...', 2);
    assert.equal(styleOf(c.t.capture({ escapes: true }), '⚠'), 'bold fg:33');
    assert.equal(styleOf(c.t.capture({ escapes: true }), 'AI 连接已断开'), 'fg:33');

    const before = history(c.t);
    const len = lengthPrefix;
    for (const [what, bytes] of [
      ['length 0', len(0)],
      ['length 5,242,881', len(5242881)],
      ['a body that is not JSON', frame('{"text":')],
      ['a probe', Buffer.alloc(0)],
    ]) {
      const p = await connectPeer(c.port);
      if (bytes.length) p.send(bytes);
      else p.sock.end();
      assert.equal((await p.received()).length, 0, what);
    }
    assert.deepEqual(history(c.t), before, 'nothing printed for the bad frames');

    // A body without "text": an empty summary, and an answer is taken.
    peer = await connectPeer(c.port);
    peer.send(frame(JSON.stringify({ type: 'summary' })));
    await waitPrompt(c.t, 2);
    assert.deepEqual(history(c.t).slice(before.length), ['', RULE, '', '  ▌ AI 摘要 #1', '', '', HINT, '', '>']);

    c.t.type('/HELP');
    c.t.keys('Enter');
    await waitPrompt(c.t, 3);
    const help = history(c.t);
    const h = help.lastIndexOf('  操作方式');
    assert.deepEqual(help.slice(h - 3, h + 17), [
      '',
      RULE,
      '',
      '  操作方式',
      '',
      '    Enter  提交反馈',
      '    Ctrl+C  退出终端',
      '',
      '  快捷命令',
      '',
      '    /his        查看提交历史（可翻页）',
      '    /his N      跳转到第 N 页',
      '    /images     查看已附加的图片列表',
      '    /help       显示此帮助',
      '    /quit       退出终端',
      '    @image:路径  附加图片文件',
      '',
      RULE,
      '',
      '>',
    ]);

    const png = join(c.sandbox.root, 'pic.png');
    const bytes = Buffer.from('89504e470d0a1a0a0000', 'hex');
    (await import('node:fs')).writeFileSync(png, bytes);
    const steps = [
      ['/images', '  (无已附加图片)'],
      [`@image:  ${png}  `, `  ✅ 已附加图片: pic.png (${bytes.length} bytes)`],
      ['@image:   ', '  ❌ 图片处理失败: 文件不存在:'],
      ['/Images', `  1. pic.png (${bytes.length} bytes)`],
    ];
    let prompts = 3;
    for (const [typed, line] of steps) {
      c.t.type(typed);
      c.t.keys('Enter');
      await waitPrompt(c.t, ++prompts);
      const rows = history(c.t);
      assert.equal(rows.at(-2), line, typed);
    }
    // An empty line sends the pending image with a blank text.
    c.t.keys('Enter');
    const sent = JSON.parse(await peer.answer());
    assert.equal(sent.feedback, '');
    assert.deepEqual(sent.images, [{ name: 'pic.png', data: bytes.toString('base64'), mime_type: 'image/png', size: bytes.length }]);
  } finally {
    await c.close();
  }
});

test('the history pager over 7 records', { timeout: 120000 }, async () => {
  const c = await startClient({ height: 40 });
  try {
    let prompts = 0;
    for (let i = 1; i <= 7; i++) {
      const peer = await connectPeer(c.port);
      peer.sendSummary(`summary ${i}\nsecond line`);
      await waitPrompt(c.t, ++prompts);
      c.t.type(`answer ${i}`);
      await c.t.waitText(`> answer ${i}`);
      c.t.keys('Enter');
      assert.equal(await peer.answer(), JSON.stringify({ feedback: `answer ${i}`, images: [] }));
    }
    const peer = await connectPeer(c.port);
    peer.sendSummary('the eighth');
    await waitPrompt(c.t, ++prompts);
    await c.t.waitText('AI 摘要 #8');

    const header = (p) => `  ▌ 历史记录 [${p}/3]`;
    const headers = () => history(c.t).filter((r) => r.startsWith('  ▌ 历史记录 '));
    let drawn = 0;
    const key = async (k, page) => {
      c.t.keys(k);
      await until(() => headers().length > drawn || undefined, `a page after ${k}`);
      drawn = headers().length;
      assert.equal(headers().at(-1), header(page), k);
    };
    const command = async (typed, page) => {
      c.t.type(typed);
      c.t.keys('Enter');
      await until(() => headers().length > drawn || undefined, `the pager of ${typed}`);
      drawn = headers().length;
      assert.equal(headers().at(-1), header(page), typed);
    };
    const leave = async () => {
      c.t.keys('q');
      await waitPrompt(c.t, ++prompts);
    };

    await command('/his', 3);
    const rows = history(c.t);
    const at = rows.lastIndexOf(header(3));
    assert.deepEqual(rows.slice(at, at + 9), [
      header(3),
      '',
      rows[at + 2],
      '    summary 7',
      '    second line',
      '    → answer 7',
      '',
      RULE,
      '  p 上一页  |  q 返回',
    ]);
    assert.match(rows[at + 2], /^ {2}#7 \d\d-\d\d \d\d:\d\d$/);
    await key('p', 2);
    assert.equal(history(c.t).at(-1), '  p 上一页  |  n 下一页  |  q 返回');
    await key('p', 1);
    assert.equal(history(c.t).at(-1), '  n 下一页  |  q 返回');
    await key('p', 1);
    assert.equal(count(history(c.t), '  (已是第一页)'), 1);
    await key('3', 3);
    await key('0', 3);
    await leave();

    await command('/his 2', 2);
    const all = history(c.t);
    const page2 = all.slice(all.lastIndexOf(header(2))).join('\n');
    assert.match(page2, /#4 .*\n {4}summary 4\n {4}second line\n {4}→ answer 4\n\n {2}#5 /u);
    await leave();
    await command('/his 9', 3);
    await leave();
    await command('/His', 3);
    await leave();

    // "/HIS 2" is no command: it is the answer.
    c.t.type('/HIS 2');
    c.t.keys('Enter');
    assert.equal(await peer.answer(), JSON.stringify({ feedback: '/HIS 2', images: [] }));
  } finally {
    await c.close();
  }
});

test('/quit, Ctrl+C (also while waiting), SIGTERM and SIGHUP end with 0, restore the terminal and remove the port file', { timeout: 120000 }, async () => {
  for (const how of ['/quit', 'C-c', 'waiting C-c', 'SIGTERM', 'SIGHUP']) {
    const c = await startClient({ shell: true });
    try {
      if (how === 'waiting C-c') {
        const pid = c.clientPid();
        c.t.keys('C-c');
        const rows = await c.t.waitScreen((r) => r.includes('exit:0') && r[r.indexOf('exit:0') + 1] !== '', 'the exit status and the modes');
        await waitGone(pid);
        const at = rows.indexOf('exit:0');
        assert.equal(rows[at - 1], '👋 终端退出', how);
        assert.equal(rows[at - 2], '  ● 等待 AI 发送任务...', how);
        assert.equal(rows[at + 1], 'icanon echo', `${how}: the terminal's modes are back`);
        assert.equal(existsSync(c.portFile), false, `${how}: the port file is gone`);
        continue;
      }
      const peer = await connectPeer(c.port);
      peer.sendSummary('bye');
      await waitPrompt(c.t, 1);
      c.t.type('typed');
      await c.t.waitText('> typed');
      const pid = c.clientPid();
      if (how === '/quit') {
        c.t.keys('C-u');
        c.t.keys('BSpace', 'BSpace', 'BSpace', 'BSpace', 'BSpace', 'BSpace');
        await c.t.waitScreen((rows) => rows.some((r) => r === '>' || r === '> u'), 'the line emptied');
        c.t.type('/QUIT');
        c.t.keys('Enter');
      } else if (how === 'C-c') {
        c.t.keys('C-c');
      } else {
        process.kill(pid, how);
      }
      // The shell prints the terminal's modes on the row after the status.
      const rows = await c.t.waitScreen((r) => r.includes('exit:0') && r[r.indexOf('exit:0') + 1] !== '', 'the exit status and the modes');
      await waitGone(pid);
      const at = rows.indexOf('exit:0');
      assert.equal(rows[at - 1], '👋 终端退出', how);
      assert.equal(rows[at + 1], 'icanon echo', `${how}: the terminal's modes are back`);
      assert.equal(existsSync(c.portFile), false, `${how}: the port file is gone`);
      assert.equal((await peer.received()).length, 0, `${how}: nothing was sent`);
    } finally {
      await c.close();
    }
  }
});

test('standard input not a terminal: nothing is sent, the port file goes, the client ends', { timeout: 180000 }, async () => {
  const box = makeSandbox();
  const id = STAND_IN_SESSION;
  const child = spawn(BIN, ['cli-feedback', '--legacy', '--session-id', id, '--project-name', 'demo'], {
    env: box.env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  let stdout = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  try {
    const portFile = portFileOf(box, id);
    const port = await waitPortFile(portFile);
    const peer = await connectPeer(port);
    peer.sendSummary('nobody is there');
    assert.equal((await peer.received()).length, 0);
    assert.equal(await exited, 0);
    assert.match(stderr, /^❌ 终端输入不可用: .+\n$/u);
    assert.equal(existsSync(portFile), false);
    assert.ok(stdout.includes('AI 摘要 #1'));
  } finally {
    if (child.exitCode === null) child.kill('SIGKILL');
    await exited;
    box.cleanup();
  }
});

test('copilot-server finds the hand-started line-mode client by its process id', { timeout: 180000 }, async () => {
  // The terminal path (not the web page of a remote session): the server
  // counts as running inside tmux; its launcher is never needed here.
  const srv = startCopilot({ TMUX: '/nonexistent/tmux-socket,1,0' });
  let c;
  try {
    c = await startClient({ box: srv.box, id: String(srv.child.pid) });
    srv.call(1, { summary: '# 请检查\n改动 `a.cpp`', project_directory: srv.box.root, timeout: 0 });
    await c.t.waitText('AI 摘要 #1', 20000);
    await waitPrompt(c.t, 1);
    const rows = history(c.t);
    assert.ok(rows.includes('  请检查') && rows.includes('  改动 a.cpp'), rows.join('\n'));
    c.t.type('看过了');
    await c.t.waitText('> 看过了');
    c.t.keys('Enter');
    const r = await srv.response(1, 20000);
    assert.equal(r.result.content[0].text, '=== 用户反馈 ===\n看过了');
    await c.t.waitText('共 1 条记录');
    assert.equal(existsSync(c.portFile), true);
  } finally {
    if (c) await c.t.kill();
    await srv.stop();
  }
});

test('a paste with CR line ends reaches the agent with LF; Backspace after xa中é erases what the screen shows', { timeout: 180000 }, async () => {
  const c = await startClient();
  try {
    // 517 lines pasted as tmux and xterm send them: CR line ends.
    let peer = await connectPeer(c.port);
    peer.sendSummary('paste');
    await waitPrompt(c.t, 1);
    const lines = Array.from({ length: 517 }, (_, i) => `line ${i + 1}`);
    c.t.paste(lines.join('\r') + '\r');
    await c.t.waitText('line 517↵');
    c.t.keys('Enter');
    assert.equal(await peer.answer(), JSON.stringify({ feedback: lines.join('\n') + '\n', images: [] }));

    // Three Backspaces after xa中é: é, 中 and a go, x stays, on the
    // screen as in the answer.
    peer = await connectPeer(c.port);
    peer.sendSummary('erase');
    await waitPrompt(c.t, 2);
    const y = c.t.cursor().y;
    c.t.type('xa中é');
    await until(() => c.t.cursor().x === 7 || undefined, 'the cursor after xa中é');
    c.t.keys('BSpace', 'BSpace', 'BSpace');
    await until(() => c.t.cursor().x === 3 || undefined, 'the cursor after x');
    assert.equal(c.t.capture()[y], '> x');
    c.t.keys('Enter');
    assert.equal(await peer.answer(), JSON.stringify({ feedback: 'x', images: [] }));
  } finally {
    await c.close();
  }
});

test('keys typed while waiting for a summary are neither echoed nor sent', { timeout: 180000 }, async () => {
  const c = await startClient();
  try {
    await until(() => c.t.ttyState().raw || undefined, 'the terminal in raw mode while waiting');
    c.t.type('clear');
    c.t.keys('C-l');
    // The client has read them (nothing waits in the terminal's queue).
    await until(() => c.t.ttyState().unread === 0 || undefined, 'the keys to be read');
    const peer = await connectPeer(c.port);
    peer.sendSummary('after');
    await waitPrompt(c.t, 1);
    c.t.type('/HELP');
    c.t.keys('Enter');
    await waitPrompt(c.t, 2);
    const all = history(c.t);
    assert.ok(all.includes('  操作方式'), 'the help was shown');
    assert.ok(!all.some((r) => r.includes('clear') || r.includes('^L')), all.join('\n'));
    assert.equal(peer.ended, false, 'nothing was sent');
    c.t.type('ok');
    c.t.keys('Enter');
    assert.equal(await peer.answer(), JSON.stringify({ feedback: 'ok', images: [] }));
  } finally {
    await c.close();
  }
});

test('an answer the server did not get is kept for the next prompt, with its images', { timeout: 180000 }, async () => {
  const c = await startClient();
  try {
    const png = join(c.sandbox.root, 'pic.png');
    (await import('node:fs')).writeFileSync(png, Buffer.from('89504e470d0a1a0a0000', 'hex'));
    let peer = await connectPeer(c.port);
    peer.sendSummary('first');
    await waitPrompt(c.t, 1);
    c.t.type(`@image:${png}`);
    c.t.keys('Enter');
    await waitPrompt(c.t, 2);
    c.t.type('keep this');
    await c.t.waitText('> keep this');
    // The server goes away while the user pauses.
    peer.close();
    await c.t.waitText('  ⚠ AI 连接已断开（正在重新连接...）');
    await waitCount(c.t, '等待 AI 发送任务...', 2);

    peer = await connectPeer(c.port);
    peer.sendSummary('again');
    await waitPrompt(c.t, 3);
    const rows = history(c.t);
    assert.equal(rows.at(-2), '  📨 新的摘要已到达，未发送的输入已保留');
    assert.equal(rows.at(-1), '> keep this');
    c.t.type(' and more');
    await c.t.waitText('> keep this and more');
    c.t.keys('Enter');
    const sent = JSON.parse(await peer.answer());
    assert.equal(sent.feedback, 'keep this and more');
    assert.equal(sent.images.length, 1);

    // Sent: the next prompt starts empty.
    peer = await connectPeer(c.port);
    peer.sendSummary('third');
    await waitPrompt(c.t, 4);
    assert.equal(history(c.t).at(-1), '>');
    peer.close();
  } finally {
    await c.close();
  }
});
