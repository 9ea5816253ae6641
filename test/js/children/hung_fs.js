'use strict';
// Walks <mount>, a FUSE file system whose daemon <daemon> this child stops
// (SIGSTOP) while a walk is held at a directory open there, so the walk's
// threads wait in the kernel for replies that never come. Then, while the
// mount is hung: a getFolderSize and a folderSize of <other> (another
// folder) must settle; the hung walk is aborted through its signal; a
// worker thread whose walks of the mount are hung too is terminated.
// Prints as JSON what each gave, how long the abort and the termination
// took (ms), and the pool's thread counts; then calls process.exit(0),
// which the stuck threads must not hold up (the parent sees the exit).
// Usage: node hung_fs.js <mount> <other> <daemon pid>
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { testAddonPath, until } = require('../helpers');
const { makeFolderSize } = require('../../../lib/folder_size');

const addon = require(testAddonPath);
const folderSize = makeFolderSize(addon);

function plainTotal(dir) {
  let bytes = 0n;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) bytes += plainTotal(full);
    else if (entry.isFile()) bytes += BigInt(fs.lstatSync(full).size);
  }
  return bytes;
}

// Stops the daemon and waits until every thread of it is stopped: a
// request that a daemon thread had read before it stopped would wait out
// its reply with no signal able to end the wait (Linux FUSE), not even the
// process's exit, while one queued to a stopped daemon ends at a fatal
// signal, as over a hard NFS mount.
async function stopDaemon(pid) {
  process.kill(pid, 'SIGSTOP');
  const stopped = () => fs.readdirSync(`/proc/${pid}/task`).every((tid) => {
    const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
    return /^[Tt]$/.test(stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3));
  });
  await until(stopped, 'the daemon to stop');
}

// Holds the next directory open of any walk, runs `start`, waits until the
// open waits at the gate, runs `meanwhile`, then lets it go on. Returns
// what `start` gave, in { started } (a Promise there is not awaited).
async function heldAtAnOpen(start, meanwhile = async () => {}) {
  addon.holdOpens(1);
  const started = start();
  await until(() => addon.openGate().waiting, 'a walk to reach a directory open');
  await meanwhile();
  addon.releaseOpens();
  return { started };
}

if (!isMainThread) {
  // Both kinds of walk of the hung mount; neither ever settles.
  folderSize(workerData.mount).catch(() => {});
  addon.getFolderSize(workerData.mount).catch(() => {});
  parentPort.postMessage('walking');
} else {
  const [mount, other, daemon] = process.argv.slice(2);
  (async () => {
    const expected = String(plainTotal(other));
    // The pool runs before the mount is hung.
    await addon.getFolderSize(other);

    const controller = new AbortController();
    const { started: hung } = await heldAtAnOpen(
      () => folderSize(mount, { signal: controller.signal }).then(() => 'fulfilled',
        (e) => (e.name === 'AbortError' ? 'aborted' : `${e.code}: ${e.message}`)),
      () => stopDaemon(Number(daemon)));
    // The walk now waits in the kernel. Other folders are still served.
    const served = await Promise.all([
      addon.getFolderSize(other).then(String),
      folderSize(other).then((totals) => String(totals.bytes)),
    ]);
    const abortedAt = performance.now();
    controller.abort();
    const how = await hung;
    const abortMs = performance.now() - abortedAt;

    // A worker thread's walks of the mount, hung as well, and its
    // termination.
    let worker = null;
    await heldAtAnOpen(() => {
      worker = new Worker(__filename, { workerData: { mount } });
      return new Promise((resolve) => worker.once('message', resolve));
    });
    const terminatedAt = performance.now();
    await worker.terminate();
    const terminateMs = performance.now() - terminatedAt;
    const afterTermination = String(await addon.getFolderSize(other));

    console.log(JSON.stringify({
      expected, served, how, abortMs, terminateMs, afterTermination, counts: addon.threadCounts(),
    }));
    process.exit(0);
  })();
}
