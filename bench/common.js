'use strict';
// Shared by the benchmark runners: building the benchmark programs and
// making sure the fixtures they read exist.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { benchDir } = require('./generate');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build-bench');

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 1 << 30, ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed (${result.status}): ${result.stderr}`);
  }
  return result;
}

// Builds sizewalk_bench and floor_walker into build-bench/.
function build() {
  run('cmake', ['-S', root, '-B', buildDir, '-DSIZEWALK_BUILD_BENCH=ON', '-DCMAKE_BUILD_TYPE=Release']);
  run('cmake', ['--build', buildDir, '-j', String(os.availableParallelism())]);
}

// Generates the named fixtures that are missing; returns the manifest.
function ensureFixtures(names) {
  const manifestPath = path.join(benchDir, 'manifest.json');
  const read = () => (fs.existsSync(manifestPath) ? JSON.parse(fs.readFileSync(manifestPath, 'utf8')) : {});
  const manifest = read();
  const missing = names.filter((n) => !manifest[n] || !fs.existsSync(path.join(benchDir, n)));
  if (missing.length) {
    run(process.execPath, [path.join(__dirname, 'generate.js'), benchDir, ...missing], { stdio: 'inherit' });
  }
  return read();
}

module.exports = { benchDir, buildDir, run, build, ensureFixtures };
