// The feedback page's faults around a lost server, driven through the
// real binary in Chromium: a held answer across a restarted server (with a
// new request, or with none: the old page is refused and says so), the status texts while reconnecting, and the
// offline indicator. The reconnect back-off runs on the page clock.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startMcp } from '../lib/index.mjs';
import { skip, openPage, waitForPage, feedbackState, relay, toasts } from '../lib/page.mjs';
import { useBrowser, offlineSkip, clocked, refusedOnClock, lostConnection, submits, withRequest, REPLACEMENTS } from './page_faults_lib.mjs';

const browser = useBrowser();

describe('page faults: reconnecting', { skip }, () => {
  for (const replacement of REPLACEMENTS) {
    test(`an answer held while the server is down is never sent to ${replacement.name}: the page says it must be opened again, and the text stays`, async () => {
      const s = await startMcp();
      let next;
      let closed = false;
      try {
        const call = s.call({ project_directory: s.box.root, summary: 'the old request' });
        call.catch(() => {});
        await s.shown(1);
        const record = {};
        const view = await openPage(browser(), s.opened()[0], {
          setup: clocked(record),
          // Requests of the page while no server listens, and refused by the next one.
          allow: [['GET', '/api/current-session'], ['GET', '/api/summary-history'], ['POST', '/api/save-session-history'], ['GET', '/api/all-sessions'], ['GET', '/api/session-status']],
        });
        const { page } = view;
        await s.close({ keepBox: true });
        closed = true;
        await lostConnection(page);

        await page.fill('#combinedFeedbackText', 'held answer');
        await page.keyboard.press('Control+Enter');
        assert.ok((await toasts(page)).includes('WebSocket 连接中，反馈将在连接就绪后自动提交...'));

        // The next server on the port has a key of its own: the old page is
        // refused, says so, and keeps what was typed.
        next = await replacement.start(s.port, s.box);
        await refusedOnClock(page);
        assert.match(await page.textContent('#keyRefusedNotice'), /此地址缺少访问密钥/);
        assert.equal(await page.inputValue('#combinedFeedbackText'), 'held answer');
        assert.deepEqual(submits(record), [], 'nothing was sent');
        assert.ok(!(await toasts(page)).includes('反馈已提交，请等待下次 MCP 调用'));
        await view.close();

        if (next.call) {
          // The address the new server opened takes the answer.
          assert.equal(JSON.parse((await next.s.get('/api/current-session')).text).feedback_completed, false, 'the new request is unanswered');
          const fresh = await openPage(browser(), next.s.opened().at(-1));
          await fresh.page.fill('#combinedFeedbackText', 'held answer');
          await fresh.page.keyboard.press('Control+Enter');
          assert.equal((await next.call).content[0].text, '=== 用户反馈 ===\nheld answer');
          await fresh.close();
        }
      } finally {
        if (next) await next.close();
        if (!closed) await s.close({ keepBox: true });
        s.box.cleanup();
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
      const view = await openPage(browser(), link.url(s.opened()[0]), { setup: clocked() });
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
    if (offlineSkip()) return t.skip(offlineSkip());
    await withRequest('offline and back', async (s) => {
        const view = await openPage(browser(), s.opened()[0]);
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
});
