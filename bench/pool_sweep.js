'use strict';
// How the pool's worker count shapes many small calls, side by side with a
// plain fs.promises walk (opendir + lstat) at the same concurrency.
//   - Worker counts 1, 2, 4, 8 and the default (one per logical processor),
//     each in its own child process (SIZEWALK_WORKER_THREADS is read once,
//     when the pool starts). The plain walk runs in the default's child.
//   - 1, 8, 64 and 512 calls in flight, on an empty folder and on a folder of
//     three files.
//   - For each folder and concurrency the children take turns: each
//     measures for a short slot while the others idle, in an order rotated
//     every round; every few rounds they are started anew. With many short rounds, every count samples the
//     same moments of a busy machine; ratios are taken within a round.
//   - Prints calls/s (median over rounds), the default's ratio to the best
//     count and to the plain walk (medians of the ratios within a round), the
//     spread over rounds, and the median and 99th-percentile latency of one
//     awaited call (over every call of every round).
// Usage: node bench/pool_sweep.js [--seconds S] [--rounds N] [--processes P]
//                                 [--addon DIR]
//   --seconds: length of one slot (default 0.25); --rounds: default 12;
//   --processes: how many times each count's child is started anew, the
//   rounds shared out among them (default 4);
//   --addon: the package directory to load (default: this checkout), to
//   compare two builds.
// Needs the addon built into build/Release (npm run compile).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { fork } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { median, plainWalk } = require('./common');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const seconds = Number(option('--seconds', 0.25));
const rounds = Number(option('--rounds', 12));
const processes = Math.max(1, Math.min(rounds, Number(option('--processes', 4))));
const addon = path.resolve(option('--addon', path.join(__dirname, '..')));
const folders = ['empty', 'three'];
const inFlights = [1, 8, 64, 512];
const counts = ['1', '2', '4', '8', 'default'];

const percentile = (values, p) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

// Calls/s with `inFlight` lanes for `span` ms; with one lane, also each
// call's latency in µs.
async function measure(fn, dir, inFlight, span) {
  let done = 0;
  const latencies = [];
  const end = performance.now() + span;
  const lane = async () => {
    while (performance.now() < end) {
      const t = performance.now();
      await fn(dir);
      if (inFlight === 1) latencies.push((performance.now() - t) * 1000);
      done += 1;
    }
  };
  const started = performance.now();
  await Promise.all(Array.from({ length: inFlight }, lane));
  return { rate: done / ((performance.now() - started) / 1000), latencies };
}

// A child: measures what the parent asks for, one slot at a time.
function child() {
  const { getFolderSize } = require(addon);
  process.on('message', async ({ which, dir, inFlight, span }) => {
    process.send(await measure(which === 'plain' ? plainWalk : getFolderSize, dir, inFlight, span));
  });
  process.send('ready');
}

function startChild(count) {
  const env = { ...process.env };
  if (count === 'default') delete env.SIZEWALK_WORKER_THREADS;
  else env.SIZEWALK_WORKER_THREADS = count;
  const proc = fork(__filename, ['--child', '--addon', addon], { env });
  const ready = new Promise((resolve, reject) => {
    proc.once('message', resolve);
    proc.once('exit', (code) => reject(new Error(`child with ${count} workers exited with ${code}`)));
  });
  const ask = (request) => new Promise((resolve) => {
    proc.once('message', resolve);
    proc.send(request);
  });
  return { proc, ready, ask };
}

// One folder at one concurrency: every count (and the plain walk) per round.
// The children are started anew `processes` times, the rounds shared out
// among them: one process of a given count can run 10% faster or slower
// than the next for as long as it lives (where its threads land), which
// rounds in one process cannot average out.
async function sweepCell(dir, inFlight) {
  const names = [...counts, 'plain'];
  const results = new Map(names.map((name) => [name, []]));
  let round = 0;
  for (let generation = 0; generation < processes; generation += 1) {
    const share = Math.ceil((rounds - round) / (processes - generation));
    const children = new Map(counts.map((c) => [c, startChild(c)]));
    try {
      await Promise.all([...children.values()].map((c) => c.ready));
      const slots = [...counts.map((c) => ({ name: c, child: children.get(c), which: 'ours' })),
        { name: 'plain', child: children.get('default'), which: 'plain' }];
      const span = seconds * 1000;
      for (const s of slots) await s.child.ask({ which: s.which, dir, inFlight, span: Math.min(100, span) });
      for (const end = round + share; round < end; round += 1) {
        for (let i = 0; i < slots.length; i += 1) {
          const s = slots[(i + round) % slots.length];
          results.get(s.name).push(await s.child.ask({ which: s.which, dir, inFlight, span }));
        }
      }
    } finally {
      for (const c of children.values()) c.proc.kill();
    }
  }
  return results;
}

const k = (rate) => `${(rate / 1000).toFixed(1)}k`;

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'sizewalk-sweep-'));
  try {
    fs.mkdirSync(path.join(root, 'empty'));
    fs.mkdirSync(path.join(root, 'three'));
    for (const n of ['a', 'b', 'c']) fs.writeFileSync(path.join(root, 'three', n), 'x'.repeat(100));
    const cores = os.availableParallelism();
    const lines = [`${addon}: ${cores} cores (default = ${cores} workers), ` +
      `${rounds} rounds of ${seconds} s slots in ${processes} processes per count, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`];
    const spread = [];
    const latency = [];
    for (const folder of folders) {
      lines.push('', `${folder} folder: median calls/s`,
        `| in flight | ${counts.join(' | ')} | default/best | plain walk | default/plain |`,
        `|---|${counts.map(() => '---|').join('')}---|---|---|`);
      for (const inFlight of inFlights) {
        const results = await sweepCell(path.join(root, folder), inFlight);
        const rates = (name) => results.get(name).map((r) => r.rate);
        const medians = counts.map((c) => median(rates(c)));
        const best = counts[medians.indexOf(Math.max(...medians))];
        const perRound = (other) => median(rates('default').map((r, i) => r / rates(other)[i]));
        lines.push(`| ${inFlight} | ${medians.map(k).join(' | ')} | ${perRound(best).toFixed(2)}x (${best}) | ` +
          `${k(median(rates('plain')))} | ${perRound('plain').toFixed(1)}x |`);
        spread.push(`| ${folder} | ${inFlight} | ${[...counts, 'plain'].map((c) => `${k(Math.min(...rates(c)))}-${k(Math.max(...rates(c)))}`).join(' | ')} |`);
        if (inFlight === 1) {
          for (const name of [...counts, 'plain']) {
            const all = results.get(name).flatMap((r) => r.latencies);
            const p50 = median(all);
            const p99 = percentile(all, 99);
            latency.push(`| ${folder} | ${name} | ${p50.toFixed(0)} | ${p99.toFixed(0)} | ${(p99 / p50).toFixed(1)} |`);
          }
        }
      }
    }
    lines.push('', 'spread over rounds: lowest-highest calls/s',
      `| folder | in flight | ${counts.join(' | ')} | plain |`, `|---|---|${counts.map(() => '---|').join('')}---|`, ...spread);
    lines.push('', 'one awaited call: latency in µs over all rounds',
      '| folder | workers | p50 | p99 | p99/p50 |', '|---|---|---|---|---|', ...latency);
    console.log(lines.join('\n'));
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

if (args[0] === '--child') {
  child();
} else {
  main().catch((error) => {
    console.error(error);
    process.exit(1);
  });
}
