'use strict';
// The packed tarball as the users of each package manager get it: added to
// an empty project by npm (install scripts on and off), pnpm, yarn classic
// and Bun, under the oldest and the newest Node that the package supports,
// with the tools pinned in scripts/tools.js (fetched from the registry and
// cached). Each install, and a later install in the same project, must
// succeed without building; then require, import and the command through
// npx must serve the prebuilt binary, and `npm rebuild` must build nothing.
// Two more checks stand behind the package's scripts: a copy of the tarball
// whose prepare and postinstall scripts leave a mark shows that no manager
// runs prepare for a tarball dependency (the script that builds the addon
// in a checkout), while the postinstall beside it does run; and where no
// prebuilt binary serves, the command that the loader's error names builds
// one that the loader then takes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { duUsage, makeTempDir, removeTree, writeTree } = require('../js/helpers');
const { versions, toolEnv } = require('../../scripts/tools.js');

const root = path.resolve(__dirname, '..', '..');
const target = `${process.platform}-${process.arch}`;
const nodes = [versions.nodeOldest, versions.nodeNewest];

const work = makeTempDir('sizewalk-installs-');
test.after(() => removeTree(work));

// The programs' own caches and stores, per run: the tarball is local and
// has no dependencies, so nothing is downloaded into them.
function withCaches(env, caches) {
  return { ...env, BUN_INSTALL_CACHE_DIR: path.join(caches, 'bun'), XDG_CACHE_HOME: path.join(caches, 'xdg') };
}

function managers(caches) {
  return [
    { name: 'npm', add: ['npm', 'install', '--no-audit', '--no-fund'], again: ['npm', 'install', '--no-audit', '--no-fund'] },
    {
      name: 'npm --ignore-scripts',
      add: ['npm', 'install', '--ignore-scripts', '--no-audit', '--no-fund'],
      again: ['npm', 'install', '--ignore-scripts', '--no-audit', '--no-fund'],
    },
    {
      name: 'pnpm',
      add: ['pnpm', 'add', '--store-dir', path.join(caches, 'pnpm-store')],
      again: ['pnpm', 'install', '--store-dir', path.join(caches, 'pnpm-store')],
      // pnpm allows no dependency's build scripts unless told.
      allowScripts: { file: 'pnpm-workspace.yaml', text: 'dangerouslyAllowAllBuilds: true\n' },
    },
    {
      name: 'yarn',
      add: ['yarn', 'add', '--non-interactive', '--cache-folder', path.join(caches, 'yarn')],
      again: ['yarn', 'install', '--non-interactive', '--cache-folder', path.join(caches, 'yarn')],
      source: (tarball) => `file:${tarball}`,
    },
    {
      name: 'bun',
      add: ['bun', 'add'],
      again: ['bun', 'install'],
      // Bun runs the scripts of trusted dependencies only.
      allowScripts: { trustedDependencies: ['sizewalk'] },
    },
  ];
}

function run(argv, { cwd, env, timeout = 240_000 }) {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (data) => { stdout += data; });
    child.stderr.on('data', (data) => { stderr += data; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('error', reject);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
}

async function succeed(argv, options) {
  const result = await run(argv, options);
  assert.equal(result.status, 0, `${argv.join(' ')}\n${result.stdout}\n${result.stderr}`);
  return result;
}

// What a manager says when it held a package's install scripts back, or
// failed for them. npm 11 lists, for a dependency that is not from a
// registry (this tarball), the scripts that its allowScripts would have to
// approve, prepare among them though it runs none for a tarball: only an
// install script named there counts.
const heldBack = /ignored build|ERR_PNPM|blocked \d+ postinstall|untrusted|\((?:pre|post)?install: /i;

function newProject(dir, extra = {}) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'),
    JSON.stringify({ name: 'consumer', private: true, ...extra }));
  return dir;
}

// Which sizewalk.node files a script's process has mapped.
const mappedAddons = `
  const mapped = [...new Set(require('node:fs').readFileSync('/proc/self/maps', 'utf8')
    .split('\\n').map((line) => line.split(/\\s+/)[5])
    .filter((file) => file && file.endsWith('.node')))];`;

// The copy of `tarball` whose prepare and postinstall scripts only leave a
// mark (a file named after the script) in the package's folder.
function markingTarball(tarball) {
  const dir = path.join(work, 'marking');
  fs.mkdirSync(dir);
  spawnSync('tar', ['xzf', tarball, '-C', dir], { stdio: 'inherit' });
  const file = path.join(dir, 'package', 'package.json');
  const manifest = JSON.parse(fs.readFileSync(file, 'utf8'));
  const mark = (name) => `node -e "require('fs').writeFileSync('ran-${name}', '')"`;
  manifest.scripts = { prepare: mark('prepare'), postinstall: mark('postinstall') };
  fs.writeFileSync(file, JSON.stringify(manifest));
  const marked = path.join(work, 'marking.tgz');
  assert.equal(spawnSync('tar', ['czf', marked, '-C', dir, 'package']).status, 0);
  return marked;
}

// The checkout's own build (scripts/prepack.js).
const packed = spawnSync('npm', ['pack', '--json', '--pack-destination', work,
  '--loglevel=error'], { cwd: root, encoding: 'utf8', env: { ...process.env, SIZEWALK_PACK_CHECKOUT: '1' } });
assert.equal(packed.status, 0, packed.stderr);
const tarball = path.join(work, JSON.parse(packed.stdout)[0].filename);

const tree = path.join(work, 'tree');
fs.mkdirSync(tree);
writeTree(tree, { a: 1000, sub: { b: 24 } });

for (const node of nodes) {
  test(`Node ${node}: each manager installs the tarball, building nothing`, { concurrency: true }, async (t) => {
    const caches = path.join(work, `caches-${node}`);
    const env = withCaches(toolEnv(path.join(work, `tools-${node}`), node), caches);
    await Promise.all(managers(caches).map((manager) => t.test(manager.name, async () => {
      const project = newProject(path.join(work, `${node}`, manager.name.replace(/\W+/g, '-')));
      const source = manager.source ? manager.source(tarball) : tarball;
      const options = { cwd: project, env };
      for (const argv of [[...manager.add, source], manager.again]) {
        const { stdout, stderr } = await succeed(argv, options);
        assert.doesNotMatch(stdout + stderr, heldBack);
      }
      const installed = fs.realpathSync(path.join(project, 'node_modules', 'sizewalk'));
      const prebuilt = path.join(installed, 'prebuilds', target, 'sizewalk.node');
      assert.equal(fs.existsSync(path.join(installed, 'build')), false);

      const required = await succeed(['node', '-e', `
        const sizewalk = require('sizewalk');${mappedAddons}
        sizewalk.folderSize(${JSON.stringify(tree)}).then(async ({ bytes, files }) => {
          console.log(JSON.stringify({ mapped, bytes: String(bytes), files, version: process.version,
            walked: String(await sizewalk.getFolderSize(${JSON.stringify(tree)})) }));
        });`], options);
      assert.deepEqual(JSON.parse(required.stdout),
        { mapped: [prebuilt], bytes: '1024', files: 2, version: `v${node}`, walked: '1024' });

      const module = path.join(project, 'check.mjs');
      fs.writeFileSync(module, `
        import sizewalk, { getFolderSize } from 'sizewalk';
        console.log(JSON.stringify({ same: sizewalk.getFolderSize === getFolderSize,
          bytes: String(await getFolderSize(${JSON.stringify(tree)})) }));`);
      const imported = await succeed(['node', module], options);
      assert.deepEqual(JSON.parse(imported.stdout), { same: true, bytes: '1024' });

      const command = await succeed(['npx', '--no-install', 'sizewalk', '-b', tree], options);
      // As du -b counts: the directories' own lengths too.
      assert.equal(command.stdout, `${duUsage(tree, ['.'])[0]}\t${tree}\n`);

      // npm rebuild runs a dependency's install scripts again (and, for one
      // reached through a link, its prepare): there are none that build.
      const rebuilt = await succeed(['npm', 'rebuild', '--foreground-scripts'], options);
      assert.doesNotMatch(rebuilt.stdout + rebuilt.stderr, /cmake|ninja|g\+\+/i);
      assert.equal(fs.existsSync(path.join(installed, 'build')), false);
    })));
  });
}

test('no manager runs the prepare script of a tarball dependency; each runs its postinstall', { concurrency: true }, async (t) => {
  const caches = path.join(work, 'caches-marking');
  const env = withCaches(toolEnv(path.join(work, 'tools-marking'), versions.nodeNewest), caches);
  const marked = markingTarball(tarball);
  await Promise.all(managers(caches)
    .filter((manager) => manager.name !== 'npm --ignore-scripts')
    .map((manager) => t.test(manager.name, async () => {
      const { allowScripts = {} } = manager;
      const project = newProject(path.join(work, 'marking-projects', manager.name),
        allowScripts.trustedDependencies ? { trustedDependencies: allowScripts.trustedDependencies } : {});
      if (allowScripts.file) fs.writeFileSync(path.join(project, allowScripts.file), allowScripts.text);
      await succeed([...manager.add, manager.source ? manager.source(marked) : marked], { cwd: project, env });
      const installed = fs.realpathSync(path.join(project, 'node_modules', 'sizewalk'));
      const marks = fs.readdirSync(installed).filter((name) => name.startsWith('ran-'));
      assert.deepEqual(marks, ['ran-postinstall']);
    })));
});

test('where no prebuilt binary serves, the command in the error builds one that loads', { concurrency: true }, async (t) => {
  await Promise.all(nodes.map((node) => t.test(`Node ${node}`, async () => {
    const env = toolEnv(path.join(work, `tools-build-${node}`), node);
    const project = newProject(path.join(work, `build-${node}`));
    const options = { cwd: project, env };
    await succeed(['npm', 'install', '--no-audit', '--no-fund', tarball], options);
    const installed = path.join(project, 'node_modules', 'sizewalk');
    fs.rmSync(path.join(installed, 'prebuilds', target), { recursive: true });
    const load = `
      try {
        const { getFolderSize } = require('sizewalk');${mappedAddons}
        getFolderSize(${JSON.stringify(tree)}).then((bytes) =>
          console.log(JSON.stringify({ mapped, bytes: String(bytes) })));
      } catch (error) {
        console.log(JSON.stringify({ code: error.code, message: error.message }));
      }`;
    const failed = JSON.parse((await succeed(['node', '-e', load], options)).stdout);
    assert.equal(failed.code, 'ERR_SIZEWALK_NO_BINARY');
    const [, command] = /Build one from source: `([^`]+)`/.exec(failed.message) ?? [];
    assert.ok(command, failed.message);
    // Run as a user pastes it, from another folder.
    await succeed(['sh', '-c', command], { cwd: work, env, timeout: 600_000 });
    const built = JSON.parse((await succeed(['node', '-e', load], options)).stdout);
    assert.deepEqual(built,
      { mapped: [path.join(installed, 'build', 'Release', 'sizewalk.node')], bytes: '1024' });
  })));
});
