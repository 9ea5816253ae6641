'use strict';
// An app that uses the installed tarball, bundled by esbuild and by webpack
// with the README's settings (the versions pinned in scripts/tools.js,
// fetched from the registry and cached), then run from a folder that holds
// the bundle and what the README says to put beside it, and no
// node_modules nor the package's sources: the bundle must load the addon
// and print the right totals. Each bundler is tried with the three ways the
// README gives to find the binary: prebuilds/ copied beside the bundle,
// SIZEWALK_BINARY, and sizewalk/load's loadSizewalk({ binary }).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { makeTempDir, removeTree, writeTree } = require('../js/helpers');
const { tools } = require('../../scripts/tools.js');

const root = path.resolve(__dirname, '..', '..');
const target = `${process.platform}-${process.arch}`;

function succeed(command, args, options) {
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 180_000, ...options });
  if (result.error) throw result.error;
  assert.equal(result.status, 0, `${command} ${args.join(' ')}\n${result.stdout}\n${result.stderr}`);
  return result;
}

const work = makeTempDir('sizewalk-bundlers-');
test.after(() => removeTree(work));

// The checkout's own build, packed as its tests pack it (scripts/prepack.js).
const packed = JSON.parse(succeed('npm', ['pack', '--json', '--pack-destination', work, '--loglevel=error'],
  { cwd: root, env: { ...process.env, SIZEWALK_PACK_CHECKOUT: '1' } }).stdout);
const project = path.join(work, 'project');
fs.mkdirSync(project);
fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'app', private: true }));
succeed('npm', ['install', '--no-audit', '--no-fund', '--prefer-offline', '--loglevel=error',
  path.join(work, packed[0].filename)], { cwd: project });
const installed = path.join(project, 'node_modules', 'sizewalk');

const tree = path.join(work, 'tree');
fs.mkdirSync(tree);
writeTree(tree, { a: 1000, sub: { b: 24, deeper: { c: 2 } }, empty: {} });

// Both calls, and which sizewalk.node the process mapped.
const report = `
  const dir = process.argv[2];
  Promise.all([getFolderSize(dir), folderSize(dir, { depth: 1 })]).then(([total, { bytes, files, children }]) => {
    const mapped = [...new Set(require('node:fs').readFileSync('/proc/self/maps', 'utf8').split('\\n')
      .map((line) => line.split(/\\s+/)[5]).filter((file) => file && file.endsWith('.node')))];
    console.log(JSON.stringify({ mapped, total: String(total), bytes: String(bytes), files,
      children: children.map((child) => [child.name, String(child.bytes)]) }));
  });`;
const apps = {
  // require('sizewalk'): the binary from beside the bundle, or SIZEWALK_BINARY.
  'app.js': `const { getFolderSize, folderSize } = require('sizewalk');${report}`,
  // The binary named in the code, beside the bundle.
  'app-load.js': `const { loadSizewalk } = require('sizewalk/load');
    const { getFolderSize, folderSize } = loadSizewalk({ binary: require('node:path').join(__dirname, 'sizewalk.node') });
    ${report}`,
};
for (const [name, source] of Object.entries(apps)) fs.writeFileSync(path.join(project, name), source);

// The README's webpack.config.js, for one entry.
function webpackConfig(entry, out) {
  return `module.exports = {
    target: 'node',
    mode: 'production',
    entry: ${JSON.stringify(`./${entry}`)},
    output: { path: ${JSON.stringify(out)}, filename: ${JSON.stringify(entry)} },
    node: { __dirname: false },
  };`;
}

const bundlers = {
  esbuild(entry, out) {
    const result = succeed(tools.esbuild(), [entry, '--bundle', '--platform=node', `--outfile=${path.join(out, entry)}`,
      '--log-level=warning'], { cwd: project });
    return result.stderr;
  },
  webpack(entry, out) {
    const config = path.join(project, `webpack.${entry}.config.js`);
    fs.writeFileSync(config, webpackConfig(entry, out));
    // webpack's own API, as webpack-cli calls it with the config.
    const result = succeed(process.execPath, ['-e', `
      const webpack = require(${JSON.stringify(tools.webpack())});
      webpack(require(${JSON.stringify(config)}), (error, stats) => {
        if (error) throw error;
        const { warnings, errors } = stats.toJson({ all: false, warnings: true, errors: true });
        console.log(JSON.stringify([...errors, ...warnings].map((w) => w.message)));
      });`], { cwd: project });
    return JSON.parse(result.stdout).join('\n');
  },
};

// The three ways, each: which app, what goes beside the bundle, the
// environment, and the binary that must serve.
const ways = [
  {
    name: 'prebuilds/ copied beside the bundle',
    entry: 'app.js',
    place: (out) => fs.cpSync(path.join(installed, 'prebuilds'), path.join(out, 'prebuilds'), { recursive: true }),
    serves: (out) => path.join(out, 'prebuilds', target, 'sizewalk.node'),
  },
  {
    name: 'SIZEWALK_BINARY',
    entry: 'app.js',
    place: () => {},
    env: (binary) => ({ SIZEWALK_BINARY: binary }),
    serves: () => path.join(installed, 'prebuilds', target, 'sizewalk.node'),
  },
  {
    name: 'loadSizewalk({ binary })',
    entry: 'app-load.js',
    place: (out) => fs.copyFileSync(path.join(installed, 'prebuilds', target, 'sizewalk.node'),
      path.join(out, 'sizewalk.node')),
    serves: (out) => path.join(out, 'sizewalk.node'),
  },
];

const expected = { total: '1026', bytes: '1026', files: 3, children: [['sub', '26'], ['empty', '0']] };

for (const [bundler, bundle] of Object.entries(bundlers)) {
  test(`${bundler}: the bundle loads the addon from a folder without node_modules or the sources`, async (t) => {
    for (const way of ways) {
      await t.test(way.name, () => {
        const out = path.join(work, `${bundler}-${way.entry}-${way.name.replace(/\W+/g, '-')}`);
        const said = bundle(way.entry, out);
        // No "Critical dependency" or other warning: the loader's require
        // of a file named at run time is left to Node.
        assert.equal(said, '', said);
        way.place(out);
        assert.deepEqual(fs.readdirSync(out).filter((name) => name === 'node_modules' || name === 'index.js'), []);
        const binary = way.serves(out);
        const result = succeed(process.execPath, [path.join(out, way.entry), tree], {
          cwd: work, env: { ...process.env, SIZEWALK_BINARY: undefined, ...way.env?.(binary) },
        });
        assert.deepEqual(JSON.parse(result.stdout), { mapped: [binary], ...expected });
      });
    }

    await t.test('without the binary beside it, the error says how to bring one', () => {
      const out = path.join(work, `${bundler}-bare`);
      bundle('app.js', out);
      const result = spawnSync(process.execPath, [path.join(out, 'app.js'), tree],
        { cwd: work, encoding: 'utf8', env: { ...process.env, SIZEWALK_BINARY: undefined } });
      assert.notEqual(result.status, 0);
      assert.match(result.stderr, /code: 'ERR_SIZEWALK_NO_BINARY'/);
      // The message, not the bundled source line that Node shows above it.
      const [, message] = /^Error: (sizewalk has no binary[^]*?)\n {4}at /m.exec(result.stderr) ?? [];
      assert.ok(message?.includes(`No prebuilt binary is beside this copy of sizewalk (${out})`), result.stderr);
      assert.doesNotMatch(message, /cmake-js/);
    });
  });
}
