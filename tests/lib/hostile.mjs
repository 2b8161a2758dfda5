// Helpers of the hostile-input tests: the server over a raw line client
// with its web server up, raw WebSocket frames and sockets, and readings
// of the server's memory from /proc.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { freePort, startRaw } from './process.mjs';
import { makeSandbox } from './sandbox.mjs';
import { tokenFor, tokenHeaders, tokenLine } from './token.mjs';
import { until } from './wait.mjs';

export const LEVELS = [10_000, 100_000];
export const nested = (n) => '['.repeat(n) + ']'.repeat(n);
export const TOO_DEEP = 'JSON 嵌套层数超过 128';

// `server` over a raw line client; the first tool call starts the web
// server, whose token file says it is ready.
export async function startWeb({ env = {}, box = makeSandbox(), port } = {}) {
  port ??= await freePort();
  const shown = () => box.opened().length;
  const before = shown(); // an earlier server's pages in a reused sandbox
  const proc = startRaw(['server'], { ...box.env, MCP_WEB_PORT: String(port), ...env });
  let id = 0;
  const rpc = (method, params) => {
    proc.send(JSON.stringify({ jsonrpc: '2.0', id: ++id, method, params }));
    return id;
  };
  rpc('initialize', { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } });
  await proc.next();
  const call = rpc('tools/call', { name: 'tovik_back', arguments: { project_directory: box.root, summary: 'hostile' } });
  await until(() => tokenFor(port), 'the token file');
  await until(() => shown() > before, 'the page shown in the (fake) browser');
  const base = `http://127.0.0.1:${port}`;
  return {
    box,
    port,
    proc,
    base,
    pid: proc.child.pid,
    rpc,
    // The token as our own peers send it: a header, or its line in a request written by hand.
    tokenHeaders: () => tokenHeaders(port),
    tokenLine: () => tokenLine(port),
    // Answers the pending call and gives its reply.
    async answer(text = 'ok') {
      const r = await fetch(`${base}/api/submit-feedback`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ feedback: text }) });
      assert.equal((await r.json()).delivered, true);
      const reply = JSON.parse(await proc.next(20000));
      assert.equal(reply.id, call);
      return reply;
    },
    // The MCP side still answers.
    async alive() {
      const n = rpc('ping', {});
      const reply = JSON.parse(await proc.next());
      assert.deepEqual(reply, { jsonrpc: '2.0', id: n, result: {} });
      assert.equal((await fetch(`${base}/api/version`)).status, 200);
    },
    async close({ keepBox = false } = {}) {
      proc.end();
      await proc.exited;
      if (!keepBox) box.cleanup();
    },
  };
}

export function procStatus(pid, key) {
  return Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
}
export const bytesRead = (pid) => Number(/rchar: (\d+)/.exec(readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);
export const MiB = 1024 * 1024;

// Waits until the process has read nothing more for a second: the state in
// which a peer's bytes are held back by TCP.
export async function readingStops(pid, timeoutMs = 60000) {
  let last = bytesRead(pid);
  let still = 0;
  await until(
    () => {
      const now = bytesRead(pid);
      still = now === last ? still + 1 : 0;
      last = now;
      return still > 10;
    },
    'the server to stop reading',
    { timeout: timeoutMs, interval: 100 },
  );
}
