'use strict';
// Run under a low descriptor limit: takes every descriptor the process can
// open but <spare>, then <rounds> times starts <walks> walks of <tree> at
// once and awaits them; then gives the descriptors back. Prints as JSON the
// open descriptors after loading and after the last round, what those
// opened since are, and how each walk settled: its total, or the rejection's
// message.
// Usage: sh -c 'ulimit -n 64; exec node limited_fds.js <tree> <walks> <rounds> <spare>'
const fs = require('node:fs');
const { addonPath, takeAllBut } = require('../helpers');

const { getFolderSize } = require(addonPath);
const [tree, walks, rounds, spare] = process.argv.slice(2);
const openDescriptors = () => fs.readdirSync('/proc/self/fd');
const target = (fd) => {
  try {
    return fs.readlinkSync(`/proc/self/fd/${fd}`);
  } catch {
    return '(closed)';
  }
};


(async () => {
  const before = openDescriptors();
  const taken = takeAllBut(Number(spare));
  const outcomes = [];
  for (let round = 0; round < Number(rounds); round += 1) {
    const settled = await Promise.all(Array.from({ length: Number(walks) },
      () => getFolderSize(tree).then(String, (e) => `${e.code}: ${e.message}`)));
    outcomes.push(...settled);
  }
  for (const fd of taken) fs.closeSync(fd);
  // The error lines that a full standard error did not take wait for the
  // addon's line writer, each with a copy of the stream: those go once
  // the lines are written, whenever the reader reads.
  const deadline = Date.now() + 60_000;
  while (openDescriptors().length > before.length && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  const after = openDescriptors();
  const opened = after.filter((fd) => !before.includes(fd)).map((fd) => `${fd} -> ${target(fd)}`);
  console.log(JSON.stringify({ before: before.length, after: after.length, opened, outcomes }));
})();
