// The end of input during a terminal launch: whatever the launch started
// ends with the server. A launcher that is still running goes with its
// whole process group (a child it started too), a terminal emulator that
// never became ready with its group, and a tmux window's program as well.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { ended, makeSandbox, until, waitGone } from '../lib/index.mjs';
import { startCopilot, startTmux } from '../lib/copilot.mjs';

const REAL_TMUX = spawnSync('sh', ['-c', 'command -v tmux'], { encoding: 'utf8' }).stdout.trim();

// A program that records its own process id and a child's in `mark`'s
// files, then waits (never ready): a launcher or a terminal emulator.
const HOLDS_A_CHILD = (mark) => `#!/bin/sh
sleep 600 &
echo $! > '${mark}.child'
echo $$ > '${mark}.self'
wait
`;

function script(dir, name, text) {
  const p = join(dir, name);
  writeFileSync(p, text);
  chmodSync(p, 0o755);
  return p;
}

const pidIn = (file) => (existsSync(file) ? Number(readFileSync(file, 'utf8')) || undefined : undefined);

// Waits for the launch to have started `mark`'s program, ends the
// server's input and waits for its exit and for the given processes' end.
async function endDuringLaunch(srv, what, pids) {
  srv.call(1, { summary: 's', timeout: 0 });
  const running = await until(pids, `${what}: the launch`, { timeout: 15000 });
  srv.end();
  assert.deepEqual(await srv.exited, { code: 0, signal: null }, what);
  for (const pid of running) await waitGone(pid, `${what}: process ${pid}`);
}

test('end of input during a launch ends the launcher or terminal and what it started', async () => {
  // [what, the server's environment, the scripts put on its PATH (name -> text of `mark`)]
  const DEAD_TMUX = '/nonexistent/tovik-tmux,1,0';
  const cases = [
    ['a tmux launcher still running', { TMUX: DEAD_TMUX }, { tmux: HOLDS_A_CHILD }],
    [
      'a terminal emulator not ready',
      { TMUX: DEAD_TMUX, DISPLAY: ':97', TERMINAL: 'tovik-term' },
      { tmux: () => '#!/bin/sh\necho "no server" >&2\nexit 1\n', 'tovik-term': HOLDS_A_CHILD },
    ],
  ];
  await Promise.all(cases.map(async ([what, env, scripts]) => {
    const srv = startCopilot(env);
    try {
      const mark = join(srv.box.root, 'mark');
      for (const [name, text] of Object.entries(scripts)) script(srv.box.bin, name, text(mark));
      await endDuringLaunch(srv, what, () => {
        const s = pidIn(`${mark}.self`);
        const c = pidIn(`${mark}.child`);
        return s && c && [s, c];
      });
    } finally {
      await srv.stop();
    }
  }));
});

test('end of input before the client in a new tmux window is ready: the window\'s program ends', async () => {
  const box = makeSandbox();
  const tmux = startTmux(box);
  const srv = startCopilot({ TMUX: tmux.envValue });
  try {
    // The window runs a stand-in that never publishes a port. The launch
    // is over once the tmux client has ended.
    const mark = join(srv.box.root, 'mark');
    script(srv.box.bin, 'tmux', `#!/bin/bash
echo $$ > '${mark}.self'
args=()
for a in "$@"; do [ "$a" = "--" ] && break; args+=("$a"); done
exec '${REAL_TMUX}' "\${args[@]}" -- sleep 600
`);
    const before = tmux.windows().length;
    let pane;
    await endDuringLaunch(srv, 'the tmux window', () => {
      const wins = tmux.tmux('list-panes', '-a', '-F', '#{pane_pid}\t#{pane_start_command}').split('\n').filter(Boolean);
      const w = wins.find((l) => l.includes('sleep 600'));
      pane = w && Number(w.split('\t')[0]);
      const client = pidIn(`${mark}.self`);
      return pane && client && ended(client) && [pane];
    });
    // The pane's program was ended: the window is dead or gone.
    const left = tmux.windows().slice(before);
    assert.ok(left.every((w) => w.dead === '1'), JSON.stringify(left));
    assert.ok(ended(pane));
  } finally {
    await srv.stop();
    await tmux.kill();
    box.cleanup();
  }
});
