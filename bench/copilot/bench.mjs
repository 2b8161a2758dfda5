// One copilot-server, one scripted terminal listening on loopback with the
// port file in place; each call is timed at both ends of the link.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';

const [calls, bin] = [Number(process.argv[2]), process.argv[3]];
const root = mkdtempSync(join(tmpdir(), 'tovik-copilot-bench-'));
const now = () => Number(process.hrtime.bigint()) / 1e6;

// The floor: two loopback connects (the server probes, then connects).
const floor = await (async () => {
  const srv = net.createServer((s) => s.destroy());
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const port = srv.address().port;
  const connect = () => new Promise((res) => {
    const s = net.connect(port, '127.0.0.1', () => {
      s.destroy();
      res();
    });
  });
  const t = [];
  for (let i = 0; i < 200; i++) {
    const t0 = now();
    await connect();
    await connect();
    t.push(now() - t0);
  }
  srv.close();
  return t.sort((a, b) => a - b)[t.length >> 1];
})();

const env = { PATH: process.env.PATH, HOME: root, XDG_CONFIG_HOME: root, TMPDIR: root, TMUX: '/nonexistent/bench,1,0' };
const child = spawn(bin, ['copilot-server'], { env, cwd: root, stdio: ['pipe', 'pipe', 'ignore'] });
let buf = '';
let onLine = null;
child.stdout.on('data', (d) => {
  buf += d;
  let nl;
  while ((nl = buf.indexOf('\n')) >= 0) {
    const line = buf.slice(0, nl);
    buf = buf.slice(nl + 1);
    onLine?.(line);
  }
});

let onSummary = null;
const terminal = net.createServer((socket) => {
  socket.setNoDelay(true);
  let got = Buffer.alloc(0);
  socket.on('data', (d) => {
    got = Buffer.concat([got, d]);
    if (got.length >= 4 && got.length >= 4 + got.readUInt32BE(0)) onSummary?.(socket);
  });
  socket.on('error', () => {});
});
await new Promise((r) => terminal.listen(0, '127.0.0.1', r));
const portFile = join(root, `tovik-cli-${child.pid}.port`);
writeFileSync(portFile + '.tmp', String(terminal.address().port), { mode: 0o600 });
renameSync(portFile + '.tmp', portFile);

const answer = Buffer.from(JSON.stringify({ feedback: 'ok', images: [] }));
const len = Buffer.alloc(4);
len.writeUInt32BE(answer.length);

const toSummary = [];
const toReply = [];
for (let i = 1; i <= calls; i++) {
  const summary = new Promise((res) => (onSummary = res));
  const t0 = now();
  child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: i, method: 'tools/call', params: { name: 'tovik_back', arguments: { summary: `call ${i}` } } }) + '\n');
  const socket = await summary;
  const t1 = now();
  const reply = new Promise((res) => (onLine = res));
  socket.write(len);
  socket.end(answer);
  await reply;
  const t2 = now();
  toSummary.push(t1 - t0);
  toReply.push(t2 - t1);
}
child.stdin.end();
terminal.close();
await new Promise((r) => child.on('exit', r));
rmSync(root, { recursive: true, force: true });

const median = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
const p90 = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length * 0.9)];
const report = (what, a) => {
  const m = median(a);
  console.log(`${what}: median ${m.toFixed(2)} ms, p90 ${p90(a).toFixed(2)} ms over ${calls} calls; ` +
    `floor (two loopback connects) ${floor.toFixed(2)} ms, ratio ${(m / floor).toFixed(1)}; goal below 5 ms ${m < 5 ? 'met' : 'NOT met'}`);
};
report('tools/call line -> summary frame at the terminal', toSummary);
report('answer frame -> reply line', toReply);

// Cold start in tmux: no terminal yet; the launcher opens a tmux window and
// the client comes up, publishes its port and shows the summary.
await (async () => {
  let tmuxBin;
  try {
    tmuxBin = execFileSync('sh', ['-c', 'command -v tmux'], { encoding: 'utf8' }).trim();
  } catch {
    console.log('cold start in tmux: not measured (no tmux)');
    return;
  }
  const dir = mkdtempSync(join(tmpdir(), 'tovik-copilot-cold-'));
  const name = `tovik-bench-${process.pid}`;
  const tmux = (...a) => execFileSync(tmuxBin, ['-L', name, '-f', '/dev/null', ...a], { encoding: 'utf8', cwd: dir });
  tmux('new-session', '-d', '-s', 'main', '-x', '160', '-y', '45');
  const tmuxEnv = `${tmux('display-message', '-p', '#{socket_path}').trim()},${tmux('display-message', '-p', '#{pid}').trim()},0`;
  const server = spawn(bin, ['copilot-server'], {
    env: { PATH: process.env.PATH, HOME: dir, XDG_CONFIG_HOME: dir, TMPDIR: dir, TMUX: tmuxEnv },
    cwd: dir,
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  const file = join(dir, `tovik-cli-${server.pid}.port`);
  const summary = 'cold start summary';
  const t0 = now();
  server.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'tovik_back', arguments: { summary, project_directory: dir, timeout: 0 } } }) + '\n');
  let published = null;
  let shown = null;
  while (now() - t0 < 15000 && shown === null) {
    if (published === null && existsSync(file)) published = now() - t0;
    if (published !== null) {
      let screen = '';
      try {
        screen = tmux('capture-pane', '-p', '-t', 'main:1');
      } catch {}
      if (screen.includes(summary)) shown = now() - t0;
    }
    await new Promise((r) => setTimeout(r, 2));
  }
  if (published === null) console.log('cold start in tmux: not measured (this build\'s cli-feedback ends at once)');
  else console.log(`cold start in tmux: port file after ${published.toFixed(1)} ms, summary on screen after ${shown === null ? 'more than 15 s' : shown.toFixed(1) + ' ms'}`);
  server.stdin.end();
  await new Promise((r) => server.on('exit', r));
  try {
    tmux('kill-server');
  } catch {}
  rmSync(dir, { recursive: true, force: true });
})();
