'use strict';
// The standard trees that several JavaScript tests walk (the native tests'
// are in test/native/canned_trees.h), each made by one function in a
// directory that exists, with what it holds stated here.
const fs = require('node:fs');
const path = require('node:path');
const { writeTree } = require('./helpers');

// Files of 10, 0, 5 and 1,000 bytes ("a", "b", "sub/c", "sub/deeper/d"),
// "sub/hard" a second name of "a", and the empty directory "empty": 1,025
// bytes counted per name, 1,015 in "sub". No symbolic link, which wine
// cannot make.
function basicTree(dir) {
  writeTree(dir, { a: 10, b: 0, sub: { c: 5, deeper: { d: 1000 } }, empty: {} });
  fs.linkSync(path.join(dir, 'a'), path.join(dir, 'sub', 'hard'));
}

// basicTree with symbolic links beside, which add nothing below the root:
// "toA" to a file, "toSub" to a directory, "dangling" to nothing.
function linksTree(dir) {
  basicTree(dir);
  writeTree(dir, { toA: { link: 'a' }, toSub: { link: 'sub' }, dangling: { link: 'nowhere' } });
}

// Roots that are no directory: "file" (3 bytes), "toFile", a link to it,
// and "dangling", a link to nothing; beside them "sub" (holding "a", 5
// bytes) and "toSub", a link to it, a root that is walked.
function notDirectoriesTree(dir) {
  writeTree(dir, {
    file: 3, toFile: { link: 'file' }, dangling: { link: 'x' }, sub: { a: 5 }, toSub: { link: 'sub' },
  });
}

// "a" (10 bytes) beside "locked" (holding "hidden", 5 bytes), which only a
// process that overrides permissions can list (mode 0).
function lockedTree(dir) {
  writeTree(dir, { a: 10, locked: { hidden: 5 } });
  fs.chmodSync(path.join(dir, 'locked'), 0);
}

// `dirs` directories "d0", "d1"... of `files` one-byte files "f0", "f1"...
// each: enough, at a few thousand files, that a walk is still running when
// its process is interrupted.
function wideTree(dir, dirs, files) {
  for (let d = 0; d < dirs; d += 1) {
    const sub = path.join(dir, `d${d}`);
    fs.mkdirSync(sub);
    for (let f = 0; f < files; f += 1) fs.writeFileSync(path.join(sub, `f${f}`), 'x');
  }
}

module.exports = { basicTree, linksTree, notDirectoriesTree, lockedTree, wideTree };
