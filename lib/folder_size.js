'use strict';
// folderSize: the options checked here, at once, so that a mistake throws
// before any work starts; the walk itself, its cancellation and its progress
// are the addon's (startFolderSize, cancelFolderSize, folderSizeProgress).
// Options and cancellation behave as Node's own APIs: its validators' error
// classes and codes, unknown option keys ignored, and an abort that rejects
// with an AbortError whose cause is the signal's reason.
const { fileURLToPath } = require('node:url');
const { inspect } = require('node:util');

const progressPeriodMs = 100;
// How long a stopped walk may take to end before its Promise rejects
// without it: a walk whose threads wait in a file system that stopped
// answering (a hung NFS or FUSE mount) never ends, and its caller is not to
// wait with it. The walk is then left to end, if ever, on its own, and no
// longer keeps the event loop alive. Only a walk with a turn held since
// before the stop is given up (the addon tells): one merely slow to end, on
// a loaded machine, is waited for, and looked at again each period.
const stopGraceMs = 50;

// The values of the options that name a choice; the first is the default.
const choices = Object.freeze({
  hardLinks: Object.freeze(['each', 'once']),
  size: Object.freeze(['apparent', 'allocated', 'count']),
  errors: Object.freeze(['fail', 'collect']),
  entries: Object.freeze(['files', 'all']),
  order: Object.freeze(['size', 'listing']),
});

// Each InodeSet of createInodeSet's, to its native handle: a set is known by
// this, never by its shape, so no look-alike reaches the addon.
const inodeHandles = new WeakMap();

// Node's own AbortError (fs.promises, timers/promises), which Node does not
// export: the same name, code and message.
class AbortError extends Error {
  constructor(message = 'The operation was aborted', options = undefined) {
    super(message, options);
    this.code = 'ABORT_ERR';
    this.name = 'AbortError';
  }
}

const abortError = (signal) => new AbortError(undefined, { cause: signal.reason });

function describe(value) {
  if (value === null) return 'null';
  if (value === undefined) return 'undefined';
  if (typeof value === 'function') return `function ${value.name || '(anonymous)'}`;
  if (typeof value === 'object') return Array.isArray(value) ? 'an array' : 'an object';
  if (typeof value === 'string') return `'${value.length > 40 ? `${value.slice(0, 40)}...` : value}'`;
  return `${typeof value} (${String(value)})`;
}

function typeError(message, code) {
  const error = new TypeError(message);
  error.code = code;
  return error;
}

// A number in Node's form: 1_000_000 past 2^32, as Node's range errors give it.
function received(value) {
  if (!Number.isInteger(value) || Math.abs(value) <= 2 ** 32) return inspect(value);
  const digits = String(value);
  const start = digits[0] === '-' ? 1 : 0;
  let end = digits.length;
  let groups = '';
  for (; end >= start + 4; end -= 3) groups = `_${digits.slice(end - 3, end)}${groups}`;
  return `${digits.slice(0, end)}${groups}`;
}

function outOfRange(name, range, value) {
  const error = new RangeError(`The value of "options.${name}" is out of range. It must be ${range}. ` +
    `Received ${received(value)}`);
  error.code = 'ERR_OUT_OF_RANGE';
  return error;
}

function mustBe(name, value, what) {
  return typeError(`The "options.${name}" property must be ${what}. Received ${describe(value)}`,
    'ERR_INVALID_ARG_TYPE');
}

function oneOf(name, value, allowed) {
  if (value === undefined) return allowed[0];
  if (!allowed.includes(value)) {
    const list = allowed.map((c) => `'${c}'`).join(' or ');
    throw typeError(`The "options.${name}" property must be ${list}. Received ${describe(value)}`,
      typeof value === 'string' ? 'ERR_INVALID_ARG_VALUE' : 'ERR_INVALID_ARG_TYPE');
  }
  return value;
}

function isAbortSignal(value) {
  if (typeof AbortSignal === 'function' && value instanceof AbortSignal) return true;
  // A signal of another realm (a vm context).
  return value !== null && typeof value === 'object' && typeof value.aborted === 'boolean' &&
    typeof value.addEventListener === 'function' && typeof value.removeEventListener === 'function';
}

const separators = process.platform === 'win32' ? ['/', '\\'] : ['/'];

function checkPatterns(value, name = 'exclude') {
  if (value === undefined) return '';
  if (!Array.isArray(value)) throw mustBe(name, value, 'an array of strings');
  // Read once into a plain array, then checked and joined from the copy: a
  // Proxy could give one value to the check and another to the join. A hole
  // reads as undefined, so it is refused as any other element that is no
  // string.
  const patterns = [];
  const { length } = value;
  for (let i = 0; i < length; i += 1) patterns.push(value[i]);
  patterns.forEach((pattern, i) => {
    if (typeof pattern !== 'string') {
      throw typeError(`The "options.${name}[${i}]" element must be a string. Received ${describe(pattern)}`,
        'ERR_INVALID_ARG_TYPE');
    }
    const fault = pattern === '' ? 'must not be empty' :
      pattern.includes('\0') ? 'must not contain a NUL character' :
        name === 'exclude' && separators.some((s) => pattern.includes(s)) ?
          `must not contain a path separator (it matches one entry name). Received ${describe(pattern)}` :
          null;
    if (fault !== null) throw typeError(`The "options.${name}[${i}]" element ${fault}`, 'ERR_INVALID_ARG_VALUE');
  });
  // A NUL is in no name, so it can join the patterns for the addon.
  return patterns.join('\0');
}

// The breakdown's depth: undefined for none, else an integer from 0 to
// `most` (the addon's folderSizeMaxDepth).
function checkDepth(depth, most) {
  if (depth === undefined) return undefined;
  if (typeof depth !== 'number') throw mustBe('depth', depth, 'a non-negative integer');
  if (!Number.isInteger(depth)) throw outOfRange('depth', 'an integer', depth);
  if (depth < 0 || depth > most) throw outOfRange('depth', `>= 0 && <= ${most}`, depth);
  return depth;
}

// A count of files: undefined for none, else an integer from 0 to `most`.
function checkCount(name, value, most, what) {
  if (value === undefined) return undefined;
  if (typeof value !== 'number') throw mustBe(name, value, what);
  if (!Number.isInteger(value)) throw outOfRange(name, 'an integer', value);
  if (value < 0 || value > most) throw outOfRange(name, `>= 0 && <= ${most}`, value);
  return value;
}

// `listFiles`: true lists every file of each directory (the addon's all-files
// count), a number its largest that many.
const allFiles = 0xffffffff;
function checkFiles(files) {
  if (files === undefined || files === false) return undefined;
  if (files === true) return allFiles;
  return checkCount('listFiles', files, allFiles - 1, 'a boolean or a non-negative integer');
}

function checkBoolean(name, value) {
  if (value !== undefined && typeof value !== 'boolean') throw mustBe(name, value, 'a boolean');
  return value === true;
}

// Links below the root are followed on POSIX systems only: on Windows a
// junction to a directory above it is common (a profile's "Application
// Data"), and the walk's following of junctions and links there is not
// tried, so it is refused rather than left to chance.
function checkFollowLinks(value) {
  const follow = checkBoolean('followLinks', value);
  if (follow && process.platform === 'win32') {
    throw typeError('The feature options.followLinks is unavailable on the current platform, which is being used ' +
      'to run Node.js', 'ERR_FEATURE_UNAVAILABLE_ON_PLATFORM');
  }
  return follow;
}

// The options as folderSize uses them; throws on the first bad one. Keys it
// does not know are ignored, as Node's own options objects are.
function readOptions(options, maxDepth) {
  if (options === undefined) {
    return { oneFileSystem: false, threads: 0, exclude: '', depth: undefined, files: undefined, largestFiles: 0,
      inodes: undefined, excludePaths: '' };
  }
  if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    throw typeError(`The "options" argument must be an object. Received ${describe(options)}`,
      'ERR_INVALID_ARG_TYPE');
  }
  const { signal, oneFileSystem, onProgress, threads } = options;
  if (signal !== undefined && !isAbortSignal(signal)) throw mustBe('signal', signal, 'an AbortSignal');
  if (oneFileSystem !== undefined && typeof oneFileSystem !== 'boolean') {
    throw mustBe('oneFileSystem', oneFileSystem, 'a boolean');
  }
  if (onProgress !== undefined && typeof onProgress !== 'function') {
    throw mustBe('onProgress', onProgress, 'a function');
  }
  if (threads !== undefined) {
    // Node's validateInteger: Infinity is no integer either.
    if (typeof threads !== 'number') throw mustBe('threads', threads, 'a positive integer');
    if (!Number.isInteger(threads)) throw outOfRange('threads', 'an integer', threads);
    // No upper bound: any count past the pool's means all of it.
    if (threads < 1) throw outOfRange('threads', '>= 1', threads);
  }
  const inodes = options.inodes === undefined ? undefined : inodeHandles.get(options.inodes);
  if (options.inodes !== undefined && inodes === undefined) {
    throw mustBe('inodes', options.inodes, 'an InodeSet made by createInodeSet()');
  }
  return {
    hardLinks: oneOf('hardLinks', options.hardLinks, choices.hardLinks),
    size: oneOf('size', options.size, choices.size),
    errors: oneOf('errors', options.errors, choices.errors),
    oneFileSystem: oneFileSystem === true,
    // 0 tells the addon to use all of the pool; so does more than it holds.
    threads: threads === undefined ? 0 : Math.min(threads, 0xffffffff),
    exclude: checkPatterns(options.exclude),
    depth: checkDepth(options.depth, maxDepth),
    files: checkFiles(options.listFiles),
    mtime: checkBoolean('mtime', options.mtime),
    allocated: checkBoolean('allocated', options.allocated),
    largestFiles: checkCount('largestFiles', options.largestFiles, 0xffffffff, 'a non-negative integer') ?? 0,
    entries: oneOf('entries', options.entries, choices.entries),
    inodes,
    excludePaths: checkPatterns(options.excludePaths, 'excludePaths'),
    ncduScan: checkBoolean('ncduScan', options.ncduScan),
    followLinks: checkFollowLinks(options.followLinks),
    order: oneOf('order', options.order, choices.order),
    listEntries: checkBoolean('listEntries', options.listEntries),
    signal,
    onProgress,
  };
}

// A path as Node's fs takes one: a file: URL becomes its path
// (fileURLToPath throws for another scheme, and for escapes that are not
// UTF-8, as fs does on Node 20); a string or a Uint8Array (a Buffer: the
// name's bytes as they are, for a name that is not UTF-8) goes to the addon
// as it is. The URL test is Node's own.
function toPath(path) {
  const isURL = path instanceof URL ||
    Boolean(path?.href && path.protocol && path.auth === undefined && path.path === undefined);
  return isURL ? fileURLToPath(path) : path;
}

// startFolderSize's flags for the choices of `read`: the addon's table of
// flags says which option, at which value (true for a boolean option, which
// has none), sets which bit.
function flagBits(read, flags) {
  let bits = 0;
  for (const { bit, option, value = true } of flags) {
    if (read[option] === value) bits |= bit;
  }
  return bits;
}

// Whether `value` could be a thenable: only objects and functions can be.
const mayBeThenable = (value) => value !== null && (typeof value === 'object' || typeof value === 'function');

function makeFolderSize(addon) {
  const { folderSizeFlags, folderSizeMaxDepth } = addon.internalConstants();
  const flags = Object.freeze(Object.values(folderSizeFlags).map((row) => Object.freeze({ ...row })));
  return function folderSize(path, options) {
    const read = readOptions(options, folderSizeMaxDepth);
    // A scan lists every file (with both sizes and its time, which the addon
    // keeps for a listed file anyway) to every depth.
    if (read.ncduScan) Object.assign(read, { depth: folderSizeMaxDepth, files: allFiles });
    // Every entry is listed, each name where it counts: none is left out
    // past a count, whose rest could not tell which names count.
    if (read.listEntries) {
      if (read.files !== undefined && read.files !== allFiles) {
        throw typeError('Option "listFiles" cannot be used in combination with option "listEntries"',
          'ERR_INCOMPATIBLE_OPTION_PAIR');
      }
      read.files = allFiles;
    }
    const target = toPath(path);
    const { threads, exclude, depth, files, largestFiles, inodes, excludePaths, signal, onProgress } = read;
    // What the abort rejects with. A look-alike signal's reason getter may
    // throw: then the walk still stops, and rejects with what it threw.
    const abortReason = () => {
      try {
        return abortError(signal);
      } catch (error) {
        return error;
      }
    };
    if (signal?.aborted) return Promise.reject(abortReason());

    // Why the walk was told to stop, when it was.
    let stopped = null;
    let settled = false;
    let walk = null;
    // Rejects the Promise with the stop's reason, without the walk.
    let giveUp = null;
    let graceTimer = null;
    const cancel = () => {
      addon.cancelFolderSize(walk);
      const look = () => {
        if (settled) return;
        if (addon.unrefFolderSize(walk)) {
          giveUp();
          return;
        }
        graceTimer = setTimeout(look, stopGraceMs);
        graceTimer.unref();
      };
      graceTimer = setTimeout(look, stopGraceMs);
      graceTimer.unref();
    };
    const stop = (reason) => {
      if (stopped !== null || settled) return;
      stopped = { reason };
      // Null until startFolderSize returns; a stop before then is carried
      // out as soon as it does.
      if (walk !== null) cancel();
    };
    // Never throws: a look-alike signal's dispatch would get the throw, and
    // the abort would be lost.
    const onAbort = () => stop(abortReason());
    // Everything of the caller's that can throw runs before the walk starts
    // (the signal's methods read once, the listener added), so that a throw
    // leaves no walk running that nobody can stop, nor a Promise nobody
    // holds. Listening first, as Node's own APIs do, so that no abort falls
    // between the two.
    const unlisten = signal === undefined ? null : signal.removeEventListener;
    signal?.addEventListener('abort', onAbort, { once: true });
    const forget = () => {
      if (unlisten !== null) Reflect.apply(unlisten, signal, ['abort', onAbort]);
    };
    let started;
    try {
      started = addon.startFolderSize(target, flagBits(read, flags), threads, exclude, depth, files, largestFiles,
        inodes, excludePaths);
    } catch (error) {
      try { forget(); } catch {}
      throw error;
    }
    const { promise } = started;
    walk = started.walk;
    // An abort while the listener was added or the path was read.
    if (stopped !== null) cancel();

    let timer = null;
    if (onProgress !== undefined) {
      let last = null;
      timer = setInterval(() => {
        if (stopped !== null) return;
        const now = addon.folderSizeProgress(walk);
        if (last !== null && now.bytes === last.bytes && now.files === last.files &&
            now.directories === last.directories) return;
        last = now;
        try {
          const returned = onProgress(now);
          // An async onProgress throws by rejecting. Followed through a
          // Promise of our own, so that a thenable's odd then (or a getter
          // that throws) lands here too.
          if (mayBeThenable(returned)) new Promise((resolve) => resolve(returned)).then(undefined, stop);
        } catch (error) {
          stop(error);
        }
      }, progressPeriodMs);
      // The walk itself keeps the process alive while it runs.
      timer.unref();
    }

    const settle = () => {
      settled = true;
      if (timer !== null) clearInterval(timer);
      if (graceTimer !== null) clearTimeout(graceTimer);
      forget();
    };
    const ended = promise.then((totals) => {
      settle();
      if (stopped !== null) throw stopped.reason;
      return totals;
    }, (error) => {
      settle();
      throw stopped !== null ? stopped.reason : error;
    });
    return new Promise((resolve, reject) => {
      giveUp = () => {
        settle();
        reject(stopped.reason);
      };
      ended.then(resolve, reject);
    });
  };
}

// createInodeSet: a set of objects (by device and inode) that walks given
// it as `inodes` share, so that each object counts once between them.
function makeCreateInodeSet(addon) {
  const bigintOf = (name, value) => {
    if (typeof value !== 'bigint') throw typeError(`The "${name}" argument must be of type bigint. Received ${describe(value)}`, 'ERR_INVALID_ARG_TYPE');
    if (value < 0n || value >= 1n << 64n) {
      const error = new RangeError(`The value of "${name}" is out of range. It must be >= 0n && < 2n ** 64n. Received ${value}n`);
      error.code = 'ERR_OUT_OF_RANGE';
      throw error;
    }
    return value;
  };
  return function createInodeSet() {
    const handle = addon.createInodeSet();
    const set = Object.freeze({
      add: (device, inode) => addon.inodeSetAdd(handle, bigintOf('device', device), bigintOf('inode', inode)),
      has: (device, inode) => addon.inodeSetHas(handle, bigintOf('device', device), bigintOf('inode', inode)),
      get size() { return addon.inodeSetSize(handle); },
    });
    inodeHandles.set(set, handle);
    return set;
  };
}

module.exports = { makeFolderSize, makeCreateInodeSet, choices };
