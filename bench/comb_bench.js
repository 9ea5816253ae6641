'use strict';
// A "comb": a chain of directories, each holding beside the way down a leaf
// directory with one small file, deep enough that its paths pass PATH_MAX.
// Times getFolderSize, folderSize with one thread and folderSize with all of
// them on it, warm, in an order rotated every round, after checking that
// the three totals agree.
// Usage: node bench/comb_bench.js [--levels N] [--rounds N] [mixed]
//   (defaults 5000 and 5). The leaf is listed before the way down at every
//   level, or, with "mixed", first at some levels and second at others.
//   The fixture goes to $SIZEWALK_BENCH_DIR/comb-<levels>[-mixed] and is
//   kept for the next run.
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { folderSize, getFolderSize } = require('..');
const { benchDir, parseArgs, median } = require('./common');

// The order a directory lists its entries in (getdents, unsorted).
function listingOrder(dir) {
  const handle = fs.opendirSync(dir);
  const names = [];
  try {
    for (let entry = handle.readSync(); entry; entry = handle.readSync()) names.push(entry.name);
  } finally {
    handle.closeSync();
  }
  return names;
}

// The leaf's name: one that the file system lists before `link` in a
// directory of the two, so that a walk keeping the first pending directory
// for itself leaves the rest of the chain to whoever takes it, at every
// level.
function leafListedFirst(root, link) {
  const probe = path.join(root, '.probe');
  for (let i = 0; i < 100; i += 1) {
    const leaf = `leaf-${i}`;
    fs.mkdirSync(path.join(probe, leaf), { recursive: true });
    fs.mkdirSync(path.join(probe, link));
    const order = listingOrder(probe);
    fs.rmSync(probe, { recursive: true });
    if (order[0] === leaf) return leaf;
  }
  throw new Error(`no leaf name listed before ${link} here`);
}

// Made by chdir, one level at a time: no path handed to the system passes
// PATH_MAX however deep the comb goes. `mixed`: names of their own at each
// level, so that the order of the two varies from level to level.
function makeComb(root, levels, mixed) {
  const ready = path.join(root, '.complete');
  if (fs.existsSync(ready)) return;
  fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(root, { recursive: true });
  // 12 bytes a level: 350 levels pass PATH_MAX.
  const link = 'link-0000000';
  const leaf = mixed ? null : leafListedFirst(root, link);
  const home = process.cwd();
  try {
    process.chdir(root);
    for (let level = 0; level < levels; level += 1) {
      const names = mixed
        ? [`l${String(level).padStart(10, '0')}`, `d${String(level).padStart(10, '0')}`]
        : [leaf, link];
      fs.mkdirSync(names[0]);
      fs.writeFileSync(path.join(names[0], 'f'), 'x'.repeat(100));
      fs.mkdirSync(names[1]);
      process.chdir(names[1]);
    }
  } finally {
    process.chdir(home);
  }
  fs.writeFileSync(ready, '');
}

async function timed(run) {
  const started = performance.now();
  const total = await run();
  return { ms: performance.now() - started, total };
}

async function main() {
  const options = parseArgs(process.argv.slice(2), { levels: 5000, rounds: 5 });
  const mixed = options.rest.includes('mixed');
  const root = path.join(benchDir, `comb-${options.levels}${mixed ? '-mixed' : ''}`);
  makeComb(root, options.levels, mixed);
  const commands = [
    ['getFolderSize', () => getFolderSize(root)],
    ['folderSize threads 1', async () => (await folderSize(root, { threads: 1 })).bytes],
    ['folderSize all', async () => (await folderSize(root)).bytes],
  ];
  const times = new Map(commands.map(([name]) => [name, []]));
  const expected = await getFolderSize(root);
  for (let round = 0; round < options.rounds; round += 1) {
    for (let k = 0; k < commands.length; k += 1) {
      const [name, run] = commands[(round + k) % commands.length];
      const { ms, total } = await timed(run);
      if (total !== expected) throw new Error(`${name}: ${total} bytes, not ${expected}`);
      times.get(name).push(ms);
    }
  }
  const base = median(times.get('getFolderSize'));
  console.log(`${mixed ? 'mixed ' : ''}comb of ${options.levels} levels (${root}), ${options.rounds} rounds, warm`);
  for (const [name, list] of times) {
    const mid = median(list);
    console.log(`${name.padEnd(22)} median ${mid.toFixed(1).padStart(9)} ms  ` +
      `best ${Math.min(...list).toFixed(1).padStart(9)} ms  x${(mid / base).toFixed(2)}`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
