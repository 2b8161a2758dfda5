// WebSocket peers that never read or pause, through the real binary: the
// server's memory stays bounded and the broadcast channel is the only
// buffer for broadcasts.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { until, wsFrame, rawWs, pageSocket } from '../lib/index.mjs';
import { startWeb, procStatus, MiB, readingStops } from '../lib/hostile.mjs';

describe('WebSocket peers', () => {
  test('a client that never reads is held back by TCP: server memory stays bounded', async () => {
    const s = await startWeb();
    try {
      const { sock, status } = await rawWs(s.port, s.tokenHeaders());
      assert.equal(status, 101);
      sock.pause(); // reads nothing from now on
      const before = procStatus(s.pid, 'VmRSS');
      // Pings whose answers fill the socket buffers (the server's sends then
      // wait), then 256 MiB of frames the server has nowhere to put.
      sock.write(Buffer.concat(Array.from({ length: 300_000 }, () => wsFrame('{"type":"ping"}'))));
      const big = wsFrame(JSON.stringify({ type: 'ping', pad: 'x'.repeat(MiB - 32) }));
      for (let i = 0; i < 256; i++) sock.write(big);
      await readingStops(s.pid);
      const grown = procStatus(s.pid, 'VmRSS') - before;
      assert.ok(grown < 64 * MiB, `server grew by ${(grown / MiB).toFixed(1)} MiB`);
      assert.ok(sock.writableLength > 128 * MiB, 'most of it is still waiting on our side');
      // Other connections are untouched.
      const other = pageSocket(s.port);
      await other.opened;
      other.send({ type: 'ping' });
      await other.next((m) => m.type === 'pong');
      other.ws.close();
      sock.destroy();
      await s.alive();
      await s.answer();
    } finally {
      await s.close();
    }
  });

  test('big messages on many connections at once share one bound: past it a message is refused with 1009', async () => {
    const s = await startWeb();
    try {
      // How a peer's exchange ended: the server's close code, or 'pong' when
      // it took the big message in and answered the ping behind it.
      const outcome = (buf) => {
        for (let at = 0; at + 2 <= buf.length; ) {
          let len = buf[at + 1] & 0x7f;
          let head = 2;
          if (len === 126) [len, head] = [buf.readUInt16BE(at + 2), 4];
          else if (len === 127) [len, head] = [Number(buf.readBigUInt64BE(at + 2)), 10];
          if (at + head + len > buf.length) return undefined;
          const payload = buf.subarray(at + head, at + head + len);
          if ((buf[at] & 0x0f) === 8) return len >= 2 ? payload.readUInt16BE(0) : 1005;
          if ((buf[at] & 0x0f) === 1 && payload.toString().includes('"type":"pong"')) return 'pong';
          at += head + len;
        }
        return undefined;
      };
      const N = 12;
      const big = wsFrame(JSON.stringify({ type: 'nothing-known', pad: 'x'.repeat(60 * MiB) }));
      const ping = wsFrame('{"type":"ping"}');
      const before = procStatus(s.pid, 'VmHWM');
      const peers = await Promise.all(Array.from({ length: N }, () => rawWs(s.port, s.tokenHeaders())));
      const ends = peers.map(({ sock, status, rest }) => {
        assert.equal(status, 101);
        return new Promise((resolve) => {
          let got = rest;
          sock.on('error', () => {}); // a refused peer's last bytes may meet a closed socket
          sock.on('data', (d) => {
            got = Buffer.concat([got, d]);
            const o = outcome(got);
            if (o === undefined) return;
            sock.destroy();
            resolve(o);
          });
          sock.write(big);
          sock.write(ping);
        });
      });
      const all = await Promise.all(ends);
      assert.ok(all.includes(1009), `outcomes: ${all}`);
      assert.ok(all.includes('pong'), `outcomes: ${all}`);
      assert.deepEqual(all.filter((o) => o !== 1009 && o !== 'pong'), []);
      const grown = procStatus(s.pid, 'VmHWM') - before;
      assert.ok(grown < 400 * MiB, `peak grew by ${(grown / MiB).toFixed(0)} MiB for ${N} messages of 60 MiB`);
      // Serving goes on, on a new connection too.
      const other = pageSocket(s.port);
      await other.opened;
      other.send({ type: 'ping' });
      await other.next((m) => m.type === 'pong');
      other.ws.close();
      await s.alive();
      await s.answer();
    } finally {
      await s.close();
    }
  });

  test('a paused page keeps at most the channel\'s 100 broadcasts: the oldest are dropped', async () => {
    const s = await startWeb();
    try {
      const paused = await rawWs(s.port, s.tokenHeaders());
      assert.equal(paused.status, 101);
      paused.sock.pause(); // reads nothing for now: its sends wait, its receiver lags
      const active = pageSocket(s.port);
      await active.opened;
      const N = 250; // outputs of 200 KB each
      for (let i = 0; i < N; i++) {
        active.send({ type: 'run_command', command: 'printf %0200000d ' + i });
        const out = await active.next((m) => m.type === 'command_output');
        assert.equal(Number(out.stdout), i);
      }
      // Now read what the paused page was kept: what the socket buffers took
      // before its sends stalled, then the newest the channel still held.
      let buf = paused.rest;
      let parts = [];
      const outputs = [];
      paused.sock.on('data', (d) => {
        buf = Buffer.concat([buf, d]);
        for (;;) {
          // Server frames: unmasked, a message possibly in several frames.
          if (buf.length < 2) return;
          let len = buf[1] & 0x7f;
          let at = 2;
          if (len === 126) {
            if (buf.length < 4) return;
            [len, at] = [buf.readUInt16BE(2), 4];
          } else if (len === 127) {
            if (buf.length < 10) return;
            [len, at] = [Number(buf.readBigUInt64BE(2)), 10];
          }
          if (buf.length < at + len) return;
          parts.push(buf.subarray(at, at + len));
          const fin = (buf[0] & 0x80) !== 0;
          buf = buf.subarray(at + len);
          if (!fin) continue;
          const msg = JSON.parse(Buffer.concat(parts).toString());
          parts = [];
          if (msg.type === 'command_output') outputs.push(Number(msg.stdout));
        }
      });
      paused.sock.resume();
      await until(() => outputs.at(-1) === N - 1, 'the newest output on the paused page', { timeout: 60000 });
      assert.deepEqual(outputs, [...outputs].sort((a, b) => a - b), 'in order');
      assert.ok(outputs.length < N - 50, `the paused page got ${outputs.length} of ${N}: nothing beyond the channel was kept for it`);
      assert.ok(outputs.length >= 100, `the channel's newest 100 reach it (${outputs.length})`);
      assert.deepEqual(outputs.slice(-100), Array.from({ length: 100 }, (_, k) => N - 100 + k));
      paused.sock.destroy();
      active.ws.close();
      await s.answer();
    } finally {
      await s.close();
    }
  });
});
