// No descriptor of the server reaches a process it starts: the browser
// opener, a page command, the package managers of the clean-up and the
// update-check helper list their own open descriptors (/proc/PID/fd) while
// the server holds its listening socket and connections from the test.
// (The update script's are looked at in update_install, the restarted
// program's in update_restart.)
import test from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, makeSandbox, startMcp, until } from '../lib/index.mjs';
import { descriptors, holdConnection, leaks, socketsOf } from '../lib/descriptors.mjs';
import { startService } from '../lib/update.mjs';

// The same as a listing a child wrote: one "NUMBER TARGET" per line.
function parseListing(text) {
  const out = new Map();
  for (const line of text.split('\n').filter(Boolean)) {
    const at = line.indexOf(' ');
    out.set(Number(line.slice(0, at)), line.slice(at + 1));
  }
  return out;
}

// A stand-in that writes its descriptors to `out` (then moves it into
// place, so a reader never sees half of it) and exits with 1.
function recorder(path, out) {
  writeFileSync(
    path,
    `#!/bin/sh
PATH=/usr/bin:/bin
for f in /proc/$$/fd/*; do t=$(readlink "$f") && printf '%s %s\\n' "\${f##*/}" "$t"; done > '${out}.part'
/bin/mv '${out}.part' "${out}.$$"
exit 1
`,
  );
  chmodSync(path, 0o755);
}

// The process running `exe` that this test process started.
function childOfMine(exe) {
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === process.pid && readlinkSync(`/proc/${pid}/exe`) === exe) return Number(pid);
    } catch {}
  }
  return undefined;
}

// The live child of `parent` whose first argument is `mode`.
function childRunning(parent, mode) {
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === parent && args[1] === mode) return Number(pid);
    } catch {}
  }
  return undefined;
}

test('server mode: the browser opener, a page command, the package managers and the update-check helper get nothing of the server', async () => {
  let release;
  const held = new Promise((r) => (release = r));
  const svc = await startService();
  let asked = false;
  svc.reply('/api/update/check', async (req, res) => {
    asked = true;
    await held;
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ has_update: false, latest_version: '2.0.30', current_version: '2.0.30' }));
  });
  const box = makeSandbox();
  const rec = join(box.root, 'fds');
  const recorded = (name) => readdirSync(box.root).filter((n) => n.startsWith(`fds.${name}.`) && !n.endsWith('.part'));
  const listings = (name) => recorded(name).map((f) => parseListing(readFileSync(join(box.root, f), 'utf8')));
  // The clean-up runs this time, and its interpreter is a recorder; so is
  // the browser opener.
  const tools = join(box.root, 'tools');
  mkdirSync(tools);
  recorder(join(tools, 'python3'), `${rec}.python3`);
  recorder(join(box.root, 'bin', 'xdg-open'), `${rec}.xdg-open`);
  rmSync(join(box.home, '.mcp-ai-tovik', '.python_cleanup_done'));
  let s;
  let agent;
  try {
    s = await startMcp({ MCP_UPDATE_SERVER: svc.base, PATH: `${join(box.root, 'bin')}:${tools}` }, { box });
    const server = childOfMine(realpathSync(BIN));
    assert.ok(server, 'the server process');
    // The browser opener, when the page of a call is shown: the server
    // listens from then on.
    const call = s.call({ project_directory: box.root, summary: 'fds' });
    await until(() => recorded('xdg-open').length > 0, 'the browser opener recorded');
    agent = await holdConnection(s.base, s.port);

    // The package managers: the clean-up's interpreter calls.
    await until(() => recorded('python3').length > 0, 'the interpreter recorded');
    // The update-check helper, while the service holds its request.
    await until(() => asked, 'the update check');
    const helper = await until(() => childRunning(server, 'update-check'), 'the helper');
    const helperFds = descriptors(helper);
    const serverAtCheck = descriptors(server);
    release();

    // A page command.
    const page = new WebSocket(`ws://127.0.0.1:${s.port}/ws?lang=zh-CN`);
    const messages = [];
    page.onmessage = (m) => messages.push(JSON.parse(m.data));
    await new Promise((res, rej) => {
      page.onopen = res;
      page.onerror = rej;
    });
    page.send(JSON.stringify({ type: 'run_command', command: '/bin/ls -l /proc/self/fd' }));
    const output = await until(() => messages.find((m) => m.type === 'command_output'), 'the command output');
    const serverNow = descriptors(server);
    page.close();

    assert.ok(socketsOf(serverNow).length >= 2, `the server holds its listener and connections: ${[...serverNow]}`);
    const lsFds = new Map(
      output.stdout
        .split('\n')
        .map((l) => /\s(\d+) -> (.*)$/.exec(l))
        .filter(Boolean)
        .map((m) => [Number(m[1]), m[2]]),
    );
    assert.ok(lsFds.size >= 3, output.stdout);
    assert.deepEqual(leaks(serverNow, lsFds), [], 'a page command');
    for (const l of listings('xdg-open')) assert.deepEqual(leaks(serverNow, l), [], 'the browser opener');
    for (const l of listings('python3')) assert.deepEqual(leaks(serverAtCheck, l), [], 'an interpreter');
    assert.deepEqual(leaks(serverAtCheck, helperFds, { ownSockets: true }), [], 'the update-check helper');

    await s.submit({ feedback: 'ok' });
    await call;
  } finally {
    release();
    agent?.destroy();
    if (s) await s.close({ keepBox: true });
    await svc.close();
    box.cleanup();
  }
});
