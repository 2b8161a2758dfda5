// Images reaching the real feedback page in headless Chromium: the file
// picker's click guard, paste and drop, and an attachment kept across a
// new session.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { skip } from '../lib/page.mjs';
import { useRequest, openPage, file, choose } from './images_lib.mjs';

useRequest();

describe('image input in Chromium', { skip }, () => {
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
