// The reply table of the MCP loop on raw JSON-RPC lines, byte for byte,
// for both editions (`server` and `copilot-server`, one loop with two sets
// of options): the rows that differ name each edition's reply. Also the
// line cap of copilot-server and the end of input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeSandbox, startRaw } from '../lib/index.mjs';

const DEAD_TMUX = '/nonexistent/tovik-tmux,1,0';

const COPILOT_TOOLS_LIST =
  '{"tools":[{"description":"Only user channel. Work -> tovik_back(summary) -> read feedback -> repeat. User cannot see plain replies.",' +
  '"inputSchema":{"properties":{"project_directory":{"default":".","description":"项目目录路径","type":"string"},' +
  '"summary":{"default":"我已完成了您请求的任务。","description":"AI 工作完成的摘要说明。请使用 Markdown 格式（标题、列表、粗体、代码块等），终端会渲染美化显示","type":"string"},' +
  '"timeout":{"default":172800,"description":"等待反馈的超时时间（秒），默认 48 小时","type":"integer"}},"type":"object"},"name":"tovik_back"}]}';

const EDITIONS = {
  server: { args: ['server'], name: '互动式反馈收集 MCP' },
  'copilot-server': { args: ['copilot-server'], name: 'Tovik' },
};

const init = (id, name) =>
  `{"jsonrpc":"2.0","id":${id},"result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"${name}","version":"2.0.30"}}}`;
const PARSE_ERROR = '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: ';

// [request line, expected] where expected is null (no reply), a line, a
// { prefix } the reply starts with (and ends the message), a function of
// the edition giving one of those, or a { check } on the parsed reply.
const ROWS = [
  ['{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}', (e) => init(1, e.name)],
  ['{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}', (e) => init(1, e.name)],
  ['{"jsonrpc":"2.0","method":"initialize"}', (e) => init(null, e.name)],
  ['{"jsonrpc":"2.0","id":"a","method":"ping"}', '{"jsonrpc":"2.0","id":"a","result":{}}'],
  ['{"jsonrpc":"2.0","method":"ping"}', '{"jsonrpc":"2.0","id":null,"result":{}}'],
  ['{"jsonrpc":"1.0","id":7,"method":"ping"}', '{"jsonrpc":"2.0","id":7,"result":{}}'],
  ['{"jsonrpc":"2.0","id":null,"method":"ping"}', '{"jsonrpc":"2.0","id":null,"result":{}}'],
  ['{"jsonrpc":"2.0","id":3,"method":"tools/list"}', (e) =>
    e.args[0] === 'copilot-server'
      ? `{"jsonrpc":"2.0","id":3,"result":${COPILOT_TOOLS_LIST}}`
      : { check: (m) => {
          assert.equal(m.id, 3);
          assert.deepEqual(m.result.tools.map((t) => t.name), ['tovik_back']);
          assert.deepEqual(Object.keys(m.result.tools[0].inputSchema.properties), ['project_directory', 'summary', 'timeout']);
        } }],
  ['{"jsonrpc":"2.0","id":3,"method":"tools/call"}',
    '{"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params: invalid type: null, expected struct ToolCallParams"}}'],
  ['{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{}}', { prefix: '{"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params: ' }],
  ['{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"other"}}',
    '{"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"未知工具: other","type":"text"}],"isError":true}}'],
  ['{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"other","arguments":{}}}',
    '{"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"未知工具: other","type":"text"}],"isError":true}}'],
  ['{"jsonrpc":"2.0","id":6,"method":"notifications/initialized"}', null],
  ['{"jsonrpc":"2.0","method":"notifications/initialized"}', null],
  ['{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}}', null],
  ['{"jsonrpc":"2.0","id":8,"method":"Ping"}', '{"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found: Ping"}}'],
  ['{"jsonrpc":"2.0","id":"a","method":"nope"}', '{"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found: nope"}}'],
  ['{"jsonrpc":"2.0","method":"nope"}', null],
  ['not json', '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: expected ident at line 1 column 2"}}'],
  ['[{"jsonrpc":"2.0","id":9,"method":"ping"}]', { prefix: PARSE_ERROR }],
  ['{"jsonrpc":"2.0","id":1.5,"method":"ping"}', { prefix: PARSE_ERROR }],
  ['{"jsonrpc":"2.0","id":true,"method":"ping"}', { prefix: PARSE_ERROR }],
  ['{"jsonrpc":"2.0","id":10}', { prefix: PARSE_ERROR }],
  ['42', { prefix: PARSE_ERROR }],
  ['   \t\r', null],
  ['   ', null],
  ['', null],
];

function startEdition(edition) {
  const box = makeSandbox();
  const p = startRaw(edition.args, { ...box.env, TMUX: DEAD_TMUX });
  p.box = box;
  return p;
}

for (const [label, edition] of Object.entries(EDITIONS)) {
  test(`${label}: the reply table, byte for byte, then the end of input ends it with status 0`, async () => {
    const p = startEdition(edition);
    try {
      let marker = 1000;
      for (const [line, given] of ROWS) {
        const want = typeof given === 'function' ? given(edition) : given;
        p.send(line);
        // A ping after each row shows what the row wrote: nothing, or one line.
        p.send(`{"jsonrpc":"2.0","id":${marker},"method":"ping"}`);
        const pong = `{"jsonrpc":"2.0","id":${marker},"result":{}}`;
        const got = await p.next();
        if (want === null) {
          assert.equal(got, pong, `row ${line}`);
        } else {
          if (typeof want === 'string') assert.equal(got, want, `row ${line}`);
          else if (want.prefix) assert.ok(got.startsWith(want.prefix) && got.endsWith('"}}'), `row ${line}: ${got}`);
          else want.check(JSON.parse(got));
          assert.equal(await p.next(), pong);
        }
        marker++;
      }
      // Replies keep the order of the requests, and two lists are byte-identical.
      for (const id of [11, 12, 13]) p.send(`{"jsonrpc":"2.0","id":${id},"method":"${id === 12 ? 'ping' : 'tools/list'}"}`);
      const [a, b, c] = [await p.next(), await p.next(), await p.next()];
      assert.equal(b, '{"jsonrpc":"2.0","id":12,"result":{}}');
      assert.equal(a.replace('"id":11', ''), c.replace('"id":13', ''));
      p.end();
      const { code } = await p.exited;
      assert.equal(code, 0);
      assert.deepEqual(p.pending(), []);
    } finally {
      await p.stop();
      p.box.cleanup();
    }
  });
}

const FAILURE_PREFIX = { server: 'MCP 服务器运行失败', 'copilot-server': 'Copilot CLI Tovik 服务器运行失败' };

for (const [label, edition] of Object.entries(EDITIONS)) {
  test(`${label}: a line that is not UTF-8 ends it with status 1 and the edition's error line`, async () => {
    const p = startEdition(edition);
    try {
      p.send('{"jsonrpc":"2.0","id":1,"method":"ping"}');
      assert.equal(await p.next(), '{"jsonrpc":"2.0","id":1,"result":{}}');
      p.sendRaw(Buffer.from([0x7b, 0xff, 0x7d, 0x0a]));
      const { code } = await p.exited;
      assert.equal(code, 1);
      const line = `[ERROR] ${FAILURE_PREFIX[label]}: stream did not contain valid UTF-8\n`;
      // copilot-server writes nothing else to standard error; the editor
      // edition's start-up threads may.
      if (label === 'copilot-server') assert.equal(p.stderr, line);
      else assert.ok(p.stderr === line || p.stderr.includes('\n' + line) || p.stderr.startsWith(line), p.stderr);
      assert.deepEqual(p.pending(), []);
    } finally {
      await p.stop();
      p.box.cleanup();
    }
  });
}
