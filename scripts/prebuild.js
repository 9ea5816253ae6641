'use strict';
// npm run prebuild [-- --target NAME[,NAME...]] [--test-addon]
//
// Builds the binaries that the package ships, one per target, into
// build-prebuild/<target>/ and puts each, stripped, at
// prebuilds/<target>/sizewalk.node, where index.js looks for it. The
// Windows build is cross-built with mingw-w64. The Linux builds link the C++ runtime statically and bind no glibc symbol newer than
// 2.28 (SIZEWALK_PORTABLE in CMakeLists.txt). --test-addon also builds the
// test-only addon of each target, the same way, next to its build (for
// scripts/test_node_versions.js); it is never shipped.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const root = path.resolve(__dirname, '..');

// Each target: the toolchain that builds it on a linux-x64 machine. A
// target's tool that is missing fails the build of that target only when it
// was asked for by name; otherwise the target is passed over with a line.
const targets = {
  'linux-x64': {
    tools: ['g++', 'strip'],
    cmakeArgs: [],
    strip: ['strip', '--strip-unneeded'],
  },
  'linux-arm64': {
    // Debian's g++-aarch64-linux-gnu.
    tools: ['aarch64-linux-gnu-g++', 'aarch64-linux-gnu-strip'],
    cmakeArgs: [`--CDCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'aarch64-linux-gnu.cmake')}`],
    strip: ['aarch64-linux-gnu-strip', '--strip-unneeded'],
  },
  'win32-x64': {
    // Debian's g++-mingw-w64-x86-64-posix; libgcc, libstdc++ and winpthreads
    // are linked in (CMakeLists.txt), so the module needs only system DLLs.
    tools: ['x86_64-w64-mingw32-g++-posix', 'x86_64-w64-mingw32-strip'],
    cmakeArgs: [`--CDCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'mingw-w64-x86_64.cmake')}`],
    // A PE file has no dynamic symbol table to keep: --strip-all leaves the
    // export directory, which is all the loader reads.
    strip: ['x86_64-w64-mingw32-strip', '--strip-all'],
  },
};

function hasTool(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' }).status === 0;
}

function run(command, args) {
  console.log(`> ${command} ${args.join(' ')}`);
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    console.error(`prebuild: ${command} failed`);
    process.exit(result.status ?? 1);
  }
}

function buildDir(name) {
  return path.join(root, 'build-prebuild', name);
}

function build(name, { testAddon }) {
  const target = targets[name];
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
  const common = ['--config', 'Release', '--out', buildDir(name)];
  // Configured every time: `compile` keeps the options of an existing build
  // folder, and --test-addon changes them.
  run(process.execPath, [cmakeJs, 'configure', ...common, '--CDSIZEWALK_PORTABLE=ON',
    `--CDSIZEWALK_BUILD_TEST_ADDON=${testAddon ? 'ON' : 'OFF'}`, ...target.cmakeArgs]);
  run(process.execPath, [cmakeJs, 'build', ...common]);
  const outDir = path.join(root, 'prebuilds', name);
  fs.mkdirSync(outDir, { recursive: true });
  const shipped = path.join(outDir, 'sizewalk.node');
  // Copied to a temporary name and renamed, so that a process that has the
  // old file loaded keeps its mapping and no reader sees half a file.
  const staged = `${shipped}.tmp`;
  fs.copyFileSync(path.join(buildDir(name), 'Release', 'sizewalk.node'), staged);
  run(target.strip[0], [...target.strip.slice(1), staged]);
  fs.renameSync(staged, shipped);
  console.log(`prebuild: ${path.relative(root, shipped)}`);
}

function main() {
  const { values } = parseArgs({
    options: { target: { type: 'string' }, 'test-addon': { type: 'boolean' } },
  });
  const asked = values.target ? values.target.split(',') : null;
  for (const name of asked ?? []) {
    if (!(name in targets)) {
      console.error(`prebuild: unknown target ${name} (known: ${Object.keys(targets).join(', ')})`);
      process.exit(2);
    }
  }
  if (`${process.platform}-${process.arch}` !== 'linux-x64') {
    console.error('prebuild: the prebuilt binaries are built on linux-x64');
    process.exit(2);
  }
  for (const name of asked ?? Object.keys(targets)) {
    const missing = targets[name].tools.filter((tool) => !hasTool(tool));
    if (missing.length > 0) {
      if (asked) {
        console.error(`prebuild: ${name} needs ${missing.join(', ')}`);
        process.exit(1);
      }
      console.log(`prebuild: ${name} passed over: ${missing.join(', ')} not installed`);
      continue;
    }
    build(name, { testAddon: values['test-addon'] });
  }
}

if (require.main === module) main();

module.exports = { targets, buildDir };
