'use strict';
// Load on the pool and the call bridge, for the sanitizer runs
// (scripts/sanitize.sh; npm test does not run it): many calls at once from
// the main thread while worker threads make their own and are terminated
// mid-walk, during loading, or end themselves with process.exit(). Every call
// of an environment that stays settles with its own outcome.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { addonPath, testAddonPath, makeTempDir, removeTree } = require('../helpers');

// Fewer workers than calls, so calls queue and the queue is dropped from.
process.env.SIZEWALK_WORKER_THREADS ??= '4';
const shipped = require(addonPath);
const t_ = require(testAddonPath);

// Wide directories, and a chain deeper than the walker keeps open at once.
function makeFixture(dir) {
  let total = 0;
  for (let d = 0; d < 8; d += 1) {
    const sub = path.join(dir, `d${d}`);
    fs.mkdirSync(sub);
    for (let f = 0; f < 40; f += 1) {
      const size = (d * 40 + f) % 17;
      fs.writeFileSync(path.join(sub, `f${f}`), Buffer.alloc(size, 0x61));
      total += size;
    }
  }
  let deep = dir;
  for (let level = 0; level < 14; level += 1) {
    deep = path.join(deep, `l${level}`);
    fs.mkdirSync(deep);
    fs.writeFileSync(path.join(deep, 'x'), 'xyz');
    total += 3;
  }
  return BigInt(total);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One round of calls of every kind from the main thread, each checked.
function mainRound(tree, total, missing, round) {
  const calls = [];
  for (let i = 0; i < 48; i += 1) {
    const module = i % 2 === 0 ? shipped : t_;
    calls.push(module.getFolderSize(tree).then((v) => assert.equal(v, total)));
    calls.push(module.getFolderSize(missing).then(
      () => assert.fail('a missing root was walked'),
      (e) => assert.equal(e.message, `Path does not exist: ${missing}`)));
    calls.push(t_.sleepingCall(i % 3).then((v) => assert.equal(v, BigInt(i % 3))));
  }
  if (round % 4 === 0) {
    calls.push(t_.failingCall('constant').then(
      () => assert.fail('an abnormal end fulfilled'),
      (e) => assert.equal(e.message, 'the walk met a constant failure')));
  }
  return Promise.all(calls);
}

// A worker thread that queues walks and tells when it has; when asked to
// finish, it awaits them and posts their totals.
function workerSource(tree, ending) {
  return `
    const { parentPort } = require('node:worker_threads');
    const t = require(${JSON.stringify(testAddonPath)});
    const walks = [];
    for (let i = 0; i < 12; i += 1) walks.push(t.getFolderSize(${JSON.stringify(tree)}));
    walks.push(t.sleepingCall(2));
    parentPort.postMessage('queued');
    ${ending === 'finish'
    ? "Promise.all(walks).then((v) => parentPort.postMessage(v.map(String)));"
    : ending === 'exit' ? 'setTimeout(() => process.exit(0), Math.random() * 4);' : ''}
  `;
}

// How a worker ends: terminated once its walks are queued, terminated at any
// moment (loading included), exits by itself, or finishes and reports.
const endings = ['terminate-queued', 'terminate-any', 'exit', 'finish'];

async function runWorker(tree, total, ending) {
  const worker = new Worker(workerSource(tree, ending), { eval: true });
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  const messages = [];
  worker.on('message', (m) => messages.push(m));
  if (ending === 'terminate-any') {
    await sleep(Math.random() * 15);
    await worker.terminate();
  } else if (ending === 'terminate-queued') {
    while (messages.length === 0) await sleep(1);
    await sleep(Math.random() * 6);
    await worker.terminate();
  }
  await exited;
  if (ending === 'finish') {
    assert.deepEqual(messages[1], [...Array(12).fill(String(total)), '2']);
  }
}

test('concurrent calls from the main thread and from worker threads that end mid-walk',
  { timeout: 240_000 }, async (t) => {
    const dir = makeTempDir();
    t.after(() => removeTree(dir));
    const tree = path.join(dir, 'tree');
    fs.mkdirSync(tree);
    const total = makeFixture(tree);
    const missing = path.join(dir, 'missing');

    let workersDone = false;
    const churn = (async () => {
      for (let batch = 0; batch < 10; batch += 1) {
        await Promise.all(endings.map((ending) => runWorker(tree, total, ending)));
      }
      workersDone = true;
    })();
    let rounds = 0;
    while (!workersDone || rounds < 4) {
      await mainRound(tree, total, missing, rounds);
      rounds += 1;
    }
    await churn;
    // The pool still serves both modules after all of it.
    assert.equal(await shipped.getFolderSize(tree), total);
    assert.equal(await t_.getFolderSize(tree), total);
  });
