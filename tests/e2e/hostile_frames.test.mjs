// WebSocket frames and messages at and over their limits (64 MiB a frame
// and a message) through the real binary: over them the connection
// ends, within them the message is served.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { until, wsFrame, rawWs } from '../lib/index.mjs';
import { startWeb, MiB } from '../lib/hostile.mjs';

describe('WebSocket limits', () => {
  test('frames and messages over 64 MiB end the connection; smaller ones are served', async () => {
    const s = await startWeb();
    try {
      const ping = (pad) => JSON.stringify({ type: 'ping', pad: 'y'.repeat(pad) });
      const cases = [
        // A browser sends a message as one frame: a page's answer with big pictures.
        ['one frame of 20 MiB', [wsFrame(ping(20 * MiB))], true],
        ['one frame of 64 MiB', [wsFrame(ping(64 * MiB - 32))], true],
        ['one frame over 64 MiB', [wsFrame(ping(64 * MiB + 1))], false],
        ['64 MiB in four frames', (() => {
          const text = Buffer.from(ping(64 * MiB - 32));
          const q = Math.ceil(text.length / 4);
          return [0, 1, 2, 3].map((k) => wsFrame(text.subarray(k * q, (k + 1) * q), { opcode: k ? 0 : 1, fin: k === 3 }));
        })(), true],
        ['a message over 64 MiB in five frames', [0, 1, 2, 3, 4].map((k) => wsFrame(Buffer.alloc(14 * MiB, 0x20), { opcode: k ? 0 : 1, fin: k === 4 })), false],
      ];
      for (const [what, frames, served] of cases) {
        const { sock, status, rest } = await rawWs(s.port, s.tokenHeaders());
        assert.equal(status, 101);
        let got = rest;
        const ended = new Promise((res) => sock.on('close', res));
        sock.on('data', (d) => (got = Buffer.concat([got, d])));
        for (const f of frames) sock.write(f);
        if (served) {
          await until(() => got.includes('"type":"pong"'), `a pong for ${what}`, { timeout: 60000 });
          sock.destroy();
        } else {
          await ended; // the server drops the connection
          assert.equal(got.includes('"type":"pong"'), false, what);
        }
      }
      await s.alive();
      await s.answer();
    } finally {
      await s.close();
    }
  });
});
