// The full-screen client's keys over the summary and the box in a real
// terminal: every summary row can be reached with PageDown, the wheel
// scrolls the summary (as SGR mouse reports), Up and Down move by screen
// row before they recall history, and an attachment can be taken off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeSandbox } from '../lib/index.mjs';
import { connectPeer } from '../lib/tmux.mjs';
import { startClient, waitInput } from '../lib/tui_client.mjs';
import { HINTS, HINTS_WITH_IMAGES } from '../lib/tui_screen.mjs';

const lines = (n) => Array.from({ length: n }, (_, i) => `L${i + 1}`);

// The summary panel's inner rows (the panel's border is on row 1).
const panelRows = (rows, h) => rows.slice(2, 2 + h).map((r) => r.slice(1).replace(/[\s│]+$/u, ''));

for (const { w, h, inner, n } of [
  { w: 40, h: 12, inner: 3, n: 20 },
  { w: 80, h: 24, inner: 15, n: 100 },
]) {
  test(`PageDown at ${w}x${h} shows every summary row, a page being the panel less one row`, { timeout: 150000 }, async () => {
    const c = await startClient();
    try {
      const peer = await connectPeer(c.port);
      peer.sendSummary(lines(n).join('\n'));
      await waitInput(c.t);
      if (w !== 80) {
        c.t.resize(w, h);
        await c.t.waitScreen((r) => r.includes('┌ 反馈输入 ' + '─'.repeat(w - 12) + '┐'), `the input view at ${w}x${h}`);
      }
      let shown = panelRows(c.t.capture(), inner);
      const seen = new Set(shown);
      let first = shown[0];
      let presses = 0;
      while (!seen.has(`L${n}`)) {
        c.t.keys('PageDown');
        presses++;
        const rows = await c.t.waitScreen((r) => panelRows(r, inner)[0] !== first, `page ${presses}`);
        const before = shown;
        shown = panelRows(rows, inner);
        // The last row of the page before stays in sight.
        assert.ok(shown.includes(before.at(-1)), `${before.join(',')} then ${shown.join(',')}`);
        first = shown[0];
        for (const r of shown) seen.add(r);
        assert.ok(presses <= n, 'PageDown made no progress');
      }
      assert.deepEqual(lines(n).filter((l) => !seen.has(l)), []);
      assert.equal(presses, Math.ceil((n - inner) / (inner - 1)));
      // Nothing past the end; Ctrl+Home goes back to the start, End (the
      // box being empty) to the end again.
      assert.equal(panelRows(c.t.capture(), inner).at(-1), `L${n}`);
      c.t.keys('C-Home');
      await c.t.waitScreen((r) => panelRows(r, inner)[0] === 'L1', 'the start');
      c.t.keys('End');
      await c.t.waitScreen((r) => panelRows(r, inner).at(-1) === `L${n}`, 'the end');
      peer.close();
    } finally {
      await c.close();
    }
  });
}

test('the wheel scrolls the summary and leaves the box; Up and Down move by screen row, then walk the history', { timeout: 150000 }, async () => {
  const box = makeSandbox();
  mkdirSync(join(box.home, '.tovik'), { recursive: true });
  writeFileSync(join(box.home, '.tovik', 'cli_history.txt'), 'an old answer\n');
  const c = await startClient({ box });
  try {
    const peer = await connectPeer(c.port);
    peer.sendSummary(lines(60).join('\n'));
    await waitInput(c.t);
    // A one-line answer of 200 characters: three rows of the box.
    const long = 'x'.repeat(150) + 'y'.repeat(50);
    c.t.type(long);
    await c.t.waitText('│' + 'x'.repeat(78) + '│');
    // Wheel down twice (SGR reports: button 65), then up once (64).
    const wheel = (button) => c.t.bytes(...Buffer.from(`\x1b[<${button};10;5M`).toString('hex').match(/../g));
    wheel(65);
    wheel(65);
    await c.t.waitScreen((r) => panelRows(r, 15)[0] === 'L7', 'the wheel down');
    wheel(64);
    await c.t.waitScreen((r) => panelRows(r, 15)[0] === 'L4', 'the wheel up');
    assert.ok(c.t.text().includes('y'.repeat(44)), 'the box kept its text');

    const start = c.t.cursor();
    c.t.keys('Up');
    await c.t.waitScreen(() => c.t.cursor().y === start.y - 1, 'the cursor a row up');
    c.t.keys('Up');
    await c.t.waitScreen(() => c.t.cursor().y === start.y - 2, 'the cursor on the first row');
    assert.equal(c.t.cursor().x, start.x);
    c.t.keys('Up');
    await c.t.waitText('│an old answer ');
    c.t.keys('Down');
    await c.t.waitText('y'.repeat(44));
    c.t.keys('Enter');
    assert.equal(JSON.parse(await peer.answer()).feedback, long);
  } finally {
    await c.close({ keepSandbox: false });
    box.cleanup();
  }
});

test('an attached picture is named on the box and Ctrl+X takes it off before sending', { timeout: 150000 }, async () => {
  const c = await startClient();
  try {
    const png = join(c.sandbox.root, 'pic.png');
    writeFileSync(png, Buffer.from('89504e470d0a1a0a0000', 'hex'));
    const peer = await connectPeer(c.port);
    peer.sendSummary('s');
    await waitInput(c.t);
    c.t.type(`@image:${png}`);
    c.t.keys('Enter');
    await c.t.waitText('┌ 反馈输入 🖼️ pic.png (10 B) ─');
    await c.t.waitScreen((r) => r[23] === HINTS_WITH_IMAGES, 'the hints naming Ctrl+X', 20000);
    c.t.keys('C-x');
    await c.t.waitText('🗑 已移除图片: pic.png');
    assert.ok(!c.t.text().includes('🖼️'), c.t.text());
    c.t.type('no picture');
    c.t.keys('Enter');
    assert.deepEqual(JSON.parse(await peer.answer()), { feedback: 'no picture', images: [] });
  } finally {
    await c.close();
  }
});

test('a joined emoji sequence takes its terminal width in the box; bidi controls in a summary are inert', { timeout: 150000 }, async () => {
  const c = await startClient();
  try {
    const peer = await connectPeer(c.port);
    peer.sendSummary('safe \u202Egnp.exe\u202C end');
    await waitInput(c.t);
    const rows = c.t.capture();
    assert.equal(rows[2], '│safe gnp.exe end' + ' '.repeat(62) + '│');
    const family = '\u{1F468}\u200D\u{1F469}\u200D\u{1F467}';
    c.t.type(`a${family}b`);
    await c.t.waitText('b ');
    // Two columns for the family: b in column 4, the cursor after it.
    assert.equal(c.t.cursor().x, 5);
    const row = c.t.capture().find((r) => r.startsWith('│a'));
    // (tmux keeps the sequence's pieces in its own way; the border stays
    // where it belongs.)
    assert.match(row, /^│a.*b {74}│$/u);
    peer.close();
  } finally {
    await c.close();
  }
});
