// The page's side of the server: the WebSocket protocol and the JSON
// routes, against the real binary.
import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { pageSocket, startMcp, sleep, tokenHeaders, until } from '../lib/index.mjs';

const RFC3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$/;

// A page's socket, in Chinese.
const connect = (port) => pageSocket(port, { query: 'lang=zh-CN' });

// A raw upgrade request with chosen headers; resolves with the status.
function upgrade(port, headers) {
  return new Promise((resolve) => {
    const req = http.request({
      host: '127.0.0.1',
      port,
      path: '/ws',
      headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', ...tokenHeaders(port), ...headers },
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on('response', (res) => resolve(res.statusCode));
    req.end();
  });
}

test('a page connects, is counted, follows sessions and gets keep-alive replies', async () => {
  const s = await startMcp();
  try {
    // No session yet: the test mode server would have none either, but here
    // the web server only starts with the first call.
    const first = s.call({ project_directory: s.box.root, summary: 'one' });
    await s.shown(1);
    const page = connect(s.port);
    await page.opened;
    assert.deepEqual(await page.next(), { messageCode: 'system.connectionEstablished', type: 'connection_established' });
    const sync = await page.next();
    assert.equal(sync.type, 'session_updated');
    assert.equal(sync.action, 'session_sync');
    assert.equal(sync.message, '会话状态同步');
    assert.equal(sync.session_info.summary, 'one');
    const current = JSON.parse((await s.get('/api/current-session')).text);
    assert.equal(current.ws_connections, 1);
    assert.equal(current.session_id, sync.session_info.session_id);

    page.send({ type: 'ping' });
    const pong = await page.next();
    assert.deepEqual(Object.keys(pong), ['timestamp', 'type']);
    assert.equal(pong.type, 'pong');
    assert.match(pong.timestamp, RFC3339);
    page.send({ type: 'heartbeat', tabId: null, timestamp: Date.now() });
    const hb = await page.next();
    assert.equal(hb.type, 'heartbeat_response');
    assert.match(hb.timestamp, RFC3339);
    page.send({ type: 'pong' });
    page.send({ type: 'PING' });
    page.send('hello');
    page.send({ type: 'get_status' });
    assert.deepEqual(await page.none(), []);

    // A second page: both receive what is broadcast once.
    const other = connect(s.port);
    await other.opened;
    await other.next();
    await other.next();
    assert.equal(JSON.parse((await s.get('/api/current-session')).text).ws_connections, 2);

    // The answer over the WebSocket reaches the agent; in desktop mode the
    // session is offered again only when no launcher took it.
    // The sending page alone gets the reply that says a call took it
    // (before the note every page gets, which names its submission).
    const id = JSON.parse((await s.get('/api/current-session')).text).session_id;
    page.send({ type: 'submit_feedback', session_id: id, submission_id: 'a1', feedback: 'done', images: [{ name: 'x.png', data: 'QUJD' }], settings: {}, auto_close: false });
    const note = { code: 'session.feedbackSubmitted', messageCode: 'session.feedbackSubmitted', severity: 'success', status: 'feedback_submitted', submission_id: 'a1', type: 'notification' };
    assert.deepEqual(await page.next(), { delivered: true, session_id: id, submission_id: 'a1', success: true, type: 'submit_result' });
    assert.deepEqual(await page.next(), note);
    assert.deepEqual(await other.next(), note);
    const r = await first;
    assert.equal(r.content[0].text, '=== 用户反馈 ===\ndone');
    // The server offers an answered session again 800 ms after the answer
    // (its own timer), unless it was archived: past that, nothing came.
    await sleep(1200);
    assert.deepEqual(await page.none(), [], 'an archived session is not reopened');

    // A new request replaces the session: each page is synced to it.
    const second = s.call({ project_directory: s.box.root, summary: 'two' });
    const resync = await page.next();
    assert.equal(resync.action, 'session_sync');
    assert.equal(resync.session_info.summary, 'two');
    assert.equal((await other.next()).session_info.summary, 'two');
    other.close();
    await until(async () => JSON.parse((await s.get('/api/current-session')).text).ws_connections === 1, 'one connection left');
    assert.equal((await s.submit({ feedback: 'bye' })).delivered, true);
    await second;
    page.ws.close();
  } finally {
    await s.close();
  }
});

test('upgrades are checked: own origin and no origin pass, others get 403', async () => {
  const s = await startMcp();
  try {
    const call = s.call({ summary: 'x' });
    await s.shown(1);
    const host = `127.0.0.1:${s.port}`;
    assert.equal(await upgrade(s.port, { Host: host, Origin: `http://${host}` }), 101);
    assert.equal(await upgrade(s.port, { Host: host, Origin: `HTTP://${host.toUpperCase()}` }), 101);
    assert.equal(await upgrade(s.port, { Host: host }), 101);
    assert.equal(await upgrade(s.port, { Host: host, Origin: 'http://evil.example' }), 403);
    assert.equal(await upgrade(s.port, { Host: `evil.example:${s.port}` }), 403);
    await until(async () => JSON.parse((await s.get('/api/current-session')).text).ws_connections === 0, 'the test upgrades closed');
    await s.submit({ feedback: 'ok' });
    await call;
  } finally {
    await s.close();
  }
});

test('page commands: refused patterns, output, log entry and start failures', async () => {
  const s = await startMcp();
  try {
    const call = s.call({ project_directory: s.box.root, summary: 'cmds' });
    await s.shown(1);
    const page = connect(s.port);
    await page.opened;
    await page.next();
    await page.next();
    for (const [cmd, pattern] of [['echo a && echo b', '&&'], ['a | b', '|'], ['a || b', '||'], ['echo `id`', '`'], ['echo $(id)', '$(']]) {
      page.send({ type: 'run_command', command: cmd });
      assert.deepEqual(await page.next(), { error: `命令包含不安全的字符: ${pattern}`, type: 'command_error' });
    }
    page.send({ type: 'run_command', command: '   ' });
    page.send({ type: 'run_command', command: '' });
    assert.deepEqual(await page.none(), []);
    page.send({ type: 'run_command', command: 'pwd' });
    assert.deepEqual(await page.next(), { command: 'pwd', completed: true, exit_code: 0, stderr: '', stdout: s.box.root + '\n', type: 'command_output' });
    page.send({ type: 'run_command', command: 'echo oops >&2' });
    assert.equal((await page.next()).error, '命令包含不安全的字符: >');
    page.send({ type: 'run_command', command: 'ls /nonexistent-folder' });
    const failed = await page.next();
    assert.equal(failed.type, 'command_output');
    assert.equal(failed.exit_code, 2);
    assert.match(failed.stderr, /nonexistent-folder/);
    const logs = JSON.parse((await s.get('/api/current-session')).text).command_logs;
    assert.equal(logs.split('\n')[0], '$ pwd');
    assert.ok(logs.includes(`${s.box.root}\n\n[退出码: 0]`));
    assert.ok(logs.includes('\n[stderr] ls: cannot access'));
    assert.ok(logs.endsWith('[退出码: 2]'));

    // The answer carries the command log along.
    page.send({ type: 'update_timeout_settings', settings: { enabled: true, seconds: 5 } });
    assert.deepEqual(await page.next(), { code: 'settings.updated', messageCode: 'settings.updated', severity: 'info', type: 'notification' });
    page.send({ type: 'user_timeout', timestamp: 1 });
    assert.deepEqual(await page.next(), { code: 'session.timeout', messageCode: 'session.timeout', severity: 'warning', status: 'timeout', type: 'notification' });
    const r = await call;
    assert.equal(r.content[0].text, '=== 用户反馈 ===\n用户会话超时');
    page.ws.close();
  } finally {
    await s.close();
  }
});

test('session routes answer exactly, before and after an answer', async () => {
  const s = await startMcp();
  try {
    const call = s.call({ project_directory: s.box.root, summary: 'hello', timeout: 86400 });
    await s.shown(1);
    const cur = JSON.parse((await s.get('/api/current-session')).text);
    const id = cur.session_id;
    assert.equal((await s.get('/api/current-session')).text,
      JSON.stringify({ command_logs: '', continuation_recommended: false, economy_level: 'low', feedback_completed: false, has_session: true, interaction_count: 0, project_directory: s.box.root, session_id: id, standalone_mode: true, summary: 'hello', timeout: 86400, ws_connections: 0 }));
    assert.equal((await s.get('/api/session-status')).text,
      JSON.stringify({ has_session: true, session_info: { feedback_completed: false, project_directory: s.box.root, summary: 'hello' }, status: 'active' }));
    assert.equal((await s.get('/api/all-sessions?lang=en')).text,
      JSON.stringify({ sessions: [{ project_directory: s.box.root, session_id: id, status: 'active', summary: 'hello' }] }));
    await s.submit({ feedback: 'first answer' });
    await call;
    // Desktop mode: the answered session stays current.
    assert.equal(JSON.parse((await s.get('/api/all-sessions')).text).sessions[0].status, 'completed');
    assert.equal(JSON.parse((await s.get('/api/session-status')).text).session_info.feedback_completed, true);
    assert.equal(JSON.parse((await s.get('/api/current-session')).text).interaction_count, 1);

    // The next request archives the first exchange for the project.
    const next = s.call({ project_directory: s.box.root, summary: 'again' });
    await s.shown(2);
    const hist = JSON.parse((await s.get('/api/summary-history')).text);
    assert.equal(hist.total, 1);
    assert.equal(hist.current_summary, 'again');
    assert.deepEqual(Object.keys(hist.history[0]), ['feedback', 'id', 'summary', 'timestamp']);
    assert.equal(hist.history[0].feedback, 'first answer');
    assert.equal(hist.history[0].id, 1);
    assert.match(hist.history[0].timestamp, RFC3339);
    await s.submit({ feedback: 'x' });
    await next;
  } finally {
    await s.close();
  }
});

test('the current-session reply has an entity tag: asked again with it, an unchanged reply is 304 without a body', async () => {
  const s = await startMcp();
  try {
    const call = s.call({ project_directory: s.box.root, summary: 'x'.repeat(300000) });
    await s.shown(1);
    const ask = async (tag) => {
      const r = await fetch(`${s.base}/api/current-session?lang=en`, { headers: { ...tokenHeaders(s.port), ...(tag ? { 'If-None-Match': tag } : {}) } });
      return { status: r.status, tag: r.headers.get('etag'), text: await r.text() };
    };
    const first = await ask();
    assert.equal(first.status, 200);
    assert.match(first.tag, /^"[0-9a-f]{16}"$/);
    assert.equal(JSON.parse(first.text).summary.length, 300000);
    assert.deepEqual(await ask(first.tag), { status: 304, tag: first.tag, text: '' });
    assert.deepEqual(await ask(`W/"0000000000000000", ${first.tag}`), { status: 304, tag: first.tag, text: '' });
    assert.equal((await ask('"0000000000000000"')).status, 200);
    // Any value of the reply changing gives a new tag: here a page's connection.
    const page = connect(s.port);
    await page.opened;
    await until(async () => (await ask(first.tag)).status === 200, 'a reply with one connection');
    const second = await ask(first.tag);
    assert.notEqual(second.tag, first.tag);
    assert.equal(JSON.parse(second.text).ws_connections, 1);
    assert.equal((await ask(second.tag)).status, 304);
    page.ws.close();
    await s.submit({ feedback: 'done' });
    await call;
    // The answer changes the reply too.
    const answered = await ask(second.tag);
    assert.equal(answered.status, 200);
    assert.equal(JSON.parse(answered.text).feedback_completed, true);
  } finally {
    await s.close();
  }
});

test('settings, history, log level, version, translations and the page itself', async () => {
  const s = await startMcp();
  try {
    const call = s.call({ project_directory: join(s.box.root, 'my-project'), summary: '# Title <b>bold</b>' });
    await s.shown(1);
    const folder = join(s.box.home, '.config', 'mcp-ai-tovik');

    assert.equal((await s.get('/api/load-settings')).text, '{}');
    assert.equal((await s.post('/api/save-settings', '{"z":1,"layoutMode":"combined-vertical","a":{"y":2,"b":3}}')).text, '{"status":"success"}');
    assert.equal(readFileSync(join(folder, 'ui_settings.json'), 'utf8'), '{\n  "a": {\n    "b": 3,\n    "y": 2\n  },\n  "layoutMode": "combined-vertical",\n  "z": 1\n}');
    assert.equal((await s.get('/api/load-settings')).text, '{"a":{"b":3,"y":2},"layoutMode":"combined-vertical","z":1}');
    let page = await s.get('/');
    assert.equal(page.status, 200);
    assert.equal(page.type, 'text/html; charset=utf-8');
    assert.match(page.text, /<body class="layout-combined-vertical"/);
    assert.ok(page.text.includes('# Title &lt;b&gt;bold&lt;/b&gt;'), 'the summary is escaped in the page');
    assert.equal((await s.post('/api/save-settings', [1, 2])).text, '{"status":"success"}');
    assert.equal((await s.get('/api/load-settings')).text, '[1,2]');
    page = await s.get('/');
    assert.match(page.text, /<body class="layout-combined-horizontal"/);
    writeFileSync(join(folder, 'ui_settings.json'), '{ not json');
    assert.equal((await s.get('/api/load-settings')).text, '{}');
    assert.equal((await s.post('/api/save-settings', 'not json')).status, 400);
    assert.equal((await s.post('/api/save-settings', '{}', 'text/plain')).status, 415);

    assert.equal((await s.get('/api/load-session-history?project=a')).text, '{"lastCleanup":0,"sessions":[]}');
    const saved = await s.post('/api/save-session-history', { sessions: [{ a: 1 }, { b: 2 }, { c: 3 }], lastCleanup: 123, project: 'p' });
    assert.equal(saved.text, '{"messageCode":"session.historyPersistSuccess","params":{"count":3},"status":"success"}');
    const file = JSON.parse(readFileSync(join(folder, 'session_history.json'), 'utf8'));
    assert.deepEqual(Object.keys(file), ['lastCleanup', 'savedAt', 'sessions', 'version']);
    assert.equal(file.version, '1.0');
    assert.ok(Math.abs(file.savedAt - Date.now()) < 60000);
    assert.equal((await s.get('/api/load-session-history?project=b')).text, '{"lastCleanup":123,"sessions":[{"a":1},{"b":2},{"c":3}]}');
    assert.equal((await s.post('/api/save-session-history', { sessions: { not: 'a list' } })).text,
      '{"messageCode":"session.historyPersistSuccess","params":{"count":0},"status":"success"}');

    assert.equal((await s.get('/api/log-level')).text, '{"logLevel":"INFO"}');
    assert.equal((await s.post('/api/log-level', { level: 'DEBUG' })).text, '{"status":"success"}');
    assert.equal((await s.get('/api/log-level')).text, '{"logLevel":"INFO"}');
    assert.equal(JSON.parse((await s.get('/api/version')).text).version, '2.0.30');
    const tr = JSON.parse((await s.get('/api/translations')).text);
    assert.deepEqual(Object.keys(tr), ['en', 'zh-CN', 'zh-TW']);
    assert.deepEqual(tr.en, JSON.parse(readFileSync('locales/en/translation.json', 'utf8')));

    await s.submit({ feedback: 'ok' });
    await call;
  } finally {
    await s.close();
  }
});

test('a folder that cannot be created is reported by the save routes', async () => {
  const s = await startMcp();
  try {
    const call = s.call({ summary: 'x' });
    await s.shown(1);
    writeFileSync(join(s.box.home, '.config', 'mcp-ai-tovik'), 'a file where the folder should be');
    const settings = JSON.parse((await s.post('/api/save-settings', { a: 1 })).text);
    assert.equal(settings.status, 'error');
    assert.ok(settings.error.length > 0);
    const history = JSON.parse((await s.post('/api/save-session-history', { sessions: [] })).text);
    assert.equal(history.status, 'error');
    assert.match(history.message, /^创建配置目录失败: /);
    await s.submit({ feedback: 'ok' });
    await call;
  } finally {
    await s.close();
  }
});
