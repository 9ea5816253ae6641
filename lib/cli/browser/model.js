'use strict';
// The browser's tree, as plain data: one node per directory, file, link or
// other entry, each with its sizes in both measures, its counts and its
// modification time. Nothing here touches the file system: source.js fills
// the tree from a walk and a directory's listing, and the view reads it.
//
// A node: { name, kind ('dir' | 'file' | 'link' | 'other'), apparent, disk
// (BigInt, or null while that measure is not known), files, directories
// (regular files and directories in it and below, a directory counting
// itself), mtime (ms since the epoch, or null), children (an array; a
// directory's subdirectories from the walk, and its other entries once
// listed), listed (whether its own entries were read), filesKnown (whether
// the walk gave its files), pending (the files the walk gave, until the
// directory is first shown), counted (false for a
// directory the walk left out: excluded, on another file system, or made
// since), unreadable (the walk could not list it), own (a listed
// directory's own { apparent, disk } when listed, or null), parent }.

const measures = ['apparent', 'disk'];

function makeNode(fields) {
  return {
    name: '', kind: 'dir', apparent: null, disk: null, files: 0, directories: 0, mtime: null, children: [],
    listed: false, filesKnown: false, pending: null, counted: true, unreadable: false, own: null, parent: null,
    ...fields,
  };
}

// The names from the root's child down to `node`.
function namesOf(node) {
  const names = [];
  for (let at = node; at.parent !== null; at = at.parent) names.push(at.name);
  return names.reverse();
}

// The entries below a directory, itself not among them.
function itemsOf(node) {
  // One the walk did not count counts nothing, itself neither.
  return node.kind === 'dir' ? Math.max(node.files + node.directories - 1, 0) : 0;
}

// Adds `delta` ({ apparent, disk, files, directories }, each a change, a
// measure null when not known) to `node` and every directory above it. A
// measure that is not known on a node stays unknown, and one whose change
// is not known becomes so.
function addToAncestors(node, delta) {
  for (let at = node; at !== null; at = at.parent) {
    for (const m of measures) at[m] = at[m] === null || delta[m] === null ? null : at[m] + delta[m];
    at.files += delta.files;
    at.directories += delta.directories;
  }
}

// Takes `node` out of its parent's children and its sizes and counts out of
// every total above it.
function detach(node) {
  const parent = node.parent;
  if (parent === null) return;
  const at = parent.children.indexOf(node);
  if (at !== -1) parent.children.splice(at, 1);
  const minus = (value) => (value === null ? null : -value);
  addToAncestors(parent, {
    apparent: minus(node.apparent), disk: minus(node.disk), files: -node.files, directories: -node.directories,
  });
  node.parent = null;
}

// Puts `fresh` (a rescanned directory) in the place of `old`, and the
// difference between them into every total above.
function replace(old, fresh) {
  const parent = old.parent;
  fresh.name = old.name;
  fresh.mtime = fresh.mtime ?? old.mtime;
  if (parent === null) return fresh;
  const at = parent.children.indexOf(old);
  parent.children[at] = fresh;
  fresh.parent = parent;
  const diff = (m) => (fresh[m] === null || old[m] === null ? null : fresh[m] - old[m]);
  // A measure the fresh walk did not give is unknown above it now.
  addToAncestors(parent, {
    apparent: diff('apparent'), disk: diff('disk'), files: fresh.files - old.files,
    directories: fresh.directories - old.directories,
  });
  old.parent = null;
  return fresh;
}

const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

// A comparison for `sort` ('size', 'name', 'count', 'time') in `measure`:
// the natural order is largest, most or newest first, names A to Z; ties
// by name. `reverse` turns the whole order round.
function comparator(sort, measure, reverse) {
  const big = (x, y) => (x > y ? -1 : x < y ? 1 : 0);
  const keyed = {
    size: (a, b) => big(a[measure] ?? -1n, b[measure] ?? -1n),
    name: () => 0,
    count: (a, b) => big(itemsOf(a), itemsOf(b)),
    time: (a, b) => big(a.mtime ?? -Infinity, b.mtime ?? -Infinity),
  }[sort];
  const order = (a, b) => keyed(a, b) || byName(a, b);
  return reverse ? (a, b) => order(b, a) : order;
}

// A directory's entries to show, in order; a hidden one (its name begins
// with a dot) only when `hidden`.
function entriesOf(dir, { sort, measure, reverse, hidden }) {
  const shown = hidden ? [...dir.children] : dir.children.filter((c) => !c.name.startsWith('.'));
  return shown.sort(comparator(sort, measure, reverse));
}

module.exports = { measures, makeNode, namesOf, itemsOf, addToAncestors, detach, replace, comparator, entriesOf };
