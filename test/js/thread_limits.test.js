'use strict';
// Threads as a resource the system may refuse: a process limit that
// refuses the waiter threads a walk asks for leaves the walk narrower and
// exact, never an aborted process. The walks run in a child that puts
// itself under the limit once its pool's workers run (test/js/children/
// limited_threads.js), and make every turn of folderSize ask for a waiter:
// a pids cgroup, and an unprivileged user's RLIMIT_NPROC (ulimit -u).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const {
  testAddonPath, childPath, makeTempDir, removeTree, writeTree, runChildAsync, stageUnprivileged,
} = require('./helpers');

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

// Checks what a limited child printed: every total the plain walk's, no
// more waiters than the limit leaves, and, where it leaves none, that it did
// refuse (so the walk asked for waiters and went on without). With some
// spare, how many waiters a walk asks for at once depends on the machine's
// pace, so a refusal there is not required.
function assertExactUnderTheLimit(child, label, spare) {
  assert.equal(child.signal, null, `${label}: ${child.stderr}`);
  assert.equal(child.status, 0, `${label}: ${child.stderr}`);
  assert.equal(child.stderr, '', label);
  const seen = JSON.parse(child.stdout.slice(child.stdout.indexOf('{')));
  assert.equal(seen.before, seen.plain, child.stdout);
  assert.equal(seen.after, seen.plain, child.stdout);
  for (const walk of seen.walks) assert.equal(walk.bytes, seen.plain, child.stdout);
  assert.ok(seen.counts.waitersStarted <= spare, `${label}: ${child.stdout}`);
  if (spare === 0) assert.ok(seen.counts.refused >= 1, `${label}: ${child.stdout}`);
  return seen;
}

test('a pids cgroup that refuses the waiter threads leaves folderSize exact, and the process alive', async (t) => {
  // Seen in Bun 1.5, now and then: its own thread refused by the limit, it
  // calls abort(), as under the user's limit below.
  if (process.versions.bun) return t.skip('Bun ends itself when the limit refuses a thread of its own');
  const cgroup = makePidsCgroup();
  if (cgroup.refusal) return t.skip(cgroup.refusal);
  t.after(() => fs.rmdirSync(cgroup.dir));
  const tree = makeTempDir();
  t.after(() => removeTree(tree));
  writeLimitTree(tree);
  // Threads the limit leaves beyond what the process runs: none (every
  // waiter refused: the turns run on the workers), and a few.
  for (const spare of [0, 3]) {
    const child = await runChildAsync('limited_threads', [testAddonPath, tree, spare, 'cgroup', cgroup.dir]);
    assertExactUnderTheLimit(child, `spare ${spare}`, spare);
  }
});

test('a pool that gets no thread at all fails its calls with an error, not the process', async (t) => {
  const cgroup = makePidsCgroup();
  if (cgroup.refusal) return t.skip(cgroup.refusal);
  t.after(() => fs.rmdirSync(cgroup.dir));
  const tree = makeTempDir();
  t.after(() => removeTree(tree));
  writeLimitTree(tree);
  const child = await runChildAsync('limited_threads', [testAddonPath, tree, 0, 'cgroup-first', cgroup.dir]);
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stderr, '');
  const seen = JSON.parse(child.stdout);
  assert.deepEqual(seen.getFolderSize,
    { code: 'GenericFailure', message: 'The system refused to start a thread for the call' }, child.stdout);
  assert.deepEqual(seen.folderSize, { code: 'GenericFailure', message: 'Failed to start the walk' }, child.stdout);
  assert.equal(seen.counts.started, 0, child.stdout);
});

// spawnSync's options (a user to run as, say) for a child that runs
// without blocking this process.
function runAsyncAs(command, args, options) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    child.on('close', (status, signal) => resolve({ status, signal, stdout, stderr }));
  });
}

test('an unprivileged user\'s ulimit -u that refuses the waiter threads leaves folderSize exact', async (t) => {
  if (process.platform !== 'linux') return t.skip('RLIMIT_NPROC is counted per user here on Linux only');
  // Seen in Bun 1.5: its main thread calls abort() under the limit, its own
  // thread refused, before the walks.
  if (process.versions.bun) return t.skip('Bun ends itself when the limit refuses a thread of its own');
  // The limit counts every thread of the child's user, so the user must be
  // the child's alone (other tests run as nobody meanwhile): a uid of its
  // own, which only root can take.
  if (process.getuid() !== 0) return t.skip('running as a user of its own needs root');
  const probe = spawnSync('prlimit', ['--version'], { encoding: 'utf8' });
  if (probe.error) return t.skip(`no prlimit to lower a limit with: ${probe.error.message}`);
  // The child runs from a world-readable stage, on a tree there.
  const { stage, staged, options } = stageUnprivileged(t, {
    'limited_threads.js': childPath('limited_threads'),
    'sizewalk_test.node': testAddonPath,
  });
  const tree = path.join(stage, 'tree');
  fs.mkdirSync(tree);
  writeLimitTree(tree);
  fs.chmodSync(stage, 0o755);
  for (const spare of [0, 3]) {
    const child = await runAsyncAs(process.execPath,
      [staged['limited_threads.js'], staged['sizewalk_test.node'], tree, spare, 'nproc'],
      { ...options, uid: 2_000_000_000 + process.pid, gid: 65534 });
    const refused = /^refused: (.*)$/m.exec(child.stdout);
    if (refused) return t.skip(`cannot lower RLIMIT_NPROC here: ${refused[1]}`);
    assertExactUnderTheLimit(child, `spare ${spare}`, spare);
  }
});
