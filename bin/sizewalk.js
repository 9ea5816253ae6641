#!/usr/bin/env node
'use strict';
// sizewalk [OPTION]... [PATH]...: see lib/cli.js and `sizewalk --help`.
require('../lib/cli/main.js').main(() => require('..').folderSize);
