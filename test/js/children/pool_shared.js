'use strict';
// Counts the pool's threads before and after the addon loads, then walks
// `dir` from <workers> worker threads and the main thread, and prints what
// each saw as JSON.
// Usage: node pool_shared.js <dir> <workers>
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { addonPath, poolThreadCount } = require('../helpers');

if (isMainThread) {
  const [dir, workerCount] = process.argv.slice(2);
  const before = poolThreadCount();
  const { getFolderSize } = require(addonPath);
  const atLoad = poolThreadCount();
  const workers = Array.from({ length: Number(workerCount) },
    () => new Worker(__filename, { workerData: { dir } }));
  Promise.all(workers.map((w) => new Promise((resolve) => w.once('message', resolve))))
    .then(async (messages) => {
      const own = await getFolderSize(dir);
      console.log(JSON.stringify({ before, atLoad, messages, after: poolThreadCount(), own: typeof own }));
      workers.forEach((w) => w.terminate());
    });
} else {
  const m = require(addonPath);
  m.getFolderSize(workerData.dir)
    .then((v) => parentPort.postMessage(`${typeof m.getFolderSize} ${typeof v}`));
}
