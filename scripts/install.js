'use strict';
// npm's install step. When the prebuilt binary for this platform loads, it
// serves and nothing is built; otherwise (no prebuilt for this platform, one
// that does not load here, or `--build-from-source`) the addon is built from
// source into build/Release with cmake-js, which needs CMake and g++ 12.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const target = `${process.platform}-${process.arch}`;
const prebuilt = path.join(root, 'prebuilds', target, 'sizewalk.node');

// Loaded in a child process: a binary that cannot load here may also end
// the process that tries.
function loads(file) {
  const result = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(file)})`],
    { encoding: 'utf8' });
  if (result.status === 0) return true;
  const reason = (result.stderr || '').split('\n').find((line) => /Error/.test(line));
  console.log(`sizewalk: the prebuilt binary for ${target} does not load here` +
    (reason ? ` (${reason.trim()})` : ''));
  return false;
}

const fromSource = ['true', '1', ''].includes(process.env.npm_config_build_from_source ?? 'false');

if (!fromSource && fs.existsSync(prebuilt) && loads(prebuilt)) {
  console.log(`sizewalk: using the prebuilt binary for ${target}`);
} else {
  console.log('sizewalk: building from source with cmake-js');
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
  const result = spawnSync(process.execPath, [cmakeJs, 'compile', '--config', 'Release'],
    { cwd: root, stdio: 'inherit' });
  if (result.error) throw result.error;
  process.exitCode = result.status ?? 1;
}
