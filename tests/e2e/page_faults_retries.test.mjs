// The feedback page after its reconnect tries are used up, driven through
// the real binary in Chromium: a held answer waits for the connection and
// the 30 s retry, focus or going online sends it. The back-off and the
// retry run on the page clock.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startMcp, until } from '../lib/index.mjs';
import { skip, openPage, waitForPage, relay, toasts } from '../lib/page.mjs';
import { useBrowser, offlineSkip, clocked, lostConnection, submits } from './page_faults_lib.mjs';

const browser = useBrowser();

describe('page faults: after the reconnect tries', { skip }, () => {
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
      if (name === 'going online' && offlineSkip()) return t.skip(offlineSkip());
      const s = await startMcp();
      const link = await relay(s.port);
      try {
        const call = s.call({ project_directory: s.box.root, summary: 'held through an outage' });
        await s.shown(1);
        const record = {};
        const view = await openPage(browser(), link.url(s.opened()[0]), { setup: clocked(record) });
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
});
