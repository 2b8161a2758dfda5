// The summary-history pager against the current request, through the real
// binary in Chromium: whatever takes the page out of an archived exchange
// (a submit, the pager's own button, a new request, the auto-submit) puts
// the current request's summary back on screen, and an answer is sent only
// with that summary showing.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startMcp } from '../lib/index.mjs';
import { skip, openPage, waitForPage, recordToasts, toasts, watchSockets, withWatchedPage, useBrowser } from '../lib/page.mjs';

const browser = useBrowser();

const BACK_TOAST = '已回到当前请求，反馈未发送。请确认摘要和输入内容后再次提交';

/**
 * A server whose first request has been answered on an open page and whose
 * second (`# current`) is waiting there; `fn(s, view, call)`.
 */
function withArchivedExchange(fn) {
  return withWatchedPage(browser(), { summary: '# archived' }, async (s, view, first) => {
    const { page } = view;
    await page.fill('#combinedFeedbackText', 'archived answer');
    await page.keyboard.press('Control+Enter');
    await first;
    const call = s.call({ project_directory: s.box.root, summary: '# current' });
    await waitForPage(page, () => document.getElementById('historyCounter').textContent === '最新 (2/2)'
      && document.querySelector('#combinedSummaryContent h1')?.textContent === 'current'
      && window.feedbackApp.uiManager.getFeedbackState() === 'waiting_for_feedback');
    await fn(s, view, call);
  });
}

const screen = (page) => page.evaluate(() => ({
  counter: document.getElementById('historyCounter').textContent,
  summary: document.querySelector('#combinedSummaryContent h1')?.textContent,
  text: document.getElementById('combinedFeedbackText').value,
  readOnly: document.getElementById('combinedFeedbackText').readOnly,
}));

const submits = (view) => view.frames.sent.filter((f) => f.type === 'submit_feedback');

// Ways out of the archived exchange, each ending on the current request.
const WAYS_OUT = [
  ['the submit button', (page) => page.click('#submitBtn'), true],
  ['Ctrl+Enter', (page) => page.keyboard.press('Control+Enter'), true],
  ['the pager', (page) => page.click('#nextHistoryBtn'), false],
];

describe('summary history pager', { skip }, () => {
  for (const [name, leave, toastsWhy] of WAYS_OUT) {
    test(`leaving an archived exchange by ${name} shows the current summary; the answer goes under it`, async () => {
      await withArchivedExchange(async (s, view, call) => {
        const { page } = view;
        await page.fill('#combinedFeedbackText', 'my draft');
        await page.click('#prevHistoryBtn');
        assert.deepEqual(await screen(page), { counter: '历史 1/2', summary: 'archived', text: 'archived answer', readOnly: true });

        await leave(page);
        assert.deepEqual(await screen(page), { counter: '最新 (2/2)', summary: 'current', text: 'my draft', readOnly: false });
        if (toastsWhy) await waitForPage(page, (t) => window.__toasts.some((x) => x.text === t), BACK_TOAST);
        else assert.ok(!(await toasts(page)).includes(BACK_TOAST));
        assert.deepEqual(submits(view).length, 1, 'only the first answer was sent');

        // What is on screen now is what is answered.
        await page.keyboard.press('Control+Enter');
        assert.equal((await call).content[0].text, '=== 用户反馈 ===\nmy draft');
        assert.equal((await screen(page)).summary, 'current');
      });
    });
  }

  test('a new request that arrives while an archived exchange is on show is drawn, with the pager on it', async () => {
    await withArchivedExchange(async (s, view, call) => {
      const { page } = view;
      await page.click('#prevHistoryBtn');
      assert.equal((await screen(page)).summary, 'archived');
      call.catch(() => {});
      const next = s.call({ project_directory: s.box.root, summary: '# newest' });
      await waitForPage(page, () => document.querySelector('#combinedSummaryContent h1')?.textContent === 'newest');
      const now = await screen(page);
      assert.equal(now.readOnly, false);
      assert.match(now.counter, /^最新 \(\d\/\d\)$/);
      await page.fill('#combinedFeedbackText', 'for the newest');
      await page.keyboard.press('Control+Enter');
      assert.equal((await next).content[0].text, '=== 用户反馈 ===\nfor the newest');
    });
  });
});
