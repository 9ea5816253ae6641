'use strict';
// The command's memory against the API's: on a tree of 127,551 directories
// (50 in each, three levels below the root, one small file in each of the
// deepest), made in a temp dir, the peak resident set of
// - a script that only calls folderSize(path, { depth: 3 }),
// - the command with -d3, --json -d3 and --tree -d3, its output read from a
//   pipe as a pager would,
// each in a fresh child process, the median over --rounds rounds (in an
// order rotated each round, so a loaded machine's drift falls on each alike);
// prints each median and its ratio to the script's.
// Usage: node bench/command_memory.js [--rounds N] [--fan N] [--also DIR]
//   (defaults: 5 rounds, 50 a level; --also: another checkout of the
//   package, built, whose script and command run in the same rotation, each
//   ratio to its own script's).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { parseArgs, median } = require('./common');

const root = path.resolve(__dirname, '..');

function makeTree(dir, fan) {
  let directories = 1;
  for (let a = 0; a < fan; a += 1) {
    for (let b = 0; b < fan; b += 1) {
      const middle = path.join(dir, `a${a}`, `b${b}`);
      fs.mkdirSync(middle, { recursive: true });
      for (let c = 0; c < fan; c += 1) {
        fs.mkdirSync(path.join(middle, `c${c}`));
        fs.writeFileSync(path.join(middle, `c${c}`, 'f'), 'x'.repeat((a + b + c) % 7));
      }
    }
  }
  directories += fan + fan * fan + fan * fan * fan;
  return directories;
}

// Prints the process's peak resident set (KiB) to descriptor 3 at its exit,
// however it ends (the command ends with process.exit when a write fails).
const peakOnExit = `
process.on('exit', () => {
  require('node:fs').writeSync(3, String(process.resourceUsage().maxRSS));
});`;

// Runs node with `args`, its standard output read and dropped; resolves with
// its peak RSS in KiB and the bytes it wrote.
function peakOf(args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-r', env.SIZEWALK_PEAK_PRELOAD, ...args],
      { stdio: ['ignore', 'pipe', 'inherit', 'pipe'], env });
    let written = 0;
    let peak = '';
    child.stdout.on('data', (chunk) => { written += chunk.length; });
    child.stdio[3].setEncoding('utf8').on('data', (text) => { peak += text; });
    child.on('error', reject);
    child.on('close', (status) => {
      if (status !== 0) reject(new Error(`${args.join(' ')} exited with ${status}`));
      else resolve({ kib: Number(peak), written });
    });
  });
}

async function main() {
  const args = process.argv.slice(2);
  const alsoAt = args.indexOf('--also');
  // The packages whose index.js and bin/sizewalk.js run: this checkout, and
  // another to compare with.
  const packages = [root, ...(alsoAt >= 0 ? [path.resolve(args.splice(alsoAt, 2)[1])] : [])];
  const { rounds, fan } = parseArgs(args, { rounds: 5, fan: 50 });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'sizewalk-command-memory-'));
  try {
    const preload = path.join(work, 'peak.js');
    fs.writeFileSync(preload, peakOnExit);
    const tree = path.join(work, 'tree');
    fs.mkdirSync(tree);
    const made = Date.now();
    const directories = makeTree(tree, fan);
    console.log(`${directories} directories made in ${((Date.now() - made) / 1000).toFixed(1)} s; ` +
      `load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}, ${os.availableParallelism()} cores`);
    const runs = new Map();
    const scripts = new Map();
    for (const pkg of packages) {
      const label = packages.length > 1 ? ` [${path.basename(pkg)}]` : '';
      const bin = path.join(pkg, 'bin', 'sizewalk.js');
      const script = `require(${JSON.stringify(pkg)}).folderSize(process.argv[1], { depth: 3 })` +
        '.then((r) => { if (r.children.length === 0) process.exitCode = 1; });';
      const scriptName = `folderSize(path, { depth: 3 })${label}`;
      runs.set(scriptName, ['-e', script, tree]);
      for (const args of [['-d3'], ['--json', '-d3'], ['--tree', '-d3']]) {
        const name = `sizewalk ${args.join(' ')}${label}`;
        runs.set(name, [bin, ...args, tree]);
        scripts.set(name, scriptName);
      }
      scripts.set(scriptName, scriptName);
    }
    const env = { ...process.env, SIZEWALK_PEAK_PRELOAD: preload, COLUMNS: '100' };
    const peaks = new Map([...runs.keys()].map((name) => [name, []]));
    const written = new Map();
    const order = [...runs.keys()];
    for (let round = 0; round < rounds; round += 1) {
      for (let i = 0; i < order.length; i += 1) {
        const name = order[(i + round) % order.length];
        const { kib, written: bytes } = await peakOf(runs.get(name), env);
        peaks.get(name).push(kib);
        written.set(name, bytes);
      }
    }
    console.log(`| run | peak RSS MiB (median of ${rounds}) | ratio to the script | output MiB |`);
    console.log('|---|---|---|---|');
    for (const name of order) {
      const m = median(peaks.get(name));
      const base = median(peaks.get(scripts.get(name)));
      console.log(`| ${name} | ${(m / 1024).toFixed(1)} | ${(m / base).toFixed(2)}x | ` +
        `${(written.get(name) / 2 ** 20).toFixed(1)} |`);
    }
    console.log(`load average after: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
