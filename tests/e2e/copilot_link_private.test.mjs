// The terminal link is the user's alone: the port file lives in a folder
// nobody else may enter, a file another user planted in the shared
// temporary folder changes nothing, and connections of another user are
// closed unread, a flood of them without holding up the server's summary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, chownSync, existsSync, lstatSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, STAND_IN_SESSION, makeSandbox, until } from '../lib/index.mjs';
import { startCopilot } from '../lib/copilot.mjs';
import { Tmux, connectPeer, waitPortFile } from '../lib/tmux.mjs';

const NOBODY = 65534;
const asRoot = process.getuid?.() === 0;
const needsRoot = !asRoot && 'needs root to act as another user';
const uid = process.getuid?.() ?? 0;

// The line-mode client started with pipes: it publishes its port and waits.
function startPiped(env, id = STAND_IN_SESSION) {
  const child = spawn(BIN, ['cli-feedback', '--legacy', '--session-id', id, '--project-name', 'demo'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  child.stdout.resume();
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  return {
    child,
    exited,
    get stderr() {
      return stderr;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

const modeOf = (p) => lstatSync(p).mode & 0o7777;

test('the port file lives in a folder of this user alone', async () => {
  const box = makeSandbox();
  const fallback = join(box.root, `tovik-${uid}`);
  const openRun = join(box.root, 'open-run');
  mkdirSync(openRun);
  chmodSync(openRun, 0o755);
  // [what, XDG_RUNTIME_DIR, folder expected]
  const cases = [
    ['the runtime folder', box.runtime, box.runtime],
    ['no runtime folder', undefined, fallback],
    ['a runtime folder others may enter', openRun, fallback],
  ];
  try {
    for (const [what, run, folder] of cases) {
      const env = { ...box.env, XDG_RUNTIME_DIR: run };
      if (run === undefined) delete env.XDG_RUNTIME_DIR;
      const c = startPiped(env);
      try {
        await waitPortFile(join(folder, `tovik-cli-${STAND_IN_SESSION}.port`));
        const st = lstatSync(folder);
        assert.ok(st.isDirectory(), what);
        assert.equal(st.uid, uid, what);
        assert.equal(modeOf(folder) & 0o077, 0, what);
        assert.equal(modeOf(join(folder, `tovik-cli-${STAND_IN_SESSION}.port`)), 0o600, what);
        assert.deepEqual(readdirSync(box.root).filter((f) => f.startsWith('tovik-cli-')), [], `${what}: nothing in the shared folder`);
      } finally {
        await c.stop();
      }
    }
  } finally {
    box.cleanup();
  }
});

test('a fallback folder of another user is refused with a clear message', { skip: needsRoot }, async () => {
  const box = makeSandbox();
  try {
    const planted = join(box.root, `tovik-${uid}`);
    mkdirSync(planted);
    chmodSync(planted, 0o777);
    chownSync(planted, NOBODY, NOBODY);
    const env = { ...box.env };
    delete env.XDG_RUNTIME_DIR;
    const c = startPiped(env);
    assert.equal(await c.exited, 0);
    assert.equal(c.stderr, `❌ 无法写入端口文件: ${planted} 不是仅当前用户可进入的文件夹\n`);
    assert.deepEqual(readdirSync(planted), []);
    assert.equal(lstatSync(planted).uid, NOBODY, 'left as it was');
  } finally {
    box.cleanup();
  }
});

test('a port file planted by another user in the shared folder changes nothing', { skip: needsRoot, timeout: 180000 }, async () => {
  // The file name is known from the server's process id; the shared
  // temporary folder is where the port file used to live.
  const srv = startCopilot({ TMUX: '/nonexistent/tmux-socket,1,0', XDG_RUNTIME_DIR: undefined });
  const planted = join(srv.box.root, `tovik-cli-${srv.child.pid}.port`);
  writeFileSync(planted, '1');
  chownSync(planted, NOBODY, NOBODY);
  const client = [BIN, 'cli-feedback', '--legacy', '--session-id', String(srv.child.pid), '--project-name', 'demo'];
  const t = Tmux.start({ env: { ...srv.env, TMUX_TMPDIR: srv.box.root }, command: client, width: 80, height: 40 });
  try {
    await waitPortFile(join(srv.box.root, `tovik-${uid}`, `tovik-cli-${srv.child.pid}.port`));
    srv.call(1, { summary: '请检查', project_directory: srv.box.root, timeout: 0 });
    await t.waitText('AI 摘要 #1', 20000);
    await t.waitScreen((rows) => rows.includes('>'), 'the prompt');
    t.type('好');
    await t.waitText('> 好');
    t.keys('Enter');
    const r = await srv.response(1, 20000);
    assert.equal(r.result.content[0].text, '=== 用户反馈 ===\n好');
    assert.equal(lstatSync(planted).uid, NOBODY);
  } finally {
    await t.kill();
    await srv.stop();
  }
});

// A process of another user running `script` (node) with `args`; its
// standard output lines are handed to `onLine`.
function asNobody(script, args, onLine = () => {}) {
  const child = spawn(process.execPath, ['-e', script, ...args], {
    uid: NOBODY,
    gid: NOBODY,
    cwd: '/',
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let buf = '';
  child.stdout.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      onLine(buf.slice(0, nl));
      buf = buf.slice(nl + 1);
    }
  });
  const exited = new Promise((r) => child.on('exit', r));
  return {
    child,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
  };
}

// Connects, sends a summary frame and reports what came back when the
// client closed the connection.
const FOREIGN_SUMMARY = `
  const net = require('net');
  const s = net.connect(+process.argv[1], '127.0.0.1', () => {
    const body = Buffer.from(JSON.stringify({ text: '别人的摘要', type: 'summary' }));
    const len = Buffer.alloc(4);
    len.writeUInt32BE(body.length);
    s.write(Buffer.concat([len, body]));
  });
  let got = 0;
  s.on('data', (d) => (got += d.length));
  s.on('close', () => console.log('closed ' + got));
  s.on('error', () => {});
`;

test('a summary from another user is closed unread; our own follows', { skip: needsRoot, timeout: 180000 }, async () => {
  const box = makeSandbox();
  const t = Tmux.start({
    env: { ...box.env, TMUX_TMPDIR: box.root },
    command: [BIN, 'cli-feedback', '--session-id', STAND_IN_SESSION, '--project-name', 'demo'],
  });
  let foreign;
  try {
    const port = await waitPortFile(join(box.runtime, `tovik-cli-${STAND_IN_SESSION}.port`));
    await t.waitText('等待 AI 发送任务');
    const closed = new Promise((r) => {
      foreign = asNobody(FOREIGN_SUMMARY, [String(port)], r);
    });
    assert.equal(await closed, 'closed 0');
    const peer = await connectPeer(port);
    peer.sendSummary('我们的摘要');
    const rows = await t.waitText('我们的摘要');
    assert.ok(rows.join('\n').includes('AI 摘要 #1'), rows.join('\n'));
    assert.ok(!rows.join('\n').includes('别人的摘要'), rows.join('\n'));
    peer.close();
  } finally {
    await foreign?.stop();
    await t.kill();
    box.cleanup();
  }
});

// Connects and closes again, as fast as it can, on many connections at
// once; says "flooding" once a good number went through.
const FLOOD = `
  const net = require('net');
  const port = +process.argv[1];
  let made = 0;
  function one() {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => {
      if (++made === 2000) console.log('flooding');
      s.destroy();
      one();
    });
    s.on('error', () => {
      s.destroy();
      setImmediate(one);
    });
  }
  for (let i = 0; i < 64; i++) one();
  setInterval(() => console.log('made ' + made), 1000);
`;

test('a flood of connections from another user does not hold up the summary', { skip: needsRoot, timeout: 120000 }, async (ctx) => {
  const srv = startCopilot({ TMUX: '/nonexistent/tmux-socket,1,0' });
  const client = [BIN, 'cli-feedback', '--session-id', String(srv.child.pid), '--project-name', 'demo'];
  const t = Tmux.start({ env: { ...srv.env, TMUX_TMPDIR: srv.box.root }, command: client });
  const floods = [];
  try {
    const port = await waitPortFile(srv.portFile);
    await t.waitText('等待 AI 发送任务');
    // Without the flood first: what one summary takes here and now.
    const summaryTime = async (id, text) => {
      const at = performance.now();
      srv.call(id, { summary: text, project_directory: srv.box.root, timeout: 0 });
      await t.waitText(text, 60000);
      const took = performance.now() - at;
      t.keys('Escape');
      t.type('ok');
      t.keys('Enter');
      await srv.response(id, 20000);
      await t.waitText('等待 AI 发送任务');
      return took;
    };
    const calm = await summaryTime(1, '平静时的摘要');
    const started = [];
    for (let i = 0; i < 2; i++) {
      started.push(new Promise((r) => floods.push(asNobody(FLOOD, [String(port)], (l) => l === 'flooding' && r()))));
    }
    await Promise.all(started);
    const flooded = await summaryTime(2, '洪水中的摘要');
    ctx.diagnostic(`summary shown after ${Math.round(calm)} ms without the flood, ${Math.round(flooded)} ms in it`);
    assert.ok(flooded - calm < 1000, `the summary took ${Math.round(flooded)} ms in the flood, ${Math.round(calm)} ms without`);
  } finally {
    for (const f of floods) await f.stop();
    await t.kill();
    await srv.stop();
  }
});
