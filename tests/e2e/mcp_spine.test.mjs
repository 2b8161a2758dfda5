// The MCP server as an agent's client sees it: the official SDK client over
// stdio and the command line (the raw reply table of both editions is in
// mcp_replies).
import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, connectMcp, makeSandbox, portFileOf, run, startRaw, until } from '../lib/index.mjs';

test('the SDK client connects, lists the tool and pings', async () => {
  const box = makeSandbox();
  const s = await connectMcp({ command: BIN, args: ['server'], env: box.env, box, label: 'mcp-ai-tovik server' });
  const { client } = s;
  try {
    assert.deepEqual(client.getServerVersion(), { name: '互动式反馈收集 MCP', version: '2.0.30' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    const { tools } = await client.listTools();
    assert.equal(tools.length, 1);
    assert.equal(tools[0].name, 'tovik_back');
    assert.deepEqual(Object.keys(tools[0].inputSchema.properties), ['project_directory', 'summary', 'timeout']);
    assert.deepEqual(await client.ping(), {});
  } finally {
    await s.close();
  }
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
  // The browser is started detached, so it may write after the program
  // ended; it is handed the private page file that sends it on to the
  // address (gone with the program here, whose time was up at once).
  await until(() => box.openerArgs().length > 0, 'the browser to be started');
  assert.deepEqual(box.openerArgs(), [join(box.runtime, 'mcp-ai-tovik', `open-${port}.html`)]);
  await until(() => existsSync(box.openedFile), 'the browser stand-in to finish'); // its last write
  box.cleanup();
});
