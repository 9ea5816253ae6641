#!/usr/bin/env node
'use strict';
// sizewalk [OPTION]... [PATH]...: see lib/cli.js and `sizewalk --help`.
// Node's on-disk cache of compiled code (Node 22.1 and later; kept in the
// temp dir, or where NODE_COMPILE_CACHE says, off with
// NODE_DISABLE_COMPILE_CACHE=1) spares every later run the compilation of
// the command's modules, a few milliseconds of a process that walks in tens.
require('node:module').enableCompileCache?.();
require('../lib/cli/main.js').main(() => require('..').folderSize);
