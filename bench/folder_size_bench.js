'use strict';
// folderSize (one walk split over 1, 2, 4, 8 and all of the pool's workers,
// and with all of them with a breakdown of depth 1 and 3)
// side by side with getFolderSize, the floor walker, du -sbl, gdu (when
// installed) and a plain fs.promises walk, warm and with the page cache
// dropped before every run. The medians go to bench/results/folder_size.json,
// which bench/chart.js draws.
// Usage: node bench/folder_size_bench.js [--rounds N] [--cold N] [--iops N]
//          [--mbps N] [fixture ...]
//        node bench/folder_size_bench.js --sweep N [--cpus N] [fixture ...]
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
// --sweep N: the width sweep instead, N rounds, cold only (as root): for
//   each fixture (default: tree, wide, million, latency-0.5, latency-2),
//   one folderSize call in a fresh process with the page cache dropped
//   before it: the default, and fixed widths 1, 2, 4, 8, 16, 32 and 64
//   (SIZEWALK_WORKER_THREADS=64, SIZEWALK_WAITER_THREADS=0: `threads`
//   tasks, no more, no fewer), and gdu -npsa (when installed; timed around
//   its process, so with its start). Prints each one's median time and
//   system processor time, the best fixed width and the default's ratios to
//   it and to the one-thread walk. A width whose first run took over 20 s
//   runs once. `latency-D`: the 50,000-file fixture copy-0 behind
//   build-bench/latency_fs, a FUSE passthrough that waits D ms in every
//   operation (needs libfuse3: Debian's libfuse3-dev to build it, fuse3 and
//   /dev/fuse to mount; the bench says what is missing and skips those
//   rows). --cpus N runs every command on processors 0 to N-1 (taskset).
//   SIZEWALK_BENCH_OLD=FILE adds the default walk of the addon in FILE
//   (another build's sizewalk.node), in the same rounds.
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
  const { rounds, cold, iops, mbps, sweep: sweepRounds, cpus, rest } = parseArgs(process.argv.slice(2), {
    rounds: 7, cold: 3, iops: 100000, mbps: 2000, sweep: 0, cpus: 0,
  });
  if (sweepRounds > 0) {
    await sweep(sweepRounds, cpus, rest.length > 0 ? rest : ['tree', 'wide', 'million', 'latency-0.5', 'latency-2']);
    return;
  }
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

const sweepWidths = [1, 2, 4, 8, 16, 32, 64];
// Another build's addon, whose default walk the sweep runs beside this one's
// in the same rounds.
const oldBinary = process.env.SIZEWALK_BENCH_OLD ? path.resolve(process.env.SIZEWALK_BENCH_OLD) : null;
const childScript = path.join(__dirname, 'folder_size_child.js');
const latencyFs = path.join(buildDir, 'latency_fs');
// A width whose first run took longer runs once.
const longRunMs = 20000;

// The processor time of a finished command from GNU time, when installed.
const gnuTime = fs.existsSync('/usr/bin/time') ? '/usr/bin/time' : null;

// One sweep command: a walk in a child process (which times itself) or a
// program timed around its process.
function sweepRun(c, cpus) {
  const prefix = cpus ? ['taskset', '-c', `0-${cpus - 1}`] : [];
  if (c.child) {
    const argv = [...prefix, process.execPath, childScript, c.root, ...(c.threads ? [String(c.threads)] : [])];
    const result = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', env: { ...process.env, ...c.env } });
    if (result.status !== 0) throw new Error(`${c.name} failed: ${result.stderr}`);
    const [ms, bytes, , system] = result.stdout.trim().split(' ');
    return { ms: Number(ms), total: BigInt(bytes), system: Number(system) };
  }
  const timed = gnuTime ? [gnuTime, '-f', '%S', ...prefix, ...c.argv] : [...prefix, ...c.argv];
  const started = performance.now();
  const result = spawnSync(timed[0], timed.slice(1), { encoding: 'utf8', maxBuffer: 1 << 26 });
  const ms = performance.now() - started;
  if (result.status !== 0) throw new Error(`${c.name} failed: ${result.stderr}`);
  const system = gnuTime ? Number(result.stderr.trim().split('\n').pop()) * 1000 : NaN;
  return { ms, total: null, system };
}

function sweepCommands(root) {
  const list = [
    { name: 'default', child: true, root, env: {} },
    ...(oldBinary ? [{ name: 'default, old build', child: true, root, env: { SIZEWALK_BINARY: oldBinary } }] : []),
    ...sweepWidths.map((threads) => ({
      name: `width ${threads}`, child: true, root, threads,
      env: { SIZEWALK_WORKER_THREADS: '64', SIZEWALK_WAITER_THREADS: '0' },
    })),
  ];
  if (commandExists('gdu')) {
    list.push({ name: 'gdu -npsa', argv: ['gdu', '-n', '-p', '-s', '-a', '--no-prefix', root] });
  }
  return list;
}

// Mounts latency_fs over `source` at `mountPoint`, waiting `delayMs` in
// every operation; returns its unmount, or throws why it cannot.
async function mountLatency(source, mountPoint, delayMs) {
  if (!fs.existsSync(latencyFs)) {
    throw new Error('build-bench/latency_fs was not built: it needs libfuse3 (Debian: apt-get install libfuse3-dev fuse3)');
  }
  if (!fs.existsSync('/dev/fuse')) throw new Error('/dev/fuse is missing here');
  fs.mkdirSync(mountPoint, { recursive: true });
  spawnSync('umount', [mountPoint]);
  const { spawn } = require('node:child_process');
  const daemon = spawn(latencyFs, [source, mountPoint, String(Math.round(delayMs * 1000))],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  daemon.stderr.on('data', (d) => { stderr += d; });
  const parent = fs.statSync(path.dirname(mountPoint)).dev;
  for (let i = 0; i < 100 && fs.statSync(mountPoint).dev === parent; i += 1) {
    if (daemon.exitCode !== null) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  if (fs.statSync(mountPoint).dev === parent) {
    daemon.kill();
    throw new Error(`latency_fs did not mount (it needs fuse3 and the right to mount): ${stderr.trim()}`);
  }
  const unmount = () => {
    if (spawnSync('fusermount3', ['-u', mountPoint]).status !== 0) spawnSync('umount', [mountPoint]);
  };
  process.on('exit', unmount);
  return unmount;
}

async function sweep(rounds, cpus, fixtures) {
  const refusal = dropRefusal();
  if (refusal) throw new Error(`the width sweep is cold only: ${refusal}`);
  build();
  const latency = fixtures.filter((f) => f.startsWith('latency-'));
  const manifest = ensureFixtures([...fixtures.filter((f) => !latency.includes(f)), ...(latency.length ? ['copy-0'] : [])]);
  const out = [`${cpus ? `${cpus} processors (taskset) of ` : ''}${os.availableParallelism()} cores, ` +
    `load average ${loadLine()} at the start; cold: ${rounds} rounds, the page cache dropped before each run`];
  const results = { machine: machine(), rounds, cpus: cpus || os.availableParallelism(), fixtures: {} };
  for (const fixture of fixtures) {
    let root = path.join(benchDir, fixture);
    let want = manifest[fixture]?.files;
    let unmount = null;
    if (latency.includes(fixture)) {
      const delayMs = Number(fixture.slice('latency-'.length));
      root = path.join(benchDir, `mnt-${fixture}`);
      want = manifest['copy-0'].files;
      try {
        unmount = await mountLatency(path.join(benchDir, 'copy-0'), root, delayMs);
      } catch (error) {
        console.log([...out.splice(0), '', `### ${fixture}: skipped, ${error.message}`].join('\n'));
        continue;
      }
    }
    try {
      const list = sweepCommands(root);
      const runs = new Map(list.map((c) => [c.name, []]));
      for (let round = 0; round < rounds; round += 1) {
        for (let i = 0; i < list.length; i += 1) {
          const c = list[(i + round) % list.length];
          const done = runs.get(c.name);
          if (done.length > 0 && done[0].ms > longRunMs) continue;
          dropCaches();
          const run = sweepRun(c, cpus);
          if (run.total !== null && run.total !== BigInt(want)) {
            throw new Error(`${fixture}: ${c.name} gave ${run.total}, the manifest says ${want}`);
          }
          done.push(run);
        }
      }
      const med = (name, key) => median(runs.get(name).map((r) => r[key]));
      const fixed = sweepWidths.map((w) => ({ w, ms: med(`width ${w}`, 'ms') }));
      const best = fixed.reduce((a, b) => (b.ms < a.ms ? b : a));
      const oneSystem = med('width 1', 'system');
      out.push('', `### ${fixture}, cold (load average ${loadLine()} after)`, '',
        '| walk | runs | median ms | system CPU ms | / best fixed width | system CPU / width 1 |', '|---|---|---|---|---|---|');
      const entry = {};
      for (const c of list) {
        const ms = med(c.name, 'ms');
        const system = med(c.name, 'system');
        entry[c.name] = { ms: Number(ms.toFixed(1)), system_ms: Number.isNaN(system) ? null : Math.round(system) };
        out.push(`| ${c.name} | ${runs.get(c.name).length} | ${ms.toFixed(0)} | ${Number.isNaN(system) ? '-' : system.toFixed(0)} | ` +
          `${(ms / best.ms).toFixed(2)}x | ${Number.isNaN(system) ? '-' : `${(system / oneSystem).toFixed(2)}x`} |`);
      }
      const def = { ms: med('default', 'ms'), system: med('default', 'system') };
      const gdu = runs.has('gdu -npsa') ? med('gdu -npsa', 'ms') : null;
      out.push('', `best fixed width ${best.w} (${best.ms.toFixed(0)} ms); default / best ${(def.ms / best.ms).toFixed(2)}x (target <= 1.1); ` +
        `default system CPU / width 1 ${(def.system / oneSystem).toFixed(2)}x (target <= 2.5)` +
        (gdu === null ? '' : `; gdu / default ${(gdu / def.ms).toFixed(2)}x`));
      results.fixtures[fixture] = { best_width: best.w, walks: entry };
    } finally {
      if (unmount) unmount();
    }
    // Each fixture's table as soon as it is done: a sweep takes long.
    console.log(out.splice(0).join('\n'));
  }
  console.log(`\nload average ${loadLine()} at the end`);
  results.load_average_end = os.loadavg().map((l) => Number(l.toFixed(2)));
  writeResults(cpus ? `folder_size_sweep_${cpus}cpus` : 'folder_size_sweep', results);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
