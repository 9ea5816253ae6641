'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const async_hooks = require('node:async_hooks');
const { getFolderSize } = require('../..');
const { makeTempDir, removeTree, writeTree } = require('./helpers');
const { linksTree, notDirectoriesTree } = require('./canned_trees');

test('fulfils with the BigInt total of the regular files', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  linksTree(dir);
  const cases = [
    [dir, 1025n],
    [path.join(dir, 'sub'), 1015n],
    [path.join(dir, 'empty'), 0n],
    [path.join(dir, 'toSub'), 1015n],  // a root link to a directory is walked
    [dir + '/', 1025n],
  ];
  for (const [root, total] of cases) {
    const result = await getFolderSize(root);
    assert.equal(typeof result, 'bigint', root);
    assert.equal(result, total, root);
  }
});

test('totals past 2^53 stay exact', { skip: !fs.existsSync('/dev/shm') && 'no /dev/shm' }, async (t) => {
  const dir = fs.mkdtempSync('/dev/shm/sizewalk-js-');
  t.after(() => removeTree(dir));
  for (const name of ['a', 'b']) fs.writeFileSync(path.join(dir, name), '');
  // Two sparse files of 2^52 bytes and three bytes more: 2^53 + 3, which no
  // double can hold.
  for (const name of ['a', 'b']) fs.truncateSync(path.join(dir, name), 2 ** 52);
  fs.writeFileSync(path.join(dir, 'c'), 'xyz');
  assert.equal(await getFolderSize(dir), 2n ** 53n + 3n);
});

test('rejects with GenericFailure for what is no directory', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  notDirectoriesTree(dir);
  const cases = [
    ['', 'Path does not exist: '],
    [path.join(dir, 'missing'), `Path does not exist: ${dir}/missing`],
    [path.join(dir, 'dangling'), `Path does not exist: ${dir}/dangling`],
    [path.join(dir, 'file'), `Path is not a directory: ${dir}/file`],
    [path.join(dir, 'toFile'), `Path is not a directory: ${dir}/toFile`],
    [`${dir}\0/x`, `Path does not exist: ${dir}\0/x`],
  ];
  for (const [root, message] of cases) {
    const promise = getFolderSize(root);  // a Promise, never a synchronous throw
    assert.ok(promise instanceof Promise);
    await assert.rejects(promise, (error) => {
      assert.ok(error instanceof Error);
      assert.equal(error.code, 'GenericFailure');
      assert.equal(error.message, message);
      assert.equal('cause' in error, false);
      return true;
    }, JSON.stringify(root));
  }
});

test('a non-string argument throws at once and makes no Promise', () => {
  class Klass {}
  const cases = [
    [[], 'Undefined'],
    [[undefined], 'Undefined'],
    [[null], 'Null'],
    [[42], 'Number 42 '],
    [[true], 'Boolean true '],
    [[10n], 'BigInt 10 '],
    [[Symbol('s')], 'Symbol'],
    [[[1, 2]], 'Object [1,2]'],
    [[{}], 'Object {}'],
    [[function foo() {}], 'function foo(..) '],
    [[() => {}], 'function anonymous(..) '],
    [[Klass], 'function Klass(..) '],
    [[{ toJSON() { return undefined; } }], 'Undefined'],
  ];
  for (const [args, description] of cases) {
    assert.throws(() => getFolderSize(...args), (error) => {
      assert.equal(error.code, 'StringExpected');
      assert.equal(error.message,
        `Failed to convert JavaScript value \`${description}\` into std::string`);
      return true;
    }, description);
  }
});

test('errors raised while describing the argument reach the caller', () => {
  const cyclic = {};
  cyclic.self = cyclic;
  assert.throws(() => getFolderSize(cyclic), TypeError);
  let caught;
  try { getFolderSize(cyclic); } catch (e) { caught = e; }
  assert.match(caught.message, /circular/i);
  assert.equal(caught.code, undefined);  // the very TypeError, no code added

  const thrown = new RangeError('from toJSON');
  assert.throws(() => getFolderSize({ toJSON() { throw thrown; } }), (e) => e === thrown);

  const getterError = new Error('name getter');
  const withGetter = function () {};
  Object.defineProperty(withGetter, 'name', { get() { throw getterError; } });
  assert.throws(() => getFolderSize(withGetter), (e) => e === getterError);

  const numberName = function () {};
  Object.defineProperty(numberName, 'name', { value: 7 });
  assert.throws(() => getFolderSize(numberName), {
    code: 'StringExpected',
    message: 'Failed to convert JavaScript value `Number 7 ` into std::string',
  });
});

test('extra arguments and the receiver are ignored', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { a: 7 });
  const detached = getFolderSize;
  assert.equal(await detached(dir, 'extra', 1), 7n);
  assert.equal(await getFolderSize.call({ other: true }, dir), 7n);
  assert.equal(getFolderSize.name, 'getFolderSize');
});

// Many calls at once: load.test.js, on the machine's pool and on a small one.

test('async hooks see the resource type napi_resolve_deferred', async () => {
  const types = [];
  const hook = async_hooks.createHook({
    init(asyncId, type) { if (type === 'napi_resolve_deferred') types.push(asyncId); },
  }).enable();
  try {
    await getFolderSize(__dirname);
    await getFolderSize(__dirname);
  } finally {
    hook.disable();
  }
  assert.equal(types.length, 2);
});

test('the export is an ordinary property, reachable from require and import', () => {
  const { addonPath, runNode } = require('./helpers');
  const descriptor = Object.getOwnPropertyDescriptor(require(addonPath), 'getFolderSize');
  assert.equal(typeof descriptor.value, 'function');
  assert.deepEqual(
    [descriptor.writable, descriptor.enumerable, descriptor.configurable],
    [true, true, true]);
  const child = runNode(`
    import(${JSON.stringify(require.resolve('../..'))}).then(async ({ getFolderSize }) => {
      console.log(typeof (await getFolderSize(${JSON.stringify(__dirname)})));
    });
  `);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, 'bigint\n');
});
