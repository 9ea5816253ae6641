'use strict';
// The descriptors many walks at once hold: starts --walks calls (default 50)
// of getFolderSize or folderSize on one fixture at once, watches
// /proc/self/fd while they run, and prints the most open at once beyond
// those open before, how many calls succeeded with the right total, and the
// rejections' messages. Run it under `ulimit -n` to see a low limit.
// Usage: node bench/descriptor_peak.js [--walks N] [--rounds N] [getFolderSize|folderSize] [fixture]
//   (defaults: both calls, "tree").
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { folderSize, getFolderSize } = require('..');
const { benchDir, parseArgs } = require('./common');

// Past the limit the listing itself cannot open: the limit was reached.
let atLimit = 0;
const openDescriptors = () => {
  try {
    return fs.readdirSync('/proc/self/fd').length;
  } catch (error) {
    if (error.code !== 'EMFILE') throw error;
    atLimit += 1;
    return 0;
  }
};
const calls = {
  getFolderSize: (root) => getFolderSize(root),
  folderSize: async (root) => (await folderSize(root)).bytes,
};

async function measure(name, root, walks, expected) {
  const before = openDescriptors();
  let most = before;
  let walking = true;
  const watch = () => {
    most = Math.max(most, openDescriptors());
    if (walking) setImmediate(watch);
  };
  watch();
  const started = performance.now();
  const outcomes = await Promise.all(Array.from({ length: walks },
    () => calls[name](root).then((total) => total === expected, (e) => e.message)));
  const ms = performance.now() - started;
  walking = false;
  const failed = outcomes.filter((o) => o !== true);
  const reached = atLimit ? ` (the limit itself, ${atLimit} times)` : '';
  atLimit = 0;
  console.log(`${name.padEnd(14)} ${walks} at once: most ${most - before} descriptors, ` +
    `${walks - failed.length} right, ${failed.length} rejected, ${ms.toFixed(0)} ms${reached}`);
  for (const message of new Set(failed.map(String))) console.log(`  ${message}`);
}

async function main() {
  const options = parseArgs(process.argv.slice(2), { walks: 50, rounds: 1 });
  const names = options.rest.filter((a) => a in calls);
  const fixture = options.rest.find((a) => !(a in calls)) ?? 'tree';
  const root = path.join(benchDir, fixture);
  const expected = await getFolderSize(root);
  let limit = '';
  try {
    limit = fs.readFileSync('/proc/self/limits', 'utf8').split('\n')
      .find((l) => l.startsWith('Max open files')).split(/\s+/)[3];
  } catch {}
  console.log(`${root}, open-file limit ${limit}`);
  for (let round = 0; round < options.rounds; round += 1) {
    for (const name of names.length ? names : Object.keys(calls)) {
      await measure(name, root, options.walks, expected);
    }
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
