// The agent's side: the MCP server driven by the official SDK client over
// its standard input and output, with its web server on a port of its own,
// and helpers to see the page shown (the fake browser's record) and to
// answer it over HTTP. The process is reaped before its sandbox goes.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { recordLog } from './failure_log.mjs';
import { BIN, exitOf, freePort, running, stopChild } from './process.mjs';
import { makeSandbox } from './sandbox.mjs';
import { until, WAIT_MS } from './wait.mjs';
import './token.mjs';

/**
 * Connects the SDK client to `command args` run in `box` (a sandbox or a
 * temporary root: `opened()` and `cleanup()`) with `env`, whose web server
 * (if it has one) listens on `port`. `headers()` gives what a request to it needs besides
 * (the global fetch adds the token where it knows the token folder).
 * `close()` removes the box unless `keepBox` (or the box was `given`).
 */
export async function connectMcp({ command, args, env, box, port, label, name = 'e2e', headers = () => ({}), given = false }) {
  const transport = new StdioClientTransport({ command, args, env, cwd: box.root, stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (d) => (stderr += d));
  recordLog(`stderr of ${label}`, () => stderr);
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  // The transport's own process handle: close() waits until it is reaped.
  const proc = transport._process;
  const exited = proc ? exitOf(proc) : Promise.resolve();
  const base = port ? `http://127.0.0.1:${port}` : undefined;
  return {
    box,
    port,
    base,
    client,
    pid: proc?.pid,
    opened: () => box.opened(),
    get stderr() {
      return stderr;
    },
    // Waits until the page of the n-th request was shown (the fake browser
    // records each address it is asked to open).
    async shown(n) {
      await until(() => box.opened().length >= n, `the page shown ${n} times`).catch(() => {});
      if (box.opened().length !== n) throw new Error(`page shown ${box.opened().length} times, expected ${n}; stderr: ${stderr}`);
    },
    async submit(body) {
      const r = await fetch(`${base}/api/submit-feedback`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...headers() },
        body: JSON.stringify(body),
      });
      return r.json();
    },
    async get(path) {
      const r = await fetch(base + path, { headers: headers() });
      return { status: r.status, type: r.headers.get('content-type'), text: await r.text() };
    },
    async post(path, body, type = 'application/json') {
      const r = await fetch(base + path, { method: 'POST', headers: { 'Content-Type': type, ...headers() }, body: typeof body === 'string' ? body : JSON.stringify(body) });
      return { status: r.status, text: await r.text() };
    },
    // The agent's call waits for the test's answer, however long the
    // machine takes to give it.
    call(args, timeout = WAIT_MS * 5) {
      return client.callTool({ name: 'tovik_back', arguments: args }, undefined, { timeout });
    },
    // Closes the program's standard input, as an agent that goes away
    // does, and gives its exit status ({ code, signal }) once it has ended.
    async endInput() {
      proc.stdin.end();
      return until(() => !running(proc) && { code: proc.exitCode, signal: proc.signalCode }, 'the program to end after the end of its input');
    },
    async close({ keepBox = false } = {}) {
      await client.close();
      // The client gives up waiting after a while; the sandbox goes only
      // once the program has ended.
      if (proc) await stopChild(proc, 'SIGKILL');
      await exited;
      if (!keepBox && !given) box.cleanup();
    },
  };
}

// The Linux program's MCP server in a sandbox of its own, or in `box` (the
// same user starting it again), which its caller then removes.
export async function startMcp(extraEnv = {}, { box: given } = {}) {
  const box = given || makeSandbox();
  const port = extraEnv.MCP_WEB_PORT ? Number(extraEnv.MCP_WEB_PORT) : await freePort();
  const env = { ...box.env, MCP_WEB_PORT: String(port), ...extraEnv };
  return connectMcp({ command: BIN, args: ['server'], env, box, port, label: 'mcp-ai-tovik server', given: !!given });
}
