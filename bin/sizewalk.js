#!/usr/bin/env node
'use strict';
// sizewalk [options] <path>...: see lib/cli.js and `sizewalk --help`.
const { run } = require('../lib/cli.js');

// A reader that went away (`sizewalk ... | head -1`) ends the command quietly.
process.stdout.on('error', (error) => {
  if (error.code !== 'EPIPE') throw error;
  process.exit(process.exitCode ?? 0);
});

run({
  argv: process.argv.slice(2),
  stdout: process.stdout,
  stderr: process.stderr,
  loadGetFolderSize: () => require('..').getFolderSize,
  version: require('../package.json').version,
}).then((status) => {
  process.exitCode = status;
});
