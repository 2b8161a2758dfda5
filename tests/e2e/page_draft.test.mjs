// The unsent answer (text and pictures) of the feedback page, through the
// real binary in Chromium: it stays in the box when the agent gives up on
// its call and calls again, it survives reloads of the page, and it is gone
// once it has been sent.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startMcp, png, rgbPng } from '../lib/index.mjs';
import { skip, openPage, waitForPage, recordToasts, toasts, watchSockets, withWatchedPage, useBrowser } from '../lib/page.mjs';

const browser = useBrowser();

const KEPT_TOAST = '新的请求已到达，未发送的内容已保留在输入框中';

const box = (page) => page.evaluate(() => ({
  text: document.getElementById('combinedFeedbackText').value,
  images: window.feedbackApp.imageHandler.getImages().map((i) => i.name),
  previews: document.querySelectorAll('#combinedImagePreviewContainer .image-remove-btn').length,
}));

// The agent's first call gives up after this long (its timeout argument) and
// the agent calls again: the server answers one call at a time. A test that
// needs no giving up waits without a timeout (0): on a loaded machine its
// steps may take longer than that.
const GIVE_UP_S = 45;

const withPage = (fn, timeout = GIVE_UP_S) => withWatchedPage(browser(), { summary: '# first', timeout }, fn);

async function typeDraft(page, text, name) {
  await page.click('#combinedFeedbackText');
  await page.keyboard.type(text);
  await page.setInputFiles('#combinedImageInput', { name, mimeType: 'image/png', buffer: png(8, 8, [10, 120, 200]) });
  await waitForPage(page, (n) => window.feedbackApp.imageHandler.getImages().some((i) => i.name === n), name);
  // The pictures are kept once their write is done.
  await page.evaluate(() => window.Brisel.DraftStore.settled());
}

// A picture of about `mb` megabytes that no compressor makes smaller.
function noisePng(mb, seed) {
  const side = Math.ceil(Math.sqrt((mb * 1024 * 1024) / 3));
  let x = seed >>> 0 || 1;
  const next = () => {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    return x & 255;
  };
  return rgbPng(side, side, () => [next(), next(), next()]);
}

describe('draft of the answer', { skip }, () => {
  test('a draft stays in the box, with its picture, when the agent calls again; it goes to the new call', async () => {
    await withPage(async (s, view, first) => {
      const { page } = view;
      await typeDraft(page, 'half an answer', 'draft.png');
      // The agent's call gives up; it asks again.
      assert.match((await first).content[0].text, /等待用户反馈超时/);
      const second = s.call({ project_directory: s.box.root, summary: '# second' });
      await waitForPage(page, () => document.querySelector('#combinedSummaryContent h1')?.textContent === 'second'
        && window.feedbackApp.uiManager.getFeedbackState() === 'waiting_for_feedback');
      await waitForPage(page, (t) => window.__toasts.some((x) => x.text === t), KEPT_TOAST);
      assert.deepEqual(await box(page), { text: 'half an answer', images: ['draft.png'], previews: 1 });
      assert.deepEqual(view.frames.sent.filter((f) => f.type === 'submit_feedback'), []);

      await page.keyboard.press('Control+Enter');
      const result = await second;
      assert.match(result.content[0].text, /^=== 用户反馈 ===\nhalf an answer\n/);
      assert.equal(result.content.filter((c) => c.type === 'image').length, 1);

      // What was sent is not a draft: the next request starts with an empty box, and no toast about it.
      const before = (await toasts(page)).filter((t) => t === KEPT_TOAST).length;
      const third = s.call({ project_directory: s.box.root, summary: '# third' });
      third.catch(() => {});
      await waitForPage(page, () => document.querySelector('#combinedSummaryContent h1')?.textContent === 'third'
        && window.feedbackApp.uiManager.getFeedbackState() === 'waiting_for_feedback');
      await view.barrier();
      assert.deepEqual(await box(page), { text: '', images: [], previews: 0 });
      assert.equal((await toasts(page)).filter((t) => t === KEPT_TOAST).length, before);
    });
  });

  test('pictures of 1, 4 and 8 MB survive a reload, and all of them reach the agent', async () => {
    await withPage(async (s, view, call) => {
      const { page } = view;
      const files = [1, 4, 8].map((mb) => ({ name: `pic-${mb}mb.png`, mimeType: 'image/png', buffer: noisePng(mb, mb) }));
      for (const f of files) assert.ok(f.buffer.length > (parseInt(f.name.slice(4), 10) - 0.1) * 1024 * 1024, f.name);
      await page.setInputFiles('#combinedImageInput', files);
      await waitForPage(page, () => window.feedbackApp.imageHandler.getImages().length === 3);
      await page.evaluate(() => window.Brisel.DraftStore.settled());
      await view.reload();
      await waitForPage(page, () => window.feedbackApp.imageHandler.getImages().length === 3);
      assert.deepEqual(await box(page), { text: '', images: files.map((f) => f.name), previews: 3 });
      const sizes = await page.evaluate(() => window.feedbackApp.imageHandler.getImages().map((i) => i.size));
      assert.deepEqual(sizes, files.map((f) => f.buffer.length));
      assert.equal(await page.evaluate(() => window.__toasts.some((t) => t.text.startsWith('以下图片无法保留'))), false);
      await page.focus('#combinedFeedbackText');
      await page.keyboard.press('Control+Enter');
      const result = await call;
      assert.match(result.content[0].text, /用户提供了 3 张图片/);
      assert.equal(result.content.filter((c) => c.type === 'image').length, 3);
    }, 0);
  });

  test('a draft survives reloads and is gone once sent', async () => {
    await withPage(async (s, view, call) => {
      const { page } = view;
      await typeDraft(page, 'typed before F5', 'kept.png');
      await view.reload();
      assert.deepEqual(await box(page), { text: 'typed before F5', images: ['kept.png'], previews: 1 });
      // A second reload with more typed in between.
      await page.click('#combinedFeedbackText');
      await page.keyboard.press('End');
      await page.keyboard.type(' and after');
      await view.reload();
      assert.deepEqual(await box(page), { text: 'typed before F5 and after', images: ['kept.png'], previews: 1 });
      // A picture taken away stays away.
      await page.click('#combinedImagePreviewContainer .image-remove-btn[data-index="0"]');
      await waitForPage(page, () => window.feedbackApp.imageHandler.getImages().length === 0);
      await page.evaluate(() => window.Brisel.DraftStore.settled());
      await view.reload();
      assert.deepEqual(await box(page), { text: 'typed before F5 and after', images: [], previews: 0 });

      await page.keyboard.press('Control+Enter');
      assert.equal((await call).content[0].text, '=== 用户反馈 ===\ntyped before F5 and after');
      await waitForPage(page, () => window.feedbackApp.uiManager.getFeedbackState() === 'feedback_submitted');
      await view.reload();
      await waitForPage(page, () => window.feedbackApp.uiManager.getFeedbackState() === 'feedback_submitted');
      assert.deepEqual(await box(page), { text: '', images: [], previews: 0 });
      assert.equal(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('brisel_draft')).length), 0);
    }, 0);
  });

  test('a draft written for a request that timed out while the page was away comes back with a toast', async () => {
    await withPage(async (s, view, first) => {
      const { page } = view;
      await typeDraft(page, 'written for the first', 'first.png');
      // The page goes away; meanwhile the call times out and the agent asks again; a new page opens.
      await view.goto('about:blank', { ready: false });
      await first;
      const second = s.call({ project_directory: s.box.root, summary: '# second' });
      await view.goto(s.base + '/');
      await waitForPage(page, () => document.querySelector('#combinedSummaryContent h1')?.textContent === 'second');
      await waitForPage(page, (t) => window.__toasts.some((x) => x.text === t), KEPT_TOAST);
      assert.deepEqual(await box(page), { text: 'written for the first', images: ['first.png'], previews: 1 });
      await page.keyboard.press('Control+Enter');
      assert.match((await second).content[0].text, /^=== 用户反馈 ===\nwritten for the first\n/);
    });
  });
});
