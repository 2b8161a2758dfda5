// Expected screens of the terminal client and reading styles back from
// capture-pane -e.

// Columns of a string as the client and tmux count them (the characters
// these tests use).
export function width(s) {
  let w = 0;
  for (const ch of s) {
    const c = ch.codePointAt(0);
    if (c === 0xfe0f || (c >= 0x300 && c <= 0x36f)) continue;
    const wide =
      (c >= 0x1100 && c <= 0x115f) ||
      (c >= 0x2e80 && c <= 0xa4cf) ||
      (c >= 0xac00 && c <= 0xd7a3) ||
      (c >= 0xf900 && c <= 0xfaff) ||
      (c >= 0xfe30 && c <= 0xfe4f) ||
      (c >= 0xff00 && c <= 0xff60) ||
      (c >= 0xffe0 && c <= 0xffe6) ||
      c === 0x26a1 ||
      (c >= 0x1f300 && c <= 0x1f5ff && c !== 0x1f5bc) ||
      (c >= 0x1f600 && c <= 0x1f64f) ||
      (c >= 0x1f900 && c <= 0x1f9ff);
    w += wide ? 2 : 1;
  }
  return w;
}

const pad = (s, w) => s + ' '.repeat(Math.max(0, w - width(s)));

// A bordered block `w` columns wide: the top with its title, `inner` rows
// (padded), the bottom.
export function box(title, inner, w, h) {
  const rows = ['┌' + title + '─'.repeat(w - 2 - width(title)) + '┐'];
  for (let i = 0; i < h - 2; i++) rows.push('│' + pad(inner[i] ?? '', w - 2) + '│');
  rows.push('└' + '─'.repeat(w - 2) + '┘');
  return rows;
}

export const BANNER = [
  ' _______                   _   _',
  '|__   __|                 (_) | |',
  '   | |      ___   __   __  _  | | __',
  '   | |     / _ \\  \\ \\ / / | | | |/ /',
  '   | |    | (_) |  \\ V /  | | |   <',
  '   |_|     \\___/    \\_/   |_| |_|\\_\\',
];

const SPIN = /[⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏]/gu;

// The animated parts (spinner, dots) made still, so screens compare.
export function still(rows) {
  return rows.map((r) => r.replace(SPIN, '⠿').replace(/任务\.{0,3}$/u, '任务'));
}

export function waitingScreen({ port, project, records = 0, width: w = 80, height = 24 }) {
  const rows = [
    ` ● 已连接 │ ⚡ ${port} │ 📋 ${records} │ ⠿ 等待中`,
    '',
    '',
    ...BANNER,
    '',
    `  ✦ Tovik v2.0.30  ·  ${project}`,
    '',
    '─'.repeat(Math.min(w, 60)),
    '',
    '  ⠿ 等待 AI 发送任务',
    '',
    '  Ctrl+C 退出  F1 帮助',
  ];
  if (records > 0) rows.push('', `  📋 ${records} 条历史记录`);
  while (rows.length < height) rows.push('');
  return rows;
}

export const HINTS = ' Enter 提交  Alt+Enter 换行  F2 粘贴图片  ↑↓ 历史  PgUp/PgDn 翻页  Esc 清空';
export const PLACEHOLDER = '输入反馈内容，Enter 提交...';

// The input view at w x h: status bar, summary panel, input box (`input`
// rows, at least 3 inside), bottom line.
export function inputScreen({ port, records = 0, images = 0, count = 1, summary = [], input = [], bottom = HINTS, connected = true, w = 80, h = 24 }) {
  const boxH = Math.min(Math.max(input.length + 2, 5), 12);
  const panelH = h - 2 - boxH;
  const status =
    ` ${connected ? '● 已连接' : '○ 断开'} │ ⚡ ${port} │ 📋 ${records}` + (images ? ` │ 🖼️ ${images}` : '') + ' │ 交互中';
  const rows = [
    status,
    ...box(` AI 摘要 #${count} `, summary, w, panelH),
    ...box(' 反馈输入 ', input.length ? input : [PLACEHOLDER], w, boxH),
    bottom,
  ];
  return rows.map((r) => r.replace(/\s+$/u, ''));
}

const PLAIN = { bold: false, italic: false, underline: false, strike: false, fg: null, bg: null };

// The style of every character of one row of capture-pane -e, and the style
// in force after it: tmux writes a change of style only, so a row goes on
// with the style in which the row before it ended.
function styledCells(escRow, start = PLAIN) {
  const cells = [];
  let st = start;
  const re = /\x1b\[([0-9;:]*)m|([\s\S])/gu;
  let m;
  while ((m = re.exec(escRow))) {
    if (m[2] !== undefined) {
      cells.push({ ch: m[2], ...st });
      continue;
    }
    const p = m[1] === '' ? [0] : m[1].split(';').map(Number);
    for (let i = 0; i < p.length; i++) {
      const n = p[i];
      if (n === 0) st = PLAIN;
      else if (n === 1) st = { ...st, bold: true };
      else if (n === 3) st = { ...st, italic: true };
      else if (n === 4) st = { ...st, underline: true };
      else if (n === 9) st = { ...st, strike: true };
      else if (n === 22) st = { ...st, bold: false };
      else if (n === 23) st = { ...st, italic: false };
      else if (n === 24) st = { ...st, underline: false };
      else if (n === 29) st = { ...st, strike: false };
      else if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) st = { ...st, fg: String(n) };
      else if (n === 39) st = { ...st, fg: null };
      else if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) st = { ...st, bg: String(n) };
      else if (n === 49) st = { ...st, bg: null };
      else if ((n === 38 || n === 48) && p[i + 1] === 2) {
        const v = `rgb(${p[i + 2]},${p[i + 3]},${p[i + 4]})`;
        st = n === 38 ? { ...st, fg: v } : { ...st, bg: v };
        i += 4;
      } else if ((n === 38 || n === 48) && p[i + 1] === 5) {
        st = n === 38 ? { ...st, fg: `idx${p[i + 2]}` } : { ...st, bg: `idx${p[i + 2]}` };
        i += 2;
      }
    }
  }
  return { cells, end: st };
}

// The style of the first character of `text` on the screen (escRows from
// capture({escapes: true})), as a short description like "bold fg:33".
export function styleOf(escRows, text) {
  let st = PLAIN;
  for (const row of escRows) {
    const { cells, end } = styledCells(row, st);
    st = end;
    const plain = cells.map((c) => c.ch).join('');
    const i = plain.indexOf(text);
    if (i < 0) continue;
    const idx = [...plain.slice(0, i)].length;
    const c = cells[idx];
    const parts = [];
    if (c.bold) parts.push('bold');
    if (c.italic) parts.push('italic');
    if (c.underline) parts.push('underline');
    if (c.strike) parts.push('strike');
    if (c.fg) parts.push('fg:' + c.fg);
    if (c.bg) parts.push('bg:' + c.bg);
    return parts.join(' ');
  }
  throw new Error(`${JSON.stringify(text)} not on the screen`);
}
// The hints while a picture is attached: the key that removes it in place
// of the one that pastes.
export const HINTS_WITH_IMAGES = HINTS.replace('F2 粘贴图片', 'Ctrl+X 移除图片');
