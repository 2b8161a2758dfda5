// Both update cards in Chromium against the real update routes: the
// waiting page of `test --web` downloads a package to completion and meets
// the MCP-mode refusal of the restart; the feedback page of `server` mode
// (desktop) only points to the download page.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { startMcp, until } from '../lib/index.mjs';
import { skip, openPage, waitForPage, useBrowser } from '../lib/page.mjs';
import { TRUE_ELF, copyBinary, makePackage, startService, startWebTest } from '../lib/update.mjs';

const browser = useBrowser();

// A real program with 2 MiB of incompressible bytes behind it: "2.0 MB".
const p = makePackage(Buffer.concat([TRUE_ELF, randomBytes(2 * 1048576)]));
const MB = `${(p.size / 1048576).toFixed(1)} MB`;

// Opens `url` on a page clock, with window.open recorded instead of done,
// and lets the card's first check (5 s after load) run.
async function openCard(url, options = {}) {
  const view = await openPage(browser(), url, {
    ...options,
    clock: true,
    setup: async (context) => {
      await context.addInitScript(() => {
        window.__opened = [];
        window.open = (u) => void window.__opened.push(u);
      });
    },
  });
  return view;
}

describe('update cards', { skip }, () => {
  test('waiting page: details, a download to completion, the restart refused in MCP mode', async () => {
    const svc = await startService();
    svc.pkg('/pkg', p);
    // The service gives the version with a "v" of its own: the card shows one.
    svc.announce(p, `${svc.base}/pkg`, { changelog: '- 更快\n- 更稳', latest_version: 'v2.0.31' });
    const copy = copyBinary();
    const inst = await startWebTest(copy.exe, { MCP_UPDATE_SERVER: svc.base });
    try {
      assert.equal((await inst.routes.recheck()).body.has_update, true);
      const view = await openCard(inst.base, { waitReady: false, allow: [['GET', '/static/js/modules/auto-refresh-manager.js']] });
      const { page } = view;
      const card = () =>
        page.evaluate(() => ({
          text: document.getElementById('updateInfoText').textContent,
          button: document.getElementById('updateStartBtn').textContent,
          disabled: document.getElementById('updateStartBtn').disabled,
        }));
      await view.runTimers(5100);
      await waitForPage(page, () => document.getElementById('updateCardInline').classList.contains('visible'));
      assert.deepEqual(await card(), { text: `v2.0.30 → v2.0.31（${MB}）`, button: '下载更新', disabled: false });

      await page.click('#updateCardInline .btn-secondary');
      await waitForPage(page, () => document.getElementById('updateDetailOverlay').classList.contains('visible'));
      assert.deepEqual(
        await page.evaluate(() => ['updateDetailVersion', 'updateDetailSize', 'updateDetailChangelog'].map((id) => document.getElementById(id).textContent)),
        ['v2.0.30 → v2.0.31', MB, '- 更快\n- 更稳'],
      );
      await page.click('#updateDetailOverlay .update-detail-actions .btn');

      // The progress poll runs every 500 ms on the page clock, which runs
      // with the wall clock now.
      await page.click('#updateStartBtn');
      await waitForPage(page, () => document.getElementById('updateStartBtn').textContent === '重启应用');
      assert.deepEqual(await card(), { text: '更新完成，请重启应用', button: '重启应用', disabled: false });
      assert.deepEqual(await page.evaluate(() => [document.getElementById('updateProgressPercent').textContent, document.getElementById('updateProgressFill').style.width]), ['100%', '100%']);
      assert.ok(readFileSync(copy.exe).equals(p.bytes), 'the program was replaced');

      await page.click('#updateStartBtn');
      await waitForPage(page, () => document.getElementById('updateStartBtn').textContent === '已更新');
      assert.deepEqual(await card(), { text: '更新已安装。MCP 模式下无法自动重启，下次启动时将使用新版本。', button: '已更新', disabled: true });
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await inst.close();
      await svc.close();
      copy.cleanup();
    }
  });

  test('feedback page in server mode: the update found by the periodic check, only the download page offered', async () => {
    const svc = await startService();
    svc.pkg('/pkg', p);
    svc.announce(p, `${svc.base}/pkg`, { force_update: true });
    const s = await startMcp({ MCP_UPDATE_SERVER: svc.base });
    const call = s.call({ project_directory: s.box.root, summary: 'update card' });
    call.catch(() => {});
    try {
      await s.shown(1);
      await until(async () => JSON.parse((await s.get('/api/update-status')).text).has_update, 'the check stored the update');
      const view = await openCard(s.opened()[0]);
      const { page } = view;
      await page.click('.tab-button[data-tab="about"]');
      await view.runTimers(5100);
      await waitForPage(page, () => document.getElementById('updateCard').classList.contains('visible'));
      assert.deepEqual(
        await page.evaluate(() => ({
          version: document.getElementById('updateVersionInfo').textContent,
          status: document.getElementById('updateStatusText').textContent,
          button: document.getElementById('updateStartBtn').textContent,
          links: [...document.querySelectorAll('#tab-about a[target="_blank"]')].map((a) => a.href),
        })),
        {
          version: 'v2.0.30 → v2.0.31',
          status: `发现新版本可用（${MB}），请前往官网下载安装`,
          button: '前往下载页',
          links: ['https://mcp-ai-tovik.example/download', 'https://mcp-ai-tovik.example/download'],
        },
      );
      await page.click('#updateStartBtn');
      assert.deepEqual(await page.evaluate(() => window.__opened), ['https://mcp-ai-tovik.example/download']);
      await view.runTimers(2000);
      assert.equal(svc.requests.filter((r) => r.url === '/pkg').length, 0, 'a forced update starts no download in desktop mode');
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await s.close();
      await svc.close();
    }
  });
});
