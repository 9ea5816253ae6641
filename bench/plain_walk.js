'use strict';
// The walk a user would write with fs.promises (opendir + lstat): what the
// benchmarks compare getFolderSize with. Needs nothing but Node's own
// modules, so the Windows bench loads it into Windows node.exe by its path.
const fsp = require('node:fs/promises');
const path = require('node:path');

async function plainWalk(dir) {
  let total = 0;
  const listing = await fsp.opendir(dir);
  for await (const entry of listing) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) total += await plainWalk(p);
    else if (entry.isFile()) total += (await fsp.lstat(p)).size;
  }
  return total;
}

module.exports = { plainWalk };
