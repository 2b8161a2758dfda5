// Image attachments on the real feedback page in headless Chromium: the
// count and size limits, non-image files, and removal.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { skip } from '../lib/page.mjs';
import { useRequest, MB, openPage, file, choose } from './images_lib.mjs';

useRequest();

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
            await t.page.evaluate(() => { window.__firstToast = document.querySelector('.message'); });
            await t.page.setInputFiles('#combinedImageInput', [file('late.png', 10)]);
            // The refusal is told at once, before anything would be read, in
            // a new toast that takes the older one's place.
            await t.page.waitForFunction(() => { const m = document.querySelector('.message'); return m && m !== window.__firstToast; });
            assert.deepEqual(await t.toasts(), ['最多只能上传 10 个文件']);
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
});
