'use strict';
// Stops walks of <tree> (big enough to outlast a few turns of the event
// loop) and prints as JSON how each settled, with the descriptors open
// before and after.
// Usage: node folder_size_abort.js <tree>
const fs = require('node:fs');
const { addonPath } = require('../helpers');
const { makeFolderSize } = require('../../../lib/folder_size');

const addon = require(addonPath);
const folderSize = makeFolderSize(addon);
const tree = process.argv[2];
const openDescriptors = () => fs.readdirSync('/proc/self/fd').length;

(async () => {
  // The first walk starts the pool, whose threads hold no descriptor after.
  const whole = await folderSize(tree);
  const before = openDescriptors();

  // The addon's own cancel, once the walk has counted something: a walk
  // that ran to its end would fulfil.
  const { promise, walk } = addon.startFolderSize(tree, 0, 0, '');
  while (addon.folderSizeProgress(walk).files === 0) { /* the walk is on its way */ }
  addon.cancelFolderSize(walk);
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
