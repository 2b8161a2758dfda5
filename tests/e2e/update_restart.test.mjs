// The restart route of a program with a terminal on its standard input
// (util-linux `script`): after an installed update the new program takes
// over the same fixed port with the same arguments; a restart that cannot
// start anything keeps serving; the update script's exit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { existsSync, readFileSync } from 'node:fs';
import { freePort, makeSandbox, recordLog, ended, until } from '../lib/index.mjs';
import { TRUE_ELF, copyBinary, makePackage, processesOf, programFile, routes, startService } from '../lib/update.mjs';

const quote = (s) => `'${s.replace(/'/g, `'\\''`)}'`;

// `exe args...` under `script`, so that its standard input is a terminal.
async function underTerminal(exe, args, env) {
  const box = makeSandbox();
  const port = await freePort();
  const fullEnv = { ...box.env, MCP_WEB_PORT: String(port), ...env };
  const term = spawn('script', ['-qfec', [exe, ...args].map(quote).join(' '), '/dev/null'], { env: fullEnv, cwd: box.root, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  term.stdout.on('data', (d) => (out += d));
  term.stderr.on('data', (d) => (out += d));
  recordLog(`terminal of ${exe} ${args.join(' ')}`, () => out);
  const exited = new Promise((res) => term.on('exit', (code, signal) => res({ code, signal })));
  const base = `http://127.0.0.1:${port}`;
  await until(async () => {
    if (term.exitCode !== null) throw new Error('ended early: ' + out);
    try {
      return (await fetch(base + '/api/version')).ok;
    } catch {
      return false;
    }
  }, 'server up under the terminal');
  const [self] = processesOf(exe);
  return {
    box,
    base,
    port,
    term,
    exited,
    pid: self.pid,
    routes: routes(base),
    get output() {
      return out;
    },
    async close() {
      if (!ended(self.pid)) process.kill(self.pid, 'SIGTERM');
      if (term.exitCode === null && term.signalCode === null) term.kill('SIGTERM');
      await exited;
      box.cleanup();
    },
  };
}

test('restart after an update: the new program on the same port with the same arguments', async () => {
  // The next version: this program with a marker appended (it still runs).
  const next = Buffer.concat([readFileSync(programFile()), Buffer.from('\0tovik-next-version\0')]);
  const p = makePackage(next);
  const svc = await startService();
  svc.pkg('/pkg', p);
  const copy = copyBinary(0o755);
  const args = ['test', '--web', '--timeout', '300'];
  const run = await underTerminal(copy.exe, args, { MCP_UPDATE_SERVER: svc.base });
  let successor;
  try {
    svc.announce(p, `${svc.base}/pkg`);
    assert.equal((await run.routes.recheck()).body.has_update, true);
    assert.equal((await run.routes.start()).body.success, true);
    assert.equal((await run.routes.settled()).status, 'completed');
    assert.ok(readFileSync(copy.exe).equals(next));

    const terminal = readlinkSync(`/proc/${run.pid}/fd/0`);
    assert.match(terminal, /^\/dev\/pts\//, 'standard input is a terminal');
    const asked = performance.now();
    assert.deepEqual((await run.routes.restart()).body, { message: '应用正在重启', success: true });
    // The successor is started before the reply, with the same standard input.
    successor = processesOf(copy.exe).find((x) => x.pid !== run.pid);
    assert.ok(successor, 'the new process runs when the reply comes');
    assert.equal(readlinkSync(`/proc/${successor.pid}/fd/0`), terminal, 'it inherits the terminal');
    // Nothing else of the old process: not its listening socket (paused,
    // yet open) nor its connections, or the port would stay taken.
    const targets = (pid) => readdirSync(`/proc/${pid}/fd`).filter((fd) => Number(fd) > 2).map((fd) => {
      try {
        return readlinkSync(`/proc/${pid}/fd/${fd}`);
      } catch {
        return null;
      }
    });
    const old = new Set(targets(run.pid).filter((t) => t && t.startsWith('socket:')));
    assert.deepEqual(targets(successor.pid).filter((t) => old.has(t)), [], 'no socket of the old process');
    assert.deepEqual(await run.exited, { code: 0, signal: null }, 'the old process ends with 0');
    assert.ok(performance.now() - asked >= 500, 'the old process ends 500 ms after the request at the earliest');
    assert.deepEqual(successor.args, [copy.exe, ...args], 'the same program and arguments');
    // The new process serves the same fixed port: its progress is its own.
    const fresh = await until(async () => {
      try {
        const r = (await run.routes.progress()).body;
        return r.status === 'idle' && r;
      } catch {
        return false;
      }
    }, 'the new process answering');
    assert.deepEqual(fresh, { downloaded: 0, error: null, percent: 0, status: 'idle', total: 0 });
    assert.equal(readlinkSync(`/proc/${successor.pid}/exe`), copy.exe, 'it runs the file now at EXE');
  } finally {
    if (successor) {
      process.kill(successor.pid, 'SIGTERM');
      await until(() => ended(successor.pid), 'the new process ended');
    }
    await run.close();
    await svc.close();
    copy.cleanup();
  }
});

test('a restart that cannot start the program keeps serving the port', async () => {
  const copy = copyBinary(0o755);
  const run = await underTerminal(copy.exe, ['test', '--web', '--timeout', '300'], {});
  try {
    // The executable can no longer be started.
    chmodSync(copy.exe, 0o644);
    const r = (await run.routes.restart()).body;
    assert.equal(r.success, false);
    assert.match(r.error, /^重启失败: .+/);
    // The listener was given back: new connections are served.
    const again = await fetch(run.base + '/api/version', { headers: { Connection: 'close' } });
    assert.equal(again.status, 200);
    assert.equal(run.term.exitCode, null);
  } finally {
    await run.close();
    copy.cleanup();
  }
});

test('update left to the script: the restart route ends the program, the script swaps', async () => {
  const p = makePackage(TRUE_ELF);
  const svc = await startService();
  svc.pkg('/pkg', p);
  const copy = copyBinary(0o755);
  mkdirSync(copy.path('old'));
  writeFileSync(join(copy.path('old'), 'keep'), 'x');
  const run = await underTerminal(copy.exe, ['test', '--web', '--timeout', '300'], { MCP_UPDATE_SERVER: svc.base });
  try {
    svc.announce(p, `${svc.base}/pkg`);
    await run.routes.recheck();
    assert.equal((await run.routes.start()).body.success, true);
    assert.equal((await run.routes.settled()).status, 'pending_restart');
    assert.ok(existsSync(copy.path('update.sh')) && existsSync(copy.path('new')));
    assert.deepEqual((await run.routes.restart()).body, { message: '应用正在退出，更新脚本将完成替换并重启', script_mode: true, success: true });
    assert.deepEqual(await run.exited, { code: 0, signal: null });
    await until(() => !existsSync(copy.path('update.sh')), 'the script finished');
    assert.ok(readFileSync(copy.exe).equals(TRUE_ELF));
  } finally {
    await run.close();
    await svc.close();
    copy.cleanup();
  }
});
