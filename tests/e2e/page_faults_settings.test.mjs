// The feedback page's stored files at start-up, driven through the real
// binary in Chromium: the history retention with and without a settings
// file, and a stored settings file left alone by a start-up that changes
// nothing.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { until } from '../lib/index.mjs';
import { skip, openPage, readProfile, writeProfile, profileDir, savesSettled } from '../lib/page.mjs';
import { useBrowser, withRequest } from './page_faults_lib.mjs';

const browser = useBrowser();

describe('page faults: stored files', { skip }, () => {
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
        const view = await openPage(browser(), s.opened()[0], {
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
        const view = await openPage(browser(), s.opened()[0], {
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
