// The feedback page's socket, in headless Chromium on a page clock the
// test moves: a failed send and a lost connection, an answer written
// before the socket is ready, the debounce of the server's messages, and
// reconnecting after a dropped connection.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { skip, advanceUntil } from '../lib/page.mjs';
import { useBrowser, isAck, openApp, readySession } from './feedback_page_lib.mjs';

useBrowser();

describe('feedback page socket in Chromium', { skip }, () => {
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
            // An acknowledgement of an answer this page did not send: the request ended here.
            assert.equal(await afterCode(201), 'request_ended');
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
});
