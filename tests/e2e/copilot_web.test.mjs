// The web path of the copilot-server in a remote session outside tmux: the
// page address with the access token, the answer from the page, and a web
// server that cannot start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { freePort, until } from '../lib/index.mjs';
import { startCopilot } from '../lib/copilot.mjs';

test('a remote session answers through the web page on every interface', async () => {
  const port = await freePort();
  const srv = startCopilot({ TMUX: undefined, SSH_CONNECTION: '10.0.0.1 5000 10.0.0.2 22', MCP_WEB_PORT: String(port) });
  try {
    srv.call(1, { summary: '## 网页', project_directory: srv.box.root }, { progressToken: 1 });
    const first = await srv.message(() => true);
    assert.equal(first.method, 'notifications/message');
    const m = first.params.data.match(/^🌐 SSH Web UI: (http:\/\/([0-9.]+):(\d+)\/\?token=([0-9a-f]{32})) — 请告知用户在浏览器中打开此地址提交反馈$/);
    assert.ok(m, first.params.data);
    const [, page, ip, shownPort] = m;
    assert.equal(Number(shownPort), port);
    await until(() => srv.stderr.includes(`[Tovik] Web UI: ${page}\n`), 'the address on standard error', { timeout: 10000 });
    // Listening on all interfaces: the LAN address answers with the token.
    if (ip !== '0.0.0.0') {
      // The address opens the page as it stands, and sets no cookie.
      const r = await fetch(page, { redirect: 'manual' });
      assert.equal(r.status, 200);
      assert.equal(r.headers.get('set-cookie'), null);
      const noToken = await fetch(`http://${ip}:${port}/`);
      assert.equal(noToken.status, 403);
    }
    // The page of this session takes the answer.
    const base = `http://127.0.0.1:${port}`;
    for (let i = 0; i < 200; i++) {
      const s = await (await fetch(`${base}/api/current-session`)).json().catch(() => ({}));
      if (JSON.stringify(s).includes('## 网页')) break;
      await new Promise((r) => setTimeout(r, 25));
    }
    const sent = await fetch(`${base}/api/submit-feedback`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ feedback: '网页答复', images: [] }),
    });
    assert.equal((await sent.json()).delivered, true);
    const r = await srv.response(1);
    assert.equal(r.result.content[0].text, '=== 用户反馈 ===\n网页答复');
    assert.equal(r.result.isError, undefined);
  } finally {
    await srv.stop();
  }
});

test('a web server that cannot start ends the call at once', async () => {
  const blocker = net.createServer();
  await new Promise((r) => blocker.listen(0, '0.0.0.0', r));
  const port = blocker.address().port;
  const srv = startCopilot({ TMUX: undefined, SSH_CONNECTION: '10.0.0.1 5000 10.0.0.2 22', MCP_WEB_PORT: String(port) });
  try {
    srv.call(1, { summary: 's' });
    const r = await srv.response(1, 10000);
    assert.equal(r.result.isError, true);
    assert.match(r.result.content[0].text, /^反馈收集失败: .+/);
    await until(() => /\[WEB\] Web 服务器启动失败: /.test(srv.stderr), 'the start failure on standard error', { timeout: 10000 });
  } finally {
    await srv.stop();
    await new Promise((res) => blocker.close(res));
  }
});
