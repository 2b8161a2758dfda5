// The feedback page with the keyboard alone, through the real binary in
// Chromium: the upload area is reached with Tab and opens the file picker
// with Enter or Space, and shows where the focus is; the template picker is
// walked with the arrows and taken with Enter or Space; a dialog keeps the
// focus while open and hands it back on Escape; every stop of the page's
// Tab order shows a ring.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startMcp, png } from '../lib/index.mjs';
import { skip, openPage, waitForPage, useBrowser } from '../lib/page.mjs';

const browser = useBrowser();

// Runs `fn(page, call, s)` on the page of one open request; the server and
// the page end afterwards, and the call with them.
async function onRequest(summary, fn) {
  const s = await startMcp();
  const call = s.call({ project_directory: s.box.root, summary });
  await s.shown(1);
  const view = await openPage(browser(), s.opened()[0]);
  try {
    await fn(view.page, call, s);
  } finally {
    await view.close();
    await s.close();
    await call.catch(() => {});
  }
}

describe('the page by keyboard', { skip }, () => {
  test('Tab reaches the upload area; Enter and Space open the picker; the focus ring shows', async () => {
    await onRequest('# keys', async (page, call) => {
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
    });
  });

  test('the template picker by keys; the dialog holds the focus and gives it back on Escape', async () => {
    await onRequest('# picker', async (page, call) => {
    await page.evaluate(() => {
      const m = window.feedbackApp.promptManager;
      m.addPrompt('First', 'first template');
      m.addPrompt('Second', 'second template');
    });
    await waitForPage(page, () => !document.querySelector('#combinedPromptButtons .select-prompt-btn').disabled);
    await page.focus('#combinedFeedbackText');
    const active = () => page.evaluate(() => {
      const a = document.activeElement;
      return { cls: a?.className || '', text: a?.textContent || '', inDialog: !!a?.closest('#promptModal [role="dialog"]') };
    });
    let onButton = false;
    for (let i = 0; i < 10 && !onButton; i++) {
      await page.keyboard.press('Tab');
      onButton = (await active()).cls.includes('select-prompt-btn');
    }
    assert.equal(onButton, true, 'the picker button is in the Tab order');
    await page.keyboard.press('Enter');
    await waitForPage(page, () => document.activeElement?.classList.contains('prompt-item'));
    const name = await page.evaluate(() => {
      const d = document.querySelector('#promptModal [role="dialog"]');
      return document.getElementById(d.getAttribute('aria-labelledby'))?.textContent;
    });
    assert.ok(name, 'the dialog is named by its title');
    // The arrows walk the items and wrap; the ring shows on the item.
    const first = (await active()).text;
    await page.keyboard.press('ArrowDown');
    const second = (await active()).text;
    assert.notEqual(second, first);
    await page.keyboard.press('ArrowDown');
    assert.equal((await active()).text, first, 'ArrowDown wraps to the first item');
    await page.keyboard.press('ArrowUp');
    assert.equal((await active()).text, second, 'ArrowUp wraps to the last item');
    assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'solid');
    const chosen = second.includes('Second') ? 'second template' : 'first template';
    await page.keyboard.press('Space');
    await waitForPage(page, (t) => !document.getElementById('promptModal') && document.getElementById('combinedFeedbackText').value === t, chosen);

    // Open again; Tab goes round the dialog's stops and never leaves it.
    await page.focus('#combinedPromptButtons .select-prompt-btn');
    await page.keyboard.press('Enter');
    await waitForPage(page, () => document.activeElement?.classList.contains('prompt-item'));
    const stops = await page.evaluate(() => window.Brisel.Utils.DOM.focusableIn(document.querySelector('#promptModal [role="dialog"]')).length);
    assert.ok(stops >= 4, 'close, two items, cancel');
    for (let i = 0; i < stops + 2; i++) {
      await page.keyboard.press('Tab');
      assert.equal((await active()).inDialog, true, 'Tab stays inside the dialog');
    }
    for (let i = 0; i < stops + 2; i++) {
      await page.keyboard.press('Shift+Tab');
      assert.equal((await active()).inDialog, true, 'Shift+Tab stays inside the dialog');
    }
    await page.keyboard.press('Escape');
    await waitForPage(page, () => !document.querySelector('#promptModal.show') && document.activeElement?.classList.contains('select-prompt-btn'));
    assert.equal(await page.inputValue('#combinedFeedbackText'), chosen, 'Escape takes nothing');
    });
  });

  test('every stop of the Tab order shows where the focus is', async () => {
    await onRequest('# rings', async (page, call) => {
    await page.focus('#submitBtn');
    await page.keyboard.press('Shift+Tab');
    const seen = new Set();
    for (let i = 0; i < 60; i++) {
      if (i > 0) await page.keyboard.press('Tab');
      const stop = await page.evaluate(() => {
        const a = document.activeElement;
        if (!a || a === document.body) return null;
        // A switch draws its ring on the slider beside its (invisible) box.
        const drawn = a.classList.contains('toggle-input') ? a.nextElementSibling : a;
        const box = drawn.getBoundingClientRect();
        const style = getComputedStyle(drawn);
        return {
          id: a.id || a.className || a.tagName,
          ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0,
          shown: box.width > 0 && box.height > 0,
        };
      });
      if (!stop) continue;
      if (seen.has(stop.id)) break;
      seen.add(stop.id);
      assert.equal(stop.shown, true, `${stop.id} takes the focus while it cannot be seen`);
      assert.equal(stop.ring, true, `${stop.id} has the focus without a ring`);
    }
    // The minimise switch is a stop while it shows, and none while hidden.
    const switchShown = await page.evaluate(() => document.querySelector('.auto-close-toggle').getClientRects().length > 0);
    assert.equal(seen.has('autoCloseToggle'), switchShown, 'the minimise switch is a stop exactly when it shows');
    assert.ok(seen.size >= 5);
    });
  });
});
