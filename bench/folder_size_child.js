'use strict';
// One folderSize call in a process of its own, for folder_size_bench.js to
// run under another environment (SIZEWALK_WAITER_THREADS=0: the walk keeps
// to the pool's workers; SIZEWALK_WORKER_THREADS=64 with a `threads` of N:
// a fixed width of N). Prints the call's time in ms, the bytes, and the
// user and system processor time of the call in ms, measured in this
// process, so the process start is left out.
// Usage: node bench/folder_size_child.js ROOT [THREADS]
const { performance } = require('node:perf_hooks');
const { folderSize } = require('..');

const threads = process.argv[3] === undefined ? undefined : Number(process.argv[3]);
const cpu = process.cpuUsage();
const started = performance.now();
folderSize(process.argv[2], threads === undefined ? {} : { threads }).then((totals) => {
  const ms = performance.now() - started;
  const used = process.cpuUsage(cpu);
  console.log(`${ms} ${totals.bytes} ${used.user / 1000} ${used.system / 1000}`);
});
