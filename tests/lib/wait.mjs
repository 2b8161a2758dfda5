// Waiting on an event from Node: the one polling helper of the tests.
// A test polls a probe that looks at the event itself (a file, a line, a
// screen, a process); it never sleeps for a fixed time. Page states in
// Chromium are waited on with playwright's own waiting (page.js).
export const WAIT_MS = 120000;

// How often a probe is asked again. Probes are cheap reads; one that
// starts a program may ask for a longer interval.
const INTERVAL_MS = 20;

/**
 * Asks `probe` until it gives a truthy value and returns that value. `what`
 * names the event in the error (a text, or a function giving one, asked
 * only on failure). The deadline is generous: only a failing test waits
 * that long, and a loaded machine is slow.
 */
export async function until(probe, what, { timeout = WAIT_MS, interval = INTERVAL_MS } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    // Output and replies already received reach their handlers first.
    await new Promise((r) => setImmediate(r));
    last = await probe();
    if (last) return last;
    if (Date.now() > end) {
      const name = typeof what === 'function' ? what() : what;
      throw new Error(`timed out after ${timeout} ms waiting for ${name} (last: ${describe(last)})`);
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

function describe(value) {
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

// A pause of `ms`, for the tests whose subject is time itself (a stall, a
// countdown); never a stand-in for waiting on an event.
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
