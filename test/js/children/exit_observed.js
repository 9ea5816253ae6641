'use strict';
// Loads the test addon in <registrations> environments (1: this thread only;
// 2: a worker thread first, which then ends), starts a sleepingCall held
// until the exit observer has looked, and a short one queued behind it on a
// pool of one, and calls process.exit(0) once the held one runs. The test addon's exit observer prints what the
// module's exit handler left (see test_addon.cc).
// Usage: SIZEWALK_WORKER_THREADS=1 node exit_observed.js <registrations> <ms>
const { Worker } = require('node:worker_threads');
const { testAddonPath } = require('../helpers');

const [registrations, ms] = process.argv.slice(2).map(Number);
const t = require(testAddonPath);

function exitWithCallsInFlight() {
  t.reportAtExit();
  t.holdSleeps();
  t.sleepingCall(ms);
  t.sleepingCall(1);
  const exitOnceRunning = () => {
    if (t.sleepsStarted() >= 1) process.exit(0);
    setTimeout(exitOnceRunning, 1);
  };
  exitOnceRunning();
}

if (registrations === 2) {
  const worker = new Worker(`require(${JSON.stringify(testAddonPath)})`, { eval: true });
  worker.once('exit', exitWithCallsInFlight);
} else {
  exitWithCallsInFlight();
}
