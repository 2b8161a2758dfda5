// The page's settings and session history against the real server's
// files in the sandbox profile: what is written, when, and what survives a
// reload.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startMcp, until } from '../lib/index.mjs';
import { skip, openPage, waitForPage, readProfile, writeProfile, profileDir, useBrowser } from '../lib/page.mjs';

// Every key of the page's settings object.
const SETTINGS_KEYS = [
  'layoutMode', 'autoClose', 'language', 'imageSizeLimit', 'enableBase64Detail', 'sessionPanelCollapsed',
  'autoSubmitEnabled', 'autoSubmitTimeout', 'autoSubmitPromptId', 'audioNotificationEnabled', 'audioNotificationVolume',
  'selectedAudioId', 'customAudios', 'sessionHistoryRetentionHours', 'userMessageRecordingEnabled',
  'userMessagePrivacyLevel', 'combinedFeedbackTextHeight', 'sessionTimeoutEnabled', 'sessionTimeoutSeconds',
  'autoCommandEnabled', 'commandOnNewSession', 'commandOnFeedbackSubmit',
];

const browser = useBrowser();

// Records the page's POST bodies to the two save routes.
function recordSaves(page) {
  const saves = { settings: [], history: [] };
  page.on('request', (request) => {
    if (request.method() !== 'POST') return;
    const path = new URL(request.url()).pathname;
    if (path === '/api/save-settings') saves.settings.push(JSON.parse(request.postData()));
    if (path === '/api/save-session-history') saves.history.push(JSON.parse(request.postData()));
  });
  return saves;
}

async function server(summary = 'settings page') {
  const s = await startMcp();
  const pending = s.call({ project_directory: s.box.root, summary });
  pending.catch(() => {});
  await s.shown(1);
  return { s, pending };
}

const rawSettings = (box) => readFileSync(join(profileDir(box), 'ui_settings.json'), 'utf8');

describe('settings and history', { skip }, () => {
  test('a changed setting is saved as the whole object and comes back after a reload', async () => {
    const { s } = await server();
    try {
      let saves;
      const view = await openPage(browser(), s.opened()[0], { clock: true, setup: (_, page) => void (saves = recordSaves(page)) });
      const { page } = view;
      // Nothing stored yet: loading alone, start-up timers and all, writes nothing.
      await view.runTimers();
      assert.deepEqual(saves.settings, []);
      assert.equal(readProfile(s.box, 'ui_settings.json'), undefined);

      await page.click('.tab-button[data-tab="settings"]');
      await page.selectOption('#settingsImageSizeLimit', '3145728');
      await page.selectOption('#sessionHistoryRetentionHours', '168');
      await page.selectOption('#userMessagePrivacyLevel', 'basic');
      await page.click('label:has(#settingsEnableBase64Detail)');
      const stored = await until(() => {
        const file = readProfile(s.box, 'ui_settings.json');
        return file && file.enableBase64Detail === true ? file : null;
      }, 'settings written');
      assert.deepEqual(SETTINGS_KEYS.filter((k) => !(k in stored)), []);
      assert.equal(stored.imageSizeLimit, 3145728);
      assert.equal(stored.sessionHistoryRetentionHours, 168);
      assert.equal(stored.userMessagePrivacyLevel, 'basic');
      assert.equal(stored.layoutMode, 'combined-horizontal');
      assert.equal(stored.language, 'zh-CN');
      // Every save carried the whole object.
      for (const body of saves.settings) assert.deepEqual(SETTINGS_KEYS.filter((k) => !(k in body)), []);
      // The server's copy is pretty-printed with its keys in order.
      assert.equal(rawSettings(s.box), JSON.stringify(Object.fromEntries(Object.entries(stored).sort(([a], [b]) => (a < b ? -1 : 1))), null, 2));

      await view.reload();
      const controls = await page.evaluate(() => ({
        limit: document.getElementById('settingsImageSizeLimit').value,
        retention: document.getElementById('sessionHistoryRetentionHours').value,
        privacy: document.getElementById('userMessagePrivacyLevel').value,
        base64: document.getElementById('settingsEnableBase64Detail').checked,
        description: document.getElementById('userMessagePrivacyDescription').getAttribute('data-i18n'),
        imageLimit: window.feedbackApp.imageHandler.imageSizeLimit,
      }));
      assert.deepEqual(controls, {
        limit: '3145728',
        retention: '168',
        privacy: 'basic',
        base64: true,
        description: 'sessionHistory.userMessages.privacyDescription.basic',
        imageLimit: 3145728,
      });
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await s.close();
    }
  });

  test('after a failed or unreadable settings load nothing is written until the user changes a setting', async () => {
    const { s } = await server();
    try {
      const keep = { layoutMode: 'combined-vertical', imageSizeLimit: 1048576, ownKey: 'kept' };
      writeProfile(s.box, 'ui_settings.json', keep);
      const before = rawSettings(s.box);
      let saves;
      const failing = await openPage(browser(), s.opened()[0], {
        clock: true,
        allow: [['GET', '/api/load-settings']],
        setup: async (_, page) => {
          saves = recordSaves(page);
          await page.route('**/api/load-settings*', (route) => route.fulfill({ status: 500, body: 'down' }));
        },
      });
      await failing.runTimers();
      assert.deepEqual(saves.settings, [], 'no save after a failed load');
      assert.equal(rawSettings(s.box), before);
      assert.deepEqual(failing.clean(), { errors: [], failed: [] });
      await failing.close();

      // The stored text is not JSON: the page starts from the defaults and keeps quiet.
      writeProfile(s.box, 'ui_settings.json', '{ not json');
      const view = await openPage(browser(), s.opened()[0], { clock: true, setup: (_, page) => void (saves = recordSaves(page)) });
      const { page } = view;
      await view.runTimers();
      assert.deepEqual(saves.settings, []);
      assert.equal(rawSettings(s.box), '{ not json');
      // The user's first change writes the whole object.
      await page.click('.tab-button[data-tab="settings"]');
      await page.click('label[for="combinedVertical"]');
      const stored = await until(() => {
        try {
          return JSON.parse(rawSettings(s.box));
        } catch {
          return null;
        }
      }, 'settings written');
      assert.equal(stored.layoutMode, 'combined-vertical');
      assert.deepEqual(SETTINGS_KEYS.filter((k) => !(k in stored)), []);

      // A stored key the page does not know survives its next save.
      writeProfile(s.box, 'ui_settings.json', { ...stored, ownKey: 'kept' });
      await view.reload();
      await page.click('.tab-button[data-tab="settings"]');
      await page.selectOption('#settingsImageSizeLimit', '5242880');
      const again = await until(() => {
        const file = readProfile(s.box, 'ui_settings.json');
        return file && file.imageSizeLimit === 5242880 ? file : null;
      }, 'second save');
      assert.equal(again.ownKey, 'kept');
      assert.equal(again.layoutMode, 'combined-vertical');
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await s.close();
    }
  });

  test('the stored history survives page loads and answers, loses only expired records, and exports under its names', async () => {
    const { s, pending } = await server('history page');
    try {
      const now = Math.floor(Date.now() / 1000);
      const record = (id, age, extra = {}) => ({
        session_id: id,
        status: 'completed',
        created_at: now - age - 60,
        completed_at: now - age,
        duration: 60,
        project_directory: '/work/old',
        summary: `summary of ${id}`,
        saved_at: now - age,
        user_messages: [{ timestamp: now - age - 30, submission_method: 'manual', type: 'feedback', content: `answer ${id}`, images: [] }],
        ...extra,
      });
      const keptA = record('aaaaaaaa-1111-4111-8111-111111111111', 3600);
      const keptB = record('bbbbbbbb-2222-4222-8222-222222222222', 71 * 3600);
      const expired = record('cccccccc-3333-4333-8333-333333333333', 73 * 3600);
      writeProfile(s.box, 'session_history.json', { lastCleanup: 0, savedAt: Date.now(), sessions: [keptA, keptB, expired], version: '1.0' });
      // The clean-up runs only against a known retention: stored settings.
      writeProfile(s.box, 'ui_settings.json', { sessionHistoryRetentionHours: 72 });
      const ids = () => (readProfile(s.box, 'session_history.json')?.sessions || []).map((r) => r.session_id);

      let saves;
      const view = await openPage(browser(), s.opened()[0], { setup: (_, page) => void (saves = recordSaves(page)) });
      const { page } = view;
      await page.evaluate(() => window.feedbackApp.sessionManager.dataManager.ready);
      const inPage = () => page.evaluate(() => window.feedbackApp.sessionManager.getSessionHistory().map((r) => r.session_id));
      assert.deepEqual(await inPage(), [keptA.session_id, keptB.session_id]);
      // The clean-up wrote the shortened list; the two live records stay.
      await until(() => ids().length === 2, 'expired record dropped');
      assert.deepEqual(ids(), [keptA.session_id, keptB.session_id]);

      // Reloads never empty the stored list.
      await view.reload();
      await view.reload();
      await page.evaluate(() => window.feedbackApp.sessionManager.dataManager.ready);
      assert.deepEqual(await inPage(), [keptA.session_id, keptB.session_id]);

      // An answer, then the next call: the answered session joins the history.
      const current = JSON.parse((await s.get('/api/current-session')).text).session_id;
      await page.fill('#combinedFeedbackText', 'kept in history');
      await page.keyboard.press('Control+Enter');
      await pending;
      const next = s.call({ project_directory: s.box.root, summary: 'next' });
      next.catch(() => {});
      await waitForPage(page, () => window.feedbackApp.uiManager.getFeedbackState() === 'waiting_for_feedback' && document.getElementById('combinedSummaryContent').textContent.includes('next'));
      await until(() => ids().includes(current), 'answered session stored');
      await view.reload();
      await page.evaluate(() => window.feedbackApp.sessionManager.dataManager.ready);
      const history = await page.evaluate(() => window.feedbackApp.sessionManager.getSessionHistory());
      assert.deepEqual(history.map((r) => r.session_id).sort(), [current, keptA.session_id, keptB.session_id].sort());
      const answered = history.find((r) => r.session_id === current);
      assert.equal(answered.user_messages.at(-1).content, 'kept in history');
      // No save ever dropped a record the page had loaded.
      for (const body of saves.history.filter((b) => Array.isArray(b.sessions) && b.sessions.length)) {
        const got = body.sessions.map((r) => r.session_id);
        assert.ok(got.includes(keptA.session_id) && got.includes(keptB.session_id), JSON.stringify(got));
      }
      assert.ok(!saves.history.some((b) => Array.isArray(b.sessions) && b.sessions.length === 0), 'never saved empty');

      // Export of the whole history and of one session.
      const date = new Date().toISOString().slice(0, 10);
      await page.click('.tab-button[data-tab="settings"]');
      const [all] = await Promise.all([page.waitForEvent('download'), page.click('#exportSessionHistoryBtn')]);
      assert.equal(all.suggestedFilename(), `session-history-${date}.json`);
      const exported = JSON.parse(readFileSync(await all.path(), 'utf8'));
      assert.equal(exported.sessionCount, 3);
      assert.deepEqual(exported.sessions.map((r) => r.session_id).sort(), [current, keptA.session_id, keptB.session_id].sort());
      assert.equal(exported.sessions.find((r) => r.session_id === keptA.session_id).ai_summary, keptA.summary);
      const [one] = await Promise.all([
        page.waitForEvent('download'),
        page.evaluate((id) => window.Brisel.SessionManager.exportSingleSession(id), keptB.session_id),
      ]);
      assert.equal(one.suggestedFilename(), `session-bbbbbbbb-${date}.json`);
      assert.equal(JSON.parse(readFileSync(await one.path(), 'utf8')).session.session_id, keptB.session_id);
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await s.close();
    }
  });

  test('a failed history load writes nothing over the stored list', async () => {
    const { s, pending } = await server('history down');
    try {
      const now = Math.floor(Date.now() / 1000);
      const stored = { lastCleanup: 0, savedAt: Date.now(), version: '1.0', sessions: [{ session_id: 'dddddddd-4444-4444-8444-444444444444', status: 'completed', created_at: now - 100, completed_at: now - 50, saved_at: now - 50, summary: 'old', project_directory: '/x', user_messages: [] }] };
      writeProfile(s.box, 'session_history.json', stored);
      const before = readFileSync(join(profileDir(s.box), 'session_history.json'), 'utf8');
      let saves;
      const view = await openPage(browser(), s.opened()[0], {
        clock: true,
        allow: [['GET', '/api/load-session-history']],
        setup: async (_, page) => {
          saves = recordSaves(page);
          await page.route('**/api/load-session-history*', (route) => route.fulfill({ status: 500, body: 'down' }));
        },
      });
      const { page } = view;
      await page.fill('#combinedFeedbackText', 'while the history is unknown');
      await page.keyboard.press('Control+Enter');
      await pending;
      // Past the page's timers (the after-submit poll among them), nothing
      // has written the history.
      await view.barrier();
      await view.runTimers();
      assert.deepEqual(saves.history, []);
      assert.equal(readFileSync(join(profileDir(s.box), 'session_history.json'), 'utf8'), before);
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await s.close();
    }
  });
});
