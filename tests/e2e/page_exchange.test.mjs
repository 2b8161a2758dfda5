// Whole feedback exchanges through the real binary and a real browser: the
// agent's tovik_back call opens the page, the user answers there with text
// and images, and the agent's call returns what the user sent.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startMcp, png } from '../lib/index.mjs';
import { skip, openPage, waitForPage, feedbackState, watchSockets, pasteOrDrop, pauseClock, useBrowser } from '../lib/page.mjs';

const SUMMARY = [
  '# Report',
  '',
  '- first item',
  '- second item',
  '',
  '```js',
  'const answer = 42;',
  '```',
  '',
  '<script>window.__summaryScript = true;</script>',
  '<p onclick="window.__clicked = true" data-x="1">click me</p>',
].join('\n');

const browser = useBrowser();

const imageCount = (page) => page.evaluate(() => window.feedbackApp.imageHandler.getImages().length);

describe('feedback exchange', { skip }, () => {
  test('the agent gets the text and images answered on the page, and the page follows the next call', async () => {
    const s = await startMcp();
    try {
      const pending = s.call({ project_directory: s.box.root, summary: SUMMARY });
      await s.shown(1);
      let frames;
      const view = await openPage(browser(), s.opened()[0], {
        setup: async (_, page) => {
          frames = watchSockets(page);
          await page.clock.install();
        },
      });
      const { page } = view;

      // The summary is rendered as sanitised Markdown.
      await waitForPage(page, () => !!document.querySelector('#combinedSummaryContent h1'));
      const summary = await page.evaluate(() => {
        const box = document.getElementById('combinedSummaryContent');
        return {
          h1: box.querySelector('h1')?.textContent,
          items: [...box.querySelectorAll('ul > li')].map((li) => li.textContent),
          code: box.querySelector('pre > code')?.textContent,
          scripts: box.querySelectorAll('script').length,
          handlers: box.querySelectorAll('[onclick], [data-x]').length,
          ran: window.__summaryScript === true,
        };
      });
      assert.deepEqual(summary, {
        h1: 'Report',
        items: ['first item', 'second item'],
        code: 'const answer = 42;\n',
        scripts: 0,
        handlers: 0,
        ran: false,
      });
      await page.click('#combinedSummaryContent p');
      assert.equal(await page.evaluate(() => window.__clicked === true), false);

      // Text, then one image each by file choice, paste and drop.
      await page.click('#combinedFeedbackText');
      await page.keyboard.type('看起来不错');
      await page.keyboard.press('Enter');
      await page.keyboard.type('second line');
      // A click on the upload area opens the file picker.
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#combinedImageUploadText')]);
      assert.equal(chooser.isMultiple(), true);
      await chooser.setFiles({ name: 'chosen.png', mimeType: 'image/png', buffer: png(120, 80, [200, 0, 0]) });
      await waitForPage(page, () => window.feedbackApp.imageHandler.getImages().length === 1);
      assert.equal(await pasteOrDrop(page, 'paste', '#combinedFeedbackText', [{ name: 'pasted.png', type: 'image/png', bytes: png(60, 90, [0, 200, 0]) }]), true);
      await waitForPage(page, () => window.feedbackApp.imageHandler.getImages().length === 2);
      assert.equal(await pasteOrDrop(page, 'drop', '#combinedImageUploadArea', [{ name: 'dropped.png', type: 'image/png', bytes: png(30, 30, [0, 0, 200]) }]), true);
      await waitForPage(page, () => window.feedbackApp.imageHandler.getImages().length === 3);
      // One more, taken away again with its remove button (which opens no picker).
      await page.setInputFiles('#combinedImageInput', { name: 'removed.png', mimeType: 'image/png', buffer: png(10, 10) });
      await waitForPage(page, () => window.feedbackApp.imageHandler.getImages().length === 4);
      // The picker would open 50 ms after a click on the area: on the page
      // clock, stopped here and moved past that by the test.
      await pauseClock(page);
      await page.evaluate(() => {
        window.__pickerClicks = 0;
        document.getElementById('combinedImageInput').addEventListener('click', () => (window.__pickerClicks += 1));
      });
      await page.click('#combinedImagePreviewContainer .image-remove-btn[data-index="3"]');
      await waitForPage(page, () => window.feedbackApp.imageHandler.getImages().length === 3);
      await page.clock.runFor(1000);
      assert.equal(await page.evaluate(() => window.__pickerClicks), 0, 'no file picker');
      await page.clock.resume();
      assert.equal(await page.locator('#combinedImagePreviewContainer .image-preview-item').count(), 3);

      await page.keyboard.press('Control+Enter');
      const result = await pending;
      const [text, ...rest] = result.content;
      assert.match(text.text, /^=== 用户反馈 ===\n看起来不错\nsecond line\n\n=== 图片附件概要 ===\n用户提供了 3 张图片：/);
      const names = [...text.text.matchAll(/^ {2}\d\. (\S+)/gm)].map((m) => m[1]);
      assert.deepEqual(names, ['chosen.png', 'pasted.png', 'dropped.png']);
      const images = rest.filter((item) => item.type === 'image');
      assert.equal(images.length, 3);
      for (const image of images) {
        assert.equal(image.mimeType, 'image/jpeg');
        assert.deepEqual([...Buffer.from(image.data, 'base64').subarray(0, 3)], [0xff, 0xd8, 0xff]);
      }
      const submits = frames.sent.filter((f) => f.type === 'submit_feedback');
      assert.equal(submits.length, 1, 'one answer sent');

      // The page shows that it has answered.
      await waitForPage(page, () => window.feedbackApp.uiManager.getFeedbackState() === 'feedback_submitted');
      const done = await page.evaluate(() => ({
        button: document.getElementById('submitBtn').textContent.trim(),
        disabled: document.getElementById('submitBtn').disabled,
        box: document.getElementById('combinedFeedbackText').disabled,
      }));
      assert.deepEqual(done, { button: '已提交', disabled: true, box: true });

      // The next call reaches the open page over its socket; no new browser window.
      const second = s.call({ project_directory: s.box.root, summary: 'Round **two**' });
      await waitForPage(page, () => document.querySelector('#combinedSummaryContent strong')?.textContent === 'two');
      await waitForPage(page, () => window.feedbackApp.uiManager.getFeedbackState() === 'waiting_for_feedback');
      const fresh = await page.evaluate(() => ({
        text: document.getElementById('combinedFeedbackText').value,
        disabled: document.getElementById('combinedFeedbackText').disabled,
        previews: document.querySelectorAll('#combinedImagePreviewContainer .image-preview-item').length,
        images: window.feedbackApp.imageHandler.getImages().length,
      }));
      assert.deepEqual(fresh, { text: '', disabled: false, previews: 0, images: 0 });
      assert.equal(s.opened().length, 1, 'a connected page is not opened again');

      await page.fill('#combinedFeedbackText', 'second answer');
      await page.click('#submitBtn');
      const r2 = await second;
      assert.equal(r2.content[0].text, '=== 用户反馈 ===\nsecond answer');
      await waitForPage(page, () => window.feedbackApp.uiManager.getFeedbackState() === 'feedback_submitted');
      assert.equal(frames.sent.filter((f) => f.type === 'submit_feedback').length, 2);
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await s.close();
    }
  });

  test('two open pages follow one answer, and the pager walks the archived exchanges', async () => {
    const s = await startMcp();
    try {
      const calls = [];
      const ask = (summary) => {
        const call = s.call({ project_directory: s.box.root, summary });
        calls.push(call);
        return call;
      };
      const first = ask('# one');
      await s.shown(1);
      const a = await openPage(browser(), s.opened()[0]);
      const b = await openPage(browser(), s.opened()[0]);
      assert.equal(JSON.parse((await s.get('/api/current-session')).text).ws_connections, 2);
      await a.page.fill('#combinedFeedbackText', 'first answer');
      await a.page.keyboard.press('Control+Enter');
      await first;
      // The other page learns of the answer over its own socket: answered elsewhere.
      await waitForPage(b.page, () => window.feedbackApp.uiManager.getFeedbackState() === 'request_ended');

      const second = ask('# two');
      for (const v of [a, b]) await waitForPage(v.page, () => document.querySelector('#combinedSummaryContent h1')?.textContent === 'two');
      await b.page.fill('#combinedFeedbackText', 'second answer');
      await b.page.click('#submitBtn');
      assert.equal((await second).content[0].text, '=== 用户反馈 ===\nsecond answer');
      await waitForPage(a.page, () => window.feedbackApp.uiManager.getFeedbackState() === 'request_ended');

      const third = ask('# three');
      third.catch(() => {});
      const { page } = a;
      // The counter and the summary are drawn apart: wait for both.
      await waitForPage(
        page,
        () =>
          document.getElementById('historyCounter').textContent === '最新 (3/3)' &&
          document.querySelector('#combinedSummaryContent h1')?.textContent === 'three');
      const nav = () =>
        page.evaluate(() => ({
          counter: document.getElementById('historyCounter').textContent,
          prev: document.getElementById('prevHistoryBtn').disabled,
          next: document.getElementById('nextHistoryBtn').disabled,
          summary: document.querySelector('#combinedSummaryContent h1')?.textContent,
          text: document.getElementById('combinedFeedbackText').value,
        }));
      assert.deepEqual(await nav(), { counter: '最新 (3/3)', prev: false, next: true, summary: 'three', text: '' });
      await page.click('#prevHistoryBtn');
      assert.deepEqual(await nav(), { counter: '历史 2/3', prev: false, next: false, summary: 'two', text: 'second answer' });
      await page.click('#prevHistoryBtn');
      assert.deepEqual(await nav(), { counter: '历史 1/3', prev: true, next: false, summary: 'one', text: 'first answer' });
      await page.click('#nextHistoryBtn');
      await page.click('#nextHistoryBtn');
      assert.equal((await nav()).counter, '最新 (3/3)');
      assert.equal((await nav()).summary, 'three');
      // The load card counts the answered rounds.
      await waitForPage(page, () => document.getElementById('sessionEconomyTitle').textContent === '本轮会话负载低（第 2 轮）');
      for (const v of [a, b]) {
        assert.deepEqual(v.clean(), { errors: [], failed: [] });
        await v.close();
      }
    } finally {
      await s.close();
    }
  });

  test('a page opened on a session answered elsewhere says so and sends nothing until the next call', async () => {
    const s = await startMcp();
    try {
      const first = s.call({ project_directory: s.box.root, summary: 'answered elsewhere' });
      await s.shown(1);
      assert.equal((await s.submit({ feedback: 'over HTTP' })).delivered, true);
      await first;
      let frames;
      const view = await openPage(browser(), s.opened()[0], {
        setup: async (_, page) => {
          frames = watchSockets(page);
          await page.clock.install();
        },
      });
      const { page } = view;
      await waitForPage(page, () => window.feedbackApp.uiManager.getFeedbackState() === 'request_ended');
      // Past the page's start-up timers (on its clock) and what they asked
      // the server: it stays answered and keeps quiet.
      await pauseClock(page);
      await page.clock.runFor(3000);
      await view.idle();
      await view.barrier();
      assert.equal(await feedbackState(page), 'request_ended');
      const ui = await page.evaluate(() => ({
        button: document.getElementById('submitBtn').disabled,
        box: document.getElementById('combinedFeedbackText').disabled,
      }));
      assert.deepEqual(ui, { button: false, box: false });
      await page.keyboard.press('Control+Enter');
      assert.deepEqual(await view.sent('submit_feedback'), []);
      await page.clock.resume();

      const next = s.call({ project_directory: s.box.root, summary: 'a new request' });
      await waitForPage(page, () => window.feedbackApp.uiManager.getFeedbackState() === 'waiting_for_feedback');
      await page.fill('#combinedFeedbackText', 'now answered here');
      await page.keyboard.press('Control+Enter');
      assert.equal((await next).content[0].text, '=== 用户反馈 ===\nnow answered here');
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await s.close();
    }
  });
});
