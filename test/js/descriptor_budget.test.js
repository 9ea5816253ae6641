'use strict';
// The descriptors that the walks of one process share: many walks at once
// under a low limit of open files, or with most of the limit held by other
// code, all succeed, and together never hold more than the process's
// budget (a quarter of the limit at most, less what is not free).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { getFolderSize } = require('../..');
const { childPath, makeTempDir, removeTree, runNodeThroughShell } = require('./helpers');

// Four levels of six directories, each with a file, below a chain of eight
// levels: a walk on every worker holds up to eight handles a task.
function makeTree(root) {
  let deep = root;
  for (let level = 0; level < 8; level += 1) {
    deep = path.join(deep, `c${level}`);
    fs.mkdirSync(deep);
    fs.writeFileSync(path.join(deep, 'f'), 'x'.repeat(level + 1));
  }
  const fan = (dir, depth) => {
    if (depth === 0) return;
    for (let i = 0; i < 6; i += 1) {
      const sub = path.join(dir, `d${i}`);
      fs.mkdirSync(sub);
      fs.writeFileSync(path.join(sub, 'f'), 'y'.repeat(i + depth));
      fan(sub, depth - 1);
    }
  };
  fan(root, 4);
  fan(deep, 2);
}

test('50 walks at once under 256 descriptors all succeed within a budget of 64', async (t) => {
  const tree = makeTempDir();
  t.after(() => removeTree(tree));
  makeTree(tree);
  const total = String(await getFolderSize(tree));
  const child = await runNodeThroughShell([], 'ulimit -n 256', [childPath('limited_fds_split'), tree, 50],
    { env: { SIZEWALK_WORKER_THREADS: '15' } });
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stderr, '');
  const { before, most, whileHeld, after, outcomes } = JSON.parse(child.stdout);
  assert.deepEqual(outcomes, Array(50).fill(total));
  assert.equal(after, before, 'descriptors left open');
  // The budget, and the watcher's own listing of /proc/self/fd.
  assert.ok(most - before <= 64 + 1, `${most - before} descriptors held at once`);
  assert.ok(whileHeld > before + 1, `a walk held at a directory open, yet ${whileHeld - before} descriptors open`);
  t.diagnostic(`at most ${most - before} descriptors held at once`);
});

test('with all but 24 of 1,024 descriptors held elsewhere, folderSize is exact and collects no EMFILE', async (t) => {
  const tree = makeTempDir();
  t.after(() => removeTree(tree));
  makeTree(tree);
  const total = String(await getFolderSize(tree));
  // Whether the budget was made before or after the descriptors were taken.
  for (const early of [0, 1]) {
    const child = await runNodeThroughShell([], 'ulimit -n 1024', [childPath('held_descriptors'), 'spare', tree, 24, early],
      { env: { SIZEWALK_WORKER_THREADS: '15' } });
    assert.equal(child.signal, null, child.stderr);
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stderr, '');
    const { before, after, outcomes } = JSON.parse(child.stdout);
    assert.deepEqual(outcomes, Array(2 + early).fill(`${total} errors 0`), `budget made ${early ? 'before' : 'after'}`);
    assert.equal(after, before, 'descriptors left open');
  }
});

test('25 getFolderSize and 25 folderSize walks at once under 64 descriptors all succeed', async (t) => {
  const tree = makeTempDir();
  t.after(() => removeTree(tree));
  makeTree(tree);
  const total = String(await getFolderSize(tree));
  const child = await runNodeThroughShell([], 'ulimit -n 64', [childPath('held_descriptors'), 'mixed', tree, 25],
    { env: { SIZEWALK_WORKER_THREADS: '15' } });
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stderr, '');
  const { before, after, outcomes } = JSON.parse(child.stdout);
  assert.deepEqual(outcomes, Array.from({ length: 50 }, (_, i) => (i % 2 === 0 ? total : `${total} errors 0`)));
  assert.equal(after, before, 'descriptors left open');
});
