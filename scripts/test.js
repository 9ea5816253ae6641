'use strict';
// Runs every test: checks the C++ layout and the JavaScript lint
// (scripts/lint.js), brings the package's build up to date, builds the addon,
// the test-only addon and the native tests into build-test/, runs the native
// tests with CTest, builds the prebuilt binaries (those whose toolchain is
// installed), then runs the JavaScript tests (test/js/) and the package
// tests (test/pack/) with node:test.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function run(command, args, options = {}) {
  console.log(`> ${command} ${args.join(' ')}`);
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) process.exit(result.status ?? 1);
}

// Named one by one: Node 22 and later take a directory given to --test as a
// file.
function testFiles(dir) {
  return fs.readdirSync(path.join(root, dir))
    .filter((name) => name.endsWith('.test.js'))
    .sort()
    .map((name) => path.join(dir, name));
}

// First, as it takes seconds and a fault there is the cheapest to mend.
run(process.execPath, [path.join('scripts', 'lint.js')]);
const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
// The package's own build (build/Release), which require('sizewalk') loads:
// rebuilt here so the tests of the package never meet a stale binary.
run(process.execPath, [cmakeJs, 'compile', '--config', 'Release']);
run(process.execPath, [cmakeJs, 'compile', '--config', 'Release',
  '--CDSIZEWALK_BUILD_TESTS=ON', '--out', 'build-test']);
run('ctest', ['--test-dir', 'build-test', '--output-on-failure']);
run(process.execPath, [path.join('scripts', 'prebuild.js')]);
run(process.execPath, ['--test', '--test-concurrency=4',
  ...testFiles(path.join('test', 'js')), ...testFiles(path.join('test', 'pack'))], {
  env: { ...process.env, SIZEWALK_TEST_BUILD: path.join(root, 'build-test', 'Release') },
});

// The Windows suite, under wine, when the cross-compiler and wine are here
// (it says so and skips otherwise); SIZEWALK_WIN32=skip leaves it out and
// SIZEWALK_WIN32=require (CI) fails when they are missing.
if (process.env.SIZEWALK_WIN32 !== 'skip') {
  run(process.execPath, [path.join(__dirname, 'test_win32.js'),
    ...(process.env.SIZEWALK_WIN32 === 'require' ? ['--require'] : [])]);
} else {
  console.log('Windows suite skipped: SIZEWALK_WIN32=skip');
}
