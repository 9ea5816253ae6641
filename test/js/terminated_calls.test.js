'use strict';
// Calls whose outcome nobody waits for any more end without holding up the
// others: those queued by a worker thread that is terminated are dropped
// before they start, and a cancelled walk ends without waiting for a
// worker of a busy pool.
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const { runChildAsync, makeTempDir, removeTree } = require('./helpers');

// <dirs> directories of <files> one-byte files each.
function writeWide(dir, dirs, files) {
  for (let d = 0; d < dirs; d += 1) {
    const sub = path.join(dir, `d${d}`);
    fs.mkdirSync(sub);
    for (let f = 0; f < files; f += 1) fs.writeFileSync(path.join(sub, `f${f}`), 'x');
  }
}

test('walks queued by a terminated worker thread never start', async () => {
  const dir = makeTempDir();
  try {
    const child = await runChildAsync('terminated_queue', [20, 1, dir], {
      env: { SIZEWALK_WORKER_THREADS: '1' },
    });
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stderr, '');
    const seen = JSON.parse(child.stdout);
    assert.equal(seen.bytes, '0');
    // The one held at the termination finishes; none starts after it.
    assert.equal(seen.atTermination, 1, child.stdout);
    assert.equal(seen.after, seen.atTermination, 'a dropped call started after termination');
  } finally {
    removeTree(dir);
  }
});

test('a getFolderSize walk cut off by a terminated worker thread stops at its next directory', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeWide(dir, 50, 2);
  const child = await runChildAsync('terminated_walk', [dir, 3], {
    env: { SIZEWALK_WORKER_THREADS: '1' },
  });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stderr, '');
  // Held at its third open; the whole walk would make 51.
  const { opens } = JSON.parse(child.stdout);
  assert.ok(opens >= 3 && opens <= 5, child.stdout);
});

test('a cancelled walk settles at once while a busy pool holds its turns', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  // Held at its third directory open, the walk has most of it ahead.
  writeWide(dir, 40, 100);
  // No waiter threads: the walk's every turn goes through the one worker.
  const child = await runChildAsync('busy_pool_cancel', [dir, 2000], {
    env: { SIZEWALK_WORKER_THREADS: '1', SIZEWALK_WAITER_THREADS: '0' },
  });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stderr, '');
  const { unstarted, started } = JSON.parse(child.stdout);
  const settledAtOnce = { outcome: 'Cancelled', sleepEnded: false, descriptorsLeft: 0 };
  assert.deepEqual({ ...unstarted, counted: undefined }, { ...settledAtOnce, counted: undefined }, child.stdout);
  assert.equal(unstarted.counted, 0);
  assert.deepEqual({ ...started, counted: undefined }, { ...settledAtOnce, counted: undefined }, child.stdout);
  assert.ok(started.counted > 0 && started.counted < 4000, child.stdout);
});
