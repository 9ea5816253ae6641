'use strict';
// The module's life in a process: the pool, worker threads, exit and
// termination. Each case runs in a child, since the process is the subject.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  addonPath, testAddonPath, makeTempDir, removeTree, writeTree, runNode, runNodeAsync,
} = require('./helpers');

const helpers = JSON.stringify(path.join(__dirname, 'helpers.js'));
const addon = JSON.stringify(addonPath);
const testAddon = JSON.stringify(testAddonPath);

// A tree big enough that a walk is still running when it is interrupted.
let bigTree;
test.before(() => {
  bigTree = makeTempDir();
  for (let d = 0; d < 40; d += 1) {
    const dir = path.join(bigTree, `d${d}`);
    fs.mkdirSync(dir);
    for (let f = 0; f < 250; f += 1) fs.writeFileSync(path.join(dir, `f${f}`), 'x');
  }
});
test.after(() => removeTree(bigTree));

test('the pool starts at load, and environments share it', () => {
  const child = runNode(`
    const { poolThreadCount } = require(${helpers});
    const { Worker } = require('node:worker_threads');
    const before = poolThreadCount();
    const { getFolderSize } = require(${addon});
    const atLoad = poolThreadCount();
    const source = 'const { parentPort } = require("node:worker_threads");' +
      'const m = require(' + JSON.stringify(${addon}) + ');' +
      'm.getFolderSize(' + JSON.stringify(__dirname) + ').then(v => parentPort.postMessage(typeof m.getFolderSize + " " + typeof v));';
    const workers = Array.from({ length: 4 }, () => new Worker(source, { eval: true }));
    Promise.all(workers.map((w) => new Promise((resolve) => w.once('message', resolve))))
      .then(async (messages) => {
        const own = await getFolderSize(__dirname);
        console.log(JSON.stringify({ before, atLoad, messages, after: poolThreadCount(), own: typeof own }));
        workers.forEach((w) => w.terminate());
      });
  `, { env: { SIZEWALK_WORKER_THREADS: '3' } });
  assert.equal(child.status, 0, child.stderr);
  const seen = JSON.parse(child.stdout);
  assert.deepEqual(seen, {
    before: 0, atLoad: 3, after: 3, own: 'bigint',
    messages: Array(4).fill('function bigint'),
  });
});

test('the worker-count variable', async (t) => {
  const accepted = [['3', 3], ['+3', 3], ['1', 1]];
  for (const [value, count] of accepted) {
    const child = runNode(`
      const { poolThreadCount } = require(${helpers});
      require(${addon});
      console.log(poolThreadCount());
    `, { env: { SIZEWALK_WORKER_THREADS: value } });
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stdout.trim(), String(count), value);
  }
  for (const value of ['0', 'abc', ' 3', '', '3x', '-1']) {
    const child = runNode(`require(${addon}); console.log('loaded');`,
      { env: { SIZEWALK_WORKER_THREADS: value } });
    assert.notEqual(child.status, 0, JSON.stringify(value));
    assert.equal(child.stdout, '', JSON.stringify(value));
    assert.match(child.stderr, /SIZEWALK_WORKER_THREADS/, JSON.stringify(value));
    if (value !== '0') assert.ok(child.stderr.includes(`"${value}"`), child.stderr);
  }
});

test('abnormal ends reject the call and the worker serves later calls', () => {
  const child = runNode(`
    const t = require(${testAddon});
    (async () => {
      const out = [];
      for (const kind of ['constant', 'other', 'constant']) {
        await t.failingCall(kind).then(
          () => out.push('fulfilled'),
          (e) => out.push(e.code + ': ' + e.message));
      }
      out.push(String(await t.sleepingCall(5)));
      console.log(JSON.stringify(out));
    })();
  `, { env: { SIZEWALK_WORKER_THREADS: '1' } });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), [
    'GenericFailure: the walk met a constant failure',
    'GenericFailure: Panic in async function',
    'GenericFailure: the walk met a constant failure',
    '5',
  ]);
  assert.match(child.stderr, /ended a task abnormally: the walk met a constant failure/);
  assert.match(child.stderr, /ended a task abnormally: formatted failure 42/);
});

test('a pending call keeps the process alive, a settled one does not', () => {
  const started = Date.now();
  const child = runNode(`
    const t = require(${testAddon});
    t.sleepingCall(300).then((v) => console.log('settled', v));
  `, { timeout: 20_000 });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, 'settled 300n\n');
  assert.ok(Date.now() - started >= 300);
});

test('process.exit() with walks in flight exits cleanly, every time', async () => {
  const tree = JSON.stringify(bigTree);
  const sources = [
    // Walks of the main thread only: the pool is shut down at exit.
    `const { getFolderSize } = require(${addon});
     for (let i = 0; i < 32; i += 1) getFolderSize(${tree});
     setTimeout(() => process.exit(7), Math.floor(Math.random() * 4));`,
    // Walks of a worker thread too: its environment goes first, and the
    // pool is left running after two registrations.
    `const { Worker } = require('node:worker_threads');
     const { getFolderSize } = require(${addon});
     for (let i = 0; i < 8; i += 1) getFolderSize(${tree});
     const w = new Worker('const m = require(' + JSON.stringify(${addon}) + ');' +
       'for (let i = 0; i < 16; i += 1) m.getFolderSize(' + JSON.stringify(${tree}) + ');' +
       'require("node:worker_threads").parentPort.postMessage(1);', { eval: true });
     w.once('message', () => setTimeout(() => process.exit(7), Math.random() * 4));`,
  ];
  for (const source of sources) {
    for (let batch = 0; batch < 4; batch += 1) {
      const runs = await Promise.all(Array.from({ length: 8 }, () => runNodeAsync(source)));
      for (const run of runs) {
        assert.equal(run.signal, null, run.stderr);
        assert.equal(run.status, 7, run.stderr);
      }
    }
  }
});

test('terminating workers mid-walk never crashes the process', { timeout: 300_000 }, async () => {
  const child = await runNodeAsync(`
    const { Worker } = require('node:worker_threads');
    const { getFolderSize } = require(${addon});
    const tree = ${JSON.stringify(bigTree)};
    const body = (exitInside) => \`
      const { getFolderSize } = require(\${JSON.stringify(${addon})});
      const t = require(\${JSON.stringify(${testAddon})});
      for (let i = 0; i < 16; i += 1) getFolderSize(\${JSON.stringify(tree)});
      t.sleepingCall(1);
      require('node:worker_threads').parentPort.postMessage('walking');
      \${exitInside ? 'setTimeout(() => process.exit(3), Math.random() * 5);' : ''}
    \`;
    (async () => {
      for (let run = 0; run < 120; run += 1) {
        const exitInside = run % 4 === 3;
        const worker = new Worker(body(exitInside), { eval: true });
        const exited = new Promise((resolve) => worker.once('exit', resolve));
        await new Promise((resolve) => worker.once('message', resolve));
        await new Promise((resolve) => setTimeout(resolve, Math.random() * 6));
        if (!exitInside) await worker.terminate();
        await exited;
      }
      console.log(String(await getFolderSize(tree)));
    })();
  `, { timeout: 240_000 });
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout.trim(), '10000');
});

test('a failing export throws that exception and the pool still starts', () => {
  const child = runNode(`
    const { poolThreadCount } = require(${helpers});
    const failure = new Error('no exports here');
    const exports = new Proxy({}, {
      set() { throw failure; },
      defineProperty() { throw failure; },
    });
    const module = { exports };
    let caught;
    try { process.dlopen(module, ${addon}); } catch (e) { caught = e; }
    console.log(JSON.stringify({ same: caught === failure, threads: poolThreadCount() }));
  `, { env: { SIZEWALK_WORKER_THREADS: '2' } });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), { same: true, threads: 2 });
});

// Permission cases need an unprivileged user, since CI runs as root; the
// child gets the addon from a world-readable temp dir.
function stageLockedTree(t) {
  const stage = makeTempDir();
  t.after(() => removeTree(stage));
  fs.copyFileSync(addonPath, path.join(stage, 'sizewalk.node'));
  fs.chmodSync(path.join(stage, 'sizewalk.node'), 0o755);
  const tree = path.join(stage, 'tree');
  fs.mkdirSync(tree, { mode: 0o755 });
  writeTree(tree, { a: 10, locked: { hidden: 5 } });
  fs.chmodSync(path.join(tree, 'locked'), 0);
  const script = `
    const { getFolderSize } = require(${JSON.stringify(path.join(stage, 'sizewalk.node'))});
    getFolderSize(process.argv[1]).then(
      (v) => console.log('fulfilled ' + v),
      (e) => console.log(e.code + '|' + e.message));
  `;
  const options = { cwd: stage, encoding: 'utf8', timeout: 30_000 };
  if (process.getuid() === 0) Object.assign(options, { uid: 65534, gid: 65534 });
  return { stage, tree, script, options };
}

test('an unreadable directory fails the walk with one standard-error line', (t) => {
  const { tree, script, options } = stageLockedTree(t);
  const { spawnSync } = require('node:child_process');
  const cases = [
    [tree, `${tree}/locked`],
    [`${tree}/`, `${tree}/locked`],
    ['tree', 'tree/locked'],
  ];
  for (const [root, shown] of cases) {
    const child = spawnSync(process.execPath, ['-e', script, root], options);
    if (child.error) return t.skip(`cannot run unprivileged: ${child.error.message}`);
    assert.equal(child.status, 0, child.stderr);
    const text = `IO error for operation on ${shown}: Permission denied (os error 13)`;
    assert.equal(child.stderr, `error: ${text}\n`);
    assert.equal(child.stdout, `GenericFailure|Failed to traverse directory: ${text}\n`);
  }
});

test('a standard error that cannot be written ends the walk abnormally', async (t) => {
  const { tree, script, options } = stageLockedTree(t);
  const { spawn } = require('node:child_process');
  const child = spawn(process.execPath, ['-e', script, tree], { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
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
