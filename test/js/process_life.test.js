'use strict';
// The module's life in a process: the pool, worker threads, exit and
// termination. Each case runs one of the programs in children/ in a child
// process, since the process is the subject.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  addonPath, childPath, makeTempDir, removeTree, runChild, runChildAsync, stageUnprivileged,
} = require('./helpers');
const { lockedTree, wideTree } = require('./canned_trees');

// A tree big enough that a walk is still running when it is interrupted.
let bigTree;
test.before(() => {
  bigTree = makeTempDir();
  wideTree(bigTree, 40, 250);
});
test.after(() => removeTree(bigTree));

test('the pool starts at load, and environments share it', () => {
  const child = runChild('pool_shared', [__dirname, 4], { env: { SIZEWALK_WORKER_THREADS: '3' } });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stderr, '');
  const seen = JSON.parse(child.stdout);
  assert.deepEqual(seen, {
    before: 0, atLoad: 3, after: 3, own: 'bigint',
    messages: Array(4).fill('function bigint'),
  });
});

test('the worker-count variable', async (t) => {
  const accepted = [['3', 3], ['+3', 3], ['1', 1]];
  for (const [value, count] of accepted) {
    const child = runChild('load_addon', [], { env: { SIZEWALK_WORKER_THREADS: value } });
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stderr, '', value);
    assert.equal(child.stdout.trim(), String(count), value);
  }
  const rejected = [
    ['0', 'must be greater than 0'],
    ...['abc', ' 3', '', '3x', '-1'].map((value) => [value, `is not a decimal number: "${value}"`]),
  ];
  for (const [value, problem] of rejected) {
    const child = runChild('load_addon', [], { env: { SIZEWALK_WORKER_THREADS: value } });
    const label = JSON.stringify(value);
    assert.equal(child.signal, 'SIGABRT', label);
    assert.equal(child.stdout, '', label);
    assert.equal(child.stderr, `sizewalk: fatal: SIZEWALK_WORKER_THREADS ${problem}\n`, label);
  }
});

test('abnormal ends reject the call and the worker serves later calls', () => {
  const child = runChild('abnormal_ends', [5, 'constant', 'other', 'constant'],
    { env: { SIZEWALK_WORKER_THREADS: '1' } });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), [
    'GenericFailure: the walk met a constant failure',
    'GenericFailure: Panic in async function',
    'GenericFailure: the walk met a constant failure',
    '5',
  ]);
  const ended = "thread 'sizewalk-worker' ended a task abnormally: ";
  assert.equal(child.stderr, [
    'the walk met a constant failure',
    'formatted failure 42',
    'the walk met a constant failure',
  ].map((text) => `${ended}${text}\n`).join(''));
});

test('a pending call keeps the process alive, a settled one does not', () => {
  const started = Date.now();
  const child = runChild('pending_call', [300], { timeout: 20_000 });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stderr, '');
  assert.equal(child.stdout, 'settled 300n\n');
  assert.ok(Date.now() - started >= 300);
});

test('process.exit() with walks in flight exits cleanly, every time', async () => {
  const cases = [
    // Walks of the main thread only: the pool is shut down at exit.
    { mainWalks: 32, workerWalks: 0, runs: 32 },
    { mainWalks: 100, workerWalks: 0, runs: 100 },
    // Walks of a worker thread too: its environment goes first, and the
    // pool is left running after two registrations.
    { mainWalks: 8, workerWalks: 16, runs: 32 },
  ];
  for (const { mainWalks, workerWalks, runs } of cases) {
    const args = [bigTree, mainWalks, workerWalks, 7];
    // 8 children at a time.
    for (let started = 0; started < runs; started += 8) {
      const batch = await Promise.all(Array.from({ length: Math.min(8, runs - started) },
        () => runChildAsync('exit_with_walks', args)));
      for (const run of batch) {
        assert.equal(run.signal, null, run.stderr);
        assert.equal(run.status, 7, run.stderr);
        assert.equal(run.stderr, '');
        assert.equal(run.stdout, '');
      }
    }
  }
});

test('terminating workers mid-walk never crashes the process', { timeout: 300_000 }, async () => {
  const child = await runChildAsync('terminate_workers', [bigTree, 120], { timeout: 240_000 });
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stderr, '');
  assert.equal(child.stdout, '10000\n');
});

test('a failing export throws that exception and the pool still starts', () => {
  const child = runChild('failing_export', [], { env: { SIZEWALK_WORKER_THREADS: '2' } });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stderr, '');
  assert.deepEqual(JSON.parse(child.stdout), { same: true, threads: 2 });
});

// Permission cases need an unprivileged user, since CI runs as root; the
// child gets its program and the addon from a world-readable temp dir.
function stageLockedTree(t) {
  const { stage, staged, options } = stageUnprivileged(t,
    { 'sizewalk.node': addonPath, 'walk_once.js': childPath('walk_once') });
  const tree = path.join(stage, 'tree');
  fs.mkdirSync(tree, { mode: 0o755 });
  lockedTree(tree);
  const argv = (root) => [staged['walk_once.js'], staged['sizewalk.node'], root];
  return { tree, argv, options };
}

test('an unreadable directory fails the walk with one standard-error line', (t) => {
  const { tree, argv, options } = stageLockedTree(t);
  const { spawnSync } = require('node:child_process');
  const cases = [
    [tree, `${tree}/locked`],
    [`${tree}/`, `${tree}/locked`],
    ['tree', 'tree/locked'],
  ];
  for (const [root, shown] of cases) {
    const child = spawnSync(process.execPath, argv(root), options);
    if (child.error) return t.skip(`cannot run unprivileged: ${child.error.message}`);
    assert.equal(child.status, 0, child.stderr);
    const text = `IO error for operation on ${shown}: Permission denied (os error 13)`;
    assert.equal(child.stderr, `error: ${text}\n`);
    assert.equal(child.stdout, `GenericFailure|Failed to traverse directory: ${text}\n`);
  }
});

test('a standard error that cannot be written ends the walk abnormally', async (t) => {
  const { tree, argv, options } = stageLockedTree(t);
  const { spawn } = require('node:child_process');
  const child = spawn(process.execPath, argv(tree), { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stderr.destroy();  // no reader: the line meets EPIPE, not EBADF
  let stdout = '';
  child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
  const status = await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('close', resolve);
  }).catch((error) => t.skip(`cannot run unprivileged: ${error.message}`));
  if (status === undefined) return;
  assert.equal(status, 0);
  assert.equal(stdout, 'GenericFailure|Panic in async function\n');
});
