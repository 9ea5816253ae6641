'use strict';
// The browser's core without a terminal: the keys a terminal sends, the
// model's totals, the adapter from folderSize's breakdown, and the screens
// that a state and keys give, on literal trees.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { makeTempDir, removeTree, writeTree, mountNamespaceRefusal } = require('./helpers');

const browser = path.resolve(__dirname, '..', '..', 'lib', 'cli', 'browser');
const view = require(path.join(browser, 'view.js'));
const model = require(path.join(browser, 'model.js'));
const source = require(path.join(browser, 'source.js'));
const { textWidth, sizeFormatter } = require(path.resolve(__dirname, '..', '..', 'lib', 'cli', 'render.js'));

const sgrs = /\x1b\[[0-9;]*m/g;
const plain = (line) => line.replace(sgrs, '');

// root (1,000 apparent, 4,096 * 3 disk): big/ (900: a 600, sub/ b 300),
// .dot 60, 'x\x1bq' 40, l (a link), and new/ that the walk did not count.
function tree() {
  const { makeNode } = model;
  const root = makeNode({ apparent: 1000n, disk: 12288n, files: 4, directories: 3, listed: true });
  const big = makeNode({ name: 'big', apparent: 900n, disk: 8192n, files: 2, directories: 2, parent: root,
    listed: true, mtime: Date.UTC(2024, 0, 1) });
  const sub = makeNode({ name: 'sub', apparent: 300n, disk: 4096n, files: 1, directories: 1, parent: big });
  const a = makeNode({ name: 'a', kind: 'file', apparent: 600n, disk: 4096n, files: 1, parent: big, listed: true });
  big.children.push(sub, a);
  const dot = makeNode({ name: '.dot', kind: 'file', apparent: 60n, disk: 4096n, files: 1, parent: root, listed: true,
    mtime: Date.UTC(2024, 0, 3) });
  const ctl = makeNode({ name: 'x\x1bq', kind: 'file', apparent: 40n, disk: 0n, files: 1, parent: root, listed: true,
    mtime: Date.UTC(2024, 0, 2) });
  const link = makeNode({ name: 'l', kind: 'link', apparent: 0n, disk: 0n, parent: root, listed: true });
  const fresh = makeNode({ name: 'new', apparent: 0n, disk: 0n, counted: false, listed: true, parent: root });
  root.children.push(big, dot, ctl, link, fresh);
  return { root, big, sub, a, dot, ctl, link, fresh };
}

function stateOf(root, { rows = 10, columns = 40, ...rest } = {}) {
  return view.createState({ root, path: '/r', rows, columns, format: sizeFormatter({ block: 1n, suffix: '' }), ...rest });
}

const shown = (state) => view.screen(state).slice(1, -1).map(plain).map((l) => l.trim()).filter((l) => l !== '');
const namesShown = (state) => view.entries(state).map((n) => n.name);

test('the keys a terminal sends, by name', () => {
  const cases = [
    ['\x1b[A\x1bOB\x1b[C\x1bOD', ['up', 'down', 'right', 'left']],
    ['\x1b[5~\x1b[6~\x1b[H\x1b[F\x1b[1~\x1b[4~\x1bOH\x1bOF', ['pageup', 'pagedown', 'home', 'end', 'home', 'end',
      'home', 'end']],
    ['\r\x7f\b\x03\x0c', ['enter', 'backspace', 'backspace', 'ctrl-c', 'ctrl-l']],
    ['jq?.', ['j', 'q', '?', '.']],
    ['\x1b', ['escape']],
    ['\x1b[2;5R', ['unknown']],            // a report that is no key
    ['名\u{1f600}', ['名', '\u{1f600}']],  // whole code points
  ];
  for (const [text, keys] of cases) assert.deepEqual(view.decodeKeys(text), keys, JSON.stringify(text));
});

test('the model: totals above a removal or a rescan, the orders', () => {
  const { root, big, sub, a } = tree();
  model.detach(sub);
  assert.deepEqual([big.apparent, big.disk, big.files, big.directories], [600n, 4096n, 1, 1]);
  assert.deepEqual([root.apparent, root.disk, root.files, root.directories], [700n, 8192n, 3, 2]);
  assert.equal(sub.parent, null);
  assert.deepEqual(model.namesOf(a), ['big', 'a']);
  // A rescan that finds big grown by 50 bytes, disk unknown to it.
  const fresh = model.makeNode({ apparent: 650n, files: 2, directories: 1 });
  const placed = model.replace(big, fresh);
  assert.equal(placed.name, 'big');
  assert.equal(root.children.includes(placed), true);
  assert.deepEqual([root.apparent, root.files], [750n, 4]);
  assert.equal(root.disk, null);

  const { root: r2 } = tree();
  const order = (sort, reverse, measure = 'apparent', hidden = true) =>
    model.entriesOf(r2, { sort, reverse, measure, hidden }).map((n) => n.name);
  assert.deepEqual(order('size', false), ['big', '.dot', 'x\x1bq', 'l', 'new']);
  assert.deepEqual(order('size', true), ['new', 'l', 'x\x1bq', '.dot', 'big']);
  // On disk the control-named file takes nothing, as the link does.
  assert.deepEqual(order('size', false, 'disk'), ['big', '.dot', 'l', 'new', 'x\x1bq']);
  assert.deepEqual(order('name', false), ['.dot', 'big', 'l', 'new', 'x\x1bq']);
  assert.deepEqual(order('count', false), ['big', '.dot', 'l', 'new', 'x\x1bq']);
  assert.deepEqual(order('time', false), ['.dot', 'x\x1bq', 'big', 'l', 'new']);
  assert.deepEqual(order('name', false, 'apparent', false), ['big', 'l', 'new', 'x\x1bq']);
});

test('the adapter: a breakdown in, nodes out; the other measure merged; failures marked', (t) => {
  const result = {
    bytes: 100n, files: 3, directories: 3, errors: [{ path: '/r/a/b' }, { path: '/elsewhere/x' }],
    children: [{ name: 'a', bytes: 70n, files: 2, directories: 2, children: [
      { name: 'b', bytes: 20n, files: 1, directories: 1, children: [] }] }],
  };
  const top = source.fromBreakdown(result, 'apparent');
  const [a] = top.children;
  const [b] = a.children;
  assert.deepEqual([top.apparent, top.disk, a.apparent, a.files, b.name, b.parent === a], [100n, null, 70n, 2, 'b', true]);
  source.markUnreadable(top, result.errors, '/r', '/');
  assert.deepEqual([top.unreadable, a.unreadable, b.unreadable], [false, false, true]);
  // The disk walk met b no more: it holds nothing on disk now.
  source.mergeMeasure(top, { bytes: 8192n, children: [{ name: 'a', bytes: 4096n, children: [] }] }, 'disk');
  assert.deepEqual([top.disk, a.disk, b.disk], [8192n, 4096n, 0n]);

  // A listing adds the files, links and uncounted directories, with both
  // measures, leaving out what a pattern excludes.
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { a: { b: {} }, f: 5, skip: 9, l: { link: 'f' }, made: {} });
  const listed = source.fromBreakdown({ bytes: 5n, files: 1, directories: 3, children: [
    { name: 'a', bytes: 0n, files: 0, directories: 2, children: [] }] }, 'apparent');
  assert.equal(source.listEntries(listed, dir, { exclude: ['sk*'], sep: '/' }), null);
  const byName = Object.fromEntries(listed.children.map((n) => [n.name, n]));
  assert.deepEqual(Object.keys(byName).sort(), ['a', 'f', 'l', 'made']);
  assert.deepEqual([byName.f.kind, byName.f.apparent, byName.f.disk], ['file', 5n, BigInt(fs.lstatSync(path.join(dir, 'f')).blocks * 512)]);
  // A link counts its own size, as the walk (and du) counts it.
  const linkStats = fs.lstatSync(path.join(dir, 'l'), { bigint: true });
  assert.deepEqual([byName.l.kind, byName.l.apparent, byName.l.disk, byName.l.files],
    ['link', linkStats.size, linkStats.blocks * 512n, 0]);
  assert.deepEqual([byName.made.kind, byName.made.counted, byName.a.counted], ['dir', false, true]);
  assert.equal(typeof byName.a.mtime, 'number');
  assert.equal(source.listEntries(model.makeNode({}), path.join(dir, 'none'), { exclude: [], sep: '/' }).code, 'ENOENT');
});

test('the adapter over a breakdown that lists files: both measures from one walk, the listing adds the rest', (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { d: { g: 3 }, f: 5, l: { link: 'f' }, made: {} });
  const result = {
    bytes: 8n, files: 2, directories: 2, mtimeMs: 50, listedFiles: [{ name: 'f', bytes: 5n, allocated: 4096n, mtimeMs: 9 }],
    children: [{ name: 'd', bytes: 3n, files: 1, directories: 1, mtimeMs: 40, children: [],
      listedFiles: [{ name: 'g', bytes: 3n, allocated: 8192n, mtimeMs: 40 }] }],
  };
  const top = source.fromBreakdown(result, 'apparent');
  const node = (at, name) => at.children.find((c) => c.name === name);
  assert.deepEqual([top.apparent, top.disk, top.mtime, node(top, 'd').disk], [8n, 12288n, 50, 8192n]);
  // The files become nodes when their directory is first shown.
  assert.equal(node(top, 'f'), undefined);
  source.takeFiles(top);
  source.takeFiles(node(top, 'd'));
  assert.deepEqual([node(top, 'f').disk, node(top, 'f').mtime, node(node(top, 'd'), 'g').apparent], [4096n, 9, 3n]);
  // Under hardLinks 'once' a file listed under two names counts once: no sums.
  assert.equal(source.fromBreakdown(result, 'apparent', { hardLinks: 'once' }).disk, null);
  // In disk usage, the files' apparent sizes come with the second walk.
  const onDisk = source.fromBreakdown({ ...result, bytes: 12288n, listedFiles: [{ name: 'f', bytes: 4096n, allocated: 4096n }],
    children: [] }, 'disk');
  source.mergeMeasure(onDisk, result, 'apparent');
  source.takeFiles(onDisk);
  assert.deepEqual([onDisk.apparent, node(onDisk, 'f').apparent, node(onDisk, 'f').disk], [8n, 5n, 4096n]);
  const unmerged = source.fromBreakdown({ ...result, listedFiles: [{ name: 'f', bytes: 4096n, allocated: 4096n }],
    children: [] }, 'disk');
  source.takeFiles(unmerged);
  assert.equal(node(unmerged, 'f').apparent, null);

  assert.equal(source.listEntries(top, dir, { exclude: [], sep: '/' }), null);
  assert.deepEqual(top.children.map((c) => `${c.kind}:${c.name}:${c.counted}`).sort(),
    ['dir:d:true', 'dir:made:false', 'file:f:true', 'link:l:true']);
  assert.equal(node(top, 'd').mtime, 40);  // the walk's newest time is kept
});

test('the walk counts every entry\'s own size, as the command does', () => {
  const o = { hardLinks: 'once', oneFileSystem: false, exclude: [], threads: null };
  for (const [measure, size] of [['apparent', 'apparent'], ['disk', 'allocated']]) {
    const options = source.walkOptions(o, measure);
    assert.deepEqual([options.entries, options.size, options.hardLinks], ['all', size, 'once'], measure);
  }
});

test('under hardLinks \'once\' a file with several names shows its size where the walk counted it', (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  // here/one: one name; here/x and there/x2 one file; here/y and here/y2
  // one file; here/p and here/q two files of one size, each with a name in
  // there.
  writeTree(dir, { here: { one: 10, x: 300, y: 50, p: 7, q: 7, z: 0 }, there: {} });
  const at = (...names) => path.join(dir, ...names);
  fs.linkSync(at('here', 'x'), at('there', 'x2'));
  fs.linkSync(at('here', 'y'), at('here', 'y2'));
  fs.linkSync(at('here', 'p'), at('there', 'p2'));
  fs.linkSync(at('here', 'q'), at('there', 'q2'));
  // z: empty, with a name in there too; it holds nothing wherever counted.
  fs.linkSync(at('here', 'z'), at('there', 'z2'));
  const st = (name) => fs.lstatSync(at('here', name), { bigint: true });
  const own = st('.').size;
  // The directory's total as a walk counts it, with the files of `counted`
  // (besides one and y) counted here.
  const sizesOf = (counted, hardLinks = 'once') => {
    const top = model.makeNode({ apparent: own + [...counted, 'one', 'y'].reduce((sum, n) => sum + st(n).size, 0n) });
    assert.equal(source.listEntries(top, at('here'), { exclude: [], sep: '/', hardLinks }), null);
    return Object.fromEntries(top.children.map((c) => [c.name, c.apparent]));
  };
  const cases = [
    // x counted here, p and q at their other names; y2 is y's second name.
    [['x'], { one: 10n, x: 300n, y: 50n, y2: 0n, p: 0n, q: 0n, z: 0n }],
    [[], { one: 10n, x: 0n, y: 50n, y2: 0n, p: 0n, q: 0n, z: 0n }],
    [['x', 'p', 'q'], { one: 10n, x: 300n, y: 50n, y2: 0n, p: 7n, q: 7n, z: 0n }],
    // One of p and q counted here: which one, the total cannot tell; x's
    // place it tells all the same.
    [['p'], { one: 10n, x: 0n, y: 50n, y2: 0n, p: null, q: null, z: 0n }],
  ];
  for (const [counted, expected] of cases) assert.deepEqual(sizesOf(counted), expected, counted.join(' '));
  // Under 'each' every name shows its own size.
  const top = model.makeNode({ apparent: 0n });
  source.listEntries(top, at('here'), { exclude: [], sep: '/', hardLinks: 'each' });
  assert.deepEqual(Object.fromEntries(top.children.map((c) => [c.name, c.apparent])),
    { one: 10n, x: 300n, y: 50n, y2: 50n, p: 7n, q: 7n, z: 0n });
});

test('the patterns of --exclude over one name', () => {
  const cases = [
    ['*.log', 'a.log', true], ['*.log', 'a.logs', false], ['a?c', 'abc', true], ['a?c', 'ac', false],
    ['[ab]x', 'bx', true], ['[!ab]x', 'bx', false], ['[!ab]x', 'cx', true], ['a.b', 'axb', false],
    ['(x)', '(x)', true], ['[', '[', true], ['*', '.hidden', true], ['x*', 'x\ny', true],
  ];
  for (const [glob, name, matches] of cases) assert.equal(source.patternOf(glob).test(name), matches, `${glob} ${name}`);
});

test('every screen is exactly its rows and columns, at 40x10 and up and below', () => {
  for (const [rows, columns] of [[10, 40], [30, 100], [24, 80], [5, 20], [3, 12]]) {
    for (const setup of [
      (s) => s,
      (s) => { view.press(s, 'm'); return s; },
      (s) => { view.press(s, '?'); return s; },
      (s) => { view.press(s, 'd'); return s; },
      (s) => { s.mode = 'scan'; s.scan = { what: '/r/名前', files: 12345, directories: 6, bytes: 99n }; return s; },
      (s) => { s.message = 'A long message \x1b that does not fit in any small terminal at all'; return s; },
    ]) {
      const state = setup(stateOf(tree().root, { rows, columns, colour: true }));
      const lines = view.screen(state);
      const label = `${rows}x${columns} ${state.mode}`;
      assert.equal(lines.length, rows, label);
      for (const line of lines) {
        assert.equal(textWidth(plain(line)), columns, `${label}: ${JSON.stringify(line)}`);
        // No escape but the screen's own SGR: a name's is shown escaped.
        assert.doesNotMatch(line.replace(sgrs, ''), /[\x00-\x1f\x7f]/u, label);
      }
    }
  }
});

test('the first screen and what each key does to it', () => {
  const { root, big, link, fresh } = tree();
  const state = stateOf(root, { columns: 60 });
  assert.deepEqual(shown(state), [
    '900  90.0% ██████░ 3  /big',
    '60   6.0% ░░░░░░░    .dot',
    '40   4.0% ░░░░░░░    x\\x1bq',
    '0   0.0% ░░░░░░░   @l',
    '0   0.0% ░░░░░░░ 0 </new',
  ]);
  assert.equal(plain(view.screen(state).at(-1)).trim(), '1000 apparent size · 6 items · by size');
  // Moving stops at either end.
  view.press(state, 'up');
  assert.equal(state.selected.get(root), big);
  view.press(state, 'end');
  view.press(state, 'down');
  assert.equal(state.selected.get(root), fresh);
  assert.equal(view.press(state, 'enter'), null);
  assert.equal(state.message, 'Not counted by the scan: not opened');
  view.press(state, 'up');
  assert.equal(view.press(state, 'right'), null);
  assert.equal(state.message, 'A link: not followed');
  assert.equal(state.cwd, root);
  // Into big, whose own entries are listed already; sub is not.
  view.press(state, 'home');
  assert.equal(view.press(state, 'l'), null);
  assert.equal(state.cwd, big);
  assert.deepEqual(namesShown(state), ['a', 'sub']);
  view.press(state, 'down');
  const effect = view.press(state, 'enter');
  assert.deepEqual([effect.do, effect.node.name], ['list', 'sub']);
  view.press(state, 'backspace');
  view.press(state, 'h');
  assert.equal(state.cwd, root);
  assert.equal(state.selected.get(root), big);  // where it came from
  assert.equal(view.press(state, 'left'), null);

  // The sorts; the same key again reverses.
  for (const [key, names] of [['n', ['.dot', 'big', 'l', 'new', 'x\x1bq']], ['n', ['x\x1bq', 'new', 'l', 'big', '.dot']],
    ['t', ['.dot', 'x\x1bq', 'big', 'l', 'new']], ['s', ['big', '.dot', 'x\x1bq', 'l', 'new']]]) {
    view.press(state, key);
    assert.deepEqual(namesShown(state), names, key);
  }
  view.press(state, '.');
  assert.deepEqual(namesShown(state), ['big', 'x\x1bq', 'l', 'new']);
  assert.match(plain(view.screen(state).at(-1)), /hidden not shown/);
  view.press(state, '.');
  view.press(state, 'm');
  assert.match(shown(state)[0], /2024-01-01 \d\d:00 +\/big$/);
  // Disk usage is known here: the toggle switches; unknown, it asks a walk.
  view.press(state, 'a');
  assert.equal(state.measure, 'disk');
  assert.match(shown(state)[0], /^8192 +66\.7%/);
  root.apparent = null;
  assert.deepEqual(view.press(state, 'a'), { do: 'measure', measure: 'apparent' });
  assert.deepEqual(view.press(state, 'r'), { do: 'rescan', node: root });
  assert.deepEqual(view.press(state, 'q'), { do: 'quit' });
  assert.deepEqual(view.press(state, 'ctrl-c'), { do: 'quit' });
  assert.equal(link.kind, 'link');
});

test('a delete asks first; a no keeps everything; the next entry is selected after it', () => {
  const { root, big, dot } = tree();
  const state = stateOf(root, { columns: 60 });
  assert.equal(view.press(state, 'd'), null);
  assert.equal(state.mode, 'confirm');
  const asked = view.screen(state).map(plain).map((l) => l.trim());
  assert.ok(asked.includes('Delete the directory and all it holds:'), asked.join('\n'));
  assert.ok(asked.includes('big') && asked.includes('900, 3 items'), asked.join('\n'));
  assert.equal(view.press(state, 'n'), null);
  assert.equal(state.message, 'Nothing deleted');
  view.press(state, 'd');
  const before = view.entries(state);
  assert.deepEqual(view.press(state, 'y'), { do: 'delete', node: big });
  model.detach(big);
  view.removed(state, big, root, before);
  assert.equal(state.selected.get(root), dot);
  assert.equal(root.apparent, 100n);
  // While a walk runs, only q (stop) counts.
  state.mode = 'scan';
  assert.equal(view.press(state, 'd'), null);
  assert.deepEqual(view.press(state, 'q'), { do: 'quit' });
});

test('help scrolls where it does not fit, and any other key leaves it', () => {
  const state = stateOf(tree().root, { rows: 10, columns: 40 });
  view.press(state, '?');
  const first = view.screen(state).map(plain);
  assert.match(first.at(-1), /up\/down: more/);
  view.press(state, 'down');
  const second = view.screen(state).map(plain);
  assert.equal(second[1], first[2]);
  for (let i = 0; i < 50; i += 1) view.press(state, 'j');
  assert.equal(plain(view.screen(state)[8]).trim(), view.helpLines.at(-1).trim());
  view.press(state, 'x');
  assert.equal(state.mode, 'browse');
});

// A model of `dir`'s tree as a walk would give it, every directory listed.
function modelOf(dir) {
  const top = model.makeNode({ listed: true });
  const stack = [[dir, top]];
  while (stack.length > 0) {
    const [at, node] = stack.pop();
    for (const entry of fs.readdirSync(at, { withFileTypes: true })) {
      const kind = entry.isDirectory() ? 'dir' : entry.isSymbolicLink() ? 'link' : 'file';
      const child = model.makeNode({ name: entry.name, kind, parent: node, listed: true });
      node.children.push(child);
      if (kind === 'dir') stack.push([path.join(at, entry.name), child]);
    }
  }
  return top;
}

test('removal: exactly the entry, a link as a link, nothing through a swapped directory', (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  const tree = path.join(dir, 'tree');
  const outside = path.join(dir, 'outside');
  fs.mkdirSync(tree);
  fs.mkdirSync(outside);
  writeTree(outside, { keep: 1 });
  writeTree(tree, { a: { b: { c: 1, d: { e: 2 } }, f: 3, out: { link: outside } }, g: 4, l: { link: outside } });
  const top = modelOf(tree);
  const at = (...names) => names.reduce((node, name) => node.children.find((c) => c.name === name), top);
  const rootReal = fs.realpathSync(tree);
  const remove = (node) => source.remove(node, { path: tree, rootReal, sep: '/' });
  const left = () => {
    const out = [];
    const stack = [''];
    while (stack.length > 0) {
      const rel = stack.pop();
      for (const e of fs.readdirSync(path.join(tree, rel), { withFileTypes: true })) {
        out.push(path.join(rel, e.name));
        if (e.isDirectory()) stack.push(path.join(rel, e.name));
      }
    }
    return out.sort();
  };
  assert.deepEqual(remove(at('g')), { removed: true });
  assert.deepEqual(remove(at('l')), { removed: true });
  assert.deepEqual(fs.readdirSync(outside), ['keep']);
  // A directory that holds a link to outside: the link goes, not its target.
  assert.deepEqual(remove(at('a', 'b')), { removed: true });
  assert.deepEqual(left(), ['a', 'a/f', 'a/out']);
  assert.equal(remove(top).removed, false);
  // a swapped for a link to outside, which holds an "f" too.
  writeTree(outside, { f: 5 });
  fs.renameSync(path.join(tree, 'a'), path.join(dir, 'a-was'));
  fs.symlinkSync(outside, path.join(tree, 'a'));
  const refused = remove(at('a', 'f'));
  assert.deepEqual([refused.removed, refused.failures[0].error.message], [false,
    'it no longer lies inside the scanned folder']);
  assert.deepEqual(remove(at('a')).failures[0].error.message, 'it is no longer a directory');
  assert.deepEqual(fs.readdirSync(outside).sort(), ['f', 'keep']);
});

test('removal leaves a file system mounted below the directory removed', { skip: mountNamespaceRefusal(
  (dir) => ['-t', 'tmpfs', 'none', dir]) ?? false }, (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { tree: { a: { b: 1, mnt: {} } } });
  const script = `
    const fs = require('node:fs');
    const source = require(${JSON.stringify(path.join(browser, 'source.js'))});
    const model = require(${JSON.stringify(path.join(browser, 'model.js'))});
    const tree = ${JSON.stringify(path.join(dir, 'tree'))};
    const top = model.makeNode({});
    const a = model.makeNode({ name: 'a', parent: top });
    top.children.push(a);
    const outcome = source.remove(a, { path: tree, rootReal: fs.realpathSync(tree), sep: '/' });
    console.log(JSON.stringify({ removed: outcome.removed, failures: (outcome.failures ?? []).map((f) =>
      [f.path, f.error.message]), kept: fs.existsSync(tree + '/a/mnt/kept'), b: fs.existsSync(tree + '/a/b') }));
  `;
  const mnt = path.join(dir, 'tree', 'a', 'mnt');
  const result = spawnSync('unshare', ['--mount', '--propagation', 'private', 'sh', '-c',
    'mount -t tmpfs none "$1" && echo x > "$1/kept" && exec "$2" -e "$3"', 'sh', mnt, process.execPath, script],
  { encoding: 'utf8', env: { ...process.env, LD_PRELOAD: '' } });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), { removed: false, failures: [[mnt,
    'it is another file system: left as it is']], kept: true, b: false });
});
