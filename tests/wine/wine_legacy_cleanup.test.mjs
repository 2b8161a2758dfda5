// The once-per-version clean-up of the old Python packages, run by the
// Windows program under Wine against a profile of its own (a private Wine
// prefix, so the known folders are those of a fresh profile): the folders
// and launchers the old packages left in the profile's tool and Python
// folders go, everything else stays.
import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { until } from '../lib/index.mjs';
import { makePrivatePrefix, startWineMcp, winPath } from '../lib/wine.mjs';

const mz = (size) => Buffer.concat([Buffer.from('MZ'), Buffer.alloc(size - 2, 0x90)]);

test('the old packages\' folders and launchers go, nothing else', async () => {
  const root = mkdtempSync(join(tmpdir(), 'tovik-wine-legacy-'));
  const wine = await makePrivatePrefix(root);
  const P = wine.profile;
  const L = wine.local;
  const R = wine.roaming;
  const pipxHome = join(root, 'pipx-home');
  const py = join(L, 'Programs', 'Python', 'Python312');
  const rpy = join(R, 'Python', 'Python312');
  // [path, content, whether the clean-up removes it]; a path ending in "/"
  // is a folder with one file in it, removed or kept whole.
  const fixture = [
    // Launchers in PROFILE\.local\bin: small ones go, a large program stays.
    [join(P, '.local', 'bin', 'mcp-ai-tovik.exe'), mz(120000), true],
    [join(P, '.local', 'bin', 'brisel.cmd'), '@echo off\r\npython -m brisel %*\r\n', true],
    [join(P, '.local', 'bin', 'brisel'), 'hi', true],
    [join(P, '.local', 'bin', 'mcp-ai-tovik-script.py'), 'import mcp_ai_tovik\n', true],
    [join(P, '.local', 'bin', 'brisel.exe'), mz(600000), false],
    [join(P, '.local', 'bin', 'black.exe'), mz(1000), false],
    // pipx environments in its three homes.
    [join(P, '.local', 'pipx', 'venvs', 'mcp-ai-tovik') + '/', 'home = x', true],
    [join(P, '.local', 'pipx', 'venvs', 'black') + '/', 'home = x', false],
    [join(L, 'pipx', 'venvs', 'brisel') + '/', 'home = x', true],
    [join(pipxHome, 'venvs', 'mcp-ai-tovik') + '/', 'home = x', true],
    [join(pipxHome, 'venvs', 'mcp-ai-tovik-extra') + '/', 'home = x', false],
    // uv's tool folders, local and roaming.
    [join(L, 'uv', 'tools', 'mcp-ai-tovik') + '/', 'x', true],
    [join(L, 'uv', 'tools', 'ruff') + '/', 'x', false],
    [join(R, 'uv', 'tools', 'brisel') + '/', 'x', true],
    // uv's cache: entries inside its buckets only.
    [join(L, 'uv', 'cache', 'wheels-v1', 'mcp_ai_tovik-1.0-py3-none-any.whl'), 'PK', true],
    [join(L, 'uv', 'cache', 'sdists-v9', 'MCP-AI-TOVIK-2.0') + '/', 'PKG-INFO', true],
    [join(L, 'uv', 'cache', 'archive-v0', 'requests') + '/', 'x', false],
    [join(L, 'uv', 'cache', 'mcp_ai_tovik') + '/', 'x', false],
    [join(L, 'uv', 'cache', 'Wheels-v5', 'brisel') + '/', 'x', false],
    [join(L, 'uv', 'bin', 'brisel.exe'), mz(5000), true],
    // A python.org installation: its site-packages and Scripts.
    [join(py, 'Lib', 'site-packages', 'mcp_ai_tovik') + '/', '# module', true],
    [join(py, 'Lib', 'site-packages', 'mcp_ai_tovik-2.0.1.dist-info') + '/', 'Name: mcp-ai-tovik', true],
    [join(py, 'Lib', 'site-packages', 'brisel.pth'), 'import brisel', true],
    [join(py, 'Lib', 'site-packages', 'mcp_ai_tovik_extra') + '/', '# module', false],
    [join(py, 'Lib', 'site-packages', 'requests') + '/', '# module', false],
    // Large and native, so the launcher step leaves it; the Scripts step
    // takes it by its name whatever its case.
    [join(py, 'Scripts', 'MCP-AI-TOVIK.EXE'), mz(600000), true],
    [join(py, 'Scripts', 'brisel-script.pyw'), 'import brisel', true],
    [join(py, 'Scripts', 'mcp-ai-tovik.exe.bak'), mz(1000), false],
    [join(py, 'Scripts', 'pip.exe'), mz(1000), false],
    // The roaming user site and Scripts folders.
    [join(rpy, 'site-packages', 'brisel-1.0.dist-info') + '/', 'RECORD', true],
    [join(rpy, 'site-packages', 'six.py'), '# six', false],
    [join(rpy, 'Scripts', 'brisel.exe'), mz(3000), true],
    [join(R, 'Python', 'Scripts', 'mcp-ai-tovik'), 'x', true],
    // Folders the clean-up does not look in.
    [join(P, 'Documents', 'mcp-ai-tovik.exe'), mz(1000), false],
    [join(P, 'Documents', 'mcp_ai_tovik') + '/', 'mine', false],
  ];
  const where = (path) => (path.endsWith('/') ? path.slice(0, -1) : path);
  for (const [path, content] of fixture) {
    const file = path.endsWith('/') ? join(path, 'file') : path;
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, content);
  }
  const marker = join(P, '.mcp-ai-tovik', '.python_cleanup_done');
  const s = await startWineMcp({ WINEPREFIX: wine.prefix, PIPX_HOME: winPath(pipxHome) });
  try {
    // The marker is written when the whole sequence has run.
    await until(() => existsSync(marker), 'the marker').catch(() => {});
    assert.ok(existsSync(marker), `no marker; stderr: ${s.stderr}`);
    assert.equal(readFileSync(marker, 'utf8'), '2.0.30:cleaned');
    const wrong = fixture.filter(([path, , removed]) => existsSync(where(path)) === removed).map(([path, , removed]) => `${removed ? 'kept' : 'removed'}: ${where(path)}`);
    assert.deepEqual(wrong, []);
    // The folders that held what went are still there.
    for (const dir of [join(P, '.local', 'pipx', 'venvs'), join(L, 'uv', 'tools'), join(L, 'uv', 'cache', 'sdists-v9'), join(py, 'Scripts')])
      assert.ok(existsSync(dir), dir);
  } finally {
    await s.close();
    await wine.cleanup();
    rmSync(root, { recursive: true, force: true });
  }
});
