'use strict';
// What JavaScript sees, side by side with a plain asynchronous walk written
// with fs.promises (opendir + lstat), the way a user would write it:
//   1. calls per second on an empty folder and a folder of three files,
//      awaited one at a time and with 64 calls in flight;
//   2. one call on "tree" and "wide", against the floor walker;
//   3. 1, 2, 4 and 8 concurrent calls on separate copies of a 50,000-file
//      tree.
// Usage: node bench/js_bench.js [--seconds S] [--rounds N]
// Needs `npm install` (the addon); builds the floor walker and makes missing
// fixtures itself.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { getFolderSize } = require('..');
const {
  benchDir, buildDir, build, ensureFixtures, parseArgs, median, plainWalk,
} = require('./common');

const { seconds, rounds } = parseArgs(process.argv.slice(2), { seconds: 2, rounds: 3 });
const floorWalker = path.join(buildDir, 'floor_walker');

async function callsPerSecond(fn, dir, inFlight) {
  let done = 0;
  const end = performance.now() + seconds * 1000;
  const lane = async () => {
    while (performance.now() < end) {
      await fn(dir);
      done += 1;
    }
  };
  const started = performance.now();
  await Promise.all(Array.from({ length: inFlight }, lane));
  return done / ((performance.now() - started) / 1000);
}

async function timeOnce(fn) {
  const started = performance.now();
  await fn();
  return performance.now() - started;
}

function floorOnce(dir) {
  const started = performance.now();
  const result = spawnSync(floorWalker, [dir], { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`floor walker failed: ${result.stderr}`);
  return performance.now() - started;
}

async function main() {
  build();
  const manifest = ensureFixtures(['tree', 'wide', ...Array.from({ length: 8 }, (_, i) => `copy-${i}`)]);
  const lines = [`${os.availableParallelism()} cores, ${seconds} s per rate, ${rounds} rounds`];

  // 1. Calls per second.
  const small = fs.mkdtempSync(path.join(os.tmpdir(), 'sizewalk-rate-'));
  fs.mkdirSync(path.join(small, 'empty'));
  fs.mkdirSync(path.join(small, 'three'));
  for (const n of ['a', 'b', 'c']) fs.writeFileSync(path.join(small, 'three', n), 'x'.repeat(100));
  lines.push('| folder | in flight | getFolderSize calls/s | plain walk calls/s | ratio |', '|---|---|---|---|---|');
  for (const folder of ['empty', 'three']) {
    const dir = path.join(small, folder);
    for (const inFlight of [1, 64]) {
      const ours = [];
      const plain = [];
      for (let r = 0; r < rounds; r += 1) {
        // Alternate which goes first, so drift hits both alike.
        if (r % 2 === 0) {
          ours.push(await callsPerSecond(getFolderSize, dir, inFlight));
          plain.push(await callsPerSecond(plainWalk, dir, inFlight));
        } else {
          plain.push(await callsPerSecond(plainWalk, dir, inFlight));
          ours.push(await callsPerSecond(getFolderSize, dir, inFlight));
        }
      }
      const o = median(ours);
      const p = median(plain);
      lines.push(`| ${folder} | ${inFlight} | ${o.toFixed(0)} | ${p.toFixed(0)} | ${(o / p).toFixed(2)}x |`);
    }
  }
  fs.rmSync(small, { recursive: true, force: true });

  // 2. One call on the big fixtures.
  lines.push('', '| fixture | floor walker ms | getFolderSize ms | ratio | plain walk ms | ratio |', '|---|---|---|---|---|---|');
  for (const fixture of ['tree', 'wide']) {
    const dir = path.join(benchDir, fixture);
    const total = await getFolderSize(dir);
    if (total !== BigInt(manifest[fixture].files)) throw new Error(`${fixture}: got ${total}`);
    const plainTotal = await plainWalk(dir);
    if (plainTotal !== manifest[fixture].files) throw new Error(`${fixture}: plain walk got ${plainTotal}`);
    const floor = [];
    const ours = [];
    for (let r = 0; r < rounds * 2; r += 1) {
      if (r % 2 === 0) {
        floor.push(floorOnce(dir));
        ours.push(await timeOnce(() => getFolderSize(dir)));
      } else {
        ours.push(await timeOnce(() => getFolderSize(dir)));
        floor.push(floorOnce(dir));
      }
    }
    const plain = await timeOnce(() => plainWalk(dir));
    const f = median(floor);
    const o = median(ours);
    lines.push(`| ${fixture} | ${f.toFixed(0)} | ${o.toFixed(0)} | ${(o / f).toFixed(2)}x | ${plain.toFixed(0)} | ${(plain / f).toFixed(1)}x |`);
  }

  // 3. Concurrent calls on separate copies.
  const copies = Array.from({ length: 8 }, (_, i) => path.join(benchDir, `copy-${i}`));
  for (const [i, dir] of copies.entries()) {
    if ((await getFolderSize(dir)) !== BigInt(manifest[`copy-${i}`].files)) {
      throw new Error(`${dir} differs from the manifest: regenerate it`);
    }
  }
  lines.push('', '| concurrent calls | wall ms | speedup over 1 |', '|---|---|---|');
  let single;
  for (const n of [1, 2, 4, 8]) {
    const walls = [];
    for (let r = 0; r < rounds; r += 1) {
      walls.push(await timeOnce(() => Promise.all(copies.slice(0, n).map((d) => getFolderSize(d)))));
    }
    const wall = median(walls);
    if (n === 1) single = wall;
    lines.push(`| ${n} | ${wall.toFixed(0)} | ${((single * n) / wall).toFixed(2)}x |`);
  }
  console.log(lines.join('\n'));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
