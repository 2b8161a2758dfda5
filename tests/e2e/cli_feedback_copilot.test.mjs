// Whole tovik_back calls of copilot-server answered from the keyboard: the
// server's launcher opens the client in a window of a private tmux server
// (80x24), the screens are read there, the answers typed by send-keys, and
// the replies read on the JSON-RPC side. A bullet's text is drawn as it is,
// its marks included.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeSandbox, makePng, until } from '../lib/index.mjs';
import { startCopilot } from '../lib/copilot.mjs';
import { Tmux } from '../lib/tmux.mjs';
import { inputScreen, still, waitingScreen } from '../lib/tui_screen.mjs';

const WINDOW = '🐭 Tovik - demo';

test('copilot-server calls answered in the launched client, two calls in one window', { timeout: 120000 }, async () => {
  const box = makeSandbox();
  const t = Tmux.start({ env: { ...box.env, TMUX_TMPDIR: box.root }, command: ['sleep', '600'], width: 80, height: 24 });
  const socket = t.tmux(['display-message', '-p', '#{socket_path}']).trim();
  const srv = startCopilot({ TMUX: `${socket},${t.serverPid},0` });
  try {
    const project = join(srv.box.root, 'demo');
    srv.call(1, { summary: '## 完成\n- 第一项\n- **第二项**', project_directory: project, timeout: 0 });
    const windowId = await until(() => {
      const line = t
        .tmux(['list-windows', '-F', '#{window_id}\t#{window_name}'])
        .split('\n')
        .find((l) => l.endsWith('\t' + WINDOW));
      return line?.split('\t')[0];
    }, 'the client window', { timeout: 15000 });
    const w = t.at(windowId);
    await w.waitText('反馈输入', 15000);
    const port = Number(readFileSync(srv.portFile, 'utf8'));
    assert.deepEqual(w.capture(), inputScreen({ port, summary: ['完成', '  • 第一项', '  • **第二项**'] }));

    w.type('looks good');
    w.keys('M-Enter');
    w.type('第二行');
    await w.waitText('│第二行');
    w.keys('Enter');
    const r1 = await srv.response(1, 15000);
    assert.equal(r1.result.content[0].text, '=== 用户反馈 ===\nlooks good\n第二行');
    assert.equal(r1.result.content.length, 2);
    await w.waitScreen((rows) => rows.join('\n').includes('1 条历史记录'), 'the waiting screen with one record');
    assert.deepEqual(still(w.capture()), waitingScreen({ port, project: 'demo', records: 1 }));

    // The next call comes to the same window; this answer carries an image.
    const png = join(box.root, 'pic.png');
    writeFileSync(png, await makePng(8, 8));
    srv.call(2, { summary: 'second round', project_directory: project, timeout: 0 });
    await w.waitText('AI 摘要 #2', 15000);
    w.type(`@image:${png}`);
    w.keys('Enter');
    await w.waitText('✅ 已附加: pic.png');
    w.type('with a picture');
    w.keys('Enter');
    const r2 = await srv.response(2, 15000);
    const [text, image] = r2.result.content;
    assert.match(text.text, /^=== 用户反馈 ===\nwith a picture\n\n=== 图片附件概要 ===\n用户提供了 1 张图片：\n\n  1\. pic\.png /u);
    assert.equal(image.type, 'image');
    assert.equal(image.mimeType, 'image/jpeg');
    const windows = t.tmux(['list-windows', '-F', '#{window_name}']).split('\n').filter((n) => n === WINDOW);
    assert.equal(windows.length, 1, 'one window served both calls');

    // /his shows both answers of this run.
    srv.call(3, { summary: 'third', project_directory: project, timeout: 0 });
    await w.waitText('AI 摘要 #3', 15000);
    w.type('/his');
    w.keys('Enter');
    await w.waitText('历史记录 [1/1]');
    const rows = w.capture();
    assert.deepEqual(rows.filter((r) => r.startsWith('    → ')), ['    → looks good 第二行', '    → with a picture']);
    w.keys('q');
    await w.waitText('反馈输入');
    w.keys('C-c');
    // The client is gone unanswered: the server starts another one for the
    // same call, which is answered there.
    await until(() => {
      const names = t.tmux(['list-windows', '-F', '#{window_id}\t#{window_name}']).split('\n');
      return names.find((l) => l.endsWith('\t' + WINDOW) && !l.startsWith(windowId + '\t'))?.split('\t')[0];
    }, 'a second client window', { timeout: 20000 }).then(async (second) => {
      const w2 = t.at(second);
      await w2.waitText('AI 摘要 #1', 15000);
      w2.type('from the second window');
      w2.keys('Enter');
    });
    const r3 = await srv.response(3, 20000);
    assert.equal(r3.result.content[0].text, '=== 用户反馈 ===\nfrom the second window');
  } finally {
    await srv.stop();
    await t.kill();
    box.cleanup();
  }
});
