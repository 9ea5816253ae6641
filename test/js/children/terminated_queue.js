'use strict';
// A worker thread queues <calls> sleepingCall(<ms>) and is terminated once
// the first has started, which is held until the worker's environment is
// torn down (a host may end the termination before that); then this thread
// walks <dir>, queued behind whatever of the worker's calls was not dropped.
// Prints how many sleeps had started at the termination, how many after the
// walk, and its total.
// Usage: node terminated_queue.js <calls> <ms> <dir>
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { testAddonPath } = require('../helpers');

const t = require(testAddonPath);

if (isMainThread) {
  const [calls, ms, dir] = process.argv.slice(2);
  t.holdSleeps();
  const worker = new Worker(__filename, { workerData: { calls: Number(calls), ms: Number(ms) } });
  worker.once('message', async () => {
    while (t.sleepsStarted() === 0) await new Promise((r) => setTimeout(r, 5));
    await worker.terminate();
    const deadline = Date.now() + 60_000;
    while (t.teardownsSeen() === 0) {
      if (Date.now() > deadline) throw new Error('the worker\'s environment was never torn down');
      await new Promise((r) => setTimeout(r, 1));
    }
    const atTermination = t.sleepsStarted();
    t.releaseSleeps();
    const bytes = await t.getFolderSize(dir);
    console.log(JSON.stringify({ atTermination, after: t.sleepsStarted(), bytes: String(bytes) }));
  });
} else {
  t.watchTeardown();
  for (let i = 0; i < workerData.calls; i += 1) t.sleepingCall(workerData.ms);
  parentPort.postMessage('queued');
}
