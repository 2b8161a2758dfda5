// The agent stops waiting for a call (notifications/cancelled naming it):
// the call is never answered, and the server tells the terminal client,
// which says so and keeps what was typed for the next summary. Sending it
// then answers the next call. Both clients, through the real
// server and a private tmux server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN } from '../lib/index.mjs';
import { png } from '../lib/images.mjs';
import { startCopilot } from '../lib/copilot.mjs';
import { Tmux, waitPortFile } from '../lib/tmux.mjs';

const NOTICE = 'AI 已不再等待此回复，输入已保留';

// [name, client arguments, what shows it waits, what shows a picture
// attached, a typed text as the box shows it]
const clients = [
  ['full-screen', [], '等待 AI 发送任务', '🖼️ pic.png (75 B)', (t) => '│' + t],
  ['line mode', ['--legacy'], '等待 AI 发送任务...', '已附加图片: pic.png', (t) => '> ' + t],
];

test('a cancelled call: the client says the agent no longer waits, the text answers the next call', { timeout: 120000 }, async () => {
  await Promise.all(clients.map(async ([what, args, ready, attached, typed]) => {
    // No tmux to start a client in: the one started here is the server's.
    const srv = startCopilot({ TMUX: '/nonexistent/tmux-socket,1,0' });
    const client = [BIN, 'cli-feedback', ...args, '--session-id', String(srv.child.pid), '--project-name', 'demo'];
    const t = Tmux.start({ env: { ...srv.env, TMUX_TMPDIR: srv.box.root }, command: client, width: 80, height: 30 });
    try {
      await waitPortFile(srv.portFile);
      await t.waitText(ready);
      const project = join(srv.box.root, 'demo');
      srv.call(1, { summary: '第一轮摘要', project_directory: project, timeout: 0 });
      await t.waitText('第一轮摘要', 15000);
      const pic = join(srv.box.root, 'pic.png');
      writeFileSync(pic, png(2, 2));
      t.type(`@image:${pic}`);
      await t.waitText(`@image:${pic}`);
      t.keys('Enter');
      await t.waitText(attached, 15000);
      t.type('写了一半');
      await t.waitText(typed('写了一半'));

      srv.send(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 1, reason: 'user' } }));
      await t.waitText(NOTICE, 15000);
      // The full-screen box stays with the text; the line-mode prompt
      // brings it back with the next summary.
      if (what === 'full-screen') {
        const rows = t.capture();
        assert.ok(rows.some((r) => r.startsWith(typed('写了一半'))) && rows.some((r) => r.includes(attached)), rows.join('\n'));
      }

      srv.call(2, { summary: '第二轮摘要', project_directory: project, timeout: 0 });
      await t.waitText('第二轮摘要', 15000);
      await t.waitText(typed('写了一半'));
      t.keys('Enter');
      const second = await srv.response(2, 15000);
      assert.ok(second.result.content[0].text.startsWith('=== 用户反馈 ===\n写了一半\n\n=== 图片附件概要 ===\n用户提供了 1 张图片'), what);
      assert.equal(second.result.content.filter((c) => c.type === 'image').length, 1, `${what}: the picture went with it`);
      // The call given up was never answered.
      assert.deepEqual(srv.seen.filter((l) => JSON.parse(l).id === 1), [], what);
    } finally {
      await t.kill();
      await srv.stop();
    }
  }));
});

test('a cancellation naming another request leaves the open call alone', { timeout: 60000 }, async () => {
  const srv = startCopilot({ TMUX: '/nonexistent/tmux-socket,1,0' });
  const client = [BIN, 'cli-feedback', '--legacy', '--session-id', String(srv.child.pid), '--project-name', 'demo'];
  const t = Tmux.start({ env: { ...srv.env, TMUX_TMPDIR: srv.box.root }, command: client, width: 80, height: 30 });
  try {
    await waitPortFile(srv.portFile);
    await t.waitText('等待 AI 发送任务...');
    srv.call(7, { summary: '仍在等待', project_directory: join(srv.box.root, 'demo'), timeout: 0 });
    await t.waitText('仍在等待', 15000);
    for (const requestId of [6, '7', null]) {
      srv.send(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId } }));
    }
    // A ping after them is answered: they have all been read, and none
    // reached the call.
    srv.send(JSON.stringify({ jsonrpc: '2.0', id: 8, method: 'ping' }));
    await srv.response(8, 15000);
    t.type('还在');
    await t.waitText('> 还在');
    t.keys('Enter');
    const r = await srv.response(7, 15000);
    assert.equal(r.result.content[0].text, '=== 用户反馈 ===\n还在');
    assert.ok(!t.text().includes(NOTICE), t.text());
  } finally {
    await t.kill();
    await srv.stop();
  }
});
