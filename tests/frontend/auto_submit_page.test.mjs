// Auto-submit's countdown and the automatic commands on the feedback page
// the real binary shows for an agent's request, in headless Chromium on a
// page clock the test moves.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { until } from '../lib/index.mjs';
import { skip, openRequest, routeSockets, advanceUntil, waitForPage, useBrowser } from '../lib/page.mjs';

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

const browser = useBrowser();

/**
 * The page on a request of the real server with `settings` stored; the
 * test stands between its socket and the server. `reopen()` offers the
 * answered request again as a desktop-mode server does when no agent took
 * the answer (the server under test, with its agent waiting, never does):
 * the message on the page's socket, and the request open from then on in
 * what the page asks of the server.
 */
async function openPage(settings) {
    let route;
    let reopened = null;
    const r = await openRequest(browser(), {
        settings,
        clock: 'paused',
        open: {
            setup: async (_, page) => {
                route = await routeSockets(page);
                await page.route('**/api/current-session*', async (request) => {
                    // Always the whole reply: the one rewritten here is not the server's, whose tag it would keep.
                    const headers = { ...request.request().headers() };
                    delete headers['if-none-match'];
                    const response = await request.fetch({ headers });
                    const json = await response.json();
                    if (reopened && json.session_id === reopened) json.feedback_completed = false;
                    await request.fulfill({ response, json });
                });
            },
        },
    });
    const { page, view } = r;
    const id = await r.sessionId();
    await waitForPage(page, (want) => window.feedbackApp && window.feedbackApp.isInitialized && window.feedbackApp.currentSessionId === want
        && window.feedbackApp.webSocketManager.isReady(), id);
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
    // Every poll round the page started has ended, and what the server sent has arrived.
    const barrier = async () => {
        await page.waitForFunction(() => window.__polls.done === window.__polls.started);
        await view.barrier();
    };
    const advance = async (ms) => {
        await page.clock.runFor(ms);
        await barrier();
    };
    // Moves the page clock on until the page has sent `count` messages of `type`; returns the last.
    const advanceUntilSent = async (type, count = 1) => {
        await advanceUntil(page, ([t, n]) => window.__wsSent.filter((m) => m.type === t).length >= n, [type, count], { step: 250 });
        return (await view.sent(type))[count - 1];
    };
    // The first message the page has sent that passes `test` (waiting for it).
    const waitSent = (test) => until(async () => (await view.sent()).find(test), 'a page message');
    const countdownShown = () => document.getElementById('countdownDisplay').style.display === 'flex';
    const stateIs = (s) => advanceUntil(page, (want) => window.feedbackApp.uiManager.getFeedbackState() === want, s);
    const reopen = (sid) => {
        reopened = sid;
        route.toPage({
            type: 'session_updated',
            action: 'new_session_created',
            message: '反馈已提交，可以继续输入',
            session_info: { session_id: sid, project_directory: r.dir, summary: '✅ 反馈已提交。可以继续输入新的反馈。' },
        });
    };
    return {
        ...r, id, route, reopen, errors: view.errors, sent: (type) => view.sent(type), barrier, advance, advanceUntilSent, waitSent, countdownShown, stateIs,
    };
}

describe('auto-submit on the feedback page', { skip }, () => {
    test('answers with the prompt once per request, never to its own reopened session', async () => {
        const app = await openPage(AUTO_SETTINGS);
        try {
            await advanceUntil(app.page, app.countdownShown);
            assert.equal(await app.page.textContent('#countdownTimer'), '00:02');
            await advanceUntil(app.page, () => document.getElementById('countdownTimer').textContent === '00:01');
            await app.barrier();
            assert.equal((await app.sent('submit_feedback')).length, 0, 'not before the countdown ends');
            const first = await app.advanceUntilSent('submit_feedback');
            assert.equal(first.feedback, PROMPT.content);
            assert.equal(await app.page.inputValue('#combinedFeedbackText'), PROMPT.content);
            assert.equal((await app.pending).content[0].text, '=== 用户反馈 ===\n' + PROMPT.content);

            // The server acknowledges, then a desktop-mode server reopens the same request.
            await app.stateIs('feedback_submitted');
            app.reopen(app.id);
            await app.stateIs('waiting_for_feedback');
            // Twice the countdown and more, with the after-submit poll's rounds.
            await app.advance(3500);
            await app.advance(3500);
            assert.equal((await app.sent('submit_feedback')).length, 1, 'no answer to the reopened request');
            assert.equal(await app.page.evaluate(() => document.getElementById('countdownDisplay').style.display), 'none');

            // A real new request is answered again.
            // Its message comes before the page clock moves on: the
            // after-submit poll may not notice it first (then the page
            // takes the request without starting the countdown).
            const second = app.next('the next request');
            const next = await until(async () => {
                const id = await app.sessionId();
                return id !== app.id && id;
            }, 'the next request');
            await waitForPage(app.page, (want) => window.feedbackApp.currentSessionId === want, next);
            await advanceUntil(app.page, app.countdownShown);
            const again = await app.advanceUntilSent('submit_feedback', 2);
            assert.equal(again.feedback, PROMPT.content);
            assert.equal((await second).content[0].text, '=== 用户反馈 ===\n' + PROMPT.content);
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
            await advanceUntil(app.page, app.countdownShown);
            await app.page.type('#combinedFeedbackText', 'my own words');
            await app.page.waitForFunction(() => document.getElementById('countdownDisplay').classList.contains('paused'));
            assert.equal(await app.page.textContent('#countdownTimer'), '00:03');
            await app.advance(4000);
            assert.equal((await app.sent('submit_feedback')).length, 0);
            assert.equal(await app.page.inputValue('#combinedFeedbackText'), 'my own words');
            assert.equal(await app.page.textContent('#countdownTimer'), '00:03');

            // Resumed with the text still there, it holds at zero.
            await app.page.click('#countdownPauseBtn');
            await app.advance(4000);
            assert.equal((await app.sent('submit_feedback')).length, 0);
            assert.equal(await app.page.inputValue('#combinedFeedbackText'), 'my own words');
            assert.equal(await app.page.textContent('#countdownTimer'), '00:00');

            // The user sends the text: that answer goes out, and only it.
            await app.page.click('#submitBtn');
            const answer = await app.waitSent((m) => m.type === 'submit_feedback');
            assert.equal(answer.feedback, 'my own words');
            assert.equal((await app.pending).content[0].text, '=== 用户反馈 ===\nmy own words');
            await app.advance(1500);
            assert.equal((await app.sent('submit_feedback')).length, 1);
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('a new request the after-submit poll notices first gets its countdown and its answer', async () => {
        const app = await openPage(AUTO_SETTINGS);
        try {
            await advanceUntil(app.page, app.countdownShown);
            await app.advanceUntilSent('submit_feedback');
            await app.stateIs('feedback_submitted');
            // The next request's session message is held back: only the poll can tell the page.
            app.route.hold((m) => m.type === 'session_updated');
            const second = app.next('the next request');
            const next = await until(async () => {
                const id = await app.sessionId();
                return id !== app.id && id;
            }, 'the next request');
            await advanceUntil(app.page, (want) => window.feedbackApp.currentSessionId === want, next);
            // The server's message was kept from the page (it may reach the
            // route after the poll's reply reached the page).
            await until(() => app.route.held().some((m) => m.type === 'session_updated'), 'the session message to be held back');
            await advanceUntil(app.page, app.countdownShown);
            const again = await app.advanceUntilSent('submit_feedback', 2);
            assert.equal(again.feedback, PROMPT.content);
            assert.equal((await second).content[0].text, '=== 用户反馈 ===\n' + PROMPT.content);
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
            // Past the start-up timers: nothing runs for the request the page opened on.
            await app.advance(2000);
            assert.equal((await app.sent('run_command')).length, 0, 'nothing at start-up');

            app.next('the second request');
            const first = await app.waitSent((m) => m.type === 'run_command');
            assert.equal(first.command, 'git status');
            const id = await app.sessionId();
            await advanceUntil(app.page, (want) => window.feedbackApp.currentSessionId === want, id);

            // An acknowledgement of another page's answer runs nothing here.
            await app.s.submit({ feedback: 'answered elsewhere' });
            await app.stateIs('request_ended');
            await app.advance(500);
            assert.equal((await app.sent('run_command')).length, 1);

            // This page's own answer, taken by the agent's next call: the after-submit command, once.
            const third = app.next('the third request');
            await until(async () => (await app.sent('run_command')).length === 2, 'the new-session command for the third request');
            const id3 = await app.sessionId();
            await advanceUntil(app.page, (want) => window.feedbackApp.currentSessionId === want && window.feedbackApp.uiManager.getFeedbackState() === 'waiting_for_feedback', id3);
            assert.notEqual(id3, id);
            await app.page.fill('#combinedFeedbackText', 'looks good');
            await app.page.click('#submitBtn');
            await app.waitSent((m) => m.type === 'submit_feedback');
            await app.waitSent((m) => m.type === 'run_command' && m.command === 'git diff --stat');
            assert.match((await third).content[0].text, /^=== 用户反馈 ===\nlooks good/);

            // The reopened request is no new request.
            app.reopen(id3);
            await app.stateIs('waiting_for_feedback');
            await app.advance(1200);
            assert.deepEqual((await app.sent('run_command')).map((m) => m.command), ['git status', 'git status', 'git diff --stat']);
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });
});
