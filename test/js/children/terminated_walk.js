'use strict';
// A worker thread starts a getFolderSize walk of <tree>, which is held at
// its <nth> directory open while the worker thread is terminated and its
// environment torn down (a host may end the termination before that), and
// then let go on. Prints as JSON the directory opens the walk made in all, read
// once a call of this thread queued behind it has run (run with
// SIZEWALK_WORKER_THREADS=1).
// Usage: node terminated_walk.js <tree> <nth>
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { testAddonPath } = require('../helpers');

const t = require(testAddonPath);
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

if (isMainThread) {
  const [tree, nth] = process.argv.slice(2);
  t.holdOpens(Number(nth));
  const worker = new Worker(__filename, { workerData: tree });
  worker.once('message', async () => {
    while (!t.openGate().waiting) await delay(1);
    await worker.terminate();
    const deadline = Date.now() + 60_000;
    while (t.teardownsSeen() === 0) {
      if (Date.now() > deadline) throw new Error('the worker\'s environment was never torn down');
      await delay(1);
    }
    t.releaseOpens();
    await t.sleepingCall(0);
    console.log(JSON.stringify({ opens: t.openGate().calls }));
  });
} else {
  t.watchTeardown();
  t.getFolderSize(workerData);
  parentPort.postMessage('walking');
}
