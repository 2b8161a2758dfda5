// Processes a test starts, and their end: every process is ended and
// reaped (node's 'exit' comes after the wait) before the folders it works
// in are removed. Also the program under test, free ports, and readings
// of other processes from /proc.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import { resolve } from 'node:path';
import { recordLog } from './failure_log.mjs';
import { until, WAIT_MS } from './wait.mjs';

export const BIN = process.env.TOVIK_BIN || resolve('build/mcp-ai-tovik');

// A TCP port that is free right now on 127.0.0.1.
export function freePort() {
  return new Promise((res, rej) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

export const running = (child) => !!child && child.exitCode === null && child.signalCode === null;

// Resolves with { code, signal } once `child` has been reaped.
export function exitOf(child) {
  return new Promise((res) => {
    if (!running(child)) res({ code: child.exitCode, signal: child.signalCode });
    else child.once('exit', (code, signal) => res({ code, signal }));
  });
}

/**
 * Ends a process the test started and resolves once it has been reaped.
 * One that ignores `signal` is killed after `graceMs`; with no signal
 * (null) it has that long to end by itself (its input ended, say).
 */
export async function stopChild(child, signal = 'SIGTERM', graceMs = 5000) {
  if (!running(child)) return;
  const gone = new Promise((r) => child.once('exit', r));
  if (signal) child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  try {
    await gone;
  } finally {
    clearTimeout(timer);
  }
}

// The fields after "pid (comm)" of /proc/PID/stat (comm may hold anything,
// even ")"), or undefined for a process that is gone.
/** A process's arguments, or null once it has ended (it may end while read). */
export function commandLineOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1);
  } catch {
    return null;
  }
}

function statFields(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch {
    return undefined;
  }
}

// Whether `pid` has ended (gone, or a zombie waiting for its new parent).
export function ended(pid) {
  const fields = statFields(pid);
  return !fields || fields[0] === 'Z' || fields[0] === 'X';
}

// Waits until `pid` has ended. One that has ended but is not yet reaped
// (a zombie) has ended: a pane's process is tmux's child, and tmux 3.3
// sometimes leaves a pane's process unreaped when the pane's terminal
// closed before the process was gone.
export const waitGone = (pid, what = `process ${pid}`) => until(() => ended(pid), `${what} to end`);

// Live (not yet ended) processes of process group `pgid`.
export function groupMembers(pgid) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const fields = statFields(name);
    if (fields && Number(fields[3]) === pgid && fields[0] !== 'Z' && fields[0] !== 'X') found.push(Number(name));
  }
  return found;
}

// The children of a process.
export function childPids(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

/**
 * Ends a process started with `detached: true` (so it leads a process
 * group of its own) together with everything it started in that group, and
 * resolves once the leader has been reaped and no member is left: helper
 * processes (a web view's renderer and network processes) may outlive their
 * parent for a moment and still write into the sandbox.
 */
export async function stopGroup(child, signal = 'SIGTERM', graceMs = 5000) {
  const pgid = child.pid;
  const signalGroup = (sig) => {
    try {
      process.kill(-pgid, sig);
    } catch {}
  };
  const gone = exitOf(child);
  signalGroup(signal);
  const timer = setTimeout(() => signalGroup('SIGKILL'), graceMs);
  try {
    await gone;
    await until(() => groupMembers(pgid).length === 0, `the members of process group ${pgid} to end`);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Starts `command` with pipes and reads its standard output line by line;
 * its standard error is kept and printed if the test fails. `next()` gives
 * the next line, `stop()` ends the process and waits until it is reaped.
 */
export function startLines(command, args, env, { label = `${command} ${args.join(' ')}`, cwd = env.TMPDIR } = {}) {
  const child = spawn(command, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  let buf = '';
  let stderr = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      const w = waiters.shift();
      if (w) w.resolve(line);
      else lines.push(line);
    }
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => (stderr += d));
  recordLog(`stderr of ${label}`, () => stderr);
  const exited = exitOf(child);
  child.on('exit', () => {
    for (const w of waiters.splice(0)) w.reject(new Error('process exited; stderr: ' + stderr));
  });
  return {
    child,
    exited,
    get stderr() {
      return stderr;
    },
    send(line) {
      child.stdin.write(line + '\n');
    },
    sendRaw(bytes) {
      child.stdin.write(bytes);
    },
    end() {
      child.stdin.end();
    },
    stop(signal) {
      return stopChild(child, signal);
    },
    next(timeoutMs = WAIT_MS) {
      if (lines.length) return Promise.resolve(lines.shift());
      return new Promise((resolve, reject) => {
        // The deadline goes with the line: a pending timer would keep the
        // test process alive after its last test.
        const timer = setTimeout(() => {
          const i = waiters.indexOf(w);
          if (i >= 0) {
            waiters.splice(i, 1);
            reject(new Error(`no line within ${timeoutMs} ms; stderr: ${stderr}`));
          }
        }, timeoutMs);
        const done = (f) => (v) => {
          clearTimeout(timer);
          f(v);
        };
        const w = { resolve: done(resolve), reject: done(reject) };
        waiters.push(w);
      });
    },
    pending() {
      return lines.slice();
    },
  };
}

// Runs `command` to its end and gives its output and exit code.
export function runToEnd(command, args, env, input, { label = `${command} ${args.join(' ')}`, cwd = env.TMPDIR } = {}) {
  return new Promise((res) => {
    const child = spawn(command, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    recordLog(`stderr of ${label}`, () => err);
    child.on('exit', (code) => res({ code, out, err }));
    child.stdin.end(input);
  });
}

// The program under test, started with pipes (see startLines) or run to
// its end, in the folder `env.TMPDIR` (a sandbox's root).
export const startRaw = (args, env) => startLines(BIN, args, env, { label: `mcp-ai-tovik ${args.join(' ')}` });
export const run = (args, env, input) => runToEnd(BIN, args, env, input, { label: `mcp-ai-tovik ${args.join(' ')}` });
