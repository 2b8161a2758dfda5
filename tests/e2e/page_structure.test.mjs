// The pages as the real binary serves them, in headless Chromium: the
// waiting page and the feedback page load without a script error, carry
// the markup their scripts rely on, switch languages and keep the layout.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startMcp, startTestWeb, until } from '../lib/index.mjs';
import { skip, openPage, waitForPage, readProfile, writeProfile, useBrowser } from '../lib/page.mjs';

const locale = (lang) => JSON.parse(readFileSync(new URL(`../../locales/${lang}/translation.json`, import.meta.url), 'utf8'));

// Ids that the page's scripts look up in feedback.html.
const FEEDBACK_IDS = [
  'html-root', 'countdownDisplay', 'countdownTimer', 'countdownPauseBtn', 'sessionTimeoutDisplay', 'sessionTimeoutTimer',
  'projectPathDisplay', 'connectionStatusMinimal', 'tab-combined', 'tab-settings', 'tab-about', 'tabHistoryNav',
  'prevHistoryBtn', 'historyCounter', 'nextHistoryBtn', 'sessionEconomyCard', 'sessionEconomyTitle', 'sessionEconomyText',
  'copyContinuationSummaryBtn', 'combinedSummaryContent', 'autoCloseToggle', 'submitBtn', 'combinedFeedbackText',
  'combinedPromptButtons', 'copyUserFeedback', 'combinedCompatibilityHint', 'combinedEnableBase64Hint',
  'combinedImageUploadArea', 'combinedImageUploadText', 'combinedImagePreviewContainer', 'combinedImageInput',
  'combinedVertical', 'combinedHorizontal', 'settingsImageSizeLimit', 'settingsEnableBase64Detail', 'autoSubmitToggle',
  'autoSubmitTimeout', 'autoSubmitPromptSelect', 'autoSubmitStatus', 'audioManagementContainer',
  'notificationSettingsContainer', 'sessionTimeoutEnabled', 'sessionTimeoutSeconds', 'sessionHistoryRetentionHours',
  'userMessageRecordingToggle', 'userMessagePrivacyLevel', 'userMessagePrivacyDescription', 'exportSessionHistoryBtn',
  'clearUserMessagesBtn', 'clearSessionHistoryBtn', 'promptManagementContainer', 'resetSettingsBtn', 'updateCard',
  'updateVersionInfo', 'updateStatusText', 'updateProgressContainer', 'updateProgressFill', 'updateProgressPercent',
  'updateProgressSize', 'updateActions', 'updateStartBtn', 'updateDetailOverlay', 'updateDetailVersion',
  'updateDetailSize', 'updateDetailChangelog', 'statsPanel', 'statsConnectionTime', 'statsReconnectCount',
  'statsMessageCount', 'statsLatency', 'statsSessionCount', 'statsSessionStatus',
  // built by the scripts into their containers
  'promptAddBtn', 'promptSettingsList', 'audioNotificationEnabled', 'audioVolumeSlider', 'audioSelect',
  'notificationToggle', 'permissionStatus',
];

const SYMBOLS = [
  'icon-edit', 'icon-settings', 'icon-info', 'icon-clipboard', 'icon-message', 'icon-palette', 'icon-image', 'icon-clock',
  'icon-bell', 'icon-timer', 'icon-wrench', 'icon-shield', 'icon-refresh', 'icon-rocket', 'icon-book', 'icon-lightbulb',
  'icon-heart', 'icon-alert', 'icon-folder', 'icon-pause', 'icon-play', 'icon-file-text', 'icon-chart', 'icon-copy',
  'icon-history', 'icon-bot', 'icon-check-circle', 'icon-check', 'icon-x-circle',
];

// Sprite symbols, icon references that point nowhere, and duplicate ids.
function markupFacts() {
  const symbols = [...document.querySelectorAll('svg symbol[id]')].map((s) => s.id);
  const refs = [...document.querySelectorAll('use')].map((u) => (u.getAttribute('href') || u.getAttribute('xlink:href') || '').slice(1));
  const seen = new Map();
  for (const el of document.querySelectorAll('[id]')) seen.set(el.id, (seen.get(el.id) || 0) + 1);
  return {
    symbols,
    dangling: [...new Set(refs.filter((r) => !symbols.includes(r)))],
    duplicates: [...seen].filter(([, n]) => n > 1).map(([id]) => id),
  };
}

const browser = useBrowser();

// A server with one pending call; the call is left to the server's end.
async function withSession(fn, summary = '# Ready') {
  const s = await startMcp();
  const pending = s.call({ project_directory: s.box.root, summary });
  pending.catch(() => {});
  try {
    await s.shown(1);
    await fn(s);
  } finally {
    await s.close();
  }
}

describe('page structure', { skip }, () => {
  test('the waiting page loads with its markup and no script error', async () => {
    const t = await startTestWeb();
    try {
      const view = await openPage(browser(), t.base, { clock: true, waitReady: false });
      const facts = await view.page.evaluate(() => ({
        title: document.title,
        chip: document.getElementById('connectionText')?.textContent,
        indicator: !!document.getElementById('connectionIndicator'),
        waiting: !!document.getElementById('waitingContainer'),
        main: !!document.getElementById('mainContainer'),
        update: !!document.getElementById('updateCardInline'),
        feedbackForm: !!document.getElementById('combinedFeedbackText'),
      }));
      assert.equal(facts.title, 'MCP AI Tovik - Waiting');
      assert.equal(facts.chip, '连接中...');
      assert.deepEqual(
        [facts.indicator, facts.waiting, facts.main, facts.update, facts.feedbackForm],
        [true, true, true, true, false],
      );
      const { dangling, duplicates } = await view.page.evaluate(markupFacts);
      assert.deepEqual({ dangling, duplicates }, { dangling: [], duplicates: [] });
      // Past the start-up timers and what they asked for.
      await view.runTimers();
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await t.close();
    }
  });

  test('the feedback page carries every id, the icon sprite and the Markdown libraries', async () => {
    await withSession(async (s) => {
      const view = await openPage(browser(), s.opened()[0], { clock: true });
      const { page } = view;
      const missing = await page.evaluate((ids) => ids.filter((id) => !document.getElementById(id)), FEEDBACK_IDS);
      assert.deepEqual(missing, []);
      const facts = await page.evaluate(markupFacts);
      assert.deepEqual(SYMBOLS.filter((id) => !facts.symbols.includes(id)), []);
      assert.deepEqual(facts.dangling, []);
      assert.deepEqual(facts.duplicates, []);
      const libs = await page.evaluate(() => ({
        marked: typeof window.marked?.parse,
        purify: typeof window.DOMPurify?.sanitize,
        scripts: [...document.scripts].map((el) => el.getAttribute('src')).filter(Boolean),
        title: document.title,
        project: document.getElementById('projectPathDisplay').textContent.trim(),
      }));
      assert.deepEqual([libs.marked, libs.purify], ['function', 'function']);
      // Every script is named by its content: ?v= and the first digits of its SHA-256.
      const stamps = await page.evaluate(async (srcs) => Promise.all(srcs.map(async (src) => {
        const bytes = await (await fetch(src.split('?')[0])).arrayBuffer();
        const digest = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)), (b) => b.toString(16).padStart(2, '0')).join('');
        return [src.split('?')[0], src.split('?')[1], 'v=' + digest.slice(0, 12)];
      })), libs.scripts);
      assert.deepEqual(stamps.filter(([, query, want]) => query !== want), []);
      const paths = stamps.map(([path]) => path);
      const app = paths.indexOf('/static/js/app.js');
      assert.equal(paths[app - 1], '/static/js/modules/auto-submit.js');
      // The controller takes the auto-submit operations from that script.
      assert.equal(await page.evaluate(() => !!window.Brisel.AutoSubmitManager && !!window.feedbackApp.autoSubmitManager), true);
      const project = s.box.root.split('/').filter(Boolean).pop();
      assert.equal(libs.project, project);
      // The title follows the session, which reaches the page once it is up.
      await waitForPage(page, (want) => document.title === want, `MCP AI Tovik - ${project}`);
      await view.runTimers();
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    });
  });

  test('the three languages switch through the settings and survive a reload', async () => {
    const s = await startMcp();
    // No page control picks the language: a stored setting does.
    writeProfile(s.box, 'ui_settings.json', { language: 'zh-TW' });
    const pending = s.call({ project_directory: s.box.root, summary: '# Ready' });
    pending.catch(() => {});
    try {
      await s.shown(1);
      const view = await openPage(browser(), s.opened()[0]);
      const { page } = view;
      const texts = () =>
        page.evaluate(() => ({
          tab: document.querySelector('.tab-button[data-tab="combined"] span').textContent.trim(),
          settings: document.querySelector('.tab-button[data-tab="settings"] span').textContent.trim(),
          submit: document.getElementById('submitBtn').textContent.trim(),
          summary: document.querySelector('[data-i18n="combined.summaryTitle"]').textContent.trim(),
        }));
      const expect = (lang) => {
        const l = locale(lang);
        return { tab: l.tabs.combined, settings: l.tabs.settings, submit: l.buttons.submit, summary: l.combined.summaryTitle };
      };
      assert.deepEqual(await texts(), expect('zh-TW'));
      for (const lang of ['en', 'zh-CN', 'zh-TW', 'en']) {
        await page.evaluate((l) => window.feedbackApp.settingsManager.set('language', l), lang);
        await waitForPage(page, (want) => document.querySelector('.tab-button[data-tab="combined"] span').textContent.trim() === want, expect(lang).tab);
        assert.deepEqual(await texts(), expect(lang), lang);
      }
      // The saves go out one after another: until the last has landed, the
      // file may hold the first 'en' with the later languages still on their
      // way, and a reload would drop those not yet sent.
      await page.evaluate(async () => {
        const settings = window.feedbackApp.settingsManager;
        for (;;) {
          const chain = settings._saveChain;
          await chain;
          if (chain === settings._saveChain) return;
        }
      });
      await until(() => readProfile(s.box, 'ui_settings.json')?.language === 'en', 'language saved');
      await view.reload();
      await waitForPage(page, () => window.i18nManager.currentLanguage === 'en');
      assert.deepEqual(await texts(), expect('en'));
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await s.close();
    }
  });

  test('both layouts are saved through the page and applied on the body after a reload', async () => {
    await withSession(async (s) => {
      const view = await openPage(browser(), s.opened()[0]);
      const { page } = view;
      assert.equal(await page.evaluate(() => document.body.className), 'layout-combined-horizontal');
      await page.click('.tab-button[data-tab="settings"]');
      for (const [id, mode] of [['combinedVertical', 'combined-vertical'], ['combinedHorizontal', 'combined-horizontal']]) {
        await page.click(`label[for="${id}"]`);
        assert.equal(await page.evaluate(() => document.body.className), `layout-${mode}`);
        await until(() => readProfile(s.box, 'ui_settings.json')?.layoutMode === mode, `${mode} saved`);
        // The server renders the saved mode into the page itself.
        const html = (await s.get('/')).text;
        assert.match(html, new RegExp(`<body class="layout-${mode}"`));
        await view.reload();
        const after = await page.evaluate(() => ({
          body: document.body.className,
          checked: document.querySelector('input[name="layoutMode"]:checked').value,
          panel: document.getElementById('tab-combined').classList.contains(document.body.className.replace('layout-', '')),
        }));
        assert.deepEqual(after, { body: `layout-${mode}`, checked: mode, panel: true });
        await page.click('.tab-button[data-tab="settings"]');
      }
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    });
  });
});
