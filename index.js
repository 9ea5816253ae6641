'use strict';

// The addon is built into build/Release by `npm install` (cmake-js).
const addon = require('./build/Release/sizewalk.node');

/**
 * Total length in bytes of the regular files below `path`, as a BigInt.
 * Symbolic links below the folder are not followed; a file is counted once
 * per name. Rejects with an Error whose `code` names the failure class.
 * @param {string} path
 * @returns {Promise<bigint>}
 */
exports.getFolderSize = addon.getFolderSize;
