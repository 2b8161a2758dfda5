// Unusual input and faults through the real binary: repeated keys and long
// lines on standard input, leftovers of killed saves, a viewer that cannot
// show a window.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, utimesSync, writeFileSync, mkdirSync, watch } from 'node:fs';
import { join } from 'node:path';
import { makeSandbox, startRaw, until } from '../lib/index.mjs';
import { startWeb, MiB } from '../lib/hostile.mjs';

describe('MCP lines', () => {
  test('a key given twice in tools/call params is an error, as in the envelope', async () => {
    const box = makeSandbox();
    const proc = startRaw(['server'], box.env);
    try {
      const cases = [
        ['{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"other","name":"tovik_back"}}', -32602, 'Invalid params: duplicate field `name` at line 1 column 77'],
        ['{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"x","arguments":{},"arguments":{}}}', -32602, 'Invalid params: duplicate field `arguments` at line 1 column 93'],
        ['{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"_meta":1,"name":"x","_meta":2}}', -32602, 'Invalid params: duplicate field `_meta` at line 1 column 84'],
        ['["2.0",4,"tools/call",{"name":"a","name":"b"}]', -32602, 'Invalid params: duplicate field `name` at line 1 column 40'],
        ['{"jsonrpc":"2.0","id":5,"id":5,"method":"ping"}', -32700, 'Parse error: duplicate field `id` at line 1 column 28'],
      ];
      for (const [line, code, message] of cases) {
        proc.send(line);
        const reply = JSON.parse(await proc.next());
        assert.equal(reply.error?.code, code, line);
        assert.equal(reply.error.message, message, line);
      }
      // Keys the record does not know may repeat; the call goes on as usual.
      proc.send('{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"other","x":1,"x":2}}');
      assert.equal(JSON.parse(await proc.next()).result.isError, true);
    } finally {
      proc.end();
      await proc.exited;
      box.cleanup();
    }
  });

  test('a 16 MB line is read and answered', async () => {
    const box = makeSandbox();
    const proc = startRaw(['server'], box.env);
    try {
      proc.send(JSON.stringify({ jsonrpc: '2.0', id: 'long', method: 'ping', params: { pad: 'z'.repeat(16 * MiB) } }));
      proc.send('{"jsonrpc":"2.0","id":2,"method":"ping"}');
      assert.deepEqual(JSON.parse(await proc.next(60000)), { jsonrpc: '2.0', id: 'long', result: {} });
      assert.deepEqual(JSON.parse(await proc.next()), { jsonrpc: '2.0', id: 2, result: {} });
    } finally {
      proc.end();
      await proc.exited;
      box.cleanup();
    }
  });
});

describe('saves', () => {
  test('a killed save\'s temporary file is removed by the next start and the next save', async () => {
    const box = makeSandbox();
    const dir = join(box.env.XDG_CONFIG_HOME, 'mcp-ai-tovik');
    mkdirSync(dir, { recursive: true });
    const temps = () => readdirSync(dir).filter((f) => /^\.ui_settings\.json\.tmp-\d/.test(f));
    // Kill the server in the middle of a large save: while its temporary
    // file exists. (A kill that lands after the rename leaves nothing; then
    // try again.)
    let left = [];
    for (let attempt = 0; attempt < 5 && left.length === 0; attempt++) {
      const s = await startWeb({ box });
      const watcher = watch(dir, (event, name) => {
        if (name && /^\.ui_settings\.json\.tmp-\d/.test(name)) s.proc.child.kill('SIGKILL');
      });
      const body = JSON.stringify({ pad: 'p'.repeat(48 * MiB) });
      await fetch(s.base + '/api/save-settings', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body }).catch(() => {});
      const { signal } = await s.proc.exited;
      watcher.close();
      if (signal !== 'SIGKILL') s.proc.child.kill('SIGKILL');
      left = temps();
    }
    assert.equal(left.length > 0, true, 'a killed save left its temporary file');
    // Older than a minute goes; younger (a save of another process still
    // running) and names of other patterns stay.
    const old = (Date.now() - 120_000) / 1000;
    for (const f of left) utimesSync(join(dir, f), old, old);
    writeFileSync(join(dir, '.ui_settings.json.tmp-999999-0-00000000'), 'fresh');
    writeFileSync(join(dir, '.ui_settings.json.tmp-notes'), 'not ours');
    utimesSync(join(dir, '.ui_settings.json.tmp-notes'), old, old);
    const s = await startWeb({ box });
    try {
      assert.deepEqual(temps(), ['.ui_settings.json.tmp-999999-0-00000000']);
      assert.equal(existsSync(join(dir, '.ui_settings.json.tmp-notes')), true);
      utimesSync(join(dir, '.ui_settings.json.tmp-999999-0-00000000'), old, old);
      writeFileSync(join(dir, '.session_history.json.tmp-1-2-3'), 'stale');
      utimesSync(join(dir, '.session_history.json.tmp-1-2-3'), old, old);
      const r = await fetch(s.base + '/api/save-settings', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"a":1}' });
      assert.deepEqual(await r.json(), { status: 'success' });
      assert.deepEqual(temps(), [], 'the next save of the file removed the stale one');
      assert.equal(existsSync(join(dir, '.session_history.json.tmp-1-2-3')), true, 'another file\'s leftovers wait for its own save');
      await s.answer();
    } finally {
      await s.close();
    }
  });
});

describe('viewer', () => {
  const libs = ['/usr/lib/x86_64-linux-gnu', '/usr/lib/aarch64-linux-gnu', '/usr/lib64', '/usr/lib'];
  const present = ['libgtk-3.so.0', 'libwebkit2gtk-4.1.so.0'].every((f) => libs.some((d) => existsSync(join(d, f))));
  test('a viewer that cannot reach its display counts as one that cannot start: the browser shows the session', { skip: !present && 'no web-view libraries' }, async () => {
    // A display that does not exist: every `view` child ends at once.
    const s = await startWeb({ env: { DISPLAY: ':7391' } });
    try {
      await until(() => existsSync(s.box.openedFile) && readFileSync(s.box.openedFile, 'utf8').includes('?token='), 'the browser');
      const reply = await s.answer('seen in the browser');
      assert.equal(reply.result.content[0].text.includes('seen in the browser'), true, JSON.stringify(reply));
      await until(() => s.proc.stderr.includes('无法创建窗口'), 'the viewer tried first');
    } finally {
      await s.close();
    }
  });
});
