'use strict';
// Stops walks of <tree> (of more than ten directories) and prints as JSON
// how each settled, with the descriptors open before and after. The walks
// are the test addon's, whose directory opens can be held.
// Usage: node folder_size_abort.js <tree>
const { testAddonPath, openDescriptors } = require('../helpers');
const { makeFolderSize } = require('../../../lib/folder_size');

const addon = require(testAddonPath);
const folderSize = makeFolderSize(addon);
const tree = process.argv[2];

(async () => {
  // The first walk starts the pool, whose threads hold no descriptor after.
  const whole = await folderSize(tree);
  const before = openDescriptors();

  // The addon's own cancel, while the walk is held at its tenth directory
  // open: a walk that ran to its end would fulfil.
  addon.holdOpens(10);
  const { promise, walk } = addon.startFolderSize(tree, 0, 0, '');
  const deadline = Date.now() + 60_000;
  while (!addon.openGate().waiting) {
    if (Date.now() > deadline) throw new Error('the walk never reached its tenth directory open');
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
  addon.cancelFolderSize(walk);
  addon.releaseOpens();
  const cancelled = await promise.then(() => 'fulfilled', (e) => e.code);
  const counted = addon.folderSizeProgress(walk).files;
  const afterCancel = openDescriptors();

  // Through a signal: aborted at once, and a turn of the loop later, on
  // walks that run at the same time.
  const reason = new Error('stop here');
  const walks = [];
  for (const later of [false, true, false, true]) {
    const controller = new AbortController();
    walks.push(folderSize(tree, { signal: controller.signal }).then(() => 'fulfilled',
      (e) => (e.name === 'AbortError' && e.code === 'ABORT_ERR' && e.cause === reason ? 'reason' : `other: ${e}`)));
    if (later) setImmediate(() => controller.abort(reason));
    else controller.abort(reason);
  }
  const aborted = await Promise.all(walks);
  console.log(JSON.stringify({
    files: whole.files, before, cancelled, counted, afterCancel, aborted, afterAbort: openDescriptors(),
  }));
})();
