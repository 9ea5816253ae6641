'use strict';
// folderSize's followLinks: links below the folder followed as du -L follows
// them, set beside du -L's own totals over one tree of links to files and
// directories inside and outside it, chains, circles and links that lead
// nowhere; what errors: 'collect' lists of those; the option's checks; and
// getFolderSize, which never follows them.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { createInodeSet, folderSize, getFolderSize } = require('../..');
const { makeTempDir, removeTree } = require('./helpers');

// In `dir`: the walked folder "r" and a folder "outside" beside it.
function makeLinks(dir) {
  const file = (name, length) => {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), Buffer.alloc(length, 0x6c));
  };
  const link = (target, name) => fs.symlinkSync(target, path.join(dir, name));
  file('r/real', 1000);
  file('r/sub/f', 5000);
  file('r/sub/deep/g', 40);
  file('outside/o1', 300);
  file('outside/inner/o2', 12);
  fs.linkSync(path.join(dir, 'r/sub/f'), path.join(dir, 'r/sub/hl'));
  fs.linkSync(path.join(dir, 'outside/o1'), path.join(dir, 'r/o1-hard'));
  link('real', 'r/lf');            // to a file
  link('lf', 'r/lf2');             // a chain of links
  link('sub', 'r/ld');             // a second way to a directory
  link('sub', 'r/ld2');            // and a third
  link('../real', 'r/sub/back');   // up to a file
  link('..', 'r/sub/up');          // to an ancestor: the root
  link('../..', 'r/sub/deep/up2');
  link('.', 'r/sub/here');         // to itself
  link('..', 'r/top');             // above the root, which holds it
  link('../outside', 'r/out');     // a directory outside
  link('../outside/o1', 'r/outf'); // a file outside
  link('nowhere', 'r/dang');       // to nothing
  link('self', 'r/self');          // a circle of one link
  link('b', 'r/a');                // and of two
  link('a', 'r/b');
  return path.join(dir, 'r');
}

function gnuDu() {
  const du = spawnSync('du', ['--version'], { encoding: 'utf8' });
  return !du.error && /GNU coreutils/.test(du.stdout);
}

// du -L's total of `root` with `flags` (its failures are the links that
// lead nowhere, so its status is 1).
function duTotal(flags, root) {
  const result = spawnSync('du', ['-L', '-s', ...flags, root], { encoding: 'utf8' });
  assert.equal(result.status, 1, result.stderr);
  return BigInt(result.stdout.split('\t')[0]);
}

test('followLinks counts as du -L counts, every way of counting, one task and all', async (t) => {
  if (!gnuDu()) return t.skip('no GNU du here');
  const dir = makeTempDir('sizewalk-links-');
  t.after(() => removeTree(dir));
  const root = makeLinks(dir);
  // folderSize's options for each of du's ways; each object once (du
  // without -l) is an inode set, which takes a walk's objects once.
  const ways = [
    { du: ['-b'], options: { size: 'apparent' }, once: true },
    { du: ['-B1'], options: { size: 'allocated' }, once: true },
    { du: ['-bl'], options: { size: 'apparent' }, once: false },
    { du: ['-B1', '-l'], options: { size: 'allocated' }, once: false },
    { du: ['--inodes'], options: { size: 'count' }, once: true },
    { du: ['--inodes', '-l'], options: { size: 'count' }, once: false },
  ];
  for (const { du, options, once } of ways) {
    for (const threads of [1, undefined]) {
      const result = await folderSize(root, {
        ...options, entries: 'all', followLinks: true, errors: 'collect', threads,
        ...(once ? { inodes: createInodeSet() } : {}),
      });
      assert.equal(result.bytes, duTotal(du, root), `du -L ${du.join(' ')}, threads ${threads ?? 'all'}`);
    }
  }
});

test('followLinks: what each counting choice gives, and a breakdown that adds up', async (t) => {
  const dir = makeTempDir('sizewalk-links-');
  t.after(() => removeTree(dir));
  const root = makeLinks(dir);
  // Not followed: real 1000, sub's f and hl (one file of two names) 5000
  // each, sub/deep/g 40, o1-hard 300. Followed, every name: the root's
  // real, lf, lf2 (3000) and o1-hard, outf (600); sub, ld and ld2 each
  // 11,040 (f, hl, back, deep/g) in two directories, the links to their
  // ancestors left out; out 312 (o1, o2) in two; top leads to the folder
  // that holds the root (left out: the walk is in it) and outside again.
  const cases = [
    { options: {}, bytes: 11340n, files: 5, directories: 3 },
    { options: { followLinks: true }, bytes: 3000n + 600n + 3n * 11040n + 312n + 312n, files: 5 + 3 * 4 + 2 + 2,
      directories: 1 + 3 * 2 + 2 + 1 + 2 },
    // Each file once, however it is met; every directory each way.
    { options: { followLinks: true, hardLinks: 'once' }, bytes: 1000n + 5000n + 40n + 300n + 12n, files: 5,
      directories: 1 + 3 * 2 + 2 + 1 + 2 },
    { options: { followLinks: true, inodes: 'set' }, bytes: 1000n + 5000n + 40n + 300n + 12n, files: 5,
      directories: 1 + 2 + 2 + 1 },
  ];
  for (const { options, bytes, files, directories } of cases) {
    for (const threads of [1, undefined]) {
      const label = `${JSON.stringify(options)}, threads ${threads ?? 'all'}`;
      const given = { ...options, threads, depth: 1 };
      if (options.inodes) given.inodes = createInodeSet();
      const result = await folderSize(root, given);
      assert.deepEqual([result.bytes, result.files, result.directories], [bytes, files, directories], label);
      const children = result.children.reduce((s, c) => ({ bytes: s.bytes + c.bytes, files: s.files + c.files }),
        { bytes: 0n, files: 0 });
      // The root's own files and the children's add up to the whole.
      assert.ok(children.bytes <= result.bytes && children.files <= result.files, label);
    }
  }
  // getFolderSize never follows a link below the folder.
  assert.equal(await getFolderSize(root), 11340n);
});

test('followLinks: links that lead nowhere or round in a circle are listed under errors: \'collect\'', async (t) => {
  const dir = makeTempDir('sizewalk-links-');
  t.after(() => removeTree(dir));
  const root = makeLinks(dir);
  for (const threads of [1, undefined]) {
    const { errors } = await folderSize(root, { followLinks: true, errors: 'collect', threads });
    const told = errors.map(({ path: where, code, syscall }) => `${path.relative(root, where)} ${code} ${syscall}`)
      .sort();
    // Each of them once, though the walk passes the root's listing once
    // only (a link to the root is no second way into it).
    assert.deepEqual(told, ['a ELOOP stat', 'b ELOOP stat', 'dang ENOENT stat', 'self ELOOP stat']);
    for (const e of errors) assert.match(e.message, /^IO error for operation on .*: .* \(os error \d+\)$/);
  }
  // Without collect they are passed over, as an entry whose metadata cannot
  // be read.
  const { bytes } = await folderSize(root, { followLinks: true, hardLinks: 'once' });
  assert.equal(bytes, 1000n + 5000n + 40n + 300n + 12n);
});

test('followLinks: oneFileSystem leaves out what a link leads to on another file system', async (t) => {
  const dir = makeTempDir('sizewalk-links-');
  t.after(() => removeTree(dir));
  // A file elsewhere, on another device than the temporary folder.
  const elsewhere = ['/etc/hostname', '/etc/passwd', '/proc/self/status'].find((p) => {
    try {
      return fs.statSync(p).isFile() && fs.statSync(p).dev !== fs.statSync(dir).dev && fs.statSync(p).size > 0;
    } catch {
      return false;
    }
  });
  if (!elsewhere) return t.skip('no file on another device than the temporary folder');
  fs.writeFileSync(path.join(dir, 'here'), 'abc');
  fs.symlinkSync(elsewhere, path.join(dir, 'there'));
  const size = BigInt(fs.statSync(elsewhere).size);
  assert.equal((await folderSize(dir, { followLinks: true })).bytes, 3n + size);
  assert.equal((await folderSize(dir, { followLinks: true, oneFileSystem: true })).bytes, 3n);
});

test('followLinks is a boolean', async (t) => {
  const dir = makeTempDir('sizewalk-links-');
  t.after(() => removeTree(dir));
  for (const value of [1, 'yes', null, {}]) {
    assert.throws(() => folderSize(dir, { followLinks: value }), {
      name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE',
      message: /^The "options\.followLinks" property must be a boolean\. Received /,
    });
  }
  assert.equal((await folderSize(dir, { followLinks: false })).bytes, 0n);
});

// As the module sees Windows: the option is refused before anything is
// walked, and leaving it out (or false) is not.
test('followLinks is refused on Windows', async (t) => {
  const platform = Object.getOwnPropertyDescriptor(process, 'platform');
  if (!platform?.configurable) return t.skip('process.platform cannot be redefined here');
  const dir = makeTempDir('sizewalk-links-');
  t.after(() => removeTree(dir));
  Object.defineProperty(process, 'platform', { configurable: true, enumerable: platform.enumerable, value: 'win32' });
  try {
    assert.throws(() => folderSize(dir, { followLinks: true }), {
      name: 'TypeError', code: 'ERR_FEATURE_UNAVAILABLE_ON_PLATFORM',
      message: 'The feature options.followLinks is unavailable on the current platform, which is being used to ' +
        'run Node.js',
    });
    const walk = folderSize(dir, { followLinks: false });
    Object.defineProperty(process, 'platform', platform);
    assert.equal((await walk).bytes, 0n);
  } finally {
    Object.defineProperty(process, 'platform', platform);
  }
});
