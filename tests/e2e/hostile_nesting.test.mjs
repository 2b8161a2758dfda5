// JSON nested far beyond the reader's limit, through the real binary: in
// the profile files, in request bodies and in WebSocket messages. Nothing
// crashes, nothing is stored, and the server goes on serving.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { pageSocket } from '../lib/index.mjs';
import { LEVELS, nested, TOO_DEEP, startWeb } from '../lib/hostile.mjs';

describe('nested JSON', () => {
  test('files nested 10k and 100k deep read as missing and stay as they are', async () => {
    const s = await startWeb();
    try {
      const dir = join(s.box.env.XDG_CONFIG_HOME, 'mcp-ai-tovik');
      mkdirSync(dir, { recursive: true });
      for (const n of LEVELS) {
        const cases = [
          ['ui_settings.json', '/api/load-settings', {}],
          ['session_history.json', '/api/load-session-history', { lastCleanup: 0, sessions: [] }],
          ['session_history.json', '/api/load-session-history', { lastCleanup: 0, sessions: [] }, (t) => `{"sessions":${t},"lastCleanup":1}`],
        ];
        for (const [file, route, defaults, wrap = (t) => t] of cases) {
          const text = wrap(nested(n));
          writeFileSync(join(dir, file), text);
          const r = await fetch(s.base + route);
          assert.equal(r.status, 200, `${route} ${n}`);
          assert.deepEqual(await r.json(), defaults, `${route} ${n}`);
          assert.equal(readFileSync(join(dir, file), 'utf8'), text, 'the file is left alone');
        }
        // The page route reads the layout from the settings file as well.
        writeFileSync(join(dir, 'ui_settings.json'), nested(n));
        assert.equal((await fetch(s.base + '/')).status, 200);
        await s.alive();
      }
      assert.equal((await s.answer('still here')).result.content[0].text.includes('still here'), true);
    } finally {
      await s.close();
    }
  });

  test('bodies nested 10k and 100k deep get each route\'s error reply and store nothing', async () => {
    const s = await startWeb();
    try {
      const dir = join(s.box.env.XDG_CONFIG_HOME, 'mcp-ai-tovik');
      const post = (route, body) => fetch(s.base + route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
      for (const n of LEVELS) {
        const cases = [
          ['/api/save-settings', nested(n), 200, { status: 'error', error: TOO_DEEP }],
          ['/api/save-session-history', `{"sessions":${nested(n)}}`, 200, { status: 'error', message: `序列化失败: ${TOO_DEEP}` }],
          ['/api/submit-feedback', `{"feedback":"x","images":${nested(n)}}`, 200, { success: false, error: TOO_DEEP }],
          ['/api/log-level', nested(n), 400, undefined],
        ];
        for (const [route, body, status, reply] of cases) {
          const r = await post(route, body);
          assert.equal(r.status, status, `${route} ${n}`);
          if (reply) assert.deepEqual(await r.json(), reply, `${route} ${n}`);
          else await r.text();
        }
        assert.equal(existsSync(join(dir, 'ui_settings.json')), false);
        assert.equal(existsSync(join(dir, 'session_history.json')), false);
        await s.alive();
      }
      // At the limit a body is stored; the file is never much larger than
      // the body, however the nesting would indent.
      const deepest = nested(128);
      const wide = `[${Array(4000).fill(nested(127)).join(',')}]`;
      for (const body of [deepest, wide, JSON.stringify({ layoutMode: 'combined-vertical', b: [1, 2] })]) {
        const r = await post('/api/save-settings', body);
        assert.deepEqual(await r.json(), { status: 'success' });
        const stored = readFileSync(join(dir, 'ui_settings.json'), 'utf8');
        assert.deepEqual(JSON.parse(stored), JSON.parse(body));
        assert.ok(stored.length <= 4 * body.length + 64 * 1024, `${stored.length} bytes from ${body.length}`);
        assert.deepEqual(await (await fetch(s.base + '/api/load-settings')).json(), JSON.parse(body));
      }
      // Ordinary settings keep their two-space form.
      assert.equal(readFileSync(join(dir, 'ui_settings.json'), 'utf8'), '{\n  "b": [\n    1,\n    2\n  ],\n  "layoutMode": "combined-vertical"\n}');
      await s.answer();
    } finally {
      await s.close();
    }
  });

  test('WebSocket messages nested 10k and 100k deep are dropped and the page stays served', async () => {
    const s = await startWeb();
    try {
      const p = pageSocket(s.port);
      await p.opened;
      for (const n of LEVELS) {
        for (const text of [nested(n), `{"type":"submit_feedback","feedback":"x","images":${nested(n)}}`, `{"type":"ping","x":${nested(n)}}`]) {
          p.send(text);
          p.send({ type: 'ping' });
          await p.next((m) => m.type === 'pong');
        }
      }
      const current = await (await fetch(s.base + '/api/current-session')).json();
      assert.equal(current.feedback_completed, false, 'no deep message completed the session');
      p.ws.close();
      await s.answer();
    } finally {
      await s.close();
    }
  });
});
