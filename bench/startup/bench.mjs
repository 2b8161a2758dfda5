// Measures, per run: process start -> first line of the initialize reply,
// and the process's peak resident memory (VmHWM) right after the reply.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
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
