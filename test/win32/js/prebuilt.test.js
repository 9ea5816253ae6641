'use strict';
// The shipped Windows binary as a user meets it: the package's index.js in a
// staged copy of the package that holds prebuilds/win32-x64 and no
// build/Release (scripts/test_win32.js makes it and names it in
// SIZEWALK_WIN32_PACKAGE), loaded in Windows node.exe.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeTempDir, removeTree } = require('../../js/helpers');
const { basicTree } = require('../../js/canned_trees');

const packageDir = process.env.SIZEWALK_WIN32_PACKAGE;

test('the package loads prebuilds/win32-x64 and walks with it', async (t) => {
  assert.ok(packageDir, 'SIZEWALK_WIN32_PACKAGE names the staged package');
  assert.equal(fs.existsSync(path.join(packageDir, 'build')), false);
  const sizewalk = require(packageDir);
  const prebuilt = path.join(packageDir, 'prebuilds', 'win32-x64', 'sizewalk.node');
  assert.ok(prebuilt in require.cache, 'the addon came from the prebuilt binary');

  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  basicTree(dir);
  assert.equal(await sizewalk.getFolderSize(dir), 1025n);
  assert.equal(await sizewalk.getFolderSize(path.join(dir, 'sub')), 1015n);

  await assert.rejects(sizewalk.getFolderSize(path.join(dir, 'missing')), (error) => {
    assert.equal(sizewalk.isSizewalkError(error), true);
    assert.equal(error.code, 'GenericFailure');
    assert.equal(error.message, `Path does not exist: ${path.join(dir, 'missing')}`);
    return true;
  });
});
