// The whole feedback page (every script it loads) in headless Chromium,
// against the stand-in server of fe3_page_server.mjs: with no stored
// settings nothing writes the settings file while the page starts, not even
// the prompt, sound and auto-submit code; the user's first change does; and
// a submission is recorded in the history of the session the page shows.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startPageServer, CHROMIUM_ARGS, pausePageClock } from './fe3_page_server.mjs';
import { watchBrowserLogs } from '../e2e/failure_log.mjs';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const skip = fs.existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`;

const SESSION = { session_id: 'sess-4-history', project_directory: '/home/dev/projects/demo', summary: 'did things', feedback_completed: false };

let browser;

before(async () => {
    if (skip) return;
    const { chromium } = await import('playwright-core');
    browser = watchBrowserLogs(await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS }));
});

after(async () => {
    if (browser) await browser.close();
});

async function openApp(serverOptions = {}) {
    const server = await startPageServer({ session: { ...SESSION }, ...serverOptions });
    const context = await browser.newContext();
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    // The page's timers run on a clock the test moves.
    await pausePageClock(page);
    await page.goto(server.origin + '/');
    await page.waitForFunction(() => window.feedbackApp && window.feedbackApp.isInitialized, null, { timeout: 120000 });
    const saved = (p) => server.state.saved.filter((s) => s.path === p).map((s) => JSON.parse(s.body));
    // Every save of settings or history queued so far has been answered.
    const settled = () => page.evaluate(async () => {
        const app = window.feedbackApp;
        const chains = () => [app.settingsManager._saveChain, app.sessionManager.dataManager._saveChain];
        for (;;) {
            const before = chains();
            await Promise.all(before);
            if (chains().every((c, i) => c === before[i])) return;
        }
    });
    return {
        server, page, errors, saved, settled,
        async close() {
            await context.close();
            await server.close();
        },
    };
}

describe('settings and history on the whole page', { skip }, () => {
    test('no stored settings: the start-up writes nothing, the user\'s first change writes everything', async () => {
        const app = await openApp({ settings: {} });
        try {
            // Past the 500 ms auto-submit check and the 800 ms start-up sound.
            await app.page.clock.runFor(1500);
            await app.settled();
            assert.deepEqual(app.saved('/api/save-settings'), []);
            assert.deepEqual(app.saved('/api/save-session-history'), [], 'loading the page never writes the history');
            assert.equal(await app.page.evaluate(() => window.Brisel.app.sessionManager.getCurrentSession().session_id), SESSION.session_id);

            await app.page.click('.tab-button[data-tab="settings"]');
            await app.page.selectOption('#sessionHistoryRetentionHours', '168');
            await app.settled();
            const saves = app.saved('/api/save-settings');
            assert.ok(saves.length >= 1);
            assert.equal(saves.at(-1).sessionHistoryRetentionHours, 168);
            assert.equal(saves.at(-1).layoutMode, 'combined-horizontal');
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('a submission is recorded under the current session and written with it', async () => {
        const app = await openApp({ settings: { layoutMode: 'combined-horizontal' } });
        try {
            await app.page.waitForFunction(() => window.feedbackApp.webSocketManager.isReady());
            await app.page.fill('#combinedFeedbackText', 'hello there');
            await app.page.click('#submitBtn');
            await app.server.waitForMessage((m) => m && m.type === 'submit_feedback');
            await app.page.clock.runFor(1000);
            await app.settled();
            const snapshot = app.saved('/api/save-session-history').at(-1);
            assert.ok(snapshot, 'the history was written');
            assert.equal(snapshot.sessions[0].session_id, SESSION.session_id);
            assert.deepEqual(snapshot.sessions[0].user_messages.map((m) => [m.content, m.submission_method, m.type]), [['hello there', 'manual', 'feedback']]);
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });
});
