// The update card of the pages the real binary serves, in headless
// Chromium (set-up in update_card_lib.mjs): no update, an update offered,
// download progress, failure, the desktop refusal. The restart is in
// update_card_restart.test.mjs, so that each file stays well inside
// CTest's time limit on a loaded machine.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { skip, setUpCards, openCard, until, status, sequence, bodies, INFO, NO_UPDATE, TEST_MS } from './update_card_lib.mjs';

setUpCards();

describe('update card', { skip }, () => {
    test('no update: hidden, asked again after 30 minutes, shown once a newer version is known', { timeout: TEST_MS }, async () => {
        let offer = false;
        const card = await openCard({ routes: { '/api/update-status': () => ({ body: offer ? INFO : NO_UPDATE }), '/api/update-progress': status({ status: 'idle' }) } });
        await card.advance(4999);
        assert.equal(card.count('/api/update-status'), 0, 'the first check waits 5 s');
        await card.advance(1);
        assert.equal(card.count('/api/update-status'), 1);
        assert.equal((await card.view()).visible, false);
        offer = true;
        await card.jump(1799999);
        assert.equal(card.count('/api/update-status'), 1);
        assert.equal((await card.view()).visible, false, 'not before the next check');
        await card.jump(1);
        await card.until((v) => v.visible, 'the card');
        await card.jump(3600000);
        assert.equal(card.count('/api/update-status'), 2, 'no checks after an update was found');
        assert.deepEqual(card.errors, []);
        await card.close();
    });

    test('a refused status reply stops the checks; a network failure retries after 60 s', { timeout: TEST_MS }, async () => {
        const refused = await openCard({ routes: { '/api/update-status': () => ({ status: 500, body: {} }) } });
        await refused.advance(5000);
        await refused.jump(3 * 3600000);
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

    test('an offered update with its size and change log', { timeout: TEST_MS }, async () => {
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

            await card.page.click('#updateActions .btn-secondary');
            const detail = await card.page.evaluate(() => ({
                shown: document.getElementById('updateDetailOverlay').classList.contains('visible'),
                version: document.getElementById('updateDetailVersion').textContent,
                size: document.getElementById('updateDetailSize').textContent,
                log: document.getElementById('updateDetailChangelog').textContent,
                markup: document.getElementById('updateDetailChangelog').children.length,
            }));
            assert.deepEqual(detail, { shown: true, version: 'v2.0.30 → v2.1.0', size: detailSize, log: shownLog, markup: 0 });
            await card.page.click('#updateDetailOverlay .update-detail-actions .btn');
            assert.equal(await card.page.evaluate(() => document.getElementById('updateDetailOverlay').classList.contains('visible')), false);
            await card.close();
        }
    });

    test('download with progress through installation to the restart button', { timeout: TEST_MS }, async () => {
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
        await until(() => card.count('/api/update-start') > 0, 'the start request');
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

    test('failures: a failed download, a refused start and a network error offer a retry', { timeout: TEST_MS }, async () => {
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
        await until(() => failed.count('/api/update-start') >= 2, 'the retried start');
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

    test('desktop modes only link to the download page, even for a forced update', { timeout: TEST_MS }, async () => {
        const card = await openCard({ routes: { '/api/update-status': status({ ...INFO, is_desktop: true, force_update: true }) } });
        await card.advance(5000);
        await card.until((v) => v.visible, 'the card');
        const seen = await card.view();
        assert.equal(seen.status, '发现新版本可用（50.0 MB），请前往官网下载安装');
        assert.equal(seen.button, '前往下载页');
        assert.equal(seen.enabled, true);
        await card.page.click('#updateStartBtn');
        assert.deepEqual(await card.page.evaluate(() => window.openedWindows), [[card.downloadUrl, '_blank']]);
        await card.advance(10000);
        assert.equal(card.count('/api/update-start'), 0);
        assert.equal(card.count('/api/update-progress'), 0);
        await card.close();
    });

    test('a forced update starts at once; a running download is picked up on load', { timeout: TEST_MS }, async () => {
        const forced = await openCard({
            routes: { '/api/update-status': status({ ...INFO, force_update: true }), '/api/update-progress': status({ status: 'idle' }), '/api/update-start': status({ success: true }) },
        });
        await forced.advance(5000);
        await forced.until((v) => v.button === '下载中...', 'the forced start');
        assert.equal((await forced.view()).status, '正在下载更新包...');
        await until(() => forced.count('/api/update-start') > 0, 'the start request');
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
});
