'use strict';
// Starts <main walks> walks of <tree> on the main thread and, when
// <worker walks> is above 0, a worker thread that starts that many of its
// own; then calls process.exit(<status>) within a few milliseconds, with the
// walks still in flight.
// Usage: node exit_with_walks.js <tree> <main walks> <worker walks> <status>
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { addonPath } = require('../helpers');

const { getFolderSize } = require(addonPath);
const walk = (tree, count) => {
  for (let i = 0; i < count; i += 1) getFolderSize(tree);
};

if (isMainThread) {
  const [tree, mainWalks, workerWalks, status] = process.argv.slice(2);
  const exitSoon = () => setTimeout(() => process.exit(Number(status)), Math.random() * 4);
  walk(tree, Number(mainWalks));
  if (Number(workerWalks) > 0) {
    // The worker's environment goes first at exit, and the pool then has
    // had two registrations.
    const w = new Worker(__filename, { workerData: { tree, walks: Number(workerWalks) } });
    w.once('message', exitSoon);
  } else {
    exitSoon();
  }
} else {
  walk(workerData.tree, workerData.walks);
  parentPort.postMessage('walking');
}
