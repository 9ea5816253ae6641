'use strict';
// What JavaScript sees of getFolderSize on Windows, run in Windows node.exe
// (scripts/test_win32.js runs it under wine): totals, exact rejections with
// Windows paths, synchronous throws. Links are not made here: wine cannot
// make them; their kinds are checked on synthetic records natively.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { addonPath, makeTempDir, removeTree, writeTree } = require('../../js/helpers');
const { basicTree } = require('../../js/canned_trees');
const { runIn } = require('./win32_helpers');

const { getFolderSize } = require(addonPath);

test('fulfils with the BigInt total of the regular files', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  basicTree(dir);
  const cases = [
    [dir, 1025n],
    [`${dir}\\`, 1025n],
    [`${dir}/`, 1025n],
    [dir.replaceAll('\\', '/'), 1025n],
    [path.join(dir, 'sub'), 1015n],
    [path.join(dir, 'empty'), 0n],
    [`\\\\?\\${dir}`, 1025n],
  ];
  for (const [root, total] of cases) {
    const result = await getFolderSize(root);
    assert.equal(typeof result, 'bigint', root);
    assert.equal(result, total, root);
  }
});

test('lengths past 4 GiB stay exact', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  fs.writeFileSync(path.join(dir, 'five'), '');
  fs.truncateSync(path.join(dir, 'five'), 5 * 2 ** 30);  // both words of the length
  fs.writeFileSync(path.join(dir, 'three'), 'xyz');
  assert.equal(await getFolderSize(dir), 5n * 2n ** 30n + 3n);
});

// Files of 2^52 bytes need a file system that takes them: under wine, the
// Linux tmpfs is drive Z:'s \dev\shm.
const shm = 'Z:\\dev\\shm';
test('totals past 2^53 stay exact', { skip: !fs.existsSync(shm) && `no ${shm}` }, async (t) => {
  const dir = fs.mkdtempSync(path.join(shm, 'sizewalk-js-'));
  t.after(() => removeTree(dir));
  for (const name of ['a', 'b']) {
    fs.writeFileSync(path.join(dir, name), '');
    fs.truncateSync(path.join(dir, name), 2 ** 52);
  }
  fs.writeFileSync(path.join(dir, 'c'), 'xyz');
  assert.equal(await getFolderSize(dir), 2n ** 53n + 3n);
});

test('a relative root and a bare drive name the current directory', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { top: { x: 9 } });
  const child = runIn(dir, `
    const { getFolderSize } = require(${JSON.stringify(addonPath)});
    Promise.all(['top', '.', ${JSON.stringify(dir.slice(0, 2))}].map((p) => getFolderSize(p)))
      .then((totals) => console.log(totals.join(' ')));
  `);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, '9 9 9\n');
});

test('rejects with GenericFailure for what is no directory', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { file: 3, sub: {} });
  const cases = [
    ['', 'Path does not exist: '],
    [`${dir}\\missing`, `Path does not exist: ${dir}\\missing`],
    [`${dir}\\missing\\deeper`, `Path does not exist: ${dir}\\missing\\deeper`],
    [`${dir}\\file`, `Path is not a directory: ${dir}\\file`],
    [`${dir}/file`, `Path is not a directory: ${dir}/file`],
    [`${dir}\\su*`, `Path does not exist: ${dir}\\su*`],
    [`${dir}\0\\x`, `Path does not exist: ${dir}\0\\x`],
  ];
  for (const [root, message] of cases) {
    const promise = getFolderSize(root);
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
  const cases = [
    [[], 'Undefined'],
    [[null], 'Null'],
    [[42], 'Number 42 '],
    [[10n], 'BigInt 10 '],
    [[Symbol('s')], 'Symbol'],
    [[{}], 'Object {}'],
    [[function foo() {}], 'function foo(..) '],
  ];
  for (const [args, description] of cases) {
    assert.throws(() => getFolderSize(...args), {
      code: 'StringExpected',
      message: `Failed to convert JavaScript value \`${description}\` into std::string`,
    }, description);
  }
});

test('many calls in flight each settle with their own result', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  const expected = [];
  for (let i = 0; i < 20; i += 1) {
    fs.mkdirSync(path.join(dir, `d${i}`));
    for (let j = 0; j <= i; j += 1) fs.writeFileSync(path.join(dir, `d${i}`, `f${j}`), 'x'.repeat(i));
    expected.push(BigInt(i * (i + 1)));
  }
  const calls = [];
  for (let round = 0; round < 3; round += 1) {
    for (let i = 0; i < 20; i += 1) calls.push(getFolderSize(path.join(dir, `d${i}`)));
  }
  calls.push(getFolderSize(path.join(dir, 'missing')).catch((e) => e.code));
  const results = await Promise.all(calls);
  assert.equal(results.pop(), 'GenericFailure');
  results.forEach((value, index) => assert.equal(value, expected[index % 20]));
});
