#!/usr/bin/env node
'use strict';
// sizewalk [OPTION]... [PATH]...: see lib/cli/run.js and `sizewalk --help`.
require('../lib/cli/main.js').main(() => require('..').folderSize);
