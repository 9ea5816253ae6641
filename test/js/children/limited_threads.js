'use strict';
// Moves this process into the pids cgroup <cgroup> with room for <spare>
// threads more than it has, then walks <tree> with folderSize with every
// turn on the waiter threads (which the limit refuses, all or but a few),
// in each thread count, and getFolderSize once more. Prints as JSON the
// totals of a plain fs walk made before the limit, of each walk, and the
// pool's thread counts.
// Usage: node limited_threads.js <tree> <cgroup> <spare>
const fs = require('node:fs');
const path = require('node:path');
const { testAddonPath } = require('../helpers');

const addon = require(testAddonPath);
const [tree, cgroup, spare] = process.argv.slice(2);

// Synchronous, so that no thread of libuv's pool is needed.
function plainTotal(dir) {
  let bytes = 0n;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) bytes += plainTotal(full);
    else if (entry.isFile()) bytes += BigInt(fs.lstatSync(full).size);
  }
  return bytes;
}

(async () => {
  const plain = plainTotal(tree);
  // Starts the pool's workers before the limit.
  const before = await addon.getFolderSize(tree);
  fs.writeFileSync(path.join(cgroup, 'cgroup.procs'), String(process.pid));
  const current = Number(fs.readFileSync(path.join(cgroup, 'pids.current'), 'utf8'));
  fs.writeFileSync(path.join(cgroup, 'pids.max'), String(current + Number(spare)));
  const { everyTurnWaits } = addon.internalConstants().folderSizeFlags;
  const walks = [];
  for (const threads of [0, 1, 2]) {
    const { promise } = addon.startFolderSize(tree, everyTurnWaits.bit, threads, '');
    const totals = await promise;
    walks.push({ threads, bytes: String(totals.bytes), files: totals.files });
  }
  const after = await addon.getFolderSize(tree);
  console.log(JSON.stringify({
    plain: String(plain), before: String(before), after: String(after), walks,
    counts: addon.threadCounts(),
  }));
  process.exit(0);
})();
