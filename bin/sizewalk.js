#!/usr/bin/env node
'use strict';
// sizewalk [OPTION]... [PATH]...: see lib/cli/run.js and `sizewalk --help`.
let main;
try {
  ({ main } = require('../lib/cli/main.js'));
} catch (error) {
  // Not even the command's first module could be read (no descriptor left):
  // one line, not a stack trace.
  try {
    require('node:fs').writeSync(2, `sizewalk: ${String(error?.message ?? error).replace(/[\u0000-\u001f]/g, ' ')}\n`);
  } catch {
    // The status says it.
  }
  process.exit(1);
}
main(() => require('..').folderSize, () => require('..').createInodeSet);
