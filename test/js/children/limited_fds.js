'use strict';
// Run under a low descriptor limit: <rounds> times, starts <walks> walks of
// <tree> at once and awaits them. Prints as JSON the open descriptors after
// loading and after the last round, and how each walk settled: its total,
// or the rejection's message.
// Usage: sh -c 'ulimit -n 64; exec node limited_fds.js <tree> <walks> <rounds>'
const fs = require('node:fs');
const { addonPath } = require('../helpers');

const { getFolderSize } = require(addonPath);
const [tree, walks, rounds] = process.argv.slice(2);
const openDescriptors = () => fs.readdirSync('/proc/self/fd').length;

(async () => {
  const before = openDescriptors();
  const outcomes = [];
  for (let round = 0; round < Number(rounds); round += 1) {
    const settled = await Promise.all(Array.from({ length: Number(walks) },
      () => getFolderSize(tree).then(String, (e) => `${e.code}: ${e.message}`)));
    outcomes.push(...settled);
  }
  console.log(JSON.stringify({ before, after: openDescriptors(), outcomes }));
})();
