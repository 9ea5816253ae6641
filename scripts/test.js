'use strict';
// Runs every test: builds the addon, the test-only addon and the native
// tests into build-test/, runs the native tests with CTest, then the
// JavaScript tests with node:test.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function run(command, args, options = {}) {
  console.log(`> ${command} ${args.join(' ')}`);
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) process.exit(result.status ?? 1);
}

const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
run(process.execPath, [cmakeJs, 'compile', '--config', 'Release',
  '--CDSIZEWALK_BUILD_TESTS=ON', '--out', 'build-test']);
run('ctest', ['--test-dir', 'build-test', '--output-on-failure']);
run(process.execPath, ['--test', '--test-concurrency=4', 'test/js/'], {
  env: { ...process.env, SIZEWALK_TEST_BUILD: path.join(root, 'build-test', 'Release') },
});

// The Windows suite, under wine, when the cross-compiler and wine are here
// (it says so and skips otherwise); SIZEWALK_WIN32=skip leaves it out and
// SIZEWALK_WIN32=require (CI) fails when they are missing.
if (process.env.SIZEWALK_WIN32 !== 'skip') {
  run(process.execPath, [path.join(__dirname, 'test-win32.js'),
    ...(process.env.SIZEWALK_WIN32 === 'require' ? ['--require'] : [])]);
} else {
  console.log('Windows suite skipped: SIZEWALK_WIN32=skip');
}
