'use strict';

const path = require('node:path');
const fs = require('node:fs');
const { isNativeError } = require('node:util').types;
const { makeFolderSize } = require('./lib/folder_size');

const target = `${process.platform}-${process.arch}`;

// A source build in build/Release (made in a checkout by `npm install`,
// whose prepare script runs cmake-js, or by the command in the error below)
// wins over the prebuilt binary shipped for this platform, so that a local
// build is what runs once it exists.
const candidates = [
  path.join(__dirname, 'build', 'Release', 'sizewalk.node'),
  path.join(__dirname, 'prebuilds', target, 'sizewalk.node'),
];

const buildCommand = `npx --yes cmake-js@8 compile --config Release --directory "${__dirname}"`;

function loadAddon() {
  const failures = [];
  for (const file of candidates) {
    if (!fs.existsSync(file)) continue;
    try {
      return require(file);
    } catch (error) {
      failures.push({ file, error });
    }
  }
  const tried = failures.map(({ file, error }) =>
    `\n  ${path.relative(__dirname, file)} did not load: ${error.message}`).join('');
  // The package installs no build tool and runs no install script, so the
  // command fetches cmake-js itself; it writes build/Release, tried first.
  const error = new Error(
    `sizewalk has no binary that loads on ${target} (Node.js ${process.version}).${tried}\n` +
    `Build one from source: \`${buildCommand}\`; it needs CMake 3.20 or later ` +
    'and g++ 12 or later.');
  error.code = 'ERR_SIZEWALK_NO_BINARY';
  if (failures.length > 0) error.cause = failures[failures.length - 1].error;
  throw error;
}

const addon = loadAddon();

// The `code` texts of the addon's errors: the names of its failure classes,
// as the addon itself lists them.
const errorCodes = new Set(addon.internalConstants().errorCodes);

/**
 * Total length in bytes of the regular files below `path`, as a BigInt.
 * Symbolic links below the folder are not followed; a file is counted once
 * per name. Rejects with an Error whose `code` names the failure class.
 * @param {string} path
 * @returns {Promise<bigint>}
 */
exports.getFolderSize = addon.getFolderSize;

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
exports.folderSize = makeFolderSize(addon);

/**
 * Whether `value` is an Error of sizewalk's: an Error (of any realm) whose
 * `code` is one of the failure-class names.
 * @param {unknown} value
 * @returns {boolean}
 */
exports.isSizewalkError = function isSizewalkError(value) {
  return (value instanceof Error || isNativeError(value)) &&
    typeof value.code === 'string' && errorCodes.has(value.code);
};
