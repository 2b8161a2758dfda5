// Helpers of the Copilot CLI edition's end-to-end tests: the server with a
// private profile, a scripted terminal peer that speaks the link's frames,
// and a private tmux server.
import { existsSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { frame, readFrame } from './frames.mjs';
import { running, startRaw, stopChild } from './process.mjs';
import { makeSandbox, portFileOf } from './sandbox.mjs';
import { Tmux } from './tmux.mjs';
import { until } from './wait.mjs';

export const DEFAULT_SUMMARY = '我已完成了您请求的任务。';
export const ENDED_TEXT = '⚠️ 反馈会话已结束（超时或用户取消）。请重新发起对话。';

// The copilot-server with a private profile. `env` adds to the sandbox's.
export function startCopilot(extraEnv = {}) {
  const box = makeSandbox();
  const env = { ...box.env, ...extraEnv };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  const srv = startRaw(['copilot-server'], env);
  srv.box = box;
  srv.env = env;
  srv.portFile = portFileOf(box, srv.child.pid);
  // Reads lines until one satisfies `pred`; the others are kept in `seen`.
  srv.seen = [];
  srv.message = async (pred, timeoutMs = 20000) => {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const left = end - Date.now();
      if (left <= 0) throw new Error('no matching line; seen: ' + srv.seen.join('\n'));
      const line = await srv.next(left);
      const msg = JSON.parse(line);
      srv.seen.push(line);
      if (pred(msg, line)) return msg;
    }
  };
  srv.call = (id, args, meta) => {
    const params = { name: 'tovik_back', arguments: args };
    if (meta) params._meta = meta;
    srv.send(JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params }));
  };
  srv.response = (id, timeoutMs) => srv.message((m) => m.id === id && !m.method, timeoutMs);
  // Its input ends (as when the agent goes), then it is killed if it
  // lingers; the sandbox goes once it has been reaped.
  srv.stop = async () => {
    if (running(srv.child)) srv.end();
    await stopChild(srv.child, null);
    box.cleanup();
  };
  return srv;
}

// Writes a port file the way the terminal does: a private file renamed
// into place.
export function publishPort(path, text, mode = 0o600) {
  const tmp = `${path}.tmp-${process.pid}-${Math.random().toString(16).slice(2)}`;
  writeFileSync(tmp, String(text), { mode });
  renameSync(tmp, path);
}

// A scripted terminal: listens on 127.0.0.1, publishes its port in the
// server's port file, and answers each connection with `behave`:
//   async behave({ summary, socket, index }) -> nothing
// where summary is the parsed summary message (null for a probe that sent
// nothing). With `republish`, a port file the server removed is written
// again, so that the next attempt finds this peer once more.
export async function startPeer(portFile, behave, { republish = false } = {}) {
  const connections = [];
  const sockets = new Set();
  const exchanges = [];
  const server = net.createServer(async (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    const index = connections.length;
    const rec = { at: Date.now(), summary: null };
    connections.push(rec);
    const body = await readFrame(socket);
    if (body === null) {
      socket.destroy();
      return; // a probe
    }
    rec.summary = JSON.parse(body.toString('utf8'));
    rec.raw = body;
    exchanges.push(rec);
    try {
      await behave({ summary: rec.summary, socket, index: exchanges.length - 1 });
    } catch {
      socket.destroy();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  publishPort(portFile, port);
  let watching = republish;
  const republished = watching
    ? until(() => {
        if (!watching) return true;
        if (!existsSync(portFile)) publishPort(portFile, port);
        return false;
      }, 'the end of the peer', { timeout: Infinity, interval: 5 })
    : Promise.resolve();
  return {
    port,
    connections,
    exchanges,
    async close() {
      watching = false;
      await republished;
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

// Sends an answer frame and closes.
export function answer(socket, value) {
  socket.end(frame(value));
}

// A private tmux server (its own socket) with a shell in session "main",
// for the terminal path.
export function startTmux(box) {
  const env = { ...box.env };
  delete env.TMUX;
  const t = Tmux.start({ env, command: [], width: 200, height: 50, session: 'main' });
  const tmux = (...args) => t.tmux(args);
  tmux('set-option', '-g', 'remain-on-exit', 'on');
  const socket = tmux('display-message', '-p', '#{socket_path}').trim();
  return {
    name: t.name,
    socket,
    // The value of TMUX inside this server's session.
    envValue: `${socket},${t.serverPid},0`,
    tmux,
    windows() {
      return tmux('list-windows', '-a', '-F', '#{window_name}\t#{pane_dead}\t#{pane_dead_status}\t#{pane_start_command}')
        .split('\n')
        .filter(Boolean)
        .map((l) => {
          const [name, dead, status, command] = l.split('\t');
          return { name, dead, status, command };
        });
    },
    // Ends the server and waits until it and its shell are gone.
    async kill() {
      await t.kill();
      rmSync(socket, { force: true });
    },
  };
}
