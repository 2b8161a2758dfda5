// The page's side of the Windows program under Wine: a page command runs
// through cmd /c in the project's folder.
import test from 'node:test';
import assert from 'node:assert/strict';
import { connectPage, startWineMcp, winPath } from '../lib/wine.mjs';

test('a page command runs through cmd in the project folder', async () => {
  const s = await startWineMcp();
  try {
    const project = winPath(s.box.root);
    const call = s.call({ project_directory: project, summary: 'cmds' });
    await s.shown(1);
    const page = connectPage(s.port);
    await page.opened;
    page.send({ type: 'run_command', command: 'echo hello' });
    assert.deepEqual(await page.nextOf('command_output'), { command: 'echo hello', completed: true, exit_code: 0, stderr: '', stdout: 'hello\r\n', type: 'command_output' });
    page.send({ type: 'run_command', command: 'cd' });
    const cd = await page.nextOf('command_output');
    assert.equal(cd.stdout.trimEnd().toLowerCase(), project.toLowerCase());
    page.close();
    assert.equal((await s.submit({ feedback: 'ok' })).delivered, true);
    const r = await call;
    assert.match(r.content[0].text, /^=== 用户反馈 ===\nok/);
  } finally {
    await s.close();
  }
});
