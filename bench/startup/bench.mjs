// Measures, per run: process start -> first line of the initialize reply,
// and the process's peak resident memory (VmHWM) right after the reply.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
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

// One start: the time to the first line of the reply, and, read at that
// moment, the process's peak memory, its threads and its minor page faults.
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
        let kb = NaN, threads = NaN, faults = NaN;
        try {
          const status = readFileSync(`/proc/${child.pid}/status`, 'utf8');
          kb = Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]);
          threads = Number(/Threads:\s+(\d+)/.exec(status)[1]);
          const stat = readFileSync(`/proc/${child.pid}/stat`, 'utf8');
          faults = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[7]);
        } catch {}
        child.stdin.end();
        child.kill();
        child.once('exit', () => resolve({ ms, kb, threads, faults }));
      }
    });
    child.on('error', reject);
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

// The sides, measured in interleaved rounds (each round starts every side
// once, in turn), so that a change of the machine's load meets them all.
// The harness's own cost is measured with `cat`, which echoes the request
// back at once; the exec floor is a static C program that reads the line and
// writes one; the linked floor is that program loading our shared libraries.
const sides = [
  { label: 'floor (cat echoes the line)', cmd: 'cat', args: [] },
  floorExe && { label: 'exec floor (static C, one line)', cmd: floorExe, args: [] },
  process.env.TOVIK_BENCH_LINKED && { label: 'linked floor (C++, our libraries)', cmd: process.env.TOVIK_BENCH_LINKED, args: [] },
  { label: 'mcp-ai-tovik server', cmd: ours, args: ['server'] },
  { label: 'mcp-ai-tovik server, taskset 0-1', cmd: 'taskset', args: ['-c', '0-1', ours, 'server'] },
  { label: 'server-filesystem (node)', cmd: process.execPath, args: [refScript, home] },
].filter(Boolean);
for (const side of sides) {
  side.res = [];
  await once(side.cmd, side.args); // warm the page cache
}
for (let i = 0; i < runs; i++) {
  for (const side of sides) side.res.push(await once(side.cmd, side.args));
}
const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`${runs} interleaved rounds, load average ${load}`);
const result = {};
for (const side of sides) {
  const ms = median(side.res.map((r) => r.ms));
  const kbs = side.res.map((r) => r.kb).filter(Number.isFinite);
  const kb = kbs.length ? Math.max(...kbs) : NaN; // a program that ends at once leaves none
  const threads = median(side.res.map((r) => r.threads).filter(Number.isFinite));
  const faults = median(side.res.map((r) => r.faults).filter(Number.isFinite));
  console.log(`${side.label.padEnd(34)} median ${ms.toFixed(2).padStart(8)} ms   peak RSS ${Number.isFinite(kb) ? (kb / 1024).toFixed(1).padStart(6) + ' MB' : '   n/a   '}` +
    `   threads ${Number.isFinite(threads) ? String(threads).padStart(2) : 'n/a'}   minor faults ${Number.isFinite(faults) ? String(faults).padStart(4) : 'n/a'}`);
  result[side.label] = { ms, kb, threads, faults };
}
const floor = result['floor (cat echoes the line)'];
const a = result['mcp-ai-tovik server'];
const b = result['server-filesystem (node)'];
const exec = result['exec floor (static C, one line)'];
const linkedFloor = result['linked floor (C++, our libraries)'];
const net = a.ms - floor.ms;
console.log(`mcp-ai-tovik beyond the harness floor: ${net.toFixed(2)} ms`);
console.log(`node reference: ${(b.ms / a.ms).toFixed(1)}x ours (${((b.ms - floor.ms) / net).toFixed(1)}x beyond the floor), ${(b.kb / a.kb).toFixed(1)}x our memory`);
console.log(`goals: median < 5 ms ${net < 5 ? 'met' : 'NOT met'} (beyond the floor); peak RSS < 10 MB ${a.kb < 10240 ? 'met' : 'NOT met'}`);
if (exec) {
  const ofExec = a.ms / exec.ms;
  console.log(`reference exec floor ${exec.ms.toFixed(2)} ms, ours ${a.ms.toFixed(2)} ms: ${ofExec.toFixed(2)}x (goal <= 1.5x: ${ofExec <= 1.5 ? 'met' : 'NOT met'})`);
}
if (linkedFloor) {
  console.log(`reference linked floor ${linkedFloor.ms.toFixed(2)} ms, ours ${a.ms.toFixed(2)} ms: ${(a.ms / linkedFloor.ms).toFixed(2)}x, +${(a.ms - linkedFloor.ms).toFixed(2)} ms; ` +
    `minor faults ${a.faults} against ${linkedFloor.faults}`);
}
console.log(`threads when the reply is read: ${a.threads} (under taskset 0-1: ${result['mcp-ai-tovik server, taskset 0-1'].threads}); the rest start right after the reply`);
// The threads before the first line: once the input reader (named
// mcp-stdin) runs, start-up is over and the server waits for its line.
async function threadsBeforeFirstLine(cmd, args) {
  const child = spawn(cmd, args, { stdio: ['pipe', 'ignore', 'ignore'], env: { ...process.env, HOME: home, XDG_CONFIG_HOME: home } });
  const names = () => {
    try {
      return readdirSync(`/proc/${child.pid}/task`).map((t) => {
        try {
          return readFileSync(`/proc/${child.pid}/task/${t}/comm`, 'utf8').trim();
        } catch {
          return '';
        }
      });
    } catch {
      return [];
    }
  };
  let seen = names();
  while (!seen.includes('mcp-stdin')) {
    await new Promise((r) => setImmediate(r));
    seen = names();
  }
  child.stdin.end();
  await new Promise((r) => child.once('exit', r));
  return seen.length;
}
console.log(`threads before the first line: ${await threadsBeforeFirstLine(ours, ['server'])}` +
  ` (under taskset 0-1: ${await threadsBeforeFirstLine('taskset', ['-c', '0-1', ours, 'server'])}); goal: only what the first reply needs`);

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
// is asked; with an https service configured the check sets up TLS. The
// service is a real one on loopback (a Node https server with a throwaway
// self-signed certificate, trusted through MCP_UPDATE_CA_FILE) that answers
// "no newer version", so the figure includes the handshake, the
// certificate check and the reply; port 1 refuses the connection, so there
// only the TLS context is made. The checked runs see the system's default
// certificate store: SSL_CERT_FILE / SSL_CERT_DIR are left out unless named
// for the extra run below.
const childEnv = { ...process.env, HOME: home, XDG_CONFIG_HOME: home };
delete childEnv.SSL_CERT_FILE;
delete childEnv.SSL_CERT_DIR;
function afterCheck(extraEnv, service = null) {
  return new Promise((resolve) => {
    const child = spawn(ours, ['server'], { stdio: ['pipe', 'pipe', 'ignore'], env: { ...childEnv, ...extraEnv } });
    const checked = service ? service.nextCheck() : Promise.resolve(true);
    const late = new Promise((r) => setTimeout(() => r(false), 20000).unref());
    child.stdin.write(INIT);
    child.stdout.once('data', async () => {
      const after4s = new Promise((r) => setTimeout(r, 4000));
      const seen = await Promise.race([checked, late]);
      await after4s;
      const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'));
      const openssl = /libssl\.so|libcrypto\.so/.test(readFileSync(`/proc/${child.pid}/maps`, 'utf8'));
      child.stdin.end();
      child.kill();
      child.once('exit', () => resolve({ mb: Number(m[1]) / 1024, seen, openssl }));
    });
  });
}
// The update service: each check is answered "no newer version"; the
// promise of a check settles once its connection has closed, that is once
// the program is done with it.
async function startService() {
  const dir = mkdtempSync(join(tmpdir(), 'tovik-bench-tls-'));
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem'), '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { encoding: 'utf8' });
  if (made.status !== 0) {
    rmSync(dir, { recursive: true, force: true });
    return null;
  }
  const version = /(\d+(?:\.\d+)+)/.exec(spawnSync(ours, ['--version'], { encoding: 'utf8' }).stdout || '')?.[1] || '0.0.0';
  const waiting = [];
  const server = https.createServer({ key: readFileSync(join(dir, 'key.pem')), cert: readFileSync(join(dir, 'cert.pem')) }, (req, res) => {
    const done = waiting.shift();
    req.socket.once('close', () => done && done(req.url.startsWith('/api/update/check?')));
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify({ has_update: false, latest_version: version, current_version: version }));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `https://127.0.0.1:${server.address().port}`,
    ca: join(dir, 'cert.pem'),
    nextCheck: () => new Promise((r) => waiting.push(r)),
    stop: () => new Promise((r) => server.close(() => { rmSync(dir, { recursive: true, force: true }); r(); })),
  };
}
const figure = (r) => `${r.mb.toFixed(1)} MB${r.seen ? '' : ' (no check seen)'}`;
const quiet = await afterCheck({});
const refused = await afterCheck({ MCP_UPDATE_SERVER: 'https://127.0.0.1:1' });
const service = await startService();
let tls = null;
let bundle = null;
let helper = null;
if (service) {
  const env = { MCP_UPDATE_SERVER: service.url, MCP_UPDATE_CA_FILE: service.ca };
  tls = await afterCheck(env, service);
  // The request itself is made by a helper process (`update-check`) that
  // loads OpenSSL and ends; its own peak, from the kernel's count at its end.
  const maxrss = process.env.TOVIK_BENCH_MAXRSS;
  if (maxrss && existsSync(maxrss)) {
    const checked = service.nextCheck();
    const run = await new Promise((resolve) => {
      const child = spawn(maxrss, [ours, 'update-check'], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...childEnv, ...env } });
      let out = '';
      let err = '';
      child.stdout.on('data', (d) => (out += d));
      child.stderr.on('data', (d) => (err += d));
      child.once('close', () => resolve({ out, err }));
    });
    const kb = /maxrss (\d+)/.exec(run.err);
    if (kb && run.out.startsWith('ok\n')) helper = { mb: Number(kb[1]) / 1024, seen: await checked };
  }
  // Where SSL_CERT_FILE names the system's bundle, every certificate in it is parsed.
  const bundleFile = process.env.SSL_CERT_FILE || '/etc/ssl/certs/ca-certificates.crt';
  if (existsSync(bundleFile)) bundle = await afterCheck({ ...env, SSL_CERT_FILE: bundleFile }, service);
  await service.stop();
}
const met = (r) => (r && r.seen && r.mb < 10 ? 'met' : 'NOT met');
console.log(`peak RSS 4 s after start (first update check done): no service ${figure(quiet)}, https service ${tls ? figure(tls) : 'n/a (openssl req failed)'} ` +
  `(goal < 10 MB before the first tool call: ${met(quiet)} / ${met(tls)})`);
console.log(`  https service refusing the connection (port 1, no handshake): ${figure(refused)}` +
  (bundle ? `; answering, with SSL_CERT_FILE naming the whole bundle: ${figure(bundle)}` : ''));
if (tls) console.log(`  OpenSSL mapped in the server after the check: ${tls.openssl ? 'yes' : 'no'}`);
if (helper) console.log(`  the check's helper process (update-check, lives for the request only): peak RSS ${figure(helper)}`);

// The Windows build under Wine (run.sh sets these when build-win/ holds it):
// `wine mcp-ai-tovik.exe server` to the initialize reply, beside the same
// exec floor cross-built for Windows, both in one prefix whose wineserver
// runs for the whole measurement, so neither pays for starting it.
const wineExe = process.env.TOVIK_BENCH_WINE_EXE;
if (wineExe) {
  const wine = process.env.TOVIK_BENCH_WINE;
  const env = { WINEPREFIX: process.env.TOVIK_BENCH_WINEPREFIX, WINEDEBUG: '-all' };
  const wf = [], wo = [];
  await once(wine, [process.env.TOVIK_BENCH_WINE_FLOOR], env);
  await once(wine, [wineExe, 'server'], env);
  for (let i = 0; i < runs; i++) {
    wf.push((await once(wine, [process.env.TOVIK_BENCH_WINE_FLOOR], env)).ms);
    wo.push((await once(wine, [wineExe, 'server'], env)).ms);
  }
  const [f, o] = [median(wf), median(wo)];
  const ratio = o / f;
  console.log(`wine: exec floor.exe ${f.toFixed(2)} ms, mcp-ai-tovik.exe server ${o.toFixed(2)} ms: ${(o - f).toFixed(2)} ms beyond it, ${ratio.toFixed(2)}x (goal <= 2x: ${ratio <= 2 ? 'met' : 'NOT met'})`);
}
rmSync(home, { recursive: true, force: true });
