// `test --web` of the Windows program under Wine, its page checked in
// Chromium on the build machine.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, skip, waitForPage } from '../lib/page.mjs';
import { startWineWeb } from '../lib/wine.mjs';

test('test --web serves the waiting page, which comes up in Chromium', { skip }, async () => {
  const web = await startWineWeb();
  let browser;
  try {
    assert.equal(new URL(web.url).port, String(web.port), 'it serves on the port it was given');
    browser = await launchBrowser();
    // No call is waiting: the page is the waiting page.
    const view = await openPage(browser, web.url, { waitReady: false });
    await waitForPage(view.page, () => document.title === 'MCP AI Tovik - Waiting' && document.readyState === 'complete');
    // The page keeps its key in its address: it sends it with each request.
    assert.equal(new URL(view.page.url()).searchParams.get('token'), new URL(web.url).searchParams.get('token'), 'the page keeps its key');
    assert.deepEqual(view.clean(), { errors: [], failed: [] });
  } finally {
    if (browser) await browser.close();
    await web.stop();
  }
});
