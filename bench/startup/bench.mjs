// Measures, per run: process start -> first line of the initialize reply,
// and the process's peak resident memory (VmHWM) right after the reply.
import { spawn } from 'node:child_process';
import { readFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [runs, ours, refScript] = [Number(process.argv[2]), process.argv[3], process.argv[4]];
const INIT = '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}\n';
const home = mkdtempSync(join(tmpdir(), 'tovik-bench-'));

function once(cmd, args) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'ignore'], env: { ...process.env, HOME: home, XDG_CONFIG_HOME: home } });
    child.stdin.write(INIT);
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      if (buf.includes('\n')) {
        const ms = Number(process.hrtime.bigint() - t0) / 1e6;
        let kb = NaN;
        try {
          const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'));
          kb = Number(m[1]);
        } catch {}
        child.stdin.end();
        child.kill();
        resolve({ ms, kb });
      }
    });
    child.on('error', reject);
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

async function measure(label, cmd, args) {
  await once(cmd, args); // warm the page cache
  const res = [];
  for (let i = 0; i < runs; i++) res.push(await once(cmd, args));
  const ms = median(res.map((r) => r.ms));
  const kb = Math.max(...res.map((r) => r.kb));
  console.log(`${label.padEnd(34)} median ${ms.toFixed(2).padStart(8)} ms   peak RSS ${(kb / 1024).toFixed(1).padStart(6)} MB   (${runs} runs)`);
  return { ms, kb };
}

// The harness's own cost: spawning a process and reading its first line,
// measured with `cat`, which echoes the request back at once.
const floor = await measure('floor (cat echoes the line)', 'cat', []);
const a = await measure('mcp-ai-tovik server', ours, ['server']);
const b = await measure('server-filesystem (node)', process.execPath, [refScript, home]);
const net = a.ms - floor.ms;
console.log(`mcp-ai-tovik beyond the floor: ${net.toFixed(2)} ms`);
console.log(`ratio: ${(b.ms / a.ms).toFixed(1)}x faster (${((b.ms - floor.ms) / net).toFixed(1)}x beyond the floor), ${(b.kb / a.kb).toFixed(1)}x less memory`);
console.log(`goals: median < 5 ms ${net < 5 ? 'met' : 'NOT met'} (beyond the floor); peak RSS < 10 MB ${a.kb < 10240 ? 'met' : 'NOT met'}; >= 40x faster ${b.ms / a.ms >= 40 ? 'met' : 'NOT met'}`);
