'use strict';
// Calls queued by a worker thread that is terminated are dropped before they
// start, so they do not hold up the calls of the environments that remain.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runNodeAsync, testAddonPath, makeTempDir, removeTree } = require('./helpers');

test('walks queued by a terminated worker thread never start', async () => {
  const dir = makeTempDir();
  try {
    const source = `
      const { Worker } = require('node:worker_threads');
      const t = require(${JSON.stringify(testAddonPath)});
      const worker = new Worker(
        'const t = require(' + ${JSON.stringify(JSON.stringify(testAddonPath))} + ');' +
        'for (let i = 0; i < 20; i++) t.sleepingCall(200);' +
        'require("node:worker_threads").parentPort.postMessage("queued");',
        { eval: true });
      worker.once('message', async () => {
        // The first call is running (or about to): wait until it has started.
        while (t.sleepsStarted() === 0) await new Promise((r) => setTimeout(r, 5));
        await worker.terminate();
        const atTermination = t.sleepsStarted();
        const bytes = await t.getFolderSize(${JSON.stringify(dir)});
        console.log(JSON.stringify({ atTermination, after: t.sleepsStarted(), bytes: String(bytes) }));
      });`;
    const child = await runNodeAsync(source, { env: { SIZEWALK_WORKER_THREADS: '1' } });
    assert.equal(child.status, 0, child.stderr);
    const seen = JSON.parse(child.stdout);
    assert.equal(seen.bytes, '0');
    assert.ok(seen.atTermination <= 2, child.stdout);
    assert.equal(seen.after, seen.atTermination, 'a dropped call started after termination');
  } finally {
    removeTree(dir);
  }
});
