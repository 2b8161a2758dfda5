// Measures, per run: process start -> first line of the initialize reply,
// and the process's peak resident memory (VmHWM) right after the reply.
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [runs, ours, refScript, floorExe] = [Number(process.argv[2]), process.argv[3], process.argv[4], process.argv[5]];
const INIT = '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}\n';
const home = mkdtempSync(join(tmpdir(), 'tovik-bench-'));
// A profile that has had its one-time clean-up of older installations: the
// benchmark kills each run at the reply, so without the marker every run
// would start that clean-up again and the figure would be its cost.
{
  const version = /(\d+(?:\.\d+)+)/.exec(spawnSync(ours, ['--version'], { encoding: 'utf8' }).stdout || '')?.[1];
  if (version) {
    mkdirSync(join(home, '.mcp-ai-tovik'), { recursive: true });
    writeFileSync(join(home, '.mcp-ai-tovik', '.python_cleanup_done'), `${version}:clean`);
  }
}

function once(cmd, args, extraEnv = {}) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'ignore'], env: { ...process.env, HOME: home, XDG_CONFIG_HOME: home, ...extraEnv } });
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

async function measure(label, cmd, args, extraEnv = {}) {
  await once(cmd, args, extraEnv); // warm the page cache
  const res = [];
  for (let i = 0; i < runs; i++) res.push(await once(cmd, args, extraEnv));
  const ms = median(res.map((r) => r.ms));
  const kb = Math.max(...res.map((r) => r.kb).filter(Number.isFinite)); // a program that ends at once leaves none
  console.log(`${label.padEnd(34)} median ${ms.toFixed(2).padStart(8)} ms   peak RSS ${Number.isFinite(kb) ? (kb / 1024).toFixed(1).padStart(6) + ' MB' : '   n/a   '}   (${runs} runs)`);
  return { ms, kb };
}

// The harness's own cost: spawning a process and reading its first line,
// measured with `cat`, which echoes the request back at once.
const floor = await measure('floor (cat echoes the line)', 'cat', []);
// The exec floor: a static C program that reads the line and writes one.
const exec = floorExe ? await measure('exec floor (static C, one line)', floorExe, []) : null;
const a = await measure('mcp-ai-tovik server', ours, ['server']);
const b = await measure('server-filesystem (node)', process.execPath, [refScript, home]);
const net = a.ms - floor.ms;
console.log(`mcp-ai-tovik beyond the floor: ${net.toFixed(2)} ms`);
console.log(`ratio: ${(b.ms / a.ms).toFixed(1)}x faster (${((b.ms - floor.ms) / net).toFixed(1)}x beyond the floor), ${(b.kb / a.kb).toFixed(1)}x less memory`);
console.log(`goals: median < 5 ms ${net < 5 ? 'met' : 'NOT met'} (beyond the floor); peak RSS < 10 MB ${a.kb < 10240 ? 'met' : 'NOT met'}; >= 40x faster ${b.ms / a.ms >= 40 ? 'met' : 'NOT met'}`);
if (exec) {
  const ofExec = a.ms / exec.ms;
  const refBeyond = (b.ms - exec.ms) / Math.max(a.ms - exec.ms, 0.001);
  console.log(`against the exec floor: ${ofExec.toFixed(2)}x of it (goal <= 2x: ${ofExec <= 2 ? 'met' : 'NOT met'}); ` +
    `node reference ${refBeyond.toFixed(1)}x slower beyond it (goal >= 60x: ${refBeyond >= 60 ? 'met' : 'NOT met'})`);
}

// What the executable links (the self-updater brought OpenSSL in; libcurl
// and GTK must stay out), and the figures from before it, for comparison.
const ldd = spawnSync('ldd', [ours], { encoding: 'utf8' }).stdout || '';
const linked = (re) => (re.test(ldd) ? 'linked' : 'not linked');
const shared = ldd.split('\n').filter((l) => /=>|ld-linux/.test(l)).length;
console.log(`shared libraries loaded at start: ${shared} (${ldd.split('\n').map((l) => l.trim().split(' ')[0]).filter((n) => n && !/linux-vdso/.test(n)).join(', ')})`);
console.log(`libraries: libssl ${linked(/libssl\.so/)}, libcrypto ${linked(/libcrypto\.so/)}; libcurl ${linked(/libcurl/)}, GTK ${linked(/libgtk|libwebkit/)} (goal: both not linked) ${/libcurl|libgtk|libwebkit/.test(ldd) ? 'NOT met' : 'met'}`);
let instr = 'valgrind not installed';
const vg = spawnSync('valgrind', ['--tool=callgrind', '--callgrind-out-file=/dev/null', ours, 'server'], {
  input: INIT, encoding: 'utf8', env: { ...process.env, HOME: home, XDG_CONFIG_HOME: home }, timeout: 60000,
});
const collected = /Collected\s*:\s*(\d+)/.exec(vg.stderr || '');
if (collected) instr = `${(Number(collected[1]) / 1e6).toFixed(1)} M instructions`;
console.log(`callgrind, start to exit after initialize: ${instr}`);
// Memory once the update check has run: with the default build no service
// is asked; with an https service configured the check sets up TLS.
function afterCheck(extraEnv) {
  return new Promise((resolve) => {
    const child = spawn(ours, ['server'], { stdio: ['pipe', 'pipe', 'ignore'], env: { ...process.env, HOME: home, XDG_CONFIG_HOME: home, ...extraEnv } });
    child.stdin.write(INIT);
    child.stdout.once('data', () =>
      setTimeout(() => {
        const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'));
        child.stdin.end();
        child.kill();
        resolve(Number(m[1]) / 1024);
      }, 4000),
    );
  });
}
const quiet = await afterCheck({});
const tls = await afterCheck({ MCP_UPDATE_SERVER: 'https://127.0.0.1:1' });
console.log(`peak RSS 4 s after start (first update check done): no service ${quiet.toFixed(1)} MB, https service ${tls.toFixed(1)} MB (goal < 10 MB before the first tool call: ${quiet < 10 ? 'met' : 'NOT met'} / ${tls < 10 ? 'met' : 'NOT met'})`);
console.log('before the self-updater (no OpenSSL linked): 3.6 ms beyond the floor, 6.2 MB peak RSS; callgrind 5.0 M instructions, 6.1 MB');
console.log('           with libssl + libcrypto preloaded: 8.6 M instructions, 7.9 MB; with libcurl: 20.9 M, 11.7 MB (over the 10 MB goal)');

// The Windows build under Wine (run.sh sets these when build-win/ holds it):
// `wine mcp-ai-tovik.exe server` to the initialize reply, beside the same
// exec floor cross-built for Windows, both in one prefix whose wineserver
// runs for the whole measurement, so neither pays for starting it.
const wineExe = process.env.TOVIK_BENCH_WINE_EXE;
if (wineExe) {
  const wine = process.env.TOVIK_BENCH_WINE;
  const env = { WINEPREFIX: process.env.TOVIK_BENCH_WINEPREFIX, WINEDEBUG: '-all' };
  const wfloor = await measure('wine: exec floor (floor.exe)', wine, [process.env.TOVIK_BENCH_WINE_FLOOR], env);
  const wours = await measure('wine: mcp-ai-tovik.exe server', wine, [wineExe, 'server'], env);
  const ratio = wours.ms / wfloor.ms;
  console.log(`wine: mcp-ai-tovik.exe ${(wours.ms - wfloor.ms).toFixed(2)} ms beyond the Wine floor, ${ratio.toFixed(2)}x of it (goal <= 2x: ${ratio <= 2 ? 'met' : 'NOT met'})`);
}
rmSync(home, { recursive: true, force: true });
