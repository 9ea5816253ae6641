'use strict';
// folderSize: the options checked here, at once, so that a mistake throws
// before any work starts; the walk itself, its cancellation and its progress
// are the addon's (startFolderSize, cancelFolderCount, folderCountProgress).

const progressPeriodMs = 100;

// Bits of startFolderSize's flags.
const flags = { hardLinksOnce: 1, allocated: 2, oneFileSystem: 4, collect: 8 };

const known = new Set(['signal', 'hardLinks', 'size', 'oneFileSystem', 'exclude',
  'errors', 'onProgress', 'threads']);

function describe(value) {
  if (value === null) return 'null';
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

function mustBe(name, value, what) {
  return typeError(`The "options.${name}" property must be ${what}. Received ${describe(value)}`,
    'ERR_INVALID_ARG_TYPE');
}

function oneOf(name, value, choices) {
  if (value === undefined) return choices[0];
  if (!choices.includes(value)) {
    const list = choices.map((c) => `'${c}'`).join(' or ');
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

function checkPatterns(value) {
  if (value === undefined) return '';
  if (!Array.isArray(value)) throw mustBe('exclude', value, 'an array of strings');
  value.forEach((pattern, i) => {
    if (typeof pattern !== 'string') {
      throw typeError(`The "options.exclude[${i}]" element must be a string. Received ${describe(pattern)}`,
        'ERR_INVALID_ARG_TYPE');
    }
    const fault = pattern === '' ? 'must not be empty' :
      pattern.includes('\0') ? 'must not contain a NUL character' :
        separators.some((s) => pattern.includes(s)) ?
          `must not contain a path separator (it matches one entry name). Received ${describe(pattern)}` :
          null;
    if (fault !== null) throw typeError(`The "options.exclude[${i}]" element ${fault}`, 'ERR_INVALID_ARG_VALUE');
  });
  // A NUL is in no name, so it can join the patterns for the addon.
  return value.join('\0');
}

// The options as startFolderSize takes them; throws a TypeError on the
// first bad one.
function readOptions(options) {
  if (options === undefined) return { bits: 0, threads: 0, exclude: '' };
  if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    throw typeError(`The "options" argument must be an object. Received ${describe(options)}`,
      'ERR_INVALID_ARG_TYPE');
  }
  for (const key of Object.keys(options)) {
    if (!known.has(key)) {
      throw typeError(`The "options" argument has an unknown property "${key}"; known: ` +
        `${[...known].join(', ')}`, 'ERR_INVALID_ARG_VALUE');
    }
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
    if (typeof threads !== 'number') throw mustBe('threads', threads, 'a positive integer');
    if (!Number.isSafeInteger(threads) || threads < 1) {
      throw typeError(`The "options.threads" property must be a positive integer. Received ${describe(threads)}`,
        'ERR_INVALID_ARG_VALUE');
    }
  }
  let bits = 0;
  if (oneOf('hardLinks', options.hardLinks, ['each', 'once']) === 'once') bits |= flags.hardLinksOnce;
  if (oneOf('size', options.size, ['apparent', 'allocated']) === 'allocated') bits |= flags.allocated;
  if (oneOf('errors', options.errors, ['fail', 'collect']) === 'collect') bits |= flags.collect;
  if (oneFileSystem === true) bits |= flags.oneFileSystem;
  return {
    bits,
    // More than the pool holds reads as all of it; so does 0.
    threads: threads === undefined ? 0 : Math.min(threads, 0xffffffff),
    exclude: checkPatterns(options.exclude),
    signal,
    onProgress,
  };
}

function makeFolderSize(addon) {
  return function folderSize(path, options) {
    const { bits, threads, exclude, signal, onProgress } = readOptions(options);
    if (signal?.aborted) return Promise.reject(signal.reason);
    const { promise, walk } = addon.startFolderSize(path, bits, threads, exclude);

    // Why the walk was told to stop, when it was.
    let stopped = null;
    const stop = (reason) => {
      if (stopped !== null) return;
      stopped = { reason };
      addon.cancelFolderCount(walk);
    };
    const onAbort = () => stop(signal.reason);
    signal?.addEventListener('abort', onAbort, { once: true });

    let timer = null;
    if (onProgress !== undefined) {
      let last = null;
      timer = setInterval(() => {
        if (stopped !== null) return;
        const now = addon.folderCountProgress(walk);
        if (last !== null && now.bytes === last.bytes && now.files === last.files &&
            now.directories === last.directories) return;
        last = now;
        try {
          onProgress(now);
        } catch (error) {
          stop(error);
        }
      }, progressPeriodMs);
      // The walk itself keeps the process alive while it runs.
      timer.unref();
    }

    const settle = () => {
      if (timer !== null) clearInterval(timer);
      signal?.removeEventListener('abort', onAbort);
    };
    return promise.then((totals) => {
      settle();
      if (stopped !== null) throw stopped.reason;
      return totals;
    }, (error) => {
      settle();
      throw stopped !== null ? stopped.reason : error;
    });
  };
}

module.exports = { makeFolderSize };
