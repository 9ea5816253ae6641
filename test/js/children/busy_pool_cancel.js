'use strict';
// On a pool of one worker (run with SIZEWALK_WORKER_THREADS=1 and no waiter
// threads) kept busy by a sleepingCall, cancels a folderSize walk of <tree>
// whose turn waits behind the sleep: one whose first turn never started, and
// one that had counted part of the tree before the sleep took the worker.
// Prints as JSON, for each, how the walk settled, whether the sleep had
// ended by then, what it had counted and the descriptors left open beyond
// those before it.
// Usage: node busy_pool_cancel.js <tree> <sleep ms>
const { testAddonPath, openDescriptors } = require('../helpers');

const t = require(testAddonPath);
const [tree, ms] = process.argv.slice(2);
const delay = (wait) => new Promise((resolve) => setTimeout(resolve, wait));

// Waits for `condition()`, at most 60 s.
async function until(condition, what) {
  const deadline = Date.now() + 60_000;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`waited 60 s for ${what}`);
    await delay(1);
  }
}

// A turn of a walk runs for about a millisecond: one held longer than that
// at a directory open ends, once let go, as soon as that open returns.
const longerThanATurnMs = 5;

async function cancelBehindSleep(sleepMs, startedFirst) {
  const before = openDescriptors();
  let walk;
  let promise;
  const start = () => ({ promise, walk } = t.startFolderSize(tree, 0, 0, ''));
  let sleep;
  if (startedFirst) {
    // The walk's first turn, on the one worker, is held at its third
    // directory open (the root's and one listing read before it) until the
    // sleep waits behind it and the turn's time is surely up; let go, the
    // turn ends, and the next one queues behind the sleep.
    t.holdOpens(3);
    start();
    await until(() => t.openGate().waiting, 'the walk held at its third directory open');
    const heldAt = process.hrtime.bigint();
    sleep = t.sleepingCall(sleepMs);
    await until(() => process.hrtime.bigint() - heldAt > BigInt(longerThanATurnMs * 1e6), 'a turn\'s time');
    t.releaseOpens();
  } else {
    sleep = t.sleepingCall(sleepMs);
  }
  // The sleep holds the worker: a walk's next turn waits behind it.
  await until(() => t.sleepLog().at(-1) === `start ${sleepMs}`, 'the sleep to take the worker');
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
  const started = await cancelBehindSleep(sleepMs + 1, true);
  console.log(JSON.stringify({ unstarted, started }));
})();
