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

// The walk says "Path does not exist" whenever the root cannot be looked
// up; where the look-up here failed for another reason, that is du's line.
const noSuchPath = 'Path does not exist: ';
const nodeReason = /^[A-Z0-9_]+: (.+?), \w+ /su;

function failureLine(error, escapeText, root, lookup) {
  const message = error instanceof Error ? error.message : String(error);
  const reason = lookup && message.startsWith(noSuchPath) && nodeReason.exec(String(lookup.message))?.[1];
  if (reason) {
    const said = reason[0].toUpperCase() + reason.slice(1);
    return `sizewalk: cannot access '${escapeText(root)}': ${escapeText(said)}\n`;
  }
  if (message.startsWith(traversal)) return unreadableLine(message.slice(traversal.length), escapeText, { root });
  return `sizewalk: ${escapeText(message)}\n`;
}

function columnsOf(env, stdout) {
  const fromEnv = /^\d+$/.test(env.COLUMNS ?? '') ? Number(env.COLUMNS) : 0;
  return fromEnv > 0 ? fromEnv : stdout.columns > 0 ? stdout.columns : 80;
}

// Looks at each root before any walk starts: gives the entries { path,
// root } with their `stats` (undefined when the look-up failed: the walk
// reports it), `lookup` (the look-up's error, but for nothing there) and
// `within`. As du, a directory is walked and shown once however often it is
// named: of the entries naming one directory (by device and inode) only the
// first is kept, and so of those naming one file under --hard-links=once
// (otherwise each name counts, as du -l). A directory or file inside a
// directory named before it (`a a/b`) is counted by that walk already: its
// `within` is the index of that entry, and it is walked only if that walk
// fails. That only when the walk surely reaches it: no --exclude pattern
// given, every directory on the way listable, and on one device under
// --one-file-system. (`a/b a` walks both, as the earlier walk cannot leave
// out what the later one counts.)
function lookAtRoots(entries, { exclude, oneFileSystem, hardLinks, sep }) {
  const fs = require('node:fs');
  const keyOf = (stats) => `${stats.dev}:${stats.ino}`;
  // { stats } (undefined for nothing there), or { error } of the look-up.
  const lookUp = (where) => {
    try {
      return { stats: fs.statSync(where, { bigint: true, throwIfNoEntry: false }) };
    } catch (error) {
      return { error };
    }
  };
  const statOf = (where) => lookUp(where).stats;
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
  // Directory keys of the entries kept so far, to their index; and, when a
  // file is counted once whatever its names, the files' keys.
  const seen = new Map();
  const seenFiles = new Set();
  // The nearest directory named before that is an ancestor of `root` and
  // whose walk passes through every directory down to it.
  const holderOf = (root, stats) => {
    let where = root;
    let below = stats;
    if (!stats.isDirectory()) {
      // No ".." below a file: from the directory it is in, found with the
      // links on the way resolved (a walk does not follow a link to it).
      let real;
      try {
        real = fs.realpathSync(root, { encoding: typeof root === 'string' ? 'utf8' : 'buffer' });
      } catch {
        return undefined;
      }
      const cut = typeof real === 'string' ? real.lastIndexOf(sep) : real.lastIndexOf(sep.charCodeAt(0));
      if (cut < 0) return undefined;
      where = real.slice(0, cut + 1);  // with its separator: "/", "C:\\"
      below = statOf(where);
      if (!below?.isDirectory()) return undefined;
    }
    // `where` is a directory (or `root` itself, which no entry before names).
    for (let steps = 0; steps < 4096; steps += 1) {
      const holder = seen.get(keyOf(below));
      if (!listable(where)) return undefined;
      if (holder !== undefined) return holder;
      const parent = parentOf(where);
      const above = statOf(parent);
      if (!above?.isDirectory() || keyOf(above) === keyOf(below)) return undefined;  // the top
      if (oneFileSystem && above.dev !== below.dev) return undefined;
      where = parent;
      below = above;
    }
    return undefined;
  };
  const kept = [];
  for (const entry of entries) {
    const { stats, error: lookup } = lookUp(entry.root);
    let within;
    // Some file systems on Windows tell no inode number.
    if (stats && stats.ino !== 0n) {
      const key = keyOf(stats);
      if (stats.isDirectory() && seen.has(key)) continue;
      if (!stats.isDirectory() && hardLinks === 'once') {
        if (seenFiles.has(key)) continue;
        seenFiles.add(key);
      }
      if (exclude.length === 0 && seen.size > 0) within = holderOf(entry.root, stats);
      if (stats.isDirectory()) seen.set(key, kept.length);
    }
    kept.push({ ...entry, stats, within, lookup });
  }
  return kept;
}

// The totals of a root that is no directory, as du shows a file named on
// its command line; null for a directory (or nothing there), which is
// walked, and where the size on disk is not known here.
function fileTotals(stats, size, depth) {
  if (!stats || stats.isDirectory()) return null;
  let bytes = 0n;
  if (stats.isFile()) {
    bytes = size === 'allocated' ? (typeof stats.blocks === 'bigint' ? stats.blocks * 512n : null) : stats.size;
  }
  if (bytes === null) return null;
  const totals = { bytes, files: stats.isFile() ? 1 : 0, directories: 0, errors: [] };
  return depth > 0 ? { ...totals, children: [] } : totals;
}

// Runs one command line; resolves with the exit status. Writes only through
// `stdout` and `stderr`. Every walk has started by the time it returns its
// Promise, but one inside a path named before it, which waits for that
// walk. `version` is the text of --version, or a function that gives it.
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

  const entries = lookAtRoots(paths.map((path, i) => ({ path, root: rawArgs[pathArgs[i]] ?? path })), {
    exclude: o.exclude, oneFileSystem: o.oneFileSystem, hardLinks: o.hardLinks, sep,
  });
  // Every walk starts now and they share the pool, but one inside a path
  // named before it, which starts only if that one fails; the results print
  // in the order of the paths, each as soon as it and those before it are
  // done.
  const outcomes = [];
  for (const [index, { root, stats, within }] of entries.entries()) {
    const start = () => {
      const file = fileTotals(stats, o.size, depth);
      if (file) return Promise.resolve({ result: file });
      let walk;
      try {
        walk = folderSize(root, live ?
          { ...walkOptions, onProgress: (now) => progress.update(index, now) } : walkOptions);
      } catch (error) {
        walk = Promise.reject(error);
      }
      return walk.then((result) => ({ result }), (error) => ({ error }));
    };
    const outcome = within === undefined ? start() :
      outcomes[within].then((holder) => ('error' in holder ? start() : { counted: true }));
    outcomes.push(outcome.finally(() => progress.done()));
  }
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
    for (const [index, { path, lookup }] of entries.entries()) {
      const outcome = aborted ? await Promise.race([outcomes[index], aborted]) : await outcomes[index];
      if (outcome === null || signal?.aborted) return 130;
      if (outcome.counted) continue;
      progress.erase();
      if ('error' in outcome) {
        stderr.write(failureLine(outcome.error, escapeText, path, lookup));
        status = 1;
        continue;
      }
      const { result } = outcome;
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
