// A CPU profile of one warm load of the feedback page (the same profile
// loaded once before), from navigation to the page ready: where the main
// thread's time goes, by script and by function (self time), and when the
// summary was drawn. Run: node bench/page/profile.mjs [large] BINARY
import { startMcp, withToken } from '../../tests/lib/index.mjs';
import { launchBrowser, appReady } from '../../tests/lib/page.mjs';

const large = process.argv[2] === 'large';
process.env.TOVIK_BIN = process.argv[large ? 3 : 2] || process.env.TOVIK_BIN;
const parts = ['# Profile summary', ''];
while (parts.join('\n').length < (large ? 200 * 1024 : 2 * 1024)) {
  parts.push(`## Step ${parts.length}`, '', '- a point with **bold** and `code`', '', '```js', 'const x = 1;', '```', '', '| a | b |', '|---|---|', '| 1 | 2 |', '');
}
const summary = parts.join('\n');

const s = await startMcp();
const browser = await launchBrowser();
try {
  const pending = s.call({ project_directory: s.box.root, summary });
  pending.catch(() => {});
  await s.shown(1);
  const address = s.opened()[0];
  const context = await browser.newContext();
  await context.addInitScript(() => {
    window.__summaryAt = null;
    new MutationObserver(() => {
      if (window.__summaryAt === null && document.querySelector('#combinedSummaryContent h1')) window.__summaryAt = performance.now();
    }).observe(document, { subtree: true, childList: true });
  });
  const first = await context.newPage();
  await first.goto(withToken(address));
  await appReady(first);
  await first.close();

  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
  await cdp.send('Profiler.start');
  const plain = new URL(address);
  plain.search = '';
  await page.goto(plain.href);
  await appReady(page);
  const { profile } = await cdp.send('Profiler.stop');
  const at = await page.evaluate(() => ({
    summary: window.__summaryAt,
    dcl: performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd,
    resources: performance.getEntriesByType('resource').length,
    lastResource: Math.max(...performance.getEntriesByType('resource').map((r) => r.responseEnd)),
  }));

  // Self time per node from the samples.
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const deltas = profile.timeDeltas;
  profile.samples.forEach((id, i) => self.set(id, (self.get(id) || 0) + (deltas[i + 1] || 0) / 1000));
  const perScript = new Map();
  const perFunction = new Map();
  for (const [id, ms] of self) {
    const { callFrame } = byId.get(id);
    const script = callFrame.url ? new URL(callFrame.url).pathname : `(${callFrame.functionName || 'native'})`;
    perScript.set(script, (perScript.get(script) || 0) + ms);
    const fn = `${callFrame.functionName || '(anonymous)'} ${script}:${callFrame.lineNumber + 1}`;
    perFunction.set(fn, (perFunction.get(fn) || 0) + ms);
  }
  const top = (m, n) => [...m].sort((a, b) => b[1] - a[1]).slice(0, n).map(([k, v]) => `  ${v.toFixed(1).padStart(7)} ms  ${k}`).join('\n');
  console.log(`${large ? 'large' : 'small'} summary (${summary.length} bytes): summary drawn at ${at.summary.toFixed(1)} ms, DOMContentLoaded ${at.dcl.toFixed(1)} ms, ` +
    `${at.resources} resources, the last one in at ${at.lastResource.toFixed(1)} ms`);
  console.log('main-thread time by script (self):\n' + top(perScript, 12));
  console.log('by function (self):\n' + top(perFunction, 15));
  await context.close();
} finally {
  await browser.close();
  await s.close();
}
