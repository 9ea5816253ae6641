'use strict';
// <runs> times, starts a worker thread that begins 16 walks of <tree> and a
// sleepingCall, and ends it mid-walk: every fourth worker calls
// process.exit(3) itself, the others are terminated from outside. Then walks
// <tree> once from the main thread and prints the total. The walks are
// getFolderSize's, or folderSize's when <api> is "folder".
// Usage: node terminate_workers.js <tree> <runs> [get|folder]
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { addonPath, testAddonPath } = require('../helpers');
const { makeFolderSize } = require('../../../lib/folder_size');

const addon = require(addonPath);
const { getFolderSize } = addon;
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

if (isMainThread) {
  const [tree, runs, api = 'get'] = process.argv.slice(2);
  (async () => {
    for (let run = 0; run < Number(runs); run += 1) {
      const exitInside = run % 4 === 3;
      const worker = new Worker(__filename, { workerData: { tree, exitInside, api } });
      const exited = new Promise((resolve) => worker.once('exit', resolve));
      await new Promise((resolve) => worker.once('message', resolve));
      await delay(Math.random() * 6);
      if (!exitInside) await worker.terminate();
      await exited;
    }
    console.log(String(await getFolderSize(tree)));
  })();
} else {
  const t = require(testAddonPath);
  const walk = workerData.api === 'folder' ? makeFolderSize(addon) : getFolderSize;
  for (let i = 0; i < 16; i += 1) walk(workerData.tree);
  t.sleepingCall(1);
  parentPort.postMessage('walking');
  if (workerData.exitInside) setTimeout(() => process.exit(3), Math.random() * 5);
}
