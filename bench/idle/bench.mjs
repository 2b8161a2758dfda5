// See run.sh. One MCP server with one waiting tovik_back call per summary
// size; its page is opened in headless Chromium and left alone. Beside it,
// in the same browser and run, a floor page: the same summary drawn once by
// the same Markdown and sanitiser libraries, and nothing else. Both rest
// side by side; each round measures one of them for a window of the same
// length (page and floor take turns), from the browser's own count of the
// main thread's task time and of its layouts and style recalculations.
import os from 'node:os';
import { startMcp, withToken } from '../../tests/lib/index.mjs';
import { launchBrowser, appReady } from '../../tests/lib/page.mjs';
import { startFloor } from '../page/floor.mjs';

const rounds = Number(process.argv[2]) || 3;
const windowMs = Number(process.argv[3]) || 10000;
process.env.TOVIK_BIN = process.argv[4] || process.env.TOVIK_BIN;
// At rest the page does no more than the floor: main-thread time per
// window within this many times the floor's plus this many ms (a floor
// page at rest does next to nothing, so a ratio alone would be noise).
const GOAL_RATIO = 2;
const GOAL_SLACK_MS = 20;

// A summary of what agents write (headings, lists, code, tables), `bytes` long.
function summaryOf(bytes) {
  const parts = ['# Bench summary', ''];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const block = [`## Step ${i}: changes in \`src/module_${i}.cpp\``, '',
      `The function **handle_${i}** now checks its input before it reads it; see [the note](https://example.com/notes/${i}).`, '',
      ...Array.from({ length: 6 }, (_, j) => `- point ${j} of step ${i}: *kept* as it was, \`value_${j}\` renamed`), '',
      '```cpp', `int handle_${i}(const Input& in) {`, '    if (!in.valid()) return -1;', `    return in.size() * ${i};`, '}', '```', '',
      '| file | lines | tests |', '|---|---|---|', `| src/module_${i}.cpp | ${i * 7} | ${i % 5} |`, ''].join('\n');
    parts.push(block);
    size += block.length + 1;
  }
  return parts.join('\n');
}

// The browser's counters of one page, through its own DevTools session.
async function counters(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  return async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    const m = Object.fromEntries(metrics.map(({ name, value }) => [name, value]));
    return { task: m.TaskDuration * 1000, layouts: m.LayoutCount, styles: m.RecalcStyleCount };
  };
}

// Counts what a page did while it was left alone for `ms` (the window is
// the event measured: the page's timers fire within it on their own).
async function idleWindow(read, ms) {
  const a = await read();
  await new Promise((r) => setTimeout(r, ms));
  const b = await read();
  return { task: b.task - a.task, layouts: b.layouts - a.layouts, styles: b.styles - a.styles };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const browser = await launchBrowser();
const sizes = { '200 KB': summaryOf(200 * 1024), '5 MB': summaryOf(5 * 1024 * 1024) };
const servers = [];
let failed = false;
try {
  const summaries = {};
  const pages = {};
  for (const [name, summary] of Object.entries(sizes)) {
    const s = await startMcp();
    servers.push(s);
    s.call({ project_directory: s.box.root, summary }).catch(() => {});
    await s.shown(1);
    summaries[encodeURIComponent(name)] = summary;
    pages[name] = { s, address: s.opened()[0] };
  }
  const floor = await startFloor(Object.values(pages)[0].s.base, summaries);
  servers.push(floor);
  console.log(`headless Chromium, a page at rest with a waiting request: main-thread task time per ${windowMs / 1000} s window; ${rounds} rounds, medians`);
  console.log(`machine: ${os.cpus().length} cores, load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} (1, 5, 15 min)`);
  for (const [name, summary] of Object.entries(sizes)) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(withToken(pages[name].address));
    await appReady(page, 180000);
    // At rest: the start-up's load card drawn and the summary on screen.
    await page.waitForFunction(() => document.getElementById('sessionEconomyCard')?.classList.contains('visible')
      && document.querySelector('#combinedSummaryContent h1') && !window.Brisel.SummaryView.drawing(), undefined, { timeout: 180000 });
    const floorPage = await context.newPage();
    await floorPage.goto(`${floor.base}/${encodeURIComponent(name)}`);
    await floorPage.waitForFunction(() => window.__drawn === true, undefined, { timeout: 180000 });
    // The start-up's later steps (history, update check, the first load card refresh) are not rest.
    await new Promise((r) => setTimeout(r, windowMs));
    const readPage = await counters(page);
    const readFloor = await counters(floorPage);
    const result = { page: [], floor: [] };
    for (let i = 0; i < rounds; i++) {
      result.page.push(await idleWindow(readPage, windowMs));
      result.floor.push(await idleWindow(readFloor, windowMs));
    }
    await context.close();
    const show = (label, xs) => {
      const t = median(xs.map((x) => x.task));
      console.log(`  ${label.padEnd(6)} ${t.toFixed(1).padStart(8)} ms   layouts ${String(median(xs.map((x) => x.layouts))).padStart(3)}` +
        `   style recalcs ${String(median(xs.map((x) => x.styles))).padStart(3)}`);
      return t;
    };
    console.log(`${name} summary (${summary.length} bytes of Markdown)`);
    const p = show('page', result.page);
    const f = show('floor', result.floor);
    const ok = p <= GOAL_RATIO * f + GOAL_SLACK_MS;
    failed ||= !ok;
    console.log(`  page/floor: ${(p / Math.max(f, 0.1)).toFixed(2)}x (+${(p - f).toFixed(1)} ms); goal <= ${GOAL_RATIO}x floor + ${GOAL_SLACK_MS} ms per window: ${ok ? 'met' : 'NOT met'}`);
  }
} finally {
  await browser.close();
  for (const s of servers) await s.close();
}
process.exitCode = failed ? 1 : 0;
