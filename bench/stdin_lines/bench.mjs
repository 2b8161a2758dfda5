// Long lines on standard input, for both editions: time from the first
// byte of one JSON-RPC ping line to its answer, for lines of 16, 32 and
// 64 MB on `server` and of 2, 4 and 8 MB on `copilot-server` (under its
// 10 MiB line cap). Reading a line must cost time in proportion to its
// length: each doubling may take at most 1.5 times the doubled time, and
// the exponent of the fitted power law (time ~ size^k) is printed; k near
// 1 is linear, near 2 quadratic.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [bin, runs] = [process.argv[2], Number(process.argv[3] || 3)];
const MB = 1024 * 1024;
const home = mkdtempSync(join(tmpdir(), 'tovik-bench-lines-'));

function once(mode, size) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, [mode], {
      stdio: ['pipe', 'pipe', 'ignore'],
      env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: home, TMPDIR: home },
    });
    const head = '{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"';
    const tail = '"}}\n';
    const line = Buffer.alloc(size, 0x7a);
    line.write(head, 0);
    line.write(tail, size - tail.length);
    let out = '';
    const t0 = process.hrtime.bigint();
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        const ms = Number(process.hrtime.bigint() - t0) / 1e6;
        child.stdin.end();
        child.on('exit', () => resolve(ms));
      }
    });
    child.on('error', reject);
    child.stdin.write(line);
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

let met = true;
for (const [mode, sizes] of [['server', [16, 32, 64]], ['copilot-server', [2, 4, 8]]]) {
  const times = [];
  for (const mb of sizes) {
    const res = [];
    for (let i = 0; i < runs; i++) res.push(await once(mode, mb * MB));
    times.push(median(res));
  }
  console.log(`${mode}:`);
  for (let i = 0; i < sizes.length; i++) {
    const reference = times[0] * (sizes[i] / sizes[0]); // linear from the smallest
    console.log(`  ${String(sizes[i]).padStart(3)} MB line: ${times[i].toFixed(1).padStart(8)} ms   linear reference ${reference.toFixed(1).padStart(8)} ms   ratio ${(times[i] / reference).toFixed(2)}`);
  }
  for (let i = 1; i < sizes.length; i++) {
    const perDoubling = times[i] / (2 * times[i - 1]);
    const ok = perDoubling <= 1.5;
    met &&= ok;
    console.log(`  ${sizes[i - 1]} -> ${sizes[i]} MB: ${(times[i] / times[i - 1]).toFixed(2)}x the time, ${perDoubling.toFixed(2)}x linear (goal <= 1.5): ${ok ? 'met' : 'NOT met'}`);
  }
  console.log(`  exponent (time ~ size^k): k = ${exponent(sizes, times).toFixed(2)}`);
}
rmSync(home, { recursive: true, force: true });
console.log(`goal: linear within 1.5x per doubling ${met ? 'met' : 'NOT met'} for both editions (median of ${runs} runs each)`);
