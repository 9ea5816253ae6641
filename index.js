'use strict';

const { loadPackageAddon } = require('./lib/load');

// This folder's binary (a source build in build/Release, else the prebuilt
// one for this platform), or the one that SIZEWALK_BINARY names. When a
// bundler took this file in, __dirname is the bundle's folder.
const api = loadPackageAddon(__dirname);

/**
 * Total length in bytes of the regular files below `path`, as a BigInt.
 * Symbolic links below the folder are not followed; a file is counted once
 * per name. Rejects with an Error whose `code` names the failure class.
 * @param {string} path
 * @returns {Promise<bigint>}
 */
exports.getFolderSize = api.getFolderSize;

/**
 * The totals of the folder at `path` ({ bytes, files, directories, errors }),
 * one walk split over the pool's workers, with the counting choices of
 * `options`. Throws at once for bad options, as Node's validators do (a
 * TypeError, or a RangeError for a number out of range); an abort rejects
 * with an AbortError whose `cause` is the signal's reason.
 * @param {string} path
 * @param {import('./index').FolderSizeOptions} [options]
 * @returns {Promise<import('./index').FolderSizeResult>}
 */
exports.folderSize = api.folderSize;

/**
 * A new, empty set of file-system objects (by device and inode), which
 * folderSize walks given it as `inodes` share: each object counts once
 * between them, in the first walk that meets it.
 * @returns {import('./index').InodeSet}
 */
exports.createInodeSet = api.createInodeSet;

/**
 * Whether `value` is an Error of sizewalk's: an Error (of any realm) whose
 * `code` is one of the failure-class names.
 * @param {unknown} value
 * @returns {boolean}
 */
exports.isSizewalkError = api.isSizewalkError;
