'use strict';
// How fast `sizewalk -o` writes a scan in ncdu's JSON format, against
// `gdu -n -p -o` and `ncdu -o` writing theirs, warm (each measured run right
// after an unmeasured one of the same command, so that a page cache dropped
// by someone else meanwhile is filled again): rounds that alternate the
// three in a rotated order, the
// median wall time of each over the rounds, the ratios, and the load average
// before and after. Each writes to a file of its own in the bench folder.
// `--with CHECKOUT` adds another checkout's `sizewalk -o` (an older build)
// to the same rounds.
// Usage: node bench/scan_bench.js [--rounds N] [--with CHECKOUT]... [fixture]   (default: tree)
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { benchDir, commandExists, ensureFixtures, loadLine, median, parseArgs } = require('./common');

const sizewalk = path.resolve(__dirname, '..', 'bin', 'sizewalk.js');

function timed(command, args) {
  const start = process.hrtime.bigint();
  const child = spawnSync(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (child.status !== 0) throw new Error(`${command} ${args.join(' ')}: ${child.stderr}`);
  return ms;
}

function main() {
  const argv = process.argv.slice(2);
  const others = [];
  for (let at = argv.indexOf('--with'); at !== -1; at = argv.indexOf('--with')) {
    others.push(path.resolve(argv.splice(at, 2)[1]));
  }
  const { rounds, rest } = parseArgs(argv, { rounds: 11 });
  const fixture = rest[0] ?? 'tree';
  ensureFixtures([fixture]);
  const root = path.join(benchDir, fixture);
  const out = (name) => path.join(benchDir, `scan-${name}.json`);
  const tools = [['sizewalk -o', process.execPath, [sizewalk, '-o', out('sizewalk'), root]],
    ...others.map((dir, i) => [`with${i + 1} -o`, process.execPath,
      [path.join(dir, 'bin', 'sizewalk.js'), '-o', out(`with${i + 1}`), root]])];
  if (commandExists('gdu')) tools.push(['gdu -n -p -o', 'gdu', ['-n', '-p', '-o', out('gdu'), root]]);
  if (commandExists('ncdu')) tools.push(['ncdu -o', 'ncdu', ['-o', out('ncdu'), root]]);
  const times = new Map(tools.map(([name]) => [name, []]));
  const before = loadLine();
  for (let round = 0; round < rounds; round += 1) {
    for (let i = 0; i < tools.length; i += 1) {
      const [name, command, args] = tools[(i + round) % tools.length];
      timed(command, args);
      times.get(name).push(timed(command, args));
    }
  }
  const after = loadLine();
  const ours = median(times.get('sizewalk -o'));
  console.log(`${fixture}, warm, ${rounds} rounds, ${process.execPath} ${process.version}; ` +
    `load average before ${before}, after ${after}`);
  others.forEach((dir, i) => console.log(`with${i + 1}: ${dir}`));
  console.log('| command | median ms | range ms | sizewalk -o faster by | scan bytes |');
  console.log('|---|---|---|---|---|');
  for (const [name] of tools) {
    const list = times.get(name);
    const m = median(list);
    const file = out(name.split(' ')[0]);
    console.log(`| ${name} | ${m.toFixed(0)} | ${Math.min(...list).toFixed(0)}-${Math.max(...list).toFixed(0)} | ` +
      `${(m / ours).toFixed(2)}x | ${fs.statSync(file).size} |`);
  }
}

main();
