// The feedback page's controls and scripts, in headless Chromium on a page
// clock the test moves: the copy button, the focus shortcut and the
// auto-close switch, the page without the viewer bridge, the waiting page
// loading the same scripts, and the auto-submit script plugged in early,
// late or not at all.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startTestWeb } from '../lib/index.mjs';
import { skip, openPage } from '../lib/page.mjs';
import { useBrowser, openApp, readySession } from './feedback_page_lib.mjs';

const browser = useBrowser();

describe('feedback page scripts in Chromium', { skip }, () => {
    test('copy button, focus shortcut and the auto-close switch', async () => {
        const app = await openApp();
        try {
            await readySession(app);
            await app.page.click('#copyUserFeedback');
            assert.ok((await app.toasts()).includes('没有可复制的内容'));
            await app.page.click('.tab-button[data-tab="settings"]');
            await app.page.keyboard.press('Control+i');
            assert.equal(await app.page.evaluate(() => document.activeElement.id), 'combinedFeedbackText');
            assert.equal(await app.page.evaluate(() => window.feedbackApp.uiManager.getCurrentTab()), 'combined');

            await app.page.evaluate(() => {
                document.getElementById('autoCloseToggle').checked = false;
            });
            await app.page.fill('#combinedFeedbackText', 'no minimise');
            await app.page.click('#submitBtn');
            const sent = await app.waitSent('submit_feedback');
            assert.equal(sent.auto_close, false);
            await app.waitState('feedback_submitted');
            // Past the minimising delay (500 ms).
            await app.advance(2000);
            assert.deepEqual(await app.ipcLog(), ['restore'], 'only the first sync, no minimise');
        } finally {
            await app.close();
        }
    });

    test('without the viewer bridge the page still answers and nothing throws', async () => {
        const app = await openApp({ ipc: false });
        try {
            await readySession(app);
            await app.page.fill('#combinedFeedbackText', 'browser');
            await app.page.keyboard.press('Control+Enter');
            await app.waitSent('submit_feedback');
            await app.waitState('feedback_submitted');
            // Past the minimising delay, with no bridge to call.
            await app.advance(2000);
            assert.equal((await app.pending).content[0].text, '=== 用户反馈 ===\nbrowser');
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('the waiting page loads the same scripts without a controller and without an error', async () => {
        const t = await startTestWeb();
        try {
            const sockets = [];
            const view = await openPage(browser(), t.base, {
                waitReady: false,
                setup: async (_, page) => {
                    page.on('websocket', (ws) => sockets.push(ws.url()));
                    await page.clock.pauseAt(Date.now() + 1000);
                },
            });
            const { page } = view;
            await page.waitForFunction(() => document.readyState === 'complete');
            // Past every start-up timer of the scripts.
            await page.clock.runFor(10000);
            await view.idle();
            assert.deepEqual(view.errors, []);
            assert.equal(await page.evaluate(() => typeof window.Brisel.FeedbackApp), 'function');
            assert.equal(await page.evaluate(() => window.feedbackApp), undefined);
            assert.deepEqual(sockets, []);
            await view.close();
        } finally {
            await t.close();
        }
    });

    for (const late of [true, false]) {
        const where = late ? 'after' : 'before';
        test(`the auto-submit script plugs in when loaded ${where} the controller`, async () => {
            // The page loads it before the controller; loaded late, it runs right after the controller's script.
            const app = await openApp({ autoSubmitAfterApp: late });
            try {
                await readySession(app);
                const wiring = await app.page.evaluate(() => ({
                    manager: window.feedbackApp.autoSubmitManager instanceof window.Brisel.AutoSubmitManager,
                    placeholder: !!window.feedbackApp.checkAndStartAutoSubmit.isPlaceholder,
                }));
                assert.deepEqual(wiring, { manager: true, placeholder: false });

                // A command's one reply ends the command in the panel.
                await app.page.evaluate(() => {
                    const out = document.createElement('pre');
                    out.id = 'commandOutput';
                    document.body.appendChild(out);
                    window.feedbackApp.handleWebSocketMessage({
                        type: 'command_output', command: 'ls', stdout: 'a.txt\n', stderr: 'warn', exit_code: 3, completed: true,
                    });
                });
                const output = await app.page.textContent('#commandOutput');
                assert.match(output, /a\.txt/);
                assert.match(output, /\[stderr\] warn/);
                assert.match(output, /退出碼: 3/);

                // Sending an answer stops a running countdown.
                await app.page.evaluate(() => window.feedbackApp.autoSubmitManager.start(30, 'prompt-x'));
                assert.equal(await app.page.evaluate(() => window.feedbackApp.autoSubmitManager.isEnabled), true);
                await app.page.fill('#combinedFeedbackText', 'by hand');
                await app.page.click('#submitBtn');
                await app.waitSent('submit_feedback');
                assert.equal(await app.page.evaluate(() => window.feedbackApp.autoSubmitManager.isEnabled), false);
                assert.deepEqual(app.errors, []);
            } finally {
                await app.close();
            }
        });
    }

    test('without the auto-submit script its operations do nothing and command replies do not throw', async () => {
        const app = await openApp({ blockScripts: ['auto-submit.js'] });
        try {
            await readySession(app);
            const result = await app.page.evaluate(() => {
                const appObj = window.feedbackApp;
                appObj.handleWebSocketMessage({ type: 'command_output', stdout: 'x', exit_code: 0, completed: true });
                appObj.handleWebSocketMessage({ type: 'command_error', error: 'bad' });
                appObj.checkAndStartAutoSubmit();
                return {
                    manager: appObj.autoSubmitManager,
                    placeholder: !!appObj.checkAndStartAutoSubmit.isPlaceholder,
                };
            });
            assert.deepEqual(result, { manager: null, placeholder: true });
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });
});
