// A terminal client belongs to the one server process that started it: when
// that process ends, the client says so where it showed the connection,
// removes its port file (no later server with the same process id finds it)
// and stops listening. A launch cut short by the end of the server's input
// leaves no launcher behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { BIN, makeSandbox, portFileOf, until, waitGone } from '../lib/index.mjs';
import { startCopilot } from '../lib/copilot.mjs';
import { Tmux, waitPortFile } from '../lib/tmux.mjs';
import { draftFileName } from '../lib/tui_client.mjs';

const WINDOW = '🐭 Tovik - demo';
const GONE = '○ 服务已退出';

// Whether something listens on 127.0.0.1:port.
function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

// The processes whose parent is `pid`, whichever of its threads started
// them: [{ pid, start, cmdline }].
function childrenOf(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) !== pid) continue;
      const cmdline = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean);
      out.push({ pid: Number(name), start: fields[19], cmdline });
    } catch {}
  }
  return out;
}

// The same process still there: its id with the same start time.
function stillThere({ pid, start }) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19] === start;
  } catch {
    return false;
  }
}

test('the server ends during an exchange: the launched client says so, its port file and listener go', { timeout: 120000 }, async () => {
  const box = makeSandbox();
  // The tmux server runs with another temporary folder and no runtime
  // folder: the launcher hands the server's own to the client's window.
  const tmuxEnv = { ...box.env, TMUX_TMPDIR: box.root };
  delete tmuxEnv.XDG_RUNTIME_DIR;
  const t = Tmux.start({ env: tmuxEnv, command: ['sleep', '600'], width: 80, height: 24 });
  const socket = t.tmux(['display-message', '-p', '#{socket_path}']).trim();
  const srv = startCopilot({ TMUX: `${socket},${t.serverPid},0` });
  try {
    srv.call(1, { summary: '第一轮', project_directory: join(srv.box.root, 'demo'), timeout: 0 });
    const windowId = await until(() => {
      const line = t.tmux(['list-windows', '-F', '#{window_id}\t#{window_name}']).split('\n').find((l) => l.endsWith('\t' + WINDOW));
      return line?.split('\t')[0];
    }, 'the client window', { timeout: 15000 });
    const w = t.at(windowId);
    await w.waitText('反馈输入', 15000);
    const port = Number(readFileSync(srv.portFile, 'utf8'));
    assert.ok(w.capture()[0].startsWith(` ● 已连接 │ ⚡ ${port} │`), w.capture()[0]);
    w.type('还没写完');
    await w.waitText('│还没写完');

    srv.end();
    assert.deepEqual(await srv.exited, { code: 0, signal: null });
    const rows = await w.waitText(GONE, 15000);
    // The status names the end, with no spinner after it.
    assert.equal(rows[0], ` ${GONE} │ ⚡ ${port} │ 📋 0`);
    // The draft keeps its box: nothing typed is lost.
    assert.ok(rows.some((r) => r.startsWith(`┌ ${GONE} `)), rows.join('\n'));
    assert.ok(rows.some((r) => r.startsWith('│还没写完 ')), rows.join('\n'));
    // Nothing a later server could find: no port file, nobody on the port.
    assert.equal(existsSync(srv.portFile), false);
    assert.deepEqual(readdirSync(srv.box.runtime).filter((f) => f.startsWith('tovik-cli-')), []);
    assert.equal(await listening(port), false);
    // The window stays until the user ends it; q is a letter of the draft.
    const client = w.panePid();
    w.type('q');
    await w.waitText('│还没写完q ');
    w.keys('C-c');
    await waitGone(client, 'the client');
    // The window's profile is the tmux server's.
    const kept = JSON.parse(readFileSync(join(box.home, '.tovik', draftFileName('demo')), 'utf8'));
    assert.equal(kept.feedback, '还没写完q');
  } finally {
    await t.kill();
    await srv.stop();
    box.cleanup();
  }
});

test('the line-mode client of a server that ends: the notice, no port file, Enter ends it', { timeout: 180000 }, async () => {
  const srv = startCopilot({ TMUX: '/nonexistent/tmux-socket,1,0' });
  const client = [BIN, 'cli-feedback', '--legacy', '--session-id', String(srv.child.pid), '--project-name', 'demo'];
  const t = Tmux.start({
    env: { ...srv.env, TMUX_TMPDIR: srv.box.root },
    command: ['sh', '-c', '"$@"; echo "exit:$?"; exec sleep 600', 'sh', ...client],
    width: 80,
    height: 40,
  });
  try {
    const port = await waitPortFile(srv.portFile);
    await t.waitText('等待 AI 发送任务...');
    srv.end();
    await srv.exited;
    await t.waitText('服务已退出 · 按 Enter 退出', 15000);
    assert.equal(existsSync(srv.portFile), false);
    assert.equal(await listening(port), false);
    t.keys('Enter');
    const rows = await t.waitText('exit:0');
    assert.ok(rows.includes('👋 终端退出'), rows.join('\n'));
  } finally {
    await t.kill();
    await srv.stop();
  }
});

test('a client whose server ended before it started publishes nothing and says so', { timeout: 180000 }, async () => {
  // The id of a process that has ended (whatever process may get it next
  // is younger than the client's server could be), and ids that are no
  // process id at all.
  const ended = String(spawnSync('true').pid);
  for (const id of [ended, 'x', '0']) {
    const box = makeSandbox();
    const t = Tmux.start({
      env: { ...box.env, TMUX_TMPDIR: box.root },
      command: [BIN, 'cli-feedback', '--session-id', id, '--project-name', 'demo'],
      width: 80,
      height: 24,
    });
    try {
      const rows = await t.waitText(`  ${GONE}`);
      assert.ok(rows[0].startsWith(` ${GONE} │ ⚡ `), `${id}: ${rows[0]}`);
      assert.equal(existsSync(portFileOf(box, id)), false, id);
      assert.deepEqual(readdirSync(box.runtime).filter((f) => f.startsWith('tovik-cli-')), [], id);
    } finally {
      await t.kill();
      box.cleanup();
    }
  }
});

test('the end of input during a launch ends the launcher too', { timeout: 180000 }, async () => {
  // A tmux that never finishes its `new-window`: the launcher waits for it
  // (up to 5 s) when the server's input ends.
  const dir = mkdtempSync(join(tmpdir(), 'tovik-slow-tmux-'));
  writeFileSync(join(dir, 'tmux'), '#!/bin/sh\nexec sleep 600\n');
  chmodSync(join(dir, 'tmux'), 0o755);
  const srv = startCopilot({ TMUX: '/nonexistent/tmux-socket,1,0', PATH: `${dir}:${process.env.PATH}` });
  try {
    srv.call(1, { summary: 's', project_directory: srv.box.root });
    const launcher = await until(
      () => childrenOf(srv.child.pid).find((c) => c.cmdline.includes('sleep') && c.cmdline.includes('600')), 'the launcher to run', { timeout: 15000 },
    );
    srv.end();
    assert.deepEqual(await srv.exited, { code: 0, signal: null });
    assert.equal(stillThere(launcher), false, `launcher ${launcher.pid} (${launcher.cmdline.join(' ')}) outlived the server`);
  } finally {
    await srv.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
