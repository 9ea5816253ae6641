'use strict';
// A file system that stops answering (a hung NFS or FUSE mount), made of
// the bench's FUSE passthrough (bench/latency_fs.c, built with the tests
// where libfuse3 is installed) whose daemon the child stops mid-walk: the
// walk's abort rejects, other folders are still walked, a worker thread
// stuck there is terminated and the process exits, none of it waiting for
// the threads that wait in the kernel (test/js/children/hung_fs.js).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { testAddonPath, makeTempDir, removeTree, writeTree, runChildAsync } = require('./helpers');

// The FUSE daemon of the test build, or why there is none.
function fuseRefusal() {
  if (process.platform !== 'linux') return 'FUSE mounts are tested on Linux';
  if (!fs.existsSync('/dev/fuse')) return 'the kernel offers no FUSE here (no /dev/fuse)';
  const daemon = path.join(path.dirname(testAddonPath), '..', 'sizewalk_test_fuse');
  if (!fs.existsSync(daemon)) return `no FUSE daemon built (${daemon}: libfuse3-dev missing at the build)`;
  return null;
}

// Mounts `source` at `mount` with no delay; resolves to the daemon's
// process, or to { refusal } when the mount does not come up.
async function mountPassthrough(source, mount) {
  const daemon = path.join(path.dirname(testAddonPath), '..', 'sizewalk_test_fuse');
  // No sanitizer's preload in a program built without it.
  const child = spawn(daemon, [source, mount, '0'], {
    stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, LD_PRELOAD: '' },
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  let exited = false;
  child.once('exit', () => { exited = true; });
  const parent = fs.statSync(path.dirname(mount)).dev;
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline && !exited) {
    try {
      if (fs.statSync(mount).dev !== parent) return { child };
    } catch {}
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  child.kill('SIGKILL');
  return { refusal: `the FUSE mount did not come up: ${stderr.trim() || 'no word from the daemon'}` };
}

function unmount(mount, child) {
  // A stopped daemon still dies of SIGKILL, which ends the connection: the
  // waiting requests fail and the mount can go.
  child.kill('SIGKILL');
  spawnSync('fusermount3', ['-u', '-z', mount], { stdio: 'ignore' });
  spawnSync('umount', ['-l', mount], { stdio: 'ignore' });
}

test('a FUSE mount that stops answering mid-walk: the abort rejects, other folders are walked, ' +
  'a worker thread is terminated and the process exits', async (t) => {
  const refusal = fuseRefusal();
  if (refusal) return t.skip(refusal);
  const dir = makeTempDir();
  // The mount goes first: a walk of it while the daemon is stopped would
  // wait with the rest.
  let mounted = null;
  t.after(() => {
    if (mounted?.child) unmount(path.join(dir, 'mount'), mounted.child);
    removeTree(dir);
  });
  const level = (depth) => {
    const layout = {};
    for (let i = 0; i < 3; i += 1) layout[`f${i}`] = 10 * i + depth;
    if (depth < 3) for (let i = 0; i < 3; i += 1) layout[`d${i}`] = level(depth + 1);
    return layout;
  };
  const [source, mount, other] = ['source', 'mount', 'other'].map((name) => path.join(dir, name));
  for (const folder of [source, mount, other]) fs.mkdirSync(folder);
  writeTree(source, level(0));
  writeTree(other, level(1));
  mounted = await mountPassthrough(source, mount);
  if (mounted.refusal) return t.skip(mounted.refusal);

  // One worker: the hung walk's thread is the pool's only one, so the
  // other calls are served only by a thread started in its place.
  // LeakSanitizer stops every thread at exit to look through its memory; a
  // thread held in the kernel by the stopped daemon never stops, so the
  // exit would wait for it: no leak check in this child.
  const leaks = process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS}:detect_leaks=0` } : {};
  const child = await runChildAsync('hung_fs', [mount, other, mounted.child.pid], {
    env: { SIZEWALK_WORKER_THREADS: '1', ...leaks },
  });
  assert.equal(child.signal, null, `did not exit: ${child.stderr}`);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stderr, '');
  const seen = JSON.parse(child.stdout);
  assert.deepEqual(seen.served, [seen.expected, seen.expected], child.stdout);
  assert.equal(seen.how, 'aborted', child.stdout);
  assert.equal(seen.afterTermination, seen.expected, child.stdout);
  // The threads left in the kernel are counted and replaced, within the
  // bound.
  assert.ok(seen.counts.stuck >= 1, child.stdout);
  assert.ok(seen.counts.replacements >= 1 && seen.counts.replacements <= 4, child.stdout);
});
