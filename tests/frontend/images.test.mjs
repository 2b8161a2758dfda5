// Image attachments on the real feedback page in headless Chromium: the
// count and size limits, non-image files, removal, the file picker's click
// guard, paste and drop.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startMcp } from '../lib/index.mjs';
import { skip, launchBrowser, openPage as openView, waitForPage } from '../lib/page.mjs';

const MB = 1048576;

let browser;
// One request of the real server, shown on a fresh page by each test.
let server;
let address;
let sessionId;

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

async function openPage() {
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

function file(name, size, mimeType = 'image/png') {
    return { name, mimeType, buffer: Buffer.alloc(size, 7) };
}

/** Chooses files in the picker and waits until `count` images are attached. */
async function choose(page, files, count) {
    await page.setInputFiles('#combinedImageInput', files);
    await page.waitForFunction((n) => window.feedbackApp.imageHandler.getImages().length === n, count);
}

describe('image attachments in Chromium', { skip }, () => {
    test('twelve images attach the first ten and warn once', async () => {
        const t = await openPage();
        try {
            await choose(t.page, Array.from({ length: 12 }, (_, i) => file(`img${i}.png`, 100 + i)), 10);
            assert.deepEqual(await t.images(), Array.from({ length: 10 }, (_, i) => `img${i}.png`));
            assert.deepEqual(await t.toasts(), ['最多只能上传 10 个文件']);
            const previews = await t.page.evaluate(() => document.querySelectorAll('#combinedImagePreviewContainer .image-preview-item').length);
            assert.equal(previews, 10);
            assert.equal(await t.page.evaluate(() => document.getElementById('combinedImageUploadArea').classList.contains('has-images')), true);
            // The eleventh is refused even in a later batch.
            await t.page.setInputFiles('#combinedImageInput', [file('late.png', 10)]);
            // The refusal is told at once, before anything would be read.
            await t.page.waitForFunction(() => document.querySelectorAll('.message').length === 2);
            assert.deepEqual(await t.toasts(), ['最多只能上传 10 个文件', '最多只能上传 10 个文件']);
            assert.equal((await t.images()).length, 10);
        } finally {
            await t.close();
        }
    });

    test('the 1 MB limit takes exactly 1048576 bytes and names the refused file', async () => {
        const t = await openPage();
        try {
            await t.page.click('.tab-button[data-tab="settings"]');
            await t.page.selectOption('#settingsImageSizeLimit', String(MB));
            await t.page.click('.tab-button[data-tab="combined"]');
            await t.page.waitForFunction((mb) => window.feedbackApp.imageHandler.fileUploadManager.maxFileSize === mb, MB);
            await choose(t.page, [file('exact.png', MB), file('big.png', MB + 1)], 1);
            assert.deepEqual(await t.images(), ['exact.png']);
            assert.deepEqual(await t.toasts(), ['图片大小超过限制 (1 MB): big.png']);
            // The new limit is kept in the page settings.
            const saves = await t.page.evaluate(() => window.feedbackApp.settingsManager.get('imageSizeLimit'));
            assert.equal(saves, MB);
        } finally {
            await t.close();
        }
    });

    test('non-image files are skipped silently', async () => {
        const t = await openPage();
        try {
            await choose(t.page, [file('a.png', 10), file('doc.pdf', 10, 'application/pdf'), file('b.jpg', 10, 'image/jpeg')], 2);
            assert.deepEqual(await t.images(), ['a.png', 'b.jpg']);
            assert.deepEqual(await t.toasts(), []);
        } finally {
            await t.close();
        }
    });

    test('removing the middle of three renumbers the previews', async () => {
        const t = await openPage();
        try {
            await choose(t.page, [file('a.png', 10), file('b.png', 2048), file('c.png', 10)], 3);
            const title = await t.page.getAttribute('.image-preview-item:nth-child(2) img', 'title');
            assert.equal(title, 'b.png (2 KB)');
            await t.page.click('.image-remove-btn[data-index="1"]');
            assert.deepEqual(await t.images(), ['a.png', 'c.png']);
            const buttons = await t.page.evaluate(() => Array.from(document.querySelectorAll('.image-remove-btn'))
                .map((b) => [b.getAttribute('data-index'), b.getAttribute('aria-label')]));
            assert.deepEqual(buttons, [['0', '移除图片 a.png'], ['1', '移除图片 c.png']]);
            const src = await t.page.getAttribute('.image-preview-item img', 'src');
            assert.equal(src, 'data:image/png;base64,' + Buffer.alloc(10, 7).toString('base64'));
        } finally {
            await t.close();
        }
    });

    test('a double click on the upload area opens the file picker once', async () => {
        const t = await openPage();
        try {
            await t.page.evaluate(() => {
                window.__pickerClicks = 0;
                const input = document.getElementById('combinedImageInput');
                input.addEventListener('click', (e) => {
                    window.__pickerClicks += 1;
                    e.preventDefault();
                });
            });
            await t.page.dblclick('#combinedImageUploadText');
            // The picker opens 50 ms after the click; the second click is guarded.
            assert.equal(await t.page.evaluate(() => window.__pickerClicks), 0);
            await t.page.clock.runFor(50);
            assert.equal(await t.page.evaluate(() => window.__pickerClicks), 1);
            // Still within the 500 ms guard: a click is ignored.
            await t.page.clock.runFor(300);
            await t.page.click('#combinedImageUploadText');
            await t.page.clock.runFor(200);
            assert.equal(await t.page.evaluate(() => window.__pickerClicks), 1);
            // Past it, the next click opens the picker again.
            await t.page.clock.runFor(200);
            await t.page.click('#combinedImageUploadText');
            await t.page.clock.runFor(50);
            assert.equal(await t.page.evaluate(() => window.__pickerClicks), 2);
        } finally {
            await t.close();
        }
    });

    test('pasting a screenshot attaches it; pasting text is left alone', async () => {
        const t = await openPage();
        try {
            const result = await t.page.evaluate(() => {
                const box = document.getElementById('combinedFeedbackText');
                const paste = (dt) => {
                    const event = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
                    box.dispatchEvent(event);
                    return event.defaultPrevented;
                };
                const text = new DataTransfer();
                text.setData('text/plain', 'hello');
                const image = new DataTransfer();
                image.items.add(new File([new Uint8Array([1, 2, 3])], 'image.png', { type: 'image/png' }));
                return { textPrevented: paste(text), imagePrevented: paste(image) };
            });
            assert.deepEqual(result, { textPrevented: false, imagePrevented: true });
            await t.page.waitForFunction(() => window.feedbackApp.imageHandler.getImages().length === 1);
            const [record] = await t.page.evaluate(() => window.feedbackApp.imageHandler.getImages());
            assert.equal(record.name, 'image.png');
            assert.equal(record.type, 'image/png');
            assert.equal(record.size, 3);
            assert.equal(record.data, 'AQID');
            assert.equal(typeof record.timestamp, 'number');
        } finally {
            await t.close();
        }
    });

    test('dropping files on the area attaches them; the drag look comes and goes', async () => {
        const t = await openPage();
        try {
            const seen = await t.page.evaluate(() => {
                const area = document.getElementById('combinedImageUploadArea');
                const dt = new DataTransfer();
                dt.items.add(new File([new Uint8Array([9])], 'drop.png', { type: 'image/png' }));
                dt.items.add(new File([new Uint8Array([9])], 'notes.txt', { type: 'text/plain' }));
                area.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
                const during = area.classList.contains('dragover');
                area.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
                return { during, after: area.classList.contains('dragover') };
            });
            assert.deepEqual(seen, { during: true, after: false });
            await t.page.waitForFunction(() => window.feedbackApp.imageHandler.getImages().length === 1);
            assert.deepEqual(await t.images(), ['drop.png']);
            assert.deepEqual(t.errors, []);
        } finally {
            await t.close();
        }
    });

    test('an attachment that was never sent stays across a new session; submitting alone does not empty it', async () => {
        const t = await openPage();
        try {
            await choose(t.page, [file('keep.png', 10)], 1);
            await t.page.evaluate(() => {
                const ws = window.feedbackApp.webSocketManager;
                ws.send = () => false;
                window.feedbackApp.submitFeedback();
            });
            assert.deepEqual(await t.images(), ['keep.png']);
            await t.page.evaluate(() => window.feedbackApp.handleWebSocketMessage({
                type: 'session_updated', action: 'session_sync',
                session_info: { session_id: 'img-2', project_directory: '/p/img', summary: 'x' },
            }));
            // The draft belongs to the user, not to the request: it stays.
            assert.deepEqual(await t.images(), ['keep.png']);
            assert.equal(await t.page.evaluate(() => document.querySelectorAll('.image-preview-item').length), 1);
        } finally {
            await t.close();
        }
    });
});
