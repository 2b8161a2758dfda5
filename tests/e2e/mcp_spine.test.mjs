// The MCP server as an agent's client sees it: the official SDK client over
// stdio, and raw lines for the replies a client must get byte for byte.
import test from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, makeSandbox, portFileOf, run, startRaw, until } from './lib.mjs';

test('the SDK client connects, lists the tool and pings', async () => {
  const box = makeSandbox();
  const transport = new StdioClientTransport({ command: BIN, args: ['server'], env: box.env, cwd: box.root, stderr: 'pipe' });
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  try {
    await client.connect(transport);
    assert.deepEqual(client.getServerVersion(), { name: '互动式反馈收集 MCP', version: '2.0.30' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    const { tools } = await client.listTools();
    assert.equal(tools.length, 1);
    assert.equal(tools[0].name, 'tovik_back');
    assert.deepEqual(Object.keys(tools[0].inputSchema.properties), ['project_directory', 'summary', 'timeout']);
    assert.deepEqual(await client.ping(), {});
  } finally {
    await client.close();
    box.cleanup();
  }
});

test('raw lines get exact replies in arrival order', async () => {
  const box = makeSandbox();
  const p = startRaw(['server'], box.env);
  try {
    p.send('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}');
    assert.equal(
      await p.next(),
      '{"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"互动式反馈收集 MCP","version":"2.0.30"}}}',
    );
    p.send('{"jsonrpc":"2.0","method":"notifications/initialized"}');
    p.send('   ');
    p.send('not json');
    p.send('{"jsonrpc":"2.0","id":"a","method":"nope"}');
    p.send('{"jsonrpc":"2.0","method":"nope"}');
    p.send('{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"other","arguments":{}}}');
    p.send('{"jsonrpc":"2.0","id":3,"method":"tools/call"}');
    p.send('{"jsonrpc":"2.0","id":4,"method":"ping"}');
    assert.equal(await p.next(), '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: expected ident at line 1 column 2"}}');
    assert.equal(await p.next(), '{"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found: nope"}}');
    assert.equal(await p.next(), '{"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"未知工具: other","type":"text"}],"isError":true}}');
    assert.equal(await p.next(), '{"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params: invalid type: null, expected struct ToolCallParams"}}');
    assert.equal(await p.next(), '{"jsonrpc":"2.0","id":4,"result":{}}');
    p.end();
    const { code } = await p.exited;
    assert.equal(code, 0);
    assert.deepEqual(p.pending(), []);
  } finally {
    await p.stop();
    box.cleanup();
  }
});

test('a line that is not UTF-8 ends the server with exit code 1', async () => {
  const box = makeSandbox();
  const r = await run(['server'], box.env, Buffer.from([0x7b, 0xff, 0x7d, 0x0a]));
  assert.equal(r.code, 1);
  assert.equal(r.out, '');
  assert.match(r.err, /^\[ERROR\] MCP 服务器运行失败: stream did not contain valid UTF-8\n$/m);
  box.cleanup();
});

test('a closed standard output does not kill the server', async () => {
  const box = makeSandbox();
  const p = startRaw(['server'], box.env);
  p.child.stdout.destroy();
  p.send('{"jsonrpc":"2.0","id":1,"method":"ping"}');
  p.send('{"jsonrpc":"2.0","id":2,"method":"ping"}');
  p.end();
  const { code, signal } = await p.exited;
  assert.equal(signal, null);
  assert.equal(code, 0);
  box.cleanup();
});

test('command line: version texts, help, exit codes and the default mode', async () => {
  const box = makeSandbox();
  assert.deepEqual(await run(['version'], box.env), { code: 0, out: 'MCP AI Tovik v2.0.30\n', err: '' });
  assert.deepEqual(await run(['--version'], box.env), { code: 0, out: 'mcp-ai-tovik 2.0.30\n', err: '' });
  const help = await run(['--help'], box.env);
  assert.equal(help.code, 0);
  assert.doesNotMatch(help.out, /view|cli-feedback/);
  for (const args of [['view'], ['nope'], ['test', '--timeout', '-5'], ['cli-feedback']]) {
    const r = await run(args, box.env);
    assert.equal(r.code, 2, args.join(' '));
    assert.equal(r.out, '');
    assert.match(r.err, /Usage: mcp-ai-tovik/);
  }
  // No subcommand with a standard input: the MCP server.
  const dflt = await run([], box.env, '{"jsonrpc":"2.0","id":1,"method":"ping"}\n');
  assert.deepEqual(dflt, { code: 0, out: '{"jsonrpc":"2.0","id":1,"result":{}}\n', err: '' });
  const t = await run(['test'], box.env);
  assert.deepEqual(t, { code: 0, out: '请使用 --web 指定测试类型\n', err: '' });
  // The Copilot edition with its input at an end stops quietly; its terminal
  // client without a terminal says so, and leaves no port file behind.
  assert.deepEqual(await run(['copilot-server'], box.env), { code: 0, out: '', err: '' });
  assert.deepEqual(await run(['cli-feedback', '--session-id', 'x'], box.env), {
    code: 0,
    out: '',
    err: '❌ 初始化终端失败: Inappropriate ioctl for device\n',
  });
  assert.ok(!existsSync(join(box.env.TMPDIR, 'tovik-cli-x.port')));
  assert.ok(!existsSync(portFileOf(box, 'x')));
  box.cleanup();
});

test('test --web serves the page for the given time and opens the browser', async () => {
  const box = makeSandbox();
  const r = await run(['test', '--web', '--timeout', '0'], { ...box.env, MCP_WEB_PORT: '0' });
  assert.equal(r.code, 0);
  const lines = r.out.trim().split('\n');
  assert.equal(lines[0], '启动 Web UI 测试，超时: 0秒');
  // The address to open by hand, with the server's token.
  const [, port] = /^Web UI 已启动: http:\/\/127\.0\.0\.1:(\d+)\/\?token=[0-9a-f]{32}$/.exec(lines[1]) || [];
  assert.ok(port, lines[1]);
  assert.notEqual(port, '0', 'the address carries the bound port');
  assert.equal(lines[2], '测试结束');
  // The browser is started detached, so it may write after the program ended.
  const address = lines[1].slice('Web UI 已启动: '.length);
  const opened = () => (existsSync(box.opened) ? readFileSync(box.opened, 'utf8') : '');
  await until('the browser to be started', () => opened().endsWith('\n'));
  assert.equal(opened().trim(), address);
  box.cleanup();
});
