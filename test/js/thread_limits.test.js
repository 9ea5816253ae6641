'use strict';
// Threads as a resource the system may refuse: a process limit that
// refuses the waiter threads a walk asks for leaves the walk narrower and
// exact, never an aborted process. The walks run in a child that puts
// itself under the limit once its pool's workers run (test/js/children/
// limited_threads.js), and make every turn of folderSize ask for a waiter.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeTempDir, removeTree, writeTree, runChildAsync } = require('./helpers');

// A fresh pids cgroup (v1, or v2 with the pids controller) for this
// process's children, or why there is none: { dir } or { refusal }.
function makePidsCgroup() {
  if (process.platform !== 'linux') return { refusal: 'pids cgroups are Linux' };
  if (process.getuid() !== 0) return { refusal: 'making a pids cgroup needs root' };
  const name = `sizewalk-test-${process.pid}-${Date.now()}`;
  const v1 = '/sys/fs/cgroup/pids';
  const v2 = '/sys/fs/cgroup';
  try {
    if (fs.existsSync(path.join(v1, 'cgroup.procs'))) {
      const dir = path.join(v1, name);
      fs.mkdirSync(dir);
      return { dir };
    }
    const controllers = path.join(v2, 'cgroup.controllers');
    if (fs.existsSync(controllers) && fs.readFileSync(controllers, 'utf8').split(/\s+/).includes('pids')) {
      const control = path.join(v2, 'cgroup.subtree_control');
      if (!fs.readFileSync(control, 'utf8').split(/\s+/).includes('pids')) fs.writeFileSync(control, '+pids');
      const dir = path.join(v2, name);
      fs.mkdirSync(dir);
      if (!fs.existsSync(path.join(dir, 'pids.max'))) {
        fs.rmdirSync(dir);
        return { refusal: 'the pids controller is not enabled for child cgroups here' };
      }
      return { dir };
    }
    return { refusal: 'no pids cgroup controller here' };
  } catch (error) {
    return { refusal: `cannot make a pids cgroup here: ${error.message}` };
  }
}

// Four levels of four directories, four files in each: 85 directories, so
// a walk asks for many waiters.
function writeLimitTree(dir) {
  const level = (depth) => {
    const layout = {};
    for (let i = 0; i < 4; i += 1) layout[`f${i}`] = 100 * i + depth;
    if (depth < 3) for (let i = 0; i < 4; i += 1) layout[`d${i}`] = level(depth + 1);
    return layout;
  };
  writeTree(dir, level(0));
}

test('a process limit that refuses the waiter threads leaves folderSize exact, and the process alive', async (t) => {
  const cgroup = makePidsCgroup();
  if (cgroup.refusal) return t.skip(cgroup.refusal);
  t.after(() => fs.rmdirSync(cgroup.dir));
  const tree = makeTempDir();
  t.after(() => removeTree(tree));
  writeLimitTree(tree);
  // Threads the limit leaves beyond what the process runs: none (every
  // waiter refused: the turns run on the workers), and a few.
  for (const spare of [0, 3]) {
    const child = await runChildAsync('limited_threads', [tree, cgroup.dir, spare]);
    assert.equal(child.signal, null, `spare ${spare}: ${child.stderr}`);
    assert.equal(child.status, 0, `spare ${spare}: ${child.stderr}`);
    assert.equal(child.stderr, '');
    const seen = JSON.parse(child.stdout);
    assert.equal(seen.before, seen.plain, child.stdout);
    assert.equal(seen.after, seen.plain, child.stdout);
    for (const walk of seen.walks) assert.equal(walk.bytes, seen.plain, child.stdout);
    // The limit did refuse, and no more waiters started than it let.
    assert.ok(seen.counts.refused >= 1, child.stdout);
    assert.ok(seen.counts.waitersStarted <= spare, child.stdout);
  }
});
