// Private folders for a test: a temporary root with a fake browser (an
// xdg-open that records each address it is asked to open), and for the
// Linux program a whole HOME/XDG tree, so nothing touches the real profile
// or opens a real browser. Whoever makes a sandbox removes it with
// cleanup(), once every process it started there has been reaped.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { watchTokenDir } from './token.mjs';

/**
 * A temporary folder named after `prefix` with bin/xdg-open in it:
 * `opened()` lists the addresses it was asked to open (a local page file,
 * as the program hands its own page over, is followed to the address it
 * sends a browser on to, as a browser would), `openedFile` is where they
 * are written, `openerArgs()` what the opener was given as it stands,
 * `path` the PATH that finds it first.
 */
export function tempRoot(prefix) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const bin = join(root, 'bin');
  mkdirSync(bin);
  const openedFile = join(root, 'opened.txt');
  const fake = join(bin, 'xdg-open');
  const argsFile = join(root, 'opener-args.txt');
  writeFileSync(
    fake,
    `#!/bin/sh
printf '%s\\n' "$1" >> '${argsFile}'
a="$1"
case "$a" in
  /*) a=$(sed -n 's/.*http-equiv="refresh" content="0;url=\\([^"]*\\)".*/\\1/p' "$a" | sed 's/&amp;/\\&/g') ;;
esac
printf '%s\\n' "$a" >> '${openedFile}'
`,
  );
  chmodSync(fake, 0o755);
  return {
    root,
    bin,
    openedFile,
    path: `${bin}:${process.env.PATH}`,
    opened: () => (existsSync(openedFile) ? readFileSync(openedFile, 'utf8').split('\n').filter(Boolean) : []),
    openerArgs: () => (existsSync(argsFile) ? readFileSync(argsFile, 'utf8').split('\n').filter(Boolean) : []),
    cleanup: () => rmSync(root, { recursive: true, force: true }),
  };
}

// A private HOME/XDG tree for the Linux program, with its runtime folder
// (0700, as a session's is) and the token folders it writes to.
export function makeSandbox() {
  const base = tempRoot('tovik-e2e-');
  const { root } = base;
  const home = join(root, 'home');
  for (const d of [home, join(home, '.config'), join(home, '.local', 'share')]) mkdirSync(d, { recursive: true });
  const runtime = join(root, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  const forget = [watchTokenDir(join(runtime, 'mcp-ai-tovik')), watchTokenDir(join(home, '.config', 'mcp-ai-tovik', 'run'))];

  // This version's clean-up of older Python installations counts as done,
  // so no test starts the machine's own pip, pipx or uv in the sandbox.
  mkdirSync(join(home, '.mcp-ai-tovik'));
  writeFileSync(join(home, '.mcp-ai-tovik', '.python_cleanup_done'), '2.0.30:clean');
  const env = {
    PATH: base.path,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_RUNTIME_DIR: runtime,
    TMPDIR: root,
    LANG: 'C.UTF-8',
    NO_COLOR: '1',
  };
  return {
    ...base,
    home,
    runtime,
    env,
    cleanup() {
      for (const f of forget) f();
      base.cleanup();
    },
  };
}

// The port file of the terminal client of session `id` in a sandbox: in
// the user's own runtime folder (the sandbox's XDG_RUNTIME_DIR).
export const portFileOf = (box, id) => join(box.runtime, `tovik-cli-${id}.port`);

// The session id of a terminal client started by hand: a client serves the
// server process its id names, for as long as that process runs, and this
// test process stands in for the server.
export const STAND_IN_SESSION = String(process.pid);
