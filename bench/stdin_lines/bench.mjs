// Long lines on standard input, for both editions: time from the first
// byte of one JSON-RPC ping line to its answer, for lines of 16, 32 and
// 64 MB on `server` and of 2, 4 and 8 MB on `copilot-server` (under its
// 10 MiB line cap), in interleaved rounds with the floor: a static C
// program that reads the same line and writes one (bench/startup/floor.c).
// Reading a line must cost time in proportion to its length: each doubling
// may take at most 1.5 times the doubled time, and the exponent of the
// fitted power law (time ~ size^k) is printed; k near 1 is linear, near 2
// quadratic. Then the server's peak memory for a 32 MB line of each JSON
// shape, against the line's own size (goal: within 4x for any shape).
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [bin, runs, floorExe] = [process.argv[2], Number(process.argv[3] || 3), process.argv[4]];
const MB = 1024 * 1024;
const home = mkdtempSync(join(tmpdir(), 'tovik-bench-lines-'));

// A ping line of `size` bytes whose params' `pad` is filled by `shape`.
const shapes = {
  string: { open: '"', unit: 'z', sep: '', close: '"' },
  'number array': { open: '[', unit: '1234', sep: ',', close: ']' },
  'zero array': { open: '[', unit: '0', sep: ',', close: ']' },
  'array of empty arrays': { open: '[', unit: '[]', sep: ',', close: ']' },
  'array of objects': { open: '[', unit: '{"k":1}', sep: ',', close: ']' },
  'object of numbers': { open: '{', unit: '"k":1', sep: ',', close: '}', keyed: true },
};
function line(size, shape = shapes.string) {
  const head = '{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":' + shape.open;
  const tail = shape.close + '}}\n';
  const body = size - head.length - tail.length;
  if (!shape.sep) return Buffer.from(head + shape.unit.repeat(body) + tail);
  const step = shape.unit.length + shape.sep.length;
  let items = Math.floor((body + shape.sep.length) / step);
  let parts;
  if (shape.keyed) {
    // Distinct keys, so that the object really holds them all.
    parts = [];
    for (let i = 0, used = 0; used < body; i++) {
      const item = `"${i.toString(36)}":1`;
      if (used + item.length + 1 > body) break;
      parts.push(item);
      used += item.length + 1;
    }
  } else {
    parts = new Array(items).fill(shape.unit);
  }
  const text = head + parts.join(shape.sep) + tail;
  return Buffer.from(text);
}

// One run: the time to the answer, and the program's peak memory then.
function once(cmd, args, bytes) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, {
      stdio: ['pipe', 'pipe', 'ignore'],
      env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: home, TMPDIR: home },
    });
    let out = '';
    const t0 = process.hrtime.bigint();
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        const ms = Number(process.hrtime.bigint() - t0) / 1e6;
        let kb = NaN;
        try {
          kb = Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]);
        } catch {}
        child.stdin.end();
        child.on('exit', () => resolve({ ms, kb }));
      }
    });
    child.on('error', reject);
    child.stdin.on('error', () => {});
    child.stdin.write(bytes);
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Least-squares slope of log(time) over log(size).
function exponent(sizes, times) {
  const xs = sizes.map(Math.log), ys = times.map(Math.log);
  const mx = xs.reduce((a, b) => a + b) / xs.length, my = ys.reduce((a, b) => a + b) / ys.length;
  let num = 0, den = 0;
  for (let i = 0; i < xs.length; i++) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return num / den;
}

console.log(`load average ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}; median of ${runs} interleaved rounds`);
let met = true;
for (const [mode, sizes] of [['server', [16, 32, 64]], ['copilot-server', [2, 4, 8]]]) {
  const times = [], floors = [];
  for (const mb of sizes) {
    const bytes = line(mb * MB);
    const ours = [], ref = [];
    for (let i = 0; i < runs; i++) {
      ours.push((await once(bin, [mode], bytes)).ms);
      ref.push((await once(floorExe, [], bytes)).ms);
    }
    times.push(median(ours));
    floors.push(median(ref));
  }
  console.log(`${mode}:`);
  for (let i = 0; i < sizes.length; i++) {
    console.log(`  ${String(sizes[i]).padStart(3)} MB line: ours ${times[i].toFixed(1).padStart(8)} ms   reference (reads the line, answers) ${floors[i].toFixed(1).padStart(7)} ms   ratio ${(times[i] / floors[i]).toFixed(2)}`);
  }
  for (let i = 1; i < sizes.length; i++) {
    const perDoubling = times[i] / (2 * times[i - 1]);
    const ok = perDoubling <= 1.5;
    met &&= ok;
    console.log(`  ${sizes[i - 1]} -> ${sizes[i]} MB: ${(times[i] / times[i - 1]).toFixed(2)}x the time, ${perDoubling.toFixed(2)}x linear (goal <= 1.5): ${ok ? 'met' : 'NOT met'}`);
  }
  console.log(`  exponent (time ~ size^k): ours k = ${exponent(sizes, times).toFixed(2)}, reference k = ${exponent(sizes, floors).toFixed(2)}`);
}
console.log(`goal: linear within 1.5x per doubling ${met ? 'met' : 'NOT met'} for both editions`);

// Memory: the reference is the line itself.
console.log('server, peak memory for a 32 MB line (reference: the line, 32 MB; goal: within 4x):');
let memMet = true;
for (const [name, shape] of Object.entries(shapes)) {
  const bytes = line(32 * MB, shape);
  const kbs = [];
  for (let i = 0; i < runs; i++) kbs.push((await once(bin, ['server'], bytes)).kb);
  const peak = median(kbs) / 1024;
  const ratio = peak / (bytes.length / MB);
  memMet &&= ratio <= 4;
  console.log(`  ${name.padEnd(22)} ${peak.toFixed(1).padStart(7)} MB   ${ratio.toFixed(2)}x the line: ${ratio <= 4 ? 'met' : 'NOT met'}`);
}
console.log(`goal: within 4x of the line for every shape ${memMet ? 'met' : 'NOT met'}`);
rmSync(home, { recursive: true, force: true });
