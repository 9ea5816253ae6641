'use strict';
// Loads the addon, then starts <workers> worker threads that all load it at
// the same moment (each waits at a barrier until all have started) and walk
// <tree> once, while this thread keeps walking <tree> one call after the
// other until every worker has answered. Prints as JSON the pool threads at
// load and at the end, what each worker's walk gave, and how many of this
// thread's walks were made and how many were wrong.
// Usage: node concurrent_loads.js <tree> <total> <workers>
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { addonPath, poolThreadCount } = require('../helpers');

if (isMainThread) {
  const [tree, total, workerCount] = process.argv.slice(2);
  const { getFolderSize } = require(addonPath);
  const atLoad = poolThreadCount();
  const barrier = new Int32Array(new SharedArrayBuffer(4));
  const answers = Array.from({ length: Number(workerCount) }, () => {
    const worker = new Worker(__filename, { workerData: { tree, barrier, count: Number(workerCount) } });
    return new Promise((resolve) => worker.once('message', resolve));
  });
  let answered = false;
  const all = Promise.all(answers).then((seen) => { answered = true; return seen; });
  (async () => {
    let calls = 0;
    let wrong = 0;
    while (!answered) {
      calls += 1;
      if (String(await getFolderSize(tree)) !== total) wrong += 1;
    }
    const workers = await all;
    console.log(JSON.stringify({ atLoad, after: poolThreadCount(), workers, calls, wrong }));
  })();
} else {
  const { tree, barrier, count } = workerData;
  Atomics.add(barrier, 0, 1);
  Atomics.notify(barrier, 0);
  for (let seen = Atomics.load(barrier, 0); seen < count; seen = Atomics.load(barrier, 0)) {
    Atomics.wait(barrier, 0, seen);
  }
  const { getFolderSize } = require(addonPath);
  getFolderSize(tree).then(
    (v) => parentPort.postMessage(String(v)),
    (e) => parentPort.postMessage(`${e.code}: ${e.message}`));
}
