'use strict';
// The package as a user gets it: `npm pack`, whose package.json asks
// nothing of an install (no install script, no prepare, no dependency),
// installed into an empty project, so that only the prebuilt binary can
// serve. There require, import, tsc on the consumer files in consumer/ and
// the command all have to work; npm 11 installs it from the file and from a
// folder without a word of warning; and packing refuses to make a tarball
// without the prebuilt binaries. (installs.test.js adds the other package
// managers and Node versions.)
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { duUsage, makeTempDir, removeTree, writeTree } = require('../js/helpers');
const { sizeFormatter } = require('../../lib/cli/render');
const { versions, toolEnv } = require('../../scripts/tools.js');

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
  // The checkout's own build (scripts/prepack.js): the binaries that npm
  // test's prebuild made here.
  const packed = JSON.parse(succeed('npm', ['pack', '--json', '--pack-destination', work, ...npmQuiet],
    { cwd: root, env: { ...process.env, SIZEWALK_PACK_CHECKOUT: '1' } }));
  const files = packed[0].files.map((file) => file.path);
  for (const needed of ['index.js', 'index.d.ts', 'load.d.ts', 'bin/sizewalk.js', 'lib/cli/run.js', 'lib/load.js',
    `prebuilds/${target}/sizewalk.node`, 'CMakeLists.txt', 'src/prebuilt/glibc_floor.cc', 'LICENSE',
    'CHANGELOG.md', 'README.md']) {
    assert.ok(files.includes(needed), `${needed} is not in the tarball`);
  }
  for (const file of files) assert.doesNotMatch(file, /^(test|build[^/]*|bench|node_modules|scripts)\//);

  await t.test('its package.json has no install script, no prepare and no dependency', () => {
    const manifest = JSON.parse(succeed('tar', ['xzf', path.join(work, packed[0].filename), '-O',
      'package/package.json']));
    assert.equal(manifest.license, 'MIT');
    const scripts = Object.keys(manifest.scripts ?? {});
    // npm runs prepare for a git dependency or a linked folder, and npm 11
    // asks for its approval (below): none either.
    assert.deepEqual(scripts.filter((name) => /^(pre|post)?(install|prepare)$/.test(name)), []);
    for (const field of ['dependencies', 'optionalDependencies', 'peerDependencies', 'bundleDependencies',
      'bundledDependencies']) {
      assert.equal(manifest[field], undefined, field);
    }
    // Nothing for npm to synthesize a build from either.
    assert.equal(files.includes('binding.gyp'), false);
  });

  await t.test('LICENSE is MIT\'s, CHANGELOG.md says what 0.x promises', () => {
    const tarball = path.join(work, packed[0].filename);
    const license = succeed('tar', ['xzf', tarball, '-O', 'package/LICENSE']);
    assert.match(license, /^MIT License\n\nCopyright \(c\) [\d-]+ the sizewalk authors\n/);
    assert.match(license, /THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND/);
    const changelog = succeed('tar', ['xzf', tarball, '-O', 'package/CHANGELOG.md']);
    const manifest = JSON.parse(succeed('tar', ['xzf', tarball, '-O', 'package/package.json']));
    assert.match(changelog, new RegExp(`^## ${manifest.version.replace(/\./g, '\\.')}\\b`, 'm'));
    assert.match(changelog, /0\.x/);
  });

  await t.test('npm 11 installs it from the file and from a folder without a warning', async (t2) => {
    const tools = path.join(work, 'tools');
    // The user's own npm settings would bring warnings of their own, as
    // would those that an npm running this test passes on in npm_config_*
    // variables, and a newer npm in the registry a notice.
    const userconfig = path.join(work, 'npmrc');
    fs.writeFileSync(userconfig, '');
    const env = toolEnv(tools, versions.nodeNewest);
    for (const name of Object.keys(env)) {
      if (/^npm_config_/i.test(name) && !/^npm_config_(prefix|cache)$/.test(name)) delete env[name];
    }
    Object.assign(env, { npm_config_userconfig: userconfig, npm_config_update_notifier: 'false' });
    assert.match(succeed('npm', ['--version'], { env }), /^11\./);
    const unpacked = path.join(work, 'unpacked');
    fs.mkdirSync(unpacked);
    succeed('tar', ['xzf', path.join(work, packed[0].filename), '-C', unpacked]);
    const sources = { file: path.join(work, packed[0].filename), folder: path.join(unpacked, 'package') };
    for (const [name, source] of Object.entries(sources)) {
      await t2.test(name, () => {
        const project = path.join(work, `npm11-${name}`);
        fs.mkdirSync(project);
        fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'consumer', private: true }));
        const result = run('npm', ['install', '--no-audit', '--no-fund', source], { cwd: project, env });
        assert.equal(result.status, 0, result.stderr);
        assert.doesNotMatch(result.stdout + result.stderr, /warn/i);
        const loaded = succeed('node', ['-e', `require('sizewalk').getFolderSize('.').then((n) => console.log(typeof n))`],
          { cwd: project, env });
        assert.equal(loaded, 'bigint\n');
      });
    }
  });

  await t.test('a build from the packed sources takes warnings as warnings; the checkout\'s as errors', () => {
    const unpacked = path.join(work, 'sources');
    fs.mkdirSync(unpacked);
    succeed('tar', ['xzf', path.join(work, packed[0].filename), '-C', unpacked]);
    const werror = (source, name) => {
      const dir = path.join(work, `configure-${name}`);
      succeed('cmake', ['-S', source, '-B', dir,
        `-DSIZEWALK_NODE_API_INCLUDE=${require('node-api-headers').include_dir}`]);
      return /^SIZEWALK_WERROR:BOOL=(\w+)$/m.exec(fs.readFileSync(path.join(dir, 'CMakeCache.txt'), 'utf8'))?.[1];
    };
    assert.equal(werror(path.join(unpacked, 'package'), 'packed'), 'OFF');
    assert.equal(werror(root, 'checkout'), 'ON');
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
    // As du counts: sub, named before its holder, is left out of the
    // holder's line.
    const [sub] = duUsage(tree, ['sub']);
    assert.equal(result.stdout, `${sub}\t${path.join(tree, 'sub')}\n${duUsage(tree, ['.'])[0] - sub}\t${tree}\n`);
    assert.equal(result.stderr, `sizewalk: cannot access '${path.join(tree, 'none')}': No such file or directory\n`);
    assert.equal(succeed(bin, [tree]), `${sizeFormatter('iec')(duUsage(tree, ['.'], { allocated: true })[0])}\t${tree}\n`);
  });
});

test('npm pack refuses to pack without the three prebuilt binaries, naming those missing', async (t) => {
  const work = makeTempDir('sizewalk-prepack-');
  t.after(() => removeTree(work));
  // A copy of what packing reads: the manifest and the prepack script.
  fs.copyFileSync(path.join(root, 'package.json'), path.join(work, 'package.json'));
  fs.cpSync(path.join(root, 'scripts'), path.join(work, 'scripts'), { recursive: true });
  for (const file of ['index.js', 'index.d.ts', 'load.d.ts', 'LICENSE', 'CHANGELOG.md']) {
    fs.copyFileSync(path.join(root, file), path.join(work, file));
  }
  const own = path.join('prebuilds', target, 'sizewalk.node');
  const all = ['linux-x64', 'linux-arm64', 'win32-x64'].map((name) => path.join('prebuilds', name, 'sizewalk.node'));
  const cases = [
    { name: 'none', present: [], checkout: false, packs: false },
    { name: 'one missing', present: all.slice(0, 2), checkout: false, packs: false },
    { name: 'all three', present: all, checkout: false, packs: true },
    { name: 'one missing, for a checkout\'s tests', present: all.slice(0, 2), checkout: true, packs: true },
    { name: 'the own platform\'s missing, for a checkout\'s tests', present: all.filter((f) => f !== own),
      checkout: true, packs: false },
  ];
  for (const { name, present, checkout, packs } of cases) {
    await t.test(name, () => {
      fs.rmSync(path.join(work, 'prebuilds'), { recursive: true, force: true });
      for (const file of present) {
        fs.mkdirSync(path.dirname(path.join(work, file)), { recursive: true });
        fs.writeFileSync(path.join(work, file), 'binary');
      }
      const env = { ...process.env, SIZEWALK_PACK_CHECKOUT: checkout ? '1' : undefined };
      const result = run('npm', ['pack', '--dry-run', '--json', ...npmQuiet], { cwd: work, env });
      const missing = all.filter((file) => !present.includes(file));
      if (packs) {
        assert.equal(result.status, 0, result.stderr);
        const listed = JSON.parse(result.stdout)[0].files.map((file) => file.path);
        for (const file of present) assert.ok(listed.includes(file), file);
        if (checkout) assert.match(result.stderr, /packing this checkout's build for its tests, without .*not for publishing/);
        return;
      }
      assert.notEqual(result.status, 0);
      assert.ok(result.stderr.includes('sizewalk: npm pack needs the prebuilt binaries of linux-x64, linux-arm64, ' +
        `win32-x64; missing: ${missing.join(', ')}. Build them with \`npm run prebuild -- --target ` +
        'linux-x64,linux-arm64,win32-x64`'), result.stderr);
    });
  }
});
