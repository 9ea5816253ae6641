'use strict';
// The sizewalk command, apart from the process it runs in: bin/sizewalk.js
// hands it the arguments, the streams and the addon's function, so that the
// tests can hand it others.
const { parseArgs } = require('node:util');

const usage = `Usage: sizewalk [options] <path>...

Prints the total size of the regular files below each folder, one line per
path, in the order given. The folders are walked at once.

Options:
  -b, --bytes    the exact number of bytes instead of a size in IEC units
      --json     one JSON object per line: {"path": "...", "bytes": "..."}
  -h, --help     print this help and exit
      --version  print the version and exit

Exit status: 0 when every path was measured, 1 when any failed, 2 for a
usage error.
`;

const options = {
  bytes: { type: 'boolean', short: 'b' },
  json: { type: 'boolean' },
  help: { type: 'boolean', short: 'h' },
  version: { type: 'boolean' },
};

const units = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];

// A byte count (BigInt) in IEC units with one decimal, rounded half up in
// integer arithmetic, so that no total loses precision on the way.
function formatSize(bytes) {
  if (bytes < 1024n) return `${bytes} B`;
  let unit = 0;
  let scale = 1024n;
  while (unit < units.length - 1 && bytes >= scale * 1024n) {
    unit += 1;
    scale *= 1024n;
  }
  let tenths = (bytes * 10n + scale / 2n) / scale;
  if (tenths >= 10240n && unit < units.length - 1) {  // 1023.95 KiB is 1.0 MiB
    unit += 1;
    scale *= 1024n;
    tenths = (bytes * 10n + scale / 2n) / scale;
  }
  return `${tenths / 10n}.${tenths % 10n} ${units[unit]}`;
}

const lineFormats = {
  human: (path, bytes) => `${formatSize(bytes)}\t${path}`,
  bytes: (path, bytes) => `${bytes}\t${path}`,
  json: (path, bytes) => JSON.stringify({ path, bytes: bytes.toString() }),
};

const progressDelayMs = 1000;
const progressTickMs = 100;
const eraseLine = '\r\x1b[K';

// The elapsed-time line on standard error while the next result is awaited:
// only when both streams are terminals, from one second on, and erased
// before anything else is written.
function startProgress(stdout, stderr) {
  const started = Date.now();
  let waitingFor = null;
  let shown = false;
  const enabled = Boolean(stdout.isTTY && stderr.isTTY);
  const draw = () => {
    const elapsed = Date.now() - started;
    if (waitingFor === null || elapsed < progressDelayMs) return;
    let line = `${(elapsed / 1000).toFixed(1)} s  ${waitingFor}`;
    // A line that wraps could not be erased with a carriage return.
    const width = (stderr.columns || 80) - 1;
    if (line.length > width) line = line.slice(0, width);
    stderr.write(eraseLine + line);
    shown = true;
  };
  const timer = enabled ? setInterval(draw, progressTickMs) : null;
  if (timer) timer.unref();
  return {
    wait(path) { waitingFor = path; },
    erase() {
      waitingFor = null;
      if (shown) stderr.write(eraseLine);
      shown = false;
    },
    stop() { if (timer) clearInterval(timer); },
  };
}

function usageError(stderr, text) {
  stderr.write(`sizewalk: ${text}\nTry 'sizewalk --help' for more information.\n`);
  return 2;
}

// Runs one command line; resolves with the exit status. `loadGetFolderSize`
// is called only when there is something to measure, so that --help and
// --version work without the addon.
async function run({ argv, stdout, stderr, loadGetFolderSize, version }) {
  let parsed;
  try {
    parsed = parseArgs({ args: argv, options, allowPositionals: true });
  } catch (error) {
    return usageError(stderr, error.message);
  }
  const { values, positionals: paths } = parsed;
  if (values.help) {
    stdout.write(usage);
    return 0;
  }
  if (values.version) {
    stdout.write(`${version}\n`);
    return 0;
  }
  if (paths.length === 0) return usageError(stderr, 'no path given');
  if (values.bytes && values.json) {
    return usageError(stderr, '--bytes and --json exclude each other');
  }
  const format = lineFormats[values.json ? 'json' : values.bytes ? 'bytes' : 'human'];

  let getFolderSize;
  try {
    getFolderSize = loadGetFolderSize();
  } catch (error) {
    stderr.write(`sizewalk: ${error.message}\n`);
    return 1;
  }
  // Every walk starts now; the pool runs as many at once as it has workers.
  const outcomes = paths.map((path) => {
    let walk;
    try {
      walk = getFolderSize(path);
    } catch (error) {
      walk = Promise.reject(error);
    }
    return walk.then((bytes) => ({ bytes }), (error) => ({ error }));
  });
  const progress = startProgress(stdout, stderr);
  let status = 0;
  try {
    for (const [index, path] of paths.entries()) {
      progress.wait(path);
      const outcome = await outcomes[index];
      progress.erase();
      if ('error' in outcome) {
        const { error } = outcome;
        stderr.write(`sizewalk: ${error instanceof Error ? error.message : String(error)}\n`);
        status = 1;
      } else {
        stdout.write(`${format(path, outcome.bytes)}\n`);
      }
    }
  } finally {
    progress.stop();
  }
  return status;
}

module.exports = { run, formatSize };
