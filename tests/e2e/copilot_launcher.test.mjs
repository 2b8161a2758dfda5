// The terminal launcher in a real, private tmux server: one window with the
// exact title, the client's arguments intact whatever the project folder is
// called, and nothing else run. A TMUX naming a dead server fails the start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { makeSandbox, until } from '../lib/index.mjs';
import { startCopilot, startTmux, ENDED_TEXT } from '../lib/copilot.mjs';

const READY_TIMEOUT =
  '反馈收集失败: 等待持久终端启动超时（10秒）。如果是无桌面环境，请先安装 tmux（sudo apt install tmux）并在 tmux 会话中运行';

test('one tmux window per start, its title and arguments exact for awkward project names', async () => {
  const names = ['demo', 'we"ird;$(touch M1)&#(touch M2)', '-rf #{pane_pid}'];
  await Promise.all(names.map(async (name) => {
    const box = makeSandbox();
    const tmux = startTmux(box);
    const srv = startCopilot({ TMUX: tmux.envValue });
    try {
      const before = tmux.windows().length;
      srv.call(1, { summary: 's', project_directory: join(srv.box.root, name), timeout: 1 });
      const r = await srv.response(1, 30000);
      const text = r.result.content[0].text;
      // The client of this build may end at once (no listener comes up) or
      // wait for the user (then the one-second deadline ends the call).
      assert.ok(text === READY_TIMEOUT || text === ENDED_TEXT, text);
      const wins = tmux.windows();
      assert.equal(wins.length, before + 1, 'exactly one window');
      const w = wins.at(-1);
      assert.equal(w.name, `🐭 Tovik - ${name}`);
      if (w.dead === '1') assert.equal(w.status, '0', 'the client accepted its arguments');
      assert.ok(w.command.includes('cli-feedback'), w.command);
      assert.ok(w.command.includes(String(srv.child.pid)), w.command);
      // Nothing of the name was run: no marker files anywhere we could see.
      for (const dir of [srv.box.root, box.root, process.cwd()]) {
        for (const f of ['M1', 'M2']) assert.ok(!existsSync(join(dir, f)), `${f} in ${dir}`);
      }
    } finally {
      await srv.stop();
      await tmux.kill();
      box.cleanup();
    }
  }));
});

test('a TMUX that names a dead server fails the start at once, with tmux\'s cause', async () => {
  const srv = startCopilot({ TMUX: '/nonexistent/tovik-dead-tmux,1,0', DISPLAY: undefined, WAYLAND_DISPLAY: undefined });
  try {
    srv.call(1, { summary: 's' });
    const r = await srv.response(1, 10000);
    assert.equal(r.result.isError, true);
    assert.match(r.result.content[0].text, /^反馈收集失败: 启动终端失败: tmux: .*\/nonexistent\/tovik-dead-tmux/);
    assert.ok(!existsSync(srv.portFile));
  } finally {
    await srv.stop();
  }
});
