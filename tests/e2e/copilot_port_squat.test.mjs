// Another user cannot block the terminal link: with no runtime folder the
// port folder's usual name in the shared temporary folder is known from
// the uid alone, and another user may make it first (a folder open to all,
// a private folder of their own, a link, a file). The server then uses a
// fresh private folder, hands it to the client it starts, and the call is
// shown and answered as usual. Where no private folder can be had at all,
// the reply names that cause. The user is an ordinary one (not root, who
// may enter any folder), the squatter another.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, existsSync, lstatSync, mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, makeSandbox, startLines, stopChild, until } from '../lib/index.mjs';

const USER = 65533;
const SQUATTER = 65534;
const asRoot = process.getuid?.() === 0;
const as = (uid) => ['--reuid', String(uid), '--regid', String(uid), '--clear-groups'];
const TMUX = spawnSync('sh', ['-c', 'command -v tmux'], { encoding: 'utf8' }).stdout.trim() || 'tmux';

// The user's own tmux server on a socket in the shared folder, with a
// window that only holds the session open.
function userTmux(env, socket) {
  const tmux = (...args) =>
    execFileSync('setpriv', [...as(USER), TMUX, '-S', socket, '-f', '/dev/null', ...args], { env, encoding: 'utf8' });
  tmux('new-session', '-d', '-x', '100', '-y', '30', '--', 'sleep', '600');
  const pid = tmux('display-message', '-p', '#{pid}').trim();
  return {
    envValue: `${socket},${pid},0`,
    tmux,
    // The id of the window named `name`, if there is one.
    window(name) {
      const line = tmux('list-windows', '-F', '#{window_id}\t#{window_name}')
        .split('\n')
        .find((l) => l.endsWith('\t' + name));
      return line?.split('\t')[0];
    },
    screen: (target) => tmux('capture-pane', '-p', '-t', target),
    kill() {
      spawnSync('setpriv', [...as(USER), TMUX, '-S', socket, 'kill-server'], { env });
    },
  };
}

// A sandbox the user owns, in a shared temporary folder (sticky, open to
// all, as /tmp is), without a runtime folder.
function userSandbox() {
  const box = makeSandbox();
  chmodSync(box.root, 0o1777);
  execFileSync('chown', ['-R', `${USER}:${USER}`, box.home, box.bin]);
  const env = { ...box.env };
  delete env.XDG_RUNTIME_DIR;
  return { box, env };
}

function startServer(env) {
  return startLines('setpriv', [...as(USER), BIN, 'copilot-server'], env, { label: 'copilot-server (as the user)' });
}

const call = (srv, id, args) =>
  srv.send(JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'tovik_back', arguments: args } }));

async function response(srv, id, timeoutMs) {
  for (;;) {
    const msg = JSON.parse(await srv.next(timeoutMs));
    if (msg.id === id && !msg.method) return msg;
  }
}

test('a squatted port folder: a private folder of the server\'s own is handed to the client', { skip: !asRoot && 'needs root to act as other users', timeout: 120000 }, async () => {
  // [form, what the squatter runs in the shared folder]
  const forms = [
    ['a folder open to all', 'mkdir -m 777 "$0"'],
    ['a private folder of its own', 'mkdir -m 700 "$0"'],
    ['a symbolic link', 'ln -s /tmp "$0"'],
    ['a file', 'touch "$0" && chmod 666 "$0"'],
  ];
  await Promise.all(forms.map(async ([form, squat]) => {
    const { box, env } = userSandbox();
    const usual = join(box.root, `tovik-${USER}`);
    execFileSync('setpriv', [...as(SQUATTER), 'sh', '-c', squat, usual]);
    const tmux = userTmux(env, join(box.root, 'tmux.sock'));
    const srv = startServer({ ...env, TMUX: tmux.envValue });
    let own;
    try {
      const started = Date.now();
      call(srv, 1, { summary: '请检查端口', project_directory: join(box.root, 'demo'), timeout: 0 });
      const win = await until(() => tmux.window('🐭 Tovik - demo'), `${form}: the client window`, { timeout: 15000 });
      await until(() => tmux.screen(win).includes('请检查端口') && tmux.screen(win).includes('反馈输入'), () => `${form}: the summary; screen:\n${tmux.screen(win)}`, {
        timeout: 5000,
      });
      assert.ok(Date.now() - started < 5000, `${form}: shown in ${Date.now() - started} ms`);
      // The client publishes in a private folder of the server's, not in
      // the squatted one.
      const folders = readdirSync(box.root).filter((f) => f.startsWith(`tovik-${USER}-`));
      assert.equal(folders.length, 1, `${form}: ${readdirSync(box.root)}`);
      own = join(box.root, folders[0]);
      const st = lstatSync(own);
      assert.ok(st.isDirectory() && st.uid === USER && (st.mode & 0o077) === 0, form);
      assert.deepEqual(readdirSync(own), [`tovik-cli-${srv.child.pid}.port`], form);
      tmux.tmux('send-keys', '-t', win, '-l', '好');
      await until(() => tmux.screen(win).includes('好'), `${form}: the typed answer`, { timeout: 5000 });
      tmux.tmux('send-keys', '-t', win, 'Enter');
      const r = await response(srv, 1, 15000);
      assert.equal(r.result.content[0].text, '=== 用户反馈 ===\n好', form);
      assert.equal(lstatSync(usual).uid, SQUATTER, `${form}: the squat is left as it is`);
      // The server's own folder goes with it, its client's port file first.
      srv.end();
      await stopChild(srv.child, null);
      assert.equal(existsSync(own), false, `${form}: ${own} is left behind`);
      assert.equal(lstatSync(usual).uid, SQUATTER, `${form}: the squat is still left as it is`);
    } finally {
      srv.end();
      await stopChild(srv.child, null);
      tmux.kill();
      box.cleanup();
    }
  }));
});

test('no private folder to be had: the reply names the cause at once, not tmux', { skip: !asRoot && 'needs root to act as other users' }, async () => {
  const { box, env } = userSandbox();
  // A temporary folder the user may not write in, its usual name squatted.
  const closed = join(box.root, 'closed');
  mkdirSync(closed, { mode: 0o755 });
  mkdirSync(join(closed, `tovik-${USER}`), { mode: 0o777 });
  chownSync(join(closed, `tovik-${USER}`), SQUATTER, SQUATTER);
  const tmux = userTmux(env, join(box.root, 'tmux.sock'));
  const srv = startServer({ ...env, TMPDIR: closed, TMUX: tmux.envValue });
  try {
    call(srv, 1, { summary: 's', timeout: 0 });
    const r = await response(srv, 1, 5000);
    assert.equal(r.result.isError, true);
    assert.equal(
      r.result.content[0].text,
      `反馈收集失败: 无法创建仅当前用户可进入的文件夹 ${closed}/tovik-${USER}-XXXXXX: Permission denied`,
    );
    assert.equal(tmux.window('🐭 Tovik - .'), undefined, 'no terminal was started');
  } finally {
    srv.end();
    await stopChild(srv.child, null);
    tmux.kill();
    box.cleanup();
  }
});
