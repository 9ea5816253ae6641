'use strict';
// A file system that stops answering, measured: over the FUSE passthrough
// of the test build (build-test/sizewalk_test_fuse, bench/latency_fs.c)
// whose daemon is stopped before the walks, so that every request waits,
// each addon given (a checkout's build/Release/sizewalk.node, with that
// checkout's lib/folder_size.js) is run in fresh children, alternating:
//   abort: from controller.abort() to the rejection of a folderSize of the
//     mount (capped at 5 s: "never");
//   other: a getFolderSize and a folderSize of another folder, both
//     settled, while the mount's walk waits (capped at 5 s);
//   exit: from the child's process.exit() to its exit as its parent sees it.
// With SIZEWALK_WORKER_THREADS=1 (the hung walk holds the pool's one
// worker) and with the machine's count.
// Usage (root): node bench/hung_fs_bench.js [--rounds N] CHECKOUT...
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const cap = 5000;

function child() {
  const [checkout, mount, other] = process.argv.slice(3);
  const addon = require(path.join(checkout, 'build', 'Release', 'sizewalk.node'));
  const { makeFolderSize } = require(path.join(checkout, 'lib', 'folder_size.js'));
  const folderSize = makeFolderSize(addon);
  const within = (promise) => Promise.race([promise.then(() => true, () => true),
    new Promise((resolve) => setTimeout(resolve, cap, false).unref())]);
  (async () => {
    await addon.getFolderSize(other);
    const controller = new AbortController();
    const hung = folderSize(mount, { signal: controller.signal });
    hung.catch(() => {});
    await new Promise((resolve) => setTimeout(resolve, 20));
    let at = performance.now();
    const served = await within(Promise.all([addon.getFolderSize(other), folderSize(other)]));
    const other_ = served ? performance.now() - at : null;
    at = performance.now();
    controller.abort();
    const aborted = await within(hung);
    const abort = aborted ? performance.now() - at : null;
    process.stdout.write(`${JSON.stringify({ abort, other: other_ })}\n`);
    process.exit(0);
  })();
}

function runChild(checkout, mount, other, env) {
  return new Promise((resolve) => {
    const c = spawn(process.execPath, [__filename, '--child', checkout, mount, other],
      { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    let printedAt = null;
    c.stdout.on('data', (d) => {
      out += d;
      if (printedAt === null && out.includes('\n')) printedAt = performance.now();
    });
    const killer = setTimeout(() => c.kill('SIGKILL'), 30_000);
    c.on('exit', (status, signal) => {
      clearTimeout(killer);
      const exitedAt = performance.now();
      try {
        resolve({ ...JSON.parse(out), exit: exitedAt - printedAt, status, signal });
      } catch {
        resolve({ abort: null, other: null, exit: null, status, signal });
      }
    });
  });
}

async function main() {
  const args = process.argv.slice(2);
  let rounds = 3;
  if (args[0] === '--rounds') rounds = Number(args.splice(0, 2)[1]);
  const checkouts = args.map((a) => path.resolve(a));
  const root = path.resolve(__dirname, '..');
  const daemonPath = path.join(root, 'build-test', 'sizewalk_test_fuse');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sizewalk-hung-'));
  const [source, mount, other] = ['source', 'mount', 'other'].map((n) => path.join(dir, n));
  for (const d of [source, mount, other]) fs.mkdirSync(d);
  for (let i = 0; i < 20; i += 1) {
    fs.mkdirSync(path.join(source, `d${i}`));
    fs.mkdirSync(path.join(other, `d${i}`));
    fs.writeFileSync(path.join(source, `d${i}`, 'f'), 'x'.repeat(i));
    fs.writeFileSync(path.join(other, `d${i}`, 'f'), 'x'.repeat(i));
  }
  const results = [];
  for (let round = 0; round < rounds; round += 1) {
    for (const workers of ['1', String(os.availableParallelism())]) {
      for (const checkout of checkouts) {
        const daemon = spawn(daemonPath, [source, mount, '0'], { stdio: 'ignore' });
        const parentDev = fs.statSync(dir).dev;
        while (fs.statSync(mount).dev === parentDev) await new Promise((r) => setTimeout(r, 5));
        daemon.kill('SIGSTOP');
        const stopped = () => fs.readdirSync(`/proc/${daemon.pid}/task`).every((t) => {
          const stat = fs.readFileSync(`/proc/${daemon.pid}/task/${t}/stat`, 'utf8');
          return /[Tt]/.test(stat[stat.lastIndexOf(')') + 2]);
        });
        while (!stopped()) await new Promise((r) => setTimeout(r, 1));
        const got = await runChild(checkout, mount, other, { SIZEWALK_WORKER_THREADS: workers });
        daemon.kill('SIGKILL');
        await new Promise((r) => daemon.once('exit', r));
        spawnSync('fusermount3', ['-u', '-z', mount]);
        results.push({ checkout, workers, ...got });
        console.log(JSON.stringify(results[results.length - 1]));
      }
    }
  }
  fs.rmSync(dir, { recursive: true, force: true });
  console.log(`load average: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
}

if (process.argv[2] === '--child') child();
else main();
