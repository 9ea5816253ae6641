'use strict';
// A worker thread enters the registration of a copy of the test addon while
// this thread is still inside the copy's first registration (held at the
// pool's start; see seams.cc). Prints the copy's registration probe and what
// the worker's registration gave it, as JSON.
// Usage: SIZEWALK_TEST_HOLD_POOL_START=<dir> node register_during_first.js <dir>
const fs = require('node:fs');
const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { testAddonPath } = require('../helpers');

if (isMainThread) {
  const dir = process.argv[2];
  const copy = path.join(dir, 'sizewalk_test.node');
  fs.copyFileSync(testAddonPath, copy);
  const worker = new Worker(__filename, { workerData: { dir, copy } });
  worker.once('message', () => {
    const module = { exports: {} };
    process.dlopen(module, copy);  // the first registration of the copy
    worker.once('message', (registered) => {
      console.log(JSON.stringify({ ...module.exports.registrationProbe(), worker: registered }));
    });
  });
} else {
  const { dir, copy } = workerData;
  const t = require(testAddonPath);
  parentPort.postMessage('ready');
  const pause = new Int32Array(new SharedArrayBuffer(4));
  while (!fs.existsSync(path.join(dir, 'held'))) Atomics.wait(pause, 0, 0, 1);
  fs.writeFileSync(path.join(dir, 'loading'), '');
  const exports = t.registerModule(copy);
  parentPort.postMessage(typeof exports.getFolderSize);
}
