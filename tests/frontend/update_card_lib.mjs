// The update card's test set-up, shared by update_card.test.mjs and
// update_card_restart.test.mjs: the pages the real binary serves (the
// feedback page of an agent's request, and the waiting page of its test
// mode) in headless Chromium, with the update routes answered by the test
// (they would ask the release server) and the page clock under the test's
// control.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { until, WAIT_MS, startTestWeb } from '../lib/index.mjs';
import { skip, launchBrowser, openPage, openRequest, waitForPage } from '../lib/page.mjs';

export { skip };

// The routes of the update card, answered by each test.
const UPDATE_ROUTES = ['/api/update-status', '/api/update-progress', '/api/update-start', '/api/restart'];

let browser;

// The cards' servers and pages not closed yet (a failed test leaves its own).
const opened = new Set();

/** Registers the file's hooks: one browser, and every card closed after its test. */
export function setUpCards() {
    before(async () => {
        if (!skip) browser = await launchBrowser();
    });
    afterEach(async () => {
        for (const close of [...opened]) await close();
    });
    after(async () => {
        if (browser) await browser.close();
    });
}

export const INFO = {
    has_update: true,
    current_version: '2.0.30',
    latest_version: '2.1.0',
    file_size: 52428800,
    changelog: '- faster <b>start</b>\n- fixes',
    is_desktop: false,
    force_update: false,
};

export const NO_UPDATE = { changelog: '', current_version: '2.0.30', file_size: 0, force_update: false, has_update: false, is_desktop: false };

/**
 * Opens a page with the card: the feedback page of a request, or with
 * `kind: 'waiting'` the waiting page. `routes` maps an update route to a
 * function (request count) -> reply: {status?, body} or the text "abort";
 * an update route without one is answered 404.
 */
export async function openCard({ kind = 'feedback', routes = {} } = {}) {
    const calls = [];
    let loads = 0;
    const setup = async (_, page) => {
        // Time stands still unless the test moves it. The clock is paused from
        // the start: an installed clock would run with the wall clock until the
        // pause, which on a loaded machine may already have passed its point.
        await page.clock.pauseAt(new Date('2025-01-06T09:00:01Z'));
        await page.addInitScript(() => {
            window.openedWindows = [];
            window.open = (url, target) => window.openedWindows.push([url, target]);
            // The page's fetches and body reads under way: none left means
            // every answer has reached the card's code.
            window.__open = 0;
            const track = (promise) => {
                window.__open += 1;
                const done = () => {
                    window.__open -= 1;
                };
                promise.then(done, done);
                return promise;
            };
            const realFetch = window.fetch;
            window.fetch = function (...args) {
                return track(realFetch.apply(this, args));
            };
            const realJson = Response.prototype.json;
            Response.prototype.json = function () {
                return track(realJson.call(this));
            };
        });
        // Loads of the page itself, not the token's redirect before it.
        page.on('response', (response) => {
            if (response.request().resourceType() === 'document' && response.status() < 300) loads++;
        });
        await page.route((url) => UPDATE_ROUTES.includes(url.pathname), async (route) => {
            const request = route.request();
            const path = new URL(request.url()).pathname;
            const handler = routes[path];
            const count = calls.filter((c) => c.path === path).length;
            calls.push({ method: request.method(), path });
            if (!handler) {
                return route.fulfill({ status: 404, body: '' });
            }
            const reply = handler(count);
            if (reply === 'abort') {
                return route.abort('connectionrefused');
            }
            return route.fulfill({ status: reply.status || 200, contentType: 'application/json', body: JSON.stringify(reply.body) });
        });
    };
    // Whatever is opened is closed after the test, even when opening fails
    // half-way (a server left running would keep this file from ending).
    let server;
    let pageView;
    const close = async () => {
        if (!opened.delete(close)) return;
        if (pageView && kind === 'waiting') await pageView.close();
        if (server) await server.close();
    };
    opened.add(close);
    if (kind === 'waiting') {
        server = await startTestWeb();
        pageView = await openPage(browser, server.base, { waitReady: false, setup });
    } else {
        server = await openRequest(browser, { open: { waitReady: false, setup } });
        pageView = server.view;
    }
    const { page } = pageView;
    await waitForPage(page, () => document.readyState === 'complete' && !!window.McpUpdate);
    // The feedback page keeps the card on its About tab.
    if (kind !== 'waiting') {
        await waitForPage(page, () => !!(window.feedbackApp && window.feedbackApp.isInitialized));
        await page.click('.tab-button[data-tab="about"]');
    }
    const downloadUrl = await page.evaluate(() => (document.getElementById('updateCard') || document.getElementById('updateCardInline')).dataset.downloadUrl);
    const errors = pageView.errors;
    const view = () => page.evaluate(() => {
        const text = (id) => (document.getElementById(id) ? document.getElementById(id).textContent : null);
        const card = document.getElementById('updateCard') || document.getElementById('updateCardInline');
        const button = document.getElementById('updateStartBtn');
        return {
            visible: card.classList.contains('visible'),
            version: text('updateVersionInfo'),
            status: text('updateStatusText') ?? text('updateInfoText'),
            button: button.textContent,
            enabled: !button.disabled,
            progressShown: document.getElementById('updateProgressContainer').style.display === 'block',
            percent: text('updateProgressPercent'),
            fill: document.getElementById('updateProgressFill').style.width,
            size: text('updateProgressSize'),
        };
    });
    const count = (p) => calls.filter((c) => c.path === p).length;
    /** Moves the page clock and lets the answered requests land. */
    const advance = async (ms) => {
        await page.clock.runFor(ms);
        await settle();
    };
    /**
     * Jumps the page clock over a long quiet stretch: every timer due in it
     * fires once, as it would have by then (the card's checks are one-shot
     * timers, so a check that should not come still shows), without the page's
     * second-by-second timers running thousands of times.
     */
    const jump = async (ms) => {
        await page.clock.fastForward(ms);
        await settle();
    };
    /** Resolves once no fetch of the page is under way (its answer has been handled). */
    const settle = async () => {
        await until(async () => (await page.evaluate(() => window.__open).catch(() => null)) === 0, 'the page\'s fetches to end');
    };
    /** Waits until the card's view satisfies `predicate`. */
    const viewUntil = async (predicate, what) => {
        let last;
        await until(async () => predicate((last = await view())), () => what + ': ' + JSON.stringify(last));
    };
    /** Waits until the progress poll runs (it starts once the start request is answered). */
    const polling = () => until(() => page.evaluate(() => window.McpUpdate.progressTimer !== null), 'the progress poll to start');
    return { page, errors, calls, count, view, advance, jump, settle, until: viewUntil, polling, downloadUrl, loads: () => loads, close };
}

export { WAIT_MS, until };
// How long one test may take before it fails (and its server is ended),
// so that a stuck page ends its test, not the whole file at CTest's limit.
export const TEST_MS = 420000;


export const status = (body) => () => ({ body });
export const sequence = (...replies) => (n) => replies[Math.min(n, replies.length - 1)];
export const bodies = (...values) => sequence(...values.map((body) => ({ body })));
