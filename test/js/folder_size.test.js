'use strict';
// folderSize: its options, its counting choices against du and find, its
// agreement with getFolderSize, the order of its failures, cancellation and
// progress. Permission cases run as an unprivileged user (CI runs as root),
// mounts in a private mount namespace.
const test = require('node:test');
const assert = require('node:assert/strict');
const async_hooks = require('node:async_hooks');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { getEventListeners } = require('node:events');
const { inspect } = require('node:util');
const { setTimeout: sleep } = require('node:timers/promises');
const { createInodeSet, folderSize, getFolderSize } = require('../..');
const { makeFolderSize } = require('../../lib/folder_size');
const {
  addonPath, testAddonPath, readdirFailure, nodeForm, childPath, makeTempDir, removeTree, writeTree, prng, runAsync, runChildAsync,
  runNodeThroughShell, mountNamespaceRefusal, stageUnprivileged,
} = require('./helpers');
const { linksTree, notDirectoriesTree } = require('./canned_trees');

const libPath = path.resolve(__dirname, '..', '..', 'lib', 'folder_size.js');

// Standard output of a command that must succeed.
function output(file, args) {
  const result = spawnSync(file, args, { encoding: 'utf8', maxBuffer: 1 << 28 });
  assert.equal(result.status, 0, `${file} ${args.join(' ')}: ${result.stderr}`);
  return result.stdout;
}
const lines = (text) => text.split('\n').filter(Boolean);
const sum = (values) => values.reduce((s, v) => s + BigInt(v), 0n);
const duTotal = (text) => BigInt(text.split('\t')[0]);

// A tree of 80,000 files (sparse, of 0 to 4,095 bytes) in 221 directories,
// made once for the tests that need a walk to outlast a few turns of the
// event loop.
let bigTree = null;
function big() {
  if (bigTree !== null) return bigTree;
  const root = makeTempDir('sizewalk-js-big-');
  let bytes = 0n;
  for (let i = 0; i < 20; i += 1) {
    for (let j = 0; j < 10; j += 1) {
      const dir = path.join(root, `d${i}`, `e${j}`);
      fs.mkdirSync(dir, { recursive: true });
      for (let k = 0; k < 400; k += 1) {
        const fd = fs.openSync(path.join(dir, `f${k}`), 'w');
        const length = (i * 4000 + j * 400 + k) % 4096;
        if (length > 0) fs.ftruncateSync(fd, length);
        fs.closeSync(fd);
        bytes += BigInt(length);
      }
    }
  }
  bigTree = { root, bytes, files: 80_000, directories: 221 };
  return bigTree;
}
test.after(() => { if (bigTree !== null) removeTree(bigTree.root); });

test('bad options throw at once as Node\'s validators do, and start nothing', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { a: 7 });
  const TYPE = 'ERR_INVALID_ARG_TYPE';
  const VALUE = 'ERR_INVALID_ARG_VALUE';
  const RANGE = 'ERR_OUT_OF_RANGE';
  const threadRange = (received) => 'The value of "options.threads" is out of range. ' +
    `It must be >= 1. Received ${received}`;
  const notInteger = (received) => 'The value of "options.threads" is out of range. ' +
    `It must be an integer. Received ${received}`;
  // [options, code, message when it is checked]; a RangeError for RANGE,
  // a TypeError otherwise.
  const cases = [
    [null, TYPE, 'The "options" argument must be an object. Received null'],
    [42, TYPE, 'The "options" argument must be an object. Received number (42)'],
    ['once', TYPE],
    [[], TYPE, 'The "options" argument must be an object. Received an array'],
    [() => {}, TYPE],
    [{ signal: {} }, TYPE, 'The "options.signal" property must be an AbortSignal. Received an object'],
    [{ signal: null }, TYPE],
    [{ signal: new AbortController() }, TYPE],
    [{ hardLinks: 'twice' }, VALUE, 'The "options.hardLinks" property must be \'each\' or \'once\'. Received \'twice\''],
    [{ hardLinks: true }, TYPE],
    [{ size: 'disk' }, VALUE,
      'The "options.size" property must be \'apparent\' or \'allocated\' or \'count\'. Received \'disk\''],
    [{ size: null }, TYPE],
    [{ errors: 'ignore' }, VALUE],
    [{ errors: 1 }, TYPE],
    [{ oneFileSystem: 1 }, TYPE, 'The "options.oneFileSystem" property must be a boolean. Received number (1)'],
    [{ oneFileSystem: 'true' }, TYPE],
    [{ onProgress: {} }, TYPE, 'The "options.onProgress" property must be a function. Received an object'],
    [{ threads: '2' }, TYPE, 'The "options.threads" property must be a positive integer. Received \'2\''],
    [{ threads: 2n }, TYPE],
    [{ threads: 0 }, RANGE, threadRange('0')],
    [{ threads: -1 }, RANGE, threadRange('-1')],
    [{ threads: -(2 ** 40) }, RANGE, threadRange('-1_099_511_627_776')],
    [{ threads: -(2 ** 53) }, RANGE, threadRange('-9_007_199_254_740_992')],
    [{ threads: -Number.MAX_VALUE }, RANGE],
    [{ threads: 1.5 }, RANGE, notInteger('1.5')],
    [{ threads: NaN }, RANGE, notInteger('NaN')],
    [{ threads: Infinity }, RANGE, notInteger('Infinity')],
    [{ threads: -Infinity }, RANGE, notInteger('-Infinity')],
    [{ exclude: '*.log' }, TYPE, 'The "options.exclude" property must be an array of strings. Received \'*.log\''],
    [{ exclude: [1] }, TYPE, 'The "options.exclude[0]" element must be a string. Received number (1)'],
    [{ exclude: ['ok', ''] }, VALUE, 'The "options.exclude[1]" element must not be empty'],
    // A hole is no pattern (it read as an empty one).
    // eslint-disable-next-line no-sparse-arrays
    [{ exclude: ['ok', , 'b'] }, TYPE, 'The "options.exclude[1]" element must be a string. Received undefined'],
    [{ exclude: new Array(1) }, TYPE, 'The "options.exclude[0]" element must be a string. Received undefined'],
    [{ exclude: ['a/b'] }, VALUE,
      'The "options.exclude[0]" element must not contain a path separator (it matches one entry name). Received \'a/b\''],
    [{ exclude: ['a\0b'] }, VALUE, 'The "options.exclude[0]" element must not contain a NUL character'],
    // Checked before the path, which would only reject.
    [{ threads: 0, signal: AbortSignal.abort() }, RANGE],
  ];
  // Promises and walks begun while a bad call runs.
  const begun = [];
  const hook = async_hooks.createHook({
    init(id, type) { if (type === 'PROMISE' || type === 'napi_resolve_deferred') begun.push(type); },
  });
  for (const [options, code, message] of cases) {
    const label = inspect(options);
    let thrown = null;
    hook.enable();
    try {
      folderSize(dir, options);
    } catch (error) {
      thrown = error;
    } finally {
      hook.disable();
    }
    assert.ok(thrown instanceof (code === RANGE ? RangeError : TypeError), label);
    assert.equal(thrown.code, code, label);
    if (message !== undefined) assert.equal(thrown.message, message, label);
    assert.deepEqual(begun, [], label);
  }

  // A path that is no string throws as getFolderSize does.
  for (const bad of [42, undefined, { path: dir }]) {
    let expected = null;
    try { getFolderSize(bad); } catch (error) { expected = error; }
    assert.throws(() => folderSize(bad), (error) => {
      assert.equal(error.code, 'StringExpected');
      assert.equal(error.message, expected.message);
      return true;
    });
  }

  // The edges of what is accepted; keys it does not know are ignored.
  const accepted = [
    undefined, {}, { threads: 1 }, { threads: 2 ** 32 + 1 }, { threads: 2 ** 40 },
    { threads: Number.MAX_SAFE_INTEGER }, { threads: 2 ** 53 }, { threads: 2 ** 64 }, { threads: Number.MAX_VALUE },
    { hardlinks: 'once', threads: undefined, [Symbol('x')]: 1 },
    { exclude: [] }, { oneFileSystem: false }, { onProgress: () => {} },
    { hardLinks: undefined, size: undefined, errors: 'fail', signal: new AbortController().signal },
  ];
  for (const options of accepted) {
    const totals = await folderSize(dir, options);
    assert.deepEqual(totals, { bytes: 7n, files: 1, directories: 1, errors: [] }, inspect(options));
  }
});

// What du adds to the regular files (directories, links, FIFOs) is taken
// off with what find says those entries hold.
test('counting choices agree with du and find', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  linksTree(dir);
  fs.writeFileSync(path.join(dir, 'dense'), Buffer.alloc(20000, 7));
  // A file of a mebibyte with no block, and one with a hole before its data.
  fs.writeFileSync(path.join(dir, 'sparse'), '');
  fs.truncateSync(path.join(dir, 'sparse'), 1 << 20);
  const holed = fs.openSync(path.join(dir, 'holed'), 'w');
  fs.writeSync(holed, Buffer.alloc(3000, 1), 0, 3000, 200_000);
  fs.closeSync(holed);
  // Three names for one file, two for another.
  fs.linkSync(path.join(dir, 'dense'), path.join(dir, 'sub', 'dense2'));
  fs.linkSync(path.join(dir, 'dense'), path.join(dir, 'sub', 'deeper', 'dense3'));
  fs.linkSync(path.join(dir, 'sub', 'c'), path.join(dir, 'c2'));
  assert.equal(spawnSync('mkfifo', [path.join(dir, 'sub', 'fifo')]).status, 0);
  // A directory whose listing several threads read in parts (where the file
  // system allows it): more names of 'dense', dense files, sparse ones.
  const many = path.join(dir, 'many');
  fs.mkdirSync(many);
  for (let i = 0; i < 12_000; i += 1) {
    const p = path.join(many, `m${i}`);
    if (i % 1000 === 0) {
      fs.linkSync(path.join(dir, 'dense'), p);
    } else if (i % 500 === 0) {
      fs.writeFileSync(p, Buffer.alloc(5000, 3));
    } else {
      fs.closeSync(fs.openSync(p, 'w'));
      fs.truncateSync(p, i % 3000);
    }
  }

  const others = (format) => sum(lines(output('find', [dir, '!', '-type', 'f', '-printf', `${format}\n`])));
  const regular = lines(output('find', [dir, '-type', 'f', '-printf', '%D:%i\n']));
  const directories = lines(output('find', [dir, '-type', 'd'])).length;
  const cases = [
    [{}, ['-sbl'], others('%s'), regular.length],
    [{ hardLinks: 'once' }, ['-sb'], others('%s'), new Set(regular).size],
    [{ size: 'allocated' }, ['-s', '-B1', '-l'], 512n * others('%b'), regular.length],
    [{ size: 'allocated', hardLinks: 'once' }, ['-s', '-B1'], 512n * others('%b'), new Set(regular).size],
    [{ size: 'apparent', hardLinks: 'each', threads: 1 }, ['-sbl'], others('%s'), regular.length],
    // Every entry's own size: du's totals as they are.
    [{ entries: 'all' }, ['-sbl'], 0n, regular.length],
    [{ entries: 'all', hardLinks: 'once' }, ['-sb'], 0n, new Set(regular).size],
    [{ entries: 'all', size: 'allocated' }, ['-s', '-B1', '-l'], 0n, regular.length],
    [{ entries: 'all', size: 'allocated', hardLinks: 'once' }, ['-s', '-B1'], 0n, new Set(regular).size],
    [{ entries: 'all', size: 'allocated', hardLinks: 'once', threads: 1 }, ['-s', '-B1'], 0n, new Set(regular).size],
    [{ entries: 'files' }, ['-sbl'], others('%s'), regular.length],
    // Every entry counted once, or each name: du --inodes.
    [{ entries: 'all', size: 'count', hardLinks: 'once' }, ['-s', '--inodes'], 0n, new Set(regular).size],
    [{ entries: 'all', size: 'count', threads: 2 }, ['-s', '--inodes', '-l'], 0n, regular.length],
  ];
  const seen = new Set();
  for (const [options, duArgs, notRegular, files] of cases) {
    const label = JSON.stringify(options);
    const bytes = duTotal(output('du', [...duArgs, dir])) - notRegular;
    assert.deepEqual(await folderSize(dir, options), { bytes, files, directories, errors: [] }, label);
    seen.add(bytes);
  }
  // Otherwise the fixture tells the choices apart no more.
  assert.equal(seen.size, 10);
});

// Paths as du takes several: what each counts, each object once between
// them, in the first that holds it (a directory named before its holder
// left out of the holder, one inside a holder named before it not counted
// again), with and without a breakdown, and of the breakdown every line.
test('walks given one inode set count each object once between them, as du over several paths', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { a: { f: 5000, x: { g: 3000, y: { h: 100 } } }, b: { i: 7000 }, c: { to: { link: '../a' } } });
  fs.linkSync(path.join(dir, 'a', 'x', 'g'), path.join(dir, 'b', 'g2'));
  fs.linkSync(path.join(dir, 'a', 'f'), path.join(dir, 'a', 'x', 'y', 'f2'));
  fs.linkSync(path.join(dir, 'b', 'i'), path.join(dir, 'i-outside'));
  const at = (...names) => names.map((name) => path.join(dir, name));
  const pathSets = [['a', 'b'], ['b', 'a'], ['a', 'a/x'], ['a/x', 'a'], ['a/x/y', 'b', 'a', 'c'], ['a', 'a'],
    ['i-outside', 'b'], ['b', 'i-outside', 'a/x/g']];
  const bySize = (text) => lines(text).sort();
  for (const names of pathSets) {
    for (const [size, duSize] of [['allocated', '-B1'], ['apparent', '-b']]) {
      const inodes = createInodeSet();
      const deep = createInodeSet();
      const ours = [];
      const breakdown = [];
      for (const where of at(...names)) {
        const stats = fs.lstatSync(where, { bigint: true });
        // A path counted before shows nothing; a file is added by hand, as
        // the command adds a file named as a path.
        if (inodes.has(stats.dev, stats.ino)) {
          assert.equal(deep.has(stats.dev, stats.ino), true);
          continue;
        }
        if (!stats.isDirectory()) {
          assert.equal(inodes.add(stats.dev, stats.ino), true);
          assert.equal(deep.add(stats.dev, stats.ino), true);
          assert.equal(inodes.add(stats.dev, stats.ino), false);
          const bytes = size === 'allocated' ? stats.blocks * 512n : stats.size;
          ours.push(`${bytes}\t${where}`);
          breakdown.push(`${bytes}\t${where}`);
          continue;
        }
        const options = { entries: 'all', size, inodes, threads: 4 };
        const totals = await folderSize(where, options);
        ours.push(`${totals.bytes}\t${where}`);
        const withDepth = await folderSize(where, { ...options, inodes: deep, depth: 99 });
        assert.equal(withDepth.bytes, totals.bytes, where);
        const flatten = (node, p) => {
          breakdown.push(`${node.bytes}\t${p}`);
          for (const child of node.children) flatten(child, path.join(p, child.name));
        };
        flatten(withDepth, where);
      }
      const label = `${names.join(' ')} ${size}`;
      assert.deepEqual(ours, lines(output('du', ['-s', duSize, ...at(...names)])), label);
      assert.deepEqual(breakdown.sort(), bySize(output('du', [duSize, ...at(...names)])), label);
      assert.equal(inodes.size, deep.size, label);
    }
  }
});

test('createInodeSet: a set of objects by device and inode; folderSize takes only its own', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { a: { f: 10 } });
  const set = createInodeSet();
  assert.equal(set.size, 0);
  assert.equal(set.has(1n, 2n), false);
  assert.equal(set.add(1n, 2n), true);
  assert.equal(set.add(1n, 2n), false);
  assert.equal(set.has(1n, 2n), true);
  assert.equal(set.has(2n, 1n), false);
  assert.equal(set.add(2n ** 64n - 1n, 0n), true);
  assert.equal(set.size, 2);
  assert.throws(() => set.add(1, 2n), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  assert.throws(() => set.has(1n, -1n), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' });
  assert.throws(() => set.add(2n ** 64n, 1n), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' });
  // A walk records what it meets: the folder, its directory, its file.
  const totals = await folderSize(dir, { inodes: set, entries: 'all' });
  assert.equal(set.size, 5);
  const root = fs.statSync(dir, { bigint: true });
  assert.equal(set.has(root.dev, root.ino), true);
  // Met again, all of it was counted before: nothing, and no directory.
  assert.deepEqual(await folderSize(dir, { inodes: set, entries: 'all' }),
    { bytes: 0n, files: 0, directories: 0, errors: [] });
  assert.ok(totals.bytes > 10n);
  for (const fake of [{}, { add() {}, has() {}, size: 0 }, Object.freeze({ ...set }), 'set']) {
    assert.throws(() => folderSize(dir, { inodes: fake }), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE',
      message: /^The "options\.inodes" property must be an InodeSet made by createInodeSet\(\)\. Received / });
  }
  assert.throws(() => folderSize(dir, { entries: 'every' }), { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE',
    message: "The \"options.entries\" property must be 'files' or 'all'. Received 'every'" });
  assert.throws(() => folderSize(dir, { entries: true }), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
});

test('exclude patterns agree with find -name ... -prune', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, {
    a: 1, b: 2, 'x.log': 4, '.hidden.log': 8, data: 16, dbta: 32, dzta: 64, '[ab]': 128,
    sub: { c: 256, 'keep.txt': 512, sub: { z: 1024 }, 'y.log': 2048 },
    node_modules: { pkg: { 'index.js': 4096 }, 'n.log': 8192 },
    s: { t: 16384 }, link: { link: 'sub' },
  });
  const cases = [
    ['*.log'],
    ['sub'],
    ['node_modules', '*.txt'],
    ['?'],
    ['[ab]'],
    ['[!s]*'],
    ['[^s]*'],
    ['d[a-c]ta'],
    ['*'],
    ['.*'],
    ['*[.]*'],
    ['nomatch'],
    // The folder's own name is never matched.
    [path.basename(dir)],
  ];
  const findArgs = (patterns, type) => [dir, '-mindepth', '1', '(',
    ...patterns.flatMap((p, i) => (i === 0 ? ['-name', p] : ['-o', '-name', p])), ')', '-prune', '-o',
    '-type', type, '-printf', type === 'f' ? '%s\n' : 'd\n'];
  const totals = new Set();
  for (const patterns of cases) {
    const files = lines(output('find', findArgs(patterns, 'f')));
    const expected = {
      bytes: sum(files), files: files.length,
      directories: 1 + lines(output('find', findArgs(patterns, 'd'))).length, errors: [],
    };
    assert.deepEqual(await folderSize(dir, { exclude: patterns }), expected, JSON.stringify(patterns));
    assert.deepEqual(await folderSize(dir, { exclude: patterns, threads: 4 }), expected, JSON.stringify(patterns));
    totals.add(expected.bytes);
  }
  assert.ok(totals.size >= 10, 'the patterns no longer select different entries');
});

test('excludePaths agree with du --exclude: the whole path or its part after any separator', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { a: { b: { c: 100, d: 200 }, e: 300, bc: 400 }, f: { b: { c: 500 } }, g: 600 });
  const patterns = [['b/c'], ['a/b'], ['*/c'], ['a/*'], ['b'], [`${path.basename(dir)}/a`], ['?/b/c'], ['*c'],
    ['[af]/b'], ['a/b', 'g'], ['nothing/here']];
  const seen = new Set();
  for (const excludePaths of patterns) {
    const expected = duTotal(output('du', ['-sb', ...excludePaths.map((p) => `--exclude=${p}`), dir]));
    for (const threads of [1, 4]) {
      const { bytes } = await folderSize(dir, { entries: 'all', hardLinks: 'once', excludePaths,
        threads });
      assert.equal(bytes, expected, `${excludePaths} threads ${threads}`);
    }
    seen.add(expected);
  }
  assert.ok(seen.size >= 8, 'the patterns no longer select different entries');
  // The root itself matched: nothing counted, as du shows nothing for it.
  assert.deepEqual(await folderSize(dir, { excludePaths: [path.basename(dir)] }),
    { bytes: 0n, files: 0, directories: 0, errors: [] });
  assert.throws(() => folderSize(dir, { excludePaths: 'a/b' }), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  assert.throws(() => folderSize(dir, { excludePaths: [''] }), { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE',
    message: 'The "options.excludePaths[0]" element must not be empty' });
  assert.throws(() => folderSize(dir, { excludePaths: [3] }), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE',
    message: 'The "options.excludePaths[0]" element must be a string. Received number (3)' });
});

test('oneFileSystem agrees with du -x and find -xdev', async (t) => {
  const refusal = mountNamespaceRefusal((dir) => ['-t', 'tmpfs', 'none', dir]);
  if (refusal) return t.skip(refusal);
  const tree = makeTempDir();
  t.after(() => removeTree(tree));
  writeTree(tree, { a: 10, m: { under: 1000 }, s: { f: 20, deep: { m2: {}, g: 40 } }, b: {} });
  // m and s/deep/m2 become tmpfs mounts (hiding what m held); b shows s
  // again, from the same file system.
  const script = [
    'mount -t tmpfs none "$TREE/m"', 'mkdir "$TREE/m/x"', 'head -c 777 /dev/zero > "$TREE/m/x/g"',
    'printf abc > "$TREE/m/h"', 'mount -t tmpfs none "$TREE/s/deep/m2"', 'printf 12345 > "$TREE/s/deep/m2/k"',
    'mount --bind "$TREE/s" "$TREE/b"',
  ].join(' && ');
  const listing = '%D %y %s\n';
  const job = {
    commands: [
      ['du', '-sbl', tree], ['find', tree, '-printf', listing],
      ['du', '-sblx', tree], ['find', tree, '-xdev', '-printf', listing],
    ],
    calls: [[tree, {}], [tree, { oneFileSystem: false }], [tree, { oneFileSystem: true }],
      [tree, { oneFileSystem: true, threads: 3 }]],
  };
  const child = await runNodeThroughShell(['unshare', '--mount', '--propagation', 'private'], script,
    [childPath('folder_size_commands'), JSON.stringify(job)], { env: { TREE: tree } });
  assert.equal(child.status, 0, child.stderr);
  const { outputs, totals } = JSON.parse(child.stdout);
  // From du's total and find's listing (the root first).
  const expected = (du, found, sameDevice) => {
    const entries = lines(found).map((l) => l.split(' '));
    const kept = entries.filter(([device]) => !sameDevice || device === entries[0][0]);
    return {
      bytes: String(duTotal(du) - sum(kept.filter(([, type]) => type !== 'f').map(([, , size]) => size))),
      files: kept.filter(([, type]) => type === 'f').length,
      directories: kept.filter(([, type]) => type === 'd').length,
    };
  };
  const crossing = expected(outputs[0], outputs[1], false);
  const staying = expected(outputs[2], outputs[3], true);
  assert.deepEqual(totals, [crossing, crossing, staying, staying]);
  // The mounts were really there and really left out.
  assert.equal(BigInt(crossing.bytes) - BigInt(staying.bytes), 777n + 3n + 5n);
});

// A tree of random shape: files, empty directories, links to files and
// folders (inside and outside), hard links.
function randomTree(root, seed) {
  const random = prng(seed);
  const files = [];
  const grow = (dir, depth) => {
    const entries = 1 + Math.floor(random() * 8);
    for (let i = 0; i < entries; i += 1) {
      const p = path.join(dir, `n${i}`);
      const pick = random();
      if (pick < 0.55) {
        fs.writeFileSync(p, Buffer.alloc(Math.floor(random() * 5000), 0x62));
        files.push(p);
      } else if (pick < 0.8 && depth < 5) {
        fs.mkdirSync(p);
        grow(p, depth + 1);
      } else if (pick < 0.88 && files.length > 0) {
        fs.linkSync(files[Math.floor(random() * files.length)], p);
      } else if (pick < 0.94) {
        fs.symlinkSync(random() < 0.5 ? root : '/usr', p);
      } else {
        fs.mkdirSync(p);
      }
    }
  };
  grow(root, 0);
}

// Regular files and directories below `root`, never following a link.
function countEntries(root) {
  let files = 0;
  let directories = 1;
  for (const entry of fs.readdirSync(root, { withFileTypes: true })) {
    if (entry.isFile()) files += 1;
    if (entry.isDirectory()) {
      const below = countEntries(path.join(root, entry.name));
      files += below.files;
      directories += below.directories;
    }
  }
  return { files, directories };
}

test('random trees: the same bytes as getFolderSize under any number of threads', async (t) => {
  const threadCounts = [undefined, 1, 2, 4, os.availableParallelism()];
  for (const seed of [1, 2, 3, 4]) {
    const dir = makeTempDir();
    t.after(() => removeTree(dir));
    randomTree(dir, seed);
    const bytes = await getFolderSize(dir);
    const expected = { bytes, ...countEntries(dir), errors: [] };
    for (const threads of threadCounts) {
      const options = threads === undefined ? undefined : { threads };
      assert.deepEqual(await folderSize(dir, options), expected, `seed ${seed}, threads ${threads}`);
    }
  }
});

// The fields of Node's own fs errors that folderSize's failures carry.
const systemFields = (e) => ({ path: e.path, errno: e.errno, code: e.code, syscall: e.syscall });
async function readdirFields(dir) {
  const fields = await readdirFailure(dir);
  if (fields === null) assert.fail(`${dir} listed`);
  return fields;
}

test('a root that cannot be walked rejects as getFolderSize does, under any options', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  notDirectoriesTree(dir);
  fs.symlinkSync('loop', path.join(dir, 'loop'));
  // [root, the code of readdir's failure and the system's reason]; the last
  // is refused before any system call (fs throws for a NUL), so has neither.
  const roots = [
    ['', 'ENOENT', 'No such file or directory'],
    [path.join(dir, 'missing'), 'ENOENT', 'No such file or directory'],
    [path.join(dir, 'file'), 'ENOTDIR', 'Not a directory'],
    [path.join(dir, 'file', 'below'), 'ENOTDIR', 'Not a directory'],
    [path.join(dir, 'toFile'), 'ENOTDIR', 'Not a directory'],
    [path.join(dir, 'dangling'), 'ENOENT', 'No such file or directory'],
    [path.join(dir, 'loop'), 'ELOOP', 'Too many levels of symbolic links'],
    [`${dir}\0/x`, null, null],
  ];
  for (const [root, code, reason] of roots) {
    const expected = await getFolderSize(root).then(() => assert.fail(root), (e) => e);
    // getFolderSize keeps its own form.
    assert.deepEqual(Object.keys(expected).sort(), ['code'], JSON.stringify(root));
    assert.equal(expected.code, 'GenericFailure');
    const fields = code === null ? null : await readdirFields(root);
    if (fields !== null) assert.equal(fields.code, code, JSON.stringify(root));
    for (const options of [undefined, { threads: 3 }, { errors: 'collect' }, { exclude: ['*'] }]) {
      await assert.rejects(folderSize(root, options), (error) => {
        assert.ok(error instanceof Error);
        assert.equal(error.message, expected.message);
        assert.equal('cause' in error, false);
        if (fields === null) {
          assert.equal(error.code, 'GenericFailure');
          assert.equal('errno' in error, false);
        } else {
          assert.deepEqual(systemFields(error), fields);
          assert.equal(error.reason, reason);
        }
        return true;
      }, `${JSON.stringify(root)} ${JSON.stringify(options)}`);
    }
  }
  // A root given through a link is walked, as by getFolderSize.
  assert.equal((await folderSize(path.join(dir, 'toSub'))).bytes, await getFolderSize(path.join(dir, 'toSub')));
});

// The lengths of the regular files below `dir`, every name taken as bytes.
function bytesBelow(dir) {
  let bytes = 0n;
  for (const name of fs.readdirSync(dir, { encoding: 'buffer' })) {
    const entry = Buffer.concat([dir, Buffer.from('/'), name]);
    const st = fs.lstatSync(entry);
    if (st.isDirectory()) bytes += bytesBelow(entry);
    else if (st.isFile()) bytes += BigInt(st.size);
  }
  return bytes;
}

test('a path may be the bytes of a name that is not UTF-8, or a file: URL, as fs takes them', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  const bytes = (...parts) => Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p) : p)));
  const bad = bytes(dir, '/bad', Buffer.from([0xff, 0xfe]));
  fs.mkdirSync(bad);
  // Deno's fs decodes a Buffer path as UTF-8, U+FFFD for what is not.
  if (!fs.readdirSync(dir, { encoding: 'buffer' }).some((name) => name.equals(bad.subarray(dir.length + 1)))) {
    t.skip("this runtime's fs makes no name from a Buffer's bytes");
    return;
  }
  fs.mkdirSync(bytes(bad, '/sub', Buffer.from([0xc3])));
  fs.writeFileSync(bytes(bad, '/a'), Buffer.alloc(9000, 1));
  fs.writeFileSync(bytes(bad, '/sub', Buffer.from([0xc3]), '/b', Buffer.from([0x80, 0xff])), Buffer.alloc(199, 2));
  const expected = { bytes: bytesBelow(bad), files: 2, directories: 2, errors: [] };
  assert.equal(expected.bytes, 9199n);
  for (const root of [bad, new Uint8Array(bad)]) {
    for (const options of [undefined, { threads: 3 }]) {
      assert.deepEqual(await folderSize(root, options), expected, `${root.constructor.name} ${inspect(options)}`);
    }
  }
  // Decoded as Node decodes it, the name is another one.
  await assert.rejects(folderSize(bad.toString()), { message: `Path does not exist: ${bad.toString()}` });
  // A NUL inside is refused as in a string.
  const withNul = `${dir}\0/x`;
  const refused = await folderSize(withNul).then(() => assert.fail('walked'), (e) => e.message);
  await assert.rejects(folderSize(Buffer.from(withNul)), { message: refused });

  writeTree(dir, { 'with space': { f: 5 } });
  const { pathToFileURL } = require('node:url');
  assert.equal((await folderSize(pathToFileURL(path.join(dir, 'with space')))).bytes, 5n);
  assert.equal((await folderSize(new URL(`file://${dir}/with%20space`), { threads: 2 })).bytes, 5n);
  // What fs throws: another scheme; escapes that are not UTF-8, where fs
  // refuses them (Node 20; Bun decodes them).
  assert.throws(() => folderSize(new URL('http://example.com/x')), { code: 'ERR_INVALID_URL_SCHEME' });
  const malformed = new URL(`file://${dir}/bad%FF%FE`);
  let refusal = null;
  try {
    fs.readdirSync(malformed);
  } catch (error) {
    refusal = error;
  }
  if (refusal instanceof URIError) assert.throws(() => folderSize(malformed), URIError);
});

// A tree with directories that an unprivileged user cannot list, at depths
// 1 to 4, among directories with files, in a world-readable stage with the
// addon, the JavaScript half and the child program. Returns the stage and,
// from a sequential pre-order walk in listing order (getFolderSize's walk
// order), the locked directories in that order and the totals of the rest
// (the locked directories among the directories).
function stageLockedTree(t) {
  const { stage, staged, options } = stageUnprivileged(t, {
    'sizewalk.node': addonPath, 'folder_size.js': libPath,
    'folder_size_failures.js': childPath('folder_size_failures'),
  }, { timeout: 120_000 });
  const tree = path.join(stage, 'tree');
  fs.mkdirSync(tree, { mode: 0o755 });
  const side = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`f${i}`, i]));
  const wide = Object.fromEntries(Array.from({ length: 12 }, (_, i) => [`w${i}`, { ...side }]));
  writeTree(tree, {
    lockedTop: { hidden: 5 },
    a: { ...side, b: { c: { lockedDeep: { hidden: 7 } }, ...side } },
    big: { ...wide, w5: { ...side, lockedMiddle: { x: { hidden: 9 } } } },
    m: { n: { lockedThird: {} }, o: { ...wide } },
    tail: { ...wide },
  });
  const lockedNames = new Set(['lockedTop', 'lockedDeep', 'lockedMiddle', 'lockedThird']);
  const order = [];
  let bytes = 0n;
  let count = 0;
  let directories = 0;
  const walk = (dir) => {
    directories += 1;
    const listing = fs.opendirSync(dir);
    for (let entry = listing.readSync(); entry !== null; entry = listing.readSync()) {
      const p = path.join(dir, entry.name);
      if (entry.isFile()) {
        bytes += BigInt(fs.lstatSync(p).size);
        count += 1;
      } else if (entry.isDirectory()) {
        // Counted, as find -type d lists it, though it cannot be listed.
        if (lockedNames.has(entry.name)) {
          order.push(p);
          directories += 1;
        } else {
          walk(p);
        }
      }
    }
    listing.closeSync();
  };
  walk(tree);
  for (const locked of order) fs.chmodSync(locked, 0);
  const run = (errors, threads, repeats) => spawnSync(process.execPath,
    [staged['folder_size_failures.js'], staged['sizewalk.node'], staged['folder_size.js'], tree, errors,
      threads.join(','), repeats], options);
  return { tree, order, rest: { bytes, files: count, directories }, run };
}

const denied = (p) => `IO error for operation on ${p}: Permission denied (os error 13)`;
const stderrLines = (text) => (text === '' ? [] : text.replace(/\n$/, '').split('\n'));

test('unreadable directories: the first in walk order rejects, whatever the threads', (t) => {
  const { order, run } = stageLockedTree(t);
  const threads = [1, 2, 4, os.availableParallelism()];
  const child = run('fail', threads, 4);
  if (child.error) return t.skip(`cannot run unprivileged: ${child.error.message}`);
  assert.equal(child.status, 0, child.stderr);
  const { reference, walks, readdir: listed } = JSON.parse(child.stdout);
  const readdir = Object.fromEntries(Object.entries(listed).map(([dir, fields]) => [dir, nodeForm(fields, dir)]));
  const text = denied(order[0]);
  // The model of the walk order is getFolderSize's, which keeps its own
  // form; folderSize's adds the fields of Node's fs errors, as readdir of
  // the same directory gives them.
  const message = `Failed to traverse directory: ${text}`;
  assert.deepEqual(reference, { code: 'GenericFailure', message, isError: true, hasCause: false });
  assert.deepEqual(readdir[order[0]], { path: order[0], errno: -13, code: 'EACCES', syscall: 'scandir' });
  assert.equal(walks.length, threads.length * 4);
  for (const { threads: n, outcome } of walks) {
    assert.deepEqual(outcome, { ...readdir[order[0]], message, isError: true, hasCause: false,
      reason: 'Permission denied' }, `threads ${n}`);
  }
  // One line per rejected walk, getFolderSize's among them, and no other.
  assert.deepEqual(stderrLines(child.stderr), Array(walks.length + 1).fill(`error: ${text}`));
});

test('unreadable directories under errors: "collect": every one listed in walk order', (t) => {
  const { order, rest, run } = stageLockedTree(t);
  const threads = [1, 2, 4, os.availableParallelism()];
  const child = run('collect', threads, 3);
  if (child.error) return t.skip(`cannot run unprivileged: ${child.error.message}`);
  assert.equal(child.status, 0, child.stderr);
  const { walks, readdir: listed } = JSON.parse(child.stdout);
  const readdir = Object.fromEntries(Object.entries(listed).map(([dir, fields]) => [dir, nodeForm(fields, dir)]));
  // Each entry's fields are those of readdir of the same directory.
  const errors = order.map((p) => ({ ...readdir[p], message: denied(p), reason: 'Permission denied' }));
  for (const p of order) assert.equal(readdir[p]?.code, 'EACCES', p);
  for (const { threads: n, outcome } of walks) {
    assert.deepEqual(outcome, { bytes: String(rest.bytes), files: rest.files, directories: rest.directories, errors },
      `threads ${n}`);
  }
  // Only getFolderSize's rejection writes a line; collected failures do not.
  assert.deepEqual(stderrLines(child.stderr), [`error: ${denied(order[0])}`]);
});

// A directory that can be listed but not searched: the metadata of each
// name in it cannot be read. Under errors: 'collect' each is listed, as
// lstat's failure (du's "cannot access"); under 'fail' passed over in
// silence, as getFolderSize passes it over.
test('entries whose metadata cannot be read: listed under errors: "collect", silent under "fail"', (t) => {
  const { stage, staged, options } = stageUnprivileged(t, {
    'sizewalk.node': addonPath, 'folder_size.js': libPath,
    'folder_size_failures.js': childPath('folder_size_failures'),
  }, { timeout: 120_000 });
  const tree = path.join(stage, 'tree');
  fs.mkdirSync(tree, { mode: 0o755 });
  writeTree(tree, { ok: { f: 10 }, nx: { f: 20, g: 30 } });
  spawnSync('chmod', ['-R', 'a+rX', tree]);
  const nx = path.join(tree, 'nx');
  const names = fs.readdirSync(nx);  // in listing order
  fs.chmodSync(nx, 0o644);
  const run = (errors) => spawnSync(process.execPath,
    [staged['folder_size_failures.js'], staged['sizewalk.node'], staged['folder_size.js'], tree, errors, '1,4', 2],
    options);
  const collected = run('collect');
  if (collected.error) return t.skip(`cannot run unprivileged: ${collected.error.message}`);
  assert.equal(collected.status, 0, collected.stderr);
  const { reference, walks } = JSON.parse(collected.stdout);
  // getFolderSize settles (its BigInt shows no fields here), unshaken.
  assert.equal('code' in reference, false, JSON.stringify(reference));
  const errors = names.map((name) => {
    const p = path.join(nx, name);
    return { path: p, message: `IO error for operation on ${p}: Permission denied (os error 13)`, errno: -13,
      code: 'EACCES', syscall: 'lstat', reason: 'Permission denied' };
  });
  for (const { threads, outcome } of walks) {
    assert.deepEqual(outcome, { bytes: '10', files: 1, directories: 3, errors }, `threads ${threads}`);
  }
  const failing = run('fail');
  assert.equal(failing.status, 0, failing.stderr);
  for (const { threads, outcome } of JSON.parse(failing.stdout).walks) {
    assert.deepEqual(outcome, { bytes: '10', files: 1, directories: 3, errors: [] }, `threads ${threads}`);
  }
});

// How Node's own timers/promises rejects for `signal`: the model.
const nodeAbort = (signal) => sleep(0, null, { signal }).then(() => assert.fail('not aborted'), (e) => e);

// An AbortError as Node's own: same class, name, code, message; the reason
// as cause.
function assertAbortError(error, reason, label) {
  assert.ok(error instanceof Error, label);
  assert.deepEqual({ name: error.name, code: error.code, message: error.message },
    { name: 'AbortError', code: 'ABORT_ERR', message: 'The operation was aborted' }, label);
  assert.equal(error.cause, reason, label);
}

test('an already aborted signal rejects with an AbortError at once and walks nothing', async () => {
  const reasons = [new Error('custom reason'), 'just text', undefined];
  const begun = [];
  const hook = async_hooks.createHook({
    init(id, type) { if (type === 'napi_resolve_deferred') begun.push(type); },
  });
  for (const root of [__dirname, path.join(__dirname, 'missing')]) {
    for (const given of reasons) {
      const signal = AbortSignal.abort(given);
      const label = `${root}, ${inspect(given)}`;
      hook.enable();
      const promise = folderSize(root, { signal });
      hook.disable();
      assert.ok(promise instanceof Promise, label);
      const [error, model] = [await promise.catch((e) => e), await nodeAbort(signal)];
      // With no reason given, the signal's own DOMException is the cause.
      assertAbortError(error, signal.reason, label);
      // Node's own AbortError is the model to the property; Bun's keeps its
      // name and code on the prototype.
      if (!process.versions.bun) {
        assert.deepEqual(Object.getOwnPropertyNames(error).sort(), Object.getOwnPropertyNames(model).sort(), label);
      }
      assert.equal(getEventListeners(signal, 'abort').length, 0, label);
    }
  }
  assert.deepEqual(begun, []);
});

test('the abort listener is added before the walk starts and removed when it settles', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { a: 3 });
  const events = [];
  const addon = Object.create(require(addonPath));
  addon.startFolderSize = (...args) => {
    events.push('start');
    return Object.getPrototypeOf(addon).startFolderSize(...args);
  };
  const wrapped = makeFolderSize(addon);
  const controller = new AbortController();
  const { signal } = controller;
  const listeners = () => getEventListeners(signal, 'abort').length;
  signal.addEventListener = function addEventListener(...args) {
    events.push(`listen ${listeners()}`);
    return AbortSignal.prototype.addEventListener.apply(this, args);
  };
  const promise = wrapped(dir, { signal });
  assert.deepEqual(events, ['listen 0', 'start']);
  assert.equal(listeners(), 1);
  assert.equal((await promise).bytes, 3n);
  assert.equal(listeners(), 0);
  // A start that throws (a path that is no string) lets go of it too.
  assert.throws(() => wrapped(42, { signal }), { code: 'StringExpected' });
  assert.throws(() => folderSize(42, { signal }), { code: 'StringExpected' });
  assert.equal(listeners(), 0);
});

test('an abort during the walk rejects once every descriptor of the walk is closed', async (t) => {
  const { root, files } = big();
  const child = await runChildAsync('folder_size_abort', [root]);
  assert.equal(child.signal, null, `did not settle: ${child.stderr}`);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stderr, '');
  const report = JSON.parse(child.stdout);
  assert.equal(report.files, files);
  assert.equal(report.cancelled, 'Cancelled');
  assert.ok(report.counted < files, `the cancelled walk counted all ${files} files`);
  assert.equal(report.afterCancel, report.before, 'descriptors left open by a cancelled walk');
  assert.deepEqual(report.aborted, ['reason', 'reason', 'reason', 'reason']);
  assert.equal(report.afterAbort, report.before, 'descriptors left open by aborted walks');
  t.diagnostic(`the cancelled walk had counted ${report.counted} of ${files} files`);
});

test('an abort after the end changes nothing', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { a: 3, sub: { b: 4 } });
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  process.on('unhandledRejection', onUnhandled);
  t.after(() => process.off('unhandledRejection', onUnhandled));
  const controller = new AbortController();
  const promise = folderSize(dir, { signal: controller.signal });
  assert.equal(getEventListeners(controller.signal, 'abort').length, 1);
  assert.deepEqual(await promise, { bytes: 7n, files: 2, directories: 2, errors: [] });
  assert.equal(getEventListeners(controller.signal, 'abort').length, 0);
  controller.abort(new Error('late'));
  await sleep(50);
  assert.deepEqual(await promise, { bytes: 7n, files: 2, directories: 2, errors: [] });
  assert.deepEqual(unhandled, []);
  // A rejected walk lets go of the signal too.
  const other = new AbortController();
  await assert.rejects(folderSize(path.join(dir, 'missing'), { signal: other.signal }), { code: 'ENOENT' });
  assert.equal(getEventListeners(other.signal, 'abort').length, 0);
});

// The test addon's walks, whose directory opens a test can hold: a walk held
// there is surely in progress, on any machine, however fast.
const gate = require(testAddonPath);
const gatedFolderSize = makeFolderSize(gate);

// Waits until `condition()` holds, for at most 60 s; then fails with `what`.
async function until(condition, what) {
  const deadline = Date.now() + 60_000;
  while (!condition()) {
    if (Date.now() > deadline) assert.fail(`waited 60 s for ${what}`);
    await sleep(2);
  }
}

test('a directory removed while the walk is held before it: readdir\'s ENOENT, rejected or listed', {
  skip: process.platform !== 'linux' && 'the open gate is Linux only',
}, async (t) => {
  t.after(() => gate.releaseOpens());
  for (const errors of ['fail', 'collect']) {
    const dir = makeTempDir();
    t.after(() => removeTree(dir));
    writeTree(dir, { gone: { f: 3 }, kept: 4 });
    const gone = path.join(dir, 'gone');
    // On one thread the second open is that of "gone", after the root's.
    gate.holdOpens(2);
    const outcome = gatedFolderSize(dir, { threads: 1, errors }).catch((e) => e);
    await until(() => gate.openGate().waiting, 'the walk at the gate');
    fs.rmSync(gone, { recursive: true });
    gate.releaseOpens();
    const settled = await outcome;
    const fields = await readdirFields(gone);
    assert.equal(fields.code, 'ENOENT');
    const message = `IO error for operation on ${gone}: No such file or directory (os error 2)`;
    const reason = 'No such file or directory';
    if (errors === 'fail') {
      assert.ok(settled instanceof Error, errors);
      assert.deepEqual({ ...systemFields(settled), message: settled.message, reason: settled.reason },
        { ...fields, message: `Failed to traverse directory: ${message}`, reason });
    } else {
      assert.deepEqual(settled, { bytes: 4n, files: 1, directories: 2, errors: [{ ...fields, message, reason }] });
    }
  }
});

// A one-thread walk of the big tree with `onProgress`, held at its 10th
// directory open until the first report has come, then at the 10th open
// after that until the second, and so on for `reports` reports; then let
// go. Held, the walk's counts stand still, so each hold gives one report; a
// report that comes before the walk reaches its hold leaves the hold for the
// next one.
async function walkWithProgress(t, root, onProgress, reports) {
  const calls = [];
  const late = [];
  let settled = false;
  t.after(() => gate.releaseOpens());
  gate.holdOpens(10);
  const walk = gatedFolderSize(root, {
    threads: 1,
    onProgress(progress) {
      if (settled) late.push(progress);
      calls.push(progress);
      return onProgress(progress);
    },
  }).then((v) => ({ value: v }), (e) => ({ error: e })).finally(() => { settled = true; });
  for (let report = 1; report <= reports; report += 1) {
    await until(() => settled || calls.length >= report, `report ${report} (${calls.length} so far)`);
    if (calls.length < report) assert.fail(`the walk ended before report ${report}: ${inspect(await walk)}`);
    if (report === reports) gate.releaseOpens();
    else if (gate.openGate().waiting) gate.releaseOpens(10);
  }
  const outcome = await walk;
  // Three more polling periods, for a call that should not come.
  await sleep(350);
  return { calls, outcome, late };
}

test('progress: growing totals on the JavaScript thread, never after the end', async (t) => {
  const { root, bytes, files, directories } = big();
  const { calls, outcome, late } = await walkWithProgress(t, root, () => {}, 2);
  assert.deepEqual(outcome.value, { bytes, files, directories, errors: [] });
  assert.deepEqual(late, []);
  let previous = { bytes: 0n, files: 0, directories: 0 };
  for (const progress of calls) {
    assert.deepEqual(Object.keys(progress).sort(), ['bytes', 'directories', 'files']);
    assert.equal(typeof progress.bytes, 'bigint');
    for (const key of ['bytes', 'files', 'directories']) {
      assert.ok(progress[key] >= previous[key] && progress[key] <= outcome.value[key], `${key}: ${progress[key]}`);
    }
    assert.notDeepEqual(progress, previous, 'a report that says nothing new');
    previous = progress;
  }
});

test('an onProgress that throws, or rejects, rejects the walk with its error', async (t) => {
  const { root } = big();
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  process.on('unhandledRejection', onUnhandled);
  t.after(() => process.off('unhandledRejection', onUnhandled));
  const thrown = new RangeError('from onProgress');
  // An async function, a thenable that rejects, and one whose then cannot
  // even be read: each fails as a throw does.
  const ways = [
    ['throws', () => { throw thrown; }],
    ['async', async () => { throw thrown; }],
    ['thenable', () => ({ then(resolve, reject) { reject(thrown); } })],
    ['then getter', () => ({ get then() { throw thrown; } })],
  ];
  for (const [label, onProgress] of ways) {
    const { calls, outcome, late } = await walkWithProgress(t, root, onProgress, 1);
    assert.equal(outcome.error, thrown, label);
    assert.equal(calls.length, 1, `${label}: called again after it failed`);
    assert.deepEqual(late, [], label);
  }
  assert.deepEqual(unhandled, []);
});

test('the package imports as an ES module', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { a: 11, sub: { b: 22 } });
  const child = await runAsync(process.execPath, [path.join(__dirname, 'children', 'esm_import.mjs'), dir]);
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), { bytes: '33', files: 2, reference: '33', sameAsDefault: true });
});
