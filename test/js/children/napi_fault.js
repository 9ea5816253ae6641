'use strict';
// Arms one Node-API fault in the test addon (see seams.cc), makes one call
// of its getFolderSize (or startFolderSize: "folder"), and prints as JSON
// how the call ended: threw, returned, fulfilled, rejected or still pending
// when the process ran out of work; whether the fault fired; whether
// something held the event loop open (then the process ends itself after
// five seconds); and how many deferreds were left unsettled. The "register"
// call loads the addon into a worker thread instead, a second registration.
// Usage: node napi_fault.js <call> <function> <nth> <status> [<name> [after]]
const fs = require('node:fs');
const path = require('node:path');
const { Worker, isMainThread, parentPort } = require('node:worker_threads');
const { testAddonPath, makeTempDir, removeTree } = require('../helpers');

// Values a call may hand back unchanged, named so the output can say so.
const causeObject = { n: 1 };
const rangeError = new RangeError('from toJSON', { cause: causeObject });
const thrownObject = { toString: () => 'thrown object', cause: causeObject };
const known = new Map([
  [causeObject, 'the cause object'],
  [rangeError, 'the RangeError'],
  [thrownObject, 'the thrown object'],
]);

let tempDir;

function describe(value) {
  if (known.has(value)) return known.get(value);
  if (!(value instanceof Error)) return value === undefined ? 'undefined' : typeof value;
  // The temp dir's name varies from run to run.
  const message = tempDir ? value.message.replaceAll(tempDir, '<dir>') : value.message;
  const shown = { error: value.constructor.name, message };
  if ('code' in value) shown.code = value.code;
  if ('cause' in value) shown.cause = describe(value.cause);
  return shown;
}

function registerInWorker() {
  const target = { exports: {} };
  let threw;
  try { process.dlopen(target, testAddonPath); } catch (e) { threw = describe(e); }
  return { threw, getFolderSize: typeof target.exports.getFolderSize };
}

if (!isMainThread) {
  parentPort.postMessage(registerInWorker());
} else {
  const [call, fn, nth, status, name, after] = process.argv.slice(2);
  const t = require(testAddonPath);
  const dir = makeTempDir();
  tempDir = dir;
  fs.writeFileSync(path.join(dir, 'five'), 'fives');
  const cyclic = {};
  cyclic.self = cyclic;
  const calls = {
    walk: () => t.getFolderSize(dir),
    folder: () => t.startFolderSize(dir, 0, 0, '').promise,
    missing: () => t.getFolderSize(path.join(dir, 'missing')),
    number: () => t.getFolderSize(42),
    object: () => t.getFolderSize({ a: 1 }),
    function: () => t.getFolderSize(function foo() {}),
    cyclic: () => t.getFolderSize(cyclic),
    throwsError: () => t.getFolderSize({ toJSON() { throw rangeError; } }),
    throwsObject: () => t.getFolderSize({ toJSON() { throw thrownObject; } }),
  };

  let outcome = 'pending';
  let held = false;
  process.on('exit', () => {
    removeTree(dir);
    console.log(JSON.stringify({ outcome, fired: t.faultFired(), held, deferredsLeft: t.deferredsLeft() }));
  });
  setTimeout(() => { held = true; process.exit(0); }, 5000).unref();

  t.injectFault(fn, Number(nth), Number(status), name || undefined, after === 'after');
  if (call === 'register') {
    new Worker(__filename).once('message', (seen) => { outcome = { registered: seen }; });
  } else {
    let returned;
    try {
      returned = calls[call]();
    } catch (e) {
      outcome = { threw: describe(e) };
    }
    if (returned instanceof Promise) {
      returned.then((v) => { outcome = { fulfilled: String(v) }; },
        (e) => { outcome = { rejected: describe(e) }; });
    } else if (outcome === 'pending') {
      outcome = { returned: describe(returned) };
    }
  }
}
