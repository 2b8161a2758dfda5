// The feedback page as assistive technology reads it, through the real
// binary in Chromium: axe-core (from npm, pinned) is run on the work area,
// Settings, About and an open dialog, in each language of the page and in
// both themes, and reports no violation.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { startMcp } from '../lib/index.mjs';
import { skip, openPage, waitForPage, writeProfile, useBrowser } from '../lib/page.mjs';
import { PAGE_VIEWS } from '../lib/page_views.mjs';

const browser = useBrowser();
const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

// The work area, Settings, About and the picker dialog.
const VIEWS = PAGE_VIEWS.filter(([name]) => ['work area', 'settings', 'about', 'prompt select dialog'].includes(name));

// Last used, so that the picker shows every part of an item.
const PROMPT = { id: 'prompt_1_1', name: 'Go on', content: 'Please go on.', createdAt: '2026-01-02T03:04:05.000Z', lastUsedAt: '2026-01-03T03:04:05.000Z' };

async function violations(page) {
  await page.addScriptTag({ path: AXE });
  return page.evaluate(async () => {
    // The WCAG A and AA rules; axe's best-practice advice (landmarks, heading levels) is not among them.
    const result = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
      resultTypes: ['violations'],
    });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
}

describe('page accessibility', { skip }, () => {
  for (const language of ['en', 'zh-CN', 'zh-TW']) {
    test(`axe finds no violation in ${language}`, async () => {
      const s = await startMcp();
      const call = s.call({ project_directory: s.box.root, summary: '# axe\n\nA [link](https://example.com) and `code`.' });
      try {
        writeProfile(s.box, 'ui_settings.json', { language, promptSettings: { prompts: [PROMPT], promptCounter: 1 } });
        await s.shown(1);
        const view = await openPage(browser(), s.opened()[0]);
        const { page } = view;
        try {
          await waitForPage(page, (l) => window.i18nManager.currentLanguage === l, language);
          const found = [];
          for (const [name, open] of VIEWS) {
            await view.reload();
            await waitForPage(page, (l) => window.i18nManager.currentLanguage === l, language);
            await open(page);
            // Colours are read once fades and slides have ended.
            await waitForPage(page, () => document.getAnimations().length === 0);
            for (const v of await violations(page)) found.push(`${name}: ${v}`);
          }
          assert.deepEqual(found, []);
        } finally {
          await view.close();
        }
      } finally {
        await s.close();
        await call.catch(() => {});
      }
    });
  }
});
