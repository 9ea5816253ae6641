'use strict';
// index.js picks the binary: the one SIZEWALK_BINARY names, else a source
// build in build/Release, else the prebuilt one for this platform, else an
// Error that says how to build one (or, for a copy without the sources, as
// a bundler makes, how to bring one); sizewalk/load loads the file it is
// given. Each layout is a copy of index.js (and lib/) in a temp folder,
// loaded in a child whose memory map tells which file it loaded.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { addonPath, makeTempDir, removeTree, runNode } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const target = `${process.platform}-${process.arch}`;
const built = path.join('build', 'Release', 'sizewalk.node');
const prebuilt = path.join('prebuilds', target, 'sizewalk.node');

// index.js and the JavaScript it requires, copied into every layout.
const sources = ['index.js', path.join('lib', 'load.js'), path.join('lib', 'folder_size.js')];
// What tells the loader that it is in the package's folder, where a
// source build can be made.
const cmakeLists = { 'CMakeLists.txt': 'project(sizewalk)\n' };

function layout(dir, files) {
  fs.mkdirSync(path.join(dir, 'lib'));
  for (const source of sources) fs.copyFileSync(path.join(root, source), path.join(dir, source));
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    if (content === 'addon') fs.copyFileSync(addonPath, path.join(dir, name));
    else fs.writeFileSync(path.join(dir, name), content);
  }
}

// Loads the copy (through `entry`, an expression, by default index.js) and
// reports which sizewalk.node is mapped, what a walk of its own folder
// gives, or the loader's error. SIZEWALK_BINARY is `binary`, unset by
// default.
function load(dir, { entry = `require(${JSON.stringify(path.join(dir, 'index.js'))})`, binary } = {}) {
  const child = runNode(`
    const fs = require('node:fs');
    try {
      const { getFolderSize } = ${entry};
      const mapped = [...new Set(fs.readFileSync('/proc/self/maps', 'utf8').split('\\n')
        .map((line) => line.split(/\\s+/)[5]).filter((file) => file && file.endsWith('.node')))];
      getFolderSize(${JSON.stringify(dir)}).then((bytes) =>
        console.log(JSON.stringify({ mapped, bytes: String(bytes) })));
    } catch (error) {
      console.log(JSON.stringify({ code: error.code, message: error.message, cause: Boolean(error.cause) }));
    }
  `, { env: { SIZEWALK_BINARY: binary } });
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

test('the loader prefers the source build, then the prebuilt binary', async (t) => {
  const cases = [
    { name: 'both', files: { [built]: 'addon', [prebuilt]: 'addon' }, serves: built },
    { name: 'prebuilt only', files: { [prebuilt]: 'addon' }, serves: prebuilt },
    { name: 'source build only', files: { [built]: 'addon' }, serves: built },
    { name: 'a source build that does not load', files: { [built]: 'not ELF', [prebuilt]: 'addon' }, serves: prebuilt },
    { name: 'a prebuilt for another platform only', files: { [path.join('prebuilds', 'other-cpu', 'sizewalk.node')]: 'addon' }, serves: null },
  ];
  for (const { name, files, serves } of cases) {
    await t.test(name, (t2) => {
      const dir = makeTempDir();
      t2.after(() => removeTree(dir));
      layout(dir, { ...cmakeLists, ...files });
      const outcome = load(dir);
      if (serves === null) {
        assert.equal(outcome.code, 'ERR_SIZEWALK_NO_BINARY');
        return;
      }
      assert.deepEqual(outcome.mapped, [path.join(dir, serves)]);
      assert.equal(outcome.bytes, String(layoutBytes(dir)));
    });
  }
});

// What a walk of a layout must give.
function layoutBytes(dir) {
  let total = 0;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const file = path.join(dir, entry.name);
    total += entry.isDirectory() ? layoutBytes(file) : fs.statSync(file).size;
  }
  return total;
}

test('SIZEWALK_BINARY names the one binary that index.js tries', async (t) => {
  const elsewhere = path.join('elsewhere', 'named.node');
  const cases = [
    { name: 'over the package\'s own', files: { [built]: 'addon', [prebuilt]: 'addon', [elsewhere]: 'addon' },
      serves: elsewhere },
    { name: 'in a copy without the sources', files: { [elsewhere]: 'addon' }, sourceless: true, serves: elsewhere },
    { name: 'a relative path, from the current directory', files: { [elsewhere]: 'addon' }, relative: true,
      serves: elsewhere },
    { name: 'a file that does not load, with the package\'s own beside', files: { [built]: 'addon',
      [prebuilt]: 'addon', [elsewhere]: 'not ELF' }, says: 'did not load:', cause: true },
    { name: 'a file that is not there', files: { [prebuilt]: 'addon' }, says: 'does not exist', cause: false },
  ];
  for (const { name, files, sourceless, relative, serves, says, cause } of cases) {
    await t.test(name, (t2) => {
      const dir = makeTempDir();
      t2.after(() => removeTree(dir));
      layout(dir, { ...(sourceless ? {} : cmakeLists), ...files });
      const named = path.join(dir, elsewhere);
      // The child runs in the repository's root.
      const outcome = load(dir, { binary: relative ? path.relative(root, named) : named });
      if (serves) {
        assert.deepEqual(outcome.mapped, [named]);
        assert.equal(outcome.bytes, String(layoutBytes(dir)));
        return;
      }
      assert.equal(outcome.code, 'ERR_SIZEWALK_NO_BINARY');
      assert.ok(outcome.message.includes(`\n  ${named} ${says}`), outcome.message);
      assert.match(outcome.message, /SIZEWALK_BINARY names this file/);
      assert.equal(outcome.cause, cause);
    });
  }
});

test('sizewalk/load loads the file it is given, and only that one', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  const elsewhere = path.join('elsewhere', 'named.node');
  layout(dir, { [elsewhere]: 'addon', 'broken.node': 'not ELF' });
  const loadSizewalk = `require(${JSON.stringify(path.join(dir, 'lib', 'load.js'))}).loadSizewalk`;
  const named = path.join(dir, elsewhere);

  await t.test('a file that loads, over SIZEWALK_BINARY; the same functions each time', () => {
    const outcome = load(dir, { binary: path.join(dir, 'broken.node'), entry: `(() => {
      const first = ${loadSizewalk}({ binary: ${JSON.stringify(named)} });
      const again = ${loadSizewalk}({ binary: ${JSON.stringify(path.relative(root, named))} });
      if (first.folderSize !== again.folderSize || first.getFolderSize !== again.getFolderSize) {
        throw new Error('two sets of functions');
      }
      return first;
    })()` });
    assert.deepEqual(outcome.mapped, [named]);
    assert.equal(outcome.bytes, String(layoutBytes(dir)));
  });

  const failures = [
    { name: 'a file that does not load', binary: path.join(dir, 'broken.node'), says: 'did not load:', cause: true },
    { name: 'a file that is not there', binary: path.join(dir, 'none.node'), says: 'does not exist', cause: false },
  ];
  for (const { name, binary, says, cause } of failures) {
    await t.test(name, () => {
      const outcome = load(dir, { entry: `${loadSizewalk}({ binary: ${JSON.stringify(binary)} })` });
      assert.equal(outcome.code, 'ERR_SIZEWALK_NO_BINARY');
      assert.ok(outcome.message.includes(`\n  ${binary} ${says}`), outcome.message);
      assert.match(outcome.message, /options\.binary names this file/);
      assert.equal(outcome.cause, cause);
    });
  }

  await t.test('no path is a TypeError', () => {
    for (const options of ['undefined', '{}', '{ binary: 42 }', "{ binary: '' }"]) {
      const outcome = load(dir, { entry: `${loadSizewalk}(${options})` });
      assert.equal(outcome.code, 'ERR_INVALID_ARG_TYPE', options);
    }
  });
});

test('with no binary that loads, the Error names the platform and the way to build or bring one', async (t) => {
  const broken = { [built]: 'not ELF', [prebuilt]: 'not ELF either' };
  const brokenSays = [`${built} did not load:`, `${prebuilt} did not load:`];
  const cases = [
    { name: 'nothing', files: {}, sources: true, says: [], cause: false },
    { name: 'broken binaries', files: broken, sources: true, says: brokenSays, cause: true },
    // As after bundling: no sources, so no build; bring the binary.
    { name: 'nothing, without the sources', files: {}, sources: false, says: [], cause: false },
    { name: 'broken binaries, without the sources', files: broken, sources: false, says: brokenSays, cause: true },
  ];
  for (const { name, files, sources: withSources, says, cause } of cases) {
    await t.test(name, (t2) => {
      const dir = makeTempDir();
      t2.after(() => removeTree(dir));
      layout(dir, { ...(withSources ? cmakeLists : {}), ...files });
      const outcome = load(dir);
      assert.equal(outcome.code, 'ERR_SIZEWALK_NO_BINARY');
      assert.match(outcome.message, new RegExp(`^sizewalk has no binary that loads on ${target} \\(Node\\.js ${process.version.replace(/\./g, '\\.')}\\)\\.`));
      // The one command that builds from source, aimed at this copy's own
      // folder (test/pack/installs.test.js runs it), only where it can.
      const command = `\`npx --yes cmake-js@8 compile --config Release --directory "${dir}"\``;
      assert.equal(outcome.message.includes(command), withSources, outcome.message);
      if (withSources) {
        assert.match(outcome.message, /g\+\+ 12/);
      } else {
        assert.ok(outcome.message.includes(`No prebuilt binary is beside this copy of sizewalk (${dir})`),
          outcome.message);
        assert.match(outcome.message, /prebuilds\/ folder there, set SIZEWALK_BINARY .*"Bundlers" in the README/);
      }
      for (const text of says) assert.ok(outcome.message.includes(text), outcome.message);
      assert.equal(outcome.cause, cause);
    });
  }
});
