'use strict';
// index.js picks the binary: a source build in build/Release, else the
// prebuilt one for this platform, else an Error that says how to build one.
// Each layout is a copy of index.js (and lib/) in a temp folder, loaded in a child
// whose memory map tells which file it loaded.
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
const sources = ['index.js', path.join('lib', 'folder_size.js')];

function layout(dir, files) {
  fs.mkdirSync(path.join(dir, 'lib'));
  for (const source of sources) fs.copyFileSync(path.join(root, source), path.join(dir, source));
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    if (content === 'addon') fs.copyFileSync(addonPath, path.join(dir, name));
    else fs.writeFileSync(path.join(dir, name), content);
  }
}

// Loads the copy and reports which sizewalk.node is mapped, what a walk of
// its own folder gives, or the loader's error.
function load(dir) {
  const child = runNode(`
    const fs = require('node:fs');
    try {
      const { getFolderSize } = require(${JSON.stringify(path.join(dir, 'index.js'))});
      const mapped = [...new Set(fs.readFileSync('/proc/self/maps', 'utf8').split('\\n')
        .map((line) => line.split(/\\s+/)[5]).filter((file) => file && file.endsWith('.node')))];
      getFolderSize(${JSON.stringify(dir)}).then((bytes) =>
        console.log(JSON.stringify({ mapped, bytes: String(bytes) })));
    } catch (error) {
      console.log(JSON.stringify({ code: error.code, message: error.message, cause: Boolean(error.cause) }));
    }
  `);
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
      layout(dir, files);
      const outcome = load(dir);
      if (serves === null) {
        assert.equal(outcome.code, 'ERR_SIZEWALK_NO_BINARY');
        return;
      }
      assert.deepEqual(outcome.mapped, [path.join(dir, serves)]);
      const total = Object.values(files).reduce((sum, content) =>
        sum + (content === 'addon' ? fs.statSync(addonPath).size : content.length),
      sources.reduce((sum, source) => sum + fs.statSync(path.join(root, source)).size, 0));
      assert.equal(outcome.bytes, String(total));
    });
  }
});

test('with no binary that loads, the Error names the platform and the way to build', async (t) => {
  const cases = [
    { name: 'nothing', files: {}, says: [], cause: false },
    {
      name: 'broken binaries',
      files: { [built]: 'not ELF', [prebuilt]: 'not ELF either' },
      says: [`${built} did not load:`, `${prebuilt} did not load:`],
      cause: true,
    },
  ];
  for (const { name, files, says, cause } of cases) {
    await t.test(name, (t2) => {
      const dir = makeTempDir();
      t2.after(() => removeTree(dir));
      layout(dir, files);
      const outcome = load(dir);
      assert.equal(outcome.code, 'ERR_SIZEWALK_NO_BINARY');
      assert.match(outcome.message, new RegExp(`^sizewalk has no binary that loads on ${target} \\(Node\\.js ${process.version.replace(/\./g, '\\.')}\\)\\.`));
      // The one command that builds from source, aimed at this copy's own
      // folder (test/pack/installs.test.js runs it).
      assert.ok(outcome.message.includes(
        `\`npx --yes cmake-js@8 compile --config Release --directory "${dir}"\``), outcome.message);
      assert.match(outcome.message, /g\+\+ 12/);
      for (const text of says) assert.ok(outcome.message.includes(text), outcome.message);
      assert.equal(outcome.cause, cause);
    });
  }
});
