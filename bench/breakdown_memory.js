'use strict';
// What a folderSize breakdown costs in memory: for each depth, the peak
// resident set of a process that walks the fixture once with that depth
// (and once with none), each in a fresh child process, the median over
// --rounds runs; prints the nodes of each breakdown and the peak's growth
// over the walk without a depth per node.
// Usage: node bench/breakdown_memory.js [--rounds N] [fixture] [depth ...]
//   (defaults: tree; depths 1 2 3 4 4096).
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { benchDir, ensureFixtures, parseArgs, median } = require('./common');

// One walk in this child; prints its peak RSS in kilobytes and its nodes.
const childSource = `
const { folderSize } = require(${JSON.stringify(path.resolve(__dirname, '..'))});
const depth = process.argv[2] === 'none' ? undefined : Number(process.argv[2]);
folderSize(process.argv[1], { depth }).then((result) => {
  let nodes = 0;
  const count = (children) => { for (const c of children) { nodes += 1; count(c.children); } };
  count(result.children ?? []);
  console.log(JSON.stringify({ maxRss: process.resourceUsage().maxRSS, nodes }));
});`;

function peak(root, depth) {
  const child = spawnSync(process.execPath, ['-e', childSource, root, String(depth)], { encoding: 'utf8' });
  if (child.status !== 0) throw new Error(child.stderr);
  return JSON.parse(child.stdout);
}

function main() {
  const { rounds, rest } = parseArgs(process.argv.slice(2), { rounds: 5 });
  const fixture = rest[0] ?? 'tree';
  const depths = rest.length > 1 ? rest.slice(1).map(Number) : [1, 2, 3, 4, 4096];
  ensureFixtures([fixture]);
  const root = path.join(benchDir, fixture);
  const runs = new Map([['none', []], ...depths.map((d) => [d, []])]);
  const nodes = new Map();
  // Rotated rounds, so the machine's drift falls on every depth alike.
  const order = [...runs.keys()];
  for (let round = 0; round < rounds; round += 1) {
    for (let i = 0; i < order.length; i += 1) {
      const depth = order[(i + round) % order.length];
      const { maxRss, nodes: n } = peak(root, depth);
      runs.get(depth).push(maxRss);
      nodes.set(depth, n);
    }
  }
  const base = median(runs.get('none'));
  console.log(`${fixture}: peak RSS without a depth ${(base / 1024).toFixed(1)} MiB (median of ${rounds})`);
  console.log('| depth | nodes | peak RSS MiB | growth KiB | bytes per node |');
  console.log('|---|---|---|---|---|');
  for (const depth of depths) {
    const m = median(runs.get(depth));
    const n = nodes.get(depth);
    const perNode = n > 0 ? `${(((m - base) * 1024) / n).toFixed(0)}` : '-';
    console.log(`| ${depth} | ${n} | ${(m / 1024).toFixed(1)} | ${(m - base).toFixed(0)} | ${perNode} |`);
  }
}

main();
