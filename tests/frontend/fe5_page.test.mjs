// Auto-submit and the automatic commands on the real feedback page (the
// template with every script it loads, plus the auto-submit script) in
// headless Chromium, against the stand-in server of fe3_page_server.mjs.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startPageServer, CHROMIUM_ARGS, pausePageClock, clockControls } from './fe3_page_server.mjs';
import { watchBrowserLogs } from '../e2e/failure_log.mjs';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const skip = fs.existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`;

const SESSION = { session_id: 'sess-1', project_directory: '/home/dev/tovik-demo', summary: 'Work done.', feedback_completed: false };

const PROMPT = {
    id: 'prompt_1_1736150400000',
    name: 'Go on',
    content: 'Please go on with the next step.',
    createdAt: '2025-01-06T08:00:00.000Z',
    lastUsedAt: null,
    isAutoSubmit: true,
};

const AUTO_SETTINGS = {
    autoSubmitEnabled: true,
    autoSubmitTimeout: 2,
    autoSubmitPromptId: PROMPT.id,
    promptSettings: { prompts: [PROMPT], lastUsedPromptId: null, promptCounter: 1 },
};

const ACK = { type: 'notification', code: 'session.feedbackSubmitted', messageCode: 'session.feedbackSubmitted', severity: 'success', status: 'feedback_submitted' };

const reopen = (id) => ({
    type: 'session_updated',
    action: 'new_session_created',
    message: '反馈已提交，可以继续输入',
    session_info: { session_id: id, project_directory: SESSION.project_directory, summary: '✅ 反馈已提交。可以继续输入新的反馈。' },
});

let browser;

before(async () => {
    if (skip) return;
    const { chromium } = await import('playwright-core');
    browser = watchBrowserLogs(await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS }));
});

after(async () => {
    if (browser) await browser.close();
});

async function openPage(settings) {
    const server = await startPageServer({
        session: { ...SESSION },
        settings,
        addScripts: [{ src: 'js/modules/auto-submit.js', after: 'js/app.js' }],
    });
    const context = await browser.newContext();
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await pausePageClock(page);
    await page.goto(server.origin + '/');
    await page.waitForFunction(() => window.feedbackApp && window.feedbackApp.isInitialized, null, { timeout: 120000 });
    await page.waitForFunction(() => window.feedbackApp.currentSessionId === 'sess-1' && window.feedbackApp.webSocketManager.isReady());
    // The after-submit poll's rounds, counted as they start and end.
    await page.evaluate(() => {
        const app = window.feedbackApp;
        const poll = app._pollOnce.bind(app);
        window.__polls = { started: 0, done: 0 };
        app._pollOnce = async (timer) => {
            window.__polls.started += 1;
            try {
                return await poll(timer);
            } finally {
                window.__polls.done += 1;
            }
        };
    });
    const sent = (type) => server.state.messages.filter((m) => m.type === type);
    const controls = clockControls(page, server);
    // Also every poll round the page started has ended.
    const barrier = async () => {
        await page.waitForFunction(() => window.__polls.done === window.__polls.started);
        await controls.barrier();
    };
    const advance = async (ms) => {
        await page.clock.runFor(ms);
        await barrier();
    };
    const advanceUntil = (fn) => controls.advanceUntil(fn);
    const advanceUntilSent = controls.advanceUntilSent;
    const countdownShown = () => document.getElementById('countdownDisplay').style.display === 'flex';
    return {
        server, page, errors, sent, barrier, advance, advanceUntil, advanceUntilSent, countdownShown,
        async close() {
            await context.close();
            await server.close();
        },
    };
}

describe('auto-submit on the feedback page', { skip }, () => {
    test('answers with the prompt once per request, never to its own reopened session', async () => {
        const app = await openPage(AUTO_SETTINGS);
        try {
            await app.advanceUntil(app.countdownShown);
            assert.equal(await app.page.textContent('#countdownTimer'), '00:02');
            await app.advanceUntil(() => document.getElementById('countdownTimer').textContent === '00:01');
            await app.barrier();
            assert.equal(app.sent('submit_feedback').length, 0, 'not before the countdown ends');
            const first = await app.advanceUntilSent((m) => m.type === 'submit_feedback');
            assert.equal(first.feedback, PROMPT.content);
            assert.equal(await app.page.inputValue('#combinedFeedbackText'), PROMPT.content);

            // The server acknowledges, then desktop mode reopens the same session.
            app.server.broadcast(ACK);
            await app.advanceUntil(() => window.feedbackApp.uiManager.getFeedbackState() === 'feedback_submitted');
            app.server.broadcast(reopen('sess-1'));
            await app.advanceUntil(() => window.feedbackApp.uiManager.getFeedbackState() === 'waiting_for_feedback');
            // Twice the countdown and more, with the after-submit poll's rounds.
            await app.advance(3500);
            await app.advance(3500);
            assert.equal(app.sent('submit_feedback').length, 1, 'no answer to the reopened session');
            assert.equal(await app.page.evaluate(() => document.getElementById('countdownDisplay').style.display), 'none');

            // A real new request is answered again.
            app.server.state.session = { ...SESSION, session_id: 'sess-2' };
            app.server.broadcast(reopen('sess-2'));
            await app.advanceUntil(app.countdownShown);
            await app.advanceUntilSent(() => app.sent('submit_feedback').length === 2);
            assert.equal(app.sent('submit_feedback')[1].feedback, PROMPT.content);
            const used = await app.page.evaluate(() => window.feedbackApp.promptManager.getLastUsedPrompt());
            assert.equal(used.id, PROMPT.id);
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('typed text pauses the countdown and is never replaced', async () => {
        const app = await openPage({ ...AUTO_SETTINGS, autoSubmitTimeout: 3 });
        try {
            await app.advanceUntil(app.countdownShown);
            await app.page.type('#combinedFeedbackText', 'my own words');
            await app.page.waitForFunction(() => document.getElementById('countdownDisplay').classList.contains('paused'));
            assert.equal(await app.page.textContent('#countdownTimer'), '00:03');
            await app.advance(4000);
            assert.equal(app.sent('submit_feedback').length, 0);
            assert.equal(await app.page.inputValue('#combinedFeedbackText'), 'my own words');
            assert.equal(await app.page.textContent('#countdownTimer'), '00:03');

            // Resumed with the text still there, it holds at zero.
            await app.page.click('#countdownPauseBtn');
            await app.advance(4000);
            assert.equal(app.sent('submit_feedback').length, 0);
            assert.equal(await app.page.inputValue('#combinedFeedbackText'), 'my own words');
            assert.equal(await app.page.textContent('#countdownTimer'), '00:00');

            // The user sends the text: that answer goes out, and only it.
            await app.page.click('#submitBtn');
            const answer = await app.server.waitForMessage((m) => m.type === 'submit_feedback');
            assert.equal(answer.feedback, 'my own words');
            await app.advance(1500);
            assert.equal(app.sent('submit_feedback').length, 1);
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });
});

describe('automatic commands on the feedback page', { skip }, () => {
    test('the new-session command runs for new requests only; the after-submit command on the sending page', async () => {
        const app = await openPage({ commandOnNewSession: 'git status', commandOnFeedbackSubmit: 'git diff --stat' });
        try {
            // Past the start-up timers: nothing runs for the session the page opened on.
            await app.advance(2000);
            assert.equal(app.sent('run_command').length, 0, 'nothing at start-up');

            app.server.state.session = { ...SESSION, session_id: 'sess-2' };
            app.server.broadcast(reopen('sess-2'));
            const first = await app.server.waitForMessage((m) => m.type === 'run_command');
            assert.equal(first.command, 'git status');
            await app.advanceUntil(() => window.feedbackApp.currentSessionId === 'sess-2');

            // An acknowledgement of another page's answer runs nothing here.
            app.server.broadcast(ACK);
            await app.advanceUntil(() => window.feedbackApp.uiManager.getFeedbackState() === 'feedback_submitted');
            await app.advance(500);
            assert.equal(app.sent('run_command').length, 1);

            // This page's own answer: the after-submit command, once.
            app.server.broadcast(reopen('sess-2'));
            await app.advanceUntil(() => window.feedbackApp.uiManager.getFeedbackState() === 'waiting_for_feedback');
            await app.page.fill('#combinedFeedbackText', 'looks good');
            await app.page.click('#submitBtn');
            await app.server.waitForMessage((m) => m.type === 'submit_feedback');
            app.server.broadcast(ACK);
            await app.server.waitForMessage((m) => m.type === 'run_command' && m.command === 'git diff --stat');

            // The reopened session is no new request.
            app.server.broadcast(reopen('sess-2'));
            await app.advanceUntil(() => window.feedbackApp.uiManager.getFeedbackState() === 'waiting_for_feedback');
            await app.advance(1200);
            assert.deepEqual(app.sent('run_command').map((m) => m.command), ['git status', 'git diff --stat']);
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });
});
