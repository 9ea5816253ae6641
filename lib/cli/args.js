'use strict';
// The command line, read the way getopt_long reads du's: short flags
// combine (-shx, -bc), a short flag's value may be attached (-d1) or follow
// (-d 1), a long one's after '=' or as the next argument, a long name may be
// cut to any unambiguous prefix (--max=1), options and paths mix in any
// order, and '--' ends the options. util.parseArgs reads neither -d1 nor
// prefixes, hence this small parser.

class UsageError extends Error {}
// A fault of the command line that is no misuse: one line, status 1.
class CommandError extends Error {}

// Every value that the checks below may read; parse() starts from these.
function defaults() {
  return {
    summarize: false,
    all: false,         // -a: a line for every entry, not only directories
    depth: null,        // -d N; null when not given
    tree: false,
    top: null,          // --top K; null when not given
    sort: 'size',
    total: false,
    count: false,
    json: false,
    units: 'iec',       // 'iec' (-h), 'si' (--si), or { block, suffix } (-b, -k, -m, -B)
    threshold: null,    // -t: a BigInt, negative for "at most"; null when not given
    null: false,        // -0: lines end with NUL
    files0From: null,   // --files0-from: the file that names the paths
    size: 'allocated',  // du's: what each entry occupies on disk
    hardLinks: 'once',  // du's: each object once across all the paths
    dereference: 'none',  // -P; 'args' (-H, -D): links named as paths are followed; 'all' (-L): every link
    separateDirs: false,  // -S: a directory's line without its subdirectories
    inodes: false,      // --inodes: entries counted, not their sizes
    unitsGiven: false,  // whether -h or --si was given
    apparentGiven: false,  // whether -b or --apparent-size was given
    warnings: [],       // du's lines that the command goes on after
    time: null,         // --time: null, or the --time-style ('long-iso' unless told)
    timeStyle: 'long-iso',
    oneFileSystem: false,
    exclude: [],
    threads: null,
    strict: false,
    color: 'auto',      // --color: 'auto', 'always' or 'never'
    interactive: false, // -i: the full-screen browser
    output: null,       // -o FILE: write a scan in ncdu's JSON format ('-': standard output)
    input: null,        // -f FILE: read a scan instead of walking ('-': standard input)
    gzip: false,        // --gzip: the scan of -o gzipped
    topFiles: null,     // --top-files N: the N largest files instead of the directories
    minSize: null,      // --min-size SIZE: a BigInt; what is smaller is left out
    reverse: false,     // -r: the opposite order
    byType: false,      // --by-type: bytes and counts by extension
    help: false,
    version: false,
  };
}

function wholeNumber(text, min) {
  if (!/^\d+$/.test(text)) return null;
  const value = Number(text);
  return Number.isSafeInteger(value) && value >= min ? value : null;
}

// The powers of du's size suffixes: K, M, G... (k for K), each of 1024,
// or of 1000 when "B" follows (KB, kB), or of 1024 when "iB" does (KiB).
const powers = { k: 1, K: 1, m: 2, M: 2, g: 3, G: 3, t: 4, T: 4, P: 5, e: 6, E: 6, Z: 7, Y: 8 };

// A SIZE of -B or -t as du reads it: digits, a suffix, or both (1M, M,
// 10KB, KiB); { value, suffix } where suffix is the unit that du then shows
// beside each size when no digits came before it (M, kB, KiB), else ''.
// `what` names the option in the message of a fault, which is du's: no
// usage error, so without the pointer to --help, status 1.
function readSize(text, what, { negative = false } = {}) {
  const match = /^(-?)(\d*)(?:([kKmMgGtTPeEZY])(B|iB)?)?$/.exec(text);
  const invalid = () => new CommandError(`invalid ${what} argument '${text}'`);
  if (!match || (match[1] && !negative)) {
    if (/^-?\d/.test(text)) throw new CommandError(`invalid suffix in ${what} argument '${text}'`);
    throw invalid();
  }
  const [, minus, digits, letter, mode] = match;
  if (digits === '' && letter === undefined) throw invalid();
  const base = mode === 'B' ? 1000n : 1024n;
  let value = (digits === '' ? 1n : BigInt(digits)) * (letter === undefined ? 1n : base ** BigInt(powers[letter]));
  if (value >= 2n ** 64n) throw new CommandError(`${what} argument '${text}' too large`);
  let suffix = '';
  if (digits === '') {
    const shown = letter.toUpperCase();
    suffix = mode === 'B' ? `${shown === 'K' ? 'k' : shown}B` : `${shown}${mode ?? ''}`;
  }
  if (minus) value = -value;
  return { value, suffix };
}

function readLines(file, what) {
  const fs = require('node:fs');
  try {
    return fs.readFileSync(file === '-' ? 0 : file);
  } catch (error) {
    const reason = /^[A-Z]+: ([^,]+)/.exec(error.message)?.[1] ?? error.message;
    throw new UsageError(`${what(file)}: ${reason.charAt(0).toUpperCase()}${reason.slice(1)}`);
  }
}

function choose(text, values, what) {
  if (!values.includes(text)) {
    const valid = values.map((v) => `'${v}'`).join(', ');
    throw new UsageError(`invalid argument '${text}' for '--${what}'; valid arguments are ${valid}`);
  }
  return text;
}

// name: the long name; short: its letter; takes: whether it needs a value;
// shortest: the fewest of its letters a cut name must keep (any, else);
// set(o, value): what it does to the options.
const table = [
  { name: 'summarize', short: 's', set: (o) => { o.summarize = true; } },
  { name: 'all', short: 'a', set: (o) => { o.all = true; } },
  {
    name: 'max-depth', short: 'd', takes: true,
    set: (o, text) => {
      // Any depth du takes (up to 2^64 - 1); past the deepest breakdown it
      // means all of it (run.js). The quotes are du's in a UTF-8 locale.
      if (!/^\d+$/.test(text) || BigInt(text) >= 2n ** 64n) throw new UsageError(`invalid maximum depth ‘${text}’`);
      o.depth = Number(text);
    },
  },
  { name: 'tree', set: (o) => { o.tree = true; } },
  {
    name: 'top', takes: true,
    set: (o, text) => {
      o.top = wholeNumber(text, 1);
      if (o.top === null) throw new UsageError(`invalid number of directories for '--top': '${text}'`);
    },
  },
  { name: 'sort', takes: true, set: (o, text) => { o.sort = choose(text, ['size', 'name', 'none'], 'sort'); } },
  { name: 'total', short: 'c', set: (o) => { o.total = true; } },
  { name: 'count', set: (o) => { o.count = true; } },
  { name: 'json', set: (o) => { o.json = true; } },
  { name: 'human-readable', short: 'h', set: (o) => { o.units = 'iec'; o.unitsGiven = true; } },
  { name: 'si', set: (o) => { o.units = 'si'; o.unitsGiven = true; } },
  // As du's -b: apparent sizes, in bytes.
  {
    name: 'bytes', short: 'b',
    set: (o) => { o.units = { block: 1n, suffix: '' }; o.size = 'apparent'; o.apparentGiven = true; },
  },
  { short: 'k', set: (o) => { o.units = { block: 1024n, suffix: '' }; } },
  { short: 'm', set: (o) => { o.units = { block: 1024n * 1024n, suffix: '' }; } },
  {
    name: 'block-size', short: 'B', takes: true,
    set: (o, text, as) => {
      const { value, suffix } = readSize(text, as, {});
      if (value === 0n) throw new CommandError(`invalid ${as} argument '${text}'`);
      o.units = { block: value, suffix };
    },
  },
  {
    name: 'threshold', short: 't', takes: true,
    set: (o, text, as) => {
      if (text === '-0') throw new CommandError("invalid --threshold argument '-0'");
      o.threshold = readSize(text, as, { negative: true }).value;
    },
  },
  { name: 'null', short: '0', set: (o) => { o.null = true; } },
  { name: 'apparent-size', set: (o) => { o.size = 'apparent'; o.apparentGiven = true; } },
  { name: 'inodes', set: (o) => { o.inodes = true; } },
  { name: 'allocated', set: (o) => { o.size = 'allocated'; } },
  { name: 'count-links', short: 'l', set: (o) => { o.hardLinks = 'each'; } },
  { name: 'no-dereference', short: 'P', set: (o) => { o.dereference = 'none'; } },
  { name: 'separate-dirs', short: 'S', set: (o) => { o.separateDirs = true; } },
  { name: 'dereference-args', short: 'H', set: (o) => { o.dereference = 'args'; } },
  { short: 'D', set: (o) => { o.dereference = 'args'; } },
  { name: 'dereference', short: 'L', set: (o) => { o.dereference = 'all'; } },
  {
    name: 'hard-links', takes: true,
    set: (o, text) => { o.hardLinks = choose(text, ['once', 'each'], 'hard-links'); },
  },
  { name: 'one-file-system', short: 'x', set: (o) => { o.oneFileSystem = true; } },
  {
    name: 'exclude', takes: true,
    set: (o, text) => {
      // Matched as du matches it: against an entry's whole path and each
      // part of it after a separator (folderSize's excludePaths).
      if (text === '') throw new UsageError("invalid pattern for '--exclude': '' (a pattern is not empty)");
      o.exclude.push(text);
    },
  },
  {
    name: 'exclude-from', short: 'X', takes: true,
    set: (o, text) => {
      const lines = readLines(text, (file) => file).toString('utf8').split('\n');
      const table = byName.get('exclude');
      for (const line of lines) if (line !== '') table.set(o, line);
    },
  },
  { name: 'files0-from', takes: true, set: (o, text) => { o.files0From = text; } },
  {
    name: 'threads', takes: true,
    set: (o, text) => {
      o.threads = wholeNumber(text, 1);
      if (o.threads === null) throw new UsageError(`invalid number of threads '${text}'`);
    },
  },
  { name: 'strict', set: (o) => { o.strict = true; } },
  { name: 'time', set: (o) => { o.time = true; } },
  {
    name: 'time-style', takes: true,
    set: (o, text) => { o.timeStyle = choose(text, ['long-iso', 'iso'], 'time-style'); },
  },
  {
    name: 'color', takes: true,
    set: (o, text) => { o.color = choose(text, ['auto', 'always', 'never'], 'color'); },
  },
  { name: 'interactive', short: 'i', set: (o) => { o.interactive = true; } },
  { name: 'output-file', short: 'o', takes: true, set: (o, text) => { o.output = text; } },
  { name: 'input-file', short: 'f', takes: true, set: (o, text) => { o.input = text; } },
  { name: 'gzip', set: (o) => { o.gzip = true; } },
  {
    name: 'top-files', takes: true,
    set: (o, text) => {
      o.topFiles = wholeNumber(text, 1);
      if (o.topFiles === null) throw new UsageError(`invalid number of files for '--top-files': '${text}'`);
    },
  },
  { name: 'min-size', takes: true, set: (o, text, as) => { o.minSize = readSize(text, as).value; } },
  { name: 'reverse', short: 'r', set: (o) => { o.reverse = true; } },
  // Cut to no less than "--by-", so that "--by" stays du's --bytes.
  { name: 'by-type', shortest: 3, set: (o) => { o.byType = true; } },
  { name: 'help', set: (o) => { o.help = true; } },
  { name: 'version', set: (o) => { o.version = true; } },
];

const byShort = new Map(table.filter((e) => e.short).map((e) => [e.short, e]));
const named = table.filter((e) => e.name);
const byName = new Map(named.map((e) => [e.name, e]));

function findLong(name) {
  const exact = byName.get(name);
  if (exact) return exact;
  const matches = named.filter((e) => e.name.startsWith(name) && name.length >= (e.shortest ?? 0));
  if (matches.length === 1) return matches[0];
  if (matches.length > 1) {
    throw new UsageError(`option '--${name}' is ambiguous; possibilities: ` +
      `${matches.map((e) => `'--${e.name}'`).join(' ')}`);
  }
  throw new UsageError(`unrecognized option '--${name}'`);
}

// Reads argv into { options, paths, pathArgs } (pathArgs: the index in argv
// of each path, -1 for the default '.'); throws a UsageError (whose message is
// getopt's or du's wording) for the first fault. Checks that concern several
// options together come after every option is read, so their order does not
// matter.
function parse(argv) {
  const o = defaults();
  const paths = [];
  const pathArgs = [];
  let i = 0;
  const next = (what) => {
    if (i + 1 >= argv.length) throw new UsageError(what);
    i += 1;
    return argv[i];
  };
  for (; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--') {
      for (let k = i + 1; k < argv.length; k += 1) {
        paths.push(argv[k]);
        pathArgs.push(k);
      }
      break;
    }
    if (arg.startsWith('--')) {
      const eq = arg.indexOf('=');
      const name = eq === -1 ? arg.slice(2) : arg.slice(2, eq);
      const entry = findLong(name);
      if (!entry.takes) {
        if (eq !== -1) throw new UsageError(`option '--${entry.name}' doesn't allow an argument`);
        entry.set(o);
      } else {
        entry.set(o, eq !== -1 ? arg.slice(eq + 1) : next(`option '--${entry.name}' requires an argument`),
          `--${entry.name}`);
      }
    } else if (arg.startsWith('-') && arg !== '-') {
      for (let k = 1; k < arg.length; k += 1) {
        const entry = byShort.get(arg[k]);
        if (!entry) throw new UsageError(`invalid option -- '${arg[k]}'`);
        if (!entry.takes) {
          entry.set(o);
          continue;
        }
        // The rest of the word is the value (-d1), else the next argument.
        const rest = arg.slice(k + 1);
        entry.set(o, rest !== '' ? rest : next(`option requires an argument -- '${arg[k]}'`), `-${arg[k]}`);
        break;
      }
    } else {
      paths.push(arg);
      pathArgs.push(i);
    }
  }
  if (o.summarize && o.depth !== null && o.depth > 0) {
    throw new UsageError(`summarizing conflicts with --max-depth=${o.depth}`);
  }
  if (o.summarize && o.all) throw new UsageError('cannot both summarize and show all entries');
  if (o.top !== null) o.tree = true;
  // As du: counts, not sizes, shown as they are (-h and --si, given, still
  // scale them, as du's do; a block size does not).
  if (o.inodes) {
    if (o.apparentGiven) o.warnings.push('warning: options --apparent-size and -b are ineffective with --inodes');
    o.size = 'count';
    if (typeof o.units === 'object' || !o.unitsGiven) o.units = { block: 1n, suffix: '' };
  }
  if (o.tree && o.json) {
    throw new UsageError(`--${o.top !== null ? 'top' : 'tree'} and --json exclude each other`);
  }
  if (o.interactive) {
    // The browser never goes in or deletes through a link: it cannot
    // follow them all.
    const other = o.json ? 'json' : o.tree ? (o.top !== null ? 'top' : 'tree') :
      o.dereference === 'all' ? 'dereference' : null;
    if (other) throw new UsageError(`--interactive and --${other} exclude each other`);
    if (paths.length > 1) throw new UsageError('--interactive browses one PATH');
  }
  const fileOutputs = ['top-files', 'by-type'].filter((name, i) => (i === 0 ? o.topFiles !== null : o.byType));
  if (fileOutputs.length > 1) throw new UsageError('--top-files and --by-type exclude each other');
  for (const other of [o.tree ? (o.top !== null ? 'top' : 'tree') : null, o.output !== null ? 'output-file' : null]) {
    if (fileOutputs.length > 0 && other !== null) throw new UsageError(`--${fileOutputs[0]} and --${other} exclude each other`);
  }
  // -a's lines are du's: the other outputs have no line per entry.
  const notWithAll = [o.tree ? (o.top !== null ? 'top' : 'tree') : null, o.json ? 'json' : null,
    o.interactive ? 'interactive' : null, o.output !== null ? 'output-file' : null,
    o.input !== null ? 'input-file' : null, ...fileOutputs].find(Boolean);
  if (o.all && notWithAll) throw new UsageError(`--all and --${notWithAll} exclude each other`);
  if (o.output !== null && o.total) throw new UsageError('--total and --output-file exclude each other');
  if (o.output !== null && o.input !== null) throw new UsageError('--output-file and --input-file exclude each other');
  if (o.gzip && o.output === null) throw new UsageError('--gzip applies to the scan of --output-file');
  if (o.input !== null && (paths.length > 0 || o.files0From !== null)) {
    throw Object.assign(new UsageError(`extra operand ‘${paths[0] ?? o.files0From}’`),
      { more: '--input-file reads the scan instead of walking a PATH' });
  }
  if (o.output !== null && paths.length > 1) {
    throw Object.assign(new UsageError(`extra operand ‘${paths[1]}’`),
      { more: '--output-file writes the scan of one PATH' });
  }
  if (o.files0From !== null) {
    if (paths.length > 0) {
      throw Object.assign(new UsageError(`extra operand ‘${paths[0]}’`),
        { more: 'file operands cannot be combined with --files0-from' });
    }
    return { options: o, ...pathsFrom(o.files0From) };
  }
  if (paths.length === 0) return { options: o, paths: ['.'], pathArgs: [-1] };
  return { options: o, paths, pathArgs };
}

// The paths of --files0-from: names ended by NUL bytes, in `file` ('-':
// standard input). A name that is not UTF-8 walks by its bytes (pathBytes,
// as rawArgs), shown as decoded; `labels` tell where an empty name was.
function pathsFrom(file) {
  let data;
  try {
    data = require('node:fs').readFileSync(file === '-' ? 0 : file);
  } catch (error) {
    const reason = /^[A-Z]+: ([^,]+)/.exec(error.message)?.[1] ?? error.message;
    throw new CommandError(`cannot open '${file}' for reading: ${reason.charAt(0).toUpperCase()}${reason.slice(1)}`);
  }
  const paths = [];
  const pathBytes = [];
  const labels = [];
  for (let from = 0, n = 1; from < data.length; n += 1) {
    const end = data.indexOf(0, from);
    const bytes = data.subarray(from, end === -1 ? data.length : end);
    const text = bytes.toString('utf8');
    paths.push(text);
    pathBytes.push(text.includes('\uFFFD') ? Buffer.from(bytes) : undefined);
    // Where an empty name was, for du's line about it.
    labels.push(bytes.length === 0 ? `${file}:${n}` : undefined);
    from = end === -1 ? data.length : end + 1;
  }
  return { paths, pathArgs: paths.map(() => -1), pathBytes, labels };
}

module.exports = { parse, UsageError, CommandError, optionTable: table };
