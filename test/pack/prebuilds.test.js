'use strict';
// The prebuilt binaries, read with objdump: the Linux ones must load on
// glibc 2.28 (Node's own floor) with no C++ runtime of the system, the
// Windows one with no DLL but the system's; each exports nothing but the
// module entry.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { targets, buildDir } = require('../../scripts/prebuild.js');
const { addonPath } = require('../js/helpers');

const root = path.resolve(__dirname, '..', '..');
const glibcFloor = [2, 28];

const linux = {
  'linux-x64': { machine: 'Advanced Micro Devices X86-64', loader: 'ld-linux-x86-64.so.2' },
  'linux-arm64': { machine: 'AArch64', loader: 'ld-linux-aarch64.so.1' },
};

function objdump(flag, file) {
  return execFileSync('objdump', [flag, file], { encoding: 'utf8' });
}

function newerThanFloor(version) {
  const parts = version.split('.').map(Number);
  for (let i = 0; i < glibcFloor.length; i += 1) {
    const part = parts[i] ?? 0;
    if (part !== glibcFloor[i]) return part > glibcFloor[i];
  }
  return parts.length > glibcFloor.length && parts.slice(glibcFloor.length).some((p) => p > 0);
}

// What keeps a binary from loading on the floor, or from standing alone:
// libraries it needs beyond glibc's, glibc versions newer than 2.28, any
// version of libstdc++ or libgcc.
function portabilityFaults(file, loader) {
  const privateHeaders = objdump('-p', file);
  const faults = [];
  const allowed = new Set(['libc.so.6', 'libpthread.so.0', loader]);
  for (const [, name] of privateHeaders.matchAll(/^\s+NEEDED\s+(\S+)$/gm)) {
    if (!allowed.has(name)) faults.push(`needs ${name}`);
  }
  for (const [, name] of privateHeaders.matchAll(/^\s+0x[0-9a-f]+ 0x[0-9a-f]+ \d+ (\S+)$/gm)) {
    const glibc = /^GLIBC_(\d+(?:\.\d+)*)$/.exec(name);
    if (glibc === null || newerThanFloor(glibc[1])) faults.push(`binds to version ${name}`);
  }
  return faults;
}

test('the version check tells a floor version from a newer one', () => {
  const cases = [
    ['2.2.5', false], ['2.17', false], ['2.27', false], ['2.28', false],
    ['2.28.1', true], ['2.29', true], ['2.34', true], ['3.0', true],
  ];
  for (const [version, newer] of cases) assert.equal(newerThanFloor(version), newer, version);
});

test('a build that is not portable is caught', () => {
  // The test build links the system's libstdc++ dynamically and takes the
  // newest glibc versions: the check must name both.
  const faults = portabilityFaults(addonPath, linux['linux-x64'].loader);
  assert.ok(faults.includes('needs libstdc++.so.6'), faults.join('\n'));
  assert.ok(faults.some((fault) => /^binds to version GLIBCXX_/.test(fault)), faults.join('\n'));
  assert.ok(faults.includes('binds to version GLIBC_2.34'), faults.join('\n'));
});

// The DLLs that every Windows x64 has; the compiler's runtime DLLs
// (libstdc++-6, libgcc_s_seh-1, libwinpthread-1) must not be among them.
const windowsImports = ['KERNEL32.dll', 'msvcrt.dll', 'ntdll.dll'];

function mingwObjdump(flag, file) {
  return execFileSync('x86_64-w64-mingw32-objdump', [flag, file], { encoding: 'utf8' });
}

// The DLLs a PE file imports and the names it exports, from `objdump -p`.
function peLinkage(file) {
  const privateHeaders = mingwObjdump('-p', file);
  const imports = [...privateHeaders.matchAll(/^\tDLL Name: (\S+)$/gm)].map(([, name]) => name);
  const table = /^\[Ordinal\/Name Pointer\] Table\n((?:\t\[ *\d+\] \S+\n)*)/m.exec(privateHeaders);
  const exports = table === null ? []
    : [...table[1].matchAll(/\] (\S+)$/gm)].map(([, name]) => name);
  return { privateHeaders, imports, exports };
}

// Leftovers of an unstripped PE file: a COFF symbol table, debug sections.
function unstripped(file) {
  const leftovers = [];
  if (!/^SYMBOL TABLE:\nno symbols$/m.test(mingwObjdump('-t', file))) leftovers.push('symbols');
  if (/\s\.debug_\w+\s/.test(mingwObjdump('-h', file))) leftovers.push('debug sections');
  return leftovers;
}

function linuxChecks(name, file) {
  const expected = linux[name];
  const header = execFileSync('readelf', ['-h', file], { encoding: 'utf8' });
  assert.match(header, new RegExp(`Machine:\\s+${expected.machine}$`, 'm'));

  assert.deepEqual(portabilityFaults(file, expected.loader), []);

  const defined = objdump('-T', file).split('\n')
    .filter((line) => /^[0-9a-f]+ g /.test(line) && !/\*UND\*/.test(line))
    .map((line) => line.trim().split(/\s+/).pop());
  assert.deepEqual(defined, ['napi_register_module_v1']);

  assert.match(objdump('-t', file), /^SYMBOL TABLE:\nno symbols$/m);
  assert.doesNotMatch(objdump('-h', file), /\s\.debug_\w+\s/);
}

function windowsChecks(file) {
  const { privateHeaders, imports, exports } = peLinkage(file);
  assert.match(privateHeaders, /file format pei-x86-64$/m);
  assert.match(privateHeaders, /^\tDLL$/m);
  assert.deepEqual([...imports].sort(), windowsImports);
  assert.deepEqual(exports, ['napi_register_module_v1']);
  assert.deepEqual(unstripped(file), []);
}

// The Windows build before its strip step: the strip check must see it.
const windowsUnstripped = path.join(buildDir('win32-x64'), 'Release', 'sizewalk.node');
test('an unstripped Windows build is caught',
  { skip: !fs.existsSync(windowsUnstripped) && 'win32-x64 not built' }, () => {
    assert.deepEqual(unstripped(windowsUnstripped), ['symbols', 'debug sections']);
    // Stripping drops no import or export.
    const shipped = peLinkage(path.join(root, 'prebuilds', 'win32-x64', 'sizewalk.node'));
    const { imports, exports } = peLinkage(windowsUnstripped);
    assert.deepEqual({ imports, exports }, { imports: shipped.imports, exports: shipped.exports });
  });

for (const name of Object.keys(targets)) {
  const file = path.join(root, 'prebuilds', name, 'sizewalk.node');
  const built = fs.existsSync(file);
  const title = name === 'win32-x64'
    ? 'system DLLs only, one export, stripped'
    : 'glibc 2.28, no dynamic C++ runtime, one export, stripped';
  test(`prebuilds/${name}: ${title}`,
    { skip: !built && `not built (${targets[name].tools.join(', ')} needed)` }, () => {
      if (name === 'win32-x64') windowsChecks(file);
      else linuxChecks(name, file);
    });
}
