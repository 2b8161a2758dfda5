// The Settings tab and text box of the feedback page the real binary
// serves, in headless Chromium, where real clicks, typing and drags drive
// the controls: what the start-up and the user's changes save.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { allLocales } from '../lib/fake_window.mjs';
import { skip, openRequest, waitForPage, readProfile, savesSettled, useBrowser } from '../lib/page.mjs';

const SAVE = '/api/save-settings';

const browser = useBrowser();

/**
 * The feedback page on a request of the real server, the page clock
 * paused: debounced saves wait until the test moves it. `settings` is the
 * stored settings file (`failSettings` a status the settings load fails
 * with instead, something the server itself never answers);
 * `settingsTab` opens the Settings tab. Every request of the page is
 * recorded with its parsed body.
 */
async function openSettingsPage({ settings, failSettings, settingsTab = true } = {}) {
    const requests = [];
    const r = await openRequest(browser(), {
        settings,
        clock: 'paused',
        open: {
            setup: async (_, page) => {
                page.on('request', (request) => {
                    const url = new URL(request.url());
                    let body;
                    try {
                        body = request.method() === 'POST' ? JSON.parse(request.postData() || 'null') : undefined;
                    } catch {
                        body = request.postData();
                    }
                    requests.push({ method: request.method(), path: url.pathname, query: Object.fromEntries(url.searchParams), body, headers: request.headers() });
                });
                if (failSettings) await page.route('**/api/load-settings*', (route) => route.fulfill({ status: failSettings, body: 'boom' }));
            },
        },
    });
    const { page } = r;
    await waitForPage(page, () => window.feedbackApp && window.feedbackApp.isInitialized && window.feedbackApp.settingsManager && window.feedbackApp.sessionManager);
    if (settingsTab) await page.click('.tab-button[data-tab="settings"]');
    const saves = (p = SAVE) => requests.filter((q) => q.method === 'POST' && q.path === p);
    const settled = () => savesSettled(page);
    // The next resize notification of the text box has been delivered (the
    // page's observer was made first, so it has seen the change as well).
    const resized = () => page.evaluate(() => new Promise((resolve) => {
        const observer = new ResizeObserver(() => {
            observer.disconnect();
            resolve();
        });
        observer.observe(document.getElementById('combinedFeedbackText'));
    }));
    // With a stored file the start-up writes it back once, defaults filled
    // in; past the start-up timers, the number of saves so far.
    const afterStartUp = async () => {
        await page.clock.runFor(1500);
        await settled();
        return saves().length;
    };
    return { ...r, errors: r.view.errors, requests, saves, settled, resized, afterStartUp };
}

describe('page settings in Chromium', { skip }, () => {
    test('no stored settings: the start-up writes nothing, the user\'s first change writes everything', async () => {
        const app = await openSettingsPage({ settingsTab: false });
        try {
            // Past the 500 ms auto-submit check and the 800 ms start-up sound.
            await app.page.clock.runFor(1500);
            await app.settled();
            assert.deepEqual(app.saves(), []);
            assert.deepEqual(app.saves('/api/save-session-history'), [], 'loading the page never writes the history');
            const id = await app.sessionId();
            assert.equal(await app.page.evaluate(() => window.Brisel.app.sessionManager.getCurrentSession().session_id), id);

            await app.page.click('.tab-button[data-tab="settings"]');
            await app.page.selectOption('#sessionHistoryRetentionHours', '168');
            await app.settled();
            const saves = app.saves().map((q) => q.body);
            assert.ok(saves.length >= 1);
            assert.equal(saves.at(-1).sessionHistoryRetentionHours, 168);
            assert.equal(saves.at(-1).layoutMode, 'combined-horizontal');
            assert.equal(readProfile(app.s.box, 'ui_settings.json').sessionHistoryRetentionHours, 168);
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('after a failed load, start-up changes stay unsaved; the user\'s first change saves the whole object', async () => {
        // The Settings tab is opened after the start-up's changes: a click counts as the user's for a moment.
        const app = await openSettingsPage({ failSettings: 500, settingsTab: false });
        try {
            await app.page.evaluate(() => {
                const s = window.feedbackApp.settingsManager;
                s.set('autoSubmitPromptId', null);
                s.saveSettings({ promptSettings: { prompts: [], lastUsedPromptId: null, promptCounter: 0 } });
            });
            await app.page.clock.runFor(1000);
            await app.settled();
            assert.equal(app.saves().length, 0);

            await app.page.click('.tab-button[data-tab="settings"]');
            await app.page.selectOption('#sessionHistoryRetentionHours', '24');
            await app.settled();
            const posted = app.saves();
            assert.equal(posted.length, 1);
            assert.equal(posted[0].body.sessionHistoryRetentionHours, 24);
            assert.deepEqual(posted[0].body.promptSettings, { prompts: [], lastUsedPromptId: null, promptCounter: 0 });
            assert.equal(posted[0].headers['content-type'], 'application/json');
            assert.equal(posted[0].query.lang, 'zh-CN');
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('after a failed load, dragging the text box is a user change and is saved', async () => {
        const app = await openSettingsPage({ failSettings: 500, settingsTab: false });
        try {
            const { page } = app;
            const box = await page.locator('#combinedFeedbackText').boundingBox();
            await page.mouse.move(box.x + box.width - 3, box.y + box.height - 3);
            await page.mouse.down();
            await page.mouse.move(box.x + box.width - 3, box.y + box.height + 120, { steps: 8 });
            await page.mouse.up();
            await app.resized();
            const height = await page.evaluate(() => document.getElementById('combinedFeedbackText').offsetHeight);
            assert.ok(height > box.height + 60, `the drag resized the box (${box.height} -> ${height})`);
            // Not before the debounce delay (500 ms) is over.
            await page.clock.runFor(400);
            await app.settled();
            assert.equal(app.saves().length, 0);
            await page.clock.runFor(200);
            await app.settled();
            const posted = app.saves();
            assert.equal(posted.length, 1);
            assert.equal(posted[0].body.combinedFeedbackTextHeight, height);
        } finally {
            await app.close();
        }
    });

    test('a stored height comes back; resizing without a change of height stores nothing', async () => {
        const app = await openSettingsPage({ settings: { combinedFeedbackTextHeight: 300 }, settingsTab: false });
        try {
            const { page } = app;
            await waitForPage(page, () => document.getElementById('combinedFeedbackText').offsetHeight === 300);
            const startUp = await app.afterStartUp();
            await page.evaluate(() => {
                document.getElementById('combinedFeedbackText').style.height = '250px';
            });
            await app.resized();
            await page.evaluate(() => {
                document.getElementById('combinedFeedbackText').style.height = '300px';
            });
            await app.resized();
            await page.clock.runFor(600);
            await app.settled();
            assert.equal(app.saves().length, startUp);
            await page.evaluate(() => {
                document.getElementById('combinedFeedbackText').style.height = '360px';
            });
            await app.resized();
            await page.clock.runFor(600);
            await app.settled();
            assert.deepEqual(app.saves().slice(startUp).map((s) => s.body.combinedFeedbackTextHeight), [360]);
        } finally {
            await app.close();
        }
    });

    test('typing 10 into the session timeout stores and shows 300 and tells the server', async () => {
        const app = await openSettingsPage({ settings: { layoutMode: 'combined-horizontal' } });
        try {
            const { page } = app;
            await waitForPage(page, () => window.feedbackApp.webSocketManager.isReady());
            await page.fill('#sessionTimeoutSeconds', '10');
            await page.press('#sessionTimeoutSeconds', 'Tab');
            await app.settled();
            assert.equal(await page.inputValue('#sessionTimeoutSeconds'), '300');
            assert.equal(app.saves().at(-1).body.sessionTimeoutSeconds, 300);
            assert.deepEqual(await app.view.sent('update_timeout_settings'), [{ type: 'update_timeout_settings', settings: { enabled: false, seconds: 300 } }]);
        } finally {
            await app.close();
        }
    });

    test('an auto-submit time of 0 shows the error toast and restores the stored time', async () => {
        const app = await openSettingsPage({ settings: { autoSubmitTimeout: 45 } });
        try {
            const { page } = app;
            await waitForPage(page, () => document.getElementById('autoSubmitTimeout').value === '45');
            const startUp = await app.afterStartUp();
            await page.fill('#autoSubmitTimeout', '0');
            await page.press('#autoSubmitTimeout', 'Tab');
            await page.waitForSelector('.message-error');
            assert.equal(await page.textContent('.message-error'), '自動提交時間必須大於等於 1 秒');
            assert.equal(await page.inputValue('#autoSubmitTimeout'), '45');
            await app.settled();
            assert.equal(app.saves().length, startUp);
        } finally {
            await app.close();
        }
    });

    test('the layout radios, the privacy description and the reset', async () => {
        const app = await openSettingsPage({ settings: { promptSettings: { prompts: [{ id: 'p1' }] }, customAudios: [{ id: 'c1' }] } });
        try {
            const { page } = app;
            await page.click('#combinedVertical');
            await app.settled();
            // The page takes the new layout at once.
            assert.equal(await page.evaluate(() => document.body.classList.contains('layout-combined-vertical')), true);
            assert.equal(await page.evaluate(() => document.getElementById('combinedVertical').closest('.layout-option').classList.contains('selected')), true);
            assert.equal(await page.evaluate(() => document.getElementById('combinedHorizontal').closest('.layout-option').classList.contains('selected')), false);
            assert.equal(app.saves().at(-1).body.layoutMode, 'combined-vertical');

            // A new layout shows the feedback tab; back to the settings.
            await page.click('.tab-button[data-tab="settings"]');
            await page.selectOption('#userMessagePrivacyLevel', 'basic');
            const description = await page.evaluate(() => {
                const el = document.getElementById('userMessagePrivacyDescription');
                return [el.getAttribute('data-i18n'), el.textContent];
            });
            assert.deepEqual(description, ['sessionHistory.userMessages.privacyDescription.basic', allLocales()['zh-CN'].sessionHistory.userMessages.privacyDescription.basic]);

            const dialogs = [];
            page.on('dialog', (dialog) => {
                dialogs.push(dialog.message());
                dialog.accept();
            });
            await page.click('#resetSettingsBtn');
            await app.settled();
            assert.deepEqual(dialogs, ['確定要重置所有設定嗎？']);
            const last = app.saves().at(-1).body;
            assert.equal('promptSettings' in last, false);
            assert.deepEqual(last.customAudios, []);
            assert.equal(last.layoutMode, 'combined-horizontal');
            assert.equal(await page.isChecked('#combinedHorizontal'), true);
            assert.equal(await page.evaluate(() => document.body.className), 'layout-combined-horizontal');
        } finally {
            await app.close();
        }
    });
});
