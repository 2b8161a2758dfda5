// The server's start-up: until its first line is answered it runs only
// what that reply needs (its one runtime worker and the input reader);
// the other workers, the clean-up and the update check start right after
// it, and the pools are sized by the processors the process may use
// (here one, under taskset), not by the machine's count.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { BIN, makeSandbox, startLines, until } from '../lib/index.mjs';

// The names of the process's threads (those that still run).
function threads(pid) {
  const names = [];
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try {
      names.push(readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim());
    } catch {} // ended meanwhile
  }
  return names;
}

const haveTaskset = spawnSync('taskset', ['-c', '0', 'true']).status === 0;

test('nothing but the reply runs before the first reply; the rest follows the process affinity', { skip: !haveTaskset && 'no taskset' }, async (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const srv = startLines('taskset', ['-c', '0', BIN, 'server'], box.env, { label: 'mcp-ai-tovik server' });
  t.after(() => srv.stop());
  const pid = srv.child.pid;
  // The input reader names its thread once it runs: start-up is done and
  // the process waits for its first line.
  await until(() => threads(pid).includes('mcp-stdin'), 'the input reader to start');
  assert.equal(threads(pid).length, 3, `main, one runtime worker and the input reader: ${threads(pid)}`);

  srv.send('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}');
  assert.match(await srv.next(), /"id":1,"result":\{"capabilities"/);
  // The rest starts before the loop takes its next line: once a ping after
  // it is answered, all of it has been started.
  srv.send('{"jsonrpc":"2.0","id":2,"method":"ping"}');
  assert.equal(await srv.next(), '{"jsonrpc":"2.0","id":2,"result":{}}');
  const after = threads(pid);
  // One processor: two runtime workers (the least), beside main and the
  // reader, and at most the clean-up and the update check, which end by
  // themselves. Sized by the machine, a runtime has up to eight.
  assert.ok(after.length >= 4 && after.length <= 6, `threads after the first reply: ${after}`);
  srv.end();
  assert.equal((await srv.exited).code, 0);
});
