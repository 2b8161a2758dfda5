// Drives one server through many exchanges; each round sends a tools/call,
// waits until the page was shown, then times POST -> reply line. Each round
// also times one exchange with the floor (bench/reply/floor.c: one loopback
// round trip and one line on a pipe, nothing else), in turn with ours.
// Then the memory an idle server holds: after the text answers (the
// reference), and after picture answers and more text answers.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, chmodSync, existsSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import http from 'node:http';

const [rounds, bin, floorExe] = [Number(process.argv[2]), process.argv[3], process.argv[4]];
const root = mkdtempSync(join(tmpdir(), 'tovik-reply-'));
mkdirSync(join(root, 'bin'));
const opened = join(root, 'opened');
writeFileSync(join(root, 'bin', 'xdg-open'), `#!/bin/sh\necho x >> '${opened}'\n`);
chmodSync(join(root, 'bin', 'xdg-open'), 0o755);
const port = await new Promise((res) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => {
    const p = s.address().port;
    s.close(() => res(p));
  });
});
const env = { PATH: `${root}/bin:${process.env.PATH}`, HOME: root, XDG_CONFIG_HOME: root, MCP_WEB_PORT: String(port) };
delete env.DISPLAY;
const child = spawn(bin, ['server'], { env, cwd: root, stdio: ['pipe', 'pipe', 'ignore'] });
let buf = '';
let onLine = null;
child.stdout.on('data', (d) => {
  buf += d;
  let nl;
  while ((nl = buf.indexOf('\n')) >= 0) {
    const line = buf.slice(0, nl);
    buf = buf.slice(nl + 1);
    onLine?.(line);
  }
});
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
// The floor: its port is its first line, then one line per request.
const floor = spawn(floorExe, [], { stdio: ['ignore', 'pipe', 'ignore'] });
let floorBuf = '';
let onFloorLine = null;
const floorPort = await new Promise((res) => {
  let first = true;
  floor.stdout.on('data', (d) => {
    floorBuf += d;
    let nl;
    while ((nl = floorBuf.indexOf('\n')) >= 0) {
      const line = floorBuf.slice(0, nl);
      floorBuf = floorBuf.slice(nl + 1);
      if (first) {
        first = false;
        res(Number(line));
      } else {
        onFloorLine?.(line);
      }
    }
  });
});
const floorAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });
async function floorExchange() {
  const body = Buffer.from(JSON.stringify({ feedback: 'ok', images: [] }));
  const got = new Promise((res) => (onFloorLine = res));
  const t0 = process.hrtime.bigint();
  await new Promise((res, rej) => {
    const req = http.request({ host: '127.0.0.1', port: floorPort, path: '/api/submit-feedback', method: 'POST', agent: floorAgent, headers: { 'Content-Type': 'application/json' } }, (r) => {
      r.resume();
      r.on('end', res);
    });
    req.on('error', rej);
    req.end(body);
  });
  await got;
  return Number(process.hrtime.bigint() - t0) / 1e6;
}
// The server's memory now: resident and peak, in MB.
const memory = () => {
  const status = readFileSync(`/proc/${child.pid}/status`, 'utf8');
  const mb = (key) => Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(status)[1]) / 1024;
  return { rss: mb('VmRSS'), hwm: mb('VmHWM') };
};
// The server's token, from its token file (no XDG_RUNTIME_DIR here: the
// config folder's fallback).
let cookie;
const tokenFile = join(root, 'mcp-ai-tovik', 'run', `web-${port}.token`);
const post = (body) =>
  new Promise((res, rej) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/api/submit-feedback', method: 'POST', agent, headers: { 'Content-Type': 'application/json', Cookie: cookie } }, (r) => {
      r.resume();
      r.on('end', res);
    });
    req.on('error', rej);
    req.end(body);
  });
const shownCount = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean).length : 0);
let calls = 0;
let socket = null;
const announced = new Set();  // sessions the page's socket was told of
// The page's way in: its WebSocket, on which the answer is a message.
async function pageSocket() {
  if (socket) return socket;
  const token = readFileSync(tokenFile, 'utf8').trim();
  socket = new WebSocket(`ws://127.0.0.1:${port}/ws?token=${token}`);
  socket.onmessage = (m) => {
    const summary = /"summary":"(round \d+)"/.exec(String(m.data).slice(0, 4096));
    if (summary) announced.add(summary[1]);
  };
  await new Promise((res, rej) => {
    socket.onopen = res;
    socket.onerror = rej;
  });
  return socket;
}
// One exchange: a tools/call, its page shown, then the answer (a POST, or
// the page's WebSocket message); gives the milliseconds from sending the
// answer to the reply line.
async function exchange(images, way = 'post') {
  const i = ++calls;
  const before = shownCount();
  child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: i, method: 'tools/call', params: { name: 'tovik_back', arguments: { project_directory: root, summary: `round ${i}` } } }) + '\n');
  // The page is shown in the browser, or told on its socket when it has one.
  while (shownCount() === before && !announced.has(`round ${i}`)) await new Promise((r) => setTimeout(r, 2));
  cookie ??= `tovik_token_${port}=${readFileSync(tokenFile, 'utf8').trim()}`;
  const ws = way === 'ws' ? await pageSocket() : null;
  // Encoded before the clock starts: the time is the server's.
  const text = JSON.stringify(ws ? { type: 'submit_feedback', feedback: 'ok', images, settings: {}, auto_close: false } : { feedback: 'ok', images });
  const body = ws ? text : Buffer.from(text);
  const got = new Promise((res) => (onLine = res));
  const t0 = process.hrtime.bigint();
  if (ws) ws.send(body);
  else await post(body);
  const line = await got;
  if (images.length > 0 && !line.includes('"image"')) throw new Error(`no picture in the reply: ${line.slice(0, 300)}`);
  return Number(process.hrtime.bigint() - t0) / 1e6;
}
const times = [];
const floorTimes = [];
for (let i = 1; i <= rounds; i++) {
  // Alternating which side goes first in a round.
  if (i % 2) {
    times.push(await exchange([]));
    floorTimes.push(await floorExchange());
  } else {
    floorTimes.push(await floorExchange());
    times.push(await exchange([]));
  }
}
const quantile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`${rounds} interleaved rounds, load average ${load}`);
console.log(`reference (loopback round trip + line): median ${quantile(floorTimes, 0.5).toFixed(3)} ms, p99 ${quantile(floorTimes, 0.99).toFixed(3)} ms`);
console.log(`ours, POST -> reply line:                median ${quantile(times, 0.5).toFixed(3)} ms, p99 ${quantile(times, 0.99).toFixed(3)} ms, max ${quantile(times, 1).toFixed(2)} ms`);
const replyRatio = quantile(times, 0.5) / quantile(floorTimes, 0.5);
console.log(`ratio at the median ${replyRatio.toFixed(2)}x the reference (goal: median below 5 ms ${quantile(times, 0.5) < 5 ? 'met' : 'NOT met'}; within 1.1x of the reference ${replyRatio <= 1.1 ? 'met' : 'NOT met'})`);
floor.kill();
// An idle server's memory after text answers only: the reference below.
const afterText = memory();
// Answers with one picture each (the files after the binary): the same
// timing, the picture's compression included.
const pictures = process.argv.slice(5);
for (const way of ['post', 'ws']) {
  const medians = [];
  const label = way === 'ws' ? 'page WebSocket message' : 'POST';
  for (const file of pictures) {
    const bytes = readFileSync(file);
    const image = { name: file.split('/').at(-1), data: bytes.toString('base64'), size: bytes.length, type: 'image/jpeg' };
    const t = [];
    for (let i = 0; i < 7; i++) t.push(await exchange([image], way));
    t.sort((a, b) => a - b);
    medians.push(t[3]);
    console.log(`${label} -> reply line with ${image.name} (${(bytes.length / 1e6).toFixed(1)} MB): median of 7 ${t[3].toFixed(1)} ms, min ${t[0].toFixed(1)} ms`);
  }
  if (medians.length === 2) {
    const ratio = medians[1] / medians[0];
    console.log(`${label}: the second picture takes ${ratio.toFixed(2)}x the first (goal for a noisy photo against a clean one of the same size: <= 2: ${ratio <= 2 ? 'met' : 'NOT met'})`);
  }
}
// The pictures again, as many answers as PICTURE_ANSWERS (default 40), then
// 25 text answers: the idle server must come back near its size after text.
if (pictures.length > 0) {
  const many = Number(process.env.PICTURE_ANSWERS || 40);
  const images = pictures.map((file) => {
    const bytes = readFileSync(file);
    return { name: file.split('/').at(-1), data: bytes.toString('base64'), size: bytes.length, type: 'image/jpeg' };
  });
  for (let i = 0; i < many; i++) await exchange([images[i % images.length]], i % 2 ? 'ws' : 'post');
  const afterPictures = memory();
  for (let i = 0; i < 25; i++) await exchange([]);
  const idle = memory();
  const ratio = idle.rss / afterText.rss;
  console.log(`idle server, resident: after ${rounds} text answers (reference) ${afterText.rss.toFixed(1)} MB; ` +
    `after ${many} more picture answers ${afterPictures.rss.toFixed(1)} MB (peak ${afterPictures.hwm.toFixed(1)} MB); after 25 text answers more ${idle.rss.toFixed(1)} MB`);
  console.log(`memory after pictures: ${ratio.toFixed(2)}x the reference (goal <= 2x: ${ratio <= 2 ? 'met' : 'NOT met'})`);
}
socket?.close();
child.stdin.end();
await new Promise((r) => child.once('exit', r));
process.exit(0);
