'use strict';
// What JavaScript sees of folderSize on Windows, run in Windows node.exe
// (scripts/test_win32.js runs it under wine): the split walk over the
// Windows listing gives getFolderSize's totals and failures, and the
// counting choices that need no links.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath, makeTempDir, removeTree, writeTree } = require('../../js/helpers');
const { lockedTree } = require('./win32_helpers');
const { makeFolderSize } = require('../../../lib/folder_size');

const addon = require(addonPath);
const folderSize = makeFolderSize(addon);

// Wide and deep enough that a walk on several threads splits it.
function bigLayout() {
  const layout = {};
  for (let i = 0; i < 12; i += 1) {
    const sub = { skip: { inner: 7 } };
    for (let j = 0; j < 40; j += 1) sub[`f${j}.txt`] = i + j;
    sub.deeper = { 'x.tmp': 100, y: 3 };
    layout[`d${i}`] = sub;
  }
  return layout;
}

test('totals match getFolderSize under every thread count', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, bigLayout());
  const expected = await addon.getFolderSize(dir);
  let files = 0;
  let directories = 1;
  for (let i = 0; i < 12; i += 1) { files += 40 + 3; directories += 3; }
  for (const threads of [1, 2, os.availableParallelism()]) {
    const result = await folderSize(dir, { threads });
    assert.deepEqual(result, { bytes: expected, files, directories, errors: [] }, `threads ${threads}`);
  }
});

test('exclude patterns are neither counted nor entered', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, bigLayout());
  const all = await folderSize(dir);
  const excluded = await folderSize(dir, { exclude: ['skip', '*.tmp'] });
  assert.equal(all.bytes - excluded.bytes, 12n * 107n);
  assert.equal(all.files - excluded.files, 24);
  assert.equal(all.directories - excluded.directories, 12);
});

test('a directory that cannot be listed fails as getFolderSize, or is collected',
  { skip: lockedTree === null && 'the runner made no locked tree' }, async () => {
    const message = await addon.getFolderSize(lockedTree).then(() => null, (e) => e.message);
    assert.notEqual(message, null);
    // The fields of Node's own fs error for the same directory.
    const locked = path.join(lockedTree, 'locked');
    const fields = await fs.promises.readdir(locked).then(() => assert.fail('listed'),
      (e) => ({ path: e.path, errno: e.errno, code: e.code, syscall: e.syscall }));
    await assert.rejects(folderSize(lockedTree, { threads: 2 }), { ...fields, message });
    const result = await folderSize(lockedTree, { errors: 'collect' });
    assert.equal(result.bytes, 10n);
    assert.equal(result.errors.length, 1);
    const [entry] = result.errors;
    assert.deepEqual({ path: entry.path, errno: entry.errno, code: entry.code, syscall: entry.syscall }, fields);
    assert.equal(message, `Failed to traverse directory: ${entry.message}`);
    assert.ok(entry.message.includes(entry.reason), entry.reason);
  });

test('an aborted signal rejects with an AbortError whose cause is its reason', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, bigLayout());
  const reason = new Error('stop');
  const abortError = { name: 'AbortError', code: 'ABORT_ERR', message: 'The operation was aborted' };
  await assert.rejects(folderSize(dir, { signal: AbortSignal.abort(reason) }), { ...abortError, cause: reason });
  const controller = new AbortController();
  const running = folderSize(dir, { signal: controller.signal });
  controller.abort(reason);
  await assert.rejects(running, { ...abortError, cause: reason });
  assert.ok(fs.existsSync(dir));
});
