'use strict';
// The roots of a command line, looked at before any walk starts: which to
// walk, which are files shown by their own size, and which a walk named
// before them already counts. This repeats three of the walk's rules in
// JavaScript, on purpose: that a directory is known by its device and inode
// (so one named twice is walked once, as du); that a walk enters every
// listable directory below its root on its device unless a pattern leaves
// it out (so `a a/b` counts a/b in a's walk); and what a regular file
// counts (its length, or 512-byte blocks under --allocated). Each must hold
// for the walks of lib/folder_size.js; they are repeated, not shared,
// because the walk answers only once it has walked, and this must know
// before any walk starts.

// Looks at each root before any walk starts: gives the entries { path,
// root } with their `stats` (undefined when the look-up failed: the walk
// reports it), `lookup` (the look-up's error, but for nothing there) and
// `within`. As du, a directory is walked and shown once however often it is
// named: of the entries naming one directory (by device and inode) only the
// first is kept, and so of those naming one file under --hard-links=once
// (otherwise each name counts, as du -l). A directory or file inside a
// directory named before it (`a a/b`) is counted by that walk already: its
// `within` is the index of that entry, and it is walked only if that walk
// fails. That only when the walk surely reaches it: no --exclude pattern
// given, every directory on the way listable, and on one device under
// --one-file-system. (`a/b a` walks both, as the earlier walk cannot leave
// out what the later one counts.)
//
// A root that is a symbolic link is looked at as itself, as du -P does,
// unless `follow` (-H): then as what it leads to. With `lookOnly` the
// entries are only looked up: when the walks count each object once
// between them (through one inode set, one after the other), so that they
// tell themselves what an earlier one counted, and when every path counts
// all it holds (-l).
function lookAtRoots(entries, { exclude, oneFileSystem, hardLinks, sep, follow = true, lookOnly = false }) {
  const fs = require('node:fs');
  const keyOf = (stats) => `${stats.dev}:${stats.ino}`;
  // { stats } (undefined for nothing there, and `dangling` for a link
  // followed to nothing), or { error } of the look-up.
  const lookUpRoot = (where) => {
    try {
      const options = { bigint: true, throwIfNoEntry: false };
      const stats = follow ? fs.statSync(where, options) : fs.lstatSync(where, options);
      if (stats || !follow) return { stats };
      return { stats, dangling: fs.lstatSync(where, options)?.isSymbolicLink() === true };
    } catch (error) {
      return { error };
    }
  };
  const lookUp = (where) => {
    try {
      return { stats: fs.statSync(where, { bigint: true, throwIfNoEntry: false }) };
    } catch (error) {
      return { error };
    }
  };
  if (lookOnly) {
    return entries.map((entry) => {
      const { stats, error: lookup, dangling } = lookUpRoot(entry.root);
      return { ...entry, stats, within: undefined, lookup, dangling };
    });
  }
  const statOf = (where) => lookUp(where).stats;
  const listable = (where) => {
    try {
      fs.accessSync(where, fs.constants.R_OK | fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  };
  const parentOf = (where) => (typeof where === 'string' ?
    `${where}${sep}..` : Buffer.concat([where, Buffer.from(`${sep}..`)]));
  // Directory keys of the entries kept so far, to their index; and, when a
  // file is counted once whatever its names, the files' keys.
  const seen = new Map();
  const seenFiles = new Set();
  // The nearest directory named before that is an ancestor of `root` and
  // whose walk passes through every directory down to it.
  const holderOf = (root, stats) => {
    let where = root;
    let below = stats;
    if (!stats.isDirectory()) {
      // No ".." below a file: from the directory it is in, found with the
      // links on the way resolved (a walk does not follow a link to it).
      let real;
      try {
        real = fs.realpathSync(root, { encoding: typeof root === 'string' ? 'utf8' : 'buffer' });
      } catch {
        return undefined;
      }
      const cut = typeof real === 'string' ? real.lastIndexOf(sep) : real.lastIndexOf(sep.charCodeAt(0));
      if (cut < 0) return undefined;
      where = real.slice(0, cut + 1);  // with its separator: "/", "C:\\"
      below = statOf(where);
      if (!below?.isDirectory()) return undefined;
    }
    // `where` is a directory (or `root` itself, which no entry before names).
    for (let steps = 0; steps < 4096; steps += 1) {
      const holder = seen.get(keyOf(below));
      if (!listable(where)) return undefined;
      if (holder !== undefined) return holder;
      const parent = parentOf(where);
      const above = statOf(parent);
      if (!above?.isDirectory() || keyOf(above) === keyOf(below)) return undefined;  // the top
      if (oneFileSystem && above.dev !== below.dev) return undefined;
      where = parent;
      below = above;
    }
    return undefined;
  };
  const kept = [];
  for (const entry of entries) {
    const { stats, error: lookup, dangling } = lookUpRoot(entry.root);
    let within;
    // Some file systems on Windows tell no inode number.
    if (stats && stats.ino !== 0n) {
      const key = keyOf(stats);
      if (stats.isDirectory() && seen.has(key)) continue;
      if (!stats.isDirectory() && hardLinks === 'once') {
        if (seenFiles.has(key)) continue;
        seenFiles.add(key);
      }
      if (exclude.length === 0 && seen.size > 0) within = holderOf(entry.root, stats);
      if (stats.isDirectory()) seen.set(key, kept.length);
    }
    kept.push({ ...entry, stats, within, lookup, dangling });
  }
  return kept;
}

// The totals of a root that is no directory (a file, or a link looked at as
// itself), as du shows one named on its command line: its own size; null
// for a directory (or nothing there), which is walked, and where the size
// on disk is not known here.
function fileTotals(stats, size, depth) {
  if (!stats || stats.isDirectory()) return null;
  const bytes = size === 'count' ? 1n :
    size === 'allocated' ? (typeof stats.blocks === 'bigint' ? stats.blocks * 512n : null) : stats.size;
  if (bytes === null) return null;
  // Its own time, for --time (a walk's result has it with its `mtime`).
  const totals = { bytes, files: stats.isFile() ? 1 : 0, directories: 0, errors: [],
    mtimeMs: Number(stats.mtimeNs) / 1e6 };
  return depth > 0 ? { ...totals, children: [] } : totals;
}

module.exports = { lookAtRoots, fileTotals };
