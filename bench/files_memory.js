'use strict';
// What folderSize's file details cost in memory: the peak resident set of a
// process that walks the fixture once with each set of options (listFiles,
// mtime, allocated, largestFiles; with the whole breakdown, depth 4096),
// each in a fresh child process, the median over --rounds runs; prints each
// peak's growth over the plain walk and over the whole breakdown without
// details, per million entries (regular files and directories) walked.
// Usage: node bench/files_memory.js [--rounds N] [fixture]   (default: tree)
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { benchDir, ensureFixtures, parseArgs, median } = require('./common');

// One walk in this child; prints its peak RSS in kilobytes and its entries.
const childSource = `
const { folderSize } = require(${JSON.stringify(path.resolve(__dirname, '..'))});
folderSize(process.argv[1], JSON.parse(process.argv[2])).then((result) => {
  console.log(JSON.stringify({ maxRss: process.resourceUsage().maxRSS,
    entries: result.files + result.directories }));
});`;

const sets = {
  plain: {},
  breakdown: { depth: 4096 },
  'breakdown, mtime': { depth: 4096, mtime: true },
  'breakdown, listFiles: true': { depth: 4096, listFiles: true },
  'breakdown, listFiles: true, mtime, allocated': { depth: 4096, listFiles: true, mtime: true, allocated: true },
  'breakdown, listFiles: 10': { depth: 4096, listFiles: 10 },
  'largestFiles: 100': { largestFiles: 100 },
};

function peak(root, options) {
  const child = spawnSync(process.execPath, ['-e', childSource, root, JSON.stringify(options)], { encoding: 'utf8' });
  if (child.status !== 0) throw new Error(child.stderr);
  return JSON.parse(child.stdout);
}

function main() {
  const { rounds, rest } = parseArgs(process.argv.slice(2), { rounds: 5 });
  const fixture = rest[0] ?? 'tree';
  ensureFixtures([fixture]);
  const root = path.join(benchDir, fixture);
  const names = Object.keys(sets);
  const runs = new Map(names.map((n) => [n, []]));
  let entries = 0;
  // Rotated rounds, so the machine's drift falls on every set alike.
  for (let round = 0; round < rounds; round += 1) {
    for (let i = 0; i < names.length; i += 1) {
      const name = names[(i + round) % names.length];
      const got = peak(root, sets[name]);
      runs.get(name).push(got.maxRss);
      entries = got.entries;
    }
  }
  const plain = median(runs.get('plain'));
  const whole = median(runs.get('breakdown'));
  const perMillion = (kib) => `${((kib / 1024) * (1e6 / entries)).toFixed(0)}`;
  console.log(`${fixture}: ${entries} entries; peak RSS of the plain walk ${(plain / 1024).toFixed(1)} MiB ` +
    `(median of ${rounds})`);
  console.log('| options | peak RSS MiB | MiB per million entries over plain | over the breakdown |');
  console.log('|---|---|---|---|');
  for (const name of names) {
    const m = median(runs.get(name));
    console.log(`| ${name} | ${(m / 1024).toFixed(1)} | ${perMillion(m - plain)} | ${perMillion(m - whole)} |`);
  }
}

main();
