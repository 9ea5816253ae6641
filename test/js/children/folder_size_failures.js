'use strict';
// Walks <tree> with getFolderSize, then with folderSize under each of
// <threads> (comma separated) <repeats> times, and prints as JSON how each
// settled. <errors> is folderSize's `errors` option ('fail' or 'collect').
// Needs nothing beside it, so it can run from a staging folder as another
// user.
// Usage: node folder_size_failures.js <addon> <lib/folder_size.js> <tree> <errors> <threads> <repeats>
const [addonFile, libFile, tree, errors, threadList, repeats] = process.argv.slice(2);
const addon = require(addonFile);
const folderSize = require(libFile).makeFolderSize(addon);

const settled = (promise) => promise.then(
  (v) => ({ bytes: String(v.bytes), files: v.files, directories: v.directories, errors: v.errors }),
  (e) => ({ code: e.code, message: e.message, isError: e instanceof Error, hasCause: 'cause' in e }));

(async () => {
  const reference = await settled(addon.getFolderSize(tree));
  const walks = [];
  for (const threads of threadList.split(',').map(Number)) {
    for (let i = 0; i < Number(repeats); i += 1) {
      walks.push({ threads, outcome: await settled(folderSize(tree, { threads, errors })) });
    }
  }
  console.log(JSON.stringify({ reference, walks }));
})();
