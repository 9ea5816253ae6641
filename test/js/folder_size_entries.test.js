'use strict';
// folderSize's `order: 'listing'` and `listEntries`: each node's children
// and listed entries in the order their directory lists them (read with
// `ls -f`, which keeps the system's order), every entry that is no
// directory listed with what it counted, and a file with several names
// only under its first name in walk order, whatever the threads; the
// values refused. The oracle walks the tree as du does: pre-order, each
// directory's entries in listing order.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { folderSize, createInodeSet } = require('../..');
const { makeTempDir, removeTree } = require('./helpers');

const allThreads = [1, 2, 0];  // 0: no `threads`, all of the pool

// The names of `dir` in the order the system lists them.
function listed(dir) {
  const out = spawnSync('ls', ['-f', dir], { encoding: 'utf8' });
  assert.equal(out.status, 0, out.stderr);
  return out.stdout.split('\n').filter((n) => n !== '' && n !== '.' && n !== '..');
}

// A tree with files, links, a FIFO and hard links inside one directory,
// across directories and to a link, and a directory of more names than one
// task reads alone, so that its files go out to other tasks.
function makeTree() {
  const dir = makeTempDir('sizewalk-entries-');
  const write = (name, length) => fs.writeFileSync(path.join(dir, name), Buffer.alloc(length, 0x61));
  for (const d of ['a/sub', 'b', 'wide', 'c/d/e']) fs.mkdirSync(path.join(dir, d), { recursive: true });
  write('a/f1', 5000);
  write('a/sub/f3', 7);
  write('b/big', 70000);
  write('top', 3);
  for (let i = 0; i < 600; i += 1) write(`wide/w${i}`, i % 7 === 0 ? 4097 : i);
  write('c/d/e/deep', 12);
  const link = (from, to) => fs.linkSync(path.join(dir, from), path.join(dir, to));
  link('a/f1', 'a/sub/hl');
  link('a/f1', 'b/hl2');
  link('a/f1', 'wide/hl3');
  link('a/sub/f3', 'a/f3-again');
  link('wide/w10', 'c/d/e/w10');
  link('c/d/e/deep', 'wide/deep');
  fs.symlinkSync('a', path.join(dir, 'link-to-a'));
  fs.symlinkSync('../top', path.join(dir, 'b/flink'));
  link('b/flink', 'a/flink-again');
  spawnSync('mkfifo', [path.join(dir, 'b/fifo')]);
  return dir;
}

// The node folderSize should give for `dir` under `options`, walked as du
// walks: `seen` holds every file met with several names, so that only the
// first name counts under hardLinks 'once'. Children and listed entries in
// listing order, each with its index among both.
function expected(dir, name, level, options, seen) {
  const { depth, size = 'apparent', entries = 'files', hardLinks = 'each' } = options;
  const sizeOf = (st) => (size === 'count' ? 1n : BigInt(size === 'allocated' ? st.blocks * 512 : st.size));
  const own = fs.lstatSync(dir);
  const node = { name, bytes: entries === 'all' ? sizeOf(own) : 0n, files: 0, directories: 1, children: [],
    listedFiles: [] };
  let index = 0;
  for (const entry of listed(dir)) {
    const p = path.join(dir, entry);
    const st = fs.lstatSync(p);
    if (st.isDirectory()) {
      const child = expected(p, entry, level + 1, options, seen);
      node.bytes += child.bytes;
      node.files += child.files;
      node.directories += child.directories;
      if (level < depth) node.children.push({ ...child, index: index++ });
      continue;
    }
    // What counts nothing (a link under entries 'files') is listed by
    // every name.
    const counts = st.isFile() || entries === 'all';
    if (hardLinks === 'once' && st.nlink > 1 && counts) {
      const key = `${st.dev}:${st.ino}`;
      if (seen.has(key)) continue;
      seen.add(key);
    }
    const bytes = counts ? sizeOf(st) : 0n;
    node.bytes += bytes;
    if (st.isFile()) node.files += 1;
    if (level <= depth) node.listedFiles.push({ name: entry, bytes, index: index++ });
  }
  if (level >= depth) node.children = [];
  return node;
}

// A node of the result in the oracle's shape.
function shapeOf(node, name = '') {
  return {
    name, bytes: node.bytes, files: node.files, directories: node.directories,
    children: node.children.map((c) => ({ ...shapeOf(c, c.name), index: c.index })),
    listedFiles: node.listedFiles.map(({ name: n, bytes, index }) => ({ name: n, bytes, index })),
  };
}

test('listEntries lists every entry that is no directory, each name where it counts, in listing order', async (t) => {
  const dir = makeTree();
  t.after(() => removeTree(dir));
  const table = [
    { depth: 4, entries: 'all', size: 'allocated', hardLinks: 'once' },
    { depth: 4, entries: 'all', hardLinks: 'each' },
    // A link's length is that of its target's name: which directory counts
    // the link with two names shows in the bytes.
    { depth: 4, entries: 'all', hardLinks: 'once' },
    { depth: 1, entries: 'all', size: 'allocated', hardLinks: 'once' },
    { depth: 0, entries: 'all', hardLinks: 'once' },
    { depth: 2, entries: 'files', hardLinks: 'once' },
    { depth: 3, entries: 'all', size: 'count', hardLinks: 'once' },
  ];
  for (const options of table) {
    const want = expected(dir, '', 0, options, new Set());
    for (const threads of allThreads) {
      const got = await folderSize(dir, { ...options, listEntries: true, order: 'listing',
        threads: threads || undefined });
      assert.deepEqual(shapeOf(got), want, JSON.stringify({ options, threads }));
    }
  }
});

test('without a depth, the folder\'s own entries are listed, a file with several names by its first', async (t) => {
  const dir = makeTree();
  t.after(() => removeTree(dir));
  // Walked alone, each name in wide of a file with several is its first.
  for (const threads of allThreads) {
    const got = await folderSize(path.join(dir, 'wide'), { listEntries: true, order: 'listing', entries: 'all',
      hardLinks: 'once', threads: threads || undefined });
    const names = got.listedFiles.map((f) => f.name);
    assert.deepEqual(names, listed(path.join(dir, 'wide')));
    assert.deepEqual(got.listedFiles.map((f) => f.index), names.map((_, i) => i));
  }
});

test('order: \'listing\' alone puts children in listing order, the numbers unchanged', async (t) => {
  const dir = makeTree();
  t.after(() => removeTree(dir));
  for (const threads of allThreads) {
    const bySize = await folderSize(dir, { depth: 3, threads: threads || undefined });
    const got = await folderSize(dir, { depth: 3, order: 'listing', threads: threads || undefined });
    const check = (node, where, sized) => {
      const names = listed(where).filter((n) => fs.lstatSync(path.join(where, n)).isDirectory());
      assert.deepEqual(node.children.map((c) => c.name), names, where);
      // Only directories are numbered: their places follow one another.
      assert.deepEqual(node.children.map((c) => c.index), names.map((_, i) => i));
      assert.equal(node.bytes, sized.bytes);
      for (const child of node.children) {
        check(child, path.join(where, child.name), sized.children.find((c) => c.name === child.name));
      }
    };
    check(got, dir, bySize);
    assert.equal(bySize.children[0].index, undefined);
  }
});

test('a walk given an inode set lists nothing another walk of the set counted', async (t) => {
  const dir = makeTree();
  t.after(() => removeTree(dir));
  const inodes = createInodeSet();
  const options = { depth: 1, listEntries: true, order: 'listing', entries: 'all', hardLinks: 'once', inodes };
  const first = await folderSize(path.join(dir, 'a'), options);
  assert.ok(first.listedFiles.some((f) => f.name === 'f1'));
  const second = await folderSize(path.join(dir, 'b'), options);
  // b/hl2 and b/flink have names in a, counted there.
  assert.deepEqual(second.listedFiles.map((f) => f.name).sort(), ['big', 'fifo']);
});

test('bad order and listEntries throw at once, as Node\'s validators do', () => {
  const dir = __dirname;
  assert.throws(() => folderSize(dir, { order: 'name' }), { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE',
    message: 'The "options.order" property must be \'size\' or \'listing\'. Received \'name\'' });
  assert.throws(() => folderSize(dir, { order: 1 }), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  assert.throws(() => folderSize(dir, { listEntries: 'yes' }), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE',
    message: 'The "options.listEntries" property must be a boolean. Received \'yes\'' });
  assert.throws(() => folderSize(dir, { listEntries: true, listFiles: 3 }), { name: 'TypeError',
    code: 'ERR_INCOMPATIBLE_OPTION_PAIR',
    message: 'Option "listFiles" cannot be used in combination with option "listEntries"' });
});
