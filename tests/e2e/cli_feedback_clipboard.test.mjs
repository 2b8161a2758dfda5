// Clipboard images in the terminal client: xclip under a virtual X server
// serving a PNG, text and other bytes on the clipboard, no graphical
// session at all, and stand-in tools for Wayland, a missing tool and one
// that hangs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, STAND_IN_SESSION, makeSandbox, portFileOf, running, stopChild, until, waitGone } from '../lib/index.mjs';
import { Tmux, connectPeer, waitPortFile } from '../lib/tmux.mjs';
import { have, startXvfb } from '../lib/x11.mjs';

const missing = [!have('tmux') && 'tmux', !have('Xvfb') && 'Xvfb (xvfb)', !have('xclip') && 'xclip'].filter(Boolean);

// A real PNG (1x1, red), made by hand.
const PNG = Buffer.from(
  '89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de' +
    '0000000c4944415408d763f8cfc000000301010018dd8db00000000049454e44ae426082',
  'hex',
);

// xclip owning the clipboard with `file` as `type`, until stopped.
async function serveClipboard(display, file, type) {
  const args = ['-selection', 'clipboard', '-quiet', '-i', file, ...(type ? ['-t', type] : [])];
  const proc = spawn('xclip', args, { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (d) => (err += d));
  await until(() => {
    if (!running(proc)) throw new Error(`xclip ended before it owned the clipboard: ${err.trim()}`);
    const r = spawnSync('xclip', ['-selection', 'clipboard', '-t', 'TARGETS', '-o'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 10000 });
    return r.status === 0 && r.stdout.includes(type ?? 'STRING');
  }, 'xclip to own the clipboard');
  return proc;
}

async function startClient(box, env) {
  const id = STAND_IN_SESSION;
  const full = { ...box.env, TMUX_TMPDIR: box.root, ...env };
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY']) if (!(k in env)) delete full[k];
  const t = Tmux.start({ env: full, command: [BIN, 'cli-feedback', '--session-id', id, '--project-name', 'clip'] });
  try {
    const port = await waitPortFile(portFileOf(box, id));
    await t.waitText('等待 AI 发送任务');
    const peer = await connectPeer(port);
    peer.sendSummary('请附上截图');
    await t.waitText('反馈输入');
    return { t, peer };
  } catch (e) {
    await t.kill();
    throw e;
  }
}

const SHOT = /✅ 已从剪贴板附加: screenshot_\d{6}\.png \(69 bytes\)/u;

test('clipboard images under X11: F2, Ctrl+V, a blank paste and the three commands', { skip: missing.length ? `missing ${missing.join(', ')}` : false, timeout: 180000 }, async () => {
  const box = makeSandbox();
  const xvfb = await startXvfb('320x240x24');
  const png = join(box.root, 'shot.png');
  writeFileSync(png, PNG);
  let xclip;
  let c;
  try {
    xclip = await serveClipboard(xvfb.display, png, 'image/png');
    c = await startClient(box, { DISPLAY: xvfb.display });
    const steps = [() => c.t.keys('F2'), () => c.t.keys('C-v'), () => c.t.paste('  \n'), 'ss', 'PASTE', 'screenshot'];
    for (let i = 0; i < steps.length; i++) {
      const s = steps[i];
      if (typeof s === 'string') {
        c.t.type('/' + s);
        c.t.keys('Enter');
      } else s();
      await c.t.waitScreen((rows) => rows[0].includes(`🖼️ ${i + 1} │`) && SHOT.test(rows[23]), `attachment ${i + 1}`);
      assert.ok(c.t.text().includes('输入反馈内容'), 'the input box is empty after each');
    }
    c.t.type('看图');
    c.t.keys('Enter');
    const answer = JSON.parse(await c.peer.answer());
    assert.equal(answer.feedback, '看图');
    assert.equal(answer.images.length, 6);
    for (const img of answer.images) {
      assert.match(img.name, /^screenshot_\d{6}\.png$/u);
      assert.equal(img.mime_type, 'image/png');
      assert.equal(img.size, PNG.length);
      assert.equal(img.data, PNG.toString('base64'));
    }
  } finally {
    await c?.t.kill();
    if (xclip) await stopChild(xclip);
    await xvfb.stop();
    box.cleanup();
  }
});

test('clipboard without an image: text, bytes that are no PNG, no graphical session', { skip: missing.length ? `missing ${missing.join(', ')}` : false, timeout: 180000 }, async () => {
  const box = makeSandbox();
  const xvfb = await startXvfb('320x240x24');
  const txt = join(box.root, 'note.txt');
  writeFileSync(txt, 'just text');
  let xclip;
  let c;
  let d;
  try {
    xclip = await serveClipboard(xvfb.display, txt);
    c = await startClient(box, { DISPLAY: xvfb.display });
    c.t.keys('F2');
    await c.t.waitScreen((r) => r[23] === ' ❌ 剪贴板中没有图片', 'no image');
    await stopChild(xclip);
    xclip = await serveClipboard(xvfb.display, txt, 'image/png');
    c.t.type('/ss');
    c.t.keys('Enter');
    await c.t.waitScreen((r) => r[23] === ' ❌ 剪贴板中没有图片' && r[0].endsWith('│ 📋 0 │ 交互中'), 'no image from bytes that are no PNG');
    await c.t.kill();
    c = undefined;

    d = await startClient(box, {});
    d.t.keys('F2');
    await d.t.waitScreen((r) => r[23] === ' ❌ 剪贴板不可用：没有图形会话', 'no session');
    d.t.type('x');
    d.t.keys('Enter');
    assert.equal(await d.peer.answer(), '{"feedback":"x","images":[]}');
  } finally {
    await c?.t.kill();
    await d?.t.kill();
    if (xclip) await stopChild(xclip);
    await xvfb.stop();
    box.cleanup();
  }
});

test('clipboard tools: wl-paste with its arguments under Wayland, a missing tool, a tool that hangs', { skip: have('tmux') ? false : 'missing tmux', timeout: 180000 }, async () => {
  const box = makeSandbox();
  const bin = join(box.root, 'bin');
  const argsFile = join(box.root, 'wl-args');
  const png = join(box.root, 'shot.png');
  writeFileSync(png, PNG);
  writeFileSync(join(bin, 'wl-paste'), `#!/bin/sh\nprintf '%s\\n' "$@" > '${argsFile}'\nread line || true\ncat '${png}'\n`);
  chmodSync(join(bin, 'wl-paste'), 0o755);
  const pidFile = join(box.root, 'hang-pid');
  let c;
  try {
    c = await startClient(box, { WAYLAND_DISPLAY: 'wayland-e2e', DISPLAY: ':99' });
    c.t.keys('F2');
    await c.t.waitScreen((r) => SHOT.test(r[23]), 'the Wayland image');
    assert.deepEqual(readFileSync(argsFile, 'utf8').split('\n').filter(Boolean), ['--no-newline', '--type', 'image/png']);
    await c.t.kill();

    // DISPLAY but no xclip on the search path.
    c = await startClient(box, { DISPLAY: ':99', PATH: join(box.root, 'empty') });
    c.t.keys('F2');
    await c.t.waitScreen((r) => r[23] === ' ❌ xclip 执行失败: No such file or directory', 'no tool');
    await c.t.kill();

    // An xclip that never ends is killed after 5 s.
    writeFileSync(join(bin, 'xclip'), `#!/bin/sh\necho $$ > '${pidFile}'\nexec sleep 60\n`);
    chmodSync(join(bin, 'xclip'), 0o755);
    c = await startClient(box, { DISPLAY: ':99' });
    const started = Date.now();
    c.t.keys('F2');
    await c.t.waitScreen((r) => r[23] === ' ❌ 剪贴板工具超时（5秒）', 'the time-out', 15000);
    assert.ok(Date.now() - started >= 4900);
    const pid = Number(readFileSync(pidFile, 'utf8'));
    await waitGone(pid, 'the hanging tool');
  } finally {
    await c?.t.kill();
    box.cleanup();
  }
});
