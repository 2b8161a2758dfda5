// Progress and keepalive notifications of a waiting tovik_back call of the
// copilot-server: through the MCP SDK client (callTool with onprogress) and
// as raw lines, including the burst after the process was stopped a while.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { BIN, connectMcp, makeSandbox, portFileOf, sleep, until } from '../lib/index.mjs';
import { startCopilot, startPeer, answer } from '../lib/copilot.mjs';

const DEAD_TMUX = '/nonexistent/tovik-tmux,1,0';

test('notifications while waiting', { concurrency: true }, async (t) => {
  const sdk = t.test('the SDK client sees progress 1, 2, 3 two seconds apart, then the answer', async () => {
    const box = makeSandbox();
    const env = { ...box.env, TMUX: DEAD_TMUX };
    const s = await connectMcp({ command: BIN, args: ['copilot-server'], env, box, label: 'mcp-ai-tovik copilot-server' });
    const { client } = s;
    let peer;
    try {
      assert.deepEqual(client.getServerVersion(), { name: 'Tovik', version: '2.0.30' });
      const tools = await client.listTools();
      assert.equal(tools.tools[0].inputSchema.properties.timeout.default, 172800);
      const progress = [];
      let held;
      peer = await startPeer(portFileOf(box, s.pid), async ({ socket }) => {
        held = socket;
      });
      const start = Date.now();
      const pending = client.callTool({ name: 'tovik_back', arguments: { summary: '## 完成\\n- a' } }, undefined, {
        onprogress: (p) => progress.push({ ...p, at: Date.now() - start }),
        timeout: 60000,
      });
      await until(() => progress.length >= 3 && held, 'three progress notifications', { timeout: 20000 });
      answer(held, { feedback: 'fine', images: [] });
      const result = await pending;
      assert.equal(result.content[0].text, '=== 用户反馈 ===\nfine');
      assert.equal(peer.exchanges[0].summary.text, '## 完成\n- a');
      const values = progress.map((p) => p.progress);
      assert.deepEqual(values.slice(0, 3), [1, 2, 3]);
      values.forEach((v, i) => assert.equal(v, i + 1));
      // The first tick comes after about 2 s, not at once.
      assert.ok(progress[0].at >= 1500, `first progress after ${progress[0].at} ms`);
      assert.ok(progress[2].at - progress[0].at >= 3500);
    } finally {
      await peer?.close();
      await s.close();
    }
  });

  const keepalive = t.test('without a progress token only keepalives go out, the first at tick 5', async () => {
    const srv = startCopilot({ TMUX: DEAD_TMUX });
    let peer;
    try {
      let held;
      peer = await startPeer(srv.portFile, async ({ socket }) => {
        held = socket;
      });
      srv.call(1, { summary: 's' });
      const keepalive = await srv.message((m) => m.method === 'notifications/message', 20000);
      assert.equal(
        srv.seen.at(-1),
        '{"jsonrpc":"2.0","method":"notifications/message","params":{"data":"⏳ Waiting for user feedback... (10s)","level":"info","logger":"tovik"}}');
      assert.equal(srv.seen.length, 1, 'nothing before it');
      assert.equal(keepalive.params.logger, 'tovik');
      answer(held, { feedback: 'x', images: [] });
      await srv.response(1);
    } finally {
      await peer?.close();
      await srv.stop();
    }
  });

  const stall = t.test('after a stall of 11 s or more: a burst of three, and progress never repeats', async () => {
    const srv = startCopilot({ TMUX: DEAD_TMUX });
    let peer;
    try {
      let held;
      peer = await startPeer(srv.portFile, async ({ socket }) => {
        held = socket;
      });
      srv.call(1, { summary: 's' }, { progressToken: 'tok' });
      await srv.message((m) => m.method === 'notifications/progress' && m.params.progress === 1);
      assert.equal(srv.seen.at(-1), '{"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1,"progressToken":"tok"}}');
      srv.child.kill('SIGSTOP');
      await sleep(11500); // the stall itself is what is tested
      srv.child.kill('SIGCONT');
      const from = srv.seen.length;
      await srv.message((m) => m.method === 'notifications/message' && /\(\d+s\)/.test(m.params.data) && srv.seen.length - from >= 6, 10000);
      const burst = srv.seen.slice(from).map((l) => JSON.parse(l));
      const n = burst[0].params.progress;
      assert.ok(n >= 2, 'the burst starts at the next tick');
      assert.deepEqual(
        burst.slice(0, 6).map((m) => (m.method === 'notifications/progress' ? `p${m.params.progress}` : m.params.data)),
        [`p${n}`, `⏳ Waiting for user feedback... (${2 * n}s)`,
          `p${n + 1}`, `⏳ Waiting for user feedback... (${2 * (n + 1)}s)`,
          `p${n + 2}`, `⏳ Waiting for user feedback... (${2 * (n + 2)}s)`]);
      const next = await srv.message((m) => m.method === 'notifications/progress');
      assert.equal(next.params.progress, n + 3);
      answer(held, { feedback: 'x', images: [] });
      await srv.response(1);
    } finally {
      if (srv.child.exitCode === null) srv.child.kill('SIGCONT');
      await peer?.close();
      await srv.stop();
    }
  });
  await Promise.all([sdk, keepalive, stall]);
});
