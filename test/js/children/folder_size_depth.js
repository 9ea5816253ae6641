'use strict';
// Walks <tree> with folderSize under each call of <job> (JSON: [{ options,
// exclude, threads: [...] }], `exclude` also given to the oracle as the
// entry names it leaves out, since the calls use plain names as patterns)
// and without its depth, and with an oracle of its own, a sequential walk in listing order
// (getFolderSize's walk order) by fs.opendirSync and fs.lstatSync, and
// prints both as JSON. Needs nothing beside it, so it can run from a
// staging folder as another user.
// Usage: node folder_size_depth.js <addon> <lib/folder_size.js> <tree> <job>
const fs = require('node:fs');

const [addonFile, libFile, tree, jobText] = process.argv.slice(2);
const folderSize = require(libFile).makeFolderSize(require(addonFile));

const join = (dir, name) => Buffer.concat([dir, Buffer.from('/'), name]);

// The breakdown folderSize should give for `options`, with the totals.
function oracle(root, options, excluded) {
  const depth = options.depth;
  const once = options.hardLinks === 'once';
  const allocated = options.size === 'allocated';
  const firstNames = new Set();
  const errors = [];
  let rootDevice = null;
  const node = (name) => ({ name, bytes: 0n, files: 0, directories: 1, children: [] });
  // Counts `dir` (at `level`) into `into`, its nearest node; `own` is its
  // node when it has one.
  const walk = (dir, level, into) => {
    let listing;
    try {
      listing = fs.opendirSync(dir, { encoding: 'buffer' });
    } catch {
      // The fields as fs.readdir gives them for the same directory.
      const { errno, code, syscall } = (() => {
        try {
          fs.readdirSync(dir);
        } catch (error) {
          return error;
        }
        return {};
      })();
      errors.push({ path: dir.toString(), message: `IO error for operation on ${dir.toString()}: ` +
        'Permission denied (os error 13)', reason: 'Permission denied', errno, code, syscall });
      return;
    }
    for (let entry = listing.readSync(); entry !== null; entry = listing.readSync()) {
      if (excluded.includes(entry.name.toString())) continue;
      const p = join(dir, entry.name);
      const st = fs.lstatSync(p, { bigint: true });
      if (st.isFile()) {
        if (once && st.nlink > 1n) {
          const key = `${st.dev}:${st.ino}`;
          if (firstNames.has(key)) continue;
          firstNames.add(key);
        }
        into.bytes += allocated ? st.blocks * 512n : st.size;
        into.files += 1;
      } else if (st.isDirectory()) {
        if (options.oneFileSystem && st.dev !== rootDevice) continue;
        if (level + 1 <= depth) {
          const child = node(entry.name.toString());
          into.children.push(child);
          walk(p, level + 1, child);
        } else {
          into.directories += 1;
          walk(p, level + 1, into);
        }
      }
    }
    listing.closeSync();
  };
  const top = node('');
  rootDevice = fs.statSync(root, { bigint: true }).dev;
  walk(Buffer.from(root), 0, top);
  // Sums into parents, then sorts as folderSize does.
  const finish = (n) => {
    for (const c of n.children) {
      finish(c);
      n.bytes += c.bytes;
      n.files += c.files;
      n.directories += c.directories;
    }
    n.children.sort((a, b) => (a.bytes !== b.bytes ? (a.bytes > b.bytes ? -1 : 1) :
      (a.name < b.name ? -1 : a.name > b.name ? 1 : 0)));
  };
  finish(top);
  return { top, errors };
}

const plain = (key, value) => (typeof value === 'bigint' ? String(value) : value);

(async () => {
  const out = [];
  for (const { options, exclude = [], threads } of JSON.parse(jobText)) {
    const { top, errors } = oracle(tree, options, exclude);
    const expected = errors.length > 0 && options.errors !== 'collect' ?
      { rejected: `Failed to traverse directory: ${errors[0].message}` } :
      { bytes: top.bytes, files: top.files, directories: top.directories,
        errors, children: top.children };
    // The same call without a depth: the totals a breakdown must not change.
    const { depth, ...rest } = options;
    const plainCall = await folderSize(tree, { ...rest, exclude }).catch((e) => ({ rejected: e.message }));
    const walks = [];
    for (const n of threads) {
      const given = { ...options, exclude, ...(n === 0 ? {} : { threads: n }) };
      walks.push({ threads: n, outcome: await folderSize(tree, given).catch((e) => ({ rejected: e.message })) });
    }
    out.push({ options, expected, plain: plainCall, walks });
  }
  console.log(JSON.stringify(out, plain));
})();
