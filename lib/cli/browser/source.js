'use strict';
// Where the browser's tree comes from and what it does to the disk: the
// adapter from folderSize's breakdown to the model's nodes (the one place
// that knows the breakdown's shape), the listing of a directory's own
// entries, and removal.
//
// The walk gives every directory's totals in one measure and, where the
// engine lists files (`listFiles`), each directory's own files with both
// sizes and every time: then a directory's disk usage is the sum of what
// it holds, and its listing only adds what the walk does not list (links,
// other entries, directories it left out). An engine without files gives
// directories only: a directory's files, their sizes and times then come
// from one lstat of each entry when the directory is first shown, and the
// other measure of the directories from a second walk when first asked for.
const fs = require('node:fs');
const { makeNode, namesOf, addToAncestors } = require('./model');

const deepest = 4096;

// Whether the browser's walks ask for every directory's files. They do
// not: on the 300,000-file tree a walk that lists them all took 0.43 s
// against 0.05 to 0.10 s without, and kept 130 MiB more, for files of
// directories mostly never shown; one lstat of each entry of a directory
// when it is first shown costs milliseconds. A breakdown that lists them
// (an imported scan) is read all the same. Were it turned on, the disk
// usage fromBreakdown sums from the files would lack the directories' and
// links' own sizes, which the walks count.
const walkFiles = false;

// folderSize's options for a walk of the browser in `measure`: every
// directory, with its newest modification time, every entry counting its
// own size as the command (and du) counts it.
function walkOptions(o, measure, { signal, onProgress } = {}) {
  const options = {
    errors: 'collect', size: measure === 'disk' ? 'allocated' : 'apparent', hardLinks: o.hardLinks,
    oneFileSystem: o.oneFileSystem, depth: deepest, mtime: true, entries: 'all',
  };
  if (walkFiles) Object.assign(options, { listFiles: true, allocated: true });
  if (o.exclude.length > 0) options.exclude = o.exclude;
  if (o.threads !== null) options.threads = o.threads;
  if (signal) options.signal = signal;
  if (onProgress) options.onProgress = onProgress;
  return options;
}

// A directory node and everything below it from a breakdown node (or a
// result) measured in `measure`. The files a breakdown lists stay as the
// walk gave them (`pending`) until their directory is first shown: nodes
// for every file of a large tree would cost more than the browser's whole
// tree otherwise. Under `hardLinks` 'each', a walk in apparent sizes with
// its files listed gives the disk usage of every directory too: the sum of
// its files' blocks. Iterative: a breakdown may be deeper than the stack.
function fromBreakdown(result, measure, { name = '', hardLinks = 'each' } = {}) {
  // A scan read gives each directory's disk usage too (`allocated`), and
  // its links and other entries (`otherEntries`).
  const dirNode = (from, parent) => makeNode({ name: from.name ?? name,
    ...(from.allocated !== undefined ? { disk: from.allocated } : {}), [measure]: from.bytes, files: from.files,
    directories: from.directories, mtime: from.mtimeMs ?? null, parent, filesKnown: Array.isArray(from.listedFiles),
    pending: from.listedFiles ? { measure, files: from.listedFiles, others: from.otherEntries ?? [], other: null } :
      null });
  const top = dirNode(result, null);
  const order = [top];
  const stack = [[result, top]];
  while (stack.length > 0) {
    const [from, to] = stack.pop();
    for (const child of from.children ?? []) {
      const node = dirNode(child, to);
      to.children.push(node);
      order.push(node);
      stack.push([child, node]);
    }
  }
  if (measure === 'apparent' && hardLinks === 'each' && top.filesKnown && result.allocated === undefined) {
    // Below before above.
    for (let i = order.length - 1; i >= 0; i -= 1) {
      const node = order[i];
      let disk = 0n;
      for (const file of node.pending.files) {
        if (file.allocated === undefined) disk = null;
        if (disk !== null) disk += file.allocated;
      }
      for (const child of node.children) disk = disk === null || child.disk === null ? null : disk + child.disk;
      node.disk = disk;
    }
  }
  return top;
}

// Makes the nodes of the files the walk listed in `dir`, when it is first
// shown.
function takeFiles(dir) {
  if (dir.pending === null) return;
  dir.children.push(...filesOf(dir));
  dir.pending = null;
}

function filesOf(dir) {
  const { measure, files, others = [], other } = dir.pending;
  const known = other ? new Map(other.files.map((f) => [f.name, f.bytes])) : null;
  const nodeOf = (file, kind) => {
    const node = makeNode({ name: file.name, kind, apparent: null, disk: file.allocated ?? null,
      files: kind === 'file' ? 1 : 0, mtime: file.mtimeMs ?? null, listed: true, parent: dir });
    node[measure] = file.bytes;
    if (known?.has(file.name)) node[other.measure] = known.get(file.name);
    return node;
  };
  // A scan does not tell a link from another entry that is no file.
  return [...files.map((file) => nodeOf(file, 'file')), ...others.map((entry) => nodeOf(entry, 'other'))];
}

// Marks the directories whose listing failed (`errors`' paths, each the
// root's path and the names below it).
function markUnreadable(top, errors, path, sep) {
  const base = path.endsWith(sep) ? path : `${path}${sep}`;
  for (const error of errors) {
    let node = top;
    if (error.path !== path) {
      if (!error.path.startsWith(base)) continue;
      for (const name of error.path.slice(base.length).split(sep)) {
        node = node?.children.find((c) => c.kind === 'dir' && c.name === name);
      }
    }
    if (node) node.unreadable = true;
  }
}

// Sets `measure` on the directories of `top` from a breakdown of the same
// tree in that measure, matched by name, and on its files where the
// breakdown lists them; a directory the walk did not meet (made or removed
// since) gets nothing.
function mergeMeasure(top, result, measure) {
  const stack = [[result, top]];
  while (stack.length > 0) {
    const [from, to] = stack.pop();
    to[measure] = from.bytes;
    const dirs = new Map((from.children ?? []).map((c) => [c.name, c]));
    const files = new Map((from.listedFiles ?? []).map((f) => [f.name, f]));
    // Files not shown yet take it when they are.
    if (to.pending && from.listedFiles) to.pending.other = { measure, files: from.listedFiles };
    for (const child of to.children) {
      if (child.kind === 'file' && files.has(child.name)) child[measure] = files.get(child.name).bytes;
      if (child.kind !== 'dir') continue;
      const match = dirs.get(child.name);
      if (match) stack.push([match, child]);
      else child[measure] = 0n;
    }
  }
}

// A glob of folderSize's --exclude (*, ?, [...], [!...]) as a RegExp over
// one name.
function patternOf(glob) {
  let out = '';
  for (let i = 0; i < glob.length; i += 1) {
    const c = glob[i];
    if (c === '*') out += '.*';
    else if (c === '?') out += '.';
    else if (c === '[') {
      const end = glob.indexOf(']', i + 2);
      if (end === -1) {
        out += '\\[';
        continue;
      }
      let body = glob.slice(i + 1, end);
      const negate = body.startsWith('!');
      if (negate) body = body.slice(1);
      out += `[${negate ? '^' : ''}${body.replace(/[\\\]^]/g, '\\$&')}]`;
      i = end;
    } else {
      out += c.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
    }
  }
  return new RegExp(`^${out}$`, 's');
}

// The path of `node` below the root `path`.
function pathOf(path, node, sep) {
  const names = namesOf(node);
  if (names.length === 0) return path;
  return `${path}${path.endsWith(sep) ? '' : sep}${names.join(sep)}`;
}

// Reads `dir`'s own entries into its children: what the walk did not give
// of them. Always links and other entries (each with its own size, as the
// walk counts it) and a subdirectory that the walk did not count
// (excluded, on another file system, made since); where the walk did not
// list files, also the files with both sizes and the times, by one lstat
// each. What an exclude pattern leaves out is left out here too. Returns
// null, or the error that kept the listing from being read.
function listEntries(dir, where, { exclude, sep, hardLinks = 'each' }) {
  takeFiles(dir);
  const patterns = exclude.map(patternOf);
  let entries;
  try {
    entries = fs.readdirSync(where, { withFileTypes: true });
  } catch (error) {
    dir.listed = true;
    return error;
  }
  takeFiles(dir);
  dir.own = ownSizeOf(where);
  const subdirs = new Map(dir.children.filter((c) => c.kind === 'dir').map((c) => [c.name, c]));
  const kept = dir.filesKnown ? [...dir.children] : [...subdirs.values()];
  // Under hardLinks 'once', the entries with several names, by inode.
  const shared = new Map();
  for (const entry of entries) {
    const { name } = entry;
    if (patterns.some((p) => p.test(name))) continue;
    // Known from the walk already.
    if (dir.filesKnown && (entry.isFile() || (entry.isDirectory() && subdirs.has(name)))) continue;
    let stats;
    try {
      stats = fs.lstatSync(`${where}${where.endsWith(sep) ? '' : sep}${name}`, { bigint: true });
    } catch {
      continue;  // gone since
    }
    const mtime = Number(stats.mtimeMs);
    if (stats.isDirectory()) {
      const known = subdirs.get(name);
      // The walk's time, where it gave one, is the newest in and below it.
      if (known) known.mtime ??= mtime;
      else kept.push(makeNode({ name, apparent: 0n, disk: 0n, mtime, counted: false, listed: true, parent: dir }));
      continue;
    }
    // A file made since the walk is not counted, as one it listed is.
    if (dir.filesKnown && stats.isFile()) continue;
    const kind = stats.isFile() ? 'file' : stats.isSymbolicLink() ? 'link' : 'other';
    const node = makeNode({
      name, kind, apparent: stats.size, disk: stats.blocks * 512n, files: kind === 'file' ? 1 : 0, mtime, listed: true,
      parent: dir,
    });
    kept.push(node);
    if (hardLinks === 'once' && stats.nlink > 1n) {
      const key = `${stats.dev}:${stats.ino}`;
      if (!shared.has(key)) shared.set(key, []);
      shared.get(key).push(node);
    }
  }
  // What the walk did not count holds nothing of the totals to work from.
  if (shared.size > 0 && dir.counted) placeShared(dir, kept, [...shared.values()]);
  dir.children = kept;
  dir.listed = true;
  return null;
}

// The most entries with several names in one directory whose places are
// worked out (each subset of them is tried).
const mostShared = 12;

// Under hardLinks 'once' the walk counts an entry with several names once,
// at the name it met first, which may lie in another directory: its rows
// here show what the walk counted here, so that a delete takes out of the
// totals what they held. Of several names in this directory the first by
// name holds it, the others show 0. Which of them the walk counted here
// follows from the directory's total: what it holds beyond its own size,
// its subdirectories and its entries with one name is the sum of those it
// counted. Where no one choice gives that sum in every measure known (or
// there are too many to try), their sizes are not known ("?").
function placeShared(dir, kept, groups) {
  const nothing = (node) => Object.assign(node, { apparent: 0n, disk: 0n, files: 0 });
  const heads = groups.map((nodes) => {
    const [head, ...others] = [...nodes].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    others.forEach(nothing);
    return head;
  }).filter((head) => {
    // One that holds nothing shows 0 wherever the walk counted it.
    if (head.apparent !== 0n || head.disk !== 0n) return true;
    nothing(head);
    return false;
  });
  const sharedHeads = new Set(heads);
  const rest = {};
  const { own } = dir;
  for (const m of ['apparent', 'disk']) {
    if (dir[m] === null || own === null) continue;
    let left = dir[m] - own[m];
    for (const child of kept) {
      if (sharedHeads.has(child)) continue;
      if (child[m] === null) {
        left = null;
        break;
      }
      left -= child[m];
    }
    if (left !== null) rest[m] = left;
  }
  const known = Object.keys(rest);
  // The bits set in every choice that fits, and those set in any.
  let always = -1;
  let ever = 0;
  if (known.length > 0 && heads.length <= mostShared) {
    for (let mask = 0; mask < 1 << heads.length; mask += 1) {
      const sum = (m) => heads.reduce((total, h, i) => (mask & (1 << i) ? total + h[m] : total), 0n);
      if (!known.every((m) => sum(m) === rest[m])) continue;
      always &= mask;
      ever |= mask;
    }
  }
  const fits = always !== -1;
  heads.forEach((head, i) => {
    const bit = 1 << i;
    if (fits && !(ever & bit)) nothing(head);
    else if (!fits || !(always & bit)) Object.assign(head, { apparent: null, disk: null });
  });
}

// The directory `where`'s own sizes, or null when it cannot be read.
function ownSizeOf(where) {
  try {
    const stats = fs.lstatSync(where, { bigint: true });
    return { apparent: stats.size, disk: stats.blocks * 512n };
  } catch {
    return null;
  }
}

// A directory's own size may change as its entries do (tmpfs's grows and
// shrinks with them): after a delete in it, the totals above take the
// change since it was listed.
function refreshOwn(dir, where) {
  const before = dir.own;
  const now = ownSizeOf(where);
  dir.own = now;
  if (!before || !now) return;
  addToAncestors(dir, { apparent: now.apparent - before.apparent, disk: now.disk - before.disk, files: 0, directories: 0 });
}

// Whether `where`, with every link on its way resolved, is still the
// directory at `names` below the root's own resolved path `rootReal`:
// nothing on the way was swapped for a link to elsewhere.
function stillInside(where, rootReal, names, sep) {
  let real;
  try {
    real = fs.realpathSync(where);
  } catch {
    return false;
  }
  const expected = names.length === 0 ? rootReal : `${rootReal}${rootReal.endsWith(sep) ? '' : sep}${names.join(sep)}`;
  return real === expected;
}

// Removes the entry of `node` below the root at `path` (whose resolved
// path is `rootReal`), never through a link: its directory must still
// resolve to where it was scanned, a link is removed as a link, and each
// directory below is checked again right before it is listed. Returns {
// removed: true } or { removed: false, failures: [{ path, error }] } with
// what could not be removed (what could is gone).
function remove(node, { path, rootReal, sep }) {
  const names = namesOf(node);
  if (names.length === 0) return { removed: false, failures: [{ path, error: new Error('the scanned folder itself') }] };
  const where = pathOf(path, node, sep);
  const parent = names.length === 1 ? path : pathOf(path, node.parent, sep);
  const outside = (p) => ({ path: p, error: Object.assign(new Error('it no longer lies inside the scanned folder'),
    { code: 'EXDEV' }) });
  if (!stillInside(parent, rootReal, names.slice(0, -1), sep)) return { removed: false, failures: [outside(where)] };
  let stats;
  try {
    stats = fs.lstatSync(where);
  } catch (error) {
    return { removed: false, failures: [{ path: where, error }] };
  }
  if (!stats.isDirectory()) {
    if (node.kind === 'dir') {
      return { removed: false, failures: [{ path: where, error: new Error('it is no longer a directory') }] };
    }
    try {
      fs.unlinkSync(where);
      return { removed: true };
    } catch (error) {
      return { removed: false, failures: [{ path: where, error }] };
    }
  }
  if (node.kind !== 'dir') {
    return { removed: false, failures: [{ path: where, error: new Error('it is a directory now') }] };
  }
  const failures = removeTree(where, names, { rootReal, sep, outside, device: stats.dev });
  return failures.length === 0 ? { removed: true } : { removed: false, failures };
}

// Removes the directory `where` (at `names` below the root, on `device`)
// and all it holds, depth first, without following a link and without
// entering another file system mounted below it (whose files the walk may
// not have counted, and rm leaves alone only when told); goes on past what
// cannot be removed, and gives the failures.
function removeTree(where, names, { rootReal, sep, outside, device }) {
  const failures = [];
  // Each frame: a directory, its names, and whether its entries were taken.
  const stack = [{ where, names, opened: false, failed: false, up: null }];
  // A directory whose entry could not be removed cannot be removed either.
  const failed = (frame) => {
    if (frame.up) frame.up.failed = true;
  };
  while (stack.length > 0) {
    const frame = stack[stack.length - 1];
    if (!frame.opened) {
      frame.opened = true;
      if (!stillInside(frame.where, rootReal, frame.names, sep)) {
        failures.push(outside(frame.where));
        stack.pop();
        failed(frame);
        continue;
      }
      let entries;
      try {
        entries = fs.readdirSync(frame.where, { withFileTypes: true });
      } catch (error) {
        failures.push({ path: frame.where, error });
        stack.pop();
        failed(frame);
        continue;
      }
      for (const entry of entries) {
        const at = `${frame.where}${sep}${entry.name}`;
        // The kind the listing tells is the entry's own (lstat's, never a
        // link's target).
        if (entry.isDirectory()) {
          let dev;
          try {
            dev = fs.lstatSync(at).dev;
          } catch (error) {
            failures.push({ path: at, error });
            frame.failed = true;
            continue;
          }
          if (dev !== device) {
            failures.push({ path: at, error: new Error('it is another file system: left as it is') });
            frame.failed = true;
            continue;
          }
          stack.push({ where: at, names: [...frame.names, entry.name], opened: false, failed: false, up: frame });
          continue;
        }
        try {
          fs.unlinkSync(at);
        } catch (error) {
          failures.push({ path: at, error });
          frame.failed = true;
        }
      }
      continue;
    }
    stack.pop();
    if (frame.failed) {
      failed(frame);
      continue;
    }
    try {
      fs.rmdirSync(frame.where);
    } catch (error) {
      failures.push({ path: frame.where, error });
      failed(frame);
    }
  }
  return failures;
}

module.exports = {
  walkFiles, walkOptions, fromBreakdown, markUnreadable, mergeMeasure, patternOf, pathOf, takeFiles, listEntries, refreshOwn,
  stillInside, remove,
};
