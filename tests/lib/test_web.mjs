// The program's test mode (`test --web`): its web server with no session
// (the waiting page) on a port of its own, in a sandbox of its own, until
// the test closes it (a fixed lifetime is one a slow machine can outrun).
import { BIN, freePort, running, startLines, stopChild } from './process.mjs';
import { makeSandbox } from './sandbox.mjs';
import { until } from './wait.mjs';
import './token.mjs';

// `exe` is the program (a copy of it, for the updater's tests); `env` adds
// to the sandbox's environment. Resolves once the server answers.
export async function startTestWeb(env = {}, { exe = BIN, seconds = 86400 } = {}) {
  const box = makeSandbox();
  const port = await freePort();
  const fullEnv = { ...box.env, MCP_WEB_PORT: String(port), ...env };
  const proc = startLines(exe, ['test', '--web', '--timeout', String(seconds)], fullEnv, { label: `${exe} test --web` });
  const { child } = proc;
  const base = `http://127.0.0.1:${port}`;
  const close = async () => {
    await stopChild(child);
    box.cleanup();
  };
  try {
    await until(async () => {
      if (!running(child)) throw new Error('test mode ended: ' + proc.stderr);
      try {
        return (await fetch(base + '/api/version')).ok;
      } catch {
        return false;
      }
    }, 'test-mode server up');
  } catch (e) {
    await close();
    throw e;
  }
  return { box, port, base, proc, child, exited: proc.exited, env: fullEnv, close };
}
