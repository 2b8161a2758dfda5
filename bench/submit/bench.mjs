// See run.sh. One MCP server on raw pipes (its reply lines are stamped
// the moment they arrive) and one headless Chromium context holding two
// pages on the server's own origin: the feedback page itself, and a floor
// page (a small document of the server's turned into a text box and a
// button, so that its socket is the page's own kind) that sends one
// WebSocket message on a click and does nothing else. Each round the agent asks again, the page
// or the floor (in turns) gets an answer typed and its button clicked; the
// time is from the click, stamped in the page by the first listener, to
// the reply line on the program's standard output.
import os from 'node:os';
import { makeSandbox, until, withToken } from '../../tests/lib/index.mjs';
import { freePort, startRaw } from '../../tests/lib/process.mjs';
import { launchBrowser, appReady } from '../../tests/lib/page.mjs';

const rounds = Number(process.argv[2]) || 100;
// The page's click to the reply line within this many times the floor's, at the median.
const GOAL = 2;

// The floor page: a text box, a button and one socket; its click sends one message.
function floorPage() {
  document.body.innerHTML = '<textarea id="text"></textarea><button id="send" type="button">send</button>';
  // The server's key, as the page has it: in the address.
  const token = new URLSearchParams(location.search).get('token');
  const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws' + (token ? '?token=' + encodeURIComponent(token) : ''));
  ws.onopen = () => { window.__open = true; };
  document.getElementById('send').addEventListener('click', () => {
    ws.send(JSON.stringify({ type: 'submit_feedback', feedback: document.getElementById('text').value, images: [],
      settings: { image_size_limit: 0, enable_base64_detail: false }, auto_close: false }));
  });
}

// Stamps each click's time, before any listener of the page runs.
function stampClicks() {
  window.addEventListener('click', () => {
    window.__clickAt = performance.timeOrigin + performance.now();
  }, true);
}

const box = makeSandbox();
const port = await freePort();
const server = startRaw(['server'], { ...box.env, MCP_WEB_PORT: String(port) });
const browser = await launchBrowser();
let failed = false;
try {
  let id = 0;
  const request = (method, params) => server.send(JSON.stringify({ jsonrpc: '2.0', id: ++id, method, params }));
  request('initialize', { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
  await server.next();
  server.send(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }));
  const ask = (n) => request('tools/call', { name: 'tovik_back', arguments: { project_directory: box.root, summary: `# Round ${n}\n\nSome **work** was done.` } });
  // The reply line of the call pending, stamped on arrival.
  const replyAt = async () => {
    for (;;) {
      const line = await server.next(120000);
      const at = performance.timeOrigin + performance.now();
      if (line.includes('"result"')) return at;
    }
  };

  ask(0);
  await until(() => box.opened().length >= 1, 'the page shown');
  const context = await browser.newContext();
  await context.addInitScript(stampClicks);
  const page = await context.newPage();
  await page.goto(withToken(box.opened()[0]));
  await appReady(page, 120000);
  const origin = new URL(page.url()).origin;
  // A document of the server's own (a small JSON reply) turned into the floor page.
  const floor = await context.newPage();
  await floor.goto(withToken(`${origin}/api/version`));
  await floor.evaluate(floorPage);
  await floor.waitForFunction(() => window.__open === true);

  // The page knows request `n` and waits for its answer.
  const pageWaits = (n) => page.waitForFunction((want) => {
    const app = window.feedbackApp;
    return app && app.uiManager.getFeedbackState() === 'waiting_for_feedback' && app.webSocketManager.isReady()
      && document.querySelector('#combinedSummaryContent h1')?.textContent === want;
  }, `Round ${n}`, { timeout: 120000, polling: 'raf' });

  const times = { page: [], floor: [] };
  // A few rounds of each side first, not counted: the JIT and the caches.
  const warm = 6;
  for (let n = 0; n < rounds * 2 + warm; n++) {
    if (n > 0) ask(n);
    await pageWaits(n);
    const side = n % 2 === 0 ? 'page' : 'floor';
    const target = side === 'page' ? page : floor;
    await target.bringToFront();
    await target.fill(side === 'page' ? '#combinedFeedbackText' : '#text', `answer ${n}`);
    await target.evaluate(() => { window.__clickAt = null; });
    const reply = replyAt();
    await target.click(side === 'page' ? '#submitBtn' : '#send');
    const at = await reply;
    const clicked = await target.evaluate(() => window.__clickAt);
    if (n >= warm) times[side].push(at - clicked);
  }
  await context.close();

  const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
  console.log(`headless Chromium, click on the answer's button to the reply line on standard output; ${rounds} rounds each side, in turns`);
  console.log(`machine: ${os.cpus().length} cores, load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} (1, 5, 15 min)`);
  for (const side of ['page', 'floor']) {
    console.log(`  ${side.padEnd(6)} p50 ${pct(times[side], 0.5).toFixed(2).padStart(7)} ms   p99 ${pct(times[side], 0.99).toFixed(2).padStart(7)} ms`);
  }
  const ratio = pct(times.page, 0.5) / pct(times.floor, 0.5);
  failed = ratio > GOAL;
  console.log(`  page/floor at p50: ${ratio.toFixed(2)}x; goal <= ${GOAL}x: ${failed ? 'NOT met' : 'met'}`);
} finally {
  await browser.close();
  await server.stop();
  box.cleanup();
}
process.exitCode = failed ? 1 : 0;
