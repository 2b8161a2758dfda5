// See run.sh. One MCP server with one waiting tovik_back call per summary
// size; each load opens its page and waits, in the page, for the summary's
// heading. Beside it, in the same run and browser, a floor page: the same
// summary in a page of one script (the page's own Markdown and sanitiser
// libraries, as the server sends them, and the drawing), served from this
// process, also without cache headers. The ratio page/floor is what the
// page's own start-up costs on top of what any page showing the summary
// must do.
import os from 'node:os';
import { startMcp, withToken } from '../../tests/lib/index.mjs';
import { launchBrowser, appReady } from '../../tests/lib/page.mjs';
import { startFloor } from './floor.mjs';

const runs = Number(process.argv[2]) || 9;
process.env.TOVIK_BIN = process.argv[3] || process.env.TOVIK_BIN;
// Warm loads, page against floor.
const GOALS = { small: 3, large: 6 };

const SMALL = ['# Bench summary', '', ...Array.from({ length: 40 }, (_, i) => `- item ${i}: some **bold** and \`code\` text`),
  '', '```js', 'const answer = 42;', '```'].join('\n');

// About 200 KB of what agents write: headings, lists, code, tables, links.
function largeSummary(bytes = 200 * 1024) {
  const parts = ['# Bench summary', ''];
  for (let i = 0; parts.join('\n').length < bytes; i++) {
    parts.push(`## Step ${i}: changes in \`src/module_${i}.cpp\``, '',
      `The function **handle_${i}** now checks its input before it reads it; see [the note](https://example.com/notes/${i}).`, '',
      ...Array.from({ length: 6 }, (_, j) => `- point ${j} of step ${i}: *kept* as it was, \`value_${j}\` renamed`), '',
      '```cpp', `int handle_${i}(const Input& in) {`, '    if (!in.valid()) return -1;', `    return in.size() * ${i};`, '}', '```', '',
      '| file | lines | tests |', '|---|---|---|', `| src/module_${i}.cpp | ${i * 7} | ${i % 5} |`, `| src/module_${i}.h | ${i * 2} | 0 |`, '');
  }
  return parts.join('\n');
}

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

async function load(context, url, isPage) {
  const page = await context.newPage();
  let requests = 0;
  let bytes = 0;
  const sizes = [];
  const routes = {};
  page.on('requestfinished', (request) => {
    requests += 1;
    const path = new URL(request.url()).pathname;
    if (path.startsWith('/api/')) routes[path] = (routes[path] || 0) + 1;
    sizes.push(request.sizes().then((s) => (bytes += s.responseHeadersSize + s.responseBodySize), () => {}));
  });
  await page.goto(url);
  await page.waitForFunction(() => window.__summaryAt !== null, undefined, { timeout: 120000, polling: 'raf' });
  const { ms, dcl } = await page.evaluate(() => ({
    ms: window.__summaryAt,
    dcl: performance.getEntriesByType('navigation')[0]?.domContentLoadedEventEnd ?? NaN,
  }));
  if (isPage) {
    await appReady(page);
    // What the start-up asks after the page is ready (the pager, the load card).
    await page.waitForFunction(() => document.getElementById('sessionEconomyCard')?.classList.contains('visible'), undefined, { timeout: 120000 });
  }
  await Promise.all(sizes);
  await page.close();
  return { ms, dcl, requests, bytes, routes };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const browser = await launchBrowser();
const sizes = { small: SMALL, large: largeSummary() };
const servers = [];
try {
  const pages = {};
  for (const [name, summary] of Object.entries(sizes)) {
    const s = await startMcp();
    servers.push(s);
    const pending = s.call({ project_directory: s.box.root, summary });
    pending.catch(() => {});
    await s.shown(1);
    pages[name] = { s, address: s.opened()[0] };
  }
  const floor = await startFloor(pages.small.s.base, sizes);
  servers.push(floor);

  const cores = os.cpus().length;
  const loadAverage = os.loadavg().map((x) => x.toFixed(1));
  // The page's start-up is main-thread work in the browser: on a machine
  // busy with other jobs the figures grow with the load, not with the page.
  console.log(`headless Chromium, navigation to the rendered summary of a waiting request; ${runs} runs, medians`);
  console.log(`machine: ${cores} cores, load average ${loadAverage.join(' ')} (1, 5, 15 min)${os.loadavg()[0] > cores / 2 ? ': busy, figures inflated' : ''}`);
  const row = (label, xs) => {
    const ms = median(xs.map((x) => x.ms));
    const dcl = median(xs.map((x) => x.dcl));
    console.log(`  ${label.padEnd(11)} ${ms.toFixed(1).padStart(7)} ms (DOMContentLoaded ${dcl.toFixed(1).padStart(7)} ms)   requests ${String(median(xs.map((x) => x.requests))).padStart(3)}` +
      `   bytes ${String(median(xs.map((x) => x.bytes))).padStart(8)}`);
    return ms;
  };

  for (const [name, summary] of Object.entries(sizes)) {
    const { address } = pages[name];
    const plain = new URL(address);
    plain.search = '';
    const result = { page: { cold: [], warm: [] }, floor: { cold: [], warm: [] } };
    for (let i = 0; i < runs; i++) {
      // Page and floor take turns, so a busy moment of the machine falls on both.
      for (const [kind, first, again] of [['page', withToken(address), plain.href], ['floor', `${floor.base}/${name}`, `${floor.base}/${name}`]]) {
        const context = await browser.newContext();
        await context.addInitScript(watchSummary);
        result[kind].cold.push(await load(context, first, kind === 'page'));  // fresh cache
        result[kind].warm.push(await load(context, again, kind === 'page'));  // same profile
        await context.close();
      }
    }
    console.log(`${name} summary (${summary.length} bytes of Markdown)`);
    const ratios = {};
    for (const temp of ['cold', 'warm']) {
      const p = row(`page ${temp}`, result.page[temp]);
      const f = row(`floor ${temp}`, result.floor[temp]);
      ratios[temp] = p / f;
    }
    const routes = result.page.warm.at(-1).routes;
    console.log(`  API requests of one page load: ${Object.entries(routes).sort().map(([r, n]) => `${r} ${n}`).join(', ')}`);
    const goal = GOALS[name];
    const ok = ratios.warm <= goal;

    console.log(`  page/floor: cold ${ratios.cold.toFixed(2)}x, warm ${ratios.warm.toFixed(2)}x; goal warm <= ${goal}x ${ok ? 'met' : 'NOT met'}`);
  }
} finally {
  await browser.close();
  for (const s of servers) await s.close();
}
