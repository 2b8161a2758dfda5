// Faults of the feedback page found in use, each driven through the real
// binary in Chromium: the new-session command on a later request, a held
// answer across a restarted server (with a new request, or with none), the
// reconnect tries after an outage, the status texts while reconnecting, the
// offline indicator, a file dropped beside the upload area, paging the
// summary history over a draft, the waiting page moving on, the history
// retention with and without a settings file, and a stored settings file
// left alone by a start-up that changes nothing. Time-driven behaviour (the
// reconnect back-off, the 30 s retry, the waiting page's poll) runs on the
// page clock.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startMcp, startRaw, makeSandbox, freePort, until, png } from '../lib/index.mjs';
import { skip, launchBrowser, browserOnline, openPage, waitForPage, feedbackState, watchSockets, readProfile, writeProfile, relay, recordToasts, toasts, profileDir, savesSettled } from '../lib/page.mjs';

let browser;
// Tests that take the browser offline and back need one that sees a network.
let offlineSkip = skip;
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  if (!(await browserOnline(browser))) offlineSkip = 'Chromium sees no network interface here: it cannot be taken offline and back';
});
after(async () => {
  if (browser) await browser.close();
});

// Set-up of a page that runs on a controlled clock and records its toasts and frames.
function clocked(record) {
  return async (_, page) => {
    await page.clock.install();
    await recordToasts(page);
    if (record) record.frames = watchSockets(page);
  };
}

/**
 * Moves the page clock on until the page's socket is greeted again and has
 * heard which request the server holds; between steps it waits until a try
 * has been scheduled and none is under way, so no try is skipped.
 */
async function reconnectOnClock(page, step = 31000) {
  for (let i = 0; i < 12; i++) {
    const state = await waitForPage(page, () => {
      const app = window.feedbackApp;
      const ws = app.webSocketManager;
      if (ws.isReady() && app._connectionSession !== undefined) return 'ready';
      return ws._reconnectTimer !== null && !ws.websocket ? 'waiting' : false;
    });
    if (state === 'ready') return;
    await page.clock.fastForward(step);
  }
  throw new Error('the page did not reconnect');
}

// The page noticed that its server went away.
const lostConnection = (page) => waitForPage(page, () => !window.feedbackApp.webSocketManager.isConnected && !window.feedbackApp.webSocketManager.websocket);

const submits = (record) => record.frames.sent.filter((f) => f.type === 'submit_feedback');

// The program's test mode (a server with no request) on the given port, in
// `given` (a sandbox its caller removes) or a sandbox of its own, until the
// test closes it.
async function testModeOn(port, given, seconds = 86400) {
  const box = given || makeSandbox();
  const proc = startRaw(['test', '--web', '--timeout', String(seconds)], { ...box.env, MCP_WEB_PORT: String(port) });
  await until(async () => {
    try {
      return (await fetch(`http://127.0.0.1:${port}/api/version`)).ok;
    } catch {
      return false;
    }
  }, 'test-mode server up');
  return {
    async close() {
      proc.child.kill('SIGTERM');
      await proc.exited;
      if (!given) box.cleanup();
    },
  };
}

// A server holding one request with `summary`, for `fn(s, call)`; an unawaited request is left to the server's end.
async function withRequest(summary, fn) {
  const s = await startMcp();
  try {
    const call = s.call({ project_directory: s.box.root, summary });
    call.catch(() => {});
    await s.shown(1);
    await fn(s, call);
  } finally {
    await s.close();
  }
}

// A replacement server on `port`, started by the same user (in the same
// sandbox `box`): a new MCP server with a new request, or a server with none.
const REPLACEMENTS = [
  {
    name: 'a restarted server with a new request',
    async start(port, box) {
      const s = await startMcp({ MCP_WEB_PORT: String(port) }, { box });
      const shown = s.opened().length; // the earlier server's page
      const call = s.call({ project_directory: s.box.root, summary: 'the new request' });
      call.catch(() => {});
      await s.shown(shown + 1);
      return { s, call, close: () => s.close() };
    },
    toast: '请求已变更，之前的反馈未发送，内容已保留在输入框中',
  },
  {
    name: 'a server with no request',
    start: async (port, box) => testModeOn(port, box),
    toast: '当前没有等待反馈的请求，反馈未发送，内容已保留在输入框中',
  },
];

describe('page faults', { skip }, () => {
  test('the new-session command runs once for each later request, whichever message brings it', async () => {
    const s = await startMcp();
    try {
      writeProfile(s.box, 'ui_settings.json', { autoCommandEnabled: true, commandOnNewSession: 'echo new', commandOnFeedbackSubmit: '' });
      const first = s.call({ project_directory: s.box.root, summary: 'first request' });
      await s.shown(1);
      const record = {};
      const view = await openPage(browser, s.opened()[0], { setup: (_, page) => void (record.frames = watchSockets(page)) });
      const { page } = view;
      const runs = () => record.frames.sent.filter((f) => f.type === 'run_command');
      assert.deepEqual(runs(), [], 'the request the page opened on runs nothing');
      await page.fill('#combinedFeedbackText', 'one');
      await page.keyboard.press('Control+Enter');
      await first;

      const requests = ['second request', 'third request'];
      for (const [n, summary] of requests.entries()) {
        const call = s.call({ project_directory: s.box.root, summary });
        await waitForPage(page, (t) => document.getElementById('combinedSummaryContent').textContent.includes(t)
          && window.feedbackApp.uiManager.getFeedbackState() === 'waiting_for_feedback', summary);
        await until(() => record.frames.received.filter((f) => f.type === 'command_output').length === n + 1, 'command output');
        await page.fill('#combinedFeedbackText', summary);
        await page.keyboard.press('Control+Enter');
        await call;
      }
      assert.deepEqual(runs(), [{ type: 'run_command', command: 'echo new' }, { type: 'run_command', command: 'echo new' }]);
      const outputs = record.frames.received.filter((f) => f.type === 'command_output');
      assert.deepEqual(outputs.map((f) => [f.stdout, f.exit_code]), [['new\n', 0], ['new\n', 0]]);
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await s.close();
    }
  });

  for (const replacement of REPLACEMENTS) {
    test(`an answer held while the server is down is never sent to ${replacement.name}; the text stays`, async () => {
      const s = await startMcp();
      let next;
      let closed = false;
      try {
        const call = s.call({ project_directory: s.box.root, summary: 'the old request' });
        call.catch(() => {});
        await s.shown(1);
        const record = {};
        const view = await openPage(browser, s.opened()[0], {
          setup: clocked(record),
          // Requests of the page while no server listens.
          allow: [['GET', '/api/current-session'], ['GET', '/api/summary-history'], ['POST', '/api/save-session-history'], ['GET', '/api/all-sessions']],
        });
        const { page } = view;
        await s.close({ keepBox: true });
        closed = true;
        await lostConnection(page);

        await page.fill('#combinedFeedbackText', 'held answer');
        await page.keyboard.press('Control+Enter');
        assert.ok((await toasts(page)).includes('WebSocket 连接中，反馈将在连接就绪后自动提交...'));

        next = await replacement.start(s.port, s.box);
        await reconnectOnClock(page);
        await waitForPage(page, (t) => window.__toasts.some((x) => x.text === t), replacement.toast);
        assert.equal(await page.inputValue('#combinedFeedbackText'), 'held answer');
        assert.equal(await feedbackState(page), 'waiting_for_feedback');
        assert.deepEqual(submits(record), [], 'nothing was sent');
        assert.ok(!(await toasts(page)).includes('反馈已提交，请等待下次 MCP 调用'));

        if (next.call) {
          assert.equal(JSON.parse((await next.s.get('/api/current-session')).text).feedback_completed, false, 'the new request is unanswered');
          // The kept text can still be sent, on purpose, to the new request.
          await page.keyboard.press('Control+Enter');
          assert.equal((await next.call).content[0].text, '=== 用户反馈 ===\nheld answer');
        } else {
          // No request: sending again keeps the text and says so.
          const shown = (await toasts(page)).length;
          await page.keyboard.press('Control+Enter');
          await waitForPage(page, (n) => window.__toasts.length > n, shown);
          assert.equal((await toasts(page)).at(-1), replacement.toast);
          assert.deepEqual(submits(record), []);
          assert.equal(await page.inputValue('#combinedFeedbackText'), 'held answer');
        }
        assert.deepEqual(view.errors, []);
        await view.close();
      } finally {
        if (next) await next.close();
        if (!closed) await s.close({ keepBox: true });
        s.box.cleanup();
      }
    });
  }

  // After the quick tries are used up, each of these brings the held answer out.
  const TRIGGERS = [
    ['the 30 s retry', async (page) => page.clock.fastForward(30000)],
    ['focus', async (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')))],
    ['going online', async (page, context) => {
      await context.setOffline(true);
      await context.setOffline(false);
    }],
  ];
  for (const [name, trigger] of TRIGGERS) {
    test(`after the tries are used up a held answer waits for the connection; ${name} sends it`, async (t) => {
      if (name === 'going online' && offlineSkip) return t.skip(offlineSkip);
      const s = await startMcp();
      const link = await relay(s.port);
      try {
        const call = s.call({ project_directory: s.box.root, summary: 'held through an outage' });
        await s.shown(1);
        const record = {};
        const view = await openPage(browser, link.url(s.opened()[0]), { setup: clocked(record) });
        const { page, context } = view;
        await link.down();
        await lostConnection(page);
        for (let i = 0; i < 8 && !(await page.evaluate(() => window.feedbackApp.webSocketManager.isGivenUp())); i++) {
          await waitForPage(page, () => window.feedbackApp.webSocketManager._reconnectTimer !== null && !window.feedbackApp.webSocketManager.websocket);
          await page.clock.fastForward(17000);
        }
        await waitForPage(page, () => window.feedbackApp.webSocketManager.isGivenUp());
        assert.equal((await toasts(page)).filter((t) => t === 'WebSocket 连接失败，请刷新页面重试').length, 1, JSON.stringify(await toasts(page)));

        await page.fill('#combinedFeedbackText', 'held answer');
        await page.keyboard.press('Control+Enter');
        assert.equal((await toasts(page)).at(-1), '连接已断开，反馈将在连接恢复后自动提交...');

        await link.up();
        await trigger(page, context);
        const result = await call;
        assert.equal(result.content[0].text, '=== 用户反馈 ===\nheld answer');
        // The browser reports its frames on its own time: the agent may hear first.
        await until(() => submits(record).length === 1, 'one submit_feedback frame');
        assert.equal(submits(record).length, 1);
        assert.deepEqual(view.errors, []);
        await view.close();
      } finally {
        await link.close();
        await s.close();
      }
    });
  }

  test('while reconnecting, re-applied translations keep the try number in every language', async () => {
    const s = await startMcp();
    const link = await relay(s.port);
    try {
      const call = s.call({ project_directory: s.box.root, summary: 'status texts' });
      call.catch(() => {});
      await s.shown(1);
      const view = await openPage(browser, link.url(s.opened()[0]), { setup: clocked() });
      const { page } = view;
      await link.down();
      await lostConnection(page);
      // The first try fails as well: the second is announced.
      await waitForPage(page, () => window.feedbackApp.webSocketManager._reconnectTimer !== null && !window.feedbackApp.webSocketManager.websocket);
      await page.clock.fastForward(2100);
      await waitForPage(page, () => window.feedbackApp.webSocketManager.reconnectAttempts >= 2 && !window.feedbackApp.webSocketManager.websocket);
      // The language switch, a later re-application (a saved prompt, the
      // notification card) and the reading happen in one turn of the page,
      // so no further try can come between.
      const shown = (language) => page.evaluate((lang) => {
        const read = () => document.querySelector('#connectionStatusMinimal .status-text').textContent;
        if (lang) window.i18nManager.setLanguage(lang);
        const afterSwitch = read();
        window.i18nManager.applyTranslations();
        return { attempt: window.feedbackApp.webSocketManager.reconnectAttempts, afterSwitch, afterApply: read() };
      }, language);
      const cases = [
        [null, (n) => `重连中... (第${n}次)`],
        ['en', (n) => `Reconnecting... (attempt ${n})`],
        ['zh-TW', (n) => `重新連線中... (第${n}次)`],
        ['zh-CN', (n) => `重连中... (第${n}次)`],
      ];
      for (const [language, expected] of cases) {
        const got = await shown(language);
        assert.ok(got.attempt >= 2);
        assert.deepEqual([got.afterSwitch, got.afterApply], [expected(got.attempt), expected(got.attempt)], String(language));
      }
      await view.close();
    } finally {
      await link.close();
      await s.close();
    }
  });

  test('back online with the socket still open, the indicator shows the socket again', async (t) => {
    if (offlineSkip) return t.skip(offlineSkip);
    await withRequest('offline and back', async (s) => {
        const view = await openPage(browser, s.opened()[0]);
        const { page, context } = view;
        const status = () => page.evaluate(() => ({
          text: document.querySelector('#connectionStatusMinimal .status-text').textContent,
          open: window.feedbackApp.webSocketManager.websocket?.readyState === 1,
        }));
        await context.setOffline(true);
        await waitForPage(page, () => document.querySelector('#connectionStatusMinimal .status-text').textContent === '网络已断开');
        await context.setOffline(false);
        await waitForPage(page, () => navigator.onLine);
        const after = await status();
        if (after.open) {
          assert.deepEqual(after, { text: '已连接', open: true });
        } else {
          // Should the browser have cut the socket, the page reconnects and says so.
          await waitForPage(page, () => window.feedbackApp.webSocketManager.isReady());
          assert.equal((await status()).text, '已连接');
        }
        assert.equal(await page.getAttribute('#connectionStatusMinimal', 'class'), 'connection-status-compact connected');
        await view.close();
    });
  });

  // A real drop of a file from outside the page (a trusted drag), at the middle of `selector`.
  async function dropFile(page, selector, file) {
    const box = await page.locator(selector).boundingBox();
    const at = { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
    const cdp = await page.context().newCDPSession(page);
    const data = { items: [], files: [file], dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop']) {
      await cdp.send('Input.dispatchDragEvent', { type, ...at, data });
    }
    await cdp.detach();
  }

  const DROPS = [
    { name: 'while the form takes images, a drop beside the area is attached', answered: false, attached: 1 },
    { name: 'after the answer (the area is off), a drop is ignored', answered: true, attached: 0 },
  ];
  for (const c of DROPS) {
    test(`a file dropped beside the upload area never replaces the page: ${c.name}`, async () => {
      await withRequest('drop here', async (s, call) => {
        const file = join(s.box.root, 'dropped.png');
        writeFileSync(file, png(8, 8));
        const view = await openPage(browser, s.opened()[0]);
        const { page } = view;
        const url = page.url();
        if (c.answered) {
          await page.fill('#combinedFeedbackText', 'sent');
          await page.keyboard.press('Control+Enter');
          await call;
          await waitForPage(page, () => window.feedbackApp.uiManager.getFeedbackState() === 'feedback_submitted');
        } else {
          await page.fill('#combinedFeedbackText', 'typed answer');
        }
        for (const target of ['#combinedSummaryContent', '#combinedFeedbackText']) {
          await dropFile(page, target, file);
        }
        if (c.attached) {
          await waitForPage(page, (n) => window.feedbackApp.imageHandler.getImages().length === n, c.attached * 2);
          assert.equal(await page.locator('#combinedImagePreviewContainer .image-preview-item').count(), 2);
        }
        assert.equal(page.url(), url);
        assert.equal(await page.evaluate(() => !!window.feedbackApp && window.feedbackApp.isInitialized), true, 'the page is still there');
        assert.equal(await page.evaluate(() => window.feedbackApp.imageHandler.getImages().length), c.attached * 2);
        assert.equal(await page.inputValue('#combinedFeedbackText'), c.answered ? 'sent' : 'typed answer');
        assert.deepEqual(view.clean(), { errors: [], failed: [] });
        await view.close();
      });
    });
  }

  test('paging the summary history keeps the draft and its images, and brings them back', async () => {
    const s = await startMcp();
    try {
      let call = s.call({ project_directory: s.box.root, summary: 'first summary' });
      await s.shown(1);
      const view = await openPage(browser, s.opened()[0]);
      const { page } = view;
      for (const [answer, next] of [['first answer', 'second summary'], ['second answer', 'current summary']]) {
        await page.fill('#combinedFeedbackText', answer);
        await page.keyboard.press('Control+Enter');
        await call;
        call = s.call({ project_directory: s.box.root, summary: next });
        await waitForPage(page, (t) => document.getElementById('combinedSummaryContent').textContent.includes(t)
          && window.feedbackApp.uiManager.getFeedbackState() === 'waiting_for_feedback', next);
      }
      await waitForPage(page, () => document.getElementById('historyCounter').textContent === '最新 (3/3)');

      await page.fill('#combinedFeedbackText', 'my draft');
      await page.setInputFiles('#combinedImageInput', { name: 'mine.png', mimeType: 'image/png', buffer: png(6, 6) });
      await waitForPage(page, () => window.feedbackApp.imageHandler.getImages().length === 1);

      const look = () => page.evaluate(() => ({
        counter: document.getElementById('historyCounter').textContent,
        text: document.getElementById('combinedFeedbackText').value,
        readOnly: document.getElementById('combinedFeedbackText').readOnly,
        ownPreviews: document.querySelectorAll('#combinedImagePreviewContainer .image-remove-btn').length,
      }));
      await page.click('#prevHistoryBtn');
      assert.deepEqual(await look(), { counter: '历史 2/3', text: 'second answer', readOnly: true, ownPreviews: 0 });
      await page.click('#prevHistoryBtn');
      assert.deepEqual(await look(), { counter: '历史 1/3', text: 'first answer', readOnly: true, ownPreviews: 0 });
      // Submitting while an archived answer is on show sends nothing: it brings the draft back.
      await page.click('#submitBtn');
      assert.deepEqual(await look(), { counter: '最新 (3/3)', text: 'my draft', readOnly: false, ownPreviews: 1 });
      await page.click('#prevHistoryBtn');
      await page.click('#nextHistoryBtn');
      assert.deepEqual(await look(), { counter: '最新 (3/3)', text: 'my draft', readOnly: false, ownPreviews: 1 });
      assert.equal(JSON.parse((await s.get('/api/current-session')).text).feedback_completed, false);

      await page.keyboard.press('Control+Enter');
      const result = await call;
      assert.match(result.content[0].text, /^=== 用户反馈 ===\nmy draft\n/);
      assert.equal(result.content.filter((c) => c.type === 'image').length, 1);
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await s.close();
    }
  });

  test('the waiting page asks for a session every 2 s and moves on to the feedback page', async () => {
    const port = await freePort();
    const box = makeSandbox(); // one user: the page stays let in across the servers
    let waiting = await testModeOn(port, box);
    let s;
    try {
      const base = `http://127.0.0.1:${port}`;
      const view = await openPage(browser, base + '/', {
        waitReady: false,
        // The page clock stands still from the first navigation: the chip's
        // first text must not depend on how long the load took.
        setup: async (_, page) => {
          await page.clock.install();
          await page.clock.pauseAt(Date.now() + 1000);
        },
        // The poll while no server listens.
        allow: [['GET', '/api/session-status']],
      });
      const { page } = view;
      const polling = () => waitForPage(page, () => {
        if (!document.getElementById('waitingContainer')) return 'moved';
        const detector = window.Brisel && window.Brisel.autoRefresh;
        return detector && detector.timer !== null ? 'idle' : false;
      }).catch(() => 'moved'); // the navigation ends the old document
      assert.equal(await page.textContent('#connectionText'), '连接中...');
      await polling();
      await page.clock.fastForward(2000);
      await waitForPage(page, () => document.getElementById('connectionText').textContent === '检测中');

      // The server with no request goes; a server with one takes its port.
      await waiting.close();
      waiting = null;
      s = await startMcp({ MCP_WEB_PORT: String(port) }, { box });
      const shown = s.opened().length;
      const call = s.call({ project_directory: s.box.root, summary: 'found by the waiting page' });
      call.catch(() => {});
      await s.shown(shown + 1);
      for (let i = 0; i < 10 && (await polling()) === 'idle'; i++) {
        await page.clock.fastForward(2000);
      }
      // The feedback page's start-up runs on the clock.
      await page.clock.resume();
      await page.waitForURL(base + '/');
      await waitForPage(page, () => !!window.feedbackApp?.isInitialized && window.feedbackApp.webSocketManager.isReady());
      assert.match(await page.textContent('#combinedSummaryContent'), /found by the waiting page/);
      assert.deepEqual(view.errors, []);
      await view.close();
    } finally {
      if (waiting) await waiting.close();
      if (s) await s.close();
      box.cleanup();
    }
  });

  const RETENTION = [
    { name: 'no settings file: the default 72 h applies', settings: undefined, kept: ['recent', 'old71'] },
    { name: 'a stored retention of 7 days keeps both', settings: { sessionHistoryRetentionHours: 168 }, kept: ['recent', 'old71', 'old73'] },
    { name: 'a failed settings load leaves the retention unknown', settings: undefined, failLoad: true, kept: ['recent', 'old71', 'old73'] },
  ];
  for (const c of RETENTION) {
    test(`history retention: ${c.name}`, async () => {
      await withRequest('retention', async (s) => {
        const now = Math.floor(Date.now() / 1000);
        const record = (id, age) => ({
          session_id: id, status: 'completed', created_at: now - age - 60, completed_at: now - age, duration: 60,
          project_directory: '/work/old', summary: id, saved_at: now - age, user_messages: [],
        });
        const all = [record('recent', 3600), record('old71', 71 * 3600), record('old73', 73 * 3600)];
        writeProfile(s.box, 'session_history.json', { lastCleanup: 0, savedAt: Date.now(), sessions: all, version: '1.0' });
        if (c.settings) writeProfile(s.box, 'ui_settings.json', c.settings);
        const view = await openPage(browser, s.opened()[0], {
          allow: c.failLoad ? [['GET', '/api/load-settings']] : [],
          setup: c.failLoad ? (_, page) => page.route('**/api/load-settings*', (route) => route.fulfill({ status: 500, body: 'down' })) : undefined,
        });
        const { page } = view;
        await page.evaluate(() => window.feedbackApp.sessionManager.dataManager.ready);
        const inPage = await page.evaluate(() => window.feedbackApp.sessionManager.getSessionHistory().map((r) => r.session_id));
        assert.deepEqual(inPage, c.kept);
        const stored = () => (readProfile(s.box, 'session_history.json')?.sessions || []).map((r) => r.session_id);
        if (c.kept.length < all.length) {
          await until(() => stored().length === c.kept.length, 'shortened history saved');
        }
        assert.deepEqual(stored(), c.kept);
        assert.deepEqual(view.clean(), { errors: [], failed: [] });
        await view.close();
      });
    });
  }

  // Stored settings files a start-up reads and changes nothing in.
  const PROMPT = { id: 'prompt_1_1736150400000', name: 'Go on', content: 'Please go on.', createdAt: '2025-01-06T08:00:00.000Z', lastUsedAt: null, isAutoSubmit: false };
  const STORED = [
    { name: 'only a layout', settings: { layoutMode: 'combined-vertical' } },
    {
      name: 'prompts without an auto-submit mark, a language and sounds',
      settings: {
        language: 'en', audioNotificationEnabled: true, audioNotificationVolume: 30, autoSubmitPromptId: null,
        promptSettings: { prompts: [PROMPT], lastUsedPromptId: PROMPT.id, promptCounter: 1 },
      },
    },
    {
      name: 'a prompt marked for auto-submit, switched on',
      settings: {
        autoSubmitEnabled: true, autoSubmitTimeout: 3600, autoSubmitPromptId: PROMPT.id,
        promptSettings: { prompts: [{ ...PROMPT, isAutoSubmit: true }], lastUsedPromptId: null, promptCounter: 1 },
      },
    },
  ];
  for (const c of STORED) {
    test(`a start-up that changes nothing leaves the stored settings alone: ${c.name}`, async () => {
      await withRequest('stored settings', async (s) => {
        writeProfile(s.box, 'ui_settings.json', c.settings);
        const file = join(profileDir(s.box), 'ui_settings.json');
        const before = readFileSync(file);
        const saves = [];
        const view = await openPage(browser, s.opened()[0], {
          clock: true,
          setup: (_, page) => page.on('request', (req) => {
            if (new URL(req.url()).pathname === '/api/save-settings') saves.push(req.postDataJSON());
          }),
        });
        // Past the start-up's timers (auto-submit check, sound, summary, load card).
        await view.runTimers(4000);
        await savesSettled(view.page);
        assert.deepEqual(saves, []);
        assert.deepEqual(readFileSync(file), before);
        assert.deepEqual(view.clean(), { errors: [], failed: [] });
        await view.close();
      });
    });
  }
});
