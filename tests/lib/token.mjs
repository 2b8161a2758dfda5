// The web server's access token as a test client presents it. Each run of
// the program writes its token to web-PORT.token in a folder of its
// profile; the sandboxes register those folders here. Importing this
// module makes the global fetch and WebSocket add the token (the
// X-Tovik-Token header, or ?token= on a WebSocket) for 127.0.0.1 ports that
// have one, so tests need not; rawFetch and RawWebSocket send only what they
// are given.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const tokenDirs = new Set();

/** Token files of `dir` count from now on; the function given back forgets it. */
export function watchTokenDir(dir) {
  tokenDirs.add(dir);
  return () => tokenDirs.delete(dir);
}

// The token the program serving `port` wrote in `dir`, if it has.
export function readToken(dir, port) {
  const file = join(dir, `web-${port}.token`);
  return existsSync(file) ? readFileSync(file, 'utf8').trim() : undefined;
}

export function tokenFor(port) {
  for (const dir of tokenDirs) {
    const token = readToken(dir, port);
    if (token) return token;
  }
  return undefined;
}

export const TOKEN_HEADER = 'X-Tovik-Token';
// The name older versions kept the token under in a cookie.
export const legacyCookieName = (port) => `tovik_token_${port}`;
export const tokenHeaders = (port, token = tokenFor(port)) => (token ? { [TOKEN_HEADER]: token } : {});
// The header line of a request written by hand ('' where there is no token).
export const tokenLine = (port, token = tokenFor(port)) => (token ? `${TOKEN_HEADER}: ${token}\r\n` : '');

export function withToken(address) {
  const url = new URL(address);
  const token = url.hostname === '127.0.0.1' && !url.searchParams.has('token') && tokenFor(url.port);
  if (token) url.searchParams.set('token', token);
  return url.href;
}

export const rawFetch = globalThis.fetch;
export const RawWebSocket = globalThis.WebSocket;
globalThis.fetch = (input, init = {}) => {
  const url = new URL(input instanceof Request ? input.url : String(input));
  const headers = new Headers(init.headers);
  const token = url.hostname === '127.0.0.1' && !headers.has(TOKEN_HEADER) && !url.searchParams.has('token') && tokenFor(url.port);
  if (token) headers.set(TOKEN_HEADER, token);
  return rawFetch(input, { ...init, headers });
};
if (RawWebSocket) globalThis.WebSocket = class extends RawWebSocket {
  constructor(address, protocols) {
    super(withToken(String(address)), protocols);
  }
};
