// Every tovik_back call of the copilot-server gets exactly one reply, also
// when the exchange ends on one of the wait's 2 s ticks: a silent terminal
// whose deadline (2, 4 or 6 s) falls on a tick, answers sent within 30 ms
// of the first tick, a 30 MB answer still being read and parsed when the
// tick comes, and a newer call arriving on the tick. The ticks run every
// 2 s from the moment the call is handed to the server, so each event is
// placed at its offset from the moment the test sends the call.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { performance } from 'node:perf_hooks';
import { frame } from '../lib/index.mjs';
import { startCopilot, startPeer, answer, ENDED_TEXT } from '../lib/copilot.mjs';

const DEAD_TMUX = '/nonexistent/tovik-tmux,1,0';
const TICK = 2000;
const SERVERS = 20;
const GRACE = 10000; // how long past its expected end a reply may take on a loaded machine
const BIG = 30 * 1000 * 1000;

// At `ms` after `from` (a performance.now() value), as close as timers go.
function at(from, ms, fn) {
  setTimeout(fn, Math.max(0, from + ms - performance.now()));
}

// The cases: what the peer does with the call's summary, and what the
// reply must say.
function cases() {
  const list = [];
  const add = (c) => list.push({ id: list.length + 1, ...c });
  for (const [timeout, n] of [[2, 36], [4, 16], [6, 8]]) {
    for (let i = 0; i < n; i++) add({ kind: 'silent', timeout, expectMs: timeout * 1000 });
  }
  for (let i = 0; i < 100; i++) {
    const offset = TICK - 30 + Math.round((60 * i) / 99);
    add({ kind: 'answer', offset, expectMs: offset });
  }
  // Reading and parsing 30 MB takes a while, seconds on a loaded machine.
  for (const offset of [1400, 1550, 1700, 1800, 1850, 1900, 1950, 2000]) add({ kind: 'big', offset, expectMs: offset + 15000 });
  // A pending call replaced by a newer one on its first tick: the older
  // one is never answered, the newer one is, once.
  for (let i = 0; i < 16; i++) {
    add({ kind: 'replaced', expectMs: TICK });
    add({ kind: 'answer', offset: 0, expectMs: 0, after: list.at(-1).id });
  }
  return list;
}

const bigFrame = (() => {
  let cached;
  return () => (cached ??= frame({ feedback: 'b'.repeat(BIG), images: [] }));
})();

// Runs one server's share of the cases, one call after the other.
async function runServer(share) {
  const srv = startCopilot({ TMUX: DEAD_TMUX });
  const byId = new Map(share.map((c) => [c.id, c]));
  const lost = [];
  let peer;
  try {
    peer = await startPeer(srv.portFile, async ({ summary, socket }) => {
      const c = byId.get(Number(/^case (\d+)$/.exec(summary.text)[1]));
      if (c.kind === 'answer') at(c.start, c.offset, () => answer(socket, { feedback: `fine ${c.id}`, images: [] }));
      else if (c.kind === 'big') at(c.start, c.offset, () => socket.end(bigFrame()));
      // silent and replaced: the socket is held, never answered
    });
    for (let i = 0; i < share.length; i++) {
      const c = share[i];
      const args = { summary: `case ${c.id}` };
      if (c.kind === 'silent') args.timeout = c.timeout;
      c.start = performance.now();
      srv.call(c.id, args, { progressToken: `t${c.id}` });
      if (c.kind === 'replaced') {
        // The newer call goes out on this call's first tick.
        const next = share[++i];
        await new Promise((r) => at(c.start, TICK, r));
        next.start = performance.now();
        srv.call(next.id, { summary: `case ${next.id}` }, { progressToken: `t${next.id}` });
        try {
          await srv.response(next.id, next.expectMs + GRACE);
        } catch {
          lost.push(next);
        }
        continue;
      }
      try {
        await srv.response(c.id, c.expectMs + GRACE);
      } catch {
        lost.push(c);
      }
    }
    srv.end();
    const { code } = await srv.exited;
    assert.equal(code, 0);
    const replies = [...srv.seen, ...srv.pending()].map((l) => JSON.parse(l)).filter((m) => !m.method);
    return { replies, lost };
  } finally {
    await peer?.close();
    await srv.stop();
  }
}

test('200 calls with their ends placed on the ticks: each answered exactly once', async () => {
  const all = cases();
  assert.equal(all.length, 200);
  // Longest shares first, each to the server with the least work so far;
  // a replaced call and its successor stay together.
  const units = [];
  for (let i = 0; i < all.length; i++) {
    if (all[i].kind === 'replaced') units.push([all[i], all[++i]]);
    else units.push([all[i]]);
  }
  units.sort((a, b) => b.reduce((s, c) => s + c.expectMs, 0) - a.reduce((s, c) => s + c.expectMs, 0));
  const shares = Array.from({ length: SERVERS }, () => ({ cost: 0, cases: [] }));
  for (const u of units) {
    const s = shares.reduce((m, x) => (x.cost < m.cost ? x : m));
    s.cases.push(...u);
    s.cost += u.reduce((t, c) => t + c.expectMs + 100, 0);
  }
  const results = await Promise.all(shares.map((s) => runServer(s.cases)));

  const lost = results.flatMap((r) => r.lost).map((c) => `${c.id} ${c.kind} ${c.timeout ?? c.offset ?? ''}`);
  assert.deepEqual(lost, [], 'calls without a reply');
  const replies = results.flatMap((r) => r.replies);
  const count = new Map();
  for (const m of replies) count.set(m.id, (count.get(m.id) || 0) + 1);
  for (const c of all) {
    const n = count.get(c.id) || 0;
    if (c.kind === 'replaced') {
      assert.equal(n, 0, `replaced call ${c.id} got a reply`);
      continue;
    }
    assert.equal(n, 1, `call ${c.id} (${c.kind}) got ${n} replies`);
    const m = replies.find((r) => r.id === c.id);
    const text = m.result.content[0].text;
    if (c.kind === 'silent') assert.equal(text, ENDED_TEXT, `call ${c.id}`);
    else if (c.kind === 'answer') assert.equal(text, `=== 用户反馈 ===\nfine ${c.id}`);
    else assert.ok(text.startsWith('=== 用户反馈 ===\nbbbb') && text.includes('[已省略 '), `call ${c.id}`);
  }
});
