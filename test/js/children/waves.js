'use strict';
// Makes one sleepingCall per <ms> at once and prints, as JSON, the order in
// which their computations started and ended and the order in which their
// Promises settled.
// Usage: SIZEWALK_WORKER_THREADS=<n> node waves.js <ms>...
const { testAddonPath } = require('../helpers');

const t = require(testAddonPath);
const settled = [];
Promise.all(process.argv.slice(2).map((ms) => t.sleepingCall(Number(ms)).then((v) => settled.push(Number(v)))))
  .then(() => console.log(JSON.stringify({ log: t.sleepLog(), settled })));
