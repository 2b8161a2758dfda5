// The feedback page served by the real binary for an agent's request, in
// headless Chromium on a page clock the test moves: the helpers of the
// feedback page's test files. A test opens the page on a request of its
// own server (`openApp`); where it needs what the server does not do on
// its own (an acknowledgement held back, a socket closed by the server, a
// reopened session), it stands between the page's socket and the server.
import { openRequest, routeSockets, advanceUntil, waitForPage, useBrowser as useFileBrowser } from '../lib/page.mjs';

// A 1x1 PNG.
export const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

export const SUMMARY = '# Done\n\n- built the parser\n- wrote tests';

// The server's acknowledgement of an answer: its reply to the sending page
// and the note every page gets.
export const isAck = (m) => m.type === 'notification' || m.type === 'submit_result';

// The file's Chromium (useBrowser gives it once the file's hooks have run).
let browser = () => undefined;

/**
 * One Chromium for the tests of a file (call at the file's top level);
 * gives a function that returns it.
 */
export function useBrowser() {
    browser = useFileBrowser();
    return browser;
}

/**
 * Opens the page on a request of the real server, the page clock paused;
 * the viewer bridge `window.ipc` records its messages. With `sockets` the
 * test stands between the page's socket and the server (`app.route`);
 * with `silent` as well, the server's frames are held from the first.
 */
export async function openApp({ summary = SUMMARY, ipc = true, sockets = false, silent = false, blockScripts = [], autoSubmitAfterApp = false, beforeOpen, settings } = {}) {
    let route = null;
    const wsUrls = [];
    const r = await openRequest(browser(), {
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
export async function readySession(app) {
    await app.waitSent('get_status');
    const id = await app.sessionId();
    await advanceUntil(app.page, (want) => window.feedbackApp.currentSessionId === want && window.feedbackApp.webSocketManager.isReady(), id);
    return id;
}

export async function attachPng(page, name = 'shot.png') {
    await page.setInputFiles('#combinedImageInput', { name, mimeType: 'image/png', buffer: PNG });
    await page.waitForFunction((n) => window.feedbackApp.imageHandler.getImages().some((i) => i.name === n), name);
}

