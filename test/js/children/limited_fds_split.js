'use strict';
// Run under a low descriptor limit: starts <walks> folderSize walks of
// <tree> at once, each on every worker, and awaits them, watching the open
// descriptors meanwhile. Prints as JSON the open descriptors before and
// after, the most seen while the walks ran, and how each walk settled: its
// bytes, or the rejection's code and message.
// Usage: sh -c 'ulimit -n 256; exec node limited_fds_split.js <tree> <walks>'
const fs = require('node:fs');
const { packagePath } = require('../helpers');

const { folderSize } = require(packagePath);
const [tree, walks] = process.argv.slice(2);
const openDescriptors = () => fs.readdirSync('/proc/self/fd').length;

(async () => {
  const before = openDescriptors();
  let most = before;
  let walking = true;
  // The walks run on the pool: this thread only watches.
  const watch = () => {
    most = Math.max(most, openDescriptors());
    if (walking) setImmediate(watch);
  };
  watch();
  const outcomes = await Promise.all(Array.from({ length: Number(walks) },
    () => folderSize(tree).then((t) => String(t.bytes), (e) => `${e.code}: ${e.message}`)));
  walking = false;
  console.log(JSON.stringify({ before, most, after: openDescriptors(), outcomes }));
})();
