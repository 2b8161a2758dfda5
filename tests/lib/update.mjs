// Helpers of the self-updater tests: a copy of the binary in a folder of
// its own (the updater replaces the file it runs from), a local update
// service over http or over https with a CA made by openssl for the test,
// packages, and the update routes of a running instance.
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import http from 'node:http';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { BIN } from './process.mjs';
import { startTestWeb } from './test_web.mjs';
import { until } from './wait.mjs';

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The program under test without its debugging sections (the same code,
// a fraction of the bytes to copy and compress), made once per test file.
let program;
export function programFile() {
  if (program) return program;
  const dir = mkdtempSync(join(tmpdir(), 'tovik-prog-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  program = join(dir, 'mcp-ai-tovik');
  try {
    execFileSync('objcopy', ['--strip-debug', BIN, program], { stdio: 'ignore' });
  } catch {
    copyFileSync(BIN, program);
  }
  return program;
}

// The program copied into a fresh folder, with `mode`.
export function copyBinary(mode = 0o750) {
  const dir = mkdtempSync(join(tmpdir(), 'tovik-upd-'));
  const exe = join(dir, 'mcp-ai-tovik');
  copyFileSync(programFile(), exe);
  chmodSync(exe, mode);
  return {
    dir,
    exe,
    path: (suffix) => `${exe}.${suffix}`,
    // The names the updater may leave beside the executable.
    leftovers: () => readdirSync(dir).filter((n) => n !== 'mcp-ai-tovik').sort(),
    cleanup: () => rmSync(dir, { recursive: true, force: true }),
  };
}

// A package: the gzip stream of `bytes`, with what the check answer says of it.
export function makePackage(bytes) {
  const gz = gzipSync(bytes);
  return { bytes, gz, sha256: sha256(gz), size: gz.length };
}

// The bytes of this machine's /bin/true: a small real executable.
export const TRUE_ELF = readFileSync('/bin/true');

// An ELF header of this class and byte order for another processor.
export function foreignElf() {
  const b = Buffer.from(TRUE_ELF);
  const machine = b.readUInt16LE(18);
  b.writeUInt16LE(machine === 62 ? 183 : 62, 18); // x86-64 <-> AArch64
  return b;
}

// A CA made for this test, and certificates it signs.
export function makeCA(dir) {
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Tovik Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  let n = 0;
  return {
    caFile: join(dir, 'ca.pem'),
    // A server certificate for the subject alternative names `san`
    // ("IP:127.0.0.1,DNS:localhost").
    issue(san) {
      const name = `srv${n++}`;
      writeFileSync(join(dir, `${name}.ext`), `subjectAltName=${san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
      run(['req', ...ec, '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', '/CN=tovik test server']);
      run(['x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', `${name}.pem`,
        '-days', '2', '-extfile', `${name}.ext`]);
      return { key: readFileSync(join(dir, `${name}.key`)), cert: readFileSync(join(dir, `${name}.pem`)) };
    },
  };
}

/**
 * A local update service. `tls` (key and cert) makes it https. Routes are
 * set per path: `reply(path, fn)` where fn(req, res) answers; `json(path,
 * value)`; `pkg(path, package)` serves a package. Every request is recorded.
 */
export async function startService({ tls, host = '127.0.0.1' } = {}) {
  const routes = new Map();
  const requests = [];
  const sockets = new Set();
  const handler = (req, res) => {
    requests.push({ url: req.url, headers: req.headers });
    const path = req.url.split('?')[0];
    const route = routes.get(path);
    if (!route) {
      res.statusCode = 404;
      res.end('not found');
      return;
    }
    route(req, res);
  };
  const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  server.on('secureConnection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  server.on('tlsClientError', () => {});
  await new Promise((res) => server.listen(0, host, res));
  const { port } = server.address();
  const svc = {
    port,
    base: `${tls ? 'https' : 'http'}://${host}:${port}`,
    requests,
    reply(path, fn) {
      routes.set(path, fn);
    },
    json(path, value) {
      routes.set(path, (req, res) => {
        res.setHeader('Content-Type', 'application/json');
        res.end(typeof value === 'string' ? value : JSON.stringify(value));
      });
    },
    pkg(path, p) {
      routes.set(path, (req, res) => {
        res.setHeader('Content-Length', String(p.gz.length));
        res.end(p.gz);
      });
    },
    // The check answer announcing `p` at `url`.
    announce(p, url, extra = {}) {
      svc.json('/api/update/check', { has_update: true, latest_version: '2.0.31', current_version: '2.0.30', download_url: url, sha256: p.sha256, file_size: p.size, filename: 'mcp-ai-tovik.gz', changelog: '- new', ...extra });
    },
    checks: () => requests.filter((r) => r.url.split('?')[0].endsWith('/api/update/check')),
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((res) => server.close(res));
    },
  };
  return svc;
}

// The routes of a running instance on `base`.
export function routes(base) {
  const call = async (method, path) => {
    const r = await fetch(base + path, { method });
    return { status: r.status, body: await r.json() };
  };
  return {
    status: () => call('GET', '/api/update-status'),
    progress: () => call('GET', '/api/update-progress'),
    start: () => call('POST', '/api/update-start'),
    recheck: () => call('POST', '/api/update-recheck'),
    restart: () => call('POST', '/api/restart'),
    // Waits for a final state of the download and gives the progress.
    async settled(timeout) {
      return until(async () => {
        const p = (await call('GET', '/api/update-progress')).body;
        return ['completed', 'pending_restart', 'failed'].includes(p.status) && p;
      }, 'download settled', { timeout });
    },
  };
}

// `test --web` of the copied binary `exe` on a port of its own, with `env`,
// and its update routes.
export async function startWebTest(exe, env = {}, { seconds = 300 } = {}) {
  const inst = await startTestWeb(env, { exe, seconds });
  return Object.assign(inst, { routes: routes(inst.base) });
}

// Processes whose executable is `exe` (as the system reports it).
export function processesOf(exe) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const link = readlinkSync(`/proc/${pid}/exe`).replace(/ \(deleted\)$/, '');
      if (link === exe) found.push({ pid: Number(pid), args: readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1) });
    } catch {}
  }
  return found;
}

export const modeOf = (file) => statSync(file).mode & 0o7777;
