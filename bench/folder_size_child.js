'use strict';
// One folderSize call in a process of its own, for folder_size_bench.js to
// run under another environment (SIZEWALK_WAITER_THREADS=0: the walk keeps
// to the pool's workers). Prints the call's time in ms
// and the bytes, timed in this process, so the process start is left out.
// Usage: node bench/folder_size_child.js ROOT
const { performance } = require('node:perf_hooks');
const { folderSize } = require('..');

const started = performance.now();
folderSize(process.argv[2]).then((totals) => {
  console.log(`${performance.now() - started} ${totals.bytes}`);
});
