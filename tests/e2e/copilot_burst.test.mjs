// Calls that come close together: each newer call gives up the one before
// while that one is still starting its terminal, and the server lives on.
// On one pinned core, where the race between the given-up call and its
// launcher's thread shows most.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BIN, makeSandbox, startLines, stopChild } from '../lib/index.mjs';

const DEAD_TMUX = '/nonexistent/tovik-tmux,1,0';

const callLine = (id, token) =>
  JSON.stringify({
    jsonrpc: '2.0',
    id,
    method: 'tools/call',
    params: { name: 'tovik_back', arguments: { summary: `第 ${id} 次` }, ...(token ? { _meta: { progressToken: `t${id}` } } : {}) },
  });

// Sends `calls` calls, `gapMs` apart (0: all in one write), then a ping;
// resolves with the lines up to the ping's answer and the exit after the
// input ended.
async function burst(box, calls, gapMs, token) {
  const env = { ...box.env, TMUX: DEAD_TMUX };
  const srv = startLines('taskset', ['-c', '0', BIN, 'copilot-server'], env, { label: 'copilot-server (pinned)' });
  try {
    if (gapMs === 0) {
      srv.sendRaw(Array.from({ length: calls }, (_, i) => callLine(i + 1, token) + '\n').join(''));
    } else {
      for (let id = 1; id <= calls; id++) {
        srv.send(callLine(id, token));
        if (id < calls) await new Promise((r) => setTimeout(r, gapMs));
      }
    }
    srv.send('{"jsonrpc":"2.0","id":"ping","method":"ping"}');
    const seen = [];
    const want = new Set([calls, 'ping']);
    while (want.size) {
      const msg = JSON.parse(await srv.next(20000));
      seen.push(msg);
      if (!msg.method) want.delete(msg.id);
    }
    srv.end();
    return { seen, exit: await srv.exited };
  } finally {
    await stopChild(srv.child);
  }
}

test('bursts of calls on one core: the newest is answered, the server lives on', { timeout: 240000 }, async () => {
  // [calls, gap between them in ms (0: one write), runs, with a progress token]
  const cases = [
    [3, 0, 25, false],
    [4, 0, 25, false],
    [10, 0, 40, false],
    [10, 0, 20, true],
    [3, 2, 15, false],
    [5, 1, 15, true],
  ];
  const box = makeSandbox();
  try {
    for (const [calls, gap, runs, token] of cases) {
      for (let run = 0; run < runs; run++) {
        const what = `${calls} calls ${gap} ms apart, run ${run + 1}`;
        const { seen, exit } = await burst(box, calls, gap, token);
        assert.deepEqual(exit, { code: 0, signal: null }, what);
        // The newest call is answered with the launcher's failure; one
        // that failed before the next was read may be too, none twice.
        const replies = seen.filter((m) => !m.method && m.id !== 'ping');
        const ids = replies.map((m) => m.id);
        assert.ok(ids.includes(calls), what);
        assert.equal(new Set(ids).size, ids.length, what);
        for (const r of replies) {
          assert.equal(r.result.isError, true, what);
          assert.match(r.result.content[0].text, /^反馈收集失败: 启动终端失败: /, what);
        }
      }
    }
  } finally {
    box.cleanup();
  }
});
