'use strict';
// Preloaded (node --require) into every node of a sanitizer run: the
// package's own entry loads build/Release/sizewalk.node, which is not
// instrumented, so a require of it from index.js gets the instrumented addon
// of SIZEWALK_TEST_BUILD instead. Nothing else is touched.
const Module = require('node:module');
const path = require('node:path');

const build = process.env.SIZEWALK_TEST_BUILD;
const entry = process.env.SIZEWALK_PACKAGE_ENTRY;
if (build && entry) {
  const resolve = Module._resolveFilename;
  Module._resolveFilename = function resolveFilename(request, parent, ...rest) {
    if (parent && parent.filename === entry && request === './build/Release/sizewalk.node') {
      return path.join(build, 'sizewalk.node');
    }
    return resolve.call(this, request, parent, ...rest);
  };
}
