// The copilot-server loop on raw JSON-RPC lines: the reply table byte for
// byte, the line cap, replaced and pending calls, the end of input and a
// read failure.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { startCopilot, startPeer, answer, until, DEFAULT_SUMMARY } from './copilot_lib.mjs';

const DEAD_TMUX = '/nonexistent/tovik-tmux,1,0';

const TOOLS_LIST =
  '{"tools":[{"description":"Only user channel. Work -> tovik_back(summary) -> read feedback -> repeat. User cannot see plain replies.",' +
  '"inputSchema":{"properties":{"project_directory":{"default":".","description":"项目目录路径","type":"string"},' +
  '"summary":{"default":"我已完成了您请求的任务。","description":"AI 工作完成的摘要说明。请使用 Markdown 格式（标题、列表、粗体、代码块等），终端会渲染美化显示","type":"string"},' +
  '"timeout":{"default":172800,"description":"等待反馈的超时时间（秒），默认 48 小时","type":"integer"}},"type":"object"},"name":"tovik_back"}]}';

test('the reply table, byte for byte', async () => {
  const srv = startCopilot({ TMUX: DEAD_TMUX });
  try {
    // [request line, expected reply or null (nothing), prefix match]
    const rows = [
      ['{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}',
        '{"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"Tovik","version":"2.0.30"}}}'],
      ['{"jsonrpc":"2.0","method":"initialize"}',
        '{"jsonrpc":"2.0","id":null,"result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"Tovik","version":"2.0.30"}}}'],
      ['{"jsonrpc":"2.0","id":"a","method":"ping"}', '{"jsonrpc":"2.0","id":"a","result":{}}'],
      ['{"jsonrpc":"2.0","method":"ping"}', '{"jsonrpc":"2.0","id":null,"result":{}}'],
      ['{"jsonrpc":"1.0","id":7,"method":"ping"}', '{"jsonrpc":"2.0","id":7,"result":{}}'],
      ['{"jsonrpc":"2.0","id":null,"method":"ping"}', '{"jsonrpc":"2.0","id":null,"result":{}}'],
      ['{"jsonrpc":"2.0","id":3,"method":"tools/list"}', `{"jsonrpc":"2.0","id":3,"result":${TOOLS_LIST}}`],
      ['{"jsonrpc":"2.0","id":4,"method":"tools/call"}', '{"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params: ', true],
      ['{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"other"}}',
        '{"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"未知工具: other","type":"text"}],"isError":true}}'],
      ['{"jsonrpc":"2.0","id":6,"method":"notifications/initialized"}', null],
      ['{"jsonrpc":"2.0","method":"notifications/initialized"}', null],
      ['{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}}', null],
      ['{"jsonrpc":"2.0","id":8,"method":"Ping"}', '{"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found: Ping"}}'],
      ['not json', '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: ', true],
      ['[{"jsonrpc":"2.0","id":9,"method":"ping"}]', '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: ', true],
      ['{"jsonrpc":"2.0","id":1.5,"method":"ping"}', '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: ', true],
      ['{"jsonrpc":"2.0","id":true,"method":"ping"}', '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: ', true],
      ['{"jsonrpc":"2.0","id":10}', '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: ', true],
      ['42', '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: ', true],
      ['   \t\r', null],
      ['', null],
    ];
    let marker = 1000;
    for (const [line, want, prefix] of rows) {
      srv.send(line);
      // A ping after each row shows what the row wrote: nothing, or one line.
      srv.send(`{"jsonrpc":"2.0","id":${marker},"method":"ping"}`);
      const pong = `{"jsonrpc":"2.0","id":${marker},"result":{}}`;
      const got = await srv.next();
      if (want === null) {
        assert.equal(got, pong, `row ${line}`);
      } else {
        if (prefix) assert.ok(got.startsWith(want) && got.endsWith('"}}'), `row ${line}: ${got}`);
        else assert.equal(got, want, `row ${line}`);
        assert.equal(await srv.next(), pong);
      }
      marker++;
    }
    // Two lists are byte-identical.
    srv.send('{"jsonrpc":"2.0","id":11,"method":"tools/list"}');
    srv.send('{"jsonrpc":"2.0","id":11,"method":"tools/list"}');
    assert.equal(await srv.next(), await srv.next());
  } finally {
    await srv.stop();
  }
});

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
    await until(() => peer.exchanges.length === 1, 10000, 'first summary');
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
    const msg = await srv.until((m) => !m.method);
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
    await until(() => held, 10000, 'summary');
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

test('invalid UTF-8 on standard input ends the process with status 1', async () => {
  const srv = startCopilot({ TMUX: DEAD_TMUX });
  try {
    srv.send('{"jsonrpc":"2.0","id":1,"method":"ping"}');
    assert.equal(await srv.next(), '{"jsonrpc":"2.0","id":1,"result":{}}');
    srv.sendRaw(Buffer.from([0x7b, 0xff, 0x7d, 0x0a]));
    const { code } = await srv.exited;
    assert.equal(code, 1);
    assert.match(srv.stderr, /^\[ERROR\] Copilot CLI Tovik 服务器运行失败: .+\n$/);
    assert.deepEqual(srv.pending(), []);
  } finally {
    await srv.stop();
  }
});
