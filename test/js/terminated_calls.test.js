'use strict';
// Calls queued by a worker thread that is terminated are dropped before they
// start, so they do not hold up the calls of the environments that remain.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runChildAsync, makeTempDir, removeTree } = require('./helpers');

test('walks queued by a terminated worker thread never start', async () => {
  const dir = makeTempDir();
  try {
    const child = await runChildAsync('terminated_queue', [20, 200, dir], {
      env: { SIZEWALK_WORKER_THREADS: '1' },
    });
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stderr, '');
    const seen = JSON.parse(child.stdout);
    assert.equal(seen.bytes, '0');
    // The one running at the termination may finish; none starts after it.
    assert.ok(seen.atTermination <= 2, child.stdout);
    assert.equal(seen.after, seen.atTermination, 'a dropped call started after termination');
  } finally {
    removeTree(dir);
  }
});
