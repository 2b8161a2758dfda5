// Helpers of the viewer-window tests: a virtual X server on a free display,
// the X tools they drive, and whether the web-view libraries are installed.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { stopChild } from './process.mjs';

export function have(program) {
  return spawnSync('sh', ['-c', `command -v ${program}`], { stdio: 'ignore' }).status === 0;
}

export function webviewLibrariesPresent() {
  const dirs = ['/usr/lib/x86_64-linux-gnu', '/usr/lib/aarch64-linux-gnu', '/usr/lib64', '/usr/lib'];
  const has = (f) => dirs.some((d) => existsSync(join(d, f)));
  return has('libgtk-3.so.0') && has('libwebkit2gtk-4.1.so.0');
}

// Starts Xvfb on a free display with a screen of `screen`; resolves with
// its name, its process and a stop function that resolves once the server
// has been reaped. The server never resets: an X server resets when its
// last client leaves, and a connection made during the reset fails. When
// several servers start at once, one looking for a free display connects
// to ours and leaves, so without -noreset the test's first client could
// find the display shut ("Can't open display").
export function startXvfb(screen = '1280x900x24') {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let out = '';
    x.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ display: ':' + out.trim(), proc: x, stop: () => stopChild(x) });
    });
    x.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
}

export function x11(display, program, args, options = {}) {
  const r = spawnSync(program, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', ...options });
  return { ok: r.status === 0, out: r.stdout || '' };
}
