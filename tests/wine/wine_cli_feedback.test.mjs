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

// Not yet seen to pass under Wine: the client never shows its waiting
// screen for the stand-in server there (its watch of the stand-in, or the
// stand-in itself, is still to be looked into). Kept as a known failure.
test('the full-screen client sees the end of the server it serves', { todo: 'the waiting screen never shows under Wine' }, async () => {
  const box = makeBox();
  const standIn = await startStandIn(box);
  const portFile = join(TEMP, `tovik-cli-${standIn.id}.port`);
  rmSync(portFile, { force: true });
  const client = startClient(box, standIn.id, []);
  try {
    const port = Number(await until(() => existsSync(portFile) && readFileSync(portFile, 'utf8'), 'the port file'));
    await until(() => client.screen().includes('等待 AI 发送任务'), 'the waiting screen');
    await standIn.end();
    await until(() => client.screen().includes('○ 服务已退出'), 'the notice of the end');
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
