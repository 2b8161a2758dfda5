// Long lines on standard input: time from the first byte of one JSON-RPC
// line of 16, 32 and 64 MB to its answer. Reading a line must cost time in
// proportion to its length: each doubling may take at most 1.5 times the
// doubled time (2 x 1.5 = 3x the time of the size before).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [bin, runs] = [process.argv[2], Number(process.argv[3] || 3)];
const MB = 1024 * 1024;
const home = mkdtempSync(join(tmpdir(), 'tovik-bench-lines-'));

function once(size) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, ['server'], {
      stdio: ['pipe', 'pipe', 'ignore'],
      env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: home },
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
const sizes = [16, 32, 64];
const times = [];
for (const mb of sizes) {
  const res = [];
  for (let i = 0; i < runs; i++) res.push(await once(mb * MB));
  times.push(median(res));
}
rmSync(home, { recursive: true, force: true });

let met = true;
for (let i = 0; i < sizes.length; i++) {
  const reference = times[0] * (sizes[i] / sizes[0]); // linear from the smallest
  console.log(`${String(sizes[i]).padStart(3)} MB line: ${times[i].toFixed(1).padStart(8)} ms   linear reference ${reference.toFixed(1).padStart(8)} ms   ratio ${(times[i] / reference).toFixed(2)}`);
}
for (let i = 1; i < sizes.length; i++) {
  const perDoubling = times[i] / (2 * times[i - 1]);
  const ok = perDoubling <= 1.5;
  met &&= ok;
  console.log(`${sizes[i - 1]} -> ${sizes[i]} MB: ${(times[i] / times[i - 1]).toFixed(2)}x the time, ${perDoubling.toFixed(2)}x linear (goal <= 1.5): ${ok ? 'met' : 'NOT met'}`);
}
console.log(`goal: linear within 1.5x per doubling ${met ? 'met' : 'NOT met'} (median of ${runs} runs each)`);
