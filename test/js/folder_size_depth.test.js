'use strict';
// folderSize's `depth`: the breakdown of one walk against an oracle (a
// sequential walk in listing order with fs.opendirSync and fs.lstatSync,
// test/js/children/folder_size_depth.js) under every option that changes
// what is counted, whatever the threads; and the depths it refuses.
// Permission cases run as an unprivileged user (CI runs as root), mounts in
// a private mount namespace.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { inspect } = require('node:util');
const { folderSize } = require('../..');
const {
  addonPath, childPath, makeTempDir, removeTree, writeTree, runNodeThroughShell, mountNamespaceRefusal,
  stageUnprivileged,
} = require('./helpers');

const libPath = path.resolve(__dirname, '..', '..', 'lib', 'folder_size.js');
const allThreads = [1, 2, 0];  // 0: no `threads`, all of the pool

test('bad depths throw at once as Node\'s validators do', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { a: 7 });
  const range = (received) => 'The value of "options.depth" is out of range. ' +
    `It must be >= 0 && <= 4096. Received ${received}`;
  const integer = (received) => 'The value of "options.depth" is out of range. ' +
    `It must be an integer. Received ${received}`;
  const type = (received) => `The "options.depth" property must be a non-negative integer. Received ${received}`;
  const cases = [
    ['1', TypeError, 'ERR_INVALID_ARG_TYPE', type('\'1\'')],
    [1n, TypeError, 'ERR_INVALID_ARG_TYPE', type('bigint (1)')],
    [null, TypeError, 'ERR_INVALID_ARG_TYPE', type('null')],
    [true, TypeError, 'ERR_INVALID_ARG_TYPE', type('boolean (true)')],
    [[2], TypeError, 'ERR_INVALID_ARG_TYPE', type('an array')],
    [-1, RangeError, 'ERR_OUT_OF_RANGE', range('-1')],
    [4097, RangeError, 'ERR_OUT_OF_RANGE', range('4097')],
    [2 ** 40, RangeError, 'ERR_OUT_OF_RANGE', range('1_099_511_627_776')],
    [1.5, RangeError, 'ERR_OUT_OF_RANGE', integer('1.5')],
    [NaN, RangeError, 'ERR_OUT_OF_RANGE', integer('NaN')],
    [Infinity, RangeError, 'ERR_OUT_OF_RANGE', integer('Infinity')],
    [-0.5, RangeError, 'ERR_OUT_OF_RANGE', integer('-0.5')],
  ];
  for (const [depth, kind, code, message] of cases) {
    const label = inspect(depth);
    assert.throws(() => folderSize(dir, { depth }), (error) => {
      assert.ok(error instanceof kind, label);
      assert.equal(error.code, code, label);
      assert.equal(error.message, message, label);
      return true;
    }, label);
  }
  // The edges it takes; -0 is 0. Left out, or undefined: no children.
  const leaf = { bytes: 7n, files: 1, directories: 1, errors: [] };
  for (const depth of [0, -0, 1, 4096]) {
    assert.deepEqual(await folderSize(dir, { depth }), { ...leaf, children: [] }, inspect(depth));
  }
  assert.deepEqual(await folderSize(dir, { depth: undefined }), leaf);
});

// A stage readable by everyone with the addon, the JavaScript half and the
// child program, and a tree in it: hard links across sibling directories
// and into a directory large enough to be handed out in slices, excluded
// entries, names that sort differently in UTF-8 and UTF-16 and one that is
// no UTF-8, links and a FIFO that count nothing, a chain deeper than most
// depths asked for.
function stage(t) {
  const { stage: dir, staged } = stageUnprivileged(t, {
    'sizewalk.node': addonPath, 'folder_size.js': libPath, 'folder_size_depth.js': childPath('folder_size_depth'),
  });
  const files = {
    addon: staged['sizewalk.node'], lib: staged['folder_size.js'], program: staged['folder_size_depth.js'],
  };
  const tree = path.join(dir, 'tree');
  fs.mkdirSync(tree, { mode: 0o755 });
  const many = Object.fromEntries(Array.from({ length: 700 }, (_, i) => [`m${i}`, 1 + (i % 37)]));
  writeTree(tree, {
    alpha: { f1: 3000, sub: { g: 500, deeper: { h: 70, deepest: { i: 9 } } } },
    beta: { b: 11, inner: { c: 13 } },
    gamma: { many },
    'c.skip': { big: 100000 }, 'd.skip': 50000,
    '\u{E000}': { e: 10 }, '\u{10000}': { e: 10 }, x: { e: 10 }, y: { e: 10 },
    chain: { f: 1, c: { f: 2, c: { f: 3, c: { f: 4, c: { f: 5, c: { f: 6 } } } } } },
    empty: {}, toAlpha: { link: 'alpha' }, toFile: { link: 'alpha/f1' },
  });
  // One file with names in three sibling trees, at different depths, and
  // among the listing of `many`; another with two names in `many` itself.
  const link = (from, to) => fs.linkSync(path.join(tree, from), path.join(tree, to));
  link('alpha/f1', 'beta/inner/f1b');
  link('alpha/f1', 'gamma/many/m350b');
  link('alpha/sub/g', 'beta/gb');
  link('gamma/many/m600', 'gamma/many/m601b');
  link('chain/c/c/c/c/c/f', 'beta/fromChain');
  const bad = Buffer.concat([Buffer.from(`${tree}/bad`), Buffer.from([0xff])]);
  fs.mkdirSync(bad);
  fs.writeFileSync(Buffer.concat([bad, Buffer.from('/z')]), Buffer.alloc(33));
  assert.equal(spawnSync('mkfifo', [path.join(tree, 'beta', 'fifo')]).status, 0);
  return { tree, files };
}

// Every node's children (bytes as decimal text, from the child's JSON): sorted, summing to no more than the node, and
// making its directories exactly above the depth; none at the depth.
function checkSums(node, level, depth, label) {
  if (level === depth) {
    assert.deepEqual(node.children, [], label);
    return;
  }
  let directories = 1;
  let bytes = 0n;
  let files = 0;
  node.children.forEach((child, i) => {
    assert.deepEqual(Object.keys(child), ['name', 'bytes', 'files', 'directories', 'children'], label);
    const before = node.children[i - 1];
    if (before !== undefined) {
      const [a, b] = [BigInt(before.bytes), BigInt(child.bytes)];
      assert.ok(a > b || (a === b && before.name < child.name),
        `${label}: ${before.name} before ${child.name}`);
    }
    checkSums(child, level + 1, depth, `${label}/${child.name}`);
    directories += child.directories;
    bytes += BigInt(child.bytes);
    files += child.files;
  });
  assert.equal(node.directories, directories, label);
  assert.ok(BigInt(node.bytes) >= bytes && node.files >= files, label);
}

// Each walk as the oracle, its totals those of the same call without a
// depth, and its sums exact at every node.
function checkJob(report, job) {
  assert.equal(report.length, job.length);
  for (const { options, expected, plain, walks } of report) {
    for (const { threads, outcome } of walks) {
      const label = `${JSON.stringify(options)}, threads ${threads || 'all'}`;
      assert.deepEqual(outcome, expected, label);
      if (outcome.rejected !== undefined) continue;
      const { children, ...totals } = outcome;
      assert.deepEqual(totals, plain, label);
      checkSums({ ...totals, children }, 0, options.depth, label);
    }
  }
}

// The calls, each under every thread count; exclude names are the oracle's.
const calls = (extra = []) => [
  { options: { depth: 0 } },
  { options: { depth: 1 } },
  { options: { depth: 2, hardLinks: 'once' }, exclude: ['c.skip', 'd.skip'] },
  { options: { depth: 3, hardLinks: 'once', errors: 'collect' } },
  { options: { depth: 1, errors: 'collect' }, exclude: ['gamma'] },
  { options: { depth: 4096, hardLinks: 'once', size: 'allocated', errors: 'collect' }, exclude: ['c.skip'] },
  ...extra,
].map((call) => ({ threads: allThreads, ...call }));

test('breakdowns as the oracle\'s, with an unreadable directory, whatever the threads', (t) => {
  const { tree, files } = stage(t);
  fs.mkdirSync(path.join(tree, 'beta', 'locked'));
  fs.writeFileSync(path.join(tree, 'beta', 'locked', 'hidden'), Buffer.alloc(77));
  fs.chmodSync(path.join(tree, 'beta', 'locked'), 0);
  const job = calls();
  const child = spawnSync(process.execPath, [files.program, files.addon, files.lib, tree, JSON.stringify(job)],
    { encoding: 'utf8', timeout: 120_000, ...(process.getuid() === 0 ? { uid: 65534, gid: 65534 } : {}) });
  if (child.error) return t.skip(`cannot run unprivileged: ${child.error.message}`);
  assert.equal(child.status, 0, child.stderr);
  const report = JSON.parse(child.stdout);
  checkJob(report, job);
  // The fixture shows what it is for: the locked directory was refused
  // (and is a node with itself alone), a walk without `collect` rejected,
  // the hard links moved bytes between siblings under 'once'.
  const collected = report[3].expected;
  assert.deepEqual(collected.errors.map((e) => e.path), [path.join(tree, 'beta', 'locked')]);
  const beta = collected.children.find((c) => c.name === 'beta');
  assert.deepEqual(beta.children.find((c) => c.name === 'locked'),
    { name: 'locked', bytes: '0', files: 0, directories: 1, children: [] });
  assert.ok(report[1].expected.rejected.includes('locked'));
  const names = collected.children.map((c) => c.name);
  assert.ok(names.includes('bad\uFFFD'), names.join());
  assert.ok(names.indexOf('\u{10000}') < names.indexOf('\u{E000}'), names.join());
});

test('breakdowns under oneFileSystem leave a mount point out, as the oracle does', async (t) => {
  const refusal = mountNamespaceRefusal((dir) => ['-t', 'tmpfs', 'none', dir]);
  if (refusal) return t.skip(refusal);
  const { tree, files } = stage(t);
  fs.mkdirSync(path.join(tree, 'alpha', 'mnt'));
  const script = ['mount -t tmpfs none "$TREE/alpha/mnt"', 'mkdir "$TREE/alpha/mnt/in"',
    'head -c 4321 /dev/zero > "$TREE/alpha/mnt/in/g"', 'printf abc > "$TREE/alpha/mnt/h"'].join(' && ');
  const job = [
    { options: { depth: 3, oneFileSystem: true } },
    { options: { depth: 3, oneFileSystem: false } },
    { options: { depth: 1, oneFileSystem: true, hardLinks: 'once' } },
  ].map((call) => ({ threads: allThreads, ...call }));
  const child = await runNodeThroughShell(['unshare', '--mount', '--propagation', 'private'], script,
    [files.program, files.addon, files.lib, tree, JSON.stringify(job)], { env: { TREE: tree } });
  assert.equal(child.status, 0, child.stderr);
  const report = JSON.parse(child.stdout);
  checkJob(report, job);
  const alpha = (n) => report[n].expected.children.find((c) => c.name === 'alpha');
  assert.equal(alpha(0).children.some((c) => c.name === 'mnt'), false);
  assert.equal(BigInt(alpha(1).bytes) - BigInt(alpha(0).bytes), 4321n + 3n);
});

test('breakdowns of a large tree as the oracle\'s, whatever the threads', (t) => {
  // Wide enough that the walk is handed around, with listings of a few
  // hundred files and links between them.
  const { tree, files } = stage(t);
  for (let i = 0; i < 30; i += 1) {
    const top = path.join(tree, `w${i}`);
    for (let j = 0; j < 8; j += 1) {
      const dir = path.join(top, `v${j}`, `u${j % 3}`);
      fs.mkdirSync(dir, { recursive: true });
      for (let k = 0; k < 40 + ((i * 7 + j) % 300); k += 1) {
        fs.writeFileSync(path.join(dir, `f${k}`), Buffer.alloc((i + j + k) % 200));
      }
      if (j > 0) fs.linkSync(path.join(top, `v${j - 1}`, `u${(j - 1) % 3}`, 'f1'), path.join(dir, `l${j}`));
    }
    if (i > 0) fs.linkSync(path.join(tree, `w${i - 1}`, 'v0', 'u0', 'f2'), path.join(top, 'up'));
  }
  const job = [
    { options: { depth: 2, hardLinks: 'once' } },
    { options: { depth: 3, hardLinks: 'once', size: 'allocated' } },
    { options: { depth: 2 } },
  ].map((call) => ({ threads: [1, 2, 4, os.availableParallelism(), 0], ...call }));
  const child = spawnSync(process.execPath, [files.program, files.addon, files.lib, tree, JSON.stringify(job)],
    { encoding: 'utf8', timeout: 120_000, maxBuffer: 1 << 26 });
  assert.equal(child.status, 0, child.stderr);
  checkJob(JSON.parse(child.stdout), job);
});
