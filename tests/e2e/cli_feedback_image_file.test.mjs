// `@image:` reads regular files only: a FIFO (whose open would wait for a
// writer), a device or a folder is refused at once, in both clients, and
// the client goes on serving the answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { connectPeer } from '../lib/tmux.mjs';
import { startClient } from '../lib/tui_client.mjs';

// [client, its start arguments, waiting text, text before the refusal,
//  whether a row shows the prompt, how a typed line shows]
const clients = [
  ['full-screen', [], '等待 AI 发送任务', '❌ ', (r) => r.includes('反馈输入'), (t) => '│' + t],
  ['line mode', ['--legacy'], '等待 AI 发送任务...', '  ❌ 图片处理失败: ', (r) => r === '>', (t) => t],
];

test('@image: naming a FIFO, a device or a folder is refused at once; the answer follows', { timeout: 120000 }, async () => {
  await Promise.all(clients.map(async ([what, args, ready, refused, isPrompt, typed]) => {
    const c = await startClient({ args, ready, width: 120, height: 40 });
    try {
      const fifo = join(c.sandbox.root, 'pipe.png');
      execFileSync('mkfifo', [fifo]);
      const folder = join(c.sandbox.root, 'folder.png');
      mkdirSync(folder);
      const peer = await connectPeer(c.port);
      peer.sendSummary('附上图片');
      await c.t.waitScreen((rows) => rows.some(isPrompt), `${what}: the prompt`);
      const cases = [
        [fifo, `读取文件失败: ${fifo}: 不是普通文件`],
        [folder, `读取文件失败: ${folder}: Is a directory`],
        ['/dev/null', '读取文件失败: /dev/null: 不是普通文件'],
      ];
      for (const [path, error] of cases) {
        const shown = (rows) => rows.filter((r) => r.includes(refused + error)).length;
        const before = shown(c.t.capture());
        c.t.type(`@image:${path}`);
        await c.t.waitText(`@image:${path}`);
        c.t.keys('Enter');
        // No writer ever comes: the refusal shows while the FIFO waits.
        // The full-screen status line shows the last refusal only.
        await c.t.waitScreen((rows) => shown(rows) > (what === 'line mode' ? before : 0), `${what}: ${path} refused`, 5000);
      }
      c.t.type('没有图片');
      await c.t.waitText(typed('没有图片'));
      c.t.keys('Enter');
      assert.deepEqual(JSON.parse(await peer.answer()), { feedback: '没有图片', images: [] }, what);
    } finally {
      await c.close();
    }
  }));
});
