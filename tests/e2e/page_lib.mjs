// Helpers of the browser tests of the feedback page: Debian's Chromium
// driven by playwright-core against the real binary, one watched page per
// test, and small readers of the sandbox's profile files.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { freePort, makeSandbox, sleep, startRaw } from './lib.mjs';

export const CHROMIUM = '/usr/bin/chromium';
export const skip = existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`;

const ARGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'];

export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS });
}

// Calls of the page that no server route serves, by design.
const ALWAYS_MISSING = [
  ['POST', '/api/add-user-message'],
  ['POST', '/api/register-tab'],
];

// Waits until `fn` (in the page) gives a truthy value; returns it.
export async function until(page, fn, arg, timeout = 10000) {
  const handle = await page.waitForFunction(fn, arg, { timeout, polling: 50 });
  return handle.jsonValue();
}

/**
 * Opens `url` in a fresh browser context and records every script error
 * and every failed request. `allow` lists further [method, path] pairs
 * whose failure is expected; `setup(context, page)` runs before the first
 * navigation (routes, init scripts, permissions).
 */
export async function openPage(browser, url, { allow = [], setup, waitReady = true } = {}) {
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
    async goto(next) {
      navigating = true;
      try {
        await page.goto(next);
        await view.ready();
      } finally {
        navigating = false;
      }
    },
    // No script error and no unexpected failed request so far.
    clean() {
      return { errors: errors.slice(), failed: failed.slice() };
    },
    async close() {
      closing = true;
      await context.close();
    },
  };
  navigating = true;
  try {
    await page.goto(url);
    await view.ready();
  } finally {
    navigating = false;
  }
  return view;
}

// The feedback page's controller is built and its socket has been greeted.
export async function appReady(page, timeout = 10000) {
  await until(
    page,
    () => {
      const app = window.feedbackApp;
      return !!(app && app.isInitialized && app.webSocketManager && app.webSocketManager.isReady());
    },
    undefined,
    timeout,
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

// Polls a condition in Node until it holds.
export async function eventually(fn, timeout = 10000, what = 'condition') {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(50);
  }
  throw new Error(`${what} did not hold within ${timeout} ms (last: ${JSON.stringify(last)})`);
}

/**
 * The program's test mode: a web server with no session (the waiting
 * page) on its own port, for `seconds` seconds.
 */
export async function startTestMode(seconds = 30) {
  const box = makeSandbox();
  const port = await freePort();
  const proc = startRaw(['test', '--web', '--timeout', String(seconds)], { ...box.env, MCP_WEB_PORT: String(port) });
  const base = `http://127.0.0.1:${port}`;
  await eventually(async () => {
    try {
      return (await fetch(base + '/api/version')).ok;
    } catch {
      return false;
    }
  }, 10000, 'test-mode server up');
  return {
    box,
    port,
    base,
    proc,
    async close() {
      proc.child.kill('SIGTERM');
      await proc.exited;
      box.cleanup();
    },
  };
}

// A small PNG built in the page (no image files on disk needed).
export function pngInPage(page, { width = 64, height = 48, color = '#c00' } = {}) {
  return page.evaluate(
    async ({ width, height, color }) => {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const ctx = canvas.getContext('2d');
      ctx.fillStyle = color;
      ctx.fillRect(0, 0, width, height);
      const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    },
    { width, height, color },
  );
}
