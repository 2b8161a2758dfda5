// `test --web` of the Windows program under Wine, its page checked in
// Chromium on the build machine.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { launchBrowser, openPage, skip, until } from '../e2e/page_lib.mjs';
import { stopChild } from '../e2e/lib.mjs';
import { EXE, WAIT_MS, WINE, freePort, makeBox } from './lib.mjs';

// Resolves with the first line of standard output that `pattern` matches.
function lineMatching(child, pattern) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error(`no line like ${pattern} within ${WAIT_MS} ms; got ${buf}`)), WAIT_MS);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      buf += d;
      const m = pattern.exec(buf);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    child.on('exit', () => {
      clearTimeout(timer);
      reject(new Error(`exited; output: ${buf}`));
    });
  });
}

test('test --web serves the waiting page, which comes up in Chromium', { skip }, async () => {
  const box = makeBox();
  const port = await freePort();
  const child = spawn(WINE, [EXE, 'test', '--web', '--timeout', '86400'], {
    env: { ...box.env, MCP_WEB_PORT: String(port) },
    cwd: box.root,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  child.stderr.resume();
  let browser;
  try {
    const [, url] = await lineMatching(child, /Web UI 已启动: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})\n/);
    assert.equal(new URL(url).port, String(port));
    browser = await launchBrowser();
    // No call is waiting: the page is the waiting page.
    const view = await openPage(browser, url, { waitReady: false });
    await until(view.page, () => document.title === 'MCP AI Tovik - Waiting' && document.readyState === 'complete');
    assert.equal(view.page.url(), `http://127.0.0.1:${port}/`, 'the token address moved on to the plain one');
    assert.deepEqual(view.clean(), { errors: [], failed: [] });
  } finally {
    if (browser) await browser.close();
    await stopChild(child, 'SIGKILL');
    box.cleanup();
  }
});
