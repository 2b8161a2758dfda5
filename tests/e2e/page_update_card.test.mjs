// The feedback page's update card against the real binary, its update
// routes stubbed: no update, the desktop mode, an update offered and
// refused, and a download followed through to the refused restart. The
// card's first check and its progress polls run on the page clock.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startMcp, until } from '../lib/index.mjs';
import { skip, openPage, waitForPage, useBrowser } from '../lib/page.mjs';

const browser = useBrowser();

describe('page update card', { skip }, () => {
  test('the update card through its states against stubbed update routes', async () => {
    const s = await startMcp();
    const call = s.call({ project_directory: s.box.root, summary: 'updates' });
    call.catch(() => {});
    try {
      await s.shown(1);
      const UPDATE = { has_update: true, current_version: '2.0.30', latest_version: '2.1.0', file_size: 52428800, changelog: '- faster\n- safer', is_desktop: false, force_update: false };
      const DESKTOP_REFUSAL = '桌面应用暂不支持自动升级，请前往下载页面安装最新版本';
      const MCP_REFUSAL = { success: false, error: 'MCP 模式下无法自动重启。更新已安装，下次启动时将使用新版本。', mcp_mode: true };
      const IDLE = { status: 'idle', percent: 0, downloaded: 0, total: 0, error: null };

      // A fresh page whose update routes answer from `routes`; the About tab
      // is shown and the card's first check (5 s after load) has run.
      const open = async (routes) => {
        const asked = {};
        const view = await openPage(browser(), s.opened()[0], {
          setup: async (context, page) => {
            await page.clock.install();
            await context.addInitScript(() => {
              window.__opened = [];
              window.open = (url) => void window.__opened.push(url);
            });
            for (const [name, reply] of Object.entries(routes)) {
              await page.route((url) => url.pathname === `/api/${name}`, (route) => {
                asked[name] = (asked[name] || 0) + 1;
                const body = typeof reply === 'function' ? reply() : reply;
                return route.fulfill({ contentType: 'application/json', body: JSON.stringify(body) });
              });
            }
          },
        });
        await view.page.click('.tab-button[data-tab="about"]');
        await view.page.clock.fastForward(5100);
        return { view, page: view.page, asked };
      };
      const card = (page) =>
        page.evaluate(() => ({
          visible: document.getElementById('updateCard').classList.contains('visible'),
          version: document.getElementById('updateVersionInfo').textContent,
          status: document.getElementById('updateStatusText').textContent,
          button: document.getElementById('updateStartBtn').textContent,
          disabled: document.getElementById('updateStartBtn').disabled,
        }));
      const shown = (page) => waitForPage(page, () => document.getElementById('updateCard').classList.contains('visible'));

      // No update: asked once, the card stays hidden.
      let { view, page, asked } = await open({ 'update-status': { ...UPDATE, has_update: false, latest_version: undefined } });
      await until(() => asked['update-status'] === 1, 'first check');
      await view.idle();
      assert.equal((await card(page)).visible, false);
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();

      // Desktop mode: only the download page is offered, even for a forced update.
      ({ view, page, asked } = await open({ 'update-status': { ...UPDATE, is_desktop: true, force_update: true }, 'update-start': { success: true } }));
      await shown(page);
      assert.deepEqual(await card(page), {
        visible: true,
        version: 'v2.0.30 → v2.1.0',
        status: '发现新版本可用（50.0 MB），请前往官网下载安装',
        button: '前往下载页',
        disabled: false,
      });
      await page.click('#updateStartBtn');
      assert.equal((await page.evaluate(() => window.__opened)).length, 1);
      assert.equal(asked['update-start'], undefined, 'no download started');
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();

      // An update offered, its details, and the server's refusal to download it.
      ({ view, page, asked } = await open({
        'update-status': UPDATE,
        'update-progress': IDLE,
        'update-start': { success: false, error: DESKTOP_REFUSAL },
      }));
      await shown(page);
      assert.deepEqual(await card(page), { visible: true, version: 'v2.0.30 → v2.1.0', status: '发现新版本可用（50.0 MB）', button: '下载更新', disabled: false });
      await page.click('#updateActions .btn-secondary');
      await waitForPage(page, () => document.getElementById('updateDetailOverlay').classList.contains('visible'));
      assert.deepEqual(
        await page.evaluate(() => ['updateDetailVersion', 'updateDetailSize', 'updateDetailChangelog'].map((id) => document.getElementById(id).textContent)),
        ['v2.0.30 → v2.1.0', '50.0 MB', '- faster\n- safer'],
      );
      await page.click('#updateDetailOverlay .update-detail-actions .btn');
      await waitForPage(page, () => !document.getElementById('updateDetailOverlay').classList.contains('visible'));
      await page.click('#updateStartBtn');
      await waitForPage(page, (text) => document.getElementById('updateStatusText').textContent === text, DESKTOP_REFUSAL);
      assert.deepEqual([(await card(page)).button, (await card(page)).disabled], ['重试', false]);
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();

      // A download already running when the page loads, then failed, retried,
      // completed, and the restart refused in MCP mode.
      let progress = { status: 'downloading', percent: 40, downloaded: 20971520, total: 52428800, error: null };
      ({ view, page, asked } = await open({
        'update-status': UPDATE,
        'update-start': { success: true, message: '更新已开始下载' },
        'update-progress': () => progress,
        restart: MCP_REFUSAL,
      }));
      await shown(page);
      await waitForPage(page, () => document.getElementById('updateProgressPercent').textContent === '40%');
      const bar = () =>
        page.evaluate(() => ({
          shown: document.getElementById('updateProgressContainer').style.display,
          width: document.getElementById('updateProgressFill').style.width,
          size: document.getElementById('updateProgressSize').textContent,
        }));
      assert.deepEqual(await bar(), { shown: 'block', width: '40%', size: '20.0 / 50.0 MB' });
      assert.deepEqual(await card(page), { visible: true, version: 'v2.0.30 → v2.1.0', status: '正在下载更新包...', button: '下载中...', disabled: true });
      progress = { ...progress, status: 'failed', error: '校验失败' };
      await page.clock.fastForward(600);
      await waitForPage(page, () => document.getElementById('updateStatusText').textContent === '校验失败');
      assert.deepEqual([(await card(page)).button, (await card(page)).disabled], ['重试', false]);
      progress = { status: 'downloading', percent: 75, downloaded: 39321600, total: 52428800, error: null };
      await page.click('#updateStartBtn');
      assert.equal(asked['update-start'], 1);
      await page.clock.fastForward(600);
      await waitForPage(page, () => document.getElementById('updateProgressPercent').textContent === '75%');
      assert.equal((await bar()).size, '37.5 / 50.0 MB');
      progress = { status: 'completed', percent: 100, downloaded: 52428800, total: 52428800, error: null };
      await page.clock.fastForward(600);
      await waitForPage(page, () => document.getElementById('updateStartBtn').textContent === '重启应用');
      assert.equal((await card(page)).status, '更新完成，请重启应用以使用新版本');
      await page.click('#updateStartBtn');
      await waitForPage(page, () => document.getElementById('updateStartBtn').textContent === '已更新');
      assert.deepEqual(await card(page), {
        visible: true,
        version: 'v2.0.30 → v2.1.0',
        status: '更新已安装。MCP 模式下无法自动重启，下次启动时将使用新版本。',
        button: '已更新',
        disabled: true,
      });
      assert.equal(asked.restart, 1);
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await s.close();
    }
  });
});
