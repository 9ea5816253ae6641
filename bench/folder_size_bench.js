'use strict';
// folderSize (one walk split over 1, 2, 4, 8 and all of the pool's workers,
// and with all of them with a breakdown of depth 1 and 3)
// side by side with getFolderSize, the floor walker, du -sbl, gdu (when
// installed) and a plain fs.promises walk, warm and with the page cache
// dropped before every run. The medians go to bench/results/folder_size.json,
// which bench/chart.js draws.
// Usage: node bench/folder_size_bench.js [--rounds N] [--cold N] [--iops N]
//          [--mbps N] [fixture ...]
//   (fixtures: tree, wide, deep-short, million; --rounds warm rounds, --cold
//   cold rounds; --iops and --mbps the device's random-read rate and
//   bandwidth at a deep queue, as fio measures them, for the device floor of
//   each cold walk). Each round runs every command once, in an order rotated
//   per round, so the machine's noise falls on every command alike. The
//   calls run in this process; the programs are timed around spawnSync,
//   whose own cost (a process start) is printed as the time of /bin/true;
//   "no waiters" is one call timed inside a child process whose walks keep
//   to the pool's workers (SIZEWALK_WAITER_THREADS=0).
//   Cold runs also count the disk's reads and bytes (/proc/diskstats).
//   The plain fs.promises walk, some hundred times slower, runs in one
//   round of each kind only.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { folderSize, getFolderSize } = require('..');
const {
  benchDir, buildDir, build, commandExists, dropRefusal, ensureFixtures, loadLine, parseArgs, median, plainWalk,
  machine, writeResults,
} = require('./common');

const threadCounts = [1, 2, 4, 8];
const noWaitersName = 'folderSize all, no waiters';
// The pool's size, which a walk with no `threads` may use all of.
const workers = Number(process.env.SIZEWALK_WORKER_THREADS) || os.availableParallelism();
const allName = `folderSize all (${workers})`;
// Breakdowns timed beside the plain total, with all the workers.
const breakdownDepths = [1, 3];

function spawnTimed(argv) {
  const started = performance.now();
  const result = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', maxBuffer: 1 << 26 });
  const ms = performance.now() - started;
  if (result.status !== 0) throw new Error(`${argv.join(' ')} failed: ${result.stderr}`);
  return { ms, stdout: result.stdout };
}

// name, one timed run resolving to { ms, total }, and what its total must be
// (a manifest key, or null when the command counts otherwise).
function commands(root) {
  const call = (fn) => async () => {
    const started = performance.now();
    const value = await fn();
    return { ms: performance.now() - started, total: typeof value === 'bigint' ? value : value.bytes };
  };
  const program = (argv, read) => async () => {
    const { ms, stdout } = spawnTimed(argv);
    return { ms, total: read(stdout) };
  };
  const list = [
    ...threadCounts.map((threads) => ({
      name: `folderSize threads ${threads}`, run: call(() => folderSize(root, { threads })), expect: 'files',
    })),
    { name: allName, run: call(() => folderSize(root)), expect: 'files' },
    ...breakdownDepths.map((depth) => ({
      name: `${allName}, depth ${depth}`, run: call(() => folderSize(root, { depth })), expect: 'files',
    })),
    {
      name: noWaitersName,
      run: async () => {
        const result = spawnSync(process.execPath, [path.join(__dirname, 'folder_size_child.js'), root], {
          encoding: 'utf8', env: { ...process.env, SIZEWALK_WAITER_THREADS: '0' },
        });
        if (result.status !== 0) throw new Error(`the child failed: ${result.stderr}`);
        const [ms, bytes] = result.stdout.trim().split(' ');
        return { ms: Number(ms), total: BigInt(bytes) };
      },
      expect: 'files',
    },
    { name: 'getFolderSize', run: call(() => getFolderSize(root)), expect: 'files' },
    { name: 'fs.promises walk', run: call(async () => BigInt(await plainWalk(root))), expect: 'files', rounds: 1 },
    { name: 'floor walker', run: program([path.join(buildDir, 'floor_walker'), root], (o) => BigInt(o.trim())), expect: 'files' },
    { name: 'du -sbl', run: program(['du', '-sbl', root], (o) => BigInt(o.split('\t')[0])), expect: 'du' },
  ];
  // gdu counts a directory as 4,096 bytes and a hard-linked file once: its
  // total is printed, not checked.
  if (commandExists('gdu')) {
    list.push({
      name: 'gdu',
      run: program(['gdu', '-n', '-p', '-s', '-a', '--no-prefix', root], (o) => BigInt(o.trim().split(/\s+/)[0])),
      expect: null,
    });
  }
  return list;
}

function dropCaches() {
  spawnSync('sync');
  fs.writeFileSync('/proc/sys/vm/drop_caches', '3\n');
}

// Reads and bytes read so far by the first whole disk in /proc/diskstats
// (vda here); null where there is none.
function diskReads() {
  try {
    const disks = fs.readFileSync('/proc/diskstats', 'utf8').trim().split('\n')
      .map((line) => line.trim().split(/\s+/));
    const f = disks.find((d) => /^(vd[a-z]+|sd[a-z]+|xvd[a-z]+|nvme\d+n\d+)$/.test(d[2]));
    return f ? { reads: Number(f[3]), bytes: Number(f[5]) * 512 } : null;
  } catch {
    return null;
  }
}

// Medians per command over `rounds` rotated rounds; `before` runs ahead of
// every timed run. Also the disk's reads and bytes per run, averaged.
async function measure(list, rounds, before) {
  const times = new Map(list.map((c) => [c.name, []]));
  const disk = new Map(list.map((c) => [c.name, { reads: 0, bytes: 0 }]));
  for (let round = 0; round < rounds; round += 1) {
    for (let i = 0; i < list.length; i += 1) {
      const c = list[(i + round) % list.length];
      if (round >= (c.rounds ?? rounds)) continue;
      before();
      const start = diskReads();
      times.get(c.name).push((await c.run()).ms);
      const end = diskReads();
      if (start && end) {
        disk.get(c.name).reads += (end.reads - start.reads) / rounds;
        disk.get(c.name).bytes += (end.bytes - start.bytes) / rounds;
      }
    }
  }
  const medians = new Map([...times].map(([name, ms]) => [name, median(ms)]));
  medians.disk = disk;
  return medians;
}

async function main() {
  const { rounds, cold, iops, mbps, rest } = parseArgs(process.argv.slice(2), {
    rounds: 7, cold: 3, iops: 100000, mbps: 2000,
  });
  const fixtures = rest.length > 0 ? rest : ['tree', 'wide', 'deep-short'];
  build();
  const manifest = ensureFixtures(fixtures);
  const refusal = dropRefusal();
  const out = [];
  const trueMs = median(Array.from({ length: 20 }, () => spawnTimed(['/bin/true']).ms));
  out.push(`${os.availableParallelism()} cores, load average ${loadLine()} at the start; ` +
    `warm: ${rounds} rounds, cold: ${refusal ? `skipped, ${refusal}` : `${cold} rounds, page cache dropped before each run`}; ` +
    `a process start (/bin/true) takes ${trueMs.toFixed(1)} ms`);
  const verdicts = [];
  const results = { machine: machine(), warm_rounds: rounds, cold_rounds: refusal ? 0 : cold,
    process_start_ms: Number(trueMs.toFixed(2)), fixtures: {} };
  for (const fixture of fixtures) {
    const root = path.join(benchDir, fixture);
    const list = commands(root);
    // Every total checked, which also warms the cache for the warm rounds.
    for (const c of list) {
      const { total } = await c.run();
      if (c.expect === null) {
        c.note = `total ${total}`;
        continue;
      }
      const want = BigInt(manifest[fixture][c.expect]);
      if (total !== want) throw new Error(`${fixture}: ${c.name} gave ${total}, the manifest says ${want}`);
    }
    const warm = await measure(list, rounds, () => {});
    const coldTimes = refusal ? null : await measure(list, cold, dropCaches);
    const floor = warm.get('floor walker');
    const du = coldTimes?.get('du -sbl');
    out.push('', `### ${fixture} (load average ${loadLine()} after)`, '',
      '| command | warm ms | floor walker / it (warm) | cold ms | du -sbl / it (cold) | scaling over threads 1 (warm, cold) | cold reads, MB |',
      '|---|---|---|---|---|---|---|');
    const one = { warm: warm.get('folderSize threads 1'), cold: coldTimes?.get('folderSize threads 1') };
    for (const c of list) {
      const w = warm.get(c.name);
      const k = coldTimes?.get(c.name);
      const scaling = c.name.startsWith('folderSize ') ?
        `${(one.warm / w).toFixed(2)}x, ${k === undefined ? '-' : `${(one.cold / k).toFixed(2)}x`}` : '';
      const d = coldTimes?.disk.get(c.name);
      out.push(`| ${c.name}${c.note ? ` (${c.note})` : ''} | ${w.toFixed(1)} | ${(floor / w).toFixed(2)}x | ` +
        `${k === undefined ? '-' : k.toFixed(1)} | ${k === undefined ? '-' : `${(du / k).toFixed(2)}x`} | ${scaling} | ` +
        `${d ? `${d.reads.toFixed(0)}, ${(d.bytes / 1e6).toFixed(0)}` : '-'} |`);
    }
    results.fixtures[fixture] = {
      commands: Object.fromEntries(list.map((c) => [c.name, {
        warm_ms: Number(warm.get(c.name).toFixed(2)),
        cold_ms: coldTimes ? Number(coldTimes.get(c.name).toFixed(2)) : null,
      }])),
    };
    const all = { warm: warm.get(allName), cold: coldTimes?.get(allName) };
    for (const depth of breakdownDepths) {
      verdicts.push(`${fixture}: depth ${depth} / plain total warm ` +
        `${(warm.get(`${allName}, depth ${depth}`) / all.warm).toFixed(2)} (target <= 1.15)`);
    }
    if (coldTimes) {
      // What the disk needs for the reads of the default walk at the least:
      // their number at the rate of a deep queue, their bytes at full
      // bandwidth.
      const d = coldTimes.disk.get(allName);
      const deviceFloor = Math.max(d.reads / iops, d.bytes / 1e6 / mbps) * 1000;
      const gdu = coldTimes.get('gdu');
      verdicts.push(`${fixture} cold: device floor ${deviceFloor.toFixed(0)} ms (${d.reads.toFixed(0)} reads at ${iops} IOPS, ` +
        `${(d.bytes / 1e6).toFixed(0)} MB at ${mbps} MB/s); folderSize all ${(all.cold / deviceFloor).toFixed(2)}x the floor, ` +
        `no waiters ${(coldTimes.get(noWaitersName) / deviceFloor).toFixed(2)}x` +
        (gdu === undefined ? '' : `; gdu / folderSize all ${(gdu / all.cold).toFixed(2)}x`));
    }
    if (fixture === 'deep-short') {
      const ratio = all.warm / warm.get('getFolderSize');
      verdicts.push(`deep-short: folderSize all / getFolderSize warm ${ratio.toFixed(2)} (target <= 1.2)` +
        (coldTimes ? `, cold ${(all.cold / coldTimes.get('getFolderSize')).toFixed(2)}` : ''));
    } else {
      verdicts.push(`${fixture}: floor walker / folderSize all warm ${(floor / all.warm).toFixed(2)}x (target >= 6)` +
        (coldTimes ? `; du -sbl / folderSize all cold ${(du / all.cold).toFixed(2)}x (target >= 4)` : ''));
    }
  }
  out.push('', ...verdicts, `load average ${loadLine()} at the end`);
  console.log(out.join('\n'));
  results.load_average_end = os.loadavg().map((l) => Number(l.toFixed(2)));
  writeResults('folder_size', results);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
