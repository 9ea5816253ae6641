'use strict';
// folderSize against callers that misbehave: look-alike signals whose
// methods or getters throw or call back at odd times, and option arrays that
// answer differently each time they are read. What must hold: a throw leaves
// no walk running and no Promise unhandled, an abort stops the walk, and the
// patterns the addon gets are the ones that were checked.
const test = require('node:test');
const assert = require('node:assert/strict');
const { setTimeout: sleep } = require('node:timers/promises');
const { makeFolderSize } = require('../../lib/folder_size');
const { addonPath, makeTempDir, removeTree, writeTree } = require('./helpers');

// folderSize over the real addon, with its starts and cancels recorded.
function spiedFolderSize() {
  const real = require(addonPath);
  const addon = Object.create(real);
  const events = [];
  addon.startFolderSize = (...args) => {
    const started = real.startFolderSize(...args);
    events.push({ start: args, walk: started.walk });
    return started;
  };
  addon.cancelFolderSize = (walk) => {
    events.push({ cancel: walk });
    return real.cancelFolderSize(walk);
  };
  return { folderSize: makeFolderSize(addon), events };
}

function watchUnhandled(t) {
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  process.on('unhandledRejection', onUnhandled);
  t.after(() => process.off('unhandledRejection', onUnhandled));
  return unhandled;
}

test('a look-alike signal that throws or calls back early leaves no walk unstopped', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { a: 3, sub: { b: 4 } });
  const unhandled = watchUnhandled(t);
  const thrown = new Error('from the signal');

  // A throw while subscribing: it reaches the caller, and no walk starts
  // (which, failing later, would reject with nobody listening).
  for (const root of [dir, `${dir}/missing`]) {
    const { folderSize, events } = spiedFolderSize();
    const signal = { aborted: false, addEventListener() { throw thrown; }, removeEventListener() {} };
    assert.throws(() => folderSize(root, { signal }), (error) => error === thrown);
    assert.deepEqual(events, [], root);
  }

  // A signal that runs the listener as it is added (as one aborted already
  // might): the walk that then starts is cancelled at once.
  {
    const { folderSize, events } = spiedFolderSize();
    const reason = new Error('early');
    const signal = {
      aborted: false, reason, addEventListener(type, listener) { listener(); }, removeEventListener() {},
    };
    const error = await folderSize(dir, { signal }).catch((e) => e);
    assert.equal(error.name, 'AbortError');
    assert.equal(error.cause, reason);
    assert.deepEqual(events.map((e) => Object.keys(e)[0]), ['start', 'cancel']);
    assert.equal(events[1].cancel, events[0].walk);
  }

  // A reason getter that throws when the abort comes: the listener must not
  // throw back into the signal's dispatch, and the walk still stops, with
  // what the getter threw.
  {
    const { folderSize, events } = spiedFolderSize();
    let listener = null;
    const signal = {
      aborted: false,
      get reason() { throw thrown; },
      addEventListener(type, l) { listener = l; },
      removeEventListener() {},
    };
    const promise = folderSize(dir, { signal });
    signal.aborted = true;
    listener();
    assert.equal(await promise.catch((e) => e), thrown);
    assert.deepEqual(events.map((e) => Object.keys(e)[0]), ['start', 'cancel']);
    // And when it is aborted already: a rejection, and no walk.
    const { folderSize: again, events: none } = spiedFolderSize();
    assert.equal(await again(dir, { signal }).catch((e) => e), thrown);
    assert.deepEqual(none, []);
  }

  await sleep(20);
  assert.deepEqual(unhandled, []);
});

test('exclude is read once: the patterns checked are the patterns used', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { keep: 5, skip: 7 });
  // Each element answers a harmless pattern the first time it is read and
  // one that must be refused after that.
  const changing = (later) => {
    const reads = new Map();
    return new Proxy(['skip'], {
      get(target, key, receiver) {
        if (key !== '0') return Reflect.get(target, key, receiver);
        reads.set(key, (reads.get(key) ?? 0) + 1);
        return reads.get(key) === 1 ? 'skip' : later;
      },
    });
  };
  for (const later of ['/', 'a\0b', '']) {
    const { folderSize, events } = spiedFolderSize();
    const totals = await folderSize(dir, { exclude: changing(later) });
    assert.equal(events[0].start[3], 'skip', JSON.stringify(later));
    assert.deepEqual(totals, { bytes: 5n, files: 1, directories: 1, errors: [] }, JSON.stringify(later));
  }
});
