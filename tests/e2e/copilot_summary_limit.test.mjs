// A summary whose message is larger than the terminal accepts in a frame
// (5,242,880 bytes) ends the call at once with an error reply, before any
// terminal is looked for or started; one of exactly that size still goes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeSandbox } from '../lib/index.mjs';
import { startCopilot, startPeer, startTmux, answer } from '../lib/copilot.mjs';

const LIMIT = 5242880;
const OVERHEAD = '{"text":"","type":"summary"}'.length;
const refused = (n) => `反馈收集失败: 摘要消息 ${n} 字节，超过终端连接的上限 ${LIMIT} 字节`;

test('a summary message past the frame limit is refused before a terminal is tried', async () => {
  const srv = startCopilot({ TMUX: '/nonexistent/tovik-tmux,1,0' });
  let peer;
  try {
    peer = await startPeer(srv.portFile, async ({ summary, socket }) => answer(socket, { feedback: `got ${summary.text.length}`, images: [] }));
    srv.call(1, { summary: 'a'.repeat(LIMIT - OVERHEAD + 1) });
    const r = await srv.response(1, 10000);
    assert.deepEqual(r.result, { content: [{ text: refused(LIMIT + 1), type: 'text' }], isError: true });
    assert.equal(peer.connections.length, 0, 'the terminal was not even probed');

    // A summary with characters that are escaped in the message counts as sent.
    srv.call(2, { summary: '"'.repeat((LIMIT - OVERHEAD) / 2 + 1) });
    assert.equal((await srv.response(2, 10000)).result.content[0].text, refused(LIMIT + 2));
    assert.equal(peer.connections.length, 0);

    srv.call(3, { summary: 'a'.repeat(LIMIT - OVERHEAD) });
    const ok = await srv.response(3, 30000);
    assert.equal(ok.result.content[0].text, `=== 用户反馈 ===\ngot ${LIMIT - OVERHEAD}`);
    assert.equal(peer.exchanges[0].raw.length, LIMIT);
  } finally {
    await peer?.close();
    await srv.stop();
  }
});

test('a summary message past the frame limit starts no terminal', async () => {
  const box = makeSandbox();
  const tmux = startTmux(box);
  const srv = startCopilot({ TMUX: tmux.envValue });
  try {
    const before = tmux.windows().length;
    srv.call(1, { summary: 'é'.repeat(LIMIT / 2 + 1) });
    const r = await srv.response(1, 10000);
    assert.deepEqual(r.result, { content: [{ text: refused(LIMIT + 2 + OVERHEAD), type: 'text' }], isError: true });
    assert.equal(tmux.windows().length, before, 'no window was opened');
  } finally {
    await srv.stop();
    await tmux.kill();
    box.cleanup();
  }
});
