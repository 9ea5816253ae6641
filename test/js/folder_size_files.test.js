'use strict';
// folderSize's `listFiles`, `mtime`, `allocated` and `largestFiles`: each
// directory's own files, each node's newest modification time and the
// walk's largest files, against an oracle made with fs.readdirSync and
// fs.lstatSync, under the options that change what is counted, whatever the
// threads; the values it refuses; and a result without them unchanged.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { inspect } = require('node:util');
const { folderSize } = require('../..');
const { addonPath, childPath, makeTempDir, removeTree, stageUnprivileged, writeTree } = require('./helpers');

const allThreads = [1, 2, 0];  // 0: no `threads`, all of the pool

// JavaScript's string order, as the result's.
const byName = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
const largestFirst = (key) => (a, b) => (a.bytes !== b.bytes ? (a.bytes > b.bytes ? -1 : 1) : byName(a[key], b[key]));

// The oracle: a node of the directory `dir` (its name `name`), `level`
// levels below the root, as folderSize gives it with `options` (its files
// listed down to `depth`, its children only above it), and the newest time
// in it. `all` collects every regular file with its path, for largestFiles.
function expectedNode(dir, name, level, options, all) {
  const { depth = 0, listFiles, mtime, allocated, size = 'apparent', exclude = [] } = options;
  const own = fs.lstatSync(dir);
  const node = { name, bytes: 0n, files: 0, directories: 1, children: [], listed: [], newest: own.mtimeMs };
  for (const entry of fs.readdirSync(dir)) {
    if (exclude.includes(entry)) continue;
    const p = path.join(dir, entry);
    const st = fs.lstatSync(p);
    node.newest = Math.max(node.newest, st.mtimeMs);
    if (st.isDirectory()) {
      const [child, newest] = expectedNode(p, entry, level + 1, options, all);
      node.bytes += child.bytes;
      node.files += child.files;
      node.directories += child.directories;
      node.newest = Math.max(node.newest, newest);
      if (level < depth) node.children.push(child);
      continue;
    }
    if (!st.isFile()) continue;
    const bytes = BigInt(size === 'allocated' ? st.blocks * 512 : st.size);
    node.bytes += bytes;
    node.files += 1;
    const file = { bytes };
    if (allocated) file.allocated = BigInt(st.blocks * 512);
    if (mtime) file.mtimeMs = st.mtimeMs;
    node.listed.push({ name: entry, ...file });
    all.push({ path: p, ...file });
  }
  node.children.sort(largestFirst('name'));
  const result = { name, bytes: node.bytes, files: node.files, directories: node.directories };
  if (level < depth || options.depth !== undefined) result.children = level < depth ? node.children : [];
  if (listFiles !== undefined && level <= depth) {
    const listed = node.listed.sort(largestFirst('name'));
    const keep = listFiles === true ? listed.length : listFiles;
    result.listedFiles = listed.slice(0, keep);
    const rest = listed.slice(keep);
    if (rest.length > 0) result.otherFiles = { bytes: rest.reduce((s, f) => s + f.bytes, 0n), files: rest.length };
  }
  if (mtime) result.mtimeMs = node.newest;
  return [result, node.newest];
}

function expected(root, options) {
  const all = [];
  const [{ name, ...rest }] = expectedNode(root, '', 0, options, all);
  if (options.depth === undefined) delete rest.children;
  const result = { ...rest, errors: [] };
  // 0, as none: no list.
  if (options.largestFiles > 0) result.largestFiles = all.sort(largestFirst('path')).slice(0, options.largestFiles);
  return result;
}

// Key order is no part of the result: compared as sorted JSON-like text.
function normal(value) {
  if (Array.isArray(value)) return value.map(normal);
  if (value !== null && typeof value === 'object') {
    return Object.fromEntries(Object.keys(value).sort().map((k) => [k, normal(value[k])]));
  }
  return value;
}

// Files of varied sizes and times (some equal, to test the order of ties),
// a hard link, links to a file and a directory, a FIFO, an empty directory,
// an excluded one, a directory of 700 files (handed out in slices when the
// walk splits) and one deeper than the depths asked for.
function makeTree(t) {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  const many = Object.fromEntries(Array.from({ length: 700 }, (_, i) => [`m${i}`, 1 + (i % 37)]));
  writeTree(dir, {
    top: 300, same1: 40, same2: 40, empty: 0,
    a: { a1: 5000, a2: 12, deep: { d1: 9000, deeper: { d2: 70 } }, none: {} },
    b: { b1: 40, many, toFile: { link: '../top' }, toDir: { link: '../a' } },
    skip: { s1: 123456 },
  });
  fs.linkSync(path.join(dir, 'a', 'a1'), path.join(dir, 'b', 'a1-link'));
  const fifo = spawnSync('mkfifo', [path.join(dir, 'a', 'fifo')]);
  assert.equal(fifo.status, 0, String(fifo.stderr));
  // Times of their own, some in the future and before 1970, with
  // nanoseconds, so the newest is not simply the last written.
  const times = [
    ['a/deep/deeper/d2', 4102444800.123456], ['a/a2', -86400.5], ['b/many/m5', 2000000000.987654],
    ['top', 1000000000], ['same1', 1000000000], ['a/deep', 3000000000.5],
  ];
  for (const [p, s] of times) fs.utimesSync(path.join(dir, p), s, s);
  const link = path.join(dir, 'b', 'toFile');
  fs.lutimesSync(link, 4200000000, 4200000000);
  return dir;
}

test('bad listFiles, mtime, allocated and largestFiles throw at once as Node\'s validators do', () => {
  const dir = makeTempDir();
  try {
    const max = 0xffffffff;
    const cases = [
      ['listFiles', '1', TypeError, 'ERR_INVALID_ARG_TYPE',
        'The "options.listFiles" property must be a boolean or a non-negative integer. Received \'1\''],
      ['listFiles', null, TypeError, 'ERR_INVALID_ARG_TYPE',
        'The "options.listFiles" property must be a boolean or a non-negative integer. Received null'],
      ['listFiles', -1, RangeError, 'ERR_OUT_OF_RANGE',
        `The value of "options.listFiles" is out of range. It must be >= 0 && <= ${max - 1}. Received -1`],
      ['listFiles', max, RangeError, 'ERR_OUT_OF_RANGE',
        `The value of "options.listFiles" is out of range. It must be >= 0 && <= ${max - 1}. Received ${max}`],
      ['listFiles', 1.5, RangeError, 'ERR_OUT_OF_RANGE',
        'The value of "options.listFiles" is out of range. It must be an integer. Received 1.5'],
      ['largestFiles', true, TypeError, 'ERR_INVALID_ARG_TYPE',
        'The "options.largestFiles" property must be a non-negative integer. Received boolean (true)'],
      ['largestFiles', 2 ** 33, RangeError, 'ERR_OUT_OF_RANGE',
        `The value of "options.largestFiles" is out of range. It must be >= 0 && <= ${max}. Received 8_589_934_592`],
      ['largestFiles', NaN, RangeError, 'ERR_OUT_OF_RANGE',
        'The value of "options.largestFiles" is out of range. It must be an integer. Received NaN'],
      ['mtime', 1, TypeError, 'ERR_INVALID_ARG_TYPE', 'The "options.mtime" property must be a boolean. Received number (1)'],
      ['allocated', 'yes', TypeError, 'ERR_INVALID_ARG_TYPE',
        'The "options.allocated" property must be a boolean. Received \'yes\''],
      ['ncduScan', 0, TypeError, 'ERR_INVALID_ARG_TYPE',
        'The "options.ncduScan" property must be a boolean. Received number (0)'],
    ];
    for (const [name, value, kind, code, message] of cases) {
      const label = `${name}: ${inspect(value)}`;
      assert.throws(() => folderSize(dir, { [name]: value }), (error) => {
        assert.ok(error instanceof kind, label);
        assert.equal(error.code, code, label);
        assert.equal(error.message, message, label);
        return true;
      }, label);
    }
  } finally {
    removeTree(dir);
  }
});

test('without the options, or with them off, the result is as before', async (t) => {
  const dir = makeTree(t);
  for (const depth of [undefined, 1]) {
    const plain = await folderSize(dir, { depth });
    for (const off of [{ listFiles: false }, { mtime: false, allocated: false }, { listFiles: undefined }]) {
      assert.deepEqual(await folderSize(dir, { depth, ...off }), plain, inspect(off));
    }
    assert.deepEqual(Object.keys(plain).sort(), depth === undefined ?
      ['bytes', 'directories', 'errors', 'files'] : ['bytes', 'children', 'directories', 'errors', 'files']);
  }
});

test('each directory\'s files, the newest times and the largest files are the lstat values', async (t) => {
  const dir = makeTree(t);
  const cases = [
    { listFiles: true },
    { listFiles: true, depth: 0 },
    { listFiles: true, depth: 1, mtime: true },
    { listFiles: 2, depth: 2, allocated: true },
    { listFiles: 0, depth: 1 },
    { listFiles: 1, depth: 4096, mtime: true, allocated: true, size: 'allocated' },
    { mtime: true },
    { mtime: true, depth: 3, exclude: ['skip'] },
    { largestFiles: 3 },
    { largestFiles: 0, depth: 1 },
    // Ties among the sizes of `many`: the order of their paths decides.
    { largestFiles: 40, mtime: true, allocated: true },
    { largestFiles: 10_000, listFiles: true, depth: 1, size: 'allocated', exclude: ['skip'] },
  ];
  for (const options of cases) {
    const want = normal(expected(dir, options));
    for (const threads of allThreads) {
      const label = `${inspect(options)}, threads ${threads || 'all'}`;
      const got = await folderSize(dir, threads === 0 ? options : { ...options, threads });
      assert.deepEqual(normal(got), want, label);
    }
  }
});

test('under hardLinks: \'once\' a file is counted once, but listed under each of its names', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { x: { f: 100 }, y: {} });
  fs.linkSync(path.join(dir, 'x', 'f'), path.join(dir, 'y', 'g'));
  for (const threads of allThreads) {
    const got = await folderSize(dir, { depth: 1, listFiles: true, largestFiles: 5, hardLinks: 'once', threads: threads || undefined });
    assert.equal(got.bytes, 100n);
    // Counted in whichever directory the walk meets first (listing order,
    // which differs between file systems), listed in both.
    const counted = got.children.map((c) => c.bytes).sort();
    assert.deepEqual(counted, [0n, 100n]);
    assert.deepEqual(got.children.map((c) => [c.name, c.listedFiles.map((f) => [f.name, f.bytes])]).sort(),
      [['x', [['f', 100n]]], ['y', [['g', 100n]]]]);
    assert.deepEqual(got.largestFiles.map((f) => f.path), [path.join(dir, 'x', 'f'), path.join(dir, 'y', 'g')]);
  }
});

test('names that are not UTF-8 are shown with U+FFFD, as the nodes\' are', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  const raw = Buffer.concat([Buffer.from(dir), Buffer.from('/caf\xe9', 'latin1')]);
  fs.writeFileSync(raw, 'abc');
  const got = await folderSize(dir, { listFiles: true, largestFiles: 1 });
  assert.deepEqual(got.listedFiles, [{ name: 'caf\ufffd', bytes: 3n }]);
  assert.deepEqual(got.largestFiles, [{ path: `${dir}/caf\ufffd`, bytes: 3n }]);
});

test('a directory that cannot be listed gives its own time, and a scan marks it', async (t) => {
  const libPath = path.resolve(__dirname, '..', '..', 'lib', 'folder_size.js');
  const { stage, staged } = stageUnprivileged(t, {
    'sizewalk.node': addonPath, 'folder_size.js': libPath, 'child.js': childPath('folder_size_details'),
  });
  const tree = path.join(stage, 'tree');
  fs.mkdirSync(tree, { mode: 0o755 });
  writeTree(tree, { f: 5, top: { shut: { hidden: 77 }, g: 3 }, shut2: { hidden: 1 } });
  // Newer than anything else, so that the directory's time shows.
  fs.utimesSync(path.join(tree, 'top', 'shut'), 4000000000, 4000000000);
  fs.utimesSync(path.join(tree, 'shut2'), 4100000000.25, 4100000000.25);
  fs.chmodSync(path.join(tree, 'top', 'shut'), 0);
  fs.chmodSync(path.join(tree, 'shut2'), 0);
  const calls = allThreads.flatMap((threads) => [
    { depth: 2, mtime: true, listFiles: true, errors: 'collect', ...(threads ? { threads } : {}) },
    { ncduScan: true, errors: 'collect', ...(threads ? { threads } : {}) },
    { ncduScan: true, entries: 'all', errors: 'collect', ...(threads ? { threads } : {}) },
  ]);
  const child = spawnSync(process.execPath, [staged['child.js'], staged['sizewalk.node'], staged['folder_size.js'], tree,
    JSON.stringify(calls)], { encoding: 'utf8', timeout: 120_000,
    ...(process.getuid() === 0 ? { uid: 65534, gid: 65534 } : {}) });
  if (child.error) return t.skip(`cannot run unprivileged: ${child.error.message}`);
  assert.equal(child.status, 0, child.stderr);
  const results = JSON.parse(child.stdout);
  // Its own entry, as a scan of every entry writes it.
  const own = (p) => {
    const st = fs.lstatSync(p);
    return { asize: st.size, dsize: st.blocks * 512, mtime: Math.floor(st.mtimeMs / 1000) };
  };
  for (let i = 0; i < results.length; i += 3) {
    const [walked, scanned, all] = [results[i], results[i + 1], results[i + 2]];
    const label = `threads ${calls[i].threads ?? 'all'}`;
    assert.deepEqual(walked.errors.map((e) => e.path).sort(),
      [path.join(tree, 'shut2'), path.join(tree, 'top', 'shut')], label);
    assert.equal(walked.mtimeMs, 4100000000250, label);
    const top = walked.children.find((c) => c.name === 'top');
    assert.equal(top.mtimeMs, 4000000000000, label);
    assert.deepEqual(top.children.map((c) => [c.name, c.mtimeMs, c.listedFiles, c.bytes]),
      [['shut', 4000000000000, [], '0']], label);
    assert.deepEqual(top.listedFiles.map((f) => f.name), ['g'], label);
    // The scan: both marked, nothing inside them, and the rest as walked.
    const scan = JSON.parse(scanned.ncduScan.toString());
    const find = (entries, name) => entries.find((e) => Array.isArray(e) && e[0].name === name);
    assert.deepEqual(find(scan, 'shut2'), [{ name: 'shut2', read_error: true }], label);
    assert.deepEqual(find(find(scan, 'top'), 'shut'), [{ name: 'shut', read_error: true }], label);
    assert.equal(scan[0].read_error, undefined, label);
    assert.equal(scanned.bytes, '8', label);
    // Under entries 'all', each with its own sizes and time all the same.
    const every = JSON.parse(all.ncduScan.toString());
    assert.deepEqual(find(every, 'shut2'), [{ name: 'shut2', ...own(path.join(tree, 'shut2')), read_error: true }], label);
    assert.deepEqual(find(find(every, 'top'), 'shut'),
      [{ name: 'shut', ...own(path.join(tree, 'top', 'shut')), read_error: true }], label);
    assert.deepEqual(every[0], { name: tree, ...own(tree), dev: fs.lstatSync(tree).dev, mtime: own(tree).mtime }, label);
  }
  return undefined;
});

test('a scan\'s Buffer keeps its bytes through collections, and each walk has its own', async (t) => {
  const dir = makeTree(t);
  const program = `
    const { folderSize } = require(${JSON.stringify(path.resolve(__dirname, '..', '..'))});
    (async () => {
      const first = (await folderSize(process.argv[1], { ncduScan: true })).ncduScan;
      const copy = Buffer.from(first);
      for (let i = 0; i < 3; i += 1) {
        await folderSize(process.argv[1], { ncduScan: true });
        global.gc();
        await new Promise((resolve) => setImmediate(resolve));
      }
      const again = (await folderSize(process.argv[1], { ncduScan: true })).ncduScan;
      // The order of a directory's files in a scan is free: the same bytes, not in the same order.
      const sorted = (b) => [...b].sort().join();
      process.stdout.write(JSON.stringify([first.equals(copy), sorted(again) === sorted(copy), again.buffer !== first.buffer,
        Buffer.isBuffer(first), first.length]));
    })();`;
  const child = spawnSync(process.execPath, ['--expose-gc', '-e', program, dir], { encoding: 'utf8' });
  assert.equal(child.status, 0, child.stderr);
  const [kept, same, own, isBuffer, length] = JSON.parse(child.stdout);
  assert.deepEqual([kept, same, own, isBuffer], [true, true, true, true]);
  assert.ok(length > 1000, String(length));
});
