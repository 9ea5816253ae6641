'use strict';
// Makes <calls> calls one after the other, alternating walks of <tree> with
// a rejected call of a missing path every seventh time, and prints as JSON
// what the process held after the first thousand calls and after the last:
// open descriptors, resident memory and the C library allocator's bytes in
// use, each taken after a full garbage collection. Also counts the walks
// whose total was not <total>.
// Usage: node --expose-gc --no-opt sequential_calls.js <tree> <total> <calls>
const fs = require('node:fs');
const { addonPath, testAddonPath } = require('../helpers');

const { getFolderSize } = require(addonPath);
// Only for its allocator probe; the calls go through the shipped addon.
const { mallocInUse } = require(testAddonPath);

const [tree, total, calls] = process.argv.slice(2);
const missing = `${tree}/missing`;

/* global gc -- the child runs with --expose-gc */
function sample() {
  gc();
  gc();
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  return {
    fds: fs.readdirSync('/proc/self/fd').length,
    rss: Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)[1]) * 1024,
    malloc: mallocInUse(),
  };
}

(async () => {
  let wrong = 0;
  let first;
  for (let call = 1; call <= Number(calls); call += 1) {
    if (call % 7 === 0) {
      await getFolderSize(missing).then(() => { wrong += 1; }, () => {});
    } else if (String(await getFolderSize(tree)) !== total) {
      wrong += 1;
    }
    if (call === 1000) first = sample();
  }
  console.log(JSON.stringify({ first, last: sample(), wrong }));
})();
