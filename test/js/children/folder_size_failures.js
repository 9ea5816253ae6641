'use strict';
// Walks <tree> with getFolderSize, then with folderSize under each of
// <threads> (comma separated) <repeats> times, and prints as JSON how each
// settled, and how fs.promises.readdir fails on each directory that a walk
// named as failed (`readdir`, by path). <errors> is folderSize's `errors`
// option ('fail' or 'collect'). Needs nothing beside it, so it can run from
// a staging folder as another user.
// Usage: node folder_size_failures.js <addon> <lib/folder_size.js> <tree> <errors> <threads> <repeats>
const fs = require('node:fs');

const [addonFile, libFile, tree, errors, threadList, repeats] = process.argv.slice(2);
const addon = require(addonFile);
const folderSize = require(libFile).makeFolderSize(addon);

const systemFields = (e) => ({ path: e.path, errno: e.errno, code: e.code, syscall: e.syscall });
const settled = (promise) => promise.then(
  (v) => ({ bytes: String(v.bytes), files: v.files, directories: v.directories, errors: v.errors }),
  (e) => ({
    code: e.code, message: e.message, isError: e instanceof Error, hasCause: 'cause' in e,
    ...('errno' in e ? { errno: e.errno, syscall: e.syscall, path: e.path, reason: e.reason } : {}),
  }));

(async () => {
  const reference = await settled(addon.getFolderSize(tree));
  const walks = [];
  const failed = new Set();
  for (const threads of threadList.split(',').map(Number)) {
    for (let i = 0; i < Number(repeats); i += 1) {
      const outcome = await settled(folderSize(tree, { threads, errors }));
      for (const e of outcome.errors ?? [outcome]) if (e.path !== undefined) failed.add(e.path);
      walks.push({ threads, outcome });
    }
  }
  const readdir = {};
  for (const dir of failed) {
    readdir[dir] = await fs.promises.readdir(dir).then(() => null, systemFields);
  }
  console.log(JSON.stringify({ reference, walks, readdir }));
})();
