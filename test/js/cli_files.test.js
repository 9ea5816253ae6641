'use strict';
// The command's outputs of files: --top-files, --by-type, --min-size and
// -r/--reverse, against an oracle made with fs.readdirSync and
// fs.lstatSync, from a walk and from a scan read with -f alike; and what
// they refuse.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { makeTempDir, removeTree, writeTree } = require('./helpers');
const { typeOf } = require('../../lib/cli/files_output');

const bin = path.resolve(__dirname, '..', '..', 'bin', 'sizewalk.js');

function sizewalk(args) {
  const child = spawnSync(process.execPath, [bin, ...args], { encoding: 'utf8' });
  return child;
}

function lines(args) {
  const child = sizewalk(args);
  assert.equal(child.status, 0, `${args.join(' ')}: ${child.stderr}`);
  return child.stdout.split('\n').slice(0, -1);
}

// Every regular file below `dir`: { path, name, bytes } (links, FIFOs and
// directories are no files).
function filesOf(dir) {
  const out = [];
  const visit = (where) => {
    for (const name of fs.readdirSync(where)) {
      const p = path.join(where, name);
      const st = fs.lstatSync(p);
      if (st.isDirectory()) visit(p);
      else if (st.isFile()) out.push({ path: p, name, bytes: BigInt(st.size) });
    }
  };
  visit(dir);
  return out;
}

const largestFirst = (key) => (a, b) => (a.bytes !== b.bytes ? (a.bytes > b.bytes ? -1 : 1) :
  a[key] < b[key] ? -1 : a[key] > b[key] ? 1 : 0);

function makeTree(t) {
  const dir = makeTempDir('sizewalk-files-');
  t.after(() => removeTree(dir));
  writeTree(dir, {
    'big.ISO': 90000, 'notes.txt': 300, '.bashrc': 40, Makefile: 77, 'tie-b.txt': 500, 'tie-a.txt': 500,
    src: { 'a.js': 1200, 'b.js': 1200, 'c.min.js': 700, 'x.tar.gz': 5000, deep: { 'z.js': 31, 'odd.': 3 } },
    docs: { 'r.txt': 10, 'pic.png': 64000, toBig: { link: '../big.ISO' } },
    empty: {},
  });
  return dir;
}

test('--top-files lists the largest files with their paths, largest first, then by path', async (t) => {
  const dir = makeTree(t);
  const scan = path.join(makeTempDir('sizewalk-files-scan-'), 'scan.json');
  t.after(() => removeTree(path.dirname(scan)));
  assert.equal(sizewalk(['-o', scan, dir]).status, 0);
  const all = filesOf(dir).sort(largestFirst('path'));
  for (const n of [1, 3, 6, 100]) {
    const want = all.slice(0, n).map((f) => `${f.bytes}\t${f.path}`);
    for (const source of [[dir], ['-f', scan]]) {
      assert.deepEqual(lines(['-b', '--top-files', String(n), ...source]), want, `${n} ${source}`);
      assert.deepEqual(lines(['-b', '-r', '--top-files', String(n), ...source]), [...want].reverse());
      const json = JSON.parse(lines(['--json', '--apparent-size', '--top-files', String(n), ...source])[0]);
      assert.deepEqual(json.largestFiles, all.slice(0, n).map((f) => ({ path: f.path, bytes: String(f.bytes) })));
      assert.equal(json.path, dir);
    }
  }
  // --min-size leaves the smaller out; -h sizes as the lines' others.
  assert.deepEqual(lines(['-b', '--top-files', '100', '--min-size', '1K', dir]),
    all.filter((f) => f.bytes >= 1024n).map((f) => `${f.bytes}\t${f.path}`));
  assert.deepEqual(lines(['--top-files', '1', dir]), [`88K\t${path.join(dir, 'big.ISO')}`]);
  // A PATH that is a file is its own largest file, and its own type.
  const iso = path.join(dir, 'big.ISO');
  assert.deepEqual(lines(['-b', '--top-files', '3', iso, path.join(dir, 'src', 'a.js')]),
    [`90000\t${iso}`, `1200\t${path.join(dir, 'src', 'a.js')}`]);
  assert.deepEqual(lines(['-b', '--by-type', iso, path.join(dir, 'Makefile')]), ['90000\t1\t.iso', '77\t1\t(none)']);
});

test('--by-type sums bytes and files by extension, largest first', async (t) => {
  const dir = makeTree(t);
  const scan = path.join(makeTempDir('sizewalk-files-scan-'), 'scan.json');
  t.after(() => removeTree(path.dirname(scan)));
  assert.equal(sizewalk(['-o', scan, dir]).status, 0);
  const types = new Map();
  for (const f of filesOf(dir)) {
    const type = typeOf(f.name);
    const entry = types.get(type) ?? { type, bytes: 0n, files: 0 };
    entry.bytes += f.bytes;
    entry.files += 1;
    types.set(type, entry);
  }
  const sorted = [...types.values()].sort(largestFirst('type'));
  assert.deepEqual(sorted.map((x) => x.type), ['.iso', '.png', '.gz', '.js', '.txt', '(none)']);
  const want = sorted.map((x) => `${x.bytes}\t${x.files}\t${x.type}`);
  for (const source of [[dir], ['-f', scan]]) {
    assert.deepEqual(lines(['-b', '--by-type', ...source]), want);
    assert.deepEqual(lines(['-b', '--by-type', '-r', ...source]), [...want].reverse());
    assert.deepEqual(lines(['-b', '--by-type', '--min-size', '2000', ...source]),
      want.filter((_, i) => sorted[i].bytes >= 2000n));
    assert.deepEqual(JSON.parse(lines(['--json', '--apparent-size', '--by-type', ...source])[0]).types,
      sorted.map((x) => ({ type: x.type, bytes: String(x.bytes), files: x.files })));
  }
  const cases = [['a.tar.gz', '.gz'], ['.bashrc', '(none)'], ['Makefile', '(none)'], ['odd.', '(none)'],
    ['x.JPG', '.jpg'], ['..x', '.x'], ['a.b.c', '.c']];
  for (const [name, type] of cases) assert.equal(typeOf(name), type, name);
});

test('-r reverses each directory\'s order and --min-size leaves small directories out of every output', async (t) => {
  const dir = makeTree(t);
  const forward = lines(['-b', '-d1', dir]);
  const total = forward[forward.length - 1];
  assert.deepEqual(lines(['-b', '-d1', '-r', dir]), [...forward.slice(0, -1).reverse(), total]);
  const byName = lines(['-b', '-d1', '--sort=name', dir]);
  assert.deepEqual(lines(['-b', '-d1', '--sort=name', '-r', dir]), [...byName.slice(0, -1).reverse(), total]);
  const tree = lines(['--tree', '--color=never', '-d1', dir]);
  assert.deepEqual(lines(['--tree', '--color=never', '-d1', '-r', dir]).map((l) => l.replace(/[├└]─ /, '')),
    [tree[0], ...tree.slice(1).reverse()].map((l) => l.replace(/[├└]─ /, '')));
  const json = JSON.parse(lines(['--json', '-b', '-d1', dir])[0]);
  assert.deepEqual(JSON.parse(lines(['--json', '-b', '-d1', '-r', dir])[0]).children, [...json.children].reverse());
  // --min-size: src and docs stay at 5000 bytes, empty and deep go;
  // as -t for the du lines, and for the tree and --json too.
  const kept = (args) => lines(args);
  assert.deepEqual(kept(['-b', '-d2', '--min-size', '5000', dir]), kept(['-b', '-d2', '-t', '5000', dir]));
  const small = JSON.parse(lines(['--json', '-b', '-d2', '--min-size', '5000', dir])[0]);
  assert.deepEqual(small.children.map((c) => c.name), ['docs', 'src']);
  assert.deepEqual(small.children.map((c) => c.children.map((g) => g.name)), [[], []]);
  assert.equal(small.bytes, json.bytes);
  const drawn = lines(['--tree', '-b', '--color=never', '-d2', '--min-size', '5000', dir]);
  assert.equal(drawn.length, 3);
  assert.doesNotMatch(drawn.join('\n'), /empty|deep/);
});

test('what the outputs of files refuse', () => {
  const cases = [
    [['--top-files', '0', '.'], "invalid number of files for '--top-files': '0'"],
    [['--top-files', 'x', '.'], "invalid number of files for '--top-files': 'x'"],
    [['--top-files', '2', '--by-type', '.'], '--top-files and --by-type exclude each other'],
    [['--top-files', '2', '--tree', '.'], '--top-files and --tree exclude each other'],
    [['--by-type', '--top', '3', '.'], '--by-type and --top exclude each other'],
    [['--by-type', '-o', '-', '.'], '--by-type and --output-file exclude each other'],
  ];
  for (const [args, message] of cases) {
    const child = sizewalk(args);
    assert.equal(child.status, 2, args.join(' '));
    assert.equal(child.stderr, `sizewalk: ${message}\nTry 'sizewalk --help' for more information.\n`, args.join(' '));
  }
  const bad = sizewalk(['--min-size', '1Q', '.']);
  assert.equal(bad.status, 1);
  assert.equal(bad.stderr, "sizewalk: invalid suffix in --min-size argument '1Q'\n");
});
