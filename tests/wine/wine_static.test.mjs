// The Windows program's embedded files under Wine: the Brotli and zstd
// forms made at build time are sent for the files, and decode to the same
// bytes as the plain form; replies made at run time get gzip instead.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import zlib from 'node:zlib';
import { startWineWeb } from '../lib/wine.mjs';

// One raw request: status, headers and the undecoded body.
function request(web, path, headers = {}) {
  const url = new URL(path, web.base);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: url.hostname, port: url.port, path: url.pathname, headers: { ...web.tokenHeaders, ...headers }, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    req.on('error', reject);
    req.end();
  });
}

const unzstd = (bytes) => execFileSync('zstd', ['-d', '-c', '-q'], { input: bytes, maxBuffer: 64 << 20 });

test('embedded files come as br and zstd, decoding to the plain bytes', async () => {
  const web = await startWineWeb();
  try {
    const files = ['/static/js/app.js', '/static/css/styles.css', '/static/index.html', '/static/icon.svg', '/static/js/vendor/marked.min.js'];
    const cases = [
      { accept: 'br', encoding: 'br', decode: zlib.brotliDecompressSync },
      { accept: 'zstd', encoding: 'zstd', decode: unzstd },
      // On a tie zstd goes first, then br.
      { accept: 'gzip, deflate, br, zstd', encoding: 'zstd', decode: unzstd },
      { accept: 'gzip, br', encoding: 'br', decode: zlib.brotliDecompressSync },
      { accept: 'br;q=0.5, gzip', encoding: 'gzip', decode: zlib.gunzipSync },
    ];
    for (const file of files) {
      const plain = await request(web, file);
      assert.equal(plain.status, 200, file);
      assert.equal(plain.headers['content-encoding'], undefined, file);
      assert.ok(plain.body.length > 0, file);
      for (const c of cases) {
        const r = await request(web, file, { 'Accept-Encoding': c.accept });
        assert.equal(r.status, 200, `${file} ${c.accept}`);
        assert.equal(r.headers['content-encoding'], c.encoding, `${file} ${c.accept}`);
        assert.equal(r.headers.vary, 'accept-encoding', `${file} ${c.accept}`);
        assert.equal(Number(r.headers['content-length']), r.body.length, `${file} ${c.accept}`);
        assert.deepEqual(c.decode(r.body), plain.body, `${file} ${c.accept}`);
      }
    }
    // Pictures go out as they are.
    const png = await request(web, '/static/icon-192.png', { 'Accept-Encoding': 'br, zstd' });
    assert.equal(png.headers['content-encoding'], undefined);
    // A reply made at run time has no such forms: the next accepted one.
    const status = await request(web, '/api/update-status', { 'Accept-Encoding': 'br, zstd, gzip' });
    assert.equal(status.status, 200);
    assert.equal(status.headers['content-encoding'], 'gzip');
    assert.equal(JSON.parse(zlib.gunzipSync(status.body)).current_version, '2.0.30');
    const none = await request(web, '/api/update-status', { 'Accept-Encoding': 'br, zstd' });
    assert.equal(none.headers['content-encoding'], undefined);
    assert.equal(JSON.parse(none.body).current_version, '2.0.30');
  } finally {
    await web.stop();
  }
});
