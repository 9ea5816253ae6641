'use strict';
// On a pool of one worker (run with SIZEWALK_WORKER_THREADS=1) kept busy by
// a sleepingCall, cancels a folderSize walk of <tree> whose turn waits
// behind the sleep: one whose first turn never started, and one that had
// counted part of the tree before the sleep took the worker. Prints as JSON,
// for each, how the walk settled, whether the sleep had ended by then, what
// it had counted and the descriptors left open beyond those before it.
// A loaded machine can hold this thread long enough for the started walk to
// finish before the sleep takes the worker; such a try shows nothing about a
// cancel, so it is made again, a bounded number of times.
// Usage: node busy_pool_cancel.js <tree> <files in tree> <sleep ms>
const fs = require('node:fs');
const { testAddonPath } = require('../helpers');

const t = require(testAddonPath);
const [tree, files, ms] = process.argv.slice(2);
const openDescriptors = () => fs.readdirSync('/proc/self/fd').length;
const delay = (wait) => new Promise((resolve) => setTimeout(resolve, wait));

async function cancelBehindSleep(sleepMs, startedFirst) {
  const before = openDescriptors();
  let walk;
  let promise;
  const start = () => ({ promise, walk } = t.startFolderSize(tree, 0, 0, ''));
  if (startedFirst) {
    start();
    while (t.folderSizeProgress(walk).files === 0) { /* its first turn is on its way */ }
  }
  const sleep = t.sleepingCall(sleepMs);
  // The sleep holds the worker: a started walk's next turn waits behind it.
  while (t.sleepLog().at(-1) !== `start ${sleepMs}`) await delay(1);
  if (!startedFirst) start();
  const countedBefore = t.folderSizeProgress(walk).files;
  t.cancelFolderSize(walk);
  const outcome = await promise.then(() => 'fulfilled', (e) => e.code);
  const seen = {
    outcome,
    sleepEnded: t.sleepLog().includes(`end ${sleepMs}`),
    counted: countedBefore,
    descriptorsLeft: openDescriptors() - before,
  };
  await sleep;
  return seen;
}

(async () => {
  const sleepMs = Number(ms);
  const unstarted = await cancelBehindSleep(sleepMs, false);
  let started;
  let tries = 0;
  do {
    tries += 1;
    started = await cancelBehindSleep(sleepMs + tries, true);
  } while (started.counted >= Number(files) && tries < 20);
  console.log(JSON.stringify({ unstarted, started, tries }));
})();
