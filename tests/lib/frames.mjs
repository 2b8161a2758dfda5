// Frames written and read by hand. The terminal link's frame: a 4-byte
// big-endian length, then the body (JSON text). The WebSocket frame a
// client sends: masked, as RFC 6455 requires of clients.
import { randomBytes } from 'node:crypto';

// The 4-byte length that starts a link frame.
export function lengthPrefix(n) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(n);
  return len;
}

// A link frame of `body`: bytes as they are, text as UTF-8, any other
// value as its JSON.
export function frame(body) {
  const b = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body), 'utf8');
  return Buffer.concat([lengthPrefix(b.length), b]);
}

// The body of the link frame that is all of `bytes` (null for fewer than
// 4 bytes); an error for a frame cut short or followed by more.
export function parseFrame(bytes) {
  if (bytes.length < 4) return null;
  const n = bytes.readUInt32BE(0);
  if (bytes.length !== 4 + n) throw new Error(`frame of ${n} bytes, ${bytes.length - 4} received`);
  return bytes.subarray(4);
}

// Reads one link frame from a socket: resolves with the body (Buffer) or
// null when the stream ends first.
export function readFrame(socket) {
  return new Promise((resolve) => {
    let buf = Buffer.alloc(0);
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      if (buf.length >= 4) {
        const n = buf.readUInt32BE(0);
        if (buf.length >= 4 + n) {
          done(buf.subarray(4, 4 + n));
        }
      }
    };
    const onEnd = () => done(null);
    const done = (v) => {
      socket.off('data', onData);
      socket.off('end', onEnd);
      socket.off('close', onEnd);
      resolve(v);
    };
    socket.on('data', onData);
    socket.on('end', onEnd);
    socket.on('close', onEnd);
  });
}

// A masked client WebSocket frame.
export function wsFrame(payload, { opcode = 1, fin = true } = {}) {
  const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const len = data.length;
  const head = len < 126 ? Buffer.alloc(2) : len < 65536 ? Buffer.alloc(4) : Buffer.alloc(10);
  head[0] = (fin ? 0x80 : 0) | opcode;
  if (len < 126) head[1] = 0x80 | len;
  else if (len < 65536) {
    head[1] = 0x80 | 126;
    head.writeUInt16BE(len, 2);
  } else {
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(len), 2);
  }
  // Any key is a valid mask; big payloads take the zero key, which leaves
  // the bytes as they are (masking them here would cost seconds).
  const mask = len > 65536 ? Buffer.alloc(4) : randomBytes(4);
  if (len > 65536) return Buffer.concat([head, mask, data]);
  const body = Buffer.allocUnsafe(len);
  for (let i = 0; i < len; i++) body[i] = data[i] ^ mask[i & 3];
  return Buffer.concat([head, mask, body]);
}
