// The editors' and the Copilot CLI's configuration as the real program
// writes it: `app` (no display, in a network namespace of its own so that
// its scan of 8765-8865 never finds another instance) for VS Code, VS Code
// Insiders and Visual Studio, `copilot-server` with its input at an end for
// the Copilot CLI. The written files are read back by the programs' own
// readers: jsonc-parser (VS Code's parser) and the Copilot CLI itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import {
  chmodSync,
  copyFileSync,
  existsSync,
  lstatSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  realpathSync,
  statSync,
  linkSync,
  symlinkSync,
  utimesSync,
  writeFileSync,
} from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { parse as parseJsonc, printParseErrorCode } from 'jsonc-parser';
import { BIN, connectMcp, makeSandbox, startMcp } from '../lib/index.mjs';

const EXE = realpathSync(BIN);
const COPILOT = resolve('node_modules/.bin/copilot');
const netns = spawnSync('unshare', ['-n', 'sh', '-c', 'ip link set lo up'], { stdio: 'ignore' }).status === 0;
const skipApp = !netns && 'needs `unshare -n` (root) for a network namespace of its own';

const RULE = [
  '# tovik_back 工作流',
  '',
  'tovik_back 是与用户交互的唯一通道。流程：调用 tovik_back(摘要) → 读取反馈 → 执行 → 再调用 tovik_back → 循环。',
  '',
  '注意：用户看不到文字回复，只有 tovik_back 的 summary 能传递信息。子Agent不要调用 tovik_back。timeout=172800。',
  '',
  'Token节省提示：保持 summary 简洁，避免重复上下文。长对话建议开新会话。',
].join('\n');

// The files' own serialisation: two spaces, keys in ascending UTF-8 byte
// order, no final line feed (JSON.stringify escapes exactly as required).
function serialise(value) {
  const sorted = (v) => {
    if (Array.isArray(v)) return v.map(sorted);
    if (v && typeof v === 'object') {
      const keys = Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
      return Object.fromEntries(keys.map((k) => [k, sorted(v[k])]));
    }
    return v;
  };
  return JSON.stringify(sorted(value), null, 2);
}

const fullEntry = { args: ['server'], autoApprove: ['tovik_back'], command: EXE, timeout: 86400, type: 'stdio' };
const shortEntry = { args: ['server'], command: EXE, type: 'stdio' };
const freshSettings = {
  'chat.agent.maxRequests': 100000000,
  'github.copilot.chat.agent.maxRequests': 100000000,
  'github.copilot.chat.codeGeneration.instructions': [{ text: RULE }],
  mcp: { servers: { 'mcp-ai-tovik': shortEntry } },
};

const read = (p) => readFileSync(p, 'utf8');
const mode = (p) => statSync(p).mode & 0o777;
function put(p, bytes, m) {
  mkdirSync(dirname(p), { recursive: true });
  writeFileSync(p, bytes);
  if (m !== undefined) chmodSync(p, m);
}

// Every entry below `dir` with what a rewrite would change: kind, bytes,
// inode, modification time, mode, link target.
function snapshot(dir) {
  const out = {};
  const walk = (d) => {
    for (const name of readdirSync(d).sort()) {
      const p = join(d, name);
      const l = lstatSync(p, { bigint: true });
      const rel = p.slice(dir.length + 1);
      if (l.isSymbolicLink()) out[rel] = { link: readlinkSync(p) };
      else if (l.isDirectory()) {
        out[rel] = { dir: true, mode: l.mode };
        walk(p);
      } else if (!l.isFile()) out[rel] = { node: true, rdev: l.rdev, ino: l.ino, mode: l.mode }; // never read: it may not end
      else out[rel] = { bytes: readFileSync(p).toString('hex'), ino: l.ino, mtime: l.mtimeNs, mode: l.mode };
    }
  };
  walk(dir);
  return out;
}

// Runs the binary (or `command`, a copy or a link of it) to its end, in a
// network namespace of its own when asked. Standard input is at its end
// at once unless `stdin` is 'ignore'.
function runProgram({ command = EXE, args = [], env, isolated = false, stdin = 'pipe' }) {
  return new Promise((res, rej) => {
    const [file, argv] = isolated
      ? ['unshare', ['-n', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', command, ...args]]
      : [command, args];
    const child = spawn(file, argv, { env, cwd: env.TMPDIR, stdio: [stdin, 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', rej);
    child.on('exit', (code, signal) => res({ code, signal, out, err }));
    if (stdin === 'pipe') child.stdin.end();
  });
}

const NO_WINDOW = '[ERROR] 无法创建窗口: 无法连接到显示服务器\n';

// `app` with no display: it configures the editors, starts its web server,
// then cannot open its window and ends. Nothing of the configuration shows
// on its standard streams.
async function runApp(env) {
  const r = await runProgram({ args: ['app'], env, isolated: true, stdin: 'ignore' });
  assert.equal(r.out, '');
  assert.equal(r.code, 101, r.err);
  // Beside the window's error only the page's address, to open by hand.
  assert.equal(r.err.replace(/^\[WEB\] 页面地址: http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}\n/m, ''), NO_WINDOW);
  return r;
}

function parseWithJsonc(text) {
  const errors = [];
  const value = parseJsonc(text, errors, { allowTrailingComma: false, disallowComments: false });
  assert.deepEqual(errors.map((e) => printParseErrorCode(e.error)), [], text);
  return value;
}

test('app mode: VS Code files with comments behind a link, 0600 settings, Insiders with a trailing comma, Visual Studio', { skip: skipApp }, async () => {
  const box = makeSandbox();
  try {
    const config = box.env.XDG_CONFIG_HOME;
    const user = join(config, 'Code', 'User');
    const insiders = join(config, 'Code - Insiders', 'User');
    const dotfiles = join(box.root, 'dotfiles');

    const mcpText = `// VS Code MCP servers
{
  "servers": {
    /* the user's own server */
    "github": { "type": "http", "url": "https://api.example/mcp/" },
    "mcp-ai-tovik": { "type": "stdio", "command": "/old/mcp-ai-tovik", "args": ["server"] },
    "copilot-cli-tovik": { "command": "/old/copilot-cli-tovik", "args": [] }
  },
  "inputs": []
}
`;
    put(join(dotfiles, 'vscode-mcp.json'), mcpText, 0o640);
    mkdirSync(user, { recursive: true });
    symlinkSync(join(dotfiles, 'vscode-mcp.json'), join(user, 'mcp.json'));

    const settingsText = `{
  // 编辑器设置
  "editor.fontSize": 14,
  "http.proxy": "http://proxy.example:8080//x",
  "chat.agent.maxRequests": 150000000,
  "github.copilot.chat.agent.maxRequests": 99999999,
  "github.copilot.chat.codeGeneration.instructions": [
    { "text": "用中文回答。" },
    { "text": "Always call mcp-ai-tovik's tovik_back when done." },
    "a plain string"
  ],
  /* 窗口 */ "window.title": "项目 — \${activeEditorShort}"
}
`;
    put(join(user, 'settings.json'), settingsText, 0o600);
    const insidersText = '{\n  "editor.fontSize": 12,\n}\n';
    put(join(insiders, 'settings.json'), insidersText);
    const vsText = `{
  // Visual Studio
  "servers": {
    "copilot-cli-tovik": { "command": "/old/copilot-cli-tovik", "args": [] }
  }
}`;
    put(join(box.home, '.mcp.json'), vsText, 0o644);
    // VS Code reads these fixtures as they are.
    for (const t of [mcpText, settingsText, vsText]) parseWithJsonc(t);

    await runApp(box.env);

    // mcp.json: still a link; its target rewritten whole; the commented text
    // kept once beside the link with the target's mode.
    assert.ok(lstatSync(join(user, 'mcp.json')).isSymbolicLink());
    assert.equal(
      read(join(dotfiles, 'vscode-mcp.json')),
      `{
  "inputs": [],
  "servers": {
    "github": {
      "type": "http",
      "url": "https://api.example/mcp/"
    },
    "mcp-ai-tovik": {
      "args": [
        "server"
      ],
      "autoApprove": [
        "tovik_back"
      ],
      "command": ${JSON.stringify(EXE)},
      "timeout": 86400,
      "type": "stdio"
    }
  }
}`,
    );
    assert.equal(mode(join(dotfiles, 'vscode-mcp.json')), 0o640);
    assert.equal(read(join(user, 'mcp.json.mcp-ai-tovik.bak')), mcpText);
    assert.equal(mode(join(user, 'mcp.json.mcp-ai-tovik.bak')), 0o640);
    assert.deepEqual(readdirSync(dotfiles), ['vscode-mcp.json']);

    // settings.json: the three steps, one copy of the commented original.
    assert.equal(
      read(join(user, 'settings.json')),
      `{
  "chat.agent.maxRequests": 150000000,
  "editor.fontSize": 14,
  "github.copilot.chat.agent.maxRequests": 100000000,
  "github.copilot.chat.codeGeneration.instructions": [
    {
      "text": "用中文回答。"
    },
    "a plain string",
    {
      "text": ${JSON.stringify(RULE)}
    }
  ],
  "http.proxy": "http://proxy.example:8080//x",
  "mcp": {
    "servers": {
      "mcp-ai-tovik": {
        "args": [
          "server"
        ],
        "command": ${JSON.stringify(EXE)},
        "type": "stdio"
      }
    }
  },
  "window.title": "项目 — \${activeEditorShort}"
}`,
    );
    assert.equal(mode(join(user, 'settings.json')), 0o600);
    assert.equal(read(join(user, 'settings.json.mcp-ai-tovik.bak')), settingsText);
    assert.equal(mode(join(user, 'settings.json.mcp-ai-tovik.bak')), 0o600);
    assert.deepEqual(readdirSync(user).sort(), ['mcp.json', 'mcp.json.mcp-ai-tovik.bak', 'settings.json', 'settings.json.mcp-ai-tovik.bak']);

    // Insiders: its settings.json is left byte for byte; its mcp.json is new.
    assert.equal(read(join(insiders, 'settings.json')), insidersText);
    assert.equal(read(join(insiders, 'mcp.json')), serialise({ servers: { 'mcp-ai-tovik': fullEntry } }));
    assert.deepEqual(readdirSync(insiders).sort(), ['mcp.json', 'settings.json']);

    // Visual Studio keeps the Copilot edition's entry.
    assert.equal(
      read(join(box.home, '.mcp.json')),
      serialise({ servers: { 'copilot-cli-tovik': { args: [], command: '/old/copilot-cli-tovik' }, 'mcp-ai-tovik': fullEntry } }),
    );
    assert.equal(read(join(box.home, '.mcp.json.mcp-ai-tovik.bak')), vsText);
    assert.ok(!existsSync(join(box.home, '.copilot')), 'app mode leaves the Copilot CLI alone');

    // VS Code's parser reads what was written.
    const settings = parseWithJsonc(read(join(user, 'settings.json')));
    assert.equal(settings['github.copilot.chat.agent.maxRequests'], 100000000);
    assert.deepEqual(settings.mcp.servers['mcp-ai-tovik'], shortEntry);

    // A second start with nothing changed writes nothing.
    const before = { home: snapshot(box.home), dotfiles: snapshot(dotfiles) };
    await runApp(box.env);
    assert.deepEqual({ home: snapshot(box.home), dotfiles: snapshot(dotfiles) }, before);
  } finally {
    box.cleanup();
  }
});

test('app mode: XDG_CONFIG_HOME outside HOME, Code without User, a byte-order mark', { skip: skipApp }, async () => {
  const box = makeSandbox();
  try {
    const xdg = join(box.root, 'xdg');
    const env = { ...box.env, XDG_CONFIG_HOME: xdg };
    mkdirSync(join(xdg, 'Code'), { recursive: true });
    const bomText = '\uFEFF{"servers": {}}';
    put(join(xdg, 'Code - Insiders', 'User', 'mcp.json'), bomText);
    // The default folder is not the one in use.
    mkdirSync(join(box.home, '.config', 'Code', 'User'), { recursive: true });

    await runApp(env);

    const user = join(xdg, 'Code', 'User');
    assert.deepEqual(readdirSync(user).sort(), ['mcp.json', 'settings.json']);
    assert.equal(read(join(user, 'mcp.json')), serialise({ servers: { 'mcp-ai-tovik': fullEntry } }));
    assert.equal(read(join(user, 'settings.json')), serialise(freshSettings));
    assert.equal(read(join(xdg, 'Code - Insiders', 'User', 'mcp.json')), bomText);
    assert.equal(read(join(xdg, 'Code - Insiders', 'User', 'settings.json')), serialise(freshSettings));
    assert.deepEqual(readdirSync(join(box.home, '.config', 'Code', 'User')), []);
    assert.equal(read(join(box.home, '.mcp.json')), serialise({ servers: { 'mcp-ai-tovik': fullEntry } }));

    // The entry of mcp.json, started as an editor starts it, is our MCP server.
    const entry = parseWithJsonc(read(join(user, 'mcp.json'))).servers['mcp-ai-tovik'];
    const s = await connectMcp({ command: entry.command, args: entry.args, env, box, label: 'the mcp.json entry', name: 'editor', given: true });
    try {
      const { tools } = await s.client.listTools();
      assert.deepEqual(tools.map((t) => t.name), ['tovik_back']);
    } finally {
      await s.close();
    }

    const before = snapshot(box.root);
    await runApp(env);
    assert.deepEqual(snapshot(box.root), before);
  } finally {
    box.cleanup();
  }
});

test('app mode: unusable files stay byte for byte and only their step is skipped', { skip: skipApp }, async () => {
  const box = makeSandbox();
  try {
    const config = box.env.XDG_CONFIG_HOME;
    const user = join(config, 'Code', 'User');
    const insiders = join(config, 'Code - Insiders', 'User');
    const deep = '{"servers": ' + '['.repeat(127) + ']'.repeat(127) + '}';
    const rounds = [
      {
        [join(user, 'mcp.json')]: Buffer.from('{"servers": {"x": "\xC4\xE3\xBA\xC3"}}', 'latin1'), // not UTF-8
        [join(insiders, 'mcp.json')]: deep, // nested 128 deep
        [join(insiders, 'settings.json')]: '["editor.fontSize"]',
        [join(box.home, '.mcp.json')]: '{"servers": "none"}',
      },
      {
        [join(user, 'mcp.json')]: '{"servers": []}',
        [join(insiders, 'settings.json')]: '\uFEFF{}',
        [join(box.home, '.mcp.json')]: '{"servers": {},}',
      },
    ];
    for (const [i, files] of rounds.entries()) {
      for (const d of [user, insiders]) spawnSync('rm', ['-rf', d]);
      spawnSync('rm', ['-f', join(box.home, '.mcp.json')]);
      for (const [p, bytes] of Object.entries(files)) put(p, bytes);
      if (i === 1) {
        mkdirSync(join(insiders, 'mcp.json')); // exists, cannot be read as a file
        put(join(user, 'settings.json'), '{"mcp": "off"}');
      }
      await runApp(box.env);
      for (const [p, bytes] of Object.entries(files)) assert.deepEqual(readFileSync(p), Buffer.from(bytes), `round ${i}: ${p}`);
      if (i === 0) {
        // The other steps still ran.
        assert.equal(read(join(user, 'settings.json')), serialise(freshSettings));
        assert.deepEqual(readdirSync(insiders).sort(), ['mcp.json', 'settings.json']);
      } else {
        assert.ok(statSync(join(insiders, 'mcp.json')).isDirectory());
        const { mcp, ...rest } = freshSettings;
        assert.equal(read(join(user, 'settings.json')), serialise({ ...rest, mcp: 'off' }));
      }
      for (const d of [user, insiders, box.home])
        assert.deepEqual(readdirSync(d).filter((n) => n.includes('.bak') || n.includes('.tmp')), [], 'no copy, no temporary file');
    }
  } finally {
    box.cleanup();
  }
});

// ---- the Copilot CLI -------------------------------------------------------

const copilotFile = (home) => join(home, '.copilot', 'mcp-config.json');
const copilotEntry = (command, args) => ({ args, autoApprove: ['tovik_back'], command });

async function copilotServer(env, opts = {}) {
  const r = await runProgram({ args: ['copilot-server'], env, ...opts });
  assert.equal(r.code, 0, r.err);
  assert.equal(r.out, '');
  assert.equal(r.err, '');
  return r;
}

// The Copilot CLI unpacks itself into its cache on first use (some 20 s,
// and minutes on a loaded machine: it writes a quarter of a gigabyte): one
// cache beside the binary for all its runs.
const copilotCache = join(dirname(EXE), 'test-cache', 'copilot');

// What the Copilot CLI itself reads from the sandbox profile (offline: in a
// network namespace where one can be made).
function copilotReads(env, name) {
  const [file, args] = netns ? ['unshare', ['-n', COPILOT]] : [COPILOT, []];
  const r = spawnSync(file, [...args, 'mcp', 'get', name, '--json'], {
    env: {
      PATH: process.env.PATH,
      HOME: env.HOME,
      XDG_CACHE_HOME: copilotCache,
      COPILOT_AUTO_UPDATE: 'false',
      ...(env.COPILOT_HOME ? { COPILOT_HOME: env.COPILOT_HOME } : {}),
    },
    cwd: env.TMPDIR,
    encoding: 'utf8',
    // Only a hung reader is stopped: the first run unpacks the whole CLI.
    timeout: 600000,
  });
  assert.equal(r.status, 0, `${r.error ? r.error.message + '\n' : ''}${r.stderr}${r.stdout}`);
  return JSON.parse(r.stdout)[name];
}

test('copilot-server registers itself on a fresh profile, once, and the Copilot CLI reads it', async () => {
  const box = makeSandbox();
  try {
    await copilotServer(box.env);
    assert.equal(
      read(copilotFile(box.home)),
      `{
  "mcpServers": {
    "copilot-cli-tovik": {
      "args": [
        "copilot-server"
      ],
      "autoApprove": [
        "tovik_back"
      ],
      "command": ${JSON.stringify(EXE)}
    }
  }
}`,
    );
    const before = snapshot(box.home);
    await copilotServer(box.env);
    assert.deepEqual(snapshot(box.home), before, 'a second start writes nothing');

    const seen = copilotReads(box.env, 'copilot-cli-tovik');
    assert.equal(seen.command, EXE);
    assert.deepEqual(seen.args, ['copilot-server']);
  } finally {
    box.cleanup();
  }
});

test('copilot-server keeps other servers and keys, removes mcp-ai-tovik, leaves unusable files alone', async () => {
  const box = makeSandbox();
  try {
    const file = copilotFile(box.home);
    put(
      file,
      JSON.stringify({
        mcpServers: { 'mcp-ai-tovik': { command: 'x', args: ['server'] }, other: { command: 'node', args: ['s.js'], env: { K: '值' } } },
        theme: 'dark',
      }),
      0o600,
    );
    await copilotServer(box.env);
    assert.equal(
      read(file),
      serialise({
        mcpServers: { 'copilot-cli-tovik': copilotEntry(EXE, ['copilot-server']), other: { args: ['s.js'], command: 'node', env: { K: '值' } } },
        theme: 'dark',
      }),
    );
    assert.equal(mode(file), 0o600);
    assert.deepEqual(readdirSync(dirname(file)), ['mcp-config.json'], 'no copy, no temporary file');
    // An mcp-ai-tovik key that comes back is removed again.
    const current = JSON.parse(read(file));
    current.mcpServers['mcp-ai-tovik'] = { command: 'y' };
    put(file, JSON.stringify(current));
    await copilotServer(box.env);
    assert.ok(!('mcp-ai-tovik' in JSON.parse(read(file)).mcpServers));

    for (const text of [
      '{"mcpServers": {}} // mine',
      '{"mcpServers": {},}',
      '[{"mcpServers": {}}]',
      '"mcpServers"',
      '{"mcpServers": ["copilot-cli-tovik"]}',
      '\uFEFF{"mcpServers": {}}',
    ]) {
      put(file, text);
      await copilotServer(box.env);
      assert.equal(read(file), text);
    }
  } finally {
    box.cleanup();
  }
});

test('copilot-server: COPILOT_HOME, the installed link, and the name rule without a subcommand', async () => {
  const box = makeSandbox();
  try {
    // The usual install: ~/.local/bin/copilot-cli-tovik, a link to us.
    const link = join(box.home, '.local', 'bin', 'copilot-cli-tovik');
    mkdirSync(dirname(link), { recursive: true });
    symlinkSync(EXE, link);
    const linked = serialise({ mcpServers: { 'copilot-cli-tovik': copilotEntry(link, []) } });
    await copilotServer(box.env);
    assert.equal(read(copilotFile(box.home)), linked);

    // The Copilot CLI starts that command with no arguments: the link's
    // name selects the Copilot edition, which registers itself again.
    spawnSync('rm', ['-rf', join(box.home, '.copilot')]);
    let r = await runProgram({ command: link, env: box.env });
    assert.deepEqual([r.code, r.out, r.err], [0, '', '']);
    assert.equal(read(copilotFile(box.home)), linked);

    // Started as the Copilot CLI starts it, the link speaks as the Copilot
    // edition: its own server name and tool definition.
    const s = await connectMcp({ command: link, args: [], env: box.env, box, label: 'the Copilot CLI link', name: 'copilot', given: true });
    try {
      assert.deepEqual(s.client.getServerVersion(), { name: 'Tovik', version: '2.0.30' });
      const { tools } = await s.client.listTools();
      assert.deepEqual(tools.map((t) => t.name), ['tovik_back']);
      assert.equal(tools[0].description, 'Only user channel. Work -> tovik_back(summary) -> read feedback -> repeat. User cannot see plain replies.');
    } finally {
      await s.close();
    }

    // COPILOT_HOME, when absolute, is the Copilot CLI's folder, and the CLI
    // finds our entry there.
    const copilotHome = join(box.root, 'copilot-home');
    const env = { ...box.env, COPILOT_HOME: copilotHome };
    spawnSync('rm', ['-rf', join(box.home, '.copilot')]);
    r = await runProgram({ command: link, env });
    assert.deepEqual([r.code, r.out, r.err], [0, '', '']);
    assert.equal(read(join(copilotHome, 'mcp-config.json')), linked);
    assert.ok(!existsSync(join(box.home, '.copilot')));
    const seen = copilotReads(env, 'copilot-cli-tovik');
    assert.equal(seen.command, link);
    assert.deepEqual(seen.args, []);
    await copilotServer({ ...box.env, COPILOT_HOME: 'relative' });
    assert.equal(read(copilotFile(box.home)), linked, 'a relative COPILOT_HOME is ignored');
    assert.ok(!existsSync(join(box.root, 'relative')));

    // A subcommand still wins: `server` under that name is the editor edition.
    spawnSync('rm', ['-rf', join(box.home, '.copilot')]);
    r = await runProgram({ command: link, args: ['server'], env: box.env });
    assert.equal(r.code, 0, r.err);
    assert.ok(!existsSync(join(box.home, '.copilot')));

    // A link of that name elsewhere selects the Copilot edition too; the
    // executable it names is not so named, so it registers `copilot-server`.
    spawnSync('rm', ['-f', link]);
    const other = join(box.root, 'links', 'copilot-cli-tovik');
    mkdirSync(dirname(other), { recursive: true });
    symlinkSync(EXE, other);
    r = await runProgram({ command: other, env: box.env });
    assert.deepEqual([r.code, r.out, r.err], [0, '', '']);
    assert.equal(read(copilotFile(box.home)), serialise({ mcpServers: { 'copilot-cli-tovik': copilotEntry(EXE, ['copilot-server']) } }));

    // A copy of that name: its own path, no arguments.
    const copy = join(box.root, 'opt', 'copilot-cli-tovik');
    mkdirSync(dirname(copy), { recursive: true });
    copyFileSync(EXE, copy);
    chmodSync(copy, 0o755);
    r = await runProgram({ command: copy, env: box.env });
    assert.deepEqual([r.code, r.out, r.err], [0, '', '']);
    assert.equal(read(copilotFile(box.home)), serialise({ mcpServers: { 'copilot-cli-tovik': copilotEntry(copy, []) } }));
  } finally {
    box.cleanup();
  }
});

// ---- what an open for writing would refuse, and what a rename would break ----

const chattr = (flag, dir) => spawnSync('chattr', [flag, dir], { stdio: 'ignore' }).status === 0;

test('a read-only file stays as it is; a hard-linked one keeps its links; a folder without room for a new entry still gets its file updated', async () => {
  const box = makeSandbox();
  let pinned;
  try {
    const file = copilotFile(box.home);
    const dir = dirname(file);
    const text = '{"mcpServers": {"other": {"command": "x"}}}';
    const updated = serialise({ mcpServers: { 'copilot-cli-tovik': copilotEntry(EXE, ['copilot-server']), other: { command: 'x' } } });

    // Made read-only by its owner: left alone, whoever runs the program
    // (the administrator's open would ignore the mode; the user's choice
    // still holds).
    put(file, text, 0o444);
    await copilotServer(box.env);
    assert.equal(read(file), text);
    assert.equal(mode(file), 0o444);

    // Another name for the same file sees the update: written in place.
    chmodSync(file, 0o640);
    const other = join(box.root, 'backup-of-mcp-config.json');
    linkSync(file, other);
    const ino = statSync(file).ino;
    await copilotServer(box.env);
    assert.equal(read(file), updated);
    assert.equal(read(other), updated);
    assert.deepEqual([statSync(file).ino, statSync(file).nlink, mode(file)], [ino, 2, 0o640]);
    assert.deepEqual(readdirSync(dir), ['mcp-config.json'], 'no temporary file');

    // Temporary files of a killed writer go; names that only look like
    // theirs are someone else's and stay.
    writeFileSync(file, text);
    spawnSync('rm', ['-f', other]);
    const old = new Date(Date.now() - 3600e3);
    const stale = '.mcp-config.json.tmp-123-0-0000abcd';
    const lookalikes = ['.mcp-config.json.tmp-1-2-abc.keep', '.mcp-config.json.tmp-123-0-0000abcd.keep', '.mcp-config.json.tmp-1-2-ABCDEF01'];
    for (const n of [stale, ...lookalikes]) {
      put(join(dir, n), 'mine');
      utimesSync(join(dir, n), old, old);
    }
    await copilotServer(box.env);
    assert.equal(read(file), updated);
    assert.deepEqual(readdirSync(dir).sort(), [...lookalikes, 'mcp-config.json'].sort());
    for (const n of lookalikes) assert.equal(read(join(dir, n)), 'mine');

    // A folder that takes no new entry (immutable, which binds the
    // administrator too): the writable file in it is updated in place.
    for (const n of lookalikes) spawnSync('rm', ['-f', join(dir, n)]);
    writeFileSync(file, text);
    if (chattr('+i', dir)) {
      pinned = dir;
      await copilotServer(box.env);
      assert.equal(read(file), updated);
      assert.deepEqual(readdirSync(dir), ['mcp-config.json']);
    }
  } finally {
    if (pinned) chattr('-i', pinned);
    box.cleanup();
  }
});

test('app mode and the project settings: read-only editor files stay byte for byte', { skip: skipApp }, async () => {
  const box = makeSandbox();
  try {
    const user = join(box.env.XDG_CONFIG_HOME, 'Code', 'User');
    const settingsText = '{"editor.fontSize": 14}';
    const vsText = '{"servers": {}}';
    put(join(user, 'settings.json'), settingsText, 0o444);
    put(join(box.home, '.mcp.json'), vsText, 0o444);
    await runApp(box.env);
    assert.equal(read(join(user, 'settings.json')), settingsText);
    assert.equal(read(join(box.home, '.mcp.json')), vsText);
    // The other step of the same editor still ran.
    assert.deepEqual(JSON.parse(read(join(user, 'mcp.json'))).servers['mcp-ai-tovik'], fullEntry);
    assert.deepEqual(readdirSync(user).sort(), ['mcp.json', 'settings.json']);
  } finally {
    box.cleanup();
  }

  const s = await startMcp();
  try {
    const project = join(s.box.root, 'proj');
    const settings = join(project, '.vscode', 'settings.json');
    put(settings, '{}', 0o444);
    const pending = s.call({ project_directory: project, summary: 'x' });
    await s.shown(1);
    await s.submit({ feedback: 'y' });
    await pending;
    assert.equal(read(settings), '{}');
    assert.equal(mode(settings), 0o444);
  } finally {
    await s.close();
  }
});

// ---- what a configuration path can be ----------------------------------------

const asRoot = process.getuid() === 0;
// Extended attributes through Python's calls, values in hexadecimal.
const xattr = (op, p, name, hex) =>
  spawnSync('python3', ['-c', op === 'set'
    ? 'import os,sys; os.setxattr(sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3]))'
    : 'import os,sys; print(os.getxattr(sys.argv[1], sys.argv[2]).hex(), end="")', p, name, hex ?? ''], { encoding: 'utf8' });
// An access control list that lets "nobody" read: owner rw, user 65534 r,
// group r, mask r, others nothing.
const ACL = '02000000' + '01000600ffffffff' + '02000400feff0000' + '04000400ffffffff' + '10000400ffffffff' + '20000000ffffffff';

test('a configuration path of every kind: replaced only when it is a regular file, and nothing else around it changes', async () => {
  const box = makeSandbox();
  try {
    const file = copilotFile(box.home);
    const dir = dirname(file);
    const nodes = join(box.root, 'nodes'); // a private folder of device nodes, never the real /dev
    const text = '{"theme": "dark", "mcpServers": {"own": {"command": "mine"}}}';
    const updated = serialise({ mcpServers: { 'copilot-cli-tovik': copilotEntry(EXE, ['copilot-server']), own: { command: 'mine' } }, theme: 'dark' });
    const canary = join(box.root, 'canary.json');
    // [what, make it (gives what must hold after), as root only]
    const rows = [
      ['a regular file', () => { put(file, text); return () => assert.equal(read(file), updated); }],
      ['a link to a regular file', () => {
        put(canary, text);
        mkdirSync(dir, { recursive: true });
        symlinkSync(canary, file);
        return () => {
          assert.equal(readlinkSync(file), canary);
          assert.equal(read(canary), updated);
        };
      }],
      ['a hard-linked file', () => {
        put(file, text);
        linkSync(file, canary);
        return () => assert.deepEqual([read(file), read(canary), statSync(file).ino], [updated, updated, statSync(canary).ino]);
      }],
      ['a file with extended attributes and an access control list', () => {
        put(file, text);
        const kept = [['user.tovik.tag', Buffer.from('kept').toString('hex')], ['system.posix_acl_access', ACL]]
          .filter(([name, hex]) => xattr('set', file, name, hex).status === 0); // what this file system takes
        return () => {
          assert.equal(read(file), updated);
          for (const [name, hex] of kept) assert.equal(xattr('get', file, name).stdout, hex, name);
        };
      }],
      ...[['null', 3], ['zero', 5]].map(([name, minor]) => [`a link to a ${name} device`, () => {
        mkdirSync(nodes, { recursive: true });
        const node = join(nodes, name);
        spawnSync('mknod', ['-m', '666', node, 'c', '1', String(minor)]);
        const rdev = statSync(node).rdev;
        mkdirSync(dir, { recursive: true });
        symlinkSync(node, file);
        return (r) => {
          assert.ok(statSync(node).isCharacterDevice() && statSync(node).rdev === rdev, 'the node stays a node');
          assert.equal(readlinkSync(file), node);
          assert.match(r.err, /\[WARN\] 配置文件不是普通文件，保持原样: /);
        };
      }, true]),
      ['a FIFO', () => {
        mkdirSync(dir, { recursive: true });
        spawnSync('mkfifo', [file]);
        return (r) => {
          assert.ok(lstatSync(file).isFIFO());
          assert.match(r.err, /不是普通文件/);
        };
      }],
      ['a folder', () => {
        mkdirSync(file, { recursive: true });
        put(join(file, 'inside'), 'x');
        return () => assert.equal(read(join(file, 'inside')), 'x');
      }],
      ['a link loop', () => {
        mkdirSync(dir, { recursive: true });
        symlinkSync(file + '.b', file);
        symlinkSync(file, file + '.b');
        return () => assert.equal(readlinkSync(file), file + '.b');
      }],
    ];
    for (const [what, make, rootOnly] of rows) {
      if (rootOnly && !asRoot) continue;
      spawnSync('rm', ['-rf', dir, nodes, canary]);
      put(join(box.root, 'beside', 'keep'), 'canary');
      const check = make();
      const around = snapshot(box.root);
      const r = await runProgram({ args: ['copilot-server'], env: box.env });
      assert.equal(r.code, 0, `${what}: ${r.err}`);
      assert.equal(r.out, '', what);
      check(r);
      // Nothing else under the sandbox changed: only the file and what it
      // points to (and the profile's own folder) differ.
      const after = snapshot(box.root);
      const same = (a, b) => JSON.stringify(a, (_, v) => (typeof v === 'bigint' ? String(v) : v)) === JSON.stringify(b, (_, v) => (typeof v === 'bigint' ? String(v) : v));
      const changed = Object.keys({ ...around, ...after }).filter((k) => !same(around[k], after[k]));
      const ours = (k) => [file, canary, dir].some((p) => join(box.root, k) === p) || k.includes('.mcp-ai-tovik');
      assert.deepEqual(changed.filter((k) => !ours(k)), [], `${what}: nothing else changed`);
    }
  } finally {
    box.cleanup();
  }
});

// A kill between the in-place write's steps leaves the user's whole last
// content in a restorable copy, as placed here; the next start puts it
// back before it reads the file. A copy cut short means the file was not
// touched yet: it goes.
test('a write cut short by a kill: the next start restores the last content from its copy, then updates it', async () => {
  const box = makeSandbox();
  try {
    const file = copilotFile(box.home);
    const other = join(box.root, 'other-name.json');
    const text = '{"theme": "dark", "mcpServers": {"own": {"command": "mine"}}}';
    const updated = serialise({ mcpServers: { 'copilot-cli-tovik': copilotEntry(EXE, ['copilot-server']), own: { command: 'mine' } }, theme: 'dark' });
    const restore = join(box.home, '.mcp-ai-tovik', 'restore');
    const { createHash } = await import('node:crypto');
    for (const whole of [true, false]) {
      spawnSync('rm', ['-rf', dirname(file), restore, other]);
      put(file, whole ? '{\n  "mcpServers": {\n    "copilot-cli-tovik": {\n      "ar' : text);
      linkSync(file, other);
      const st = statSync(file);
      const copyText = `tovik restore copy 1\n${st.dev} ${st.ino} ${Buffer.byteLength(text)} ${createHash('sha256').update(text).digest('hex')}\n${text}`;
      const name = '.restore-' + createHash('sha256').update(realpathSync(file)).digest('hex').slice(0, 24);
      put(join(restore, name), whole ? copyText : copyText.slice(0, copyText.length - 10), 0o600);
      await copilotServer(box.env);
      assert.equal(read(file), updated, whole ? 'restored, then updated' : 'untouched, then updated');
      assert.equal(read(other), updated);
      assert.deepEqual(readdirSync(restore), [], 'the copy is gone');
    }
    // A temporary file that a killed writer left (nobody holds its lock)
    // goes at the next start, even one with nothing to write.
    const left = join(dirname(file), '.mcp-config.json.tmp-999999-0-0000abcd');
    put(left, 'half');
    const moments = new Date(Date.now() - 5000);
    utimesSync(left, moments, moments);
    await copilotServer(box.env);
    assert.equal(existsSync(left), false);
    assert.equal(read(file), updated);
  } finally {
    box.cleanup();
  }
});

// Four starts at once on a file written in place take turns on its lock:
// each round ends with the whole file, the user's keys and ours in it.
test('copilot-server started four times at once on a hard-linked file leaves it whole', async () => {
  const box = makeSandbox();
  try {
    const file = copilotFile(box.home);
    const other = join(box.root, 'other-name.json');
    const text = JSON.stringify({ theme: 'dark', notes: 'n'.repeat(20000), mcpServers: { own: { command: 'mine' } } });
    const updated = serialise({ ...JSON.parse(text), mcpServers: { 'copilot-cli-tovik': copilotEntry(EXE, ['copilot-server']), own: { command: 'mine' } } });
    for (let round = 0; round < 10; round++) {
      spawnSync('rm', ['-rf', dirname(file), other]);
      put(file, text);
      linkSync(file, other);
      await Promise.all([0, 1, 2, 3].map(() => copilotServer(box.env)));
      assert.equal(read(file), updated, `round ${round}`);
      assert.equal(read(other), updated, `round ${round}`);
    }
  } finally {
    box.cleanup();
  }
});

// A full disk: the hard-linked file (written in place) and the profile's
// own folder on a tmpfs that takes nothing more, in a mount namespace of
// its own.
test('on a full disk a file written in place stays whole', { skip: !asRoot && 'needs root for a mount namespace' }, async () => {
  const box = makeSandbox();
  try {
    const dir = join(box.home, '.copilot');
    mkdirSync(dir, { recursive: true });
    // Just below a page: the update needs one more, which the disk lacks.
    const text = JSON.stringify({ theme: 'dark', notes: 'n'.repeat(4000), mcpServers: { own: { command: 'mine' } } });
    for (const home of [false, true]) {
      const mountAt = home ? box.home : dir;
      const file = join(dir, 'mcp-config.json');
      const script = `/bin/mount -t tmpfs -o size=64k none '${mountAt}' && mkdir -p '${dir}' && ` +
        `printf '%s' '${text}' > '${file}' && ln '${file}' '${dir}/other' && ` +
        `(dd if=/dev/zero of='${mountAt}/fill' bs=1k 2>/dev/null; true) && "$0" copilot-server < /dev/null; ` +
        `echo "exit $?"; cat '${file}'; echo; cat '${dir}/other'`;
      const r = spawnSync('unshare', ['-m', '/bin/sh', '-c', script, EXE], { env: box.env, encoding: 'utf8' });
      assert.equal(r.stdout, `exit 0\n${text}\n${text}`, `${home ? 'profile' : 'folder'} full: ${r.stderr}`);
    }
  } finally {
    box.cleanup();
  }
});
