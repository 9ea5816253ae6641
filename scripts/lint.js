'use strict';
// The house's habits, checked: every C and C++ file of src/, test/ and
// bench/ as .clang-format lays it out (clang-format 14, Debian 12's, so the
// verdict is the same on every machine: another version formats some
// constructs differently), and every JavaScript file through ESLint
// (eslint.config.js). Exits 1, naming each file, when either finds a fault.
// Usage: node scripts/lint.js [--fix]   (--fix rewrites the files instead)
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const fix = process.argv.includes('--fix');
const clangFormatMajor = 14;

// The C and C++ sources below `dir`, but generated fixtures.
function sources(dir) {
  const found = [];
  for (const entry of fs.readdirSync(path.join(root, dir), { withFileTypes: true })) {
    const relative = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (relative !== path.join('bench', 'fixtures')) found.push(...sources(relative));
    } else if (/\.(c|cc|h)$/.test(entry.name)) {
      found.push(relative);
    }
  }
  return found;
}

// clang-format of the pinned major version: clang-format-14, or a
// clang-format that says it is 14; null when there is none.
function clangFormat() {
  for (const name of [`clang-format-${clangFormatMajor}`, 'clang-format']) {
    const probe = spawnSync(name, ['--version'], { encoding: 'utf8' });
    if (probe.status === 0 && new RegExp(`version ${clangFormatMajor}\\.`).test(probe.stdout)) return name;
  }
  return null;
}

let failed = false;
const formatter = clangFormat();
if (formatter === null) {
  console.error(`lint: clang-format ${clangFormatMajor} is missing (Debian: apt-get install ` +
    `clang-format-${clangFormatMajor}), so the layout of the C++ files cannot be checked`);
  failed = true;
} else {
  const files = ['src', 'test', 'bench'].flatMap(sources).sort();
  const args = fix ? ['-i', ...files] : ['--dry-run', '-Werror', ...files];
  const result = spawnSync(formatter, args, { cwd: root, encoding: 'utf8', maxBuffer: 1 << 26 });
  if (result.status !== 0) {
    const drifted = [...new Set([...result.stderr.matchAll(/^(\S+?):\d+:\d+: error/gm)].map((m) => m[1]))];
    console.error(`lint: ${drifted.length} file(s) drift from .clang-format (node scripts/lint.js --fix ` +
      `lays them out):\n${drifted.map((f) => `  ${f}`).join('\n')}`);
    if (drifted.length === 0) console.error(result.stderr);
    failed = true;
  }
}

const eslint = path.join(path.dirname(require.resolve('eslint/package.json')), 'bin', 'eslint.js');
const linted = spawnSync(process.execPath, [eslint, ...(fix ? ['--fix'] : []), '.'], { cwd: root, stdio: 'inherit' });
if (linted.status !== 0) {
  console.error('lint: ESLint found the problems above');
  failed = true;
}
if (failed) process.exit(1);
console.log('lint: the C++ files follow .clang-format and ESLint finds nothing');
