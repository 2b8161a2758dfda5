// Open descriptors of processes, from /proc, and what of one process's
// reaches another: the tests that show no descriptor of the server reaches
// a child it starts.
import http from 'node:http';
import { readdirSync, readlinkSync } from 'node:fs';
import { tokenHeaders } from './token.mjs';

// Descriptor number -> what it leads to, of a live process.
export function descriptors(pid) {
  const out = new Map();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      out.set(Number(fd), readlinkSync(`/proc/${pid}/fd/${fd}`));
    } catch {} // closed meanwhile
  }
  return out;
}

// The child's descriptors beyond the standard three that lead where one of
// the server's does (the same socket, pipe or file), and, unless it may
// have sockets of its own, every socket it holds there.
export function leaks(server, child, { ownSockets = false } = {}) {
  // Sockets and pipes are told apart by their inode; of files, only the
  // server's own (not devices, not anonymous inodes, whose names any
  // process's share).
  const identifies = (t) => t.startsWith('socket:') || t.startsWith('pipe:') || (t.startsWith('/') && !t.startsWith('/dev/'));
  const ours = new Set([...server.values()].filter(identifies));
  return [...child]
    .filter(([fd, t]) => fd > 2 && (ours.has(t) || (!ownSockets && t.startsWith('socket:'))))
    .map(([fd, t]) => `${fd} -> ${t}`);
}

export const socketsOf = (fds) => [...fds.values()].filter((t) => t.startsWith('socket:'));

// A keep-alive connection to the server on `base`, held open by the test
// until the agent is destroyed.
export async function holdConnection(base, port) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  await new Promise((resolve, reject) => {
    http.get(`${base}/api/version`, { agent, headers: tokenHeaders(port) }, (res) => res.resume().on('end', resolve)).on('error', reject);
  });
  return agent;
}
