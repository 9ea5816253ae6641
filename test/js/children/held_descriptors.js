'use strict';
// Run under a low descriptor limit, with descriptors that other code of the
// process holds. Prints as JSON the open descriptors before and after, and
// how each walk settled: its total (with the number of collected errors and
// their codes for folderSize), or the rejection's code and message.
//   held_descriptors.js spare <tree> <spare> <early>
//     takes every descriptor but <spare> (after one walk of <tree> when
//     <early> is 1, so that the descriptor budget was made while most were
//     free), then walks <tree> with folderSize's defaults and with
//     errors: 'collect', one after the other.
//   held_descriptors.js mixed <tree> <walks>
//     starts <walks> getFolderSize and <walks> folderSize walks of <tree> at
//     once while the first directory open of them all is held, so that
//     every one is started while a walk holds descriptors, then lets it go.
// Usage: sh -c 'ulimit -n 1024; exec node held_descriptors.js spare <tree> 24 0'
const fs = require('node:fs');
const { testAddonPath, openDescriptors, takeAllBut } = require('../helpers');
const { makeFolderSize } = require('../../../lib/folder_size');

const addon = require(testAddonPath);
const folderSize = makeFolderSize(addon);
const [mode, tree, count, early] = process.argv.slice(2);
const described = (t) => `${t.bytes} errors ${t.errors.length}`;
const rejected = (e) => `${e.code}: ${e.message}`;


async function until(condition) {
  const deadline = Date.now() + 60_000;
  while (!condition() && Date.now() < deadline) await new Promise((resolve) => setImmediate(resolve));
}

(async () => {
  const before = openDescriptors();
  const outcomes = [];
  if (mode === 'spare') {
    if (early === '1') outcomes.push(await folderSize(tree).then(described, rejected));
    const taken = takeAllBut(Number(count));
    outcomes.push(await folderSize(tree).then(described, rejected));
    outcomes.push(await folderSize(tree, { errors: 'collect' }).then(described, rejected));
    for (const fd of taken) fs.closeSync(fd);
  } else {
    addon.holdOpens(1);
    const walks = [];
    for (let i = 0; i < Number(count); i += 1) {
      walks.push(addon.getFolderSize(tree).then(String, rejected));
      walks.push(folderSize(tree).then(described, rejected));
    }
    await until(() => addon.openGate().waiting);
    addon.releaseOpens();
    outcomes.push(...await Promise.all(walks));
  }
  console.log(JSON.stringify({ before, after: openDescriptors(), outcomes }));
})();
