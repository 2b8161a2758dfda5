// The session history on the feedback page the real binary serves, in
// headless Chromium: a submission recorded, a failed load, the export,
// clearing and the details dialog.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { allLocales } from '../lib/fake_window.mjs';
import { skip, openRequest, waitForPage, readProfile, writeProfile, savesSettled, useBrowser } from '../lib/page.mjs';

const SAVE = '/api/save-session-history';
const now = () => Math.floor(Date.now() / 1000);

const browser = useBrowser();

/**
 * The feedback page on a request of the real server, the page clock
 * paused. `history` is the stored history's sessions (`failHistory` a
 * status its load fails with instead, something the server itself never
 * answers). Every request of the page is recorded with its parsed body.
 */
async function openHistoryPage({ settings = { a: 1 }, history, failHistory } = {}) {
    const requests = [];
    const r = await openRequest(browser(), {
        settings,
        clock: 'paused',
        beforeOpen: (s) => {
            if (history) writeProfile(s.box, 'session_history.json', { lastCleanup: 0, savedAt: Date.now(), sessions: history, version: '1.0' });
        },
        open: {
            acceptDownloads: true,
            setup: async (_, page) => {
                page.on('request', (request) => {
                    const url = new URL(request.url());
                    const body = request.method() === 'POST' ? JSON.parse(request.postData() || 'null') : undefined;
                    requests.push({ method: request.method(), path: url.pathname, body });
                });
                if (failHistory) await page.route('**/api/load-session-history*', (route) => route.fulfill({ status: failHistory, body: 'boom' }));
            },
        },
    });
    const { page } = r;
    await waitForPage(page, () => window.feedbackApp && window.feedbackApp.isInitialized && window.feedbackApp.sessionManager);
    await page.evaluate(() => window.feedbackApp.sessionManager.dataManager.ready);
    await page.click('.tab-button[data-tab="settings"]');
    const saves = (p = SAVE) => requests.filter((q) => q.method === 'POST' && q.path === p);
    const settled = () => savesSettled(page);
    return { ...r, errors: r.view.errors, saves, settled };
}

describe('page session history in Chromium', { skip }, () => {
    const record = (id, extra = {}) => ({ session_id: id, status: 'completed', created_at: now() - 600, completed_at: now() - 60, saved_at: now() - 60, summary: 'S ' + id, ...extra });

    test('a submission is recorded under the current request and written with it', async () => {
        const app = await openHistoryPage({ settings: { layoutMode: 'combined-horizontal' } });
        try {
            const { page } = app;
            await page.click('.tab-button[data-tab="combined"]');
            await waitForPage(page, () => window.feedbackApp.webSocketManager.isReady());
            await page.fill('#combinedFeedbackText', 'hello there');
            await page.click('#submitBtn');
            await waitForPage(page, () => window.__wsSent.some((m) => m.type === 'submit_feedback'));
            await page.clock.runFor(1000);
            await app.settled();
            const snapshot = app.saves().at(-1)?.body;
            assert.ok(snapshot, 'the history was written');
            assert.equal(snapshot.sessions[0].session_id, await app.sessionId());
            assert.deepEqual(snapshot.sessions[0].user_messages.map((m) => [m.content, m.submission_method, m.type]), [['hello there', 'manual', 'feedback']]);
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('a failing history load never writes the file, also not after a while', async () => {
        const app = await openHistoryPage({ failHistory: 500 });
        try {
            // An hour of page time: no timer of the page writes it either.
            await app.page.clock.runFor(3600 * 1000);
            await app.settled();
            assert.equal(app.saves().length, 0);
            assert.equal(readProfile(app.s.box, 'session_history.json'), undefined);
        } finally {
            await app.close();
        }
    });

    test('the export button offers the history as session-history-DATE.json', async () => {
        const app = await openHistoryPage({ history: [record('abcdef123456', { user_messages: [{ timestamp: now(), content: 'hello', type: 'feedback' }] }), record('second')] });
        try {
            const { page } = app;
            const [download] = await Promise.all([page.waitForEvent('download'), page.click('#exportSessionHistoryBtn')]);
            const date = new Date(await page.evaluate(() => Date.now())).toISOString().slice(0, 10);
            assert.equal(download.suggestedFilename(), `session-history-${date}.json`);
            const text = fs.readFileSync(await download.path(), 'utf8');
            const data = JSON.parse(text);
            assert.equal(data.sessionCount, 2);
            assert.deepEqual(data.sessions.map((s) => s.session_id), ['abcdef123456', 'second']);
            assert.equal(data.sessions[0].user_message_count, 1);
            assert.equal(data.sessions[0].ai_summary, 'S abcdef123456');
            const toasts = await page.evaluate(() => Array.from(document.querySelectorAll('.message-success')).map((el) => el.textContent));
            assert.ok(toasts.includes(`会话历史已导出: session-history-${date}.json`), JSON.stringify(toasts));

            const [single] = await Promise.all([page.waitForEvent('download'), page.evaluate(() => Brisel.SessionManager.exportSingleSession('abcdef123456'))]);
            assert.equal(single.suggestedFilename(), `session-abcdef12-${date}.json`);
        } finally {
            await app.close();
        }
    });

    test('clearing messages and history asks first and writes the cleared lists', async () => {
        const app = await openHistoryPage({ history: [record('one', { user_messages: [{ timestamp: 1, content: 'x' }] })] });
        try {
            const { page } = app;
            const dialogs = [];
            page.on('dialog', (dialog) => {
                dialogs.push([dialog.type(), dialog.message()]);
                dialog.accept();
            });
            await page.click('#clearUserMessagesBtn');
            await app.settled();
            let last = app.saves().at(-1).body;
            assert.deepEqual(last.sessions.map((s) => s.user_messages), [[]]);
            await page.click('#clearSessionHistoryBtn');
            await app.settled();
            last = app.saves().at(-1).body;
            assert.deepEqual(last.sessions, []);
            assert.deepEqual(readProfile(app.s.box, 'session_history.json').sessions, []);
            const zh = allLocales()['zh-CN'].sessionHistory;
            assert.deepEqual(dialogs, [
                ['confirm', zh.userMessages.confirmClearAll],
                ['alert', zh.userMessages.clearSuccess],
                ['confirm', zh.management.confirmClear],
            ]);
        } finally {
            await app.close();
        }
    });

    test('the details dialog shows record values as text and the summary as sanitised Markdown', async () => {
        const evil = record('x<img src=x onerror=window.__pwned=1>', {
            project_directory: '<b>dir</b>',
            summary: '# Title\n\n<script>window.__pwned=2</script>\n\n[link](https://example.com)',
            user_messages: [{ timestamp: now(), content: '<i>typed</i>'.repeat(20), submission_method: 'auto' }],
        });
        const app = await openHistoryPage({ history: [evil] });
        try {
            const { page } = app;
            await page.evaluate((id) => Brisel.SessionManager.viewSessionDetails(id), evil.session_id);
            await page.waitForSelector('#sessionDetailsModal');
            const seen = await page.evaluate(() => {
                const modal = document.getElementById('sessionDetailsModal');
                return {
                    pwned: window.__pwned || null,
                    imgs: modal.querySelectorAll('img').length,
                    scripts: modal.querySelectorAll('script').length,
                    h1: modal.querySelector('.detail-summary h1') && modal.querySelector('.detail-summary h1').textContent,
                    link: modal.querySelector('.detail-summary a').getAttribute('target'),
                    text: modal.textContent,
                    message: modal.querySelector('.user-message-content').textContent,
                };
            });
            assert.equal(seen.pwned, null);
            assert.equal(seen.imgs, 0);
            assert.equal(seen.scripts, 0);
            assert.equal(seen.h1, 'Title');
            assert.equal(seen.link, '_blank');
            assert.ok(seen.text.includes('<b>dir</b>'));
            assert.equal(seen.message, '<i>typed</i>'.repeat(20).slice(0, 100) + '...');
            await page.keyboard.press('Escape');
            assert.equal(await page.$('#sessionDetailsModal'), null);
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });
});
