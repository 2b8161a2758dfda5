// The once-per-version removal of older Python-packaged installations, as
// `server` runs it at start: stand-ins for pip, pipx and uv first on PATH
// record every call, the profile holds what old installations left, and the
// marker file tells when the run is over.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import {
  chmodSync,
  existsSync,
  lstatSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  rmSync,
  symlinkSync,
  truncateSync,
  writeFileSync,
} from 'node:fs';
import { dirname, join } from 'node:path';
import { BIN, makeSandbox } from './lib.mjs';

const NOBODY = 65534;
const SITE_SCRIPT = "import site; print('\\n'.join(site.getsitepackages()))";
const USER_SCRIPT = 'import site; print(site.getusersitepackages())';

function put(path, content = '') {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, content);
}

function sized(path, head, size) {
  put(path, head);
  truncateSync(path, size);
}

function there(path) {
  try {
    lstatSync(path);
    return true;
  } catch {
    return false;
  }
}

// The common head of every stand-in: one log line per call with the
// arguments, the working folder, where fd 0, 1 and 2 lead, and
// PYTHONSAFEPATH.
function fake(path, label, body, w) {
  put(
    path,
    `#!/bin/sh
STATE='${w.state}'
fd1=$(readlink /proc/$$/fd/1); case "$fd1" in pipe:*) fd1=pipe;; esac
printf '%s|%s|%s|%s|%s|%s|%s\\n' '${label}' "$*" "$(pwd -P)" "$(readlink /proc/$$/fd/0)" "$fd1" "$(readlink /proc/$$/fd/2)" "\${PYTHONSAFEPATH-unset}" >> '${w.log}'
${body}
`,
  );
  chmodSync(path, 0o755);
}

const uvBody = (w) => `case "$1 $2" in
"tool list")
  if [ -p '${w.hold}' ]; then cat '${w.hold}' > /dev/null; rm -f '${w.hold}'; fi
  printf 'other-tool v0.1\\r\\n- other\\r\\n'
  for f in "$STATE"/uv.*; do [ -e "$f" ] && printf '%s v1.4.0\\r\\n- %s\\r\\n' "\${f##*/uv.}" "\${f##*/uv.}"; done
  exit 0;;
"tool uninstall") [ -e "$STATE/uv.$3" ] || exit 2; rm "$STATE/uv.$3"; exit 0;;
"tool dir") printf '%s\\n' '${w.printedTools}'; exit 0;;
"cache dir") printf '%s\\n' '${w.printedCache}'; exit 0;;
esac
exit 2`;

const pipxBody = (prefix) => `case "$1" in
list) [ "$2" = --short ] || exit 2
  printf 'mcp-ai-tovik-extra 1.0\\n'
  for f in "$STATE"/${prefix}.*; do [ -e "$f" ] && printf '   %s 1.4.0\\n' "\${f##*/${prefix}.}"; done
  exit 0;;
uninstall) [ -e "$STATE/${prefix}.$2" ] || exit 1; rm "$STATE/${prefix}.$2"; exit 0;;
esac
exit 2`;

const pythonBody = (prefix, w) => `if [ "$1 $2" = "-m pip" ]; then
  case "$3" in
  show) [ -e "$STATE/${prefix}.$4" ]; exit $?;;
  uninstall) [ "$5 $6" = "-y --quiet" ] || exit 2; [ -e "$STATE/${prefix}.$4" ] || exit 1; rm "$STATE/${prefix}.$4"; exit 0;;
  esac
fi
if [ "$1" = -c ]; then
  case "$2" in
  *getsitepackages*) printf '%s\\n' '${w.systemSite}' /usr/lib/python3/dist-packages; exit 0;;
  *getusersitepackages*) printf '%s\\n' '${w.userSite}'; exit 0;;
  esac
fi
exit 2`;

// A sandbox with the stand-ins, their state (what each one has installed)
// and the leftovers of old installations.
function makeWorld() {
  const box = makeSandbox();
  const r = box.root;
  const home = box.home;
  const data = join(home, '.local', 'share');
  const w = {
    box,
    log: join(r, 'calls.log'),
    state: join(r, 'state'),
    hold: join(r, 'hold'),
    marker: join(home, '.mcp-ai-tovik', '.python_cleanup_done'),
    printedTools: join(r, 'uv-tools'),
    printedCache: join(r, 'uv-cache'),
    defaultTools: join(data, 'uv', 'tools'),
    defaultCache: join(home, '.cache', 'uv'),
    systemSite: join(r, 'system', 'python3.11', 'site-packages'),
    userSite: join(home, '.local', 'lib', 'python3.11', 'site-packages'),
    pipxHome: join(r, 'pipx-home'),
    outside: join(r, 'outside'),
    bin: join(home, '.local', 'bin'),
  };
  rmSync(w.marker, { force: true });
  w.env = {
    ...box.env,
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_STATE_HOME: join(home, '.local', 'state'),
    PIPX_HOME: w.pipxHome,
  };
  const tools = join(r, 'bin');
  fake(join(tools, 'uv'), 'uv', uvBody(w), w);
  fake(join(tools, 'pipx'), 'pipx', pipxBody('pipx'), w);
  fake(join(w.bin, 'pipx'), 'home-pipx', pipxBody('home-pipx'), w);
  fake(join(tools, 'python3'), 'python3', pythonBody('python3', w), w);
  fake(join(tools, 'python'), 'python', 'exit 1', w);
  fake(join(tools, 'py'), 'py', pythonBody('py', w), w);
  for (const s of ['uv.mcp-ai-tovik', 'home-pipx.brisel', 'python3.mcp-ai-tovik', 'py.brisel']) put(join(w.state, s));
  put(w.log);

  // Tool folders, the one uv prints and the default one; inside the
  // first, a link to a folder outside that must keep its content.
  put(join(w.outside, 'keep.txt'), 'keep');
  put(join(w.printedTools, 'mcp-ai-tovik', 'bin', 'python'), 'x');
  symlinkSync(w.outside, join(w.printedTools, 'mcp-ai-tovik', 'outside-link'));
  put(join(w.defaultTools, 'brisel', 'pyvenv.cfg'));
  put(join(w.defaultTools, 'other-tool', 'pyvenv.cfg'));
  // pipx homes: ~/.local/pipx, $XDG_DATA_HOME/pipx and PIPX_HOME.
  put(join(home, '.local', 'pipx', 'venvs', 'mcp-ai-tovik', 'pyvenv.cfg'));
  put(join(data, 'pipx', 'venvs', 'brisel', 'pyvenv.cfg'));
  put(join(w.pipxHome, 'venvs', 'mcp-ai-tovik', 'pyvenv.cfg'));
  put(join(w.pipxHome, 'venvs', 'black', 'pyvenv.cfg'));
  // uv caches: buckets by prefix, entries by name, whatever the case.
  put(join(w.printedCache, 'sdists-v9', 'mcp_ai_tovik', 'x'));
  put(join(w.printedCache, 'sdists-v9', 'MCP-AI-TOVIK-2.0'));
  put(join(w.printedCache, 'sdists-v9', 'x-mcp-ai-tovik-y', 'x'));
  put(join(w.printedCache, 'sdists-v9', 'mcp-ai-tovi', 'x'));
  put(join(w.printedCache, 'Wheels-v5', 'mcp_ai_tovik', 'x'));
  put(join(w.printedCache, 'mcp_ai_tovik', 'x'));
  put(join(w.defaultCache, 'wheels-v5', 'brisel-0.3-py3-none-any.whl'));
  // site-packages, the system's and the user's.
  put(join(w.systemSite, 'mcp_ai_tovik', '__init__.py'));
  for (const n of ['mcp_ai_tovik/__init__.py', 'mcp_ai_tovik-2.0.1.dist-info/RECORD', 'mcp_ai_tovik.pth',
    'mcp_ai_tovik.egg-link', 'brisel/__init__.py', 'mcp_ai_tovik_extra/x', 'MCP_AI_TOVIK/x', 'mcp_ai_tovikx/x',
    'mcp-ai-tovik/x', 'requests/x'])
    put(join(w.userSite, n));
  return w;
}

const ENTRY_POINT = '#!/usr/bin/python3\n# -*- coding: utf-8 -*-\nimport re\nimport sys\nfrom brisel.cli import main\n' +
  "if __name__ == '__main__':\n    sys.exit(main())\n";

const logLines = (w) => readFileSync(w.log, 'utf8').split('\n').filter(Boolean);

// The calls of one run; `asAdministrator` leaves out the system-site script.
function expectedCalls(first, asAdministrator, w) {
  const status = '/|/dev/null|/dev/null|/dev/null|1';
  const output = '/|/dev/null|pipe|/dev/null|1';
  const homePipx = 'home-pipx';
  const calls = [
    ['uv', 'tool list', output],
    ...(first ? [['uv', 'tool uninstall mcp-ai-tovik', status]] : []),
    ['pipx', 'list --short', output],
    [homePipx, 'list --short', output],
    ['python3', '-m pip show mcp-ai-tovik', status],
    ...(first ? [['python3', '-m pip uninstall mcp-ai-tovik -y --quiet', status]] : []),
    ['python', '-m pip show mcp-ai-tovik', status],
    ['py', '-m pip show mcp-ai-tovik', status],
    ['uv', 'tool list', output],
    ['pipx', 'list --short', output],
    [homePipx, 'list --short', output],
    ...(first ? [[homePipx, 'uninstall brisel', status]] : []),
    ['python3', '-m pip show brisel', status],
    ['python', '-m pip show brisel', status],
    ['py', '-m pip show brisel', status],
    ...(first ? [['py', '-m pip uninstall brisel -y --quiet', status]] : []),
    ['uv', 'tool dir', output],
  ];
  for (const py of ['python3', 'python', 'py']) {
    if (!asAdministrator) calls.push([py, `-c ${SITE_SCRIPT}`, output]);
    calls.push([py, `-c ${USER_SCRIPT}`, output]);
  }
  calls.push(['uv', 'cache dir', output]);
  return calls.map(([tool, args, rest]) => `${tool}|${args}|${rest}`);
}

// Starts `server` (as `uid` when given) and gives a line client.
function startServer(w, uid) {
  const opts = { env: w.env, cwd: w.box.root, stdio: ['pipe', 'pipe', 'pipe'] };
  if (uid !== undefined) Object.assign(opts, { uid, gid: uid });
  const child = spawn(BIN, ['server'], opts);
  let out = '';
  let err = '';
  let ended = false;
  let wake = () => {};
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    out += d;
    wake();
  });
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((res) => child.on('exit', (code) => res(code)));
  child.on('exit', () => {
    ended = true;
    wake();
  });
  return {
    send: (obj) => child.stdin.write(JSON.stringify(obj) + '\n'),
    get out() {
      return out;
    },
    get err() {
      return err;
    },
    // The response to request `id`, once its line has arrived.
    async reply(id) {
      for (;;) {
        const line = out.split('\n').find((l) => l.includes(`"id":${id},`));
        if (line) return JSON.parse(line);
        if (ended) throw new Error(`exited before reply ${id}; stderr: ${err}`);
        await new Promise((res) => (wake = res));
      }
    },
    async stop() {
      child.stdin.end();
      return exited;
    },
    kill() {
      child.kill('SIGKILL');
      return exited;
    },
  };
}

// Waits until the marker holds `text`, written by the end of the run.
async function markerBecomes(w, text) {
  const deadline = Date.now() + 60000;
  for (;;) {
    if (existsSync(w.marker) && readFileSync(w.marker, 'utf8') === text) return;
    if (Date.now() > deadline) throw new Error(`marker is not ${text}; calls:\n${readFileSync(w.log, 'utf8')}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function handshake(s) {
  s.send({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2024-11-05' } });
  assert.equal((await s.reply(1)).result.serverInfo.version, '2.0.30');
}

test('as the administrator: once per version, everything the old packages left goes, the system site stays', {
  skip: process.getuid() !== 0 && 'needs to run as root',
}, async () => {
  const w = makeWorld();
  // The launcher of this program itself, linked to the running binary, and
  // leftovers of the old launchers.
  symlinkSync(BIN, join(w.bin, 'mcp-ai-tovik'));
  put(join(w.bin, 'brisel'), ENTRY_POINT);
  put(join(w.bin, 'mcp-ai-tovik.cmd'), '@echo off\r\npython -m mcp_ai_tovik %*\r\n');
  sized(join(w.bin, 'mcp-ai-tovik.exe'), 'MZ', 120000);
  sized(join(w.bin, 'brisel.exe'), 'MZ', 600000);
  execFileSync('mkfifo', [w.hold]);
  let s;
  try {
    s = startServer(w);
    // The first call holds the run; the MCP loop answers meanwhile.
    await handshake(s);
    for (let i = 0; !logLines(w).length; i++) await new Promise((r) => setTimeout(r, 20));
    s.send({ jsonrpc: '2.0', id: 2, method: 'ping' });
    assert.deepEqual((await s.reply(2)).result, {});
    assert.equal(existsSync(w.marker), false);
    writeFileSync(w.hold, 'go');
    await markerBecomes(w, '2.0.30:cleaned');
    s.send({ jsonrpc: '2.0', id: 3, method: 'ping' });
    assert.deepEqual((await s.reply(3)).result, {});
    assert.equal(await s.stop(), 0);
    assert.equal(s.err, '');
    assert.equal(s.out.trim().split('\n').length, 3);

    assert.deepEqual(logLines(w), expectedCalls(true, true, w));
    assert.deepEqual(readdirSync(w.state), []);
    const gone = [
      join(w.printedTools, 'mcp-ai-tovik'),
      join(w.defaultTools, 'brisel'),
      join(w.box.home, '.local', 'pipx', 'venvs', 'mcp-ai-tovik'),
      join(w.box.home, '.local', 'share', 'pipx', 'venvs', 'brisel'),
      join(w.pipxHome, 'venvs', 'mcp-ai-tovik'),
      join(w.printedCache, 'sdists-v9', 'mcp_ai_tovik'),
      join(w.printedCache, 'sdists-v9', 'MCP-AI-TOVIK-2.0'),
      join(w.printedCache, 'sdists-v9', 'x-mcp-ai-tovik-y'),
      join(w.defaultCache, 'wheels-v5', 'brisel-0.3-py3-none-any.whl'),
      ...['mcp_ai_tovik', 'mcp_ai_tovik-2.0.1.dist-info', 'mcp_ai_tovik.pth', 'mcp_ai_tovik.egg-link', 'brisel'].map(
        (n) => join(w.userSite, n),
      ),
      join(w.bin, 'brisel'),
      join(w.bin, 'mcp-ai-tovik.cmd'),
      join(w.bin, 'mcp-ai-tovik.exe'),
    ];
    for (const p of gone) assert.equal(there(p), false, `${p} should be gone`);
    const stays = [
      join(w.defaultTools, 'other-tool'),
      join(w.pipxHome, 'venvs', 'black'),
      join(w.printedCache, 'sdists-v9', 'mcp-ai-tovi'),
      join(w.printedCache, 'Wheels-v5', 'mcp_ai_tovik'),
      join(w.printedCache, 'mcp_ai_tovik'),
      ...['mcp_ai_tovik_extra', 'MCP_AI_TOVIK', 'mcp_ai_tovikx', 'mcp-ai-tovik', 'requests'].map((n) => join(w.userSite, n)),
      join(w.systemSite, 'mcp_ai_tovik', '__init__.py'),
      join(w.bin, 'mcp-ai-tovik'),
      join(w.bin, 'brisel.exe'),
      join(w.bin, 'pipx'),
    ];
    for (const p of stays) assert.equal(there(p), true, `${p} should stay`);
    assert.equal(readFileSync(join(w.outside, 'keep.txt'), 'utf8'), 'keep');

    // "cleaned" does not count as done: the next start runs again, finds
    // nothing and writes "clean".
    s = startServer(w);
    await handshake(s);
    await markerBecomes(w, '2.0.30:clean');
    assert.equal(await s.stop(), 0);
    assert.equal(s.err, '');
    assert.deepEqual(logLines(w), [...expectedCalls(true, true, w), ...expectedCalls(false, true, w)]);

    // "clean" does: no child at all. A trailing line end still counts.
    writeFileSync(w.marker, '  2.0.30:clean\n');
    const before = logLines(w).length;
    s = startServer(w);
    await handshake(s);
    s.send({ jsonrpc: '2.0', id: 2, method: 'ping' });
    await s.reply(2);
    assert.equal(await s.stop(), 0);
    assert.equal(logLines(w).length, before);
    assert.equal(readFileSync(w.marker, 'utf8'), '  2.0.30:clean\n');
    s = undefined;
  } finally {
    if (s) await s.kill();
    w.box.cleanup();
  }
});

test('anyone else: the system site is scanned too, and only what the old launcher left goes', {
  skip: process.getuid() === 0 && !canRunAsNobody() && 'cannot run the binary as another user',
}, async () => {
  const w = makeWorld();
  // A shell wrapper under our name, another package's dangling link.
  put(join(w.bin, 'mcp-ai-tovik'), '#!/bin/sh\nexec /opt/mcp-ai-tovik/mcp-ai-tovik "$@"\n');
  chmodSync(join(w.bin, 'mcp-ai-tovik'), 0o755);
  symlinkSync(join(w.box.root, 'gone', 'brisel'), join(w.bin, 'brisel'));
  put(join(w.systemSite, 'mcp_ai_tovik.pth'), '/x');
  // A marker of an earlier version does not count.
  put(w.marker, '2.0.29:clean');
  const asNobody = process.getuid() === 0;
  if (asNobody) execFileSync('chown', ['-R', `${NOBODY}:${NOBODY}`, w.box.root]);
  let s;
  try {
    s = startServer(w, asNobody ? NOBODY : undefined);
    await handshake(s);
    await markerBecomes(w, '2.0.30:cleaned');
    assert.equal(await s.stop(), 0);
    s = undefined;
    assert.deepEqual(logLines(w), expectedCalls(true, false, w));
    assert.equal(there(join(w.systemSite, 'mcp_ai_tovik')), false);
    assert.equal(there(join(w.systemSite, 'mcp_ai_tovik.pth')), false);
    assert.equal(there(join(w.bin, 'brisel')), false);
    assert.equal(readFileSync(join(w.bin, 'mcp-ai-tovik'), 'utf8').startsWith('#!/bin/sh\nexec /opt/'), true);
  } finally {
    if (s) await s.kill();
    w.box.cleanup();
  }
});

// Root can hand the run to "nobody" when that user may reach the binary.
function canRunAsNobody() {
  try {
    execFileSync(BIN, ['version'], { uid: NOBODY, gid: NOBODY, stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}
