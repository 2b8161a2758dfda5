// Helpers of the image attachment tests on the real feedback page in
// headless Chromium: a fresh page on the file's one request, on a page
// clock the test moves, and files for the picker.
import { before, after } from 'node:test';
import { startMcp } from '../lib/index.mjs';
import { skip, launchBrowser, openPage as openView, waitForPage } from '../lib/page.mjs';

export const MB = 1048576;

let browser;
// One request of the real server, shown on a fresh page by each test.
let server;
let address;
let sessionId;

/**
 * One Chromium and one request of the real server for the tests of a file
 * (call at the file's top level); each test opens its own page on it.
 */
export function useRequest() {
    before(async () => {
        if (skip) return;
        browser = await launchBrowser();
        server = await startMcp();
        server.call({ project_directory: server.box.root, summary: 'images', timeout: 86400 }).catch(() => {});
        await server.shown(1);
        address = server.opened()[0];
        sessionId = JSON.parse((await server.get('/api/current-session')).text).session_id;
    });

    after(async () => {
        if (browser) await browser.close();
        if (server) await server.close();
    });
}

export async function openPage() {
    // The page's timers (the picker's click guard among them) run on a
    // clock the test moves, paused from the start.
    const view = await openView(browser, address, { waitReady: false, setup: (_, page) => page.clock.pauseAt(Date.now() + 1000) });
    const { page } = view;
    await waitForPage(page, (id) => window.feedbackApp && window.feedbackApp.isInitialized && window.feedbackApp.currentSessionId === id, sessionId);
    // Toasts of the start-up are not what these tests look at.
    await page.evaluate(() => document.querySelectorAll('.message').forEach((el) => el.remove()));
    return {
        page,
        errors: view.errors,
        images: () => page.evaluate(() => window.feedbackApp.imageHandler.getImages().map((i) => i.name)),
        toasts: () => page.evaluate(() => Array.from(document.querySelectorAll('.message')).map((el) => el.textContent)),
        close: () => view.close(),
    };
}

export function file(name, size, mimeType = 'image/png') {
    return { name, mimeType, buffer: Buffer.alloc(size, 7) };
}

/** Chooses files in the picker and waits until `count` images are attached. */
export async function choose(page, files, count) {
    await page.setInputFiles('#combinedImageInput', files);
    await page.waitForFunction((n) => window.feedbackApp.imageHandler.getImages().length === n, count);
}
