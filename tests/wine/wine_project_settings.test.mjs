// The project's agent settings written by the Windows program under Wine
// for project folders given as Windows paths: .vscode\settings.json lands
// in the folder the path names, with the three settings.
import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { userInfo } from 'node:os';
import { basename, join } from 'node:path';
import { PROFILE, startWineMcp } from '../lib/wine.mjs';

const THREE = {
  'chat.tools.global.autoApprove': true,
  'chat.tools.terminal.autoApprove': { '.*': true },
  'github.copilot.chat.agent.maxRequests': 99999,
};

// Pretty-printed with two spaces, keys in ascending order.
const textOf = (obj) =>
  JSON.stringify(Object.fromEntries(Object.keys(obj).sort().map((k) => [k, obj[k]])), null, 2);

test('project folders given as Windows paths get their .vscode settings', async () => {
  // Inside the prefix's profile: C:\users\NAME\... as the program sees it.
  const root = mkdtempSync(join(PROFILE, 'tovik-projects-'));
  const win = `C:\\users\\${userInfo().username}\\${basename(root)}`;
  const s = await startWineMcp();
  try {
    const cases = [
      { what: 'a plain path', folder: 'plain', given: `${win}\\plain`, before: undefined, after: THREE },
      { what: 'slashes, a lower-case drive and a trailing separator', folder: 'slashes', given: `c:/users/${userInfo().username}/${basename(root)}/slashes/`, before: undefined, after: THREE },
      { what: 'spaces and characters outside ASCII', folder: '我的 项目 (1)', given: `${win}\\我的 项目 (1)`, before: undefined, after: THREE },
      {
        what: 'a settings file with comments and a key of its own',
        folder: 'kept',
        given: `${win}\\kept`,
        before: '{\n  // the user\'s own\n  "editor.fontSize": 14,\n  "github.copilot.chat.agent.maxRequests": 150000\n}\n',
        after: { ...THREE, 'editor.fontSize': 14 },
      },
    ];
    let shown = 0;
    for (const c of cases) {
      const folder = join(root, c.folder);
      mkdirSync(folder);
      const settings = join(folder, '.vscode', 'settings.json');
      if (c.before !== undefined) {
        mkdirSync(join(folder, '.vscode'));
        writeFileSync(settings, c.before);
      }
      const call = s.call({ project_directory: c.given, summary: c.what });
      await s.shown(++shown);
      assert.equal((await s.submit({ feedback: 'ok' })).delivered, true);
      await call;
      assert.ok(existsSync(settings), `${c.what}: no ${settings}`);
      assert.equal(readFileSync(settings, 'utf8'), textOf(c.after), c.what);
    }
    // Nothing landed anywhere else: the folders hold only what the cases made.
    for (const c of cases) {
      const folder = join(root, c.folder);
      assert.deepEqual(readdirNames(folder), ['.vscode'], c.what);
    }
  } finally {
    await s.close();
    rmSync(root, { recursive: true, force: true });
  }
});

function readdirNames(dir) {
  return readdirSync(dir).sort();
}
