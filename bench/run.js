'use strict';
// Times get_folder_size against du, find and the floor walker, side by side.
// Usage: node bench/run.js [--rounds N] [--runs N] [fixture ...]
// Each round is one hyperfine run of every command, in an order rotated per
// round, so the machine's noise falls on every command alike. Every command's
// total is first checked against the manifest. The medians go to
// bench/results/sequential.json, which bench/chart.js draws. Needs hyperfine,
// cmake, g++.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  benchDir, buildDir, run, build, ensureFixtures, parseArgs, median, machine, writeResults,
} = require('./common');

const allFixtures = ['wide', 'tree', 'deep-short', 'deep-long', 'deep-sides'];

// name, hyperfine command line, argv for a checked run, how to read its total.
function commands(fixtureRoot) {
  const sumLines = (out) => out.split('\n').filter(Boolean).reduce((s, l) => s + BigInt(l), 0n);
  return [
    { name: 'floor walker', argv: [path.join(buildDir, 'floor_walker'), fixtureRoot], total: (o) => BigInt(o.trim()), expect: 'files' },
    { name: 'get_folder_size', argv: [path.join(buildDir, 'sizewalk_bench'), fixtureRoot], total: (o) => BigInt(o.trim()), expect: 'files' },
    { name: 'du -sbl', argv: ['du', '-sbl', fixtureRoot], total: (o) => BigInt(o.split('\t')[0]), expect: 'du' },
    { name: 'find -printf', argv: ['find', fixtureRoot, '-type', 'f', '-printf', '%s\\n'], total: sumLines, expect: 'files', unescape: true },
  ];
}

function shellWord(word) {
  return /^[\w./%-]+$/.test(word) ? word : `'${word.replace(/'/g, "'\\''")}'`;
}

function peakRss(argv) {
  const result = run(argv[0], [...argv.slice(1), '--rss']);
  return Number(result.stderr.trim().split('\n').pop());
}

function main() {
  const { rounds, runs, rest } = parseArgs(process.argv.slice(2), { rounds: 3, runs: 5 });
  const options = { rounds, runs, fixtures: rest.length > 0 ? rest : allFixtures };
  build();
  const manifest = ensureFixtures(options.fixtures);
  const report = [];
  const results = { machine: machine(), rounds, runs, fixtures: {} };
  for (const fixture of options.fixtures) {
    const fixtureRoot = path.join(benchDir, fixture);
    const list = commands(fixtureRoot);
    for (const c of list) {
      const argv = c.unescape ? c.argv.map((a) => a.replace('\\n', '\n')) : c.argv;
      const got = c.total(run(argv[0], argv.slice(1)).stdout);
      const want = BigInt(manifest[fixture][c.expect]);
      if (got !== want) throw new Error(`${fixture}: ${c.name} printed ${got}, manifest says ${want}`);
    }
    const times = new Map(list.map((c) => [c.name, []]));
    for (let round = 0; round < options.rounds; round += 1) {
      const order = list.map((_, i) => list[(i + round) % list.length]);
      const out = path.join(os.tmpdir(), `sizewalk-hyperfine-${process.pid}.json`);
      run('hyperfine', ['-N', '--warmup', '1', '--runs', String(options.runs), '--export-json', out,
        ...order.map((c) => c.argv.map(shellWord).join(' '))]);
      const results = JSON.parse(fs.readFileSync(out, 'utf8')).results;
      results.forEach((r, i) => times.get(order[i].name).push(...r.times));
      fs.rmSync(out, { force: true });
    }
    const floor = median(times.get('floor walker'));
    results.fixtures[fixture] = { commands: Object.fromEntries(list.map((c) =>
      [c.name, { warm_ms: Number((median(times.get(c.name)) * 1000).toFixed(2)) }])) };
    for (const c of list) {
      const m = median(times.get(c.name));
      report.push({ fixture, command: c.name, median_ms: (m * 1000).toFixed(1), ratio_to_floor: (m / floor).toFixed(2) });
    }
    if (fixture === 'wide') {
      const floorRss = peakRss(list[0].argv);
      const oursRss = peakRss(list[1].argv);
      report.push({ fixture, command: 'peak RSS (KiB): get_folder_size - floor', median_ms: '', ratio_to_floor: `${oursRss} - ${floorRss} = ${oursRss - floorRss}` });
    }
  }
  console.log(`rounds ${options.rounds} x runs ${options.runs}, ${os.availableParallelism()} cores, fixtures in ${benchDir}`);
  console.log('| fixture | command | median ms | ratio to floor |');
  console.log('|---|---|---|---|');
  for (const r of report) console.log(`| ${r.fixture} | ${r.command} | ${r.median_ms} | ${r.ratio_to_floor} |`);
  writeResults('sequential', results);
}

main();
