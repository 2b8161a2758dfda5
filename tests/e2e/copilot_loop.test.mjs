// The copilot-server loop on raw JSON-RPC lines: the line cap, replaced and
// pending calls, and the end of input while a call is pending (the reply
// table and a read failure are in mcp_replies, for both editions).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { until } from '../lib/index.mjs';
import { startCopilot, startPeer, answer, DEFAULT_SUMMARY } from '../lib/copilot.mjs';

const DEAD_TMUX = '/nonexistent/tovik-tmux,1,0';

test('a line of 10,485,760 bytes after trimming is answered, one byte more is dropped', async () => {
  const srv = startCopilot({ TMUX: DEAD_TMUX });
  try {
    const cap = 10485760;
    const line = (id, size) => {
      const head = `{"jsonrpc":"2.0","id":${id},"method":"ping","params":{"p":"`;
      const tail = '"}}';
      return head + 'x'.repeat(size - head.length - tail.length) + tail;
    };
    srv.sendRaw(' \t' + line(1, cap) + ' \r\n');
    assert.equal(await srv.next(), '{"jsonrpc":"2.0","id":1,"result":{}}');
    srv.sendRaw('\t' + line(2, cap + 1) + '\r\n');
    srv.send('{"jsonrpc":"2.0","id":3,"method":"ping"}');
    assert.equal(await srv.next(), '{"jsonrpc":"2.0","id":3,"result":{}}');
    // White space in front counts as little when it is longer than the cap;
    // a line far past the cap is dropped as it streams in.
    srv.sendRaw(' '.repeat(cap + 7) + '\u3000{"jsonrpc":"2.0","id":4,"method":"ping"}\n');
    assert.equal(await srv.next(), '{"jsonrpc":"2.0","id":4,"result":{}}');
    srv.sendRaw(line(5, 4 * cap) + '\n');
    srv.send('{"jsonrpc":"2.0","id":6,"method":"ping"}');
    assert.equal(await srv.next(), '{"jsonrpc":"2.0","id":6,"result":{}}');
  } finally {
    await srv.stop();
  }
});

test('a newer call abandons the pending one; other requests are answered meanwhile', async () => {
  const srv = startCopilot({ TMUX: DEAD_TMUX });
  let peer;
  try {
    const held = [];
    peer = await startPeer(srv.portFile, async ({ summary, socket, index }) => {
      if (index === 0) {
        held.push(socket); // never answered
        return;
      }
      answer(socket, { feedback: 'second: ' + summary.text, images: [] });
    });
    srv.call(1, { summary: 'one' });
    await until(() => peer.exchanges.length === 1, 'first summary', { timeout: 10000 });
    assert.deepEqual(peer.exchanges[0].summary, { text: 'one', type: 'summary' });
    assert.equal(peer.exchanges[0].raw.toString(), '{"text":"one","type":"summary"}');

    srv.send('{"jsonrpc":"2.0","id":"p","method":"ping"}');
    assert.equal(await srv.next(), '{"jsonrpc":"2.0","id":"p","result":{}}');
    srv.send('{"jsonrpc":"2.0","id":"o","method":"tools/call","params":{"name":"x"}}');
    assert.ok((await srv.next()).startsWith('{"jsonrpc":"2.0","id":"o","result":{"content":[{"text":"未知工具: x"'));

    // The first exchange's connection ends when the second call arrives.
    const ended = new Promise((r) => held[0].on('end', r));
    srv.call(2, { summary: 'two\\nlines' });
    await ended;
    const r = await srv.response(2);
    assert.equal(r.result.content[0].text, '=== 用户反馈 ===\nsecond: two\nlines');
    // Call 1 is never answered; the terminal was reused (no launcher ran).
    assert.ok(!srv.seen.some((l) => JSON.parse(l).id === 1));
    assert.equal(peer.exchanges.length, 2);
    assert.ok(existsSync(srv.portFile));
  } finally {
    await peer?.close();
    await srv.stop();
  }
});

test('a call without arguments or id takes the defaults and is answered with id null', async () => {
  const srv = startCopilot({ TMUX: DEAD_TMUX });
  let peer;
  try {
    peer = await startPeer(srv.portFile, async ({ summary, socket }) => answer(socket, { feedback: summary.text, images: [] }));
    srv.send('{"jsonrpc":"2.0","method":"tools/call","params":{"name":"tovik_back"}}');
    const msg = await srv.message((m) => !m.method);
    assert.equal(msg.id, null);
    assert.equal(msg.result.content[0].text, '=== 用户反馈 ===\n' + DEFAULT_SUMMARY);
  } finally {
    await peer?.close();
    await srv.stop();
  }
});

test('end of input while a call is pending: no response, the exchange ends, exit status 0', async () => {
  const srv = startCopilot({ TMUX: DEAD_TMUX });
  let peer;
  try {
    let held;
    peer = await startPeer(srv.portFile, async ({ socket }) => {
      held = socket;
    });
    srv.call(1, { summary: 's' });
    await until(() => held, 'summary', { timeout: 10000 });
    const closed = new Promise((r) => held.on('close', r));
    srv.end();
    const { code } = await srv.exited;
    assert.equal(code, 0);
    await closed;
    assert.deepEqual(srv.pending(), []);
  } finally {
    await peer?.close();
    await srv.stop();
  }
});
