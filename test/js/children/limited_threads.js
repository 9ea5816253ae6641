'use strict';
// Puts this process under a limit that leaves room for <spare> threads
// more than it runs, once its pool's workers run, then walks <tree> with
// folderSize with every turn on the waiter threads (which the limit
// refuses, all or but a few), in each thread count, and getFolderSize once
// more. Prints as JSON the totals of a plain fs walk made before the
// limit, of each walk, and the pool's thread counts.
//   cgroup: moves itself into the pids cgroup <dir> and sets its pids.max;
//   nproc: lowers its own RLIMIT_NPROC (ulimit -u, which counts every
//     thread of its user) with prlimit(1) to what its user runs plus
//     <spare>; prints "refused: <why>" and ends if it cannot.
//   cgroup-first: as cgroup, but before the addon is loaded, so its pool
//     gets no thread: prints how a getFolderSize and a folderSize fail.
// Self-contained (it may run as an unprivileged user from a staged copy).
// Usage: node limited_threads.js <test addon> <tree> <spare> cgroup <dir>
//        node limited_threads.js <test addon> <tree> <spare> cgroup-first <dir>
//        node limited_threads.js <test addon> <tree> <spare> nproc
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const [addonPath, tree, spare, mechanism, cgroup] = process.argv.slice(2);

// Synchronous, so that no thread of libuv's pool is needed.
function plainTotal(dir) {
  let bytes = 0n;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) bytes += plainTotal(full);
    else if (entry.isFile()) bytes += BigInt(fs.lstatSync(full).size);
  }
  return bytes;
}

function underCgroup() {
  fs.writeFileSync(path.join(cgroup, 'cgroup.procs'), String(process.pid));
  const current = Number(fs.readFileSync(path.join(cgroup, 'pids.current'), 'utf8'));
  fs.writeFileSync(path.join(cgroup, 'pids.max'), String(current + Number(spare)));
}

// The threads of every process of user `uid`.
function threadsOfUser(uid) {
  let threads = 0;
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
      if (Number(/^Uid:\s+(\d+)/m.exec(status)[1]) !== uid) continue;
      threads += Number(/^Threads:\s+(\d+)/m.exec(status)[1]);
    } catch {}
  }
  return threads;
}

function underNproc() {
  const most = threadsOfUser(process.getuid()) + Number(spare);
  const set = spawnSync('prlimit', ['--pid', String(process.pid), `--nproc=${most}:${most}`], { encoding: 'utf8' });
  if (set.status !== 0) {
    console.log(`refused: ${set.error ? set.error.message : set.stderr.trim()}`);
    process.exit(0);
  }
}

async function withoutAThread() {
  underCgroup();
  const addon = require(addonPath);
  const failure = (e) => ({ code: e.code, message: e.message });
  const getFolderSize = await addon.getFolderSize(tree).then(String, failure);
  let folderSize;
  try {
    folderSize = await addon.startFolderSize(tree, 0, 0, '').promise.then((t) => String(t.bytes), failure);
  } catch (e) {
    folderSize = failure(e);
  }
  console.log(JSON.stringify({ getFolderSize, folderSize, counts: addon.threadCounts() }));
  process.exit(0);
}

(async () => {
  if (mechanism === 'cgroup-first') return withoutAThread();
  const addon = require(addonPath);
  const plain = plainTotal(tree);
  // Starts the pool's workers before the limit.
  const before = await addon.getFolderSize(tree);
  if (mechanism === 'cgroup') underCgroup();
  else underNproc();
  const { everyTurnWaits } = addon.internalConstants().folderSizeFlags;
  const walks = [];
  for (const threads of [0, 1, 2]) {
    const { promise } = addon.startFolderSize(tree, everyTurnWaits.bit, threads, '');
    const totals = await promise;
    walks.push({ threads, bytes: String(totals.bytes), files: totals.files });
  }
  const after = await addon.getFolderSize(tree);
  console.log(JSON.stringify({
    plain: String(plain), before: String(before), after: String(after), walks,
    counts: addon.threadCounts(),
  }));
  process.exit(0);
})();
