// The cross-built program under Wine in copilot-server mode, driven by the
// SDK client: a call starts the terminal through Windows Terminal (a
// stand-in wt.exe that records its command line), a scripted terminal peer
// publishes its port in the port file of that session and answers over the
// link's frames, and the agent gets the answer.
import test from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import net from 'node:net';
import { connectMcp, frame, readFrame, until } from '../lib/index.mjs';
import { EXE, PROFILE, WINE, makeBox, winPath } from '../lib/wine.mjs';

const ENDED_TEXT = '⚠️ 反馈会话已结束（超时或用户取消）。请重新发起对话。';
const TEMP = join(PROFILE, 'Temp');

// Splits a command line by the C runtime's rules (CommandLineToArgvW): the
// program name up to a blank outside quotes, then arguments where 2n
// backslashes before a quote give n and open or close the quotes, 2n+1
// give n and a literal quote.
function splitCommandLine(line) {
  const out = [];
  let i = 0;
  let name = '';
  let quoted = false;
  for (; i < line.length && (quoted || (line[i] !== ' ' && line[i] !== '\t')); i++) {
    if (line[i] === '"') quoted = !quoted;
    else name += line[i];
  }
  out.push(name);
  for (;;) {
    while (line[i] === ' ' || line[i] === '\t') i++;
    if (i >= line.length) return out;
    let arg = '';
    quoted = false;
    while (i < line.length && (quoted || (line[i] !== ' ' && line[i] !== '\t'))) {
      let slashes = 0;
      while (line[i] === '\\') {
        slashes++;
        i++;
      }
      if (line[i] !== '"') {
        arg += '\\'.repeat(slashes);
        if (i < line.length && (quoted || (line[i] !== ' ' && line[i] !== '\t'))) arg += line[i++];
        continue;
      }
      arg += '\\'.repeat(slashes >> 1);
      if (slashes % 2) arg += '"';
      else quoted = !quoted;
      i++;
    }
    out.push(arg);
  }
}

// copilot-server under Wine with a stand-in wt.exe first on its search path.
async function startWineCopilot() {
  const box = makeBox();
  const bin = join(box.root, 'winbin');
  const started = join(box.root, 'wt-started.txt');
  mkdirSync(bin);
  copyFileSync(join(dirname(EXE), 'tovik_print_command_line.exe'), join(bin, 'wt.exe'));
  const env = {
    ...box.env,
    WINEPATH: winPath(bin),
    TOVIK_RECORD_COMMAND_LINE: winPath(started),
    // Not a remote session, whatever the build machine is: the terminal
    // path, as in the Linux tests.
    TMUX: 'tovik-wine-test',
  };
  const s = await connectMcp({ command: WINE, args: [EXE, 'copilot-server'], env, box, label: 'wine mcp-ai-tovik.exe copilot-server', name: 'wine-copilot' });
  return {
    client: s.client,
    // The command lines wt.exe was started with, one per start.
    starts: () => (existsSync(started) ? readFileSync(started, 'utf8').split('\n').filter(Boolean) : []),
    call: (args) => s.call(args),
    endInput: () => s.endInput(),
    close: () => s.close(),
  };
}

// A scripted terminal: answers the n-th summary with answers[n] (a frame
// body, or null to close unanswered) and keeps what it was sent.
async function startPeer(answers) {
  const summaries = [];
  const sockets = new Set();
  const server = net.createServer(async (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    const body = await readFrame(socket);
    if (body === null) return socket.destroy(); // a probe
    summaries.push(JSON.parse(body.toString('utf8')));
    const a = answers[summaries.length - 1];
    if (a === null || a === undefined) socket.end();
    else socket.end(frame(a));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    summaries,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

// Publishes the port the way the terminal does: a file renamed into place.
function publishPort(sessionId, port) {
  const file = join(TEMP, `tovik-cli-${sessionId}.port`);
  const tmp = `${file}.tmp-${process.pid}`;
  writeFileSync(tmp, String(port), { mode: 0o600 });
  renameSync(tmp, file);
  return file;
}

test('a call starts the terminal in Windows Terminal, the peer answers over the link, and later calls reuse it', async () => {
  const s = await startWineCopilot();
  const png = Buffer.from('89504e470d0a1a0a', 'hex');
  const peer = await startPeer([
    JSON.stringify({ feedback: '好的，继续 ok', images: [{ name: 'a.png', data: png.toString('base64'), mime_type: 'image/png', size: png.length }] }),
    JSON.stringify({ feedback: 'second', images: [] }),
    Buffer.alloc(0),
  ]);
  let portFile;
  try {
    const first = s.call({ summary: '**完成** a;b', project_directory: 'C:\\work\\R&D;x%PATH%"q' });
    await until(() => s.starts().length === 1, 'the start of wt.exe');
    const argv = splitCommandLine(s.starts()[0]);
    // The title and the client's command line, with ';' escaped for wt;
    // '%' and '"' are left out of the project name, which cmd could not
    // carry as plain text.
    assert.deepEqual(argv.slice(1, 4), ['new-tab', '--title', '🐭 Tovik - R&D\\;xPATHq']);
    assert.match(argv[4], /^[A-Za-z]:\\windows\\system32\\cmd\.exe$/i);
    assert.equal(argv[5], '/c');
    const m = /^"([^"]+)" cli-feedback --session-id "(\d+)" --project-name "R&D\\;xPATHq" "--port-dir=[^"]+"$/.exec(argv[6]);
    assert.ok(m, argv[6]);
    assert.equal(m[1].toLowerCase(), winPath(EXE).toLowerCase());
    assert.equal(argv.length, 7);

    portFile = publishPort(m[2], peer.port);
    const r1 = await first;
    assert.deepEqual(peer.summaries[0], { text: '**完成** a;b', type: 'summary' });
    assert.equal(r1.isError, undefined, JSON.stringify(r1));
    assert.equal(r1.content[0].type, 'text');
    assert.ok(r1.content[0].text.startsWith('=== 用户反馈 ===\n好的，继续 ok'), r1.content[0].text);
    assert.deepEqual(r1.content.filter((c) => c.type === 'image'), [{ type: 'image', data: png.toString('base64'), mimeType: 'image/png' }]);

    // The same server finds its terminal through the port file: no second start.
    const r2 = await s.call({ summary: 'again' });
    assert.equal(r2.content[0].text, '=== 用户反馈 ===\nsecond');
    // An empty answer frame is no answer.
    const r3 = await s.call({ summary: 'third' });
    assert.deepEqual(r3.content, [{ type: 'text', text: ENDED_TEXT }]);
    assert.deepEqual(peer.summaries.map((x) => x.text), ['**完成** a;b', 'again', 'third']);
    assert.equal(s.starts().length, 1);
    assert.ok(existsSync(portFile), 'the terminal is kept');
  } finally {
    await peer.close();
    await s.close();
    if (portFile) rmSync(portFile, { force: true });
  }
});

test('after an answered call, the end of its input ends copilot-server with status 0', async () => {
  const s = await startWineCopilot();
  const peer = await startPeer([JSON.stringify({ feedback: 'bye', images: [] })]);
  let portFile;
  try {
    const pending = s.call({ summary: 'last one' });
    await until(() => s.starts().length === 1, 'the start of wt.exe');
    const m = /--session-id "(\d+)"/.exec(splitCommandLine(s.starts()[0])[6]);
    assert.ok(m, s.starts()[0]);
    portFile = publishPort(m[1], peer.port);
    assert.equal((await pending).content[0].text, '=== 用户反馈 ===\nbye');
    assert.deepEqual(await s.endInput(), { code: 0, signal: null });
  } finally {
    await peer.close();
    await s.close();
    if (portFile) rmSync(portFile, { force: true });
  }
});
