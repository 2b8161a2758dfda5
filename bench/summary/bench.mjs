// See run.sh. One MCP server per summary, each with a waiting tovik_back
// call; each load opens the page in a fresh headless Chromium context and
// records, in the page, when the first drawn element of the summary
// appears and when the drawing ends. Beside it, in turns, the floor page:
// the same summary drawn whole by the same marked and DOMPurify in one
// script (the shape the page had before it drew in pieces).
import os from 'node:os';
import { startMcp, withToken } from '../../tests/lib/index.mjs';
import { launchBrowser } from '../../tests/lib/page.mjs';
import { startFloor } from '../page/floor.mjs';

const rounds = Number(process.argv[2]) || 3;
process.env.TOVIK_BIN = process.argv[3] || process.env.TOVIK_BIN;
// The summary appears within this many ms, for any summary.
const GOAL_MS = 2000;
// The floor is not run above this size: its time grows with the square of a paragraph's.
const FLOOR_MAX = 512 * 1024;
const WAIT = 300000;

// One paragraph of short lines, each with a code span: `bytes` long.
function paragraph(bytes) {
  const lines = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const line = `step ${i}: \`value_${i}\` kept`;
    lines.push(line);
    size += line.length + 1;
  }
  return lines.join('\n');
}

// Records, in the page, when the summary's first element appears.
function watchSummary() {
  window.__firstAt = null;
  const look = () => {
    if (window.__firstAt === null && document.querySelector('#combinedSummaryContent > *')) window.__firstAt = performance.now();
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true });
}

async function load(browser, url, isPage) {
  const context = await browser.newContext();
  try {
    await context.addInitScript(watchSummary);
    const page = await context.newPage();
    await page.goto(url, { timeout: WAIT });
    const first = await (await page.waitForFunction(() => window.__firstAt, undefined, { timeout: WAIT, polling: 100 })).jsonValue();
    const done = await (await page.waitForFunction(isPage ? () => window.Brisel?.SummaryView && !window.Brisel.SummaryView.drawing() && performance.now()
      : () => window.__drawn === true && performance.now(), undefined, { timeout: WAIT, polling: 100 })).jsonValue();
    return { first, done };
  } finally {
    await context.close();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const KB = 1024;
const sizes = [64 * KB, 128 * KB, 256 * KB, 512 * KB, 5 * KB * KB];
const browser = await launchBrowser();
const servers = [];
let failed = false;
try {
  const summaries = {};
  const pages = {};
  for (const bytes of sizes) {
    const s = await startMcp();
    servers.push(s);
    const summary = paragraph(bytes);
    s.call({ project_directory: s.box.root, summary }).catch(() => {});
    await s.shown(1);
    summaries[bytes] = summary;
    pages[bytes] = withToken(s.opened()[0]);
  }
  const floor = await startFloor(servers[0].base, summaries);
  servers.push(floor);
  console.log(`headless Chromium, one Markdown paragraph of short lines with code spans: navigation to the summary's first element, and to the end of its drawing; ${rounds} rounds, medians`);
  console.log(`machine: ${os.cpus().length} cores, load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} (1, 5, 15 min)`);
  for (const bytes of sizes) {
    const result = { page: [], floor: [] };
    for (let i = 0; i < rounds; i++) {
      result.page.push(await load(browser, pages[bytes], true));
      if (bytes <= FLOOR_MAX) result.floor.push(await load(browser, `${floor.base}/${bytes}`, false));
    }
    const show = (xs) => (xs.length ? `first ${median(xs.map((x) => x.first)).toFixed(0).padStart(6)} ms, drawn ${median(xs.map((x) => x.done)).toFixed(0).padStart(6)} ms` : 'not run (too slow)');
    const first = median(result.page.map((x) => x.first));
    const ok = first <= GOAL_MS;
    failed ||= !ok;
    console.log(`${String(bytes / KB).padStart(5)} KB  page: ${show(result.page)}   floor: ${show(result.floor)}   goal first <= ${GOAL_MS} ms: ${ok ? 'met' : 'NOT met'}`);
  }
} finally {
  await browser.close();
  for (const s of servers) await s.close();
}
process.exitCode = failed ? 1 : 0;
