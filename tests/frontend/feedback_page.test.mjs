// The feedback page served by the real binary for an agent's request, in
// headless Chromium on a page clock the test moves: start-up, the
// summary's Markdown and its sanitising, the answer the agent gets, the
// feedback states, the window bridge, the socket's reconnecting, and the
// auto-submit script's plugging in. Where a test needs what the server
// does not do on its own (an acknowledgement held back, a socket closed
// by the server, a reopened session), it stands between the page's socket
// and the server.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { until, startTestWeb } from '../lib/index.mjs';
import { skip, launchBrowser, openPage, openRequest, routeSockets, advanceUntil, waitForPage } from '../lib/page.mjs';

// A 1x1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

const SUMMARY = '# Done\n\n- built the parser\n- wrote tests';

// The server's acknowledgement of an answer.
const isAck = (m) => m.type === 'notification';

let browser;

before(async () => {
    if (!skip) browser = await launchBrowser();
});

after(async () => {
    if (browser) await browser.close();
});

/**
 * Opens the page on a request of the real server, the page clock paused;
 * the viewer bridge `window.ipc` records its messages. With `sockets` the
 * test stands between the page's socket and the server (`app.route`);
 * with `silent` as well, the server's frames are held from the first.
 */
async function openApp({ summary = SUMMARY, ipc = true, sockets = false, silent = false, blockScripts = [], autoSubmitAfterApp = false, beforeOpen, settings } = {}) {
    let route = null;
    const wsUrls = [];
    const r = await openRequest(browser, {
        summary,
        settings,
        clock: 'paused',
        beforeOpen,
        open: {
            setup: async (_, page) => {
                page.on('websocket', (ws) => wsUrls.push(ws.url()));
                for (const name of blockScripts) {
                    await page.route(`**/static/js/modules/${name}*`, (req) => req.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));
                }
                if (autoSubmitAfterApp) {
                    // The server's auto-submit script runs right after the controller's script instead of before it.
                    await page.route('**/static/js/modules/auto-submit.js*', (req) => req.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));
                    await page.route('**/static/js/app.js*', async (req) => {
                        const controller = await req.fetch();
                        const plugin = await req.fetch({ url: new URL('/static/js/modules/auto-submit.js', req.request().url()).href });
                        await req.fulfill({ response: controller, body: (await controller.text()) + '\n;\n' + (await plugin.text()) });
                    });
                }
                if (ipc) {
                    await page.addInitScript(() => {
                        window.__ipc = [];
                        window.ipc = { postMessage: (m) => window.__ipc.push(m) };
                    });
                }
                if (sockets || silent) route = await routeSockets(page);
                if (silent) route.hold();
            },
        },
    });
    const { page, view } = r;
    await waitForPage(page, () => window.feedbackApp && window.feedbackApp.isInitialized);
    const advance = async (ms) => {
        await page.clock.runFor(ms);
        await view.barrier();
    };
    const waitState = (s) => advanceUntil(page, (want) => window.feedbackApp.uiManager.getFeedbackState() === want, s);
    const sentOf = (type) => view.sent(type);
    // The first message of `type` the page has sent (waiting for it).
    const waitSent = async (type) => {
        await waitForPage(page, (t) => window.__wsSent.some((m) => m.type === t), type);
        return (await sentOf(type))[0];
    };
    return {
        ...r,
        route,
        wsUrls,
        errors: view.errors,
        advance,
        waitState,
        sentOf,
        waitSent,
        state: () => page.evaluate(() => window.feedbackApp.uiManager.getFeedbackState()),
        toasts: () => page.evaluate(() => Array.from(document.querySelectorAll('.message')).map((el) => el.textContent)),
        ipcLog: () => page.evaluate(() => window.__ipc.slice()),
        button: () => page.evaluate(() => {
            const b = document.getElementById('submitBtn');
            return { text: b.textContent, disabled: b.disabled, className: b.className };
        }),
    };
}

// The page has asked for the status and holds the server's request on a ready socket.
async function readySession(app) {
    await app.waitSent('get_status');
    const id = await app.sessionId();
    await advanceUntil(app.page, (want) => window.feedbackApp.currentSessionId === want && window.feedbackApp.webSocketManager.isReady(), id);
    return id;
}

async function attachPng(page, name = 'shot.png') {
    await page.setInputFiles('#combinedImageInput', { name, mimeType: 'image/png', buffer: PNG });
    await page.waitForFunction((n) => window.feedbackApp.imageHandler.getImages().some((i) => i.name === n), name);
}

describe('feedback page in Chromium', { skip }, () => {
    test('starts, connects to /ws on its own host and waits for feedback', async () => {
        const app = await openApp();
        try {
            await readySession(app);
            assert.equal(app.wsUrls.length, 1);
            const url = new URL(app.wsUrls[0]);
            assert.equal(url.pathname + url.search, '/ws?lang=zh-CN');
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

            assert.deepEqual(Object.keys(sent).sort(), ['auto_close', 'feedback', 'images', 'settings', 'type']);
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

            await until(() => app.route.held().length === 1, 'the acknowledgement held');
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

    test('a page opened on an answered request starts submitted and sends nothing', async () => {
        const app = await openApp({
            beforeOpen: async (s, pending) => {
                await s.submit({ feedback: 'answered elsewhere' });
                await pending;
            },
        });
        try {
            await app.waitSent('get_status');
            await app.waitState('feedback_submitted');
            await app.advance(2000);
            assert.equal(await app.state(), 'feedback_submitted');
            assert.deepEqual(await app.button(), { text: '已提交', disabled: true, className: 'btn btn-success' });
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

    test('states: a send failure and a lost connection go back to waiting; acknowledgement codes', async () => {
        const app = await openApp({ sockets: true });
        try {
            await readySession(app);
            await app.page.fill('#combinedFeedbackText', 'keep me');
            await app.page.evaluate(() => {
                const ws = window.feedbackApp.webSocketManager;
                ws.__send = ws.send;
                ws.send = () => false;
                window.feedbackApp.submitFeedback();
                ws.send = ws.__send;
            });
            assert.equal(await app.state(), 'waiting_for_feedback');
            assert.equal(await app.page.inputValue('#combinedFeedbackText'), 'keep me');
            assert.ok((await app.toasts()).includes('发送失败，请重试'));

            app.route.hold(isAck);
            await app.page.click('#submitBtn');
            await app.waitSent('submit_feedback');
            assert.equal(await app.state(), 'processing');
            app.route.discard();
            app.route.close(1006);
            await app.waitState('waiting_for_feedback');
            assert.equal((await app.sentOf('submit_feedback')).length, 1, 'nothing is resent');

            const afterCode = async (code) => {
                await app.page.evaluate((c) => window.feedbackApp.handleWebSocketMessage({ type: 'notification', code: c }), code);
                return app.state();
            };
            assert.equal(await afterCode('201'), 'waiting_for_feedback');
            assert.equal(await afterCode('session.timeout'), 'waiting_for_feedback');
            assert.equal(await afterCode(201), 'feedback_submitted');
        } finally {
            await app.close();
        }
    });

    test('an answer written before the socket is ready is held and sent on the next open', async () => {
        const app = await openApp({ silent: true });
        try {
            // Not greeted: the page's first socket hears nothing from the server.
            await app.waitSent('get_status');
            assert.equal(await app.page.evaluate(() => window.feedbackApp.webSocketManager.isReady()), false);
            await app.page.fill('#combinedFeedbackText', 'held');
            await app.page.click('#submitBtn');
            assert.ok((await app.toasts()).some((t) => t.startsWith('WebSocket 连接中')));
            assert.equal((await app.sentOf('submit_feedback')).length, 0);
            app.route.discard();
            app.route.close(1006);
            // The reconnect back-off and the short delay before sending run on the page clock.
            await advanceUntil(app.page, () => window.__wsSent.some((m) => m.type === 'submit_feedback'), undefined, { step: 250 });
            assert.equal((await app.sentOf('submit_feedback'))[0].feedback, 'held');
            assert.equal((await app.pending).content[0].text, '=== 用户反馈 ===\nheld');
        } finally {
            await app.close();
        }
    });

    test('messages other than the five immediate types share one 50 ms trailing debounce', async () => {
        const app = await openApp();
        try {
            await readySession(app);
            const early = await app.page.evaluate(() => {
                const appObj = window.feedbackApp;
                window.__seen = [];
                window.__original = appObj._handleMessage.bind(appObj);
                appObj._handleMessage = (m) => window.__seen.push(m.type);
                appObj.handleWebSocketMessage({ type: 'status_update', status_info: {} });
                appObj.handleWebSocketMessage({ type: 'command_error', error: 'x' });
                appObj.handleWebSocketMessage({ type: 'heartbeat_response' });
                return window.__seen.slice();
            });
            assert.deepEqual(early, ['command_error']);
            await app.page.clock.runFor(49);
            assert.deepEqual(await app.page.evaluate(() => window.__seen.slice()), ['command_error']);
            await app.page.clock.runFor(1);
            const late = await app.page.evaluate(() => {
                window.feedbackApp._handleMessage = window.__original;
                return window.__seen.slice();
            });
            assert.deepEqual(late, ['command_error', 'heartbeat_response']);
        } finally {
            await app.close();
        }
    });

    test('the socket reconnects after a dropped connection and stops after a final close', async () => {
        const app = await openApp({ sockets: true });
        try {
            await readySession(app);
            app.route.close(1006);
            await app.page.waitForFunction(() => document.querySelector('#connectionStatusMinimal .status-text').textContent === '重连中... (第1次)');
            assert.equal(app.route.sockets(), 1, 'no new socket before the back-off');
            await advanceUntil(app.page, () => window.feedbackApp.webSocketManager.isReady());
            assert.equal(app.route.sockets(), 2);
            assert.equal(await app.page.textContent('#statsReconnectCount'), '0');

            app.route.close(1000, 'bye');
            await app.page.waitForFunction(() => !window.feedbackApp.webSocketManager.isConnected);
            // Ten minutes of page time: no new socket after a final close.
            await app.page.clock.runFor(600000);
            assert.equal(app.route.sockets(), 2);
            assert.equal(await app.page.evaluate(() => window.feedbackApp.webSocketManager.isConnected), false);
        } finally {
            await app.close();
        }
    });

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
            const view = await openPage(browser, t.base, {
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
