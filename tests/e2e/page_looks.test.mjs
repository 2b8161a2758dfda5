// What the feedback page looks like, through the real binary in Chromium:
// a Markdown table in the summary keeps whole words, the top bar shows a
// separator only beside a countdown, and the English section title stays on
// one line. Each case is checked by element boxes; the screenshots are kept
// in TOVIK_SCREENSHOTS when that names a folder (to look at them).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startMcp } from '../lib/index.mjs';
import { skip, openPage, writeProfile, waitForPage, useBrowser } from '../lib/page.mjs';

const browser = useBrowser();

const SHOTS = process.env.TOVIK_SCREENSHOTS || '';
async function shot(page, name) {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, name + '.png') });
}

const TABLE = [
  'Results of the run:',
  '',
  '| column | description | measurement | outcome |',
  '| --- | --- | --- | --- |',
  '| alpha | parser accepted everything | 12 | passed |',
  '| beta | renderer kept the layout | 7 | passed |',
  '| gamma | interoperability | 3 | incomplete |',
].join('\n');

// A server holding one request with `summary`, for `fn(s)`; the request is left to the server's end.
async function withRequest(summary, fn) {
  const s = await startMcp();
  try {
    const call = s.call({ project_directory: s.box.root, summary });
    call.catch(() => {});
    await s.shown(1);
    await fn(s);
  } finally {
    await s.close();
  }
}

// A page for one request, at a size, in a language.
async function pageFor(s, { width, height = 720, language } = {}) {
  if (language) writeProfile(s.box, 'ui_settings.json', { language });
  const view = await openPage(browser(), s.opened()[0], {
    setup: (context, page) => page.setViewportSize({ width, height }),
  });
  if (language) await waitForPage(view.page, (l) => window.i18nManager.getCurrentLanguage() === l, language);
  return view;
}

describe('page looks', { skip }, () => {
  test('a Markdown table keeps whole words in every cell and scrolls inside the summary when too wide', async () => {
    await withRequest(TABLE, async (s) => {
        for (const width of [1024, 420]) {
          const view = await pageFor(s, { width });
          const { page } = view;
          await waitForPage(page, () => !!document.querySelector('#combinedSummaryContent table'));
          await shot(page, `table-${width}`);
          const cells = await page.evaluate(() => {
            // Width of the longest word of a cell, set in the cell's own font.
            const probe = document.createElement('span');
            probe.style.cssText = 'position:absolute;visibility:hidden;white-space:nowrap';
            document.body.appendChild(probe);
            const rows = [...document.querySelectorAll('#combinedSummaryContent th, #combinedSummaryContent td')].map((cell) => {
              const style = getComputedStyle(cell);
              probe.style.font = style.font;
              let longest = 0;
              for (const word of cell.textContent.trim().split(/\s+/)) {
                probe.textContent = word;
                longest = Math.max(longest, probe.getBoundingClientRect().width);
              }
              const pad = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
              return { text: cell.textContent.trim(), inner: cell.getBoundingClientRect().width - pad, longest };
            });
            probe.remove();
            const table = document.querySelector('#combinedSummaryContent table');
            const summary = document.getElementById('combinedSummaryContent');
            return {
              rows,
              tableRight: table.getBoundingClientRect().right,
              summaryRight: summary.getBoundingClientRect().right,
              scrolls: table.scrollWidth > table.clientWidth ? getComputedStyle(table).overflowX : 'fits',
            };
          });
          for (const cell of cells.rows) {
            assert.ok(cell.inner + 0.5 >= cell.longest, `${width}px: "${cell.text}" is ${cell.inner}px for a ${cell.longest}px word`);
          }
          assert.ok(cells.tableRight <= cells.summaryRight + 0.5, `${width}px: the table stays inside the summary`);
          assert.ok(['fits', 'auto'].includes(cells.scrolls), `${width}px: ${cells.scrolls}`);
          await view.close();
        }
    });
  });

  test('the top bar shows a separator only beside a countdown', async () => {
    await withRequest('top bar', async (s) => {
        for (const width of [1024, 420]) {
          const view = await pageFor(s, { width });
          const { page } = view;
          const separators = () => page.evaluate(() => [...document.querySelectorAll('.connection-monitor-bar .info-separator')]
            .filter((el) => el.getClientRects().length > 0)
            .map((el) => el.closest('.countdown-display-compact')?.id || 'alone'));
          await shot(page, `topbar-${width}`);
          assert.deepEqual(await separators(), [], `${width}px without a countdown`);
          // The session-timeout countdown brings its own separator.
          await page.evaluate(() => window.feedbackApp.webSocketManager.updateSessionTimeoutSettings({ enabled: true, seconds: 600 }));
          assert.deepEqual(await separators(), ['sessionTimeoutDisplay'], `${width}px with a countdown`);
          await shot(page, `topbar-countdown-${width}`);
          await view.close();
        }
    });
  });

  test('section titles stay on one line beside the switch and the button, in every language', async () => {
    await withRequest('titles', async (s) => {
        const cases = [
          ['en', 'Submit Message'],
          ['zh-TW', null],
          ['zh-CN', null],
        ];
        for (const [language, title] of cases) {
          const view = await pageFor(s, { width: 1024, language });
          const { page } = view;
          await shot(page, `titles-${language}`);
          const facts = await page.evaluate(() => {
            const span = document.querySelector('.feedback-title-container .combined-section-title span');
            const button = document.getElementById('submitBtn');
            const lines = (el) => {
              const range = document.createRange();
              range.selectNodeContents(el);
              return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
            };
            const title = span.getBoundingClientRect();
            const actions = document.querySelector('.feedback-title-actions').getBoundingClientRect();
            // Beside the actions or above them, never under them.
            const apart = title.right <= actions.left + 0.5 || title.bottom <= actions.top + 0.5;
            return { text: span.textContent, lines: lines(span), button: lines(button), apart };
          });
          if (title) assert.equal(facts.text, title);
          assert.deepEqual([facts.lines, facts.button, facts.apart], [1, 1, true], `${language}: ${JSON.stringify(facts)}`);
          await view.close();
        }
    });
  });
});
