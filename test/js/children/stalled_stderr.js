'use strict';
// Starts <failing> walks of <locked> (a tree with a directory it cannot
// list), half by getFolderSize and half by folderSize, so that each writes
// its line to a standard error that nobody reads; then, once all have
// started, walks <readable> both ways, and prints as JSON how every call
// settled and when (milliseconds after the start, for the record). With
// <touch> 'touch', process.stderr is made first, which makes a piped
// standard error non-blocking, as any program that writes to it has.
// Needs nothing beside it, so it can run from a staging folder as another
// user.
// Usage: node stalled_stderr.js <addon> <lib/folder_size.js> <locked> <readable> <failing> <touch>
const [addonFile, libFile, locked, readable, failing, touch] = process.argv.slice(2);
if (touch === 'touch') void process.stderr;
const addon = require(addonFile);
const folderSize = require(libFile).makeFolderSize(addon);

const start = Date.now();
const settled = (promise) => promise.then(
  (v) => ({ bytes: String(typeof v === 'bigint' ? v : v.bytes), at: Date.now() - start }),
  (e) => ({ code: e.code, message: e.message, at: Date.now() - start }));

const failures = Array.from({ length: Number(failing) },
  (_, i) => settled(i % 2 === 0 ? addon.getFolderSize(locked) : folderSize(locked, { threads: 1 })));
const unrelated = [settled(addon.getFolderSize(readable)), settled(folderSize(readable))];
Promise.all([Promise.all(failures), Promise.all(unrelated)]).then(([failed, fine]) => {
  console.log(JSON.stringify({ failed, fine }));
});
