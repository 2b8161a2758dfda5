// See run.sh. One MCP server with one waiting tovik_back call; each load
// opens its page and waits, in the page, for the summary's heading.
import os from 'node:os';
import { startMcp, withToken } from '../../tests/e2e/lib.mjs';
import { launchBrowser, appReady } from '../../tests/e2e/page_lib.mjs';

const runs = Number(process.argv[2]) || 9;
process.env.TOVIK_BIN = process.argv[3] || process.env.TOVIK_BIN;
const GOAL_WARM_MS = 300;

const SUMMARY = ['# Bench summary', '', ...Array.from({ length: 40 }, (_, i) => `- item ${i}: some **bold** and \`code\` text`),
  '', '```js', 'const answer = 42;', '```'].join('\n');

// Records, in the page, when the rendered summary's heading first appears
// (in ms since the navigation started).
function watchSummary() {
  window.__summaryAt = null;
  const look = () => {
    if (window.__summaryAt === null && document.querySelector('#combinedSummaryContent h1')) {
      window.__summaryAt = performance.now();
    }
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true });
}

async function load(context, url) {
  const page = await context.newPage();
  let requests = 0;
  let bytes = 0;
  const sizes = [];
  page.on('requestfinished', (request) => {
    requests += 1;
    sizes.push(request.sizes().then((s) => (bytes += s.responseHeadersSize + s.responseBodySize), () => {}));
  });
  await page.goto(url);
  await page.waitForFunction(() => window.__summaryAt !== null, undefined, { timeout: 120000, polling: 'raf' });
  const { ms, dcl } = await page.evaluate(() => ({
    ms: window.__summaryAt,
    dcl: performance.getEntriesByType('navigation')[0]?.domContentLoadedEventEnd ?? NaN,
  }));
  await appReady(page);
  await Promise.all(sizes);
  await page.close();
  return { ms, dcl, requests, bytes };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const s = await startMcp();
const browser = await launchBrowser();
try {
  const pending = s.call({ project_directory: s.box.root, summary: SUMMARY });
  pending.catch(() => {});
  await s.shown(1);
  const address = s.opened()[0];
  const plain = new URL(address);
  plain.search = '';

  const cold = [];
  const warm = [];
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext();
    await context.addInitScript(watchSummary);
    cold.push(await load(context, withToken(address)));  // fresh cache: every file fetched
    warm.push(await load(context, plain.href));          // same profile: what its cache keeps
    await context.close();
  }
  const row = (label, xs) => {
    const ms = median(xs.map((x) => x.ms));
    const dcl = median(xs.map((x) => x.dcl));
    console.log(`${label.padEnd(6)} median ${ms.toFixed(1).padStart(7)} ms (DOMContentLoaded ${dcl.toFixed(1).padStart(7)} ms)   requests ${String(median(xs.map((x) => x.requests))).padStart(3)}` +
      `   bytes ${String(median(xs.map((x) => x.bytes))).padStart(8)}   (${xs.length} runs)`);
    return ms;
  };
  console.log(`navigation to the rendered summary of a waiting request (${SUMMARY.length} bytes of Markdown), headless Chromium`);
  // The page's start-up is main-thread work in the browser: on a machine
  // busy with other jobs the figures grow with the load, not with the page.
  const cores = os.cpus().length;
  const loadAverage = os.loadavg().map((x) => x.toFixed(1));
  console.log(`machine: ${cores} cores, load average ${loadAverage.join(' ')} (1, 5, 15 min)${os.loadavg()[0] > cores / 2 ? ': busy, figures inflated' : ''}`);
  row('cold', cold);
  const warmMs = row('warm', warm);
  console.log(`goal: warm <= ${GOAL_WARM_MS} ms ${warmMs <= GOAL_WARM_MS ? 'met' : 'NOT met'} (${(warmMs / GOAL_WARM_MS).toFixed(2)} of the goal)`);
} finally {
  await browser.close();
  await s.close();
}
