'use strict';
// Run under a low descriptor limit: starts <walks> folderSize walks of
// <tree> at once, each on every worker, and awaits them, watching the open
// descriptors meanwhile. One walk is held at the tenth directory open of
// them all until the watcher has looked, so that a walk is surely seen
// holding descriptors. Prints as JSON the open descriptors before and after,
// the most seen while the walks ran (and while one was held), and how each
// walk settled: its bytes, or the rejection's code and message.
// Usage: sh -c 'ulimit -n 256; exec node limited_fds_split.js <tree> <walks>'
const { testAddonPath, openDescriptors } = require('../helpers');
const { makeFolderSize } = require('../../../lib/folder_size');

const addon = require(testAddonPath);
const folderSize = makeFolderSize(addon);
const [tree, walks] = process.argv.slice(2);

(async () => {
  const before = openDescriptors();
  let most = before;
  let whileHeld = null;
  let walking = true;
  const deadline = Date.now() + 60_000;
  // The walks run on the pool: this thread only watches.
  const watch = () => {
    most = Math.max(most, openDescriptors());
    if (whileHeld === null && (addon.openGate().waiting || Date.now() > deadline)) {
      whileHeld = addon.openGate().waiting ? openDescriptors() : 0;
      most = Math.max(most, whileHeld);
      addon.releaseOpens();
    }
    if (walking) setImmediate(watch);
  };
  addon.holdOpens(10);
  watch();
  const outcomes = await Promise.all(Array.from({ length: Number(walks) },
    () => folderSize(tree).then((t) => String(t.bytes), (e) => `${e.code}: ${e.message}`)));
  walking = false;
  console.log(JSON.stringify({ before, most, whileHeld, after: openDescriptors(), outcomes }));
})();
