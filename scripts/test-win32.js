'use strict';
// The Windows suite, run on Linux: cross-builds the addon, the test-only
// addon and the native tests into build-win32/, runs the native tests under
// wine (CTest), the JavaScript tests that apply in the real Windows node.exe
// under wine (among them the package's index.js with the prebuilt
// binary alone), and the look-up probe. Skips with a notice when the
// cross-compiler or wine is missing, unless --require is given (CI).
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const tools = require('./win32-tools');
const { lockedTree } = require('../test/js/canned_trees');

const missing = tools.missingTools();
if (missing.length > 0) {
  const notice = `Windows suite skipped: missing ${missing.join(', ')}`;
  if (process.argv.includes('--require')) {
    console.error(notice);
    process.exit(1);
  }
  console.log(notice);
  process.exit(0);
}

const started = Date.now();
const elapsed = () => `${((Date.now() - started) / 1000).toFixed(1)} s`;

// As root, every wine process (and so the wineserver, which opens files) runs
// without the capabilities that override file permissions, so a directory
// of mode 0 cannot be listed, as on Windows without rights.
const asRoot = process.getuid() === 0;
const wine = asRoot
  ? ['setpriv', '--bounding-set=-dac_override,-dac_read_search', 'wine']
  : ['wine'];
const env = tools.wineEnv();
const nodeExe = tools.windowsNode();

const build = tools.buildWin32({ tests: true, emulator: wine });
// The shipped binary too, so that the package is tried as it is packed.
tools.run(process.execPath, [path.join(__dirname, 'prebuild.js'), '--target', 'win32-x64']);
console.log(`Windows build ready after ${elapsed()}`);
tools.run('ctest', ['--test-dir', build, '--output-on-failure', '--parallel', '8'], { env });
console.log(`Windows native tests done after ${elapsed()}`);

// Wine maps the Linux root to drive Z:.
const windowsPath = (p) => `Z:${p.replaceAll('/', '\\')}`;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'sizewalk-win32-'));
fs.chmodSync(scratch, 0o755);
const locked = path.join(scratch, 'tree');
fs.mkdirSync(locked);
lockedTree(locked);
// The package with the prebuilt binary and no build/Release: only what
// require('sizewalk') reads.
const staged = path.join(scratch, 'package');
fs.mkdirSync(path.join(staged, 'prebuilds', 'win32-x64'), { recursive: true });
fs.copyFileSync(path.join(tools.root, 'index.js'), path.join(staged, 'index.js'));
fs.cpSync(path.join(tools.root, 'lib'), path.join(staged, 'lib'), { recursive: true });
fs.copyFileSync(path.join(tools.root, 'prebuilds', 'win32-x64', 'sizewalk.node'),
  path.join(staged, 'prebuilds', 'win32-x64', 'sizewalk.node'));

let failed = false;
try {
  // Windows node's standard streams go to files: a pipe from Linux gives it
  // EBADF.
  const out = path.join(scratch, 'node.out');
  const err = path.join(scratch, 'node.err');
  const outFd = fs.openSync(out, 'w');
  const errFd = fs.openSync(err, 'w');
  const files = ['test\\win32\\js\\', 'test\\js\\errors.test.js'];
  console.log(`> ${wine.join(' ')} ${nodeExe} --test ${files.join(' ')}`);
  const windowsRun = spawnSync(wine[0], [...wine.slice(1), nodeExe, '--test', '--test-concurrency=4', ...files], {
    cwd: tools.root,
    env: {
      ...env,
      SIZEWALK_TEST_BUILD: windowsPath(build),
      SIZEWALK_WIN32_LOCKED_TREE: windowsPath(locked),
      SIZEWALK_WIN32_PACKAGE: windowsPath(staged),
    },
    stdio: ['ignore', outFd, errFd],
  });
  fs.closeSync(outFd);
  fs.closeSync(errFd);
  process.stdout.write(fs.readFileSync(out, 'utf8'));
  process.stderr.write(fs.readFileSync(err, 'utf8'));
  if (windowsRun.status !== 0) failed = true;
  console.log(`Windows JavaScript tests done after ${elapsed()}`);

  const lookup = spawnSync(process.execPath, ['--test', path.join('test', 'win32', 'lookup.test.js')], {
    cwd: tools.root,
    env: { ...env, SIZEWALK_WIN32_BUILD: build, SIZEWALK_WINE_COMMAND: JSON.stringify(wine) },
    stdio: 'inherit',
  });
  if (lookup.status !== 0) failed = true;
} finally {
  fs.chmodSync(path.join(locked, 'locked'), 0o755);
  fs.rmSync(scratch, { recursive: true, force: true });
}
console.log(`Windows suite ${failed ? 'FAILED' : 'passed'} in ${elapsed()}`);
process.exit(failed ? 1 : 0);
