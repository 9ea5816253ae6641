'use strict';
// The packed tarball as the README's lines for Yarn 4 and Deno say to use
// it: added by Yarn 4 with Plug'n'Play (require, import with
// pnpEnableEsmLoader, the command through `yarn sizewalk`) and with
// `nodeLinker: node-modules`, under the oldest and the newest Node that the
// package supports; and imported by Deno in each way the README names, with
// only the flags it names, and the command run with them. The tools are
// the ones pinned in scripts/tools.js, fetched from the registry and cached.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { duUsage, makeTempDir, removeTree, writeTree } = require('../js/helpers');
const { cache, versions, tools, toolEnv } = require('../../scripts/tools.js');

const root = path.resolve(__dirname, '..', '..');
const target = `${process.platform}-${process.arch}`;

const work = makeTempDir('sizewalk-yarn4-deno-');
test.after(() => removeTree(work));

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

// Which sizewalk.node files the process `pid` has mapped.
function mappedAddons(pid) {
  return [...new Set(fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')
    .map((line) => line.split(/\s+/)[5]).filter((file) => file && file.endsWith('.node')))];
}

// Runs `argv`, whose first line out is JSON and which then waits for a line
// in: the JSON, with what the process had mapped when it wrote it. Deno
// lets a program read its own /proc/self/maps only with --allow-all, more
// than the README's flags, so this process reads it.
function runHeld(argv, { cwd, env, timeout = 120_000 }) {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), { cwd, env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let report = null;
    child.stderr.on('data', (data) => { stderr += data; });
    child.stdout.on('data', (data) => {
      stdout += data;
      if (report !== null || !stdout.includes('\n')) return;
      report = JSON.parse(stdout.slice(0, stdout.indexOf('\n')));
      report.mapped = mappedAddons(child.pid);
      child.stdin.end('\n');
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('error', reject);
    child.on('close', (status) => {
      clearTimeout(timer);
      if (status !== 0 || report === null) reject(new Error(`${argv.join(' ')}: ${status}\n${stdout}\n${stderr}`));
      else resolve(report);
    });
  });
}

async function succeed(argv, options) {
  const result = await run(argv, options);
  assert.equal(result.status, 0, `${argv.join(' ')}\n${result.stdout}\n${result.stderr}`);
  return result;
}

// The checkout's own build (scripts/prepack.js).
const packed = spawnSync('npm', ['pack', '--json', '--pack-destination', work, '--loglevel=error'],
  { cwd: root, encoding: 'utf8', env: { ...process.env, SIZEWALK_PACK_CHECKOUT: '1' } });
assert.equal(packed.status, 0, packed.stderr);
const tarball = path.join(work, JSON.parse(packed.stdout)[0].filename);

const tree = path.join(work, 'tree');
fs.mkdirSync(tree);
writeTree(tree, { a: 1000, sub: { b: 24 } });

// Which sizewalk.node files the process mapped, and both calls' totals.
const report = `
  const mapped = [...new Set(fs.readFileSync('/proc/self/maps', 'utf8').split('\\n')
    .map((line) => line.split(/\\s+/)[5]).filter((file) => file && file.endsWith('.node')))];
  const [total, { bytes }] = await Promise.all([getFolderSize(${JSON.stringify(tree)}),
    folderSize(${JSON.stringify(tree)})]);
  console.log(JSON.stringify({ mapped, total: String(total), bytes: String(bytes) }));`;
const requiring = `(async () => {
  const fs = require('node:fs');
  const { getFolderSize, folderSize } = require('sizewalk');${report}
})();`;
const importing = (specifier) => `import fs from 'node:fs';
  import { getFolderSize, folderSize } from ${JSON.stringify(specifier)};${report}`;
// For Deno: the totals, then a wait for a line in (runHeld).
const importingHeld = (specifier) => `
  import { getFolderSize, folderSize } from ${JSON.stringify(specifier)};
  const [total, { bytes }] = await Promise.all([getFolderSize(${JSON.stringify(tree)}),
    folderSize(${JSON.stringify(tree)})]);
  console.log(JSON.stringify({ total: String(total), bytes: String(bytes) }));
  process.stdin.once('data', () => process.exit(0));`;

const linkers = {
  pnp: {
    rc: 'nodeLinker: pnp\npnpEnableEsmLoader: true\n',
    // Plug'n'Play keeps the package in a zip unless unplugged, which Yarn
    // does by itself for one with native files.
    installed: (project) => {
      const unplugged = path.join(project, '.yarn', 'unplugged');
      const [folder] = fs.readdirSync(unplugged).filter((name) => name.startsWith('sizewalk-'));
      assert.ok(folder, fs.readdirSync(unplugged).join(', '));
      return path.join(unplugged, folder, 'node_modules', 'sizewalk');
    },
    node: (yarn) => ['node', yarn, 'node'],
  },
  'node-modules': {
    rc: 'nodeLinker: node-modules\n',
    installed: (project) => fs.realpathSync(path.join(project, 'node_modules', 'sizewalk')),
    node: () => ['node'],
  },
};

const nodes = [versions.nodeOldest, versions.nodeNewest];

for (const node of nodes) {
  test(`Node ${node}: Yarn ${versions.yarnBerry} installs the tarball, building nothing`, { concurrency: true }, async (t) => {
    const env = {
      ...toolEnv(path.join(work, `tools-${node}`), node),
      // CI=true would make Yarn refuse to write the lockfile.
      YARN_ENABLE_IMMUTABLE_INSTALLS: 'false',
      YARN_ENABLE_GLOBAL_CACHE: 'false',
      YARN_ENABLE_TELEMETRY: '0',
      YARN_ENABLE_PROGRESS_BARS: 'false',
      YARN_GLOBAL_FOLDER: path.join(work, `yarn-global-${node}`),
    };
    const yarn = tools.yarnBerry();
    await Promise.all(Object.entries(linkers).map(([name, linker]) => t.test(name, async () => {
      const project = path.join(work, `yarn4-${node}-${name}`);
      fs.mkdirSync(project);
      fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'consumer', private: true }));
      fs.writeFileSync(path.join(project, 'yarn.lock'), '');
      fs.writeFileSync(path.join(project, '.yarnrc.yml'),
        `${linker.rc}cacheFolder: ${JSON.stringify(path.join(project, 'yarn-cache'))}\n`);
      const options = { cwd: project, env };
      for (const argv of [['add', `sizewalk@file:${tarball}`], ['install']]) {
        const { stdout, stderr } = await succeed(['node', yarn, ...argv], options);
        // YN0007: a package must be built; YN0009: its build failed.
        assert.doesNotMatch(stdout + stderr, /YN0007|YN0009|must be built/);
      }
      const installed = linker.installed(project);
      const prebuilt = path.join(installed, 'prebuilds', target, 'sizewalk.node');
      assert.equal(fs.existsSync(path.join(installed, 'build')), false);
      const loaded = { mapped: [prebuilt], total: '1024', bytes: '1024' };

      const required = await succeed([...linker.node(yarn), '-e', requiring], options);
      assert.deepEqual(JSON.parse(required.stdout), loaded);
      fs.writeFileSync(path.join(project, 'check.mjs'), importing('sizewalk'));
      const imported = await succeed([...linker.node(yarn), 'check.mjs'], options);
      assert.deepEqual(JSON.parse(imported.stdout), loaded);
      const command = await succeed(['node', yarn, 'sizewalk', '-b', tree], options);
      // As du -b counts: the directories' own lengths too.
      assert.equal(command.stdout, `${duUsage(tree, ['.'])[0]}\t${tree}\n`);
    })));
  });
}

test(`Deno ${versions.deno}: each import the README names, and the command, with its flags`, async (t) => {
  const env = {
    ...toolEnv(path.join(work, 'tools-deno'), versions.nodeNewest),
    DENO_DIR: path.join(cache, 'deno-dir'),
    DENO_NO_UPDATE_CHECK: '1',
    NO_COLOR: '1',
  };
  const deno = tools.deno();
  const project = path.join(work, 'deno-project');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'consumer', private: true }));
  await succeed(['npm', 'install', '--no-audit', '--no-fund', '--loglevel=error', tarball], { cwd: project, env });
  const installed = path.join(project, 'node_modules', 'sizewalk');
  const loaded = { mapped: [path.join(installed, 'prebuilds', target, 'sizewalk.node')], total: '1024', bytes: '1024' };
  const flags = ['--allow-ffi', '--allow-read'];

  // npm:sizewalk too resolves to the project's own copy.
  const imports = [
    { name: 'npm:sizewalk', specifier: 'npm:sizewalk', cwd: project },
    { name: 'the bare name', specifier: 'sizewalk', cwd: project },
    { name: 'a path to index.js', specifier: './node_modules/sizewalk/index.js', cwd: project },
    { name: 'a path to index.js from outside the project', specifier: path.join(installed, 'index.js'),
      cwd: work, extra: ['--unstable-detect-cjs'] },
  ];
  for (const { name, specifier, cwd, extra = [] } of imports) {
    await t.test(name, async () => {
      const main = path.join(cwd, `main-${name.replace(/\W+/g, '-')}.mjs`);
      fs.writeFileSync(main, importingHeld(specifier));
      assert.deepEqual(await runHeld([deno, 'run', ...flags, ...extra, main], { cwd, env }), loaded);
    });
  }

  await t.test('the command, with --allow-env', async () => {
    const result = await succeed([deno, 'run', ...flags, '--allow-env', 'npm:sizewalk', '-b', tree],
      { cwd: project, env });
    assert.equal(result.stdout, `${duUsage(tree, ['.'])[0]}\t${tree}\n`);
  });
});
