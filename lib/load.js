'use strict';
// Finds the addon's binary, loads it, and makes the package's functions of
// it. index.js loads the binary of its own folder (or the one that
// SIZEWALK_BINARY names); loadSizewalk({ binary }), exported as
// `sizewalk/load`, loads the file it is given, for a bundled app whose
// binary lies where no package folder tells.
const path = require('node:path');
const fs = require('node:fs');
const { isNativeError } = require('node:util').types;
const { makeFolderSize, makeCreateInodeSet } = require('./folder_size');

// Under webpack, `require` is webpack's own, which knows only the modules it
// bundled and cannot load a file named at run time; __non_webpack_require__
// is Node's. Webpack settles the test when it bundles, so it sees no
// `require` of an expression (and warns of no "Critical dependency").
/* global __webpack_require__, __non_webpack_require__ */
const nativeRequire = typeof __webpack_require__ === 'function' ? __non_webpack_require__ : require;

const target = `${process.platform}-${process.arch}`;

// The environment variable that names the binary to load instead of the
// package's own.
const binaryVariable = 'SIZEWALK_BINARY';

// The binary's load failure, as the Error the package throws.
function noBinary(failures, advice) {
  const tried = failures.map(({ file, error }) => `\n  ${file} ${error ? `did not load: ${error.message}` :
    'does not exist'}`).join('');
  const error = new Error(
    `sizewalk has no binary that loads on ${target} (Node.js ${process.version}).${tried}\n${advice}`);
  error.code = 'ERR_SIZEWALK_NO_BINARY';
  const last = failures.findLast(({ error: cause }) => cause);
  if (last) error.cause = last.error;
  return error;
}

// Loads the first of `files` that loads; the failures of those tried.
function loadFirst(files) {
  const failures = [];
  for (const file of files) {
    if (!fs.existsSync(file)) {
      failures.push({ file, error: null });
      continue;
    }
    try {
      return { addon: nativeRequire(file), failures };
    } catch (error) {
      failures.push({ file, error });
    }
  }
  return { addon: null, failures };
}

// The package's functions over one loaded addon, made once per addon so
// that every way of loading one file gives the same functions.
const made = new WeakMap();

function makeApi(addon) {
  let api = made.get(addon);
  if (api) return api;
  // The `code` texts of the addon's errors: the names of its failure
  // classes, as the addon itself lists them.
  const errorCodes = new Set(addon.internalConstants().errorCodes);
  api = {
    getFolderSize: addon.getFolderSize,
    folderSize: makeFolderSize(addon),
    createInodeSet: makeCreateInodeSet(addon),
    isSizewalkError: function isSizewalkError(value) {
      return (value instanceof Error || isNativeError(value)) &&
        typeof value.code === 'string' && errorCodes.has(value.code);
    },
  };
  made.set(addon, api);
  return api;
}

const bundlerAdvice = 'See "Bundlers" in the README of sizewalk.';

// The variable's value; unset where reading it would need a permission not
// granted (Deno without --allow-env, which would otherwise refuse, or ask
// on a terminal, at every load).
function namedBinary() {
  const permissions = globalThis.Deno?.permissions;
  if (typeof permissions?.querySync === 'function' &&
      permissions.querySync({ name: 'env', variable: binaryVariable }).state !== 'granted') {
    return undefined;
  }
  try {
    return process.env[binaryVariable];
  } catch {
    return undefined;
  }
}

// The binary that `SIZEWALK_BINARY` names, when set and not empty;
// otherwise the first of the package folder's own that loads: a source
// build in build/Release (made by `npm run build` in a checkout, or by the
// command in the error below), which wins so that a local build is what
// runs once it exists, then the prebuilt binary for this platform. `root`
// is the folder of index.js: the package's, or a bundle's when index.js
// was bundled.
function loadPackageAddon(root) {
  const named = namedBinary();
  if (named) {
    const { addon, failures } = loadFirst([path.resolve(named)]);
    if (addon) return makeApi(addon);
    throw noBinary(failures, `${binaryVariable} names this file; set it to a sizewalk.node that loads ` +
      `on ${target}, or leave it unset for the package's own. ${bundlerAdvice}`);
  }
  const files = [
    path.join(root, 'build', 'Release', 'sizewalk.node'),
    path.join(root, 'prebuilds', target, 'sizewalk.node'),
  ];
  const { addon, failures } = loadFirst(files);
  if (addon) return makeApi(addon);
  const shown = failures.filter(({ error }) => error).map(({ file, error }) =>
    ({ file: path.relative(root, file), error }));
  // Without the sources beside it, index.js was bundled or copied: no
  // build can happen here, and the binary has to be brought along.
  if (!fs.existsSync(path.join(root, 'CMakeLists.txt'))) {
    throw noBinary(shown, `No prebuilt binary is beside this copy of sizewalk (${root}), ` +
      'as in an app that a bundler made: copy the package\'s prebuilds/ folder there, set ' +
      `${binaryVariable} to the path of a sizewalk.node, or leave sizewalk out of the bundle. ${bundlerAdvice}`);
  }
  // The package installs no build tool and runs no install script, so the
  // command fetches cmake-js itself; it writes build/Release, tried first.
  const buildCommand = `npx --yes cmake-js@8 compile --config Release --directory "${root}"`;
  throw noBinary(shown, `Build one from source: \`${buildCommand}\`; it needs CMake 3.20 or later ` +
    'and a C++23 compiler (g++ 12, or clang 16 with libc++ 16, or later).');
}

/**
 * The package's functions over the binary `options.binary` (a path to a
 * sizewalk.node; a relative one is taken from the current directory), for
 * an app whose bundle does not carry the package's folder. Throws an Error
 * with code `ERR_SIZEWALK_NO_BINARY` when that file does not load. Each
 * call for one file gives the same functions.
 * @param {{ binary: string }} options
 * @returns {import('../index').Sizewalk}
 */
exports.loadSizewalk = function loadSizewalk(options) {
  const binary = options?.binary;
  if (typeof binary !== 'string' || binary === '') {
    const error = new TypeError('The "options.binary" property must be the path of a sizewalk.node file');
    error.code = 'ERR_INVALID_ARG_TYPE';
    throw error;
  }
  const { addon, failures } = loadFirst([path.resolve(binary)]);
  if (addon) return makeApi(addon);
  throw noBinary(failures, `options.binary names this file. ${bundlerAdvice}`);
};

exports.loadPackageAddon = loadPackageAddon;
