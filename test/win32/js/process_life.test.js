'use strict';
// The module's life in a Windows process, each case in a child node.exe:
// the pool and its thread descriptions, worker threads, exit and termination
// with walks in flight, a failing export, and the standard-error line.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  addonPath, testAddonPath, makeTempDir, removeTree, packagePath: root,
} = require('../../js/helpers');
const { wideTree } = require('../../js/canned_trees');
const { runIn, runInAsync, watchChild, lockedTree } = require('./win32_helpers');

const addon = JSON.stringify(addonPath);
const testAddon = JSON.stringify(testAddonPath);
const run = (source, options) => runIn(root, source, options);

let bigTree;
test.before(() => {
  bigTree = makeTempDir();
  wideTree(bigTree, 20, 100);
});
test.after(() => removeTree(bigTree));

// The test addon is a module of its own with a pool of its own, so the
// addon's pool is what the count grows by once the addon is loaded.
test('the pool starts at load, carries its name, and environments share it', () => {
  const child = run(`
    const t = require(${testAddon});
    const { Worker } = require('node:worker_threads');
    const before = t.poolThreadCount();
    const { getFolderSize } = require(${addon});
    const atLoad = t.poolThreadCount() - before;
    const source = 'const { parentPort } = require("node:worker_threads");' +
      'const m = require(' + JSON.stringify(${addon}) + ');' +
      'm.getFolderSize(' + JSON.stringify(__dirname) + ').then(v => parentPort.postMessage(typeof m.getFolderSize + " " + typeof v));';
    const workers = Array.from({ length: 3 }, () => new Worker(source, { eval: true }));
    Promise.all(workers.map((w) => new Promise((resolve) => w.once('message', resolve))))
      .then(async (messages) => {
        const own = await getFolderSize(__dirname);
        console.log(JSON.stringify({ atLoad, messages, after: t.poolThreadCount() - before, own: typeof own }));
        workers.forEach((w) => w.terminate());
      });
  `, { env: { SIZEWALK_WORKER_THREADS: '3' } });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), {
    atLoad: 3, after: 3, own: 'bigint', messages: Array(3).fill('function bigint'),
  });
});

test('the worker-count variable, and one worker per logical processor without it', () => {
  const count = `console.log(require(${testAddon}).poolThreadCount());`;
  for (const [value, expected] of [['3', 3], ['+3', 3], ['1', 1]]) {
    const child = run(count, { env: { SIZEWALK_WORKER_THREADS: value } });
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stdout.trim(), String(expected), value);
  }
  const byDefault = run(count, { env: { SIZEWALK_WORKER_THREADS: undefined } });
  assert.equal(byDefault.status, 0, byDefault.stderr);
  assert.equal(byDefault.stdout.trim(), String(os.cpus().length));

  for (const value of ['0', 'abc', ' 3', '', '3x', '-1']) {
    const child = run(`require(${addon}); console.log('loaded');`,
      { env: { SIZEWALK_WORKER_THREADS: value } });
    assert.notEqual(child.status, 0, JSON.stringify(value));
    assert.equal(child.stdout, '', JSON.stringify(value));
    assert.match(child.stderr, /sizewalk: fatal: SIZEWALK_WORKER_THREADS/, JSON.stringify(value));
    if (value !== '0') assert.ok(child.stderr.includes(`"${value}"`), child.stderr);
  }
});

test('abnormal ends reject the call and the worker serves later calls', () => {
  const child = run(`
    const t = require(${testAddon});
    (async () => {
      const out = [];
      for (const kind of ['constant', 'other']) {
        await t.failingCall(kind).then(() => out.push('fulfilled'), (e) => out.push(e.code + ': ' + e.message));
      }
      out.push(String(await t.sleepingCall(5)));
      console.log(JSON.stringify(out));
    })();
  `, { env: { SIZEWALK_WORKER_THREADS: '1' } });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), [
    'GenericFailure: the walk met a constant failure',
    'GenericFailure: Panic in async function',
    '5',
  ]);
  assert.match(child.stderr, /thread 'sizewalk-worker' ended a task abnormally: formatted failure 42/);
});

test('a pending call keeps the process alive, a settled one does not', () => {
  const started = Date.now();
  const child = run(`
    require(${testAddon}).sleepingCall(300).then((v) => console.log('settled', v));
  `);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, 'settled 300n\n');
  assert.ok(Date.now() - started >= 300);
});

test('process.exit() with walks in flight exits cleanly, every time', async () => {
  const tree = JSON.stringify(bigTree);
  const sources = [
    `const { getFolderSize } = require(${addon});
     for (let i = 0; i < 32; i += 1) getFolderSize(${tree});
     setTimeout(() => process.exit(7), Math.floor(Math.random() * 4));`,
    `const { Worker } = require('node:worker_threads');
     const { getFolderSize } = require(${addon});
     for (let i = 0; i < 8; i += 1) getFolderSize(${tree});
     const w = new Worker('const m = require(' + JSON.stringify(${addon}) + ');' +
       'for (let i = 0; i < 16; i += 1) m.getFolderSize(' + JSON.stringify(${tree}) + ');' +
       'require("node:worker_threads").parentPort.postMessage(1);', { eval: true });
     w.once('message', () => setTimeout(() => process.exit(7), Math.random() * 4));`,
  ];
  for (const source of sources) {
    for (let batch = 0; batch < 2; batch += 1) {
      const runs = await Promise.all(Array.from({ length: 8 }, () => runInAsync(root, source, { exits: true })));
      for (const r of runs) assert.equal(r.status, 7, r.stderr);
    }
  }
});

test('terminating workers mid-walk never crashes the process', { timeout: 300_000 }, async () => {
  const child = await runInAsync(root, `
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
      for (let run = 0; run < 40; run += 1) {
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
  `);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout.trim(), '2000');
});

test('a failing export throws that exception and the pool still starts', () => {
  const child = run(`
    const t = require(${testAddon});
    const before = t.poolThreadCount();
    const failure = new Error('no exports here');
    const exports = new Proxy({}, { set() { throw failure; }, defineProperty() { throw failure; } });
    let caught;
    try { process.dlopen({ exports }, ${addon}); } catch (e) { caught = e; }
    console.log(JSON.stringify({ same: caught === failure, threads: t.poolThreadCount() - before }));
  `, { env: { SIZEWALK_WORKER_THREADS: '2' } });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), { same: true, threads: 2 });
});

const script = `
  const { getFolderSize } = require(${addon});
  getFolderSize(process.argv[1]).then(
    (v) => console.log('fulfilled ' + v),
    (e) => console.log(e.code + '|' + e.message));
`;

test('an unreadable directory fails the walk with one standard-error line',
  { skip: !lockedTree && 'no locked tree from the runner' }, (t) => {
    try {
      fs.readdirSync(path.join(lockedTree, 'locked'));
      return t.skip('wine lists the locked directory: it runs with DAC override');
    } catch {}
    const parent = path.dirname(lockedTree);
    const base = path.basename(lockedTree);
    for (const [root, shown, cwd] of [
      [lockedTree, `${lockedTree}\\locked`, parent],
      [`${lockedTree}\\`, `${lockedTree}\\locked`, parent],
      [`${lockedTree}/`, `${lockedTree}/locked`, parent],
      [base, `${base}\\locked`, parent],
    ]) {
      const child = runIn(cwd, script, { args: [root] });
      assert.equal(child.status, 0, child.stderr);
      const prefix = `GenericFailure|Failed to traverse directory: `;
      assert.ok(child.stdout.startsWith(prefix), child.stdout);
      const text = child.stdout.slice(prefix.length, -1);
      assert.match(text, /^IO error for operation on (.*): \S.* \(os error 5\)$/);
      assert.ok(text.startsWith(`IO error for operation on ${shown}: `), text);
      assert.equal(child.stderr, `error: ${text}\n`);
    }
  });

test('a standard error that cannot be written ends the walk abnormally',
  { skip: !lockedTree && 'no locked tree from the runner' }, async (t) => {
    try {
      fs.readdirSync(path.join(lockedTree, 'locked'));
      return t.skip('wine lists the locked directory: it runs with DAC override');
    } catch {}
    const { spawn } = require('node:child_process');
    const argv = ['-e', script, lockedTree];
    const child = spawn(process.execPath, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
    child.stderr.destroy();  // no reader: the line meets a closing pipe
    let stdout = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    const status = await watchChild(child, argv);
    assert.equal(status, 0);
    assert.equal(stdout, 'GenericFailure|Panic in async function\n');
  });
