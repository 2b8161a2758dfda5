// The terminal clients of the Windows program under Wine (the full-screen
// one and the line-mode one), each in a real terminal (a private tmux
// server; Wine gives the program a console on it): it publishes its port,
// takes a summary over the link, reads the keys typed (UTF-16 console
// input, handed on as UTF-8) and answers with the user's text; then the
// user ends it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import net from 'node:net';
import { frame, readFrame, until } from '../lib/index.mjs';
import { EXE, PROFILE, WINE, makeBox } from '../lib/wine.mjs';

const TEMP = join(PROFILE, 'Temp');

function startClient(box, sessionId, extra) {
  const name = `tovik-wine-${process.pid}-${sessionId}`;
  const tmux = (...args) => execFileSync('tmux', ['-L', name, '-f', '/dev/null', ...args], { env: box.env, encoding: 'utf8' });
  tmux('new-session', '-d', '-s', 'main', '-x', '100', '-y', '30', '-c', box.root,
    WINE, EXE, 'cli-feedback', ...extra, '--session-id', String(sessionId), '--project-name', PROJECT);
  tmux('set-option', '-g', 'remain-on-exit', 'on');
  return {
    screen: () => tmux('capture-pane', '-p', '-t', 'main'),
    keys: (...k) => tmux('send-keys', '-t', 'main', ...k),
    dead: () => tmux('display-message', '-p', '-t', 'main', '#{pane_dead}').trim() === '1',
    // The exit status of the ended client.
    status: () => Number(tmux('display-message', '-p', '-t', 'main', '#{pane_dead_status}').trim()),
    kill() {
      try {
        tmux('kill-server');
      } catch {}
    },
  };
}

// A Windows process that stands in for the server a client serves: a
// client serves the process its session id names while that one runs.
async function startStandIn(box) {
  const child = spawn(WINE, [join(dirname(EXE), 'tovik_print_command_line.exe')], {
    env: { ...box.env, TOVIK_STAND_IN: '1' },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const exited = new Promise((r) => child.once('exit', r));
  let out = '';
  const id = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^(\d+)\r?\n/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', () => reject(new Error('the stand-in ended before it gave its id')));
  });
  return {
    id,
    // Ends it (its input ends) and waits until it has gone.
    async end() {
      child.stdin.end();
      await exited;
    },
  };
}

async function connect(port, summary) {
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((r, j) => socket.once('connect', r).once('error', j));
  const answered = readFrame(socket);
  const closed = new Promise((r) => socket.once('close', r));
  socket.write(frame({ text: summary, type: 'summary' }));
  return { socket, answered, closed };
}

const TYPED = 'ok 好的; & %PATH% "q"';
// Reaches the program as UTF-8 from the wide command line.
const PROJECT = '名前 demo';

const CLIENTS = [
  {
    what: 'full-screen',
    args: [],
    ready: '反馈输入',
    // Back in its waiting view, 'q' ends it, and its port file goes too.
    async end(client, port, portFile) {
      client.keys('q');
      await until(() => client.dead(), 'the end of the client');
      assert.equal(existsSync(portFile), false);
    },
  },
  {
    what: 'line-mode',
    args: ['--legacy'],
    ready: 'Enter 提交',
    shows: PROJECT,
    // "/quit" typed at the next summary ends it without an answer.
    async end(client, port) {
      const next = await connect(port, 'next');
      await until(() => client.screen().split('AI 摘要').length > 2, 'the second summary');
      client.keys('-l', '/quit');
      client.keys('Enter');
      await until(() => client.dead(), 'the end of the client');
      assert.equal(await next.answered, null);
    },
  },
];

for (const c of CLIENTS) {
  test(`the ${c.what} client answers a summary with the text typed in its console`, async () => {
    const box = makeBox();
    const standIn = await startStandIn(box);
    const sessionId = standIn.id;
    const portFile = join(TEMP, `tovik-cli-${sessionId}.port`);
    rmSync(portFile, { force: true });
    const client = startClient(box, sessionId, c.args);
    let link;
    try {
      const port = Number(await until(() => existsSync(portFile) && readFileSync(portFile, 'utf8'), 'the port file'));
      assert.ok(port > 0 && port < 65536);
      if (c.shows) await until(() => client.screen().includes(c.shows), 'the project name');
      link = await connect(port, '# 完成\n\nall **done**');
      await until(() => client.screen().includes(c.ready), 'the input prompt');
      client.keys('-l', TYPED);
      client.keys('Enter');
      const body = await link.answered;
      assert.ok(body, 'an answer frame');
      assert.deepEqual(JSON.parse(body.toString('utf8')), { feedback: TYPED, images: [] });
      // The client closes the exchange and waits for the next one.
      await link.closed;
      await c.end(client, port, portFile);
    } finally {
      link?.socket.destroy();
      client.kill();
      await standIn.end();
      rmSync(portFile, { force: true });
      box.cleanup();
    }
  });
}

// The client serves while its port file is there. Its screen is not yet
// seen right under Wine: Wine's console, on a terminal, mangles rows of
// coloured text (it breaks the line it sends to the terminal inside its
// own escape sequences), and the waiting screen's text and the notice of
// the end are often among them. Kept as a known failure until the client
// draws so that Wine's console keeps its rows whole. While it is, the
// notice is waited on for 20 s only: the notice follows the end within a
// second when it is drawn at all, and the stage should not idle for the
// two minutes of the general wait.
test('the full-screen client sees the end of the server it serves', { todo: "Wine's console mangles the client's coloured rows" }, async () => {
  const box = makeBox();
  const standIn = await startStandIn(box);
  const portFile = join(TEMP, `tovik-cli-${standIn.id}.port`);
  rmSync(portFile, { force: true });
  const client = startClient(box, standIn.id, []);
  try {
    const port = Number(await until(() => existsSync(portFile) && readFileSync(portFile, 'utf8'), 'the port file'));
    await standIn.end();
    await until(() => client.screen().includes('○ 服务已退出'), 'the notice of the end', { timeout: 20000 });
    assert.equal(existsSync(portFile), false);
    const refused = await new Promise((r) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => {
        s.destroy();
        r(false);
      });
      s.once('error', () => r(true));
    });
    assert.ok(refused, 'nobody listens on the port any more');
    client.keys('q');
    await until(() => client.dead(), 'the end of the client');
  } finally {
    client.kill();
    await standIn.end();
    rmSync(portFile, { force: true });
    box.cleanup();
  }
});

// Outside its line editor the line-mode client's console is not in raw
// mode, so Ctrl+C comes as the console's event, not as a key: here while it
// prints a summary long enough to be still printing when the key comes.
test('Ctrl+C outside raw mode ends the line-mode client as /quit does', async () => {
  const box = makeBox();
  const standIn = await startStandIn(box);
  const portFile = join(TEMP, `tovik-cli-${standIn.id}.port`);
  rmSync(portFile, { force: true });
  const client = startClient(box, standIn.id, ['--legacy']);
  let link;
  try {
    const port = Number(await until(() => existsSync(portFile) && readFileSync(portFile, 'utf8'), 'the port file'));
    await until(() => client.screen().includes('等待 AI 发送任务...'), 'the waiting prompt');
    const lines = Array.from({ length: 200000 }, (_, i) => `line ${i}`);
    link = await connect(port, lines.join('\n'));
    await until(() => /line \d+/.test(client.screen()), 'the summary printing');
    client.keys('C-c');
    await until(() => client.dead(), 'the end of the client');
    assert.equal(await link.answered, null);
    assert.equal(client.status(), 0);
    // The farewell line (Wine's console shows the emoji, a surrogate pair,
    // as two replacement characters).
    assert.match(client.screen(), /终端退出\n/);
    assert.ok(!client.screen().includes('line 199999'), 'the summary was still printing');
    assert.equal(existsSync(portFile), false);
  } finally {
    link?.socket.destroy();
    client.kill();
    await standIn.end();
    rmSync(portFile, { force: true });
    box.cleanup();
  }
});
