// The Windows program started without a subcommand under Wine, as an
// editor starts it: standard input is a pipe, not a console, so it is the
// MCP server, with MCP_DESKTOP_MODE set as the server mode sets it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { connectPage, makeBox, runExe, startWineMcp, tokenHeaders, winPath } from '../lib/wine.mjs';

test('no subcommand and a pipe on standard input: the MCP server of server mode', async () => {
  const s = await startWineMcp({}, { args: [] });
  try {
    assert.deepEqual(s.client.getServerVersion(), { name: '互动式反馈收集 MCP', version: '2.0.30' });
    const { tools } = await s.client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['tovik_back']);
    const call = s.call({ project_directory: winPath(s.box.root), summary: 'default mode' });
    await s.shown(1);
    // The environment that server mode gives itself and its children.
    const page = connectPage(s.port);
    await page.opened;
    page.send({ type: 'run_command', command: 'echo [%MCP_DESKTOP_MODE%]' });
    const echoed = await page.nextOf('command_output');
    assert.equal(echoed.stdout, '[true]\r\n');
    page.close();
    const get = (path, init = {}) => fetch(`${s.base}${path}`, { ...init, headers: tokenHeaders(s.port) }).then((r) => r.json());
    assert.equal((await get('/api/update-status')).is_desktop, true);
    // A pipe is no interactive terminal: the process counts as an MCP server.
    assert.deepEqual(await get('/api/restart', { method: 'POST' }), {
      error: 'MCP 模式下无法自动重启。更新已安装，下次启动时将使用新版本。',
      mcp_mode: true,
      success: false,
    });
    assert.equal((await s.submit({ feedback: '默认模式' })).delivered, true);
    const r = await call;
    assert.match(r.content[0].text, /^=== 用户反馈 ===\n默认模式/);
  } finally {
    await s.close();
  }
});

test('no subcommand and standard input at its end at once: nothing written, exit code 0', async () => {
  const box = makeBox();
  try {
    const r = await runExe([], box.env, '');
    assert.equal(r.code, 0, r.err);
    assert.equal(r.out, '');
  } finally {
    box.cleanup();
  }
});
