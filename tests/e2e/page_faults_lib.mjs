// Helpers of the tests of the feedback page's faults, each driven through
// the real binary in Chromium: a page on a controlled clock, reconnecting
// on it, a server with no request on a given port, and the servers that
// may take an old server's port.
import { before, after } from 'node:test';
import { startMcp, startRaw, makeSandbox, until } from '../lib/index.mjs';
import { skip, launchBrowser, browserOnline, waitForPage, watchSockets, recordToasts } from '../lib/page.mjs';

let browser;
// Tests that take the browser offline and back need one that sees a network.
let offline = skip;

/**
 * One Chromium for the tests of a file (call at the file's top level);
 * gives a function that returns it. `offlineSkip()` then says why the
 * browser cannot be taken offline and back, if it cannot.
 */
export function useBrowser() {
  before(async () => {
    if (skip) return;
    browser = await launchBrowser();
    if (!(await browserOnline(browser))) offline = 'Chromium sees no network interface here: it cannot be taken offline and back';
  });
  after(async () => {
    if (browser) await browser.close();
  });
  return () => browser;
}

export const offlineSkip = () => offline;

// Set-up of a page that runs on a controlled clock and records its toasts and frames.
export function clocked(record) {
  return async (_, page) => {
    await page.clock.install();
    await recordToasts(page);
    if (record) record.frames = watchSockets(page);
  };
}

// Runs the page clock on until the page says that the server refuses its
// key (another server took the port).
export async function refusedOnClock(page, step = 31000) {
  for (let i = 0; i < 12; i++) {
    const state = await waitForPage(page, () => {
      if (document.getElementById('keyRefusedNotice')) return 'refused';
      const ws = window.feedbackApp.webSocketManager;
      return ws._reconnectTimer !== null && !ws.websocket ? 'waiting' : false;
    });
    if (state === 'refused') return;
    await page.clock.fastForward(step);
  }
  throw new Error('the page did not say that it was refused');
}

// The page noticed that its server went away.
export const lostConnection = (page) => waitForPage(page, () => !window.feedbackApp.webSocketManager.isConnected && !window.feedbackApp.webSocketManager.websocket);

export const submits = (record) => record.frames.sent.filter((f) => f.type === 'submit_feedback');

// The program's test mode (a server with no request) on the given port, in
// `given` (a sandbox its caller removes) or a sandbox of its own, until the
// test closes it.
export async function testModeOn(port, given, seconds = 86400) {
  const box = given || makeSandbox();
  const proc = startRaw(['test', '--web', '--timeout', String(seconds)], { ...box.env, MCP_WEB_PORT: String(port) });
  await until(async () => {
    try {
      return (await fetch(`http://127.0.0.1:${port}/api/version`)).ok;
    } catch {
      return false;
    }
  }, 'test-mode server up');
  return {
    async close() {
      proc.child.kill('SIGTERM');
      await proc.exited;
      if (!given) box.cleanup();
    },
  };
}

// A server holding one request with `summary`, for `fn(s, call)`; an unawaited request is left to the server's end.
export async function withRequest(summary, fn) {
  const s = await startMcp();
  try {
    const call = s.call({ project_directory: s.box.root, summary });
    call.catch(() => {});
    await s.shown(1);
    await fn(s, call);
  } finally {
    await s.close();
  }
}

// A replacement server on `port`, started by the same user (in the same
// sandbox `box`): a new MCP server with a new request, or a server with none.
export const REPLACEMENTS = [
  {
    name: 'a restarted server with a new request',
    async start(port, box) {
      const s = await startMcp({ MCP_WEB_PORT: String(port) }, { box });
      const shown = s.opened().length; // the earlier server's page
      const call = s.call({ project_directory: s.box.root, summary: 'the new request' });
      call.catch(() => {});
      await s.shown(shown + 1);
      return { s, call, close: () => s.close() };
    },
    toast: '请求已变更，之前的反馈未发送，内容已保留在输入框中',
  },
  {
    name: 'a server with no request',
    start: async (port, box) => testModeOn(port, box),
    toast: '当前没有等待反馈的请求，反馈未发送，内容已保留在输入框中',
  },
];
