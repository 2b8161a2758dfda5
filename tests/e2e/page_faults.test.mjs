// Faults of the feedback page found in use, each driven through the real
// binary in Chromium: the new-session command on a later request, a file
// dropped beside the upload area, paging the summary history over a draft,
// and the waiting page moving on (its poll runs on the page clock).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startMcp, makeSandbox, freePort, until, png } from '../lib/index.mjs';
import { skip, openPage, waitForPage, watchSockets, writeProfile } from '../lib/page.mjs';
import { useBrowser, testModeOn, withRequest } from './page_faults_lib.mjs';

const browser = useBrowser();

describe('page faults', { skip }, () => {
  test('the new-session command runs once for each later request, whichever message brings it', async () => {
    const s = await startMcp();
    try {
      writeProfile(s.box, 'ui_settings.json', { autoCommandEnabled: true, commandOnNewSession: 'echo new', commandOnFeedbackSubmit: '' });
      const first = s.call({ project_directory: s.box.root, summary: 'first request' });
      await s.shown(1);
      const record = {};
      const view = await openPage(browser(), s.opened()[0], { setup: (_, page) => void (record.frames = watchSockets(page)) });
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
        const view = await openPage(browser(), s.opened()[0]);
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
      const view = await openPage(browser(), s.opened()[0]);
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

  test('the waiting page asks for a session every 2 s; left open when another server takes its port, it says it must be opened again', async () => {
    const port = await freePort();
    const box = makeSandbox();
    let waiting = await testModeOn(port, box);
    let s;
    try {
      const base = `http://127.0.0.1:${port}`;
      const view = await openPage(browser(), base + '/', {
        waitReady: false,
        // Paused from the start: a clock running with the wall clock may
        // pass the first poll before the test reads the first text.
        setup: (_, page) => page.clock.pauseAt(Date.now() + 1000),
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

      // The server with no request goes; a server with one takes its port,
      // with a key of its own: the old page is refused and says so, and the
      // address the new server's launcher opens shows the request.
      await waiting.close();
      waiting = null;
      s = await startMcp({ MCP_WEB_PORT: String(port) }, { box });
      const shown = s.opened().length;
      const call = s.call({ project_directory: s.box.root, summary: 'found by the new address' });
      call.catch(() => {});
      await s.shown(shown + 1);
      // Between two polls, or refused.
      const state = () =>
        waitForPage(page, () => (document.getElementById('keyRefusedNotice') ? 'refused' : window.Brisel.autoRefresh.timer !== null ? 'idle' : false));
      for (let i = 0; i < 10 && (await state()) === 'idle'; i++) {
        await page.clock.fastForward(2000);
      }
      assert.equal(await state(), 'refused');
      assert.match(await page.textContent('#keyRefusedNotice'), /此地址缺少访问密钥.*等 AI 助手下一次调用时会自动打开/s);
      assert.equal(await page.evaluate(() => !!document.getElementById('waitingContainer')), true, 'the old page stays where it was');
      await view.close();
      const fresh = await openPage(browser(), s.opened().at(-1));
      assert.match(await fresh.page.textContent('#combinedSummaryContent'), /found by the new address/);
      assert.deepEqual(fresh.clean(), { errors: [], failed: [] });
      await fresh.close();
    } finally {
      if (waiting) await waiting.close();
      if (s) await s.close();
      box.cleanup();
    }
  });
});
