// The terminal client started in a private tmux server of its own, for the
// tests of its screens and of its exchanges.
import { BIN, childPids } from './process.mjs';
import { STAND_IN_SESSION, makeSandbox, portFileOf } from './sandbox.mjs';
import { Tmux, waitPortFile } from './tmux.mjs';

// Starts the client in tmux, `args` before its session id (`--legacy` for
// line mode), and waits for its waiting text `ready`. With `shell`, it runs
// under a shell that prints a line before and its exit status after (then
// runs `shellAfter`), and then stays. The sandbox is the client's own
// unless `box` is given; close() removes it unless `keepSandbox` (by
// default: kept when given).
export async function startClient({
  width = 80,
  height = 24,
  project = 'demo',
  args = [],
  id = STAND_IN_SESSION,
  env = {},
  shell = false,
  shellAfter = '',
  ready = '等待 AI 发送任务',
  box: given,
} = {}) {
  const sandbox = given ?? makeSandbox();
  const baseEnv = { ...sandbox.env, TMUX_TMPDIR: sandbox.root, ...env };
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY']) if (!(k in env)) delete baseEnv[k];
  const client = [BIN, 'cli-feedback', ...args, '--session-id', id, '--project-name', project];
  const command = shell
    ? ['sh', '-c', `printf "before\\n"; "$@"; echo "exit:$?"; ${shellAfter}exec sleep 600`, 'sh', ...client]
    : client;
  const t = Tmux.start({ env: baseEnv, command, width, height });
  const portFile = portFileOf(sandbox, id);
  let port;
  try {
    port = await waitPortFile(portFile);
    await t.waitText(ready);
  } catch (e) {
    await t.kill();
    if (!given) sandbox.cleanup();
    throw e;
  }
  return {
    sandbox,
    t,
    id,
    port,
    portFile,
    clientPid() {
      return shell ? childPids(t.panePid())[0] : t.panePid();
    },
    async close({ keepSandbox = !!given } = {}) {
      await t.kill();
      if (!keepSandbox) sandbox.cleanup();
    },
  };
}

export const waitInput = (t) => t.waitText('反馈输入');
export const waitWaiting = (t) => t.waitScreen((rows) => rows.join('\n').includes('等待 AI 发送任务') && !rows.join('\n').includes('反馈输入'), 'the waiting screen');
// The view once the exchange is over while a draft waits: the box stays,
// the status says it waits.
export const waitDraftWaiting = (t) =>
  t.waitScreen((rows) => rows[0].includes('⏳ 等待中') && rows.join('\n').includes('反馈输入'), 'the box kept while waiting');

// The name of a project's draft file in ~/.tovik (a 64-bit FNV-1a of the
// project's name).
export function draftFileName(project) {
  let h = 0xcbf29ce484222325n;
  for (const b of Buffer.from(project, 'utf8')) {
    h ^= BigInt(b);
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return `cli_draft_${h.toString(16).padStart(16, '0')}.json`;
}
