'use strict';
// A worker thread starts a getFolderSize walk of <tree>, which is held at
// its <nth> directory open while the worker thread is terminated, and then
// let go on. Prints as JSON the directory opens the walk made in all, read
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
    t.releaseOpens();
    await t.sleepingCall(0);
    console.log(JSON.stringify({ opens: t.openGate().calls }));
  });
} else {
  t.getFolderSize(workerData);
  parentPort.postMessage('walking');
}
