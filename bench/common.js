'use strict';
// Shared by the benchmark runners: their command lines, the median, the plain
// fs.promises walk they compare with, building the benchmark programs and
// making sure the fixtures they read exist.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { benchDir } = require('./generate');
const { plainWalk } = require('./plain_walk');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build-bench');

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 1 << 30, ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed (${result.status}): ${result.stderr}`);
  }
  return result;
}

// Builds sizewalk_bench and floor_walker into build-bench/.
function build() {
  run('cmake', ['-S', root, '-B', buildDir, '-DSIZEWALK_BUILD_BENCH=ON', '-DCMAKE_BUILD_TYPE=Release']);
  run('cmake', ['--build', buildDir, '-j', String(os.availableParallelism())]);
}

// Generates the named fixtures that are missing; returns the manifest.
function ensureFixtures(names) {
  const manifestPath = path.join(benchDir, 'manifest.json');
  const read = () => (fs.existsSync(manifestPath) ? JSON.parse(fs.readFileSync(manifestPath, 'utf8')) : {});
  const manifest = read();
  const missing = names.filter((n) => !manifest[n] || !fs.existsSync(path.join(benchDir, n)));
  if (missing.length) {
    run(process.execPath, [path.join(__dirname, 'generate.js'), benchDir, ...missing], { stdio: 'inherit' });
  }
  return read();
}

// Reads `--name N` options, one for each key of `defaults` (which gives its
// number when the option is absent); every other argument goes, in order,
// to `rest`. Throws on an unknown option or a value that is not a number
// above 0.
function parseArgs(args, defaults) {
  const options = { ...defaults, rest: [] };
  for (let i = 0; i < args.length; i += 1) {
    const name = args[i].startsWith('--') ? args[i].slice(2) : null;
    if (name === null) {
      options.rest.push(args[i]);
      continue;
    }
    if (!Object.hasOwn(defaults, name)) throw new Error(`unknown option ${args[i]}`);
    const value = Number(args[i + 1]);
    if (!(value > 0)) throw new Error(`${args[i]} needs a number above 0, not ${args[i + 1]}`);
    options[name] = value;
    i += 1;
  }
  return options;
}

// The middle value of a non-empty list, or the mean of the middle two.
function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// What the figures were measured on, for the results files and the charts'
// captions.
function machine() {
  const fsType = spawnSync('findmnt', ['-n', '-o', 'FSTYPE', '-T', benchDir], { encoding: 'utf8' }).stdout?.trim();
  return {
    cpu: os.cpus()[0]?.model.trim(),
    cores: os.availableParallelism(),
    memory_gib: Math.round(os.totalmem() / 2 ** 30),
    kernel: `${os.type()} ${os.release()}`,
    file_system: fsType || 'unknown',
    node: process.version,
    load_average: os.loadavg().map((l) => Number(l.toFixed(2))),
    date: new Date().toISOString(),
  };
}

const resultsDir = path.join(__dirname, 'results');

// Writes bench/results/<name>.json, which bench/chart.js draws from.
function writeResults(name, results) {
  fs.mkdirSync(resultsDir, { recursive: true });
  const file = path.join(resultsDir, `${name}.json`);
  fs.writeFileSync(file, `${JSON.stringify(results, null, 2)}\n`);
  console.log(`figures written to ${path.relative(root, file)}`);
}

// Whether a command is on PATH.
const commandExists = (name) => spawnSync('sh', ['-c', `command -v ${name}`]).status === 0;

// The three load averages, one decimal each.
const loadLine = () => os.loadavg().map((l) => l.toFixed(1)).join(' ');

// Whether the page cache can be dropped here, or why not.
function dropRefusal() {
  try {
    fs.accessSync('/proc/sys/vm/drop_caches', fs.constants.W_OK);
    return null;
  } catch (error) {
    return `/proc/sys/vm/drop_caches is not writable here (${error.code}): run as root to drop the page cache`;
  }
}

module.exports = {
  benchDir, buildDir, resultsDir, run, build, ensureFixtures, parseArgs, median, plainWalk, machine, writeResults,
  commandExists, loadLine, dropRefusal,
};
