'use strict';
// The sizewalk command, apart from the process it runs in: bin/sizewalk.js
// hands it the arguments, the streams, the environment, an AbortSignal for
// Ctrl-C and a loader of folderSize, so that the tests can hand it others.
// Parsing (cli/args.js), the lines (cli/render.js) and the live progress
// (cli/progress.js) live apart; only what a run needs is loaded, and the
// addon only once there is something to walk. The walks start as soon as
// the command line is read: what only the output needs comes in while they
// run.

function usageError(stderr, text, escapeText) {
  stderr.write(`sizewalk: ${escapeText(text)}\nTry 'sizewalk --help' for more information.\n`);
  return 2;
}

const ioError = /^IO error for operation on (.*): (.*?)(?: \(os error -?\d+\))?$/su;
const osSuffix = / \(os error -?\d+\)$/u;

// du's line for a directory below `root` that could not be read, from the
// engine's text: "IO error for operation on <path>: <message> (os error N)",
// or "<message> (os error N)" alone when the failing listing's path is not
// known.
function unreadableLine(message, escapeText, { root, path = null }) {
  let reason = null;
  const prefix = path ? `IO error for operation on ${path}: ` : null;
  if (prefix && message.startsWith(prefix)) {
    reason = message.slice(prefix.length);
  } else {
    const match = ioError.exec(message);
    if (match) [, path, reason] = match;
  }
  if (reason !== null) {
    return `sizewalk: cannot read directory '${escapeText(path)}': ${escapeText(reason.replace(osSuffix, ''))}\n`;
  }
  if (!path && osSuffix.test(message)) {
    return `sizewalk: cannot read a directory below '${escapeText(root)}': ` +
      `${escapeText(message.replace(osSuffix, ''))}\n`;
  }
  return `sizewalk: ${escapeText(message)}\n`;
}

const traversal = 'Failed to traverse directory: ';

function failureLine(error, escapeText, root) {
  const message = error instanceof Error ? error.message : String(error);
  if (message.startsWith(traversal)) return unreadableLine(message.slice(traversal.length), escapeText, { root });
  return `sizewalk: ${escapeText(message)}\n`;
}

const noBreakdown = 'sizewalk: a breakdown by directory (-d N, --tree) needs folderSize\'s depth ' +
  'option, which this build of sizewalk lacks\n';

// Whether folderSize refused the depth option itself: its check of the
// option names comes before any walk.
function refusedDepth(error) {
  return error instanceof TypeError && typeof error.message === 'string' && error.message.includes('"depth"');
}

function columnsOf(env, stdout) {
  const fromEnv = /^\d+$/.test(env.COLUMNS ?? '') ? Number(env.COLUMNS) : 0;
  return fromEnv > 0 ? fromEnv : stdout.columns > 0 ? stdout.columns : 80;
}

// As du, a directory is walked and shown once however often it is named:
// of the entries { path, root } naming one directory (by device and inode),
// only the first is kept, and so is a directory inside one named before it
// (`a a/b`), which that walk counts already. The latter only when that walk
// surely reaches it: no --exclude pattern given, every directory on the way
// listable, and on one device under --one-file-system. A root that cannot
// be looked up here is kept, for its walk to report. (`a/b a` keeps both,
// as the earlier walk cannot leave out what the later one counts.)
function withoutRepeats(entries, { exclude, oneFileSystem, sep }) {
  if (entries.length < 2) return entries;
  const fs = require('node:fs');
  const keyOf = (stats) => `${stats.dev}:${stats.ino}`;
  const statOf = (where) => {
    try {
      return fs.statSync(where, { bigint: true, throwIfNoEntry: false });
    } catch {
      return undefined;
    }
  };
  const listable = (where) => {
    try {
      fs.accessSync(where, fs.constants.R_OK | fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  };
  const parentOf = (where) => (typeof where === 'string' ?
    `${where}${sep}..` : Buffer.concat([where, Buffer.from(`${sep}..`)]));
  // Whether a directory named before is an ancestor of `root` whose walk
  // passes through every directory down to it.
  const seen = new Set();
  const insideSeen = (root, stats) => {
    let where = root;
    let below = stats;
    for (let steps = 0; steps < 4096; steps += 1) {
      if (!listable(where)) return false;
      const parent = parentOf(where);
      const above = statOf(parent);
      if (!above?.isDirectory() || keyOf(above) === keyOf(below)) return false;  // the top
      if (oneFileSystem && above.dev !== below.dev) return false;
      if (seen.has(keyOf(above))) return listable(parent);
      where = parent;
      below = above;
    }
    return false;
  };
  return entries.filter(({ root }) => {
    const stats = statOf(root);
    // Some file systems on Windows tell no inode number.
    if (!stats?.isDirectory() || stats.ino === 0n) return true;
    const key = keyOf(stats);
    if (seen.has(key)) return false;
    if (exclude.length === 0 && seen.size > 0 && insideSeen(root, stats)) return false;
    seen.add(key);
    return true;
  });
}

// Runs one command line; resolves with the exit status. Writes only through
// `stdout` and `stderr`. Every walk has started by the time it returns its
// Promise. `version` is the text of --version, or a function that gives it.
// `rawArgs[i]`, when set, holds the bytes of argv[i] as given, which Node
// decoded with U+FFFD for those that are not UTF-8: a path walks by those
// bytes, and shows as decoded.
async function run({ argv, rawArgs = [], stdout, stderr, env = {}, loadFolderSize, version, signal, sep = '/' }) {
  const { parse, UsageError } = require('./cli/args');
  let escapeText = (text) => require('./cli/render').escapeText(text);
  let parsed;
  try {
    parsed = parse(argv);
  } catch (error) {
    if (error instanceof UsageError) return usageError(stderr, error.message, escapeText);
    throw error;
  }
  const { options: o, paths, pathArgs } = parsed;
  if (o.help) {
    stdout.write(require('./cli/usage'));
    return 0;
  }
  if (o.version) {
    stdout.write(`${typeof version === 'function' ? version() : version}\n`);
    return 0;
  }

  let folderSize;
  try {
    folderSize = loadFolderSize();
  } catch (error) {
    stderr.write(`sizewalk: ${escapeText(error.message)}\n`);
    return 1;
  }

  // -s is depth 0; --tree alone draws one level.
  const depth = o.depth ?? (o.tree && !o.summarize ? 1 : 0);
  // The live line (cli/progress.js) shows only when both streams are
  // terminals, and is made once the walks run. The walks report their
  // progress when both may be (a stream's `mayBeTTY`, which answers before
  // the stream is made, or else its isTTY).
  const mayBeTerminal = (stream) => Boolean(stream.mayBeTTY ?? stream.isTTY);
  const live = mayBeTerminal(stdout) && mayBeTerminal(stderr);
  let progress = null;
  const walkOptions = {
    errors: o.strict ? 'fail' : 'collect',
    size: o.size,
    hardLinks: o.hardLinks,
    oneFileSystem: o.oneFileSystem,
  };
  if (o.exclude.length > 0) walkOptions.exclude = o.exclude;
  if (o.threads !== null) walkOptions.threads = o.threads;
  if (depth > 0) walkOptions.depth = depth;
  if (signal) walkOptions.signal = signal;

  const entries = withoutRepeats(paths.map((path, i) => ({ path, root: rawArgs[pathArgs[i]] ?? path })), {
    exclude: o.exclude, oneFileSystem: o.oneFileSystem, sep,
  });
  // Every walk starts now and they share the pool; the results print in the
  // order of the paths, each as soon as it and those before it are done.
  const outcomes = entries.map(({ root }, index) => {
    let walk;
    try {
      walk = folderSize(root, live ?
        { ...walkOptions, onProgress: (now) => progress.update(index, now) } : walkOptions);
    } catch (error) {
      walk = Promise.reject(error);
    }
    return walk.then((result) => ({ result }), (error) => ({ error })).finally(() => progress.done());
  });
  const render = require('./cli/render');
  ({ escapeText } = render);
  const size = render.sizeFormatter(o.units);
  progress = require('./cli/progress').startProgress({ stdout, stderr, format: size, walks: entries.length });
  // A walk that does not heed the signal must not hold up Ctrl-C.
  const aborted = signal && new Promise((resolve) => {
    if (signal.aborted) resolve(null);
    else signal.addEventListener('abort', () => resolve(null), { once: true });
  });

  const columns = columnsOf(env, stdout);
  const colour = Boolean(stdout.isTTY) && env.NO_COLOR === undefined && env.TERM !== 'dumb';
  const sum = { bytes: 0n, files: 0, directories: 0 };
  let status = 0;
  try {
    for (const [index, { path }] of entries.entries()) {
      const outcome = aborted ? await Promise.race([outcomes[index], aborted]) : await outcomes[index];
      if (outcome === null || signal?.aborted) return 130;
      progress.erase();
      if ('error' in outcome) {
        if (depth > 0 && refusedDepth(outcome.error)) {
          stderr.write(noBreakdown);
          return 1;
        }
        stderr.write(failureLine(outcome.error, escapeText, path));
        status = 1;
        continue;
      }
      const { result } = outcome;
      if (depth > 0 && !Array.isArray(result.children)) {
        stderr.write(noBreakdown);
        return 1;
      }
      const errors = result.errors ?? [];
      if (errors.length > 0) {
        stderr.write(errors.map((e) => unreadableLine(e.message, escapeText, { root: path, path: e.path })).join(''));
        status = 1;
      }
      sum.bytes += result.bytes;
      sum.files += result.files;
      sum.directories += result.directories;
      let lines;
      if (o.json) {
        lines = [render.jsonLine(result, { path, depth: depth > 0 ? depth : null, sort: o.sort, errors })];
      } else if (o.tree) {
        lines = render.treeLines(result, {
          path, depth, sort: o.sort, top: o.top, size, count: o.count, columns, colour,
        });
      } else {
        lines = render.duLines(result, { path, depth, sort: o.sort, size, count: o.count, sep });
      }
      stdout.write(`${lines.join('\n')}\n`);
    }
    if (o.total) {
      const files = o.count ? `${o.tree ? ' ' : '\t'}${sum.files}` : '';
      stdout.write(o.json ?
        `{"total":{"bytes":"${sum.bytes}","files":${sum.files},"directories":${sum.directories}}}\n` :
        `${size(sum.bytes)}${files}${o.tree ? ' ' : '\t'}total\n`);
    }
  } finally {
    progress.stop();
  }
  return status;
}

module.exports = { run, formatSize: (bytes) => require('./cli/render').formatSize(bytes) };
