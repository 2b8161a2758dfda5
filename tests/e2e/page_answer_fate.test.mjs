// What the feedback page says about an answer, through the real binary in
// Chromium: it is called sent only when the server says a waiting call took
// it. When the call ends first (its time-out, the agent's cancel, a newer
// call, the server's end) the page says so, the box stays open, and what it
// holds goes to the next request; a second page on the same request is told
// that it was answered elsewhere and keeps its own draft.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startMcp, WAIT_MS } from '../lib/index.mjs';
import { skip, openPage, waitForPage, recordToasts, watchSockets, useBrowser } from '../lib/page.mjs';
import { reconnectOnClock, lostConnection } from './page_faults_lib.mjs';

const browser = useBrowser();

const TIMEOUT_REPLY = /^=== 用户反馈 ===\n⚠️ 等待用户反馈超时/;

const pageState = (page) =>
  page.evaluate(() => {
    const box = document.getElementById('combinedFeedbackText');
    const notice = document.getElementById('answerNotice');
    return {
      state: window.feedbackApp.uiManager.getFeedbackState(),
      text: box.value,
      editable: !box.disabled && !box.readOnly,
      button: document.getElementById('submitBtn').textContent.trim(),
      notice: notice.hidden ? null : notice.getAttribute('data-i18n'),
    };
  });

const waitState = (page, state) => waitForPage(page, (s) => window.feedbackApp.uiManager.getFeedbackState() === s, state);
const waitNotice = (page, key) => waitForPage(page, (k) => !document.getElementById('answerNotice').hidden && document.getElementById('answerNotice').getAttribute('data-i18n') === k, key);
const waitSummary = (page, title) => waitForPage(page, (t) => document.querySelector('#combinedSummaryContent h1')?.textContent === t, title);

async function openOn(s, { clock = false } = {}) {
  let frames;
  const view = await openPage(browser(), s.opened()[0], {
    setup: async (_, page) => {
      if (clock) await page.clock.install();
      await recordToasts(page);
      frames = watchSockets(page);
    },
  });
  view.frames = frames;
  return view;
}

const currentId = async (s) => JSON.parse((await s.get('/api/current-session')).text).session_id;

async function typeAnswer(page, text) {
  await page.fill('#combinedFeedbackText', text);
  await page.dispatchEvent('#combinedFeedbackText', 'input');
}

// Each way a call ends before the answer: how it ends, and what the page
// then shows. `start` makes the first call; `end` ends it and gives the
// server that takes the next request (the same one but for the server's end).
const ENDINGS = [
  {
    name: 'its time-out',
    // The page must be on the request when the time is up: a machine too
    // slow for that gets the next, longer time-out.
    async start(s, seconds) {
      return { call: s.call({ project_directory: s.box.root, summary: '# first', timeout: seconds }) };
    },
    async end(ctx) {
      assert.match((await ctx.call).content[0].text, TIMEOUT_REPLY);
      return ctx.s;
    },
    state: 'request_ended',
    notice: 'feedback.notice.timeout',
  },
  {
    name: 'the agent\'s cancel',
    async start(s) {
      const abort = new AbortController();
      const call = s.client.callTool({ name: 'tovik_back', arguments: { project_directory: s.box.root, summary: '# first' } }, undefined, { signal: abort.signal, timeout: WAIT_MS * 5 });
      call.catch(() => {});
      return { call, abort };
    },
    async end(ctx) {
      ctx.abort.abort('the user stopped the agent');
      await assert.rejects(ctx.call);
      return ctx.s;
    },
    state: 'request_ended',
    notice: 'feedback.notice.cancelled',
  },
  {
    name: 'a newer call',
    async start(s) {
      const call = s.call({ project_directory: s.box.root, summary: '# first' });
      call.catch(() => {});
      return { call };
    },
    async end(ctx) {
      // The next request comes before the answer: the first is abandoned
      // (never answered) and its page follows the second.
      ctx.next = ctx.s.call({ project_directory: ctx.s.box.root, summary: '# second' });
      // An answer the page sends for the first request after that is refused.
      const { page } = ctx.view;
      await waitSummary(page, 'second');
      await page.evaluate((old) => window.feedbackApp.webSocketManager.websocket.send(JSON.stringify({ type: 'submit_feedback', session_id: old, submission_id: 'stale-1', feedback: 'late' })), ctx.firstId);
      await ctx.view.barrier();
      const refused = ctx.view.frames.received.find((f) => f.type === 'submit_result' && f.submission_id === 'stale-1');
      assert.equal(refused.delivered, false);
      assert.equal(refused.reason, 'other_request');
      return ctx.s;
    },
    // The page is on the second request already, the draft kept.
    state: 'waiting_for_feedback',
    notice: 'feedback.draftKept',
  },
  {
    name: 'the server\'s end',
    clock: true,
    async start(s) {
      const call = s.call({ project_directory: s.box.root, summary: '# first' });
      call.catch(() => {});
      return { call };
    },
    async end(ctx) {
      const { page } = ctx.view;
      const port = ctx.s.port;
      const box = ctx.s.box;
      await ctx.s.close({ keepBox: true });
      ctx.s = null;
      await lostConnection(page);
      // Sent while the server is away: held, and the page says so.
      await page.keyboard.press('Control+Enter');
      await waitNotice(page, 'feedback.notice.held');
      // The same user starts the program again, and the agent calls it.
      const s = await startMcp({ MCP_WEB_PORT: String(port) }, { box });
      ctx.next = s.call({ project_directory: s.box.root, summary: '# second' });
      await s.shown(2);
      await reconnectOnClock(page);
      return s;
    },
    // The held answer was for the request that went with the server: it
    // stays in the box, and the notice says why.
    state: 'waiting_for_feedback',
    notice: 'feedback.notSentRequestChanged',
  },
];

describe('the fate of an answer', { skip }, () => {
  for (const ending of ENDINGS) {
    test(`a call ended by ${ending.name}: the page says so and the text goes to the next request`, async () => {
      const ANSWER = `kept after ${ending.name}`;
      let ctx;
      for (const seconds of [4, 8, 16, 32, 64]) {
        const s = await startMcp();
        ctx = { s, box: s.box, ...(await ending.start(s, seconds)) };
        await s.shown(1);
        ctx.firstId = await currentId(s);
        ctx.view = await openOn(s, { clock: ending.clock });
        const onTime = await Promise.race([
          waitForPage(ctx.view.page, (id) => window.feedbackApp._connectionSession === id, ctx.firstId).then(() => true),
          Promise.resolve(ctx.call).then(() => false, () => false),
        ]);
        if (onTime || ending.name !== 'its time-out') break;
        await ctx.view.close();
        await s.close();
      }
      const { page } = ctx.view;
      try {
        await typeAnswer(page, ANSWER);
        const s = await ending.end(ctx);
        ctx.s = s;
        await waitState(page, ending.state);
        await waitNotice(page, ending.notice);
        const shown = await pageState(page);
        assert.equal(shown.text, ANSWER);
        assert.equal(shown.editable, true);
        assert.equal(shown.button, '提交');
        // Nothing was ever called sent.
        assert.equal(await page.evaluate(() => window.__toasts.some((t) => t.text === '反馈已成功提交')), false);

        if (ending.state === 'request_ended') {
          // A press now sends nothing: the request is gone.
          const before = ctx.view.frames.sent.filter((f) => f.type === 'submit_feedback').length;
          await page.keyboard.press('Control+Enter');
          await ctx.view.barrier();
          assert.equal(ctx.view.frames.sent.filter((f) => f.type === 'submit_feedback').length, before);
          ctx.next = s.call({ project_directory: s.box.root, summary: '# second' });
        }
        // The next request: the text is still in the box, and goes to it.
        await waitSummary(page, 'second');
        await waitState(page, 'waiting_for_feedback');
        assert.equal((await pageState(page)).text, ANSWER);
        await page.focus('#combinedFeedbackText');
        await page.keyboard.press('Control+Enter');
        assert.match((await ctx.next).content[0].text, new RegExp(`^=== 用户反馈 ===\\n${ANSWER}`));
        await waitState(page, 'feedback_submitted');
        assert.ok(await page.evaluate(() => window.__toasts.some((t) => t.text === '反馈已成功提交')));
        assert.deepEqual(ctx.view.clean().errors, []);
      } finally {
        await ctx.view.close();
        if (ctx.s) await ctx.s.close({ keepBox: true });
        ctx.box.cleanup();
      }
    });
  }

  test('of two pages on one request, only the one that sent is told it sent; the other keeps its draft', async () => {
    const s = await startMcp();
    const first = s.call({ project_directory: s.box.root, summary: '# first' });
    await s.shown(1);
    const a = await openOn(s);
    const b = await openOn(s);
    try {
      await typeAnswer(a.page, 'written on A');
      await typeAnswer(b.page, 'sent from B');
      await b.page.focus('#combinedFeedbackText');
      await b.page.keyboard.press('Control+Enter');
      assert.match((await first).content[0].text, /^=== 用户反馈 ===\nsent from B/);
      await waitState(b.page, 'feedback_submitted');
      await waitState(a.page, 'request_ended');
      await waitNotice(a.page, 'feedback.notice.answeredElsewhere');
      assert.deepEqual(await pageState(a.page), {
        state: 'request_ended',
        text: 'written on A',
        editable: true,
        button: '提交',
        notice: 'feedback.notice.answeredElsewhere',
      });
      assert.equal(await a.page.evaluate(() => window.__toasts.some((t) => t.text === '反馈已成功提交')), false);
      // A reload of A is told the same, and keeps the draft.
      await a.reload();
      await waitNotice(a.page, 'feedback.notice.answeredElsewhere');
      assert.equal((await pageState(a.page)).text, 'written on A');

      // A's draft goes to the next request.
      const second = s.call({ project_directory: s.box.root, summary: '# second' });
      await waitSummary(a.page, 'second');
      await waitState(a.page, 'waiting_for_feedback');
      assert.equal((await pageState(a.page)).text, 'written on A');
      await a.page.focus('#combinedFeedbackText');
      await a.page.keyboard.press('Control+Enter');
      assert.match((await second).content[0].text, /^=== 用户反馈 ===\nwritten on A/);
      await waitState(a.page, 'feedback_submitted');
    } finally {
      await a.close();
      await b.close();
      await s.close();
    }
  });
});

describe('a text longer than the agent receives', { skip }, () => {
  test('a 9,000-character answer: the page shows the count against the limit and says the agent gets part of it', async () => {
    const s = await startMcp();
    const call = s.call({ project_directory: s.box.root, summary: '# long' });
    await s.shown(1);
    const view = await openOn(s);
    const { page } = view;
    try {
      await typeAnswer(page, 'x'.repeat(3990));
      assert.equal(await page.isHidden('#feedbackLengthNotice'), true, 'within the limit: no word');
      // Characters, not bytes: each of these is three bytes and one character.
      await typeAnswer(page, '长'.repeat(4000) + 'y'.repeat(5000));
      await waitForPage(page, () => !document.getElementById('feedbackLengthNotice').hidden);
      assert.equal(await page.textContent('#feedbackLengthNotice'), '9000 / 4000 字：超出了代理可完整接收的长度，代理只会收到开头和结尾，中间的部分会被省略');
      await page.focus('#combinedFeedbackText');
      await page.keyboard.press('Control+Enter');
      await waitForPage(page, () => window.__toasts.some((t) => t.text === '文字超出代理可完整接收的长度，代理只会收到开头和结尾'));
      const text = (await call).content[0].text;
      assert.match(text, /\[已省略 5000 字符，避免超长反馈增加 token\]/);
      await waitState(page, 'feedback_submitted');
      // Sent: the box is emptied for the next request, and the notice goes with the text.
      const next = s.call({ project_directory: s.box.root, summary: '# after' });
      next.catch(() => {});
      await waitSummary(page, 'after');
      await waitForPage(page, () => document.getElementById('feedbackLengthNotice').hidden);
    } finally {
      await view.close();
      await s.close();
    }
  });
});

describe('a new request while another tab is open', { skip }, () => {
  test('on Settings the view returns to the work area; while a field there is edited the work area\'s tab is marked', async () => {
    const s = await startMcp();
    const first = s.call({ project_directory: s.box.root, summary: '# one' });
    first.catch(() => {});
    await s.shown(1);
    const view = await openOn(s);
    const { page } = view;
    const tab = () => page.evaluate(() => window.feedbackApp.uiManager.getCurrentTab());
    try {
      await page.click('.tab-button[data-tab="settings"]');
      assert.equal(await tab(), 'settings');
      const second = s.call({ project_directory: s.box.root, summary: '# two' });
      second.catch(() => {});
      await waitSummary(page, 'two');
      await waitForPage(page, () => window.feedbackApp.uiManager.getCurrentTab() === 'combined');
      assert.equal(await page.isHidden('#newRequestBadge'), true);

      // A field on Settings being edited: the view stays, and the work area's tab is marked.
      await page.click('.tab-button[data-tab="settings"]');
      await page.focus('#autoSubmitTimeout');
      const third = s.call({ project_directory: s.box.root, summary: '# three' });
      third.catch(() => {});
      await waitSummary(page, 'three');
      await waitForPage(page, () => !document.getElementById('newRequestBadge').hidden);
      assert.equal(await tab(), 'settings');
      assert.equal(await page.textContent('#newRequestBadge'), '新请求');
      await page.click('.tab-button[data-tab="combined"]');
      assert.equal(await page.isHidden('#newRequestBadge'), true);
    } finally {
      await view.close();
      await s.close();
    }
  });
});
