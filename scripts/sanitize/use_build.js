'use strict';
// Preloaded (node --require) into every node of a sanitizer run: the
// package's loader (lib/load.js, beside its entry index.js) loads
// build/Release/sizewalk.node or a prebuilt binary, neither instrumented, so
// a require of a sizewalk.node from that loader gets the instrumented addon
// of SIZEWALK_TEST_BUILD instead. Copies of the package elsewhere, and
// everything else, load what they name.
const Module = require('node:module');
const path = require('node:path');

const build = process.env.SIZEWALK_TEST_BUILD;
const entry = process.env.SIZEWALK_PACKAGE_ENTRY;
if (build && entry) {
  const instrumented = path.join(build, 'sizewalk.node');
  const loader = path.join(path.dirname(entry), 'lib', 'load.js');
  const resolve = Module._resolveFilename;
  Module._resolveFilename = function resolveFilename(request, parent, ...rest) {
    if (parent && (parent.filename === entry || parent.filename === loader) &&
        path.basename(request) === 'sizewalk.node') {
      return instrumented;
    }
    return resolve.call(this, request, parent, ...rest);
  };
}
