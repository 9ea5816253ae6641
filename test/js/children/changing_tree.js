'use strict';
// Walks a tree under <dir> <walks> times while it changes, and prints as
// JSON the bounds that every total must keep to and how each walk settled
// (its total, or the rejection's message). <mode> is one of:
//   remove-part   removes a subdirectory (a wide part with a chain deeper
//                 than the walker keeps open) right after each call starts;
//   remove-root   removes the whole tree right after each call starts;
//   swap          a worker thread swaps that same subdirectory for what
//                 <dir>/replacement is (a symbolic link, a FIFO) and back,
//                 over and over, while walks run four at a time;
//   grow          a worker thread appends to the tree's files while walks run
//                 one at a time; each walk's total must lie between the sums
//                 of the lengths taken just before it and just after it.
// Usage: node changing_tree.js <mode> <dir> <walks>
const { Worker, isMainThread, workerData } = require('node:worker_threads');
const fs = require('node:fs');
const path = require('node:path');
const { addonPath } = require('../helpers');

const settle = (promise) => promise.then(String, (e) => `${e.code}: ${e.message}`);

// The part that is removed or swapped: 4 directories of 5 files and a chain
// of 12 levels with a file at each, so that reaching a side directory again
// goes through drained levels by name. Returns its total.
function writePart(part) {
  let total = 0;
  fs.mkdirSync(part);
  for (let d = 0; d < 4; d += 1) {
    let deep = path.join(part, `x${d}`);
    fs.mkdirSync(deep);
    for (let f = 0; f < 5; f += 1) {
      fs.writeFileSync(path.join(deep, `f${f}`), Buffer.alloc(f + d, 0x62));
      total += f + d;
    }
    for (let level = 0; level < 12; level += 1) {
      deep = path.join(deep, `l${level}`);
      fs.mkdirSync(deep);
      fs.writeFileSync(path.join(deep, 'f'), 'c');
      total += 1;
    }
  }
  return total;
}

// The tree: files that nothing touches, and the part. Returns both totals.
function writeTree(tree) {
  fs.mkdirSync(tree);
  let keep = 0;
  for (let f = 0; f < 10; f += 1) {
    fs.writeFileSync(path.join(tree, `keep${f}`), Buffer.alloc(f * 3, 0x61));
    keep += f * 3;
  }
  return { keep, part: writePart(path.join(tree, 'part')) };
}

function sumOfLengths(files) {
  return files.reduce((sum, file) => sum + fs.lstatSync(file).size, 0);
}

async function main() {
  const { getFolderSize } = require(addonPath);
  const [mode, dir, walkCount] = process.argv.slice(2);
  const walks = Number(walkCount);
  const tree = path.join(dir, 'tree');
  const outcomes = [];

  if (mode === 'remove-part' || mode === 'remove-root') {
    let totals;
    for (let walk = 0; walk < walks; walk += 1) {
      fs.rmSync(tree, { recursive: true, force: true });
      totals = writeTree(tree);
      const pending = settle(getFolderSize(tree));
      fs.rmSync(mode === 'remove-root' ? tree : path.join(tree, 'part'), { recursive: true });
      outcomes.push(await pending);
    }
    const least = mode === 'remove-root' ? 0 : totals.keep;
    return { least, most: totals.keep + totals.part, outcomes };
  }

  if (mode === 'swap') {
    const totals = writeTree(tree);
    const control = new Int32Array(new SharedArrayBuffer(8));  // [stop, swaps]
    const swapper = new Worker(__filename, {
      workerData: {
        control,
        part: path.join(tree, 'part'),
        stash: path.join(dir, 'stash'),
        replacement: path.join(dir, 'replacement'),
      },
    });
    const stopped = new Promise((resolve, reject) => {
      swapper.once('error', reject);
      swapper.once('exit', resolve);
    });
    while (Atomics.load(control, 1) === 0) await new Promise((resolve) => setTimeout(resolve, 1));
    for (let walk = 0; walk < walks; walk += 4) {
      outcomes.push(...await Promise.all([0, 1, 2, 3].map(() => settle(getFolderSize(tree)))));
    }
    Atomics.store(control, 0, 1);
    await stopped;
    return { least: totals.keep, most: totals.keep + totals.part, swaps: Atomics.load(control, 1), outcomes };
  }

  if (mode === 'grow') {
    fs.mkdirSync(tree);
    const files = [];
    for (let d = 0; d < 4; d += 1) {
      fs.mkdirSync(path.join(tree, `d${d}`));
      for (let f = 0; f < 10; f += 1) {
        files.push(path.join(tree, `d${d}`, `f${f}`));
        fs.writeFileSync(files.at(-1), '');
      }
    }
    const control = new Int32Array(new SharedArrayBuffer(8));  // [stop, appends]
    const grower = new Worker(__filename, { workerData: { control, files } });
    const stopped = new Promise((resolve) => grower.once('exit', resolve));
    while (Atomics.load(control, 1) === 0) await new Promise((resolve) => setTimeout(resolve, 1));
    const bounds = [];
    for (let walk = 0; walk < walks; walk += 1) {
      const before = sumOfLengths(files);
      outcomes.push(await settle(getFolderSize(tree)));
      bounds.push([before, sumOfLengths(files)]);
    }
    Atomics.store(control, 0, 1);
    await stopped;
    return { bounds, outcomes };
  }
  throw new Error(`unknown mode ${mode}`);
}

if (isMainThread) {
  main().then((report) => console.log(JSON.stringify(report)));
} else if (workerData.replacement !== undefined) {
  // The swap, in the steps that one rename cannot do: the directory leaves
  // the tree, the replacement takes its name, then they go back.
  const { control, part, stash, replacement } = workerData;
  while (Atomics.load(control, 0) === 0) {
    fs.renameSync(part, stash);
    fs.renameSync(replacement, part);
    fs.renameSync(part, replacement);
    fs.renameSync(stash, part);
    Atomics.add(control, 1, 1);
  }
} else {
  const { control, files } = workerData;
  const chunk = Buffer.alloc(4096, 0x67);
  for (let i = 0; Atomics.load(control, 0) === 0; i += 1) {
    fs.appendFileSync(files[i % files.length], chunk.subarray(0, 1 + (i * 37) % 4096));
    Atomics.add(control, 1, 1);
  }
}
