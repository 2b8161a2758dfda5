// Every header of src/ compiles on its own: it includes what it uses. Each
// is compiled (syntax only) with the library's own flags, read from the
// build's compile_commands.json; the platform headers of another system
// are left out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { dirname, join, relative, resolve } from 'node:path';

const ROOT = resolve(dirname(new URL(import.meta.url).pathname), '../..');
const SRC = join(ROOT, 'src');
const BUILD = process.env.TOVIK_BUILD_DIR || (process.env.TOVIK_BIN ? dirname(process.env.TOVIK_BIN) : join(ROOT, 'build'));

function headers(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) headers(p, out);
    else if (name.endsWith('.h')) out.push(p);
  }
  return out;
}

// The compiler and flags of one of the library's own units (a unity unit
// of its sources in a unity build), without its source, output, dependency
// file and precompiled header.
function libraryFlags() {
  const commands = JSON.parse(readFileSync(join(BUILD, 'compile_commands.json'), 'utf8'));
  const unit =
    commands.find((c) => c.file.endsWith('/src/util/utf8.cpp')) ??
    commands.find((c) => /\/tovik_core\.dir\/Unity\/unity_\d+_cxx\.cxx$/.test(c.file));
  assert.ok(unit, 'no compile command of the library in compile_commands.json');
  const words = unit.command.split(/\s+/).filter(Boolean);
  const out = [];
  for (let i = 0; i < words.length; ++i) {
    const w = words[i];
    if (w === '-o' || w === '-c' || w === '-MF' || w === '-MT') {
      ++i;
      continue;
    }
    if (w === '-MD' || w.startsWith('-include') || w.includes('cmake_pch') || w.endsWith('ccache')) continue;
    out.push(w.replaceAll('\\"', '"'));
  }
  return out;
}

// Windows-only headers, and the GTK viewer's (its headers may be absent).
const OTHER_SYSTEM = /(^|\/)win32_|_win32\.h$|(^|\/)webview_gtk/;

test('every header compiles on its own', { timeout: 3600000, skip: !existsSync(join(BUILD, 'compile_commands.json')) && 'no build' }, async () => {
  const [compiler, ...flags] = libraryFlags();
  const list = headers(SRC).filter((h) => !OTHER_SYSTEM.test(relative(SRC, h)));
  const failed = [];
  let next = 0;
  const worker = async () => {
    while (next < list.length) {
      const h = list[next++];
      await new Promise((done) => {
        execFile(compiler, [...flags, '-fsyntax-only', '-x', 'c++', h], { cwd: BUILD, maxBuffer: 1 << 24 }, (err, _out, stderr) => {
          if (err) failed.push(`${relative(SRC, h)}:\n${stderr.split('\n').slice(0, 6).join('\n')}`);
          done();
        });
      });
    }
  };
  // More compilers than cores (two more, at least four): this file is the
  // suite's longest, and its share of the CPU beside the other files sets
  // when the suite ends.
  await Promise.all(Array.from({ length: Math.max(4, availableParallelism() + 2) }, worker));
  assert.deepEqual(failed, []);
});
