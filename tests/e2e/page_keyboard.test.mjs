// The feedback page with the keyboard alone, through the real binary in
// Chromium: the upload area is reached with Tab and opens the file picker
// with Enter or Space, and shows where the focus is.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startMcp, png } from '../lib/index.mjs';
import { skip, openPage, waitForPage, useBrowser } from '../lib/page.mjs';

const browser = useBrowser();

describe('the page by keyboard', { skip }, () => {
  test('Tab reaches the upload area; Enter and Space open the picker; the focus ring shows', async () => {
    const s = await startMcp();
    const call = s.call({ project_directory: s.box.root, summary: '# keys' });
    await s.shown(1);
    const view = await openPage(browser(), s.opened()[0]);
    const { page } = view;
    try {
      await page.focus('#combinedFeedbackText');
      // Forward from the box, by Tab only, until the upload area has the focus.
      let reached = false;
      for (let i = 0; i < 20 && !reached; i++) {
        await page.keyboard.press('Tab');
        reached = await page.evaluate(() => document.activeElement?.id === 'combinedImageUploadArea');
      }
      assert.equal(reached, true, 'the upload area is in the Tab order');
      const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
      assert.equal(ring, 'solid');
      assert.equal(await page.getAttribute('#combinedImageUploadArea', 'aria-label'), '选择文件');
      for (const key of ['Enter', ' ']) {
        const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press(key === ' ' ? 'Space' : key)]);
        assert.equal(chooser.isMultiple(), true);
        if (key === 'Enter') {
          await chooser.setFiles({ name: 'by-keyboard.png', mimeType: 'image/png', buffer: png(20, 20) });
          await waitForPage(page, () => window.feedbackApp.imageHandler.getImages().length === 1);
        }
        // The picker's guard against double clicks lets the next press
        // through once it is released and half a second has passed: wait on that state.
        await waitForPage(page, () => {
          const m = window.feedbackApp.imageHandler.fileUploadManager;
          return !m.isProcessingClick && Date.now() - m.lastClickTime >= 500;
        });
        await page.focus('#combinedImageUploadArea');
      }
      await page.focus('#combinedFeedbackText');
      await page.keyboard.press('Control+Enter');
      const result = await call;
      assert.match(result.content[0].text, /by-keyboard\.png/);
    } finally {
      await view.close();
      await s.close();
    }
  });
});
