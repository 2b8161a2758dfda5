// The feedback page served by the real binary for an agent's request, in
// headless Chromium on a page clock the test moves: start-up, the
// summary's Markdown and its sanitising, the answer the agent gets and the
// states around it, a page opened on an answered request, and a request
// the server reopens.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { until } from '../lib/index.mjs';
import { skip, advanceUntil } from '../lib/page.mjs';
import { useBrowser, PNG, isAck, openApp, readySession, attachPng } from './feedback_page_lib.mjs';

useBrowser();

describe('feedback page in Chromium', { skip }, () => {
    test('starts, connects to /ws on its own host and waits for feedback', async () => {
        const app = await openApp();
        try {
            await readySession(app);
            assert.equal(app.wsUrls.length, 1);
            const url = new URL(app.wsUrls[0]);
            // With the page's key: the socket carries it like every request.
            const key = new URL(app.page.url()).searchParams.get('token');
            assert.match(key, /^[0-9a-f]{32}$/);
            assert.equal(url.pathname + url.search, `/ws?lang=zh-CN&token=${key}`);
            assert.equal(url.host, new URL(app.s.base).host);
            assert.equal(await app.state(), 'waiting_for_feedback');
            assert.deepEqual(await app.button(), { text: '提交', disabled: false, className: 'btn btn-primary' });
            await advanceUntil(app.page, () => document.title === 'MCP AI Tovik - tovik-demo');
            const compact = await app.page.evaluate(() => document.getElementById('connectionStatusMinimal').className);
            assert.equal(compact, 'connection-status-compact connected');
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('the summary is sanitised Markdown and keeps its form after the page timers and re-renders', async () => {
        const summary = [
            '# Title',
            '',
            '- one',
            '- two',
            '',
            '```',
            'let x = 1;',
            '```',
            '',
            '<script>window.__pwned = "script"</script>',
            '<img src="x" onerror="window.__pwned = \'img\'">',
            '<p data-x="1" onclick="window.__pwned = \'click\'">para</p>',
            '',
            '[bad](javascript:window.__pwned=1) [site](https://example.com) [here](#top)',
            '见https://example.com/a链接',
        ].join('\n');
        const app = await openApp({ summary });
        try {
            await readySession(app);
            // Past the page's start-up timers, which draw the summary again.
            await app.advance(2000);
            const probe = () => app.page.evaluate(() => {
                const el = document.getElementById('combinedSummaryContent');
                const links = Array.from(el.querySelectorAll('a')).map((a) => ({
                    text: a.textContent, href: a.getAttribute('href'), target: a.getAttribute('target'), rel: a.getAttribute('rel'),
                }));
                el.querySelectorAll('p').forEach((p) => p.click());
                return {
                    h1: el.querySelector('h1') && el.querySelector('h1').textContent,
                    items: el.querySelectorAll('ul > li').length,
                    code: el.querySelector('pre code') && el.querySelector('pre code').textContent,
                    scripts: el.querySelectorAll('script, img').length,
                    handlers: el.querySelectorAll('[onclick], [onerror], [data-x]').length,
                    links,
                    pwned: window.__pwned,
                    cjkSpacing: el.textContent.includes('见 https://example.com/a 链接'),
                };
            });
            const first = await probe();
            assert.equal(first.h1, 'Title');
            assert.equal(first.items, 2);
            assert.equal(first.code, 'let x = 1;\n');
            assert.equal(first.scripts, 0);
            assert.equal(first.handlers, 0);
            assert.equal(first.pwned, undefined);
            assert.equal(first.cjkSpacing, true);
            const byText = Object.fromEntries(first.links.map((l) => [l.text, l]));
            assert.equal(byText.bad.href, null);
            assert.deepEqual([byText.site.target, byText.site.rel], ['_blank', 'noopener noreferrer']);
            assert.deepEqual([byText.here.href, byText.here.target], ['#top', null]);

            // Handing back the screen's own text must not flatten the summary.
            await app.page.evaluate(() => {
                const el = document.getElementById('combinedSummaryContent');
                window.feedbackApp.uiManager.updateAISummaryContent(el.textContent);
            });
            const again = await probe();
            assert.equal(again.h1, 'Title');
            assert.equal(again.items, 2);
            assert.equal(again.pwned, undefined);
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('Ctrl+Enter sends exactly the answer the agent gets; the acknowledgement minimises; the next request restores', async () => {
        const app = await openApp({ sockets: true });
        try {
            await readySession(app);
            await app.page.fill('#combinedFeedbackText', '  looks good  ');
            await attachPng(app.page);
            await app.page.focus('#combinedFeedbackText');
            // The acknowledgement waits until the page has been seen processing.
            app.route.hold(isAck);
            await app.page.keyboard.press('Control+Enter');
            const sent = await app.waitSent('submit_feedback');

            assert.deepEqual(Object.keys(sent).sort(), ['auto_close', 'feedback', 'images', 'session_id', 'settings', 'submission_id', 'type']);
            assert.equal(sent.session_id, await app.sessionId());
            assert.equal(sent.feedback, 'looks good');
            assert.equal(sent.auto_close, true);
            assert.deepEqual(sent.settings, { enable_base64_detail: false, image_size_limit: 0 });
            assert.equal(sent.images.length, 1);
            const image = sent.images[0];
            assert.equal(image.name, 'shot.png');
            assert.equal(image.data, PNG.toString('base64'));
            assert.equal(image.size, PNG.length);
            assert.equal(Number.isInteger(image.size), true);
            assert.equal(image.mime_type, 'image/png');
            assert.equal(await app.page.inputValue('#combinedFeedbackText'), '  looks good  ');
            const result = await app.pending;
            assert.match(result.content[0].text, /^=== 用户反馈 ===\nlooks good\n/);
            assert.equal(result.content.filter((c) => c.type === 'image').length, 1);

            assert.equal(await app.state(), 'processing');
            assert.deepEqual(await app.button(), { text: '处理中...', disabled: true, className: 'btn btn-secondary' });

            // The reply to this page and the note to every page.
            await until(() => app.route.held().length === 2, 'the acknowledgements held');
            app.route.release();
            await app.waitState('feedback_submitted');
            assert.deepEqual(await app.button(), { text: '已提交', disabled: true, className: 'btn btn-success' });
            assert.equal(await app.page.isDisabled('#combinedFeedbackText'), true);
            await advanceUntil(app.page, () => window.__ipc.includes('minimize'));
            assert.ok((await app.toasts()).includes('反馈已成功提交'));

            // A second answer is refused while no request waits for it.
            await app.page.keyboard.press('Control+Enter');
            await app.view.barrier();
            assert.equal((await app.sentOf('submit_feedback')).length, 1);
            assert.ok((await app.toasts()).includes('反馈已提交，请等待下次 MCP 调用'));

            // The agent's next request replaces the answered one.
            app.next('## Next step', 'other');
            await app.waitState('waiting_for_feedback');
            // The first sync after loading counts as a new request as well.
            assert.deepEqual(await app.ipcLog(), ['restore', 'minimize', 'restore']);
            assert.equal(await app.page.inputValue('#combinedFeedbackText'), '');
            assert.equal(await app.page.evaluate(() => window.feedbackApp.imageHandler.getImages().length), 0);
            await advanceUntil(app.page, () => {
                const h2 = document.querySelector('#combinedSummaryContent h2');
                return h2 && h2.textContent === 'Next step' && document.title === 'MCP AI Tovik - other';
            });
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('after an answer the poll brings the page back when the server holds an open request again', async () => {
        const app = await openApp({ sockets: true });
        try {
            await readySession(app);
            await app.page.fill('#combinedFeedbackText', 'first');
            await app.page.click('#submitBtn');
            await app.waitSent('submit_feedback');
            await app.waitState('feedback_submitted');
            // No session message this time: only the after-submit poll notices the new request.
            app.route.hold((m) => m.type === 'session_updated');
            app.next('poll summary', 'y');
            const next = await until(async () => {
                const cur = JSON.parse((await app.s.get('/api/current-session')).text);
                return cur.feedback_completed === false && cur.session_id;
            }, 'the next request');
            await app.waitState('waiting_for_feedback');
            assert.equal(await app.page.evaluate(() => window.feedbackApp.currentSessionId), next);
            assert.deepEqual(await app.ipcLog(), ['restore', 'minimize', 'restore']);
            assert.equal(await app.page.evaluate(() => window.feedbackApp._standaloneResetTimer), null);
        } finally {
            await app.close();
        }
    });

    test('a page opened on a request answered elsewhere says so, stays open and sends nothing', async () => {
        const app = await openApp({
            beforeOpen: async (s, pending) => {
                await s.submit({ feedback: 'answered elsewhere' });
                await pending;
            },
        });
        try {
            await app.waitSent('get_status');
            await app.waitState('request_ended');
            await app.advance(2000);
            assert.equal(await app.state(), 'request_ended');
            assert.deepEqual(await app.button(), { text: '提交', disabled: false, className: 'btn btn-primary' });
            assert.equal(await app.page.getAttribute('#answerNotice', 'data-i18n'), 'feedback.notice.answeredElsewhere');
            await app.page.evaluate(() => window.feedbackApp.submitFeedback());
            await app.view.barrier();
            assert.equal((await app.sentOf('submit_feedback')).length, 0);
            assert.deepEqual(await app.ipcLog(), []);

            app.next('new', 'q');
            await app.waitState('waiting_for_feedback');
            assert.deepEqual(await app.ipcLog(), ['restore']);
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('the server reopening the answered request (same id) opens the form but does not bring the window back', async () => {
        const app = await openApp({ sockets: true });
        try {
            const id = await readySession(app);
            await app.page.fill('#combinedFeedbackText', 'answer');
            await app.page.click('#submitBtn');
            await app.waitSent('submit_feedback');
            await app.waitState('feedback_submitted');
            // Times, in the page, of the message's arrival and of the form opening again.
            await app.page.evaluate(() => {
                const appObj = window.feedbackApp;
                const handle = appObj.handleWebSocketMessage.bind(appObj);
                appObj.handleWebSocketMessage = (m) => {
                    if (m.action === 'new_session_created') window.__arrived = performance.now();
                    handle(m);
                };
                const ui = appObj.uiManager;
                const set = ui.setFeedbackState.bind(ui);
                ui.setFeedbackState = (state, sid) => {
                    if (state === 'waiting_for_feedback' && window.__opened === undefined) window.__opened = performance.now();
                    set(state, sid);
                };
            });
            // What a desktop-mode server does when no agent took the answer
            // (the server under test, with its agent waiting, never does): the
            // message on the page's socket, and the request open again in what
            // the page asks of the server.
            await app.page.route('**/api/current-session*', async (request) => {
                const response = await request.fetch();
                const json = await response.json();
                if (json.session_id === id) json.feedback_completed = false;
                await request.fulfill({ response, json });
            });
            app.route.toPage({
                action: 'new_session_created',
                message: '反馈已提交，可以继续输入',
                session_info: { project_directory: app.dir, session_id: id, summary: '✅ 反馈已提交。可以继续输入新的反馈。' },
                type: 'session_updated',
            });
            await app.waitState('waiting_for_feedback');
            const delay = await app.page.evaluate(() => window.__opened - window.__arrived);
            assert.ok(delay >= 500, `the form opens 500 ms later, not after ${delay} ms`);
            await app.advance(1000);
            assert.deepEqual(await app.ipcLog(), ['restore', 'minimize']);
            assert.equal(await app.page.inputValue('#combinedFeedbackText'), '');
        } finally {
            await app.close();
        }
    });
});
