// The update card of the pages the real binary serves, in headless
// Chromium (set-up in update_card_lib.mjs): the restart after an update,
// its refusals, an update left to the update script, and the waiting
// page's card.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { skip, setUpCards, openCard, until, status, sequence, INFO, NO_UPDATE, TEST_MS, WAIT_MS } from './update_card_lib.mjs';

setUpCards();

describe('update card: restart', { skip }, () => {
    test('restart: reload once the server answers again, or a timeout', { timeout: TEST_MS }, async () => {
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
        // The check that finds the server up reloads the page: wait for that
        // page's load event, not for the fetches of the page it replaces.
        const reloaded = card.page.waitForEvent('load', { timeout: WAIT_MS });
        await card.page.clock.runFor(1000);
        await reloaded;
        await until(() => card.loads() >= 2, 'the reload');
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

    test('restart refusals', { timeout: TEST_MS }, async () => {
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

    test('an update left to the update script: close and update', { timeout: TEST_MS }, async () => {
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

    test('the waiting page\'s card and texts', { timeout: TEST_MS }, async () => {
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
        await card.jump(1800000);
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
        await until(() => forced.count('/api/update-start') > 0, 'the start request');
        assert.equal(forced.count('/api/update-start'), 1);
        await forced.close();
    });
});
