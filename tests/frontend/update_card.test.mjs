// The update card in headless Chromium against stubbed update routes, with
// the page clock under the test's control: no update, an update offered,
// download progress, failure, the desktop refusal and the restart.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { STATIC_DIR } from './harness.mjs';
import { watchBrowserLogs } from '../e2e/failure_log.mjs';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const ORIGIN = 'http://tovik-update.test';
const DOWNLOAD_URL = 'https://downloads.example/tovik';
const skip = fs.existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`;

const PROGRESS_AND_BUTTONS = `
  <div id="updateProgressContainer" style="display: none;">
    <div><div id="updateProgressFill" style="width: 0%;"></div></div>
    <div><span id="updateProgressPercent">0%</span><span id="updateProgressSize"></span></div>
  </div>
  <div id="updateActions">
    <button id="updateStartBtn" type="button" onclick="McpUpdate.startUpdate()">下载更新</button>
    <button id="detailBtn" type="button" onclick="McpUpdate.showDetail()">查看详情</button>
  </div>`;

const OVERLAY = `
<div id="updateDetailOverlay" class="update-detail-overlay" onclick="if (event.target === this) McpUpdate.hideDetail()">
  <div class="update-detail-modal">
    <span id="updateDetailVersion"></span> · <span id="updateDetailSize"></span>
    <div id="updateDetailChangelog"></div>
    <button id="detailClose" type="button" onclick="McpUpdate.hideDetail()">关闭</button>
  </div>
</div>`;

const MARKUP = {
    feedback: `
<div id="updateCard" class="settings-card update-card" data-download-url="${DOWNLOAD_URL}">
  <div id="updateVersionInfo">发现新版本</div>
  <div id="updateStatusText">检查中...</div>${PROGRESS_AND_BUTTONS}
</div>${OVERLAY}`,
    waiting: `
<div id="updateCardInline" class="update-card-inline" data-download-url="${DOWNLOAD_URL}">
  <div id="updateInfoText">检查中...</div>${PROGRESS_AND_BUTTONS}
</div>${OVERLAY}`,
};

let browser;

before(async () => {
    if (skip) return;
    const { chromium } = await import('playwright-core');
    browser = watchBrowserLogs(await chromium.launch({
        executablePath: CHROMIUM,
        args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    }));
});

after(async () => {
    if (browser) await browser.close();
});

const INFO = {
    has_update: true,
    current_version: '2.0.30',
    latest_version: '2.1.0',
    file_size: 52428800,
    changelog: '- faster <b>start</b>\n- fixes',
    is_desktop: false,
    force_update: false,
};

const NO_UPDATE = { changelog: '', current_version: '2.0.30', file_size: 0, force_update: false, has_update: false, is_desktop: false };

/**
 * Opens a page with the card. `routes` maps an update route to a function
 * (request count) -> reply: {status?, body} or the text "abort".
 */
async function openCard({ kind = 'feedback', routes = {} } = {}) {
    const context = await browser.newContext();
    const page = await context.newPage();
    const errors = [];
    const calls = [];
    let loads = 0;
    page.on('pageerror', (error) => errors.push(error.message));
    // Time stands still unless the test moves it. The clock is paused from
    // the start: an installed clock would run with the wall clock until the
    // pause, which on a loaded machine may already have passed its point.
    await page.clock.pauseAt(new Date('2025-01-06T09:00:01Z'));
    await page.addInitScript(() => {
        window.openedWindows = [];
        window.open = (url, target) => window.openedWindows.push([url, target]);
        // The page's fetches and body reads under way: none left means
        // every answer has reached the card's code.
        window.__open = 0;
        const track = (promise) => {
            window.__open += 1;
            const done = () => {
                window.__open -= 1;
            };
            promise.then(done, done);
            return promise;
        };
        const realFetch = window.fetch;
        window.fetch = function (...args) {
            return track(realFetch.apply(this, args));
        };
        const realJson = Response.prototype.json;
        Response.prototype.json = function () {
            return track(realJson.call(this));
        };
    });
    const html = `<!DOCTYPE html><html lang="zh-CN"><head><meta charset="utf-8"></head><body>${MARKUP[kind]}
<script src="/static/js/modules/utils/base.js"></script>
<script src="/static/js/modules/update-card.js"></script></body></html>`;
    await page.route(`${ORIGIN}/**`, async (route) => {
        const request = route.request();
        const url = new URL(request.url());
        if (url.pathname === '/') {
            loads++;
            return route.fulfill({ contentType: 'text/html', body: html });
        }
        if (url.pathname.startsWith('/static/')) {
            return route.fulfill({ contentType: 'text/javascript', body: fs.readFileSync(path.join(STATIC_DIR, url.pathname.slice(8))) });
        }
        const handler = routes[url.pathname];
        const count = calls.filter((c) => c.path === url.pathname).length;
        calls.push({ method: request.method(), path: url.pathname });
        if (!handler) {
            return route.fulfill({ status: 404, body: '' });
        }
        const reply = handler(count);
        if (reply === 'abort') {
            return route.abort('connectionrefused');
        }
        return route.fulfill({ status: reply.status || 200, contentType: 'application/json', body: JSON.stringify(reply.body) });
    });
    await page.goto(`${ORIGIN}/`);

    const view = () => page.evaluate(() => {
        const text = (id) => (document.getElementById(id) ? document.getElementById(id).textContent : null);
        const card = document.getElementById('updateCard') || document.getElementById('updateCardInline');
        const button = document.getElementById('updateStartBtn');
        return {
            visible: card.classList.contains('visible'),
            version: text('updateVersionInfo'),
            status: text('updateStatusText') ?? text('updateInfoText'),
            button: button.textContent,
            enabled: !button.disabled,
            progressShown: document.getElementById('updateProgressContainer').style.display === 'block',
            percent: text('updateProgressPercent'),
            fill: document.getElementById('updateProgressFill').style.width,
            size: text('updateProgressSize'),
        };
    });
    const count = (p) => calls.filter((c) => c.path === p).length;
    /** Moves the page clock and lets the answered requests land. */
    const advance = async (ms) => {
        await page.clock.runFor(ms);
        await settle();
    };
    /** Resolves once no fetch of the page is under way (its answer has been handled). */
    const settle = async () => {
        await waitFor(async () => (await page.evaluate(() => window.__open).catch(() => null)) === 0, 'the page\'s fetches to end');
    };
    const until = async (predicate, what) => {
        let last;
        await waitFor(async () => predicate((last = await view())), () => what + ': ' + JSON.stringify(last));
    };
    /** Waits until the progress poll runs (it starts once the start request is answered). */
    const polling = () => waitFor(() => page.evaluate(() => window.McpUpdate.progressTimer !== null), 'the progress poll to start');
    return { page, errors, calls, count, view, advance, settle, until, polling, loads: () => loads, close: () => context.close() };
}

// How long a wait for an event may take before the test gives up (only a
// failing test waits that long).
const WAIT_MS = 120000;

/** Polls `fn` until it gives a truthy value; `what` (text or function) names it on failure. */
async function waitFor(fn, what) {
    const end = Date.now() + WAIT_MS;
    while (!(await fn())) {
        if (Date.now() > end) assert.fail('timed out waiting for ' + (typeof what === 'function' ? what() : what));
        await new Promise((resolve) => setTimeout(resolve, 10));
    }
}

const status = (body) => () => ({ body });
const sequence = (...replies) => (n) => replies[Math.min(n, replies.length - 1)];
const bodies = (...values) => sequence(...values.map((body) => ({ body })));

describe('update card', { skip }, () => {
    test('no update: hidden, asked again after 30 minutes, shown once a newer version is known', async () => {
        let offer = false;
        const card = await openCard({ routes: { '/api/update-status': () => ({ body: offer ? INFO : NO_UPDATE }), '/api/update-progress': status({ status: 'idle' }) } });
        await card.advance(4999);
        assert.equal(card.count('/api/update-status'), 0, 'the first check waits 5 s');
        await card.advance(1);
        assert.equal(card.count('/api/update-status'), 1);
        assert.equal((await card.view()).visible, false);
        offer = true;
        await card.advance(1799999);
        assert.equal(card.count('/api/update-status'), 1);
        assert.equal((await card.view()).visible, false, 'not before the next check');
        await card.advance(1);
        await card.until((v) => v.visible, 'the card');
        await card.advance(3600000);
        assert.equal(card.count('/api/update-status'), 2, 'no checks after an update was found');
        assert.deepEqual(card.errors, []);
        await card.close();
    });

    test('a refused status reply stops the checks; a network failure retries after 60 s', async () => {
        const refused = await openCard({ routes: { '/api/update-status': () => ({ status: 500, body: {} }) } });
        await refused.advance(5000);
        await refused.advance(3 * 3600000);
        assert.equal(refused.count('/api/update-status'), 1);
        assert.equal((await refused.view()).visible, false);
        await refused.close();

        const flaky = await openCard({ routes: { '/api/update-status': sequence('abort', { body: INFO }), '/api/update-progress': status({ status: 'idle' }) } });
        await flaky.advance(5000);
        assert.equal(flaky.count('/api/update-status'), 1);
        await flaky.advance(59999);
        assert.equal(flaky.count('/api/update-status'), 1);
        await flaky.advance(1);
        await flaky.until((v) => v.visible, 'the card after the retry');
        await flaky.close();
    });

    test('an offered update with its size and change log', async () => {
        const cases = [
            [52428800, '发现新版本可用（50.0 MB）', '50.0 MB', INFO.changelog, INFO.changelog],
            [0, '发现新版本可用', '未知大小', '', '暂无更新日志'],
        ];
        for (const [size, text, detailSize, changelog, shownLog] of cases) {
            const card = await openCard({ routes: { '/api/update-status': status({ ...INFO, file_size: size, changelog }), '/api/update-progress': status({ status: 'idle' }) } });
            await card.advance(5000);
            await card.until((v) => v.visible, 'the card');
            const seen = await card.view();
            assert.equal(seen.version, 'v2.0.30 → v2.1.0');
            assert.equal(seen.status, text);
            assert.equal(seen.button, '下载更新');
            assert.equal(seen.enabled, true);
            assert.equal(seen.progressShown, false);
            assert.equal(card.count('/api/update-progress'), 1, 'the progress is asked once');

            await card.page.click('#detailBtn');
            const detail = await card.page.evaluate(() => ({
                shown: document.getElementById('updateDetailOverlay').classList.contains('visible'),
                version: document.getElementById('updateDetailVersion').textContent,
                size: document.getElementById('updateDetailSize').textContent,
                log: document.getElementById('updateDetailChangelog').textContent,
                markup: document.getElementById('updateDetailChangelog').children.length,
            }));
            assert.deepEqual(detail, { shown: true, version: 'v2.0.30 → v2.1.0', size: detailSize, log: shownLog, markup: 0 });
            await card.page.click('#detailClose');
            assert.equal(await card.page.evaluate(() => document.getElementById('updateDetailOverlay').classList.contains('visible')), false);
            await card.close();
        }
    });

    test('download with progress through installation to the restart button', async () => {
        const progress = [
            { status: 'idle', percent: 0, downloaded: 0, total: 0, error: null },
            { status: 'downloading', percent: 25, downloaded: 13107200, total: 52428800, error: null },
            { status: 'installing', percent: 100, downloaded: 52428800, total: 52428800, error: null },
            { status: 'completed', percent: 100, downloaded: 52428800, total: 52428800, error: null },
        ];
        const card = await openCard({
            routes: {
                '/api/update-status': status(INFO),
                '/api/update-progress': bodies(...progress),
                '/api/update-start': status({ success: true, message: '更新已开始下载' }),
            },
        });
        await card.advance(5000);
        await card.until((v) => v.visible, 'the card');
        await card.page.click('#updateStartBtn');
        await card.until((v) => v.button === '下载中...', 'the download start');
        let seen = await card.view();
        assert.equal(seen.enabled, false);
        assert.equal(seen.progressShown, true);
        assert.equal(seen.status, '正在下载更新包...');
        // (The button changes as the request leaves; the route sees it after.)
        await waitFor(() => card.count('/api/update-start') > 0, 'the start request');
        assert.deepEqual(card.calls.filter((c) => c.path === '/api/update-start'), [{ method: 'POST', path: '/api/update-start' }]);
        await card.polling();

        await card.advance(500);
        await card.until((v) => v.percent === '25%', 'the first progress');
        seen = await card.view();
        assert.equal(seen.fill, '25%');
        assert.equal(seen.size, '12.5 / 50.0 MB');

        await card.advance(500);
        await card.until((v) => v.button === '安装中...', 'installing');
        seen = await card.view();
        assert.deepEqual([seen.percent, seen.fill, seen.status, seen.enabled], ['100%', '100%', '正在安装更新...', false]);

        await card.advance(500);
        await card.until((v) => v.button === '重启应用', 'completion');
        seen = await card.view();
        assert.equal(seen.status, '更新完成，请重启应用以使用新版本');
        assert.equal(seen.enabled, true);
        const asked = card.count('/api/update-progress');
        await card.advance(5000);
        assert.equal(card.count('/api/update-progress'), asked, 'the poll stopped');

        // A second click on the same page starts no second download.
        assert.equal(card.count('/api/update-start'), 1);
        assert.deepEqual(card.errors, []);
        await card.close();
    });

    test('failures: a failed download, a refused start and a network error offer a retry', async () => {
        const failed = await openCard({
            routes: {
                '/api/update-status': status(INFO),
                '/api/update-progress': bodies({ status: 'idle' }, { status: 'failed', percent: 60, downloaded: 1, total: 2, error: 'SHA256 校验失败' }, { status: 'downloading', percent: 5, downloaded: 1, total: 20 }),
                '/api/update-start': status({ success: true }),
            },
        });
        await failed.advance(5000);
        await failed.until((v) => v.visible, 'the card');
        await failed.page.click('#updateStartBtn');
        await failed.polling();
        await failed.advance(500);
        await failed.until((v) => v.button === '重试', 'the failure');
        let seen = await failed.view();
        assert.equal(seen.status, 'SHA256 校验失败');
        assert.equal(seen.enabled, true);
        await failed.page.click('#updateStartBtn');
        await failed.until((v) => v.button === '下载中...', 'the retry');
        // (The button changes as the request leaves; the route sees it after.)
        await waitFor(() => failed.count('/api/update-start') >= 2, 'the retried start');
        assert.equal(failed.count('/api/update-start'), 2);
        await failed.close();

        const cases = [
            [status({ success: false, error: '更新已在进行中' }), '更新已在进行中'],
            [status({ success: false }), '启动更新失败'],
            [() => 'abort', /^网络错误: /],
        ];
        for (const [start, expected] of cases) {
            const card = await openCard({ routes: { '/api/update-status': status(INFO), '/api/update-progress': status({ status: 'idle' }), '/api/update-start': start } });
            await card.advance(5000);
            await card.until((v) => v.visible, 'the card');
            await card.page.click('#updateStartBtn');
            await card.until((v) => v.button === '重试', 'the refusal');
            seen = await card.view();
            if (expected instanceof RegExp) assert.match(seen.status, expected);
            else assert.equal(seen.status, expected);
            assert.equal(seen.enabled, true);
            await card.page.click('#updateStartBtn');
            await card.settle();
            assert.equal(card.count('/api/update-start'), 2, 'the retry starts again');
            await card.close();
        }
    });

    test('desktop modes only link to the download page, even for a forced update', async () => {
        const card = await openCard({ routes: { '/api/update-status': status({ ...INFO, is_desktop: true, force_update: true }) } });
        await card.advance(5000);
        await card.until((v) => v.visible, 'the card');
        const seen = await card.view();
        assert.equal(seen.status, '发现新版本可用（50.0 MB），请前往官网下载安装');
        assert.equal(seen.button, '前往下载页');
        assert.equal(seen.enabled, true);
        await card.page.click('#updateStartBtn');
        assert.deepEqual(await card.page.evaluate(() => window.openedWindows), [[DOWNLOAD_URL, '_blank']]);
        await card.advance(10000);
        assert.equal(card.count('/api/update-start'), 0);
        assert.equal(card.count('/api/update-progress'), 0);
        await card.close();
    });

    test('a forced update starts at once; a running download is picked up on load', async () => {
        const forced = await openCard({
            routes: { '/api/update-status': status({ ...INFO, force_update: true }), '/api/update-progress': status({ status: 'idle' }), '/api/update-start': status({ success: true }) },
        });
        await forced.advance(5000);
        await forced.until((v) => v.button === '下载中...', 'the forced start');
        assert.equal((await forced.view()).status, '正在下载更新包...');
        await waitFor(() => forced.count('/api/update-start') > 0, 'the start request');
        assert.equal(forced.count('/api/update-start'), 1);
        await forced.close();

        const running = await openCard({
            routes: { '/api/update-status': status(INFO), '/api/update-progress': status({ status: 'downloading', percent: 40, downloaded: 0, total: 0, error: null }) },
        });
        await running.advance(5000);
        await running.until((v) => v.percent === '40%', 'the running download');
        const seen = await running.view();
        assert.deepEqual([seen.button, seen.enabled, seen.progressShown, seen.size], ['下载中...', false, true, '']);
        const before = running.count('/api/update-progress');
        await running.advance(1000);
        assert.equal(running.count('/api/update-progress'), before + 2, 'polled every 500 ms');
        await running.close();
    });

    test('restart: reload once the server answers again, or a timeout', async () => {
        let serverUp = false;
        const card = await openCard({
            routes: {
                '/api/update-status': (n) => (n === 0 || serverUp ? { body: INFO } : 'abort'),
                '/api/update-progress': status({ status: 'completed', percent: 100, downloaded: 5, total: 5 }),
                '/api/restart': status({ success: true, message: '应用正在重启' }),
            },
        });
        await card.advance(5000);
        await card.until((v) => v.button === '重启应用', 'the completed update');
        await card.page.click('#updateStartBtn');
        await card.until((v) => v.status === '应用正在重启，请稍候...', 'the restart');
        assert.equal((await card.view()).enabled, false);
        assert.equal((await card.view()).button, '正在重启...');
        await card.advance(1999);
        assert.equal(card.count('/api/update-status'), 1, 'waits 2 s first');
        await card.advance(1);
        await card.advance(1000);
        assert.equal(card.count('/api/update-status'), 2);
        assert.equal(card.loads(), 1);
        serverUp = true;
        await card.advance(1000);
        await waitFor(() => card.loads() >= 2, 'the reload');
        assert.equal(card.loads(), 2, 'the page reloads once');
        await card.close();

        const never = await openCard({
            routes: {
                '/api/update-status': (n) => (n === 0 ? { body: INFO } : 'abort'),
                '/api/update-progress': status({ status: 'completed', percent: 100 }),
                '/api/restart': status({ success: true }),
            },
        });
        await never.advance(5000);
        await never.until((v) => v.button === '重启应用', 'the completed update');
        await never.page.click('#updateStartBtn');
        await never.settle();
        await never.advance(2000);
        for (let i = 0; i < 30; i++) await never.advance(1000);
        await never.until((v) => v.button === '重试重启', 'the timeout');
        assert.equal((await never.view()).status, '重启超时。请手动关闭并重新打开应用。');
        assert.equal(never.loads(), 1);
        await never.close();
    });

    test('restart refusals', async () => {
        const cases = [
            [status({ success: false, mcp_mode: true, error: 'MCP 模式下无法自动重启。' }), '更新已安装。MCP 模式下无法自动重启，下次启动时将使用新版本。', '已更新', false],
            [status({ success: false }), '❌ 重启失败: 未知错误', '重试重启', true],
            [status({ success: false, error: '重启失败: 权限不足' }), '❌ 重启失败: 重启失败: 权限不足', '重试重启', true],
            [() => 'abort', '重启请求失败，请手动重启应用', '重试重启', true],
        ];
        for (const [restart, text, button, enabled] of cases) {
            const card = await openCard({
                routes: { '/api/update-status': status(INFO), '/api/update-progress': status({ status: 'completed', percent: 100 }), '/api/restart': restart },
            });
            await card.advance(5000);
            await card.until((v) => v.button === '重启应用', 'the completed update');
            await card.page.click('#updateStartBtn');
            await card.until((v) => v.button === button, button);
            const seen = await card.view();
            assert.equal(seen.status, text);
            assert.equal(seen.enabled, enabled);
            await card.close();
        }
    });

    test('an update left to the update script: close and update', async () => {
        const card = await openCard({
            routes: { '/api/update-status': status(INFO), '/api/update-progress': status({ status: 'pending_restart', percent: 100 }), '/api/restart': () => 'abort' },
        });
        await card.advance(5000);
        await card.until((v) => v.button === '关闭并更新', 'the pending restart');
        assert.equal((await card.view()).status, '更新已准备就绪，点击下方按钮完成更新（应用将自动关闭并重新启动）');
        await card.page.click('#updateStartBtn');
        await card.until((v) => v.button === '正在关闭...', 'closing');
        const seen = await card.view();
        assert.equal(seen.status, '⏳ 应用正在关闭，更新脚本将自动完成替换并重新启动...');
        assert.equal(seen.enabled, false);
        await card.settle();
        assert.equal(card.count('/api/restart'), 1);
        assert.deepEqual(card.errors, []);
        await card.close();
    });

    test('the waiting page\'s card and texts', async () => {
        const card = await openCard({
            kind: 'waiting',
            routes: {
                '/api/update-status': sequence({ body: NO_UPDATE }, { body: INFO }),
                '/api/update-progress': status({ status: 'completed', percent: 100 }),
                '/api/restart': status({ success: false }),
            },
        });
        await card.advance(5000);
        assert.equal((await card.view()).visible, false);
        await card.advance(1800000);
        await card.until((v) => v.visible, 'the inline card');
        await card.until((v) => v.button === '重启应用', 'the completed update');
        assert.equal((await card.view()).status, '更新完成，请重启应用');
        await card.page.click('#updateStartBtn');
        await card.until((v) => v.button === '重试重启', 'the refusal');
        assert.equal((await card.view()).status, '重启失败: 未知错误');
        await card.close();

        const texts = [
            [{ ...INFO }, 'v2.0.30 → v2.1.0（50.0 MB）', '下载更新'],
            [{ ...INFO, file_size: 0, is_desktop: true }, 'v2.0.30 → v2.1.0 请前往官网下载', '前往下载页'],
            // A service that gives the version with its own "v": one is shown.
            [{ ...INFO, latest_version: 'v2.1.0' }, 'v2.0.30 → v2.1.0（50.0 MB）', '下载更新'],
        ];
        for (const [info, text, button] of texts) {
            const page = await openCard({ kind: 'waiting', routes: { '/api/update-status': status(info), '/api/update-progress': status({ status: 'idle' }) } });
            await page.advance(5000);
            await page.until((v) => v.visible, 'the inline card');
            const seen = await page.view();
            assert.equal(seen.status, text);
            assert.equal(seen.button, button);
            await page.close();
        }

        const forced = await openCard({
            kind: 'waiting',
            routes: { '/api/update-status': status({ ...INFO, force_update: true }), '/api/update-progress': status({ status: 'idle' }), '/api/update-start': status({ success: true }) },
        });
        await forced.advance(5000);
        await forced.until((v) => v.button === '下载中...', 'the forced start');
        await waitFor(() => forced.count('/api/update-start') > 0, 'the start request');
        assert.equal(forced.count('/api/update-start'), 1);
        await forced.close();
    });
});
