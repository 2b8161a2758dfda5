// The once-per-version removal of older Python-packaged installations, as
// `server` runs it at start: stand-ins for pip, pipx and uv on a PATH of
// their own record every call, the profile holds what old installations
// left, and the marker file tells when the run is over.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import {
  chmodSync,
  existsSync,
  lstatSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  readlinkSync,
  rmSync,
  statSync,
  symlinkSync,
  truncateSync,
  writeFileSync,
} from 'node:fs';
import { dirname, join } from 'node:path';
import { BIN, childPids, commandLineOf, groupMembers, makeSandbox, recordLog, until } from '../lib/index.mjs';

const NOBODY = 65534;
const SITE_SCRIPT = "import site; print('\\n'.join(site.getsitepackages()))";
const USER_SCRIPT = 'import site; print(site.getusersitepackages())';
const UNSHARE = ['/usr/bin/unshare', '/bin/unshare'].find((p) => existsSync(p));

// The run as the administrator: as root itself, or else as root of a user
// namespace of its own (effective uid 0 without any rights outside).
const rootPrefix = (() => {
  if (process.getuid() === 0) return [];
  if (UNSHARE && spawnSync(UNSHARE, ['-r', 'true'], { stdio: 'ignore' }).status === 0) return [UNSHARE, '-r'];
  return null;
})();
// The run as anyone else: this user, or "nobody" when the tests run as root.
const otherUid = (() => {
  if (process.getuid() !== 0) return undefined;
  const r = spawnSync(BIN, ['version'], { uid: NOBODY, gid: NOBODY, stdio: 'ignore' });
  return r.status === 0 ? NOBODY : null;
})();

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

// A stand-in: one log line per call with its label, the arguments, the
// working folder, where fd 0, 1 and 2 lead, and PYTHONSAFEPATH; then `body`
// with the arguments it was given. It brings its own PATH, as the one it
// gets holds the stand-ins only.
function fake(path, label, body, w) {
  put(
    path,
    `#!/bin/sh
PATH=/usr/bin:/bin
STATE='${w.state}'
IFS='
'
set -- $(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2) "$@"
IFS=' 	
'
fd0=$1 fd1=$2 fd2=$3
shift 3
cd -P .
printf '%s|%s|%s|%s|%s|%s|%s\\n' '${label}' "$*" "$PWD" "$fd0" "$fd1" "$fd2" "\${PYTHONSAFEPATH-unset}" >> '${w.log}'
cd /
${body}
`,
  );
  chmodSync(path, 0o755);
}

// uv: `tool list` names the tools of its state (led lines are entry
// points), with a line that is not UTF-8; the first listing of all may be
// held on a FIFO.
const uvBody = (prefix, w) => `case "$1 $2" in
"tool list")
  if [ -p '${w.hold}' ]; then cat '${w.hold}' > /dev/null; rm -f '${w.hold}'; fi
  printf 'other-tool v0.1\\r\\n- other\\r\\n\\377\\376 mcp-ai-tovik\\r\\n  brisel\\r\\n'
  for f in "$STATE"/${prefix}.*; do [ -e "$f" ] && printf '%s v1.4.0\\r\\n- %s\\r\\n' "\${f##*/${prefix}.}" "\${f##*/${prefix}.}"; done
  exit 0;;
"tool uninstall") [ -e "$STATE/${prefix}.$3" ] || exit 2; rm "$STATE/${prefix}.$3"; exit 0;;
"tool dir") printf '%s\\n\\n' '${w.printedTools}'; exit 0;;
"cache dir") printf '  %s\\n' '${w.printedCache}'; exit 0;;
esac
exit 2`;

// pipx: `list --short` names the packages of its state after `lead`, among
// lines that name none.
const pipxBody = (prefix, lead) => `case "$1" in
list) [ "$2" = --short ] || exit 2
  printf 'mcp-ai-tovik-extra 1.0\\nMCP-AI-TOVIK 1.0\\nmcp-ai-tovik\\377 1.0\\n      \\n'
  for f in "$STATE"/${prefix}.*; do [ -e "$f" ] && printf '${lead}%s 1.4.0\\n' "\${f##*/${prefix}.}"; done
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
  *getsitepackages*) printf '%s\\n' '${w.systemSite}' '' '${w.distSite}'; exit 0;;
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
  const data = join(r, 'xdg-data');
  const cache = join(r, 'xdg-cache');
  const w = {
    box,
    log: join(r, 'calls.log'),
    state: join(r, 'state'),
    hold: join(r, 'hold'),
    marker: join(home, '.mcp-ai-tovik', '.python_cleanup_done'),
    printedTools: join(r, 'uv-tools'),
    printedCache: join(r, 'uv-cache'),
    defaultTools: join(data, 'uv', 'tools'),
    defaultCache: join(cache, 'uv'),
    systemSite: join(r, 'system', 'python3.11', 'site-packages'),
    distSite: join(r, 'system', 'dist-packages'),
    userSite: join(home, '.local', 'lib', 'python3.11', 'site-packages'),
    otherUserSite: join(home, '.local', 'lib', 'python3.9', 'site-packages'),
    pipxHome: join(r, 'pipx-home'),
    outside: join(r, 'outside'),
    bin: join(home, '.local', 'bin'),
  };
  rmSync(w.marker, { force: true });
  const tools = join(r, 'tools');
  const shadow = join(r, 'shadow');
  // PATH: an empty entry and a relative one (both would mean the working
  // folder), a folder whose "uv" may not be run and whose "pipx" is a
  // folder, then the stand-ins. "python" is on none of them.
  w.env = {
    ...box.env,
    PATH: `:rel-tools:${shadow}:${tools}`,
    XDG_DATA_HOME: data,
    XDG_CACHE_HOME: cache,
    PIPX_HOME: w.pipxHome,
    MCP_LOG_LEVEL: 'trace',
    MCP_UPDATE_SERVER: 'http://127.0.0.1:9',
  };
  fake(join(r, 'python3'), 'cwd-python3', 'exit 0', w);
  fake(join(r, 'rel-tools', 'uv'), 'rel-uv', 'exit 0', w);
  fake(join(shadow, 'uv'), 'shadow-uv', 'exit 0', w);
  chmodSync(join(shadow, 'uv'), 0o644);
  mkdirSync(join(shadow, 'pipx'));
  fake(join(tools, 'uv'), 'uv', uvBody('uv', w), w);
  fake(join(home, '.cargo', 'bin', 'uv'), 'cargo-uv', uvBody('cargo-uv', w), w);
  fake(join(tools, 'pipx'), 'pipx', pipxBody('pipx', '   '), w);
  fake(join(w.bin, 'pipx'), 'home-pipx', pipxBody('home-pipx', '\\343\\200\\200'), w);
  fake(join(tools, 'python3'), 'python3', pythonBody('python3', w), w);
  fake(join(tools, 'py'), 'py', pythonBody('py', w), w);
  const installed = ['uv.mcp-ai-tovik', 'cargo-uv.brisel', 'home-pipx.brisel', 'python3.mcp-ai-tovik', 'py.brisel'];
  for (const s of installed) put(join(w.state, s));
  put(w.log);

  // Tool folders, the one uv prints and the default one; inside the
  // first, a link to a folder outside that must keep its content.
  put(join(w.outside, 'keep.txt'), 'keep');
  put(join(w.printedTools, 'mcp-ai-tovik', 'bin', 'python'), 'x');
  symlinkSync(w.outside, join(w.printedTools, 'mcp-ai-tovik', 'outside-link'));
  put(join(w.defaultTools, 'brisel', 'pyvenv.cfg'));
  put(join(w.defaultTools, 'mcp-ai-tovik'), 'a file, not a tool folder');
  put(join(w.defaultTools, 'other-tool', 'pyvenv.cfg'));
  // pipx homes: ~/.local/pipx, $XDG_DATA_HOME/pipx and PIPX_HOME; the
  // default data folder is not $XDG_DATA_HOME here.
  put(join(home, '.local', 'pipx', 'venvs', 'mcp-ai-tovik', 'pyvenv.cfg'));
  put(join(data, 'pipx', 'venvs', 'brisel', 'pyvenv.cfg'));
  put(join(home, '.local', 'share', 'pipx', 'venvs', 'brisel', 'pyvenv.cfg'));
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
  put(join(w.defaultCache, 'archive-v0'), 'a file, not a bucket');
  // site-packages: the system's, the user's that the interpreter prints,
  // another version's that only the profile shows, and a file where a
  // version folder would be.
  put(join(w.systemSite, 'mcp_ai_tovik', '__init__.py'));
  for (const n of ['mcp_ai_tovik/__init__.py', 'mcp_ai_tovik-2.0.1.dist-info/RECORD', 'mcp_ai_tovik.pth',
    'mcp_ai_tovik.egg-link', 'brisel/__init__.py', 'mcp_ai_tovik_extra/x', 'MCP_AI_TOVIK/x', 'mcp_ai_tovikx/x',
    'mcp-ai-tovik/x', 'requests/x'])
    put(join(w.userSite, n));
  put(join(w.otherUserSite, 'brisel-0.3.dist-info', 'RECORD'));
  put(join(home, '.local', 'lib', 'python3.8'), 'not a folder');
  return w;
}

const ENTRY_POINT = '#!/usr/bin/python3\n# -*- coding: utf-8 -*-\nimport re\nimport sys\nfrom brisel.cli import main\n' +
  "if __name__ == '__main__':\n    sys.exit(main())\n";

// The log, with the server's own standard streams named as such.
function logLines(w, s) {
  return readFileSync(w.log, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const f = line.split('|');
      for (const i of [3, 4, 5]) {
        if (s && f[i] === s.stdin) f[i] = 'MCP stdin';
        else if (s && f[i] === s.stdout) f[i] = 'MCP stdout';
        else if (f[i].startsWith('pipe:')) f[i] = 'pipe';
      }
      return f.join('|');
    });
}

// The calls of one run in their order; `asAdministrator` leaves out the
// system-site script.
function expectedCalls(first, asAdministrator) {
  const status = '/|/dev/null|/dev/null|/dev/null|1';
  const output = '/|/dev/null|pipe|/dev/null|1';
  const calls = [
    ['uv', 'tool list', output],
    ...(first ? [['uv', 'tool uninstall mcp-ai-tovik', status]] : [['cargo-uv', 'tool list', output]]),
    ['pipx', 'list --short', output],
    ['home-pipx', 'list --short', output],
    ['python3', '-m pip show mcp-ai-tovik', status],
    ...(first ? [['python3', '-m pip uninstall mcp-ai-tovik -y --quiet', status]] : []),
    ['py', '-m pip show mcp-ai-tovik', status],
    ['uv', 'tool list', output],
    ['cargo-uv', 'tool list', output],
    ...(first ? [['cargo-uv', 'tool uninstall brisel', status]] : []),
    ['pipx', 'list --short', output],
    ['home-pipx', 'list --short', output],
    ...(first ? [['home-pipx', 'uninstall brisel', status]] : []),
    ['python3', '-m pip show brisel', status],
    ['py', '-m pip show brisel', status],
    ...(first ? [['py', '-m pip uninstall brisel -y --quiet', status]] : []),
    ['uv', 'tool dir', output],
    ['cargo-uv', 'tool dir', output],
  ];
  for (const py of ['python3', 'py']) {
    if (!asAdministrator) calls.push([py, `-c ${SITE_SCRIPT}`, output]);
    calls.push([py, `-c ${USER_SCRIPT}`, output]);
  }
  calls.push(['uv', 'cache dir', output]);
  return calls.map(([tool, args, rest]) => `${tool}|${args}|${rest}`);
}

// Starts `server` (with `prefix` before it, or as `uid`) and gives a line
// client, the process's standard stream pipes and its children.
function startServer(w, { prefix = [], uid } = {}) {
  const opts = { env: w.env, cwd: w.box.root, stdio: ['pipe', 'pipe', 'pipe'] };
  if (uid !== undefined) Object.assign(opts, { uid, gid: uid });
  const [file, ...args] = [...prefix, BIN, 'server'];
  const child = spawn(file, args, opts);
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
  recordLog('stderr of mcp-ai-tovik server', () => err);
  const exited = new Promise((res) => child.on('exit', (code) => res(code)));
  child.on('exit', () => {
    ended = true;
    wake();
  });
  const fd = (n) => readlinkSync(`/proc/${child.pid}/fd/${n}`);
  return {
    pid: child.pid,
    stdin: fd(0),
    stdout: fd(1),
    send: (obj) => child.stdin.write(JSON.stringify(obj) + '\n'),
    get out() {
      return out;
    },
    get err() {
      return err;
    },
    // The processes the server has started and not yet reaped.
    children() {
      return readdirSync('/proc').filter((p) => {
        if (!/^\d+$/.test(p)) return false;
        try {
          const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
          return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === child.pid;
        } catch {
          return false;
        }
      });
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

const markerIs = (w, text) => existsSync(w.marker) && statSync(w.marker).isFile() && readFileSync(w.marker, 'utf8') === text;

async function handshake(s) {
  s.send({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2024-11-05' } });
  assert.equal((await s.reply(1)).result.serverInfo.version, '2.0.30');
}

async function ping(s, id) {
  s.send({ jsonrpc: '2.0', id, method: 'ping' });
  assert.deepEqual((await s.reply(id)).result, {});
}

test('as the administrator: once per version, everything the old packages left goes, the system site stays', {
  skip: rootPrefix === null && 'neither root nor a user namespace of its own',
}, async () => {
  const w = makeWorld();
  // The launcher of this program itself, linked to the running binary (also
  // under a name whose links would otherwise go), and leftovers of the old
  // launchers.
  symlinkSync(BIN, join(w.bin, 'mcp-ai-tovik'));
  symlinkSync(BIN, join(w.bin, 'mcp-ai-tovik-script.py'));
  put(join(w.bin, 'brisel'), ENTRY_POINT);
  put(join(w.bin, 'mcp-ai-tovik.cmd'), '@echo off\r\npython -m mcp_ai_tovik %*\r\n');
  sized(join(w.bin, 'mcp-ai-tovik.exe'), 'MZ', 120000);
  sized(join(w.bin, 'brisel.exe'), 'MZ', 600000);
  execFileSync('mkfifo', [w.hold]);
  let s;
  try {
    s = startServer(w, { prefix: rootPrefix });
    // The first call holds the run; the MCP loop answers meanwhile.
    await handshake(s);
    await until(() => logLines(w).length > 0, 'the first call');
    await ping(s, 2);
    assert.equal(existsSync(w.marker), false);
    writeFileSync(w.hold, 'go');
    await until(() => markerIs(w, '2.0.30:cleaned'), 'the marker "2.0.30:cleaned"');
    assert.deepEqual(s.children(), []);
    await ping(s, 3);
    assert.equal(await s.stop(), 0);
    assert.equal(s.err, '');
    assert.equal(s.out.trim().split('\n').length, 3);

    assert.deepEqual(logLines(w, s), expectedCalls(true, true));
    assert.deepEqual(readdirSync(w.state), []);
    const gone = [
      join(w.printedTools, 'mcp-ai-tovik'),
      join(w.defaultTools, 'brisel'),
      join(w.box.home, '.local', 'pipx', 'venvs', 'mcp-ai-tovik'),
      join(w.env.XDG_DATA_HOME, 'pipx', 'venvs', 'brisel'),
      join(w.pipxHome, 'venvs', 'mcp-ai-tovik'),
      join(w.printedCache, 'sdists-v9', 'mcp_ai_tovik'),
      join(w.printedCache, 'sdists-v9', 'MCP-AI-TOVIK-2.0'),
      join(w.printedCache, 'sdists-v9', 'x-mcp-ai-tovik-y'),
      join(w.defaultCache, 'wheels-v5', 'brisel-0.3-py3-none-any.whl'),
      ...['mcp_ai_tovik', 'mcp_ai_tovik-2.0.1.dist-info', 'mcp_ai_tovik.pth', 'mcp_ai_tovik.egg-link', 'brisel'].map(
        (n) => join(w.userSite, n),
      ),
      join(w.otherUserSite, 'brisel-0.3.dist-info'),
      join(w.bin, 'brisel'),
      join(w.bin, 'mcp-ai-tovik.cmd'),
      join(w.bin, 'mcp-ai-tovik.exe'),
    ];
    for (const p of gone) assert.equal(there(p), false, `${p} should be gone`);
    const stays = [
      join(w.defaultTools, 'other-tool'),
      join(w.defaultTools, 'mcp-ai-tovik'),
      join(w.box.home, '.local', 'share', 'pipx', 'venvs', 'brisel'),
      join(w.pipxHome, 'venvs', 'black'),
      join(w.printedCache, 'sdists-v9', 'mcp-ai-tovi'),
      join(w.printedCache, 'Wheels-v5', 'mcp_ai_tovik'),
      join(w.printedCache, 'mcp_ai_tovik'),
      join(w.defaultCache, 'archive-v0'),
      ...['mcp_ai_tovik_extra', 'MCP_AI_TOVIK', 'mcp_ai_tovikx', 'mcp-ai-tovik', 'requests'].map((n) => join(w.userSite, n)),
      join(w.systemSite, 'mcp_ai_tovik', '__init__.py'),
      join(w.bin, 'mcp-ai-tovik'),
      join(w.bin, 'mcp-ai-tovik-script.py'),
      join(w.bin, 'brisel.exe'),
      join(w.bin, 'pipx'),
    ];
    for (const p of stays) assert.equal(there(p), true, `${p} should stay`);
    assert.equal(readFileSync(join(w.outside, 'keep.txt'), 'utf8'), 'keep');
    assert.equal(readlinkSync(join(w.bin, 'mcp-ai-tovik')), BIN);

    // "cleaned" does not count as done: the next start runs again, finds
    // nothing (the file under a tool folder's name cannot go) and writes
    // "clean".
    s = startServer(w, { prefix: rootPrefix });
    await handshake(s);
    await until(() => markerIs(w, '2.0.30:clean'), 'the marker "2.0.30:clean"');
    assert.equal(await s.stop(), 0);
    assert.equal(s.err, '');
    assert.deepEqual(logLines(w, s), [...expectedCalls(true, true), ...expectedCalls(false, true)]);

    // "clean" does: no child at all.
    const before = logLines(w).length;
    s = startServer(w, { prefix: rootPrefix });
    await handshake(s);
    await ping(s, 2);
    assert.equal(await s.stop(), 0);
    assert.equal(logLines(w).length, before);
    assert.equal(readFileSync(w.marker, 'utf8'), '2.0.30:clean');
    s = undefined;
  } finally {
    if (s) await s.kill();
    w.box.cleanup();
  }
});

test('anyone else: the system site is scanned too, and only what the old launcher left goes', {
  skip: otherUid === null && 'cannot run the binary as another user',
}, async () => {
  const w = makeWorld();
  // A shell wrapper under our name, another package's dangling link, and a
  // site folder nobody may list.
  put(join(w.bin, 'mcp-ai-tovik'), '#!/bin/sh\nexec /opt/mcp-ai-tovik/mcp-ai-tovik "$@"\n');
  chmodSync(join(w.bin, 'mcp-ai-tovik'), 0o755);
  symlinkSync(join(w.box.root, 'gone', 'brisel'), join(w.bin, 'brisel'));
  put(join(w.systemSite, 'mcp_ai_tovik.pth'), '/x');
  const closed = join(w.box.home, '.local', 'lib', 'python3.10', 'site-packages');
  put(join(closed, 'mcp_ai_tovik.pth'), '/x');
  chmodSync(closed, 0);
  // A marker of an earlier version does not count.
  put(w.marker, '2.0.29:clean');
  if (otherUid !== undefined) execFileSync('chown', ['-R', `${otherUid}:${otherUid}`, w.box.root]);
  let s;
  try {
    s = startServer(w, { uid: otherUid });
    await handshake(s);
    await until(() => markerIs(w, '2.0.30:cleaned'), 'the marker "2.0.30:cleaned"');
    assert.deepEqual(s.children(), []);
    await ping(s, 2);
    assert.equal(await s.stop(), 0);
    assert.equal(s.err, '');
    assert.deepEqual(logLines(w, s), expectedCalls(true, false));
    s = undefined;
    assert.equal(there(join(w.systemSite, 'mcp_ai_tovik')), false);
    assert.equal(there(join(w.systemSite, 'mcp_ai_tovik.pth')), false);
    assert.equal(there(join(w.userSite, 'mcp_ai_tovik')), false);
    assert.equal(there(join(w.bin, 'brisel')), false);
    assert.equal(readFileSync(join(w.bin, 'mcp-ai-tovik'), 'utf8').startsWith('#!/bin/sh\nexec /opt/'), true);
    chmodSync(closed, 0o755);
    assert.equal(there(join(closed, 'mcp_ai_tovik.pth')), true);
  } finally {
    if (s) await s.kill();
    chmodSync(closed, 0o755);
    w.box.cleanup();
  }
});

test('the marker: only this version\'s trimmed "clean" counts, anything else runs the clean-up once more', async () => {
  const box = makeSandbox();
  const log = join(box.root, 'calls.log');
  const marker = join(box.home, '.mcp-ai-tovik', '.python_cleanup_done');
  const tools = join(box.root, 'tools');
  put(join(tools, 'python3'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\nexit 1\n`);
  chmodSync(join(tools, 'python3'), 0o755);
  put(log);
  const w = { box, env: { ...box.env, PATH: tools, MCP_LOG_LEVEL: 'trace', MCP_UPDATE_SERVER: 'http://127.0.0.1:9' } };
  // As the administrator the system-site script is left out.
  const runCalls = process.getuid() === 0 ? 3 : 4;
  const cases = [
    { content: '2.0.30:clean\n', done: true },
    { content: '  2.0.30:clean  ', done: true },
    { content: '\t2.0.30:clean\r\n', done: true },
    { content: '2.0.30:CLEAN', done: false },
    { content: '2.0.30 : clean', done: false },
    { content: '2.0.30:clean:x', done: false },
    { content: '2.0.29:clean', done: false },
    { content: '2.0.30:cleaned', done: false },
    { content: Buffer.from([0xff, ...Buffer.from('2.0.30:clean')]), done: false, what: 'not UTF-8' },
    { content: null, done: false, what: 'no marker folder' },
    { content: 'folder', done: false, what: 'a folder' },
  ];
  let s;
  try {
    for (const c of cases) {
      const what = c.what ?? JSON.stringify(c.content);
      rmSync(dirname(marker), { recursive: true, force: true });
      if (c.what === 'a folder') mkdirSync(marker, { recursive: true });
      else if (c.content !== null) put(marker, c.content);
      const before = readFileSync(log, 'utf8').split('\n').length;
      const calls = () => readFileSync(log, 'utf8').split('\n').length - before;
      s = startServer(w);
      await handshake(s);
      if (c.done) {
        await ping(s, 2);
      } else if (c.what === 'a folder') {
        // The run cannot write its marker; it ends quietly all the same.
        await until(() => calls() === runCalls, `the run of ${what}`);
        await until(() => s.children().length === 0, `the last child of ${what}`);
        await ping(s, 2);
        assert.equal(statSync(marker).isDirectory(), true, what);
      } else {
        await until(() => markerIs({ marker }, '2.0.30:clean'), `the marker after ${what}`);
      }
      assert.equal(await s.stop(), 0, what);
      assert.equal(s.err, '', what);
      assert.equal(calls(), c.done ? 0 : runCalls, what);
      if (c.done) assert.equal(readFileSync(marker, 'utf8'), c.content, what);
      s = undefined;
    }
  } finally {
    if (s) await s.kill();
    box.cleanup();
  }
});

// Every file below `dir` with its content.
function filesBelow(dir) {
  const out = {};
  const walk = (d) => {
    for (const name of readdirSync(d).sort()) {
      const p = join(d, name);
      const l = lstatSync(p);
      if (l.isSymbolicLink()) out[p] = { link: readlinkSync(p) };
      else if (l.isDirectory()) walk(p);
      else out[p] = readFileSync(p, 'utf8');
    }
  };
  walk(dir);
  return out;
}

test('nothing is deleted through a symbolic link, at any level the clean-up walks', async () => {
  const w = makeWorld();
  const canary = join(w.box.root, 'canary');
  const links = [];
  // `link` becomes a link to a folder of canaries named like what the
  // clean-up removes.
  const behind = (link, files) => {
    const target = join(canary, `${links.length}-${link.split('/').pop()}`);
    for (const f of files) put(join(target, f), `canary ${f}`);
    rmSync(link, { recursive: true, force: true });
    mkdirSync(dirname(link), { recursive: true });
    symlinkSync(target, link);
    links.push(link);
  };
  // Named folders that are links: a uv tool folder, a pipx home and its
  // venvs, a uv cache, a site-packages folder and a Python version folder.
  behind(w.defaultTools, ['brisel/pyvenv.cfg', 'mcp-ai-tovik/bin/python']);
  behind(join(w.box.home, '.local', 'pipx'), ['venvs/mcp-ai-tovik/pyvenv.cfg']);
  behind(join(w.env.XDG_DATA_HOME, 'pipx', 'venvs'), ['brisel/pyvenv.cfg']);
  behind(w.defaultCache, ['wheels-v5/brisel-0.3-py3-none-any.whl', 'sdists-v9/mcp_ai_tovik/x']);
  behind(w.otherUserSite, ['brisel-0.3.dist-info/RECORD', 'mcp_ai_tovik/__init__.py']);
  behind(join(w.box.home, '.local', 'lib', 'python3.12'), ['site-packages/brisel/__init__.py']);
  // Links inside named folders: a cache bucket, entries that match a
  // package, an old package's site folder.
  behind(join(w.printedCache, 'wheels-v1'), ['brisel/f.py', 'mcp_ai_tovik-1.0-py3-none-any.whl', 'brisel/sub/g.py']);
  behind(join(w.printedCache, 'sdists-v9', 'brisel-0.1'), ['PKG-INFO']);
  behind(join(w.pipxHome, 'venvs', 'brisel'), ['pyvenv.cfg']);
  behind(join(w.userSite, 'brisel'), ['__init__.py', 'cli.py']);
  behind(join(w.printedTools, 'brisel'), ['bin/python']);
  const canaries = filesBelow(canary);
  assert.equal(Object.keys(canaries).length, 17);
  let s;
  try {
    s = startServer(w, { prefix: rootPrefix ?? [] });
    await handshake(s);
    await until(() => markerIs(w, '2.0.30:cleaned'), 'the marker "2.0.30:cleaned"');
    assert.equal(await s.stop(), 0);
    s = undefined;
    assert.deepEqual(filesBelow(canary), canaries, 'every canary behind a link stays');
    // The real folders around them were cleaned all the same.
    for (const p of [join(w.printedTools, 'mcp-ai-tovik'), join(w.printedCache, 'sdists-v9', 'mcp_ai_tovik'), join(w.userSite, 'mcp_ai_tovik')])
      assert.equal(there(p), false, `${p} should be gone`);
    // A link is removed as a link or left; named folders that are links stay.
    for (const link of links) assert.ok(!there(link) || lstatSync(link).isSymbolicLink(), link);
    for (const link of [w.defaultTools, w.defaultCache, join(w.printedCache, 'wheels-v1')]) assert.ok(lstatSync(link).isSymbolicLink(), link);
  } finally {
    if (s) await s.kill();
    w.box.cleanup();
  }
});

// The server's child that runs the hanging `uv tool list` (the keeper of
// its group) and that group, once the uv's reader of the FIFO runs in it.
async function hangingUv(s, w) {
  const [keeper] = await until(() => {
    const kids = s.children();
    // A child listed here may end before its program is read (a
    // short-lived call before the hanging one).
    return kids.length === 1 && childPids(kids[0]).some((pid) => commandLineOf(pid)?.join('\0').includes('tool\0list')) && kids;
  }, 'the hanging uv');
  const group = Number(readFileSync(`/proc/${keeper}/stat`, 'utf8').split(') ')[1].split(' ')[2]);
  assert.equal(group, Number(keeper), 'the keeper leads the group');
  // The stand-in's own command substitutions come and go in its group
  // too: the wait is for the reader itself.
  await until(() => groupMembers(group).some((pid) => commandLineOf(pid)?.[0] === 'cat'), 'the reader of the FIFO');
  return { keeper, group };
}

test('a package manager that never ends does not outlive the server, whether it ends or is killed', async () => {
  for (const end of ['stdin closed', 'kill -9']) {
    const w = makeWorld();
    execFileSync('mkfifo', [w.hold]);
    let s;
    try {
      s = startServer(w, { prefix: rootPrefix ?? [] });
      await handshake(s);
      // The first `uv tool list` waits on the FIFO, which nobody ever writes.
      const { keeper, group } = await hangingUv(s, w);
      const members = groupMembers(group);
      await ping(s, 2);
      if (end === 'kill -9') {
        await s.kill();
      } else {
        assert.equal(await s.stop(), 0);
        // Reaped by the server itself before it ended: not even a zombie
        // left for init to collect.
        assert.equal(existsSync(`/proc/${keeper}`), false, 'the uv child is gone');
      }
      s = undefined;
      await until(() => groupMembers(group).length === 0, `${end}: the rest of its group`);
      assert.ok(members.length >= 3, end);
      assert.equal(existsSync(w.marker), false, `${end}: a run cut short writes no marker`);
      // Nor does the clean-up start the next package manager as the server
      // ends: the hanging call is the last one.
      assert.match(readFileSync(w.log, 'utf8').trimEnd().split('\n').pop(), /^uv\|tool list\|/, end);
    } finally {
      if (s) await s.kill();
      rmSync(w.hold, { force: true });
      w.box.cleanup();
    }
  }
});

// Other file systems mounted inside leftover folders (a tmpfs and bind
// mounts of folders outside, in a mount namespace of the server's own):
// what they hold stays, the rest of the leftovers goes.
test('the clean-up never enters another mounted file system', { skip: process.getuid() !== 0 || !UNSHARE }, async () => {
  const w = makeWorld();
  const outside = join(w.box.root, 'mounted');
  const mounts = [
    join(w.printedTools, 'mcp-ai-tovik', 'lib'),
    join(w.defaultTools, 'brisel'),
    join(w.box.home, '.local', 'pipx', 'venvs', 'mcp-ai-tovik', 'share'),
    join(w.userSite, 'mcp_ai_tovik', 'data'),
    join(w.printedCache, 'sdists-v9', 'mcp_ai_tovik'),
    join(w.printedCache, 'wheels-v7'),
  ];
  const binds = [];
  for (const [i, m] of mounts.entries()) {
    mkdirSync(m, { recursive: true });
    const source = join(outside, String(i));
    for (const f of ['keep.txt', 'mcp_ai_tovik/x.py', 'brisel-0.1/y']) put(join(source, f), `outside ${i} ${f}`);
    binds.push(`/bin/mount --bind '${source}' '${m}'`);
  }
  const canaries = filesBelow(outside);
  // One a tmpfs, with its own canary written once mounted.
  const tmpfsAt = join(w.userSite, 'brisel', 'mnt');
  mkdirSync(tmpfsAt, { recursive: true });
  // The server's PATH holds the stand-ins only.
  const script = `/bin/mount --make-rprivate / && ${binds.join(' && ')} && /bin/mount -t tmpfs -o size=1m none '${tmpfsAt}' && ` +
    `echo canary > '${tmpfsAt}/keep' && exec "$0" "$@"`;
  let s;
  try {
    s = startServer(w, { prefix: [UNSHARE, '-m', '/bin/sh', '-c', script] });
    await handshake(s);
    await until(() => markerIs(w, '2.0.30:cleaned') || markerIs(w, '2.0.30:clean'), 'the marker');
    // The tmpfs, seen from inside the namespace before it goes with the server.
    assert.equal(readFileSync(`/proc/${s.pid}/root${tmpfsAt}/keep`, 'utf8'), 'canary\n');
    assert.equal(await s.stop(), 0);
    s = undefined;
    assert.deepEqual(filesBelow(outside), canaries, 'every file behind a bind mount stays');
    // The mount points themselves and the folders that lead to them stay;
    // what lay beside them went.
    for (const m of mounts.slice(0, 4)) assert.ok(statSync(m).isDirectory(), m);
    assert.equal(there(join(w.printedTools, 'mcp-ai-tovik', 'bin')), false, 'the tool folder\'s own files went');
    assert.equal(there(join(w.userSite, 'mcp_ai_tovik', '__init__.py')), false);
    assert.equal(there(join(w.userSite, 'brisel', '__init__.py')), false);
  } finally {
    if (s) await s.kill();
    w.box.cleanup();
  }
});
