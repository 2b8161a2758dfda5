// The include rules of ARCHITECTURE.md hold in src/: every file belongs to
// the deepest folder the table lists, includes only its own folder's
// headers and those of the folders its row names (where a row names
// headers, only those), and the table itself has no cycle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative, dirname, resolve } from 'node:path';

const ROOT = resolve(dirname(new URL(import.meta.url).pathname), '../..');
const SRC = join(ROOT, 'src');

// The table: rows of "| `folder` | `a`, `b` (`x.h`, `y.h`) |" between the
// two markers.
function readRules() {
  const text = readFileSync(join(ROOT, 'ARCHITECTURE.md'), 'utf8');
  const start = text.indexOf('<!-- include rules -->');
  const end = text.indexOf('<!-- end of include rules -->');
  assert.ok(start >= 0 && end > start, 'ARCHITECTURE.md has no include-rules table');
  const rules = new Map();
  for (const line of text.slice(start, end).split('\n')) {
    const cells = line.split('|').map((c) => c.trim());
    if (cells.length < 4 || !cells[1].startsWith('`')) continue;
    const folder = cells[1].replaceAll('`', '');
    const may = new Map();
    // `a`, `b` (`x.h`, `y.h`): a folder, optionally limited to some headers.
    for (const m of cells[2].matchAll(/`([^`]+)`(\s*\(([^)]*)\))?/g)) {
      const headers = m[3] ? [...m[3].matchAll(/`([^`]+)`/g)].map((h) => h[1]) : null;
      may.set(m[1], headers);
    }
    rules.set(folder, may);
  }
  return rules;
}

function sources(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) sources(p, out);
    else if (/\.(h|cpp)$/.test(name)) out.push(relative(SRC, p));
  }
  return out;
}

// The deepest folder of the table that holds `path` ('.' for src/ itself).
function folderOf(rules, path) {
  let d = dirname(path);
  for (;;) {
    if (rules.has(d)) return d;
    if (d === '.') return undefined;
    d = dirname(d);
  }
}

const rules = readRules();
const files = sources(SRC);

test('every file of src/ is in a folder the table lists', () => {
  const unlisted = files.filter((f) => folderOf(rules, f) === undefined);
  assert.deepEqual(unlisted, []);
});

test('every include of src/ follows the table', () => {
  const known = new Set(files);
  const wrong = [];
  for (const f of files) {
    const from = folderOf(rules, f);
    const may = rules.get(from);
    const text = readFileSync(join(SRC, f), 'utf8');
    for (const m of text.matchAll(/^\s*#\s*include\s+"([^"]+)"/gm)) {
      const inc = m[1];
      if (!known.has(inc)) continue;  // generated headers, the build's own
      const to = folderOf(rules, inc);
      if (to === from) continue;
      const headers = may?.get(to);
      if (headers === undefined) wrong.push(`${f}: ${inc} (${from} may not include ${to})`);
      else if (headers !== null && !headers.includes(inc.slice(to.length + 1)))
        wrong.push(`${f}: ${inc} (${from} may include only ${headers.join(', ')} of ${to})`);
    }
  }
  assert.deepEqual(wrong, []);
});

test('the table names only folders it lists, and has no cycle', () => {
  for (const [folder, may] of rules)
    for (const to of may.keys()) assert.ok(rules.has(to), `${folder} names ${to}, which the table does not list`);
  const state = new Map();
  const path = [];
  const visit = (f) => {
    if (state.get(f) === 'done') return;
    assert.notEqual(state.get(f), 'open', `cycle: ${[...path.slice(path.indexOf(f)), f].join(' -> ')}`);
    state.set(f, 'open');
    path.push(f);
    for (const to of rules.get(f).keys()) visit(to);
    path.pop();
    state.set(f, 'done');
  };
  for (const f of rules.keys()) visit(f);
});

test('every source file of src/ is in the build\'s list', () => {
  const listed = readFileSync(join(ROOT, 'cmake/sources.cmake'), 'utf8');
  const blocks = new Map();
  for (const m of listed.matchAll(/^tovik_sources\(([^\s)]+)([^)]*)\)/gm))
    blocks.set(m[1], new Set(m[2].split(/\s+/).filter((w) => w.endsWith('.cpp'))));
  const missing = files.filter((f) => f.endsWith('.cpp') && f !== 'main.cpp').filter((f) => {
    const dir = dirname(f);
    return !blocks.get(dir)?.has(f.slice(dir === '.' ? 0 : dir.length + 1));
  });
  assert.deepEqual(missing, []);
});
