'use strict';
// npm's prepare step, which builds the addon into build/Release in a
// checkout (`npm install` there runs it, after the dev dependencies). A
// package installed from a tarball or the registry never runs prepare
// itself, but `npm rebuild` runs it for a dependency reached through a link
// (as pnpm lays out node_modules); there cmake-js, a dev dependency, is not
// in the package's own node_modules, and nothing is built: the prebuilt
// binary serves.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const cmakeJs = path.join(root, 'node_modules', 'cmake-js', 'bin', 'cmake-js');

if (!fs.existsSync(cmakeJs)) {
  console.log('sizewalk: nothing to build (not a checkout with its dev dependencies installed)');
} else {
  const result = spawnSync(process.execPath, [cmakeJs, 'compile', '--config', 'Release'],
    { cwd: root, stdio: 'inherit' });
  if (result.error) throw result.error;
  process.exitCode = result.status ?? 1;
}
