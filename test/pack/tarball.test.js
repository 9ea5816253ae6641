'use strict';
// The package as a user gets it: `npm pack`, whose package.json asks
// nothing of an install (no install script, no dependency), installed into
// an empty project, so that only the prebuilt binary can serve. There
// require, import, tsc on the consumer files in consumer/ and the command
// all have to work. (installs.test.js adds the other package managers and
// Node versions.)
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { makeTempDir, removeTree, writeTree } = require('../js/helpers');

const root = path.resolve(__dirname, '..', '..');
const target = `${process.platform}-${process.arch}`;
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');

function run(command, args, options) {
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 180_000, ...options });
  if (result.error) throw result.error;
  return result;
}

function succeed(command, args, options) {
  const result = run(command, args, options);
  assert.equal(result.status, 0, `${command} ${args.join(' ')}\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

const npmQuiet = ['--no-audit', '--no-fund', '--prefer-offline', '--loglevel=error'];

// Which sizewalk.node files a script's process has mapped, and its output.
const mappedAddons = `
  const mapped = [...new Set(require('node:fs').readFileSync('/proc/self/maps', 'utf8')
    .split('\\n').map((line) => line.split(/\\s+/)[5])
    .filter((file) => file && file.endsWith('.node')))];`;

test('the packed tarball installs without scripts and serves require, import, tsc and the CLI', async (t) => {
  const work = makeTempDir('sizewalk-pack-');
  t.after(() => removeTree(work));
  // Scripts off: the prepare script would build build/Release, which the
  // tarball does not carry.
  const packed = JSON.parse(succeed('npm', ['pack', '--json', '--ignore-scripts', '--pack-destination', work,
    ...npmQuiet], { cwd: root }));
  const files = packed[0].files.map((file) => file.path);
  for (const needed of ['index.js', 'index.d.ts', 'bin/sizewalk.js', 'lib/cli/run.js',
    'scripts/prepare.js', `prebuilds/${target}/sizewalk.node`, 'CMakeLists.txt',
    'src/prebuilt/glibc_floor.cc']) {
    assert.ok(files.includes(needed), `${needed} is not in the tarball`);
  }
  for (const file of files) assert.doesNotMatch(file, /^(test|build[^/]*|bench|node_modules)\//);

  await t.test('its package.json has no install script and no dependency', () => {
    const manifest = JSON.parse(succeed('tar', ['xzf', path.join(work, packed[0].filename), '-O',
      'package/package.json']));
    const scripts = Object.keys(manifest.scripts ?? {});
    assert.deepEqual(scripts.filter((name) => /^(pre|post)?install$/.test(name)), []);
    // prepare runs in a checkout only (installs.test.js shows that no
    // manager runs it for a tarball dependency).
    assert.ok(scripts.includes('prepare'), scripts.join(', '));
    for (const field of ['dependencies', 'optionalDependencies', 'peerDependencies', 'bundleDependencies',
      'bundledDependencies']) {
      assert.equal(manifest[field], undefined, field);
    }
    // Nothing for npm to synthesize a build from either.
    assert.equal(files.includes('binding.gyp'), false);
  });

  const project = path.join(work, 'project');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'consumer', private: true }));
  succeed('npm', ['install', '--ignore-scripts', ...npmQuiet, path.join(work, packed[0].filename)], { cwd: project });
  const installed = path.join(project, 'node_modules', 'sizewalk');
  const prebuilt = path.join(installed, 'prebuilds', target, 'sizewalk.node');
  assert.equal(fs.existsSync(path.join(installed, 'build')), false);

  const tree = path.join(work, 'tree');
  fs.mkdirSync(tree);
  writeTree(tree, { a: 1000, sub: { b: 24 } });

  await t.test('require', () => {
    const script = `
      const sizewalk = require('sizewalk');${mappedAddons}
      sizewalk.getFolderSize(${JSON.stringify(tree)}).then(async (bytes) => {
        const error = await sizewalk.getFolderSize(${JSON.stringify(path.join(tree, 'a'))}).catch((e) => e);
        console.log(JSON.stringify({ mapped, bytes: String(bytes), code: error.code,
          guard: [sizewalk.isSizewalkError(error), sizewalk.isSizewalkError(new Error('x')),
            sizewalk.isSizewalkError({ code: 'GenericFailure' })] }));
      });`;
    const out = JSON.parse(succeed(process.execPath, ['-e', script], { cwd: project }));
    assert.deepEqual(out, { mapped: [prebuilt], bytes: '1024', code: 'GenericFailure', guard: [true, false, false] });
  });

  await t.test('import: named, default and require give the one function', () => {
    const file = path.join(project, 'check.mjs');
    fs.writeFileSync(file, `
      import sizewalk, { getFolderSize } from 'sizewalk';
      import { createRequire } from 'node:module';
      const require = createRequire(import.meta.url);
      ${mappedAddons}
      console.log(JSON.stringify({
        mapped,
        same: [sizewalk.getFolderSize === getFolderSize, require('sizewalk').getFolderSize === getFolderSize],
        bytes: String(await getFolderSize(${JSON.stringify(tree)})),
      }));`);
    const out = JSON.parse(succeed(process.execPath, [file], { cwd: project }));
    assert.deepEqual(out, { mapped: [prebuilt], same: [true, true], bytes: '1024' });
  });

  await t.test('tsc --noEmit on a CommonJS and an ES-module consumer', () => {
    const consumer = path.join(project, 'consumer');
    fs.cpSync(path.join(__dirname, 'consumer'), consumer, { recursive: true });
    succeed(process.execPath, [tsc, '-p', consumer]);
    // The same files with the package's types taken away must fail: the
    // check above saw them.
    fs.rmSync(path.join(installed, 'index.d.ts'));
    const without = run(process.execPath, [tsc, '-p', consumer]);
    assert.notEqual(without.status, 0);
    assert.match(without.stdout, /TS7016|Could not find a declaration file/);
  });

  await t.test('the command', () => {
    const bin = path.join(project, 'node_modules', '.bin', 'sizewalk');
    const result = run(bin, ['-b', path.join(tree, 'sub'), tree, path.join(tree, 'none')], { cwd: project });
    assert.equal(result.status, 1, result.stderr);
    assert.equal(result.stdout, `24\t${path.join(tree, 'sub')}\n1024\t${tree}\n`);
    assert.equal(result.stderr, `sizewalk: Path does not exist: ${path.join(tree, 'none')}\n`);
    assert.equal(succeed(bin, [tree]), `1.0 KiB\t${tree}\n`);
  });
});
