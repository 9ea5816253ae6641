'use strict';
// Makes one sleepingCall per <ms> at once, holds those that start until
// <workers> have started, and prints, as JSON, the order in which their
// computations started and ended and the order in which their Promises
// settled.
// Usage: SIZEWALK_WORKER_THREADS=<workers> node waves.js <workers> <ms>...
const { testAddonPath } = require('../helpers');

const t = require(testAddonPath);
const [workers, ...ids] = process.argv.slice(2).map(Number);
const settled = [];
t.holdSleeps();
const all = Promise.all(ids.map((ms) => t.sleepingCall(ms).then((v) => settled.push(Number(v)))));
const deadline = Date.now() + 60_000;
const release = () => {
  if (t.sleepsStarted() >= workers || Date.now() > deadline) t.releaseSleeps();
  else setTimeout(release, 1);
};
release();
all.then(() => console.log(JSON.stringify({ log: t.sleepLog(), settled })));
