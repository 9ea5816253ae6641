'use strict';
// The sizewalk command, apart from the process it runs in: main.js hands it
// the arguments, the streams, the environment, an AbortSignal for Ctrl-C
// and a loader of folderSize, so that the tests can hand it others.
// Parsing (args.js), the roots (roots.js), the lines (render.js), what goes
// to standard error (messages.js) and the live progress (progress.js) live
// apart; only what a run needs is loaded, and the addon only once there is
// something to walk. Everything the output may need is loaded before the
// walks start: at a low descriptor limit, a module read while they run
// could find no descriptor left.
const { usageError, unreadableText, unreadableLine, toldFailures, failureLine } = require('./messages');
const { lookAtRoots, fileTotals } = require('./roots');

function columnsOf(env, stdout) {
  const fromEnv = /^\d+$/.test(env.COLUMNS ?? '') ? Number(env.COLUMNS) : 0;
  return fromEnv > 0 ? fromEnv : stdout.columns > 0 ? stdout.columns : 80;
}

// The deepest breakdown folderSize gives (index.d.ts); a directory deeper
// is summed into its ancestor at that depth.
const deepestBreakdown = 4096;

// folderSize's options for the command's. Under --strict too the walk
// collects its failures, and the first of them fails the path: a walk that
// fails writes a line of its own to standard error.
function walkOptionsOf(o, depth, signal) {
  // Every entry counts its own size, as du counts it.
  const options = {
    errors: 'collect', size: o.size, hardLinks: o.hardLinks, oneFileSystem: o.oneFileSystem, entries: 'all',
  };
  if (o.exclude.length > 0) options.excludePaths = o.exclude;
  if (o.dereference === 'all') {
    options.followLinks = true;
    // Through links a directory may be met twice in one walk, and du shows
    // it (and all below it) on the line of the first way to it in its
    // order: one task walks in that order. The totals do not depend on it.
    if (depth > 0 && o.threads === null) options.threads = 1;
  }
  // du's order: each directory's entries as it lists them, from the walk.
  if (o.sort === 'none') options.order = 'listing';
  // -a: every entry's line, each file where it counts.
  if (o.all) options.listEntries = true;
  if (o.time) options.mtime = true;
  if (o.threads !== null) options.threads = o.threads;
  if (depth > 0) options.depth = Math.min(depth, deepestBreakdown);
  // -o: the scan in ncdu's JSON format, made in the addon (scan.js): every
  // entry with its own sizes, every name of a file with several (its readers
  // count each inode once, as du does).
  if (o.output !== null) Object.assign(options, { ncduScan: true, entries: 'all', hardLinks: 'each' });
  // The outputs of files (files_output.js) count regular files alone.
  if (o.topFiles !== null) Object.assign(options, { largestFiles: o.topFiles, entries: 'files' });
  if (o.byType) Object.assign(options, { depth: deepestBreakdown, listFiles: true, entries: 'files' });
  if (signal) options.signal = signal;
  return options;
}

// Starts the walk of every entry but one inside a path named before it,
// which starts only if that one fails; they share the pool. Gives each
// entry's outcome: { result }, { error }, or { counted } for one that the
// earlier walk counted. `onProgress(index)` gives a walk's progress
// listener, or null for none. Under `strict` the first failure that a walk
// passed over is its error.
// With `inodes`, an InodeSet, the entries are counted one after the other,
// each object once between them, as du counts several paths: an entry that
// an earlier one counted (a path named twice, a directory inside one named
// before it) is { counted }, and a directory named before its holder is
// left out of the holder's walk. Without it, `ownInodes` (or null) makes
// each walk a set of its own: under -L, where du counts each object once
// within a path too, the directories reached through links among them.
function startWalks(entries, { folderSize, walkOptions, size, depth, strict, onProgress, settled, inodes,
  ownInodes = null }) {
  const outcomes = [];
  let previous = Promise.resolve();
  for (const [index, { root, stats, within }] of entries.entries()) {
    const judge = (result) => {
      const errors = toldFailures(result.errors ?? [], { root, stats });
      if (strict && errors.length > 0) return { error: Object.assign(new Error(errors[0].message), errors[0]) };
      return { result: { ...result, errors } };
    };
    const start = () => {
      if (inodes && stats) {
        if (inodes.has(stats.dev, stats.ino)) return Promise.resolve({ counted: true });
        if (!stats.isDirectory()) inodes.add(stats.dev, stats.ino);
      }
      const file = fileTotals(stats, size, depth);
      if (file) return Promise.resolve({ result: file });
      const listener = onProgress(index);
      const set = inodes ?? ownInodes?.();
      const options = set ? { ...walkOptions, inodes: set } : walkOptions;
      let walk;
      try {
        walk = folderSize(root, listener ? { ...options, onProgress: listener } : options);
      } catch (error) {
        walk = Promise.reject(error);
      }
      return walk.then(judge, (error) => ({ error }));
    };
    let outcome;
    if (inodes) {
      outcome = previous.then(start);
      previous = outcome;
    } else {
      outcome = within === undefined ? start() :
        outcomes[within].then((holder) => ('error' in holder ? start() : { counted: true }));
    }
    outcomes.push(outcome.finally(settled));
  }
  return outcomes;
}

// Under -S each directory's line counts its own entries only, not its
// subdirectories: `result`, broken down as deep as the walk goes, gets each
// node's own counts, and loses the levels below `depth`.
function separateDirectories(result, depth) {
  const stack = [{ node: result, level: 0 }];
  while (stack.length > 0) {
    const { node, level } = stack.pop();
    for (const child of node.children ?? []) {
      node.bytes -= child.bytes;
      node.files -= child.files;
      node.directories -= child.directories;
      stack.push({ node: child, level: level + 1 });
    }
    if (level >= depth) {
      if (depth === 0) delete node.children;
      else node.children = [];
    }
  }
}

// A walk's lines, in the form the options ask for, in pieces as they are
// made (`eol` ends each line).
function* piecesOf(whole, { o, render, files, path, depth, size, columns, colour, sep, errors, eol }) {
  const { reverse, minSize } = o;
  // The outputs of files (files_output.js): lines of files or types.
  if (o.topFiles !== null || o.byType) {
    const lines = o.topFiles !== null ?
      files.topFilesLines(whole, { path, sep, count: o.topFiles, size, reverse, minSize, json: o.json }) :
      files.byTypeLines(whole, { path, size, reverse, minSize, json: o.json });
    for (const line of lines) yield `${line}${eol}`;
    return;
  }
  const result = minSize === null ? whole : files.withoutSmall(whole, minSize);
  if (o.json) {
    yield* render.eachJsonPart(result, { path, depth: depth > 0 ? depth : null, sort: o.sort, errors, reverse });
    yield eol;
    return;
  }
  const lines = o.tree ?
    render.eachTreeLine(result, { path, depth, sort: o.sort, top: o.top, size, count: o.count, columns, colour,
      reverse }) :
    render.eachDuLine(result, { path, depth, sort: o.sort, size, count: o.count, sep, threshold: o.threshold,
      time: o.time ? render.timeFormatter(o.timeStyle) : null, reverse, all: o.all });
  for (const line of lines) yield `${line}${eol}`;
}

// Writes the pieces as they come, gathered into writes of about 32 Ki
// characters (a string of them, two bytes each for the tree's lines, stays
// under the 128 KiB past which V8 makes each a large object of its own): a
// breakdown's output is never held whole, only the result it comes from.
// After a write that the stream did not take at once (a pipe whose reader is
// slower), waits for it to drain, so that nothing piles up in memory either.
// A stream that was destroyed (its reader gone: main.js then ends the
// command) takes nothing more. `aborted` resolves once the command's signal
// aborts (Ctrl-C while a pager has stopped reading): the writing stops then,
// and gives false; else true.
const writeSize = 1 << 15;
async function writeOut(stdout, pieces, aborted, signal) {
  let chunk = '';
  const put = async (text) => {
    await Promise.race([written(stdout, text), aborted]);
    return !signal?.aborted;
  };
  for (const piece of pieces) {
    chunk += piece;
    if (chunk.length >= writeSize) {
      if (!(await put(chunk))) return false;
      chunk = '';
    }
  }
  return chunk.length === 0 || put(chunk);
}

function written(stream, text) {
  if (stream.destroyed) return undefined;
  if (stream.write(text) !== false || typeof stream.once !== 'function') return undefined;
  return new Promise((resolve) => {
    const done = () => {
      stream.removeListener?.('drain', done);
      stream.removeListener?.('close', done);
      resolve();
    };
    stream.once('drain', done);
    stream.once('close', done);
  });
}

// What a command line asks before any walk: the help, the version or a
// usage error (a status to return), else the parsed options and paths and
// folderSize, loaded.
function begin({ argv, stdout, stderr, loadFolderSize, version }, escapeText) {
  const { parse, UsageError, CommandError } = require('./args');
  let parsed;
  try {
    parsed = parse(argv);
  } catch (error) {
    if (error instanceof UsageError) return { status: usageError(stderr, error.message, escapeText, error.more) };
    if (error instanceof CommandError) {
      stderr.write(`sizewalk: ${escapeText(error.message)}\n`);
      return { status: 1 };
    }
    throw error;
  }
  const { options: o } = parsed;
  for (const warning of o.warnings) stderr.write(`sizewalk: ${warning}\n`);
  if (o.help || o.version) {
    stdout.write(o.help ? require('./usage') : `${typeof version === 'function' ? version() : version}\n`);
    return { status: 0 };
  }
  try {
    return { ...parsed, folderSize: loadFolderSize() };
  } catch (error) {
    stderr.write(`sizewalk: ${escapeText(error.message)}\n`);
    return { status: 1 };
  }
}

// -i: the browser over the one path, which must be a directory; its walk's
// failure in the command's words, once the terminal is restored.
function browseOne(call, { options: o, paths, pathArgs, pathBytes = [], folderSize }) {
  const { rawArgs = [], stdout, stderr, env = {}, signal, sep = '/', terminal } = call;
  const render = require('./render');
  const shown = { sep, format: render.sizeFormatter(o.units, { aligned: true }), colour: colourOf(o, stdout, env) };
  if (o.input !== null) {
    // -i -f: the scan read is browsed, and nothing is walked.
    const imported = require('./scan_io').importScan(o.input, { o, sep, stderr, escapeText: render.escapeText });
    if (imported.status !== undefined) return Promise.resolve(imported.status);
    const report = (error) => stderr.write(`sizewalk: ${render.escapeText(error.message)}\n`);
    return imported.outcome.then(({ result }) => require('./browser').browse({
      o, path: imported.entry.path, folderSize, terminal, stderr, report, signal, ...shown, loaded: result,
    }));
  }
  if (paths.length !== 1) return usageError(stderr, '--interactive browses one PATH', render.escapeText);
  const [path] = paths;
  const root = pathBytes[0] ?? rawArgs[pathArgs[0]] ?? path;
  const [{ stats, lookup }] = lookAtRoots([{ path, root }], { exclude: o.exclude, oneFileSystem: o.oneFileSystem,
    hardLinks: o.hardLinks, sep });
  const report = (error) => stderr.write(failureLine(error, render.escapeText, { root, shown: path, stats, lookup }));
  if (!stats || !stats.isDirectory()) {
    if (stats) stderr.write(`sizewalk: cannot browse ${require('./messages').quoteName(root)}: Not a directory\n`);
    else report(lookup ?? new Error('No such file or directory'));
    return Promise.resolve(1);
  }
  return require('./browser').browse({
    o, path, folderSize, terminal, stderr, report, signal, sep, format: render.sizeFormatter(o.units, { aligned: true }),
    colour: colourOf(o, stdout, env),
  });
}

// The command's colour rule: on a terminal unless NO_COLOR is set or
// TERM=dumb, or as --color says.
function colourOf(o, stdout, env) {
  return o.color === 'auto' ? Boolean(stdout.isTTY) && env.NO_COLOR === undefined && env.TERM !== 'dumb' :
    o.color === 'always';
}

// Resolves with null once `signal` aborts (at once when it has), so that a
// walk that does not heed it does not hold up Ctrl-C; never without one.
function abortOf(signal) {
  if (!signal) return new Promise(() => {});
  return new Promise((resolve) => {
    if (signal.aborted) resolve(null);
    else signal.addEventListener('abort', () => resolve(null), { once: true });
  });
}

// Runs one command line; resolves with the exit status. Writes only through
// `stdout` and `stderr`. Every walk has started by the time it returns its
// Promise, but one inside a path named before it, which waits for that
// walk. `version` is the text of --version, or a function that gives it.
// `rawArgs[i]`, when set, holds the bytes of argv[i] as given, which Node
// decoded with U+FFFD for those that are not UTF-8: a path walks by those
// bytes, and shows as decoded.
async function run(call) {
  const { rawArgs = [], stdout, stderr, env = {}, signal, sep = '/', loadCreateInodeSet } = call;
  const render = require('./render');
  const { escapeText } = render;
  const begun = begin(call, escapeText);
  if ('status' in begun) return begun.status;
  const { startProgress } = require('./progress');
  const { options: o, paths, pathArgs, pathBytes = [], labels = [], folderSize } = begun;
  const files = o.topFiles !== null || o.byType || o.minSize !== null ? require('./files_output') : null;
  if (o.interactive) return browseOne(call, begun);

  // -s is depth 0; --tree alone draws one level; -a alone shows every
  // entry at every level, as du -a.
  const depth = o.depth ?? (o.tree && !o.summarize ? 1 : o.all ? deepestBreakdown : 0);
  // The live line (progress.js) shows only when both streams are terminals,
  // and is made once the walks run. The walks report their progress when
  // both may be (a stream's `mayBeTTY`, which answers before the stream is
  // made, or else its isTTY).
  const mayBeTerminal = (stream) => Boolean(stream.mayBeTTY ?? stream.isTTY);
  const live = mayBeTerminal(stdout) && mayBeTerminal(stderr);
  let progress = null;
  // Several paths, each object counted once: one set of the objects met,
  // shared by the walks (du's default; -l counts every name instead). Not
  // under --strict, where a path that fails shows no total, so what its
  // walk met must still count in the paths after it.
  const inodes = o.hardLinks === 'once' && !o.strict && paths.length > 1 && loadCreateInodeSet ?
    loadCreateInodeSet()() : null;
  // -o and -f: scans (scan_io.js), taken before any walk starts. With -f
  // the one result is the scan read, and nothing is walked.
  const scanIo = o.output !== null || o.input !== null ? require('./scan_io') : null;
  const imported = o.input === null ? null : scanIo.importScan(o.input, { o, sep, stderr, escapeText });
  if (imported?.status !== undefined) return imported.status;
  const entries = imported ? [imported.entry] : lookAtRoots(paths.map((path, i) => ({ path,
    root: pathBytes[i] ?? rawArgs[pathArgs[i]] ?? path, label: labels[i] })), {
    exclude: o.exclude, oneFileSystem: o.oneFileSystem, hardLinks: o.hardLinks, sep,
    // Under -l every path counts all it holds, as du -l counts it, however
    // often it is named.
    follow: o.dereference !== 'none', lookOnly: inodes !== null || o.hardLinks === 'each',
  });
  // The results print in the order of the paths, each as soon as it and
  // those before it are done.
  const outcomes = imported ? [imported.outcome.finally(() => progress.done())] : startWalks(entries, {
    // Under -S the walk goes as deep as it can: each line then drops what
    // its subdirectories hold.
    folderSize, walkOptions: walkOptionsOf(o, o.separateDirs ? deepestBreakdown : depth, signal), size: o.size,
    depth, strict: o.strict,
    onProgress: (index) => (live ? (now) => progress.update(index, now) : null),
    settled: () => progress.done(), inodes,
    ownInodes: o.dereference === 'all' && o.hardLinks === 'once' && loadCreateInodeSet ? loadCreateInodeSet() : null,
  });
  // The drawn tree and the live line keep their aligned form ("2.5 KiB").
  const size = render.sizeFormatter(o.units, { aligned: o.tree });
  progress = startProgress({ stdout, stderr, format: render.sizeFormatter(o.units,
    { aligned: true }), walks: entries.length });
  const aborted = abortOf(signal);

  const eol = o.null ? '\0' : '\n';
  const shape = { o, render, files, depth, size, sep, columns: columnsOf(env, stdout),
    colour: colourOf(o, stdout, env) };
  const sum = { bytes: 0n, files: 0, directories: 0 };
  let status = 0;
  try {
    for (const [index, { path, root, label, stats, lookup, dangling }] of entries.entries()) {
      const outcome = await Promise.race([outcomes[index], aborted]);
      if (outcome === null || signal?.aborted) return 130;
      if (outcome.counted) continue;
      progress.erase();
      if ('error' in outcome) {
        const line = failureLine(outcome.error, escapeText, { root, shown: path, label, stats, lookup, dangling });
        stderr.write(line);
        // --json says which path failed, and how, on standard output too.
        if (o.json) {
          stdout.write(`${render.jsonFailureLine({ path, message: line.slice('sizewalk: '.length, -1),
            errno: outcome.error?.errno })}${eol}`);
        }
        status = 1;
        continue;
      }
      const { result } = outcome;
      // A path that an --exclude pattern leaves out shows nothing, as du.
      if (result.directories === 0 && result.files === 0 && stats?.isDirectory() && o.exclude.length > 0) continue;
      // --json shows each failure in the words of standard error.
      const errors = result.errors.map((e) => ({ ...e, message: unreadableText(e) }));
      if (errors.length > 0) {
        stderr.write(errors.map(unreadableLine).join(''));
        status = 1;
      }
      for (const key of ['bytes', 'files', 'directories']) sum[key] += result[key];
      if (result.mtimeMs !== undefined && !(sum.mtimeMs >= result.mtimeMs)) sum.mtimeMs = result.mtimeMs;
      if (o.output !== null) {
        const version = typeof call.version === 'function' ? call.version() : call.version;
        if (!scanIo.exportScan(result, { o, version, path, stdout, stderr, escapeText })) status = 1;
        continue;
      }
      if (o.separateDirs) separateDirectories(result, depth);
      // Nothing but `result` holds the walk's result from here: it goes once
      // its lines are out.
      outcomes[index] = null;
      if (!(await writeOut(stdout, piecesOf(result, { ...shape, path, errors, eol }), aborted, signal))) return 130;
    }
    if (o.total) {
      stdout.write(`${render.totalLine(sum, { json: o.json, tree: o.tree, count: o.count, size,
        time: o.time && !o.json && !o.tree ? render.timeFormatter(o.timeStyle) : null })}${eol}`);
    }
  } finally {
    progress.stop();
  }
  return status;
}

module.exports = { run };
