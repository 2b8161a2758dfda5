// The views of the feedback page and how each is reached from the work
// area, for the tests that look at every view (languages, accessibility).
import { waitForPage } from './page.mjs';

export const PAGE_VIEWS = [
  ['work area', async () => {}],
  ['work area on an archived exchange', async (page) => {
    await page.click('#prevHistoryBtn');
    await waitForPage(page, () => document.getElementById('historyCounter').classList.contains('viewing-history'));
  }],
  ['settings', async (page) => {
    await page.click('.tab-button[data-tab="settings"]');
    await waitForPage(page, () => document.getElementById('tab-settings').classList.contains('active'));
  }],
  ['about', async (page) => {
    await page.click('.tab-button[data-tab="about"]');
    await waitForPage(page, () => document.getElementById('tab-about').classList.contains('active'));
  }],
  ['prompt select dialog', async (page) => {
    await page.click('#combinedPromptButtons .select-prompt-btn');
    await waitForPage(page, () => !!document.querySelector('.modal-overlay .prompt-item-used'));
  }],
  ['prompt form', async (page) => {
    await page.click('.tab-button[data-tab="settings"]');
    await page.click('#promptAddBtn');
    await waitForPage(page, () => !!document.querySelector('.modal-overlay input, .modal-overlay textarea'));
  }],
  ['statistics panel', async (page) => {
    await page.click('#statsPanel .stats-panel-header');
    await waitForPage(page, () => !document.getElementById('statsPanel').classList.contains('collapsed'));
  }],
];
