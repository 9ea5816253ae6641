'use strict';
// npm run test:posix-port [-- --variant gcc,clang-16,clang-19,musl]
//
// The portable POSIX port (SIZEWALK_PORT=posix: openat, fstatat, readdir on
// a directory stream), which the build takes on every Unix that is not
// Linux, built here on Linux with warnings as errors and run with the whole
// native (CTest) and JavaScript suite, once per compiler: GCC with
// libstdc++, and Clang 16 and Clang 19 each with its own libc++. Debian's
// clang-16 and clang-19 packages install side by side, their libc++
// development packages do not, so each libc++ is fetched with `apt-get
// download` and unpacked into SIZEWALK_CACHE (once). Each variant builds in
// build-posix-<variant>/; the JavaScript suite loads its addon through
// SIZEWALK_BINARY and its test addon through SIZEWALK_TEST_BUILD.
//
// musl: no build, a compile check against another system's headers: every
// source that a musl Linux (Alpine) builds, compiled by Clang 19 with
// libc++ 19's headers over Debian's musl-dev headers instead of glibc's.
// Nothing can be linked or run (no libc++ for musl here), but a call that
// glibc declares and musl does not, or a header of Linux's own, fails it.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { cache } = require('./tools.js');

const root = path.resolve(__dirname, '..');

const variants = {
  gcc: { cc: 'gcc', cxx: 'g++' },
  'clang-16': { cc: 'clang-16', cxx: 'clang++-16', libcxx: 16 },
  'clang-19': { cc: 'clang-19', cxx: 'clang++-19', libcxx: 19 },
  musl: { cc: 'clang-19', cxx: 'clang++-19', libcxx: 19, headersOnly: '/usr/include/x86_64-linux-musl' },
};

function run(command, args, options = {}) {
  console.log(`> ${command} ${args.join(' ')}`);
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) throw new Error(`${command} failed with status ${result.status}`);
}

function hasTool(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' }).status === 0;
}

// Debian's libc++ <version> unpacked (headers, static and shared
// libraries, and the libc++abi and libunwind they need); returns its
// /usr/lib/llvm-<version>.
function libcxx(version) {
  const dir = path.join(cache, `libcxx-${version}`);
  const llvm = path.join(dir, 'usr', 'lib', `llvm-${version}`);
  const done = path.join(dir, '.unpacked');
  if (fs.existsSync(done)) return llvm;
  const packages = ['libc++-', 'libc++1-', 'libc++abi-', 'libc++abi1-', 'libunwind-', 'libunwind-']
    .map((name, i) => `${name}${version}${[0, 2, 5].includes(i) ? '-dev' : ''}`);
  const debs = `${dir}.debs-${process.pid}`;
  fs.rmSync(debs, { recursive: true, force: true });
  fs.mkdirSync(debs, { recursive: true });
  const download = () => spawnSync('apt-get', ['-qq', 'download', ...packages], { cwd: debs, stdio: 'inherit' });
  // A machine whose package lists are gone (or never fetched) needs them.
  if (download().status !== 0) {
    run('apt-get', ['-qq', 'update']);
    if (download().status !== 0) throw new Error(`apt-get download ${packages.join(' ')} failed`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
  for (const deb of fs.readdirSync(debs)) run('dpkg-deb', ['-x', path.join(debs, deb), dir]);
  fs.rmSync(debs, { recursive: true, force: true });
  fs.writeFileSync(done, '');
  return llvm;
}

// The CMake options of a variant's build.
function configureArgs(variant, dir) {
  const args = ['-S', root, '-B', dir, '-DCMAKE_BUILD_TYPE=Release', '-DSIZEWALK_PORT=posix',
    '-DSIZEWALK_BUILD_TESTS=ON', '-DSIZEWALK_WERROR=ON',
    `-DSIZEWALK_NODE_API_INCLUDE=${require('node-api-headers').include_dir}`,
    `-DCMAKE_C_COMPILER=${variant.cc}`, `-DCMAKE_CXX_COMPILER=${variant.cxx}`];
  if (hasTool('ninja')) args.push('-G', 'Ninja');
  if (variant.libcxx) {
    const llvm = libcxx(variant.libcxx);
    // Not the system's C++ headers: these; and GoogleTest built with them,
    // as Debian's libgtest is built for libstdc++. The flags reach the
    // link lines too, where the headers' flag is unused.
    const link = `-stdlib=libc++ -L${path.join(llvm, 'lib')} -Wl,-rpath,${path.join(llvm, 'lib')}`;
    args.push(`-DCMAKE_CXX_FLAGS=-nostdinc++ -isystem ${path.join(llvm, 'include', 'c++', 'v1')} ` +
      '-Wno-unused-command-line-argument',
    `-DCMAKE_EXE_LINKER_FLAGS=${link}`, `-DCMAKE_MODULE_LINKER_FLAGS=${link}`,
    `-DCMAKE_SHARED_LINKER_FLAGS=${link}`, '-DSIZEWALK_GTEST_FROM_SOURCE=ON');
  }
  return args;
}

// Which port a built addon is: the C library functions it binds (the
// Linux port's own, none; a static libc++ may bind syscall for itself).
function assertPosixPort(addon) {
  const result = spawnSync('nm', ['-D', '--undefined-only', addon], { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`nm ${addon}: ${result.stderr}`);
  const bound = new Set(result.stdout.split('\n').map((line) => line.trim().split(/\s+/).pop().split('@')[0]));
  // (sched_getaffinity is taken where the system has it, as FreeBSD does too.)
  const linuxOnly = ['getdents64', 'ioctl', 'fstatfs'].filter((name) => bound.has(name));
  if (!bound.has('readdir') || !bound.has('fdopendir') || linuxOnly.length > 0) {
    throw new Error(`${addon} is not the POSIX port: it binds ${linuxOnly.join(', ') || 'no readdir'}`);
  }
}

// The sources a build for a Unix that is not Linux compiles: all but the
// Windows and Linux sides of the seams and the glibc floor of the
// prebuilt Linux binaries.
function posixSources(dir = path.join(root, 'src')) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const file = path.join(dir, entry.name);
    if (entry.isDirectory()) return posixSources(file);
    return /\.cc$/.test(entry.name) && !/_(win|linux)\.cc$|^glibc_floor\.cc$/.test(entry.name) ? [file] : [];
  }).sort();
}

// Each of them compiled (not linked) against musl's headers.
function muslCompileCheck(variant) {
  const libc = variant.headersOnly;
  if (!fs.existsSync(path.join(libc, 'dirent.h'))) throw new Error(`no musl headers in ${libc} (Debian: musl-dev)`);
  const llvm = libcxx(variant.libcxx);
  const resource = spawnSync(variant.cxx, ['-print-resource-dir'], { encoding: 'utf8' }).stdout.trim();
  // What the build's own checks would find there.
  const found = fs.readFileSync(path.join(libc, 'pthread.h'), 'utf8').includes('pthread_setname_np(') ?
    ['-DSIZEWALK_HAVE_PTHREAD_SETNAME_NP'] : [];
  const args = ['--target=x86_64-linux-musl', '-std=c++23', '-fsyntax-only', '-nostdinc', '-nostdinc++',
    '-isystem', path.join(llvm, 'include', 'c++', 'v1'), '-isystem', path.join(resource, 'include'),
    '-isystem', libc,
    // Debian's libc++ is configured for glibc.
    '-D_LIBCPP_HAS_MUSL_LIBC', '-D_GNU_SOURCE', '-DNAPI_VERSION=8', ...found,
    '-I', require('node-api-headers').include_dir, '-I', path.join(root, 'src'),
    '-Wall', '-Wextra', '-Wpedantic', '-Wshadow', '-Werror'];
  const sources = posixSources();
  for (const source of sources) {
    const result = spawnSync(variant.cxx, [...args, source], { encoding: 'utf8' });
    if (result.status !== 0) {
      throw new Error(`${path.relative(root, source)} does not compile against musl's headers:\n${result.stderr}`);
    }
  }
  console.log(`POSIX port, musl: ${sources.length} sources compile against musl's headers`);
}

// Named one by one: Node 22 and later take a directory given to --test as a
// file.
function jsTests() {
  return fs.readdirSync(path.join(root, 'test', 'js')).filter((name) => name.endsWith('.test.js')).sort()
    .map((name) => path.join('test', 'js', name));
}

function main() {
  const { values } = parseArgs({ options: { variant: { type: 'string' } } });
  const names = values.variant ? values.variant.split(',') : Object.keys(variants);
  for (const name of names) {
    if (!(name in variants)) throw new Error(`unknown variant ${name} (known: ${Object.keys(variants).join(', ')})`);
    const missing = [variants[name].cc, variants[name].cxx].filter((tool) => !hasTool(tool));
    if (missing.length > 0) throw new Error(`${name} needs ${missing.join(', ')} (Debian: apt-get install ${name})`);
  }
  for (const name of names) {
    if (variants[name].headersOnly) {
      muslCompileCheck(variants[name]);
      continue;
    }
    const started = Date.now();
    const dir = path.join(root, `build-posix-${name}`);
    run('cmake', configureArgs(variants[name], dir));
    run('cmake', ['--build', dir, '--parallel']);
    assertPosixPort(path.join(dir, 'sizewalk.node'));
    run('ctest', ['--test-dir', dir, '--output-on-failure']);
    run(process.execPath, ['--test', '--test-concurrency=4', ...jsTests()], {
      env: { ...process.env, SIZEWALK_TEST_BUILD: dir, SIZEWALK_BINARY: path.join(dir, 'sizewalk.node') },
    });
    console.log(`POSIX port, ${name}: the native and JavaScript suites pass (${Math.round((Date.now() - started) / 1000)} s)`);
  }
}

main();
