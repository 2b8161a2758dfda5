// The unsent answer outlives its window: whatever ends the full-screen
// client (Ctrl+C, /quit, the window closed, SIGHUP, SIGTERM, its server
// killed) the text is in a private file of the project's, and the next
// window shows it. Line mode keeps its unsent line the same way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { makeSandbox, until, waitGone } from '../lib/index.mjs';
import { startCopilot } from '../lib/copilot.mjs';
import { Tmux, connectPeer } from '../lib/tmux.mjs';
import { draftFileName, startClient, waitDraftWaiting, waitInput } from '../lib/tui_client.mjs';

const draftPath = (box, project = 'demo') => join(box.home, '.tovik', draftFileName(project));

// The draft file's text once it holds `text`.
const waitDraftFile = (box, text) =>
  until(() => {
    try {
      return JSON.parse(readFileSync(draftPath(box), 'utf8')).feedback === text;
    } catch {
      return false;
    }
  }, `the draft file to hold ${JSON.stringify(text)}`);

const WAYS_OUT = [
  ['Ctrl+C', async (c) => c.t.keys('C-c')],
  ['/quit', async (c) => {
    // On a line of its own below the draft: the draft stays.
    c.t.keys('M-Enter');
    c.t.type('/quit');
    c.t.keys('Enter');
  }],
  ['kill-window', async (c) => c.t.tmux(['kill-window'])],
  ['SIGHUP', async (c) => process.kill(c.clientPid(), 'SIGHUP')],
  ['SIGTERM', async (c) => process.kill(c.clientPid(), 'SIGTERM')],
];

test('every way out keeps the draft; the next window shows it and sending removes it', { timeout: 150000 }, async () => {
  const box = makeSandbox();
  try {
    for (const [name, leave] of WAYS_OUT) {
      const c = await startClient({ box });
      try {
        const peer = await connectPeer(c.port);
        peer.sendSummary('s');
        await waitInput(c.t);
        const text = `draft before ${name}`;
        c.t.type(text);
        await c.t.waitText(`│${text}`);
        // Written a moment after the last key, before any way out.
        await waitDraftFile(box, text);
        assert.equal(statSync(draftPath(box)).mode & 0o777, 0o600, name);
        const pid = c.clientPid();
        await leave(c, text);
        await waitGone(pid, `the client after ${name}`);
        await waitDraftFile(box, text);
        peer.close();
      } finally {
        await c.close({ keepSandbox: true });
      }
      // The next window of the project starts with it, and a notice.
      const next = await startClient({ box, ready: '反馈输入' });
      try {
        const rows = await next.t.waitText(`│draft before ${name}`);
        assert.ok(rows[0].includes('⏳ 等待中'), rows[0]);
        assert.equal(rows[23], ' 📝 已恢复上次未发送的输入');
        // q is a letter of the draft here; Enter has nothing to answer.
        next.t.type('q');
        await next.t.waitText(`│draft before ${name}q`);
        next.t.keys('Enter');
        await next.t.waitText('⏳ 尚无待回复的摘要，输入已保留');
        // The summary comes: the draft goes out and its file goes.
        const peer = await connectPeer(next.port);
        peer.sendSummary('again');
        await next.t.waitText('AI 摘要 #1');
        next.t.keys('Enter');
        assert.equal(JSON.parse(await peer.answer()).feedback, `draft before ${name}q`);
        await until(() => !existsSync(draftPath(box)), 'the draft file to go once sent');
      } finally {
        await next.close({ keepSandbox: true });
      }
    }
  } finally {
    box.cleanup();
  }
});

test('the server killed while the user types: the box stays, the draft reaches the next window', { timeout: 150000 }, async () => {
  const box = makeSandbox();
  // A stand-in server: the client serves the process its session id names.
  const server = spawn('sleep', ['600'], { stdio: 'ignore' });
  try {
    const c = await startClient({ box, id: String(server.pid) });
    try {
      const peer = await connectPeer(c.port);
      peer.sendSummary('s');
      await waitInput(c.t);
      c.t.type('typed when the server died');
      await c.t.waitText('│typed when the server died');
      server.kill('SIGKILL');
      const rows = await c.t.waitText('○ 服务已退出');
      assert.ok(rows.some((r) => r.startsWith('│typed when the server died ')), rows.join('\n'));
      await waitDraftFile(box, 'typed when the server died');
      const pid = c.clientPid();
      c.t.keys('C-c');
      await waitGone(pid, 'the client');
      peer.close();
    } finally {
      await c.close({ keepSandbox: true });
    }
    const next = await startClient({ box, ready: '反馈输入' });
    try {
      await next.t.waitText('│typed when the server died');
    } finally {
      await next.close({ keepSandbox: true });
    }
  } finally {
    server.kill('SIGKILL');
    await waitGone(server.pid);
    box.cleanup();
  }
});

test('line mode: the unsent line survives Ctrl+C and comes back after the prompt of the next window', { timeout: 150000 }, async () => {
  const box = makeSandbox();
  try {
    const c = await startClient({ box, args: ['--legacy'] });
    try {
      const peer = await connectPeer(c.port);
      peer.sendSummary('s');
      await c.t.waitScreen((rows) => rows.includes('>'), 'the prompt');
      c.t.type('half a line');
      await c.t.waitText('> half a line');
      await waitDraftFile(box, 'half a line');
      const pid = c.clientPid();
      c.t.keys('C-c');
      await waitGone(pid, 'the client');
      peer.close();
    } finally {
      await c.close({ keepSandbox: true });
    }
    const next = await startClient({ box, args: ['--legacy'] });
    try {
      await next.t.waitText('📝 已恢复上次未发送的输入');
      const peer = await connectPeer(next.port);
      peer.sendSummary('again');
      await next.t.waitText('> half a line');
      next.t.type(', finished');
      next.t.keys('Enter');
      assert.equal(JSON.parse(await peer.answer()).feedback, 'half a line, finished');
      await until(() => !existsSync(draftPath(box)), 'the draft file to go once sent');
    } finally {
      await next.close({ keepSandbox: true });
    }
  } finally {
    box.cleanup();
  }
});

test('a call whose deadline passes while the user types: the box stays, q is a letter, the next call gets the draft', { timeout: 150000 }, async () => {
  const box = makeSandbox();
  const t = Tmux.start({ env: { ...box.env, TMUX_TMPDIR: box.root }, command: ['sleep', '600'], width: 80, height: 24 });
  const socket = t.tmux(['display-message', '-p', '#{socket_path}']).trim();
  const srv = startCopilot({ TMUX: `${socket},${t.serverPid},0` });
  try {
    const project = join(srv.box.root, 'demo');
    srv.call(1, { summary: 'first', project_directory: project, timeout: 10 });
    const windowId = await until(() => {
      const line = t.tmux(['list-windows', '-F', '#{window_id}\t#{window_name}']).split('\n').find((l) => l.endsWith('\t🐭 Tovik - demo'));
      return line?.split('\t')[0];
    }, 'the client window', { timeout: 15000 });
    const w = t.at(windowId);
    await w.waitText('反馈输入', 15000);
    w.type('not done yet');
    await w.waitText('│not done yet');
    // The deadline passes: the call returns without this answer.
    await srv.response(1, 30000);
    await waitDraftWaiting(w);
    w.type(' quite');
    await w.waitText('│not done yet quite');
    srv.call(2, { summary: 'second', project_directory: project, timeout: 0 });
    await w.waitText('AI 摘要 #2', 15000);
    w.keys('Enter');
    const r2 = await srv.response(2, 15000);
    assert.equal(r2.result.content[0].text, '=== 用户反馈 ===\nnot done yet quite');
  } finally {
    await t.kill();
    await srv.stop();
    box.cleanup();
  }
});
