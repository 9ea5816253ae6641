'use strict';
// File systems that work against the walk: too few descriptors, trees that
// change under it, mounts, kernel file systems, special files and odd names.
// The walks that change or limit their process run in children, whose
// standard error must hold exactly one line per traversal failure.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { getFolderSize } = require('../..');
const {
  addonPath, childPath, makeTempDir, removeTree, writeTree, runChildAsync, runNodeThroughShell,
  mountNamespaceRefusal, stageUnprivileged,
} = require('./helpers');

// Every rejection's message, less "Failed to traverse directory: ", on a
// line of its own after "error: ", and no other line.
function assertErrorLines(stderr, outcomes) {
  const traversal = 'GenericFailure: Failed to traverse directory: ';
  const expected = outcomes.filter((o) => o.startsWith(traversal))
    .map((o) => `error: ${o.slice(traversal.length)}`);
  const lines = stderr === '' ? [] : stderr.replace(/\n$/, '').split('\n');
  assert.deepEqual(lines.sort(), expected.sort());
}

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// A traversal failure with one of `errors`, on `tree` or a directory below it
// whose path below it matches `below` (or without a path, if `pathless`):
// a failure anywhere else means the walk left the tree.
function traversalFailure(tree, below, errors, { pathless = false } = {}) {
  const texts = errors.map((e) => `${escape(e.text)} \\(os error ${e.code}\\)`).join('|');
  const where = `IO error for operation on ${escape(tree)}(${below})?: `;
  return new RegExp(`^GenericFailure: Failed to traverse directory: ${pathless ? `(${where})?` : where}(${texts})$`);
}
const ENOENT = { code: 2, text: 'No such file or directory' };
const ENOTDIR = { code: 20, text: 'Not a directory' };
const ELOOP = { code: 40, text: 'Too many levels of symbolic links' };
const EMFILE = { code: 24, text: 'Too many open files' };

test('deep walks at once with few descriptors to spare: all succeed, or fail with EMFILE when none is left', async (t) => {
  const tree = makeTempDir();
  t.after(() => removeTree(tree));
  // A chain of 30 levels with three side directories of 30 files at each: a
  // walk alone would keep 10 listings and up to 3 more handles open, more
  // than the 8 descriptors the child leaves free.
  let total = 0;
  let deep = tree;
  const side = Object.fromEntries(Array.from({ length: 30 }, (_, f) => [`f${f}`, 2]));
  for (let level = 0; level < 30; level += 1) {
    writeTree(deep, { s0: side, s1: side, s2: side });
    deep = path.join(deep, `l${level}`);
    fs.mkdirSync(deep);
    fs.writeFileSync(path.join(deep, 'f'), 'x');
    total += 3 * 30 * 2 + 1;
  }
  const emfile = traversalFailure(tree, '(/(s[0-2]|l\\d+))*', [EMFILE]);
  // Standard error to a file, which takes each line at once: into a pipe
  // that a loaded machine drains late, a line waits for the addon's line
  // writer, which needs a descriptor of its own to hold the stream, and
  // none is to be had here.
  const errors = path.join(tree, '..', `${path.basename(tree)}.stderr`);
  t.after(() => fs.rmSync(errors, { force: true }));
  const cases = [
    // Each walk waits for its floor, then keeps to it: all are right.
    { spare: 8, rounds: 10, outcome: (o) => assert.equal(o, String(total)) },
    // Not one descriptor to open and nothing of ours holds any: each fails
    // cleanly, once what it might wait for is gone. Not under a sanitizer,
    // whose own checks need a descriptor (UndefinedBehaviorSanitizer probes
    // memory through a pipe, and takes a failure to make one for a fault).
    { spare: 0, rounds: 1, outcome: (o) => assert.match(o, emfile), skip: process.env.SIZEWALK_SANITIZER },
  ];
  for (const { spare, rounds, outcome, skip } of cases) {
    if (skip) {
      t.diagnostic(`${spare} spare: left out under ${process.env.SIZEWALK_SANITIZER}'s sanitizer`);
      continue;
    }
    const child = await runNodeThroughShell([], 'ulimit -n 64 && exec 2>"$ERRORS"',
      [childPath('limited_fds'), tree, 8, rounds, spare], { env: { SIZEWALK_WORKER_THREADS: '8', ERRORS: errors } });
    child.stderr = fs.readFileSync(errors, 'utf8');
    assert.equal(child.signal, null, child.stderr);
    assert.equal(child.status, 0, child.stderr);
    const { before, after, opened, outcomes } = JSON.parse(child.stdout);
    assert.equal(after, before, `${spare} spare: descriptors left open: ${opened.join(', ')}`);
    assert.equal(outcomes.length, 8 * rounds);
    for (const o of outcomes) outcome(o);
    assertErrorLines(child.stderr, outcomes);
  }
});

// The directories of the part of changing_tree.js's tree that changes.
const partBelow = '/part(/x[0-3](/l\\d+)*)?';

// Runs changing_tree.js and checks what every mode shares: a clean exit and
// one line per traversal failure. Returns its report, with the totals and
// the failures apart.
async function runChangingTree(mode, dir, walks) {
  const child = await runChildAsync('changing_tree', [mode, dir, walks]);
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  const report = JSON.parse(child.stdout);
  assertErrorLines(child.stderr, report.outcomes);
  const totals = report.outcomes.filter((o) => /^\d+$/.test(o)).map(Number);
  const failures = report.outcomes.filter((o) => !/^\d+$/.test(o));
  return { ...report, totals, failures };
}

test('a directory removed during the walk', async (t) => {
  const cases = [
    // The tree's other files are always counted; a removed directory's
    // listing may end early or fail.
    { mode: 'remove-part', extra: [] },
    { mode: 'remove-root', extra: ['Path does not exist: ', 'Path is not a directory: '] },
  ];
  await Promise.all(cases.map(async ({ mode, extra }) => {
    const dir = makeTempDir();
    t.after(() => removeTree(dir));
    const tree = path.join(dir, 'tree');
    const { least, most, totals, failures } = await runChangingTree(mode, dir, 100);
    for (const total of totals) assert.ok(total >= least && total <= most, `${mode}: ${total}`);
    const failure = traversalFailure(tree, partBelow, [ENOENT], { pathless: true });
    for (const message of failures) {
      const refused = extra.some((words) => message === `GenericFailure: ${words}${tree}`);
      if (!refused) assert.match(message, failure, mode);
    }
    t.diagnostic(`${mode}: ${totals.filter((v) => v < most).length} partial totals, ${failures.length} failures`);
  }));
});

test('a directory swapped for a link or a FIFO during the walk is never left through', async (t) => {
  // Outside the tree: any escape through the link adds a terabyte.
  const bait = makeTempDir();
  t.after(() => removeTree(bait));
  for (const at of ['', 'x0', 'x1', 'x2', 'x3']) {
    fs.mkdirSync(path.join(bait, at), { recursive: true });
    fs.writeFileSync(path.join(bait, at, 'huge'), '');
    fs.truncateSync(path.join(bait, at, 'huge'), 2 ** 40);
  }
  const cases = [
    ['a link to /', (p) => fs.symlinkSync('/', p)],
    ['a link to a folder outside', (p) => fs.symlinkSync(bait, p)],
    // Opened as a directory, a FIFO would block the walk for good.
    ['a FIFO', (p) => assert.equal(spawnSync('mkfifo', [p]).status, 0)],
  ];
  await Promise.all(cases.map(async ([label, make]) => {
    const dir = makeTempDir();
    t.after(() => removeTree(dir));
    make(path.join(dir, 'replacement'));
    const { least, most, swaps, totals, failures } = await runChangingTree('swap', dir, 6000);
    for (const total of totals) assert.ok(total >= least && total <= most, `${label}: ${total}`);
    const failure = traversalFailure(path.join(dir, 'tree'), partBelow, [ENOENT, ENOTDIR, ELOOP]);
    for (const message of failures) assert.match(message, failure, label);
    t.diagnostic(`${label}: ${swaps} swaps, ${failures.length} failures`);
  }));
});

test('files growing during the walk: each total lies between the sums before and after', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  const { bounds, totals, failures } = await runChangingTree('grow', dir, 300);
  assert.deepEqual(failures, []);
  let between = 0;
  totals.forEach((total, i) => {
    const [before, after] = bounds[i];
    assert.ok(total >= before && total <= after, `walk ${i}: ${total} not in [${before}, ${after}]`);
    if (before < total && total < after) between += 1;
  });
  t.diagnostic(`${between} of ${totals.length} totals strictly between`);
});

test('a directory bound inside itself is walked to a finite total', async (t) => {
  const refusal = mountNamespaceRefusal();
  if (refusal) return t.skip(refusal);
  const tree = makeTempDir();
  t.after(() => removeTree(tree));
  writeTree(tree, { f: 10, inner: { g: 1 } });
  // inner shows the tree again: f, and inner as it is below the mount,
  // which holds g. A bind does not carry the mounts below its source.
  const child = await runNodeThroughShell(['unshare', '--mount', '--propagation', 'private'],
    'mount --bind "$TREE" "$TREE/inner"', [childPath('walk_once'), addonPath, tree],
    { env: { TREE: tree }, timeout: 60_000 });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stderr, '');
  assert.equal(child.stdout, 'fulfilled 21\n');
});

test('/proc and /sys resolve or reject, and never hang', async () => {
  const roots = ['/proc', '/proc/self', '/sys'].filter((root) => fs.existsSync(root));
  await Promise.all(roots.map(async (root) => {
    const child = await runChildAsync('walk_once', [addonPath, root], { timeout: 120_000 });
    assert.equal(child.signal, null, `${root} did not settle: ${child.stderr}`);
    assert.equal(child.status, 0, child.stderr);
    const rejected = /^GenericFailure\|Failed to traverse directory: (.+)\n$/.exec(child.stdout);
    if (rejected) {
      assert.equal(child.stderr, `error: ${rejected[1]}\n`, root);
    } else {
      assert.match(child.stdout, /^fulfilled \d+\n$/, root);
      assert.equal(child.stderr, '', root);
    }
  }));
});

test('a FIFO, a socket and a device node, at the root and inside', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { a: 10, sub: { b: 5 } });
  const servers = [];
  t.after(() => servers.forEach((server) => server.close()));
  // Each makes the object at p, or tells why it cannot.
  const kinds = {
    fifo: (p) => spawnSync('mkfifo', [p], { encoding: 'utf8' }).stderr.trim() || null,
    // A bound socket lasts until its server closes.
    socket: (p) => new Promise((resolve, reject) => {
      const server = net.createServer().once('error', reject);
      servers.push(server);
      server.listen(p, () => resolve(null));
    }),
    device: (p) => spawnSync('mknod', [p, 'c', '1', '3'], { encoding: 'utf8' }).stderr.trim() || null,
  };
  const made = [];
  for (const [kind, make] of Object.entries(kinds)) {
    const refusal = await make(path.join(dir, kind));
    if (refusal) {
      t.diagnostic(`${kind} cases skipped: ${refusal}`);
      continue;
    }
    assert.equal(await make(path.join(dir, 'sub', kind)), null);
    made.push(kind);
  }
  assert.ok(made.includes('fifo') && made.includes('socket'));
  assert.equal(await getFolderSize(dir), 15n);
  for (const kind of made) {
    for (const root of [path.join(dir, kind), path.join(dir, 'sub', kind)]) {
      await assert.rejects(getFolderSize(root), {
        code: 'GenericFailure', message: `Path is not a directory: ${root}`,
      }, kind);
    }
  }
});

// Names of 255 bytes, the longest a name can be, in a chain whose paths pass
// PATH_MAX (4,096 bytes): made level by level from inside, as no call can
// take the whole path. `atBottom(levelDir)` runs in the deepest directory.
const longName = 'n'.repeat(255);
const chainLevels = 17;  // 17 x 256 bytes: past PATH_MAX below any root
function writeLongChain(root, atBottom) {
  const saved = process.cwd();
  try {
    process.chdir(root);
    for (let level = 0; level < chainLevels; level += 1) {
      fs.mkdirSync(longName);
      process.chdir(longName);
      fs.writeFileSync('f', 'x');
    }
    atBottom();
  } finally {
    process.chdir(saved);
  }
  return path.join(root, ...Array(chainLevels).fill(longName));
}
// rm -r copes with paths past PATH_MAX, and as root with locked directories.
const removeDeep = (dir) => spawnSync('rm', ['-rf', dir]);
// A name or path made of text and raw bytes.
const bytes = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)));

test('names of 255 bytes, paths past PATH_MAX and names that are not UTF-8 are counted', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeDeep(dir));
  writeTree(dir, { [longName]: 10, ['d'.repeat(255)]: { ['f'.repeat(255)]: 5 } });
  fs.writeFileSync(bytes(`${dir}/`, [0x66, 0xff]), 'x'.repeat(7));
  fs.mkdirSync(bytes(`${dir}/`, [0x64, 0xc3]));
  fs.writeFileSync(bytes(`${dir}/`, [0x64, 0xc3], '/', [0xed, 0xa0, 0x80]), 'abc');
  fs.mkdirSync(path.join(dir, 'chain'));
  const bottom = writeLongChain(path.join(dir, 'chain'),
    () => fs.writeFileSync(Buffer.from([0xfe]), 'z'.repeat(100)));
  assert.ok(Buffer.byteLength(bottom) > 4096);
  assert.equal(await getFolderSize(dir), BigInt(10 + 5 + 7 + 3 + chainLevels + 100));
});

// The error texts show such names, with U+FFFD for what is not UTF-8: a
// locked directory, met as an unprivileged user (CI runs as root), in a
// world-readable stage with the addon and walk_once.js.
test('error texts show long and non-UTF-8 names, with U+FFFD', (t) => {
  const { stage, staged, options } = stageUnprivileged(t,
    { 'sizewalk.node': addonPath, 'walk_once.js': childPath('walk_once') }, { remove: removeDeep });
  const addon = staged['sizewalk.node'];
  const program = staged['walk_once.js'];

  const cases = [
    // [what the tree holds, the locked directory as shown]
    ['a name with a byte that is never UTF-8', (tree) => {
      fs.mkdirSync(bytes(`${tree}/`, 'l', [0xff], 'o'), 0);
      return `${tree}/l\uFFFDo`;
    }],
    ['a name cut inside a sequence, above the locked one', (tree) => {
      fs.mkdirSync(bytes(`${tree}/`, 'e', [0xe2, 0x82]));
      fs.mkdirSync(bytes(`${tree}/`, 'e', [0xe2, 0x82], '/locked'), 0);
      return `${tree}/e\uFFFD/locked`;
    }],
    ['a 255-byte name cut inside a sequence, below a path past PATH_MAX', (tree) => {
      const name = bytes('a'.repeat(254), [0xc3]);
      const bottom = writeLongChain(tree, () => fs.mkdirSync(name, 0));
      return `${bottom}/${'a'.repeat(254)}\uFFFD`;
    }],
  ];
  for (const [label, make] of cases) {
    const tree = fs.mkdtempSync(path.join(stage, 'tree-'));
    fs.chmodSync(tree, 0o755);
    const shown = make(tree);
    const child = spawnSync(process.execPath, [program, addon, tree], options);
    if (child.error) return t.skip(`cannot run unprivileged: ${child.error.message}`);
    assert.equal(child.status, 0, child.stderr);
    const text = `IO error for operation on ${shown}: Permission denied (os error 13)`;
    assert.equal(child.stderr, `error: ${text}\n`, label);
    assert.equal(child.stdout, `GenericFailure|Failed to traverse directory: ${text}\n`, label);
  }
});
