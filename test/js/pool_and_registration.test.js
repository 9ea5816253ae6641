'use strict';
// Registration across environments, the pool at exit, and how many calls
// run at once: each in a child process, observed through the test addon's
// probes (test/js/addon/).
const test = require('node:test');
const assert = require('node:assert/strict');
const { runChildAsync, makeTempDir, removeTree } = require('./helpers');

test('a registration that begins while the first is inside its own waits for it to end', async () => {
  const dir = makeTempDir();
  try {
    const child = await runChildAsync('register_during_first', [dir], {
      env: { SIZEWALK_TEST_HOLD_POOL_START: dir },
    });
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stderr, '');
    const seen = JSON.parse(child.stdout);
    // The worker had entered the registration before the first ended...
    assert.equal(seen.sawLoading, true, child.stdout);
    // ...made no export while the first was still starting the pool, and got
    // its own once the first had ended.
    assert.equal(seen.duringHold, 0, child.stdout);
    assert.ok(seen.otherThreads > 0, child.stdout);
    assert.equal(seen.worker, 'function');
  } finally {
    removeTree(dir);
  }
});

test('at exit the pool is shut down without waiting after one registration, left alone after two', async () => {
  const cases = [
    // The running call is not waited for, and the queued one never starts.
    [1, { runtime: 'absent', runningAtExit: 1, queuedStarted: false, poolThreads: 0 }],
    [2, { runtime: 'present', runningAtExit: 1, queuedStarted: true, poolThreads: 1 }],
  ];
  for (const [registrations, expected] of cases) {
    const child = await runChildAsync('exit_observed', [registrations, 1], {
      env: { SIZEWALK_WORKER_THREADS: '1' },
    });
    assert.equal(child.signal, null, child.stderr);
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stderr, '');
    assert.deepEqual(JSON.parse(child.stdout), expected, `${registrations} registrations`);
  }
});

test('with 2 workers, four calls run in two waves', async () => {
  // Held until two have started: the first wave surely runs together.
  const ids = [30, 31, 32, 33];
  const child = await runChildAsync('waves', [2, ...ids], { env: { SIZEWALK_WORKER_THREADS: '2' } });
  assert.equal(child.status, 0, child.stderr);
  const { log, settled } = JSON.parse(child.stdout);
  // Each computation starts once and ends once, after its start.
  assert.deepEqual([...log].sort(), ids.flatMap((id) => [`end ${id}`, `start ${id}`]).sort());
  let running = 0;
  let most = 0;
  const started = [];
  for (const entry of log) {
    const [what, id] = entry.split(' ');
    if (what === 'start') {
      running += 1;
      started.push(Number(id));
    } else {
      assert.ok(log.indexOf(`start ${id}`) < log.indexOf(entry), entry);
      running -= 1;
    }
    most = Math.max(most, running);
  }
  assert.equal(most, 2, log.join(', '));
  // The first two started are the first two settled.
  assert.deepEqual(new Set(settled.slice(0, 2)), new Set(started.slice(0, 2)), JSON.stringify({ log, settled }));
});
