// A whole exchange with the terminal client that the launcher starts in a
// private tmux server: the summary read from the pane, the answer typed by
// send-keys, and the next call served by the same window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { makeSandbox } from './lib.mjs';
import { startCopilot, startTmux, until } from './copilot_lib.mjs';

test('the launcher\'s client in tmux answers two calls in one window', async (t) => {
  const box = makeSandbox();
  const tmux = startTmux(box);
  const srv = startCopilot({ TMUX: tmux.envValue });
  try {
    const before = tmux.windows().length;
    srv.call(1, { summary: '## 完成\\n- 第一项', project_directory: join(srv.box.root, 'demo'), timeout: 0 });
    const pane = () => {
      const w = tmux.tmux('list-windows', '-a', '-F', '#{window_id}\t#{window_name}').split('\n').find((l) => l.endsWith('\t🐭 Tovik - demo'));
      return w?.split('\t')[0];
    };
    await until(() => pane(), 15000, 'the client window');
    const target = pane();
    const screen = () => tmux.tmux('capture-pane', '-p', '-t', target);
    const dead = () => tmux.tmux('display-message', '-p', '-t', target, '#{pane_dead}').trim() === '1';
    // A build whose client ends at once has nothing to talk to.
    await until(() => existsSync(srv.portFile) || dead(), 15000, 'the client to listen or end');
    if (dead()) {
      t.skip('this build\'s cli-feedback ends at once');
      return;
    }
    await until(() => screen().includes('第一项'), 15000, 'the summary on screen');
    tmux.tmux('send-keys', '-t', target, '-l', 'looks good');
    tmux.tmux('send-keys', '-t', target, 'Enter');
    const r1 = await srv.response(1, 15000);
    assert.equal(r1.result.content[0].text, '=== 用户反馈 ===\nlooks good');

    srv.call(2, { summary: 'second round', project_directory: join(srv.box.root, 'demo'), timeout: 0 });
    await until(() => screen().includes('second round'), 15000, 'the second summary');
    tmux.tmux('send-keys', '-t', target, '-l', 'again');
    tmux.tmux('send-keys', '-t', target, 'Enter');
    const r2 = await srv.response(2, 15000);
    assert.equal(r2.result.content[0].text, '=== 用户反馈 ===\nagain');
    assert.equal(tmux.windows().length, before + 1, 'one window served both calls');
  } finally {
    await srv.stop();
    tmux.kill();
    box.cleanup();
  }
});
