// What the processes and pages of the running test said (the program's
// standard error, the browser console), printed when the test fails, so a
// failure on a loaded machine can be read from the CTest output alone.
import { beforeEach, afterEach } from 'node:test';
import { WAIT_MS } from './wait.mjs';

const sources = [];
let depth = 0;

/** Registers a text source: `read()` gives what it said so far. */
export function recordLog(label, read) {
  sources.push({ label, read, printed: false });
}

// Records the console, script errors and crashes of every page of every
// context the browser makes from now on. Its waits for page states give up
// after `waitMs` (a loaded machine is slow; only a failing test waits that
// long).
export function watchBrowserLogs(browser, label = 'browser console', waitMs = WAIT_MS) {
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    context.setDefaultTimeout(waitMs);
    const lines = [];
    const stamp = () => new Date().toISOString().slice(11, 23);
    context.on('console', (m) => lines.push(`${stamp()} ${m.type()}: ${m.text()}`));
    context.on('page', (page) => {
      page.on('pageerror', (e) => lines.push(`${stamp()} pageerror: ${e.stack || e.message}`));
      page.on('crash', () => lines.push(`${stamp()} page crashed`));
    });
    recordLog(label, () => lines.join('\n'));
    return context;
  };
  return browser;
}

beforeEach(() => {
  depth += 1;
});

afterEach((t) => {
  depth -= 1;
  if (!t.passed) {
    for (const s of sources) {
      if (s.printed) continue;
      s.printed = true;
      let text;
      try {
        text = String(s.read() ?? '');
      } catch (e) {
        text = `(unreadable: ${e.message})`;
      }
      console.error(`----- ${s.label} (test "${t.name}" failed) -----\n${text.trimEnd() || '(nothing)'}\n----- end of ${s.label} -----`);
    }
  }
  if (depth === 0) sources.length = 0;
});
