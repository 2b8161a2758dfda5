// Helpers of the browser tests of the feedback page: Debian's Chromium
// driven by playwright-core against the real binary, one watched page per
// test, and small readers of the sandbox's profile files.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { watchBrowserLogs } from './failure_log.mjs';
import { startMcp } from './mcp.mjs';
import { withToken } from './token.mjs';
import { until, WAIT_MS } from './wait.mjs';

// Debian's old headless shell where it is installed: the browser without a
// window or user interface of its own, which spends a third of the full
// browser's CPU time on the same pages. TOVIK_CHROMIUM names another.
const BROWSERS = ['/usr/bin/chromium-headless-shell', '/usr/bin/chromium'];
export const CHROMIUM = process.env.TOVIK_CHROMIUM ?? BROWSERS.find((b) => existsSync(b)) ?? BROWSERS[0];
export const skip = existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`;

const ARGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'];

export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  return watchBrowserLogs(await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS }));
}

/**
 * One Chromium for the tests of a file: registers the hooks that start it
 * before them and close it after them (call at the file's top level) and
 * gives a function that returns it.
 */
export function useBrowser() {
  let browser;
  before(async () => {
    if (!skip) browser = await launchBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
  });
  return () => browser;
}

/**
 * Whether Chromium itself sees a network (an interface besides loopback).
 * Without one it counts itself offline, and taking a context offline and
 * back changes nothing it would announce: no 'offline' or 'online' event.
 */
export async function browserOnline(browser) {
  const page = await browser.newPage();
  try {
    return await page.evaluate(() => navigator.onLine);
  } finally {
    await page.context().close();
  }
}

// Calls of the page that no server route serves, by design.
const ALWAYS_MISSING = [
  ['POST', '/api/add-user-message'],
  ['POST', '/api/register-tab'],
];

// Playwright's own wait for a page state: until `fn(arg)` (run in the
// page) gives a truthy value, which it returns.
export async function waitForPage(page, fn, arg, { timeout = WAIT_MS } = {}) {
  const handle = await page.waitForFunction(fn, arg, { timeout, polling: 50 });
  return handle.jsonValue();
}

/**
 * Opens `url` in a fresh browser context and records every script error
 * and every failed request. `allow` lists further [method, path] pairs
 * whose failure is expected; `setup(context, page)` runs before the first
 * navigation (routes, init scripts, permissions). With `clock` the page
 * runs on a page clock (see `runTimers`, `pauseClock`).
 */
export async function openPage(browser, url, { allow = [], setup, waitReady = true, clock = false } = {}) {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  const failed = [];
  const expected = [...ALWAYS_MISSING, ...allow];
  let navigating = false;
  let closing = false;
  const isExpected = (request) => {
    const path = new URL(request.url()).pathname;
    return expected.some(([method, p]) => request.method() === method && path === p);
  };
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('requestfailed', (request) => {
    if (closing || isExpected(request)) return;
    const reason = request.failure()?.errorText || '';
    // A reload cancels what was in flight; that is the browser, not the page.
    if (navigating && reason === 'net::ERR_ABORTED') return;
    failed.push(`${request.method()} ${request.url()} ${reason}`);
  });
  page.on('response', (response) => {
    if (response.status() >= 400 && !isExpected(response.request())) {
      failed.push(`${response.status()} ${response.request().method()} ${response.url()}`);
    }
  });
  // What the page sends on its sockets and how many of its fetches are
  // under way, recorded in the page as it happens.
  await context.addInitScript(() => {
    // The page reconnects only while the browser thinks it is online, which
    // without a network interface (a bare container, a private network
    // namespace) it does not: these tests are about the page.
    Object.defineProperty(Navigator.prototype, 'onLine', { get: () => true, configurable: true });
    window.__wsSent = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      try {
        window.__wsSent.push(JSON.parse(data));
      } catch {
        window.__wsSent.push({ raw: String(data) });
      }
      return send.call(this, data);
    };
    window.__fetches = { started: 0, open: 0 };
    const realFetch = window.fetch;
    window.fetch = function (...args) {
      window.__fetches.started += 1;
      window.__fetches.open += 1;
      const done = () => {
        window.__fetches.open -= 1;
      };
      const p = realFetch.apply(this, args);
      p.then(done, done);
      return p;
    };
  });
  // The page's fetches as the browser reports them.
  const fetches = { seen: 0, pending: new Set() };
  page.on('request', (request) => {
    if (request.resourceType() !== 'fetch') return;
    fetches.seen += 1;
    fetches.pending.add(request);
  });
  const settle = (request) => fetches.pending.delete(request);
  page.on('requestfinished', settle);
  page.on('requestfailed', settle);
  // A page clock that runs with the wall clock until a test stops it.
  if (clock) await page.clock.install();
  if (setup) await setup(context, page);
  const view = {
    page,
    context,
    errors,
    failed,
    async ready() {
      if (waitReady) await appReady(page);
    },
    async reload() {
      navigating = true;
      try {
        await page.reload();
        await view.ready();
      } finally {
        navigating = false;
      }
    },
    // `ready: false` for an address that is not the feedback page (about:blank).
    // An address of a server of the test gets its key, as openPage's does.
    async goto(next, { ready = true } = {}) {
      navigating = true;
      try {
        await page.goto(withToken(next));
        if (ready) await view.ready();
      } finally {
        navigating = false;
      }
    },
    /**
     * Resolves once every fetch the page has started is over, as the page
     * and the browser both see it, so that its reply (or failure) has been
     * recorded.
     */
    async idle() {
      await until(async () => {
        const { started, open } = await page.evaluate(() => window.__fetches);
        return open === 0 && fetches.seen >= started && fetches.pending.size === 0;
      }, 'the page\'s fetches to end');
    },
    /**
     * Runs the page's timers due within the next `ms` ms at once (on the
     * page clock, opened with `clock: true`), waits until what they fetched
     * is over, and lets the clock run on with the wall clock.
     */
    async runTimers(ms = 3000) {
      await pauseClock(page);
      await page.clock.runFor(ms);
      await view.idle();
      await page.clock.resume();
    },
    /** The messages the page has sent on its sockets, of `type` if given. */
    async sent(type) {
      const all = await page.evaluate(() => window.__wsSent);
      return type ? all.filter((m) => m.type === type) : all;
    },
    /**
     * Resolves once everything the server sent on the page's socket before
     * now has reached the page: a ping goes out and its pong comes back
     * behind it.
     */
    barrier() {
      return page.evaluate(
        () =>
          new Promise((resolve, reject) => {
            const ws = window.feedbackApp.webSocketManager.websocket;
            if (!ws || ws.readyState !== WebSocket.OPEN) return reject(new Error('the page socket is not open'));
            const onMessage = (event) => {
              let m;
              try {
                m = JSON.parse(event.data);
              } catch {
                return;
              }
              if (m.type === 'pong') {
                ws.removeEventListener('message', onMessage);
                resolve();
              }
            };
            ws.addEventListener('message', onMessage);
            ws.send(JSON.stringify({ type: 'ping' }));
          }),
      );
    },
    // No script error and no unexpected failed request so far.
    clean() {
      return { errors: errors.slice(), failed: failed.slice() };
    },
    async close() {
      closing = true;
      // A route handler may be half-way through a fetch of its own: its
      // errors once the page is gone are the close's, not the test's.
      await page.unrouteAll({ behavior: 'ignoreErrors' });
      await context.unrouteAll({ behavior: 'ignoreErrors' });
      await context.close();
    },
  };
  navigating = true;
  try {
    await page.goto(withToken(url)); // the page keeps the token from its address
    await view.ready();
  } finally {
    navigating = false;
  }
  return view;
}

/**
 * Stops the page clock (installed with `page.clock.install()`, which lets
 * it run with the wall clock) about where it is: from here on the page's
 * timers fire only when the test moves the clock.
 */
export async function pauseClock(page) {
  for (;;) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 50);
      return;
    } catch (e) {
      // The page's time passed that point while the call was on its way.
      if (!/past/.test(e.message)) throw e;
    }
  }
}

/**
 * With the page clock paused: moves it on in `step` ms steps until `fn` (in
 * the page) gives a truthy value, at most `limit` ms of page time; returns
 * the value. For states that follow a message and then a page timer: the
 * page time spent before the message arrives depends on the machine, so
 * the countdown under test must not be running yet; it stops within one
 * step of the state being reached.
 */
export async function advanceUntil(page, fn, arg, { step = 100, limit = 600000 } = {}) {
  for (let spent = 0; ; spent += step) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (spent >= limit) throw new Error(`page state not reached within ${limit} ms of page time: ${fn}`);
    await page.clock.runFor(step);
  }
}

// The feedback page's controller is built and its socket has been greeted.
export async function appReady(page, timeout = WAIT_MS) {
  await waitForPage(
    page,
    () => {
      const app = window.feedbackApp;
      return !!(app && app.isInitialized && app.webSocketManager && app.webSocketManager.isReady());
    },
    undefined,
    { timeout },
  );
}

export function feedbackState(page) {
  return page.evaluate(() => window.feedbackApp.uiManager.getFeedbackState());
}

// The page's profile files in a sandbox.
export function profileDir(box) {
  return join(box.env.XDG_CONFIG_HOME, 'mcp-ai-tovik');
}

export function readProfile(box, name) {
  const file = join(profileDir(box), name);
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : undefined;
}

export function writeProfile(box, name, value) {
  mkdirSync(profileDir(box), { recursive: true });
  writeFileSync(join(profileDir(box), name), typeof value === 'string' ? value : JSON.stringify(value, null, 2));
}

// Records the JSON frames of the page's WebSockets; attach before loading.
export function watchSockets(page) {
  const frames = { sent: [], received: [] };
  const parse = (payload) => {
    try {
      return JSON.parse(payload);
    } catch {
      return { raw: String(payload) };
    }
  };
  page.on('websocket', (ws) => {
    ws.on('framesent', ({ payload }) => frames.sent.push(parse(payload)));
    ws.on('framereceived', ({ payload }) => frames.received.push(parse(payload)));
  });
  return frames;
}

// Puts files on the page as a paste into `selector` or a drop onto it.
export function pasteOrDrop(page, kind, selector, files) {
  return page.evaluate(
    ({ kind, selector, files }) => {
      const dt = new DataTransfer();
      for (const f of files) dt.items.add(new File([new Uint8Array(f.bytes)], f.name, { type: f.type }));
      const target = document.querySelector(selector);
      const event =
        kind === 'paste'
          ? new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true })
          : new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    },
    { kind, selector, files: files.map((f) => ({ name: f.name, type: f.type, bytes: Array.from(f.bytes) })) },
  );
}

/**
 * A TCP relay in front of the server: the page talks to the relay's port,
 * `down()` refuses and cuts every connection, `up()` listens again on the
 * same port. The server and its request stay as they were.
 */
export async function relay(targetPort) {
  const sockets = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => {});
    }
    client.pipe(upstream);
    upstream.pipe(client);
  });
  const listen = (port) => new Promise((res, rej) => {
    server.once('error', rej);
    server.listen(port, '127.0.0.1', () => {
      server.off('error', rej);
      res(server.address().port);
    });
  });
  const port = await listen(0);
  return {
    port,
    url: (address) => address.replace(`:${targetPort}`, `:${port}`),
    async down() {
      await new Promise((res) => {
        server.close(() => res());
        for (const s of sockets) s.destroy();
      });
    },
    up: () => listen(port),
    async close() {
      for (const s of sockets) s.destroy();
      if (server.listening) await new Promise((res) => server.close(() => res()));
    },
  };
}

/**
 * Stands between the page's sockets and the real server (call in
 * `openPage`'s `setup`, before the page connects): every frame passes as
 * it is, except that `hold(test)` keeps back the server's frames that pass
 * `test` until `release()` hands them on (or `discard()` throws them
 * away), `toPage(message)` hands the page a message on its open socket,
 * and `close(code, reason)` ends that socket the way a server (or a
 * dropped connection, 1006) would. `sockets()` counts the sockets the page
 * opened, `urls()` lists their addresses.
 */
export async function routeSockets(page) {
  const links = [];
  let holding = null;
  let held = [];
  const parse = (m) => {
    try {
      return JSON.parse(m);
    } catch {
      return { raw: String(m) };
    }
  };
  await page.routeWebSocket(/\/ws(\?|$)/, (ws) => {
    const server = ws.connectToServer();
    const link = { ws, server, open: true };
    links.push(link);
    ws.onMessage((m) => server.send(m));
    server.onMessage((m) => {
      if (!link.open) return;
      if (holding && holding(parse(m))) held.push([link, m]);
      else ws.send(m);
    });
    ws.onClose((code, reason) => {
      link.open = false;
      server.close({ code, reason });
    });
    server.onClose((code, reason) => {
      if (!link.open) return;
      link.open = false;
      ws.close({ code, reason });
    });
  });
  const current = () => {
    const link = links.findLast((l) => l.open);
    if (!link) throw new Error('the page has no open socket');
    return link;
  };
  return {
    sockets: () => links.length,
    urls: () => links.map((l) => l.ws.url()),
    hold(test = () => true) {
      holding = test;
    },
    release() {
      holding = null;
      for (const [link, m] of held.splice(0)) if (link.open) link.ws.send(m);
    },
    discard() {
      holding = null;
      held = [];
    },
    held: () => held.map(([, m]) => parse(m)),
    toPage(message) {
      current().ws.send(JSON.stringify(message));
    },
    close(code = 1000, reason = '') {
      const link = current();
      link.open = false;
      link.ws.close({ code, reason });
      link.server.close();
    },
  };
}

/**
 * One request of the agent shown on the page: the MCP server (`env` added
 * to its environment, `settings` written as the stored page settings
 * first), a tovik_back call with `summary` for the project folder
 * `project` (made in the sandbox), and the page opened on it (`open` as for
 * `openPage`; with `clock: 'paused'` the page clock stands still from the
 * first navigation and the test moves it). `beforeOpen(s, pending)` runs
 * once the request is shown and before the page opens. `next(summary,
 * project)` makes the agent's next call. `close()` ends the page and the
 * server.
 */
export async function openRequest(browser, { summary = 'Work done.', project = 'tovik-demo', settings, env = {}, open = {}, clock, beforeOpen } = {}) {
  const s = await startMcp(env);
  let view;
  try {
    if (settings !== undefined) writeProfile(s.box, 'ui_settings.json', settings);
    const call = (text, folder = project) => {
      const dir = join(s.box.root, folder);
      mkdirSync(dir, { recursive: true });
      const pending = s.call({ project_directory: dir, summary: text, timeout: 86400 });
      pending.catch(() => {});
      return pending;
    };
    const pending = call(summary);
    await s.shown(1);
    const setup = async (context, page) => {
      // Paused from the start: an installed clock would run with the wall
      // clock until the pause, which on a loaded machine may have passed it.
      if (clock === 'paused') await page.clock.pauseAt(Date.now() + 1000);
      if (open.setup) await open.setup(context, page);
    };
    if (beforeOpen) await beforeOpen(s, pending);
    view = await openPage(browser, s.opened()[0], { waitReady: clock !== 'paused', ...open, setup });
    return {
      s,
      view,
      page: view.page,
      pending,
      next: call,
      /** The id of the request the server holds now. */
      async sessionId() {
        return JSON.parse((await s.get('/api/current-session')).text).session_id;
      },
      async close() {
        await view.close();
        await s.close();
      },
    };
  } catch (e) {
    if (view) await view.close();
    await s.close();
    throw e;
  }
}

/**
 * Records every toast the page shows, kept after it fades (the clock may
 * run past its 3 s): call in `openPage`'s `setup`. `toasts(page)` gives
 * their texts, `lastToast(page)` the last one's text and kind.
 */
export function recordToasts(page) {
  return page.addInitScript(() => {
    window.__toasts = [];
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          if (node.nodeType === 1 && node.classList.contains('message')) {
            window.__toasts.push({ text: node.textContent, type: node.className.replace('message message-', '') });
          }
        }
      }
    }).observe(document, { childList: true, subtree: true });
  });
}

export const toasts = (page) => page.evaluate(() => window.__toasts.map((t) => t.text));
export const lastToast = (page) => page.evaluate(() => window.__toasts.at(-1) || null);

/** Resolves once every save of the settings and of the history the page has queued so far has been answered. */
export function savesSettled(page) {
  return page.evaluate(async () => {
    const app = window.feedbackApp;
    const chains = () => [app.settingsManager._saveChain, app.sessionManager.dataManager._saveChain];
    for (;;) {
      const before = chains();
      await Promise.all(before);
      if (chains().every((c, i) => c === before[i])) return;
    }
  });
}

/** The page settings the server holds once every save the page queued is answered. */
export async function storedSettings(page, box) {
  await savesSettled(page);
  return readProfile(box, 'ui_settings.json') || {};
}

/**
 * The feedback page on a request of the real server with `settings` stored
 * (as `openRequest`), on its Settings tab; its toasts and every settings
 * save it sends (`saves`, the bodies in order) are recorded, and `stored()`
 * gives what the server holds once those saves are answered.
 */
export async function openSettingsTab(browser, settings) {
  const saves = [];
  const r = await openRequest(browser, {
    settings,
    open: {
      setup: async (_, page) => {
        await recordToasts(page);
        page.on('request', (request) => {
          if (request.method() === 'POST' && new URL(request.url()).pathname === '/api/save-settings') saves.push(JSON.parse(request.postData()));
        });
      },
    },
  });
  await r.page.click('.tab-button[data-tab="settings"]');
  const stored = () => storedSettings(r.page, r.s.box);
  return { ...r, errors: r.view.errors, saves, stored };
}

/**
 * A server with one waiting request (`args`: the tovik_back arguments
 * beside the sandbox's project folder) and its page open, recording toasts
 * and the socket frames (`view.frames`); runs `fn(s, view, pending)`, then
 * the page must have had no script error and no failed request. The page
 * and the server are ended either way.
 */
export async function withWatchedPage(browser, args, fn) {
  const s = await startMcp();
  try {
    const pending = s.call({ project_directory: s.box.root, ...args });
    pending.catch(() => {});
    await s.shown(1);
    let frames;
    const view = await openPage(browser, s.opened()[0], {
      setup: async (_, page) => {
        await recordToasts(page);
        frames = watchSockets(page);
      },
    });
    try {
      view.frames = frames;
      await fn(s, view, pending);
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
    } finally {
      await view.close();
    }
  } finally {
    await s.close();
  }
}
