'use strict';
// sizewalk -i in a real terminal: tmux runs the command in a detached
// session of a known size, the tests type keys with send-keys and read the
// screen with capture-pane, waiting for what they expect to show (within a
// generous bound), never for a time. Each tree is made in a temp dir, with
// a folder outside it that a link points to.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { makeTempDir, removeTree, writeTree } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const command = path.join(root, 'bin', 'sizewalk.js');
const { textWidth, sizeFormatter } = require(path.join(root, 'lib', 'cli', 'render.js'));
const haveTmux = spawnSync('tmux', ['-V']).status === 0;
const skip = haveTmux ? false : 'tmux is not installed';

const quote = (text) => `'${String(text).replace(/'/g, "'\\''")}'`;

// One tmux server on its own socket, one session running `sizewalk ARGS`
// in `cwd` and then printing its exit status, so that the end shows too.
class Terminal {
  constructor(t, { args, cwd, env = {}, columns = 100, rows = 30, user = null }) {
    this.socket = path.join(makeTempDir('sizewalk-tmux-'), 'socket');
    // As another user ({ uid, gid }), the server and the command with it.
    this.user = user;
    if (user) fs.chownSync(path.dirname(this.socket), user.uid, user.gid);
    // A sanitizer's runtime preloaded into node would crash tmux and the
    // shell: it is kept from them and given back to the command alone.
    const preload = process.env.LD_PRELOAD ? { LD_PRELOAD: process.env.LD_PRELOAD } : {};
    const vars = Object.entries({ TZ: 'UTC', ...preload, ...env }).map(([k, v]) => `${k}=${quote(v)}`).join(' ');
    // NO_COLOR from the runner's own environment would decide the colour
    // cases: only a case's env sets it.
    const line = `cd ${quote(cwd)} && env -u NO_COLOR ${vars} ${quote(process.execPath)} ${quote(command)} ` +
      `${args.map(quote).join(' ')}; echo "[exit $?]"; exec sleep 3600`;
    this.tmux('-f', '/dev/null', 'new-session', '-d', '-s', 'b', '-x', String(columns), '-y', String(rows),
      'sh', '-c', line);
    t.after(() => {
      this.tmux('kill-server');
      removeTree(path.dirname(this.socket));
    });
  }

  tmux(...args) {
    const result = spawnSync('tmux', ['-S', this.socket, ...args],
      { encoding: 'utf8', env: { ...process.env, LD_PRELOAD: '' }, ...(this.user ?? {}) });
    if (result.status !== 0 && args[0] !== 'kill-server') {
      throw new Error(`tmux ${args.join(' ')}: ${result.stderr}`);
    }
    return result.stdout;
  }

  // The screen's rows, trailing blanks cut; with `escapes`, its SGR too.
  screen({ escapes = false } = {}) {
    return this.tmux('capture-pane', '-p', ...(escapes ? ['-e'] : []), '-t', 'b').split('\n')
      .map((row) => row.trimEnd());
  }

  // One row with its SGR, as if drawn on a fresh line (tmux carries the
  // attributes of the row above over otherwise).
  row(n) {
    return this.tmux('capture-pane', '-p', '-e', '-S', String(n), '-E', String(n), '-t', 'b').trimEnd();
  }

  keys(...keys) {
    this.tmux('send-keys', '-t', 'b', ...keys);
  }

  // Waits until `check(rows)` is true of the screen, at most `bound` ms;
  // fails with `what` and the last screen.
  async until(what, check, { bound = 30_000, escapes = false } = {}) {
    const deadline = Date.now() + bound;
    let rows;
    for (;;) {
      rows = this.screen({ escapes });
      if (check(rows)) return rows;
      if (Date.now() > deadline) assert.fail(`no screen with ${what}:\n${rows.join('\n')}`);
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }

  // Waits for a screen whose footer (its last row) holds `text`.
  footer(text, options) {
    return this.until(`the footer "${text}"`, (rows) => lastRow(rows).includes(text), options);
  }
}

const lastRow = (rows) => rows[rows.length - 2] ?? '';  // capture-pane ends with a newline

// The entries' rows of a browser screen: { size, share, name, flag }, name
// without the leading "/" of a directory but with `dir` set.
function entriesOf(rows) {
  const out = [];
  for (const row of rows.slice(1, -2)) {
    // The size, the share, the bar, the items, the time, the flag, the name.
    const match = new RegExp('^\\s*(\\d+(?:\\.\\d)?(?: [KMGTPE]iB| B)?)\\s+(\\d+\\.\\d%) (?:[█░]+ )?(?:[ \\d,]*\\d )?' +
      '(?:\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d )? *([ !<@])(\\/?)(.*?)\\s*$', 'u').exec(row);
    if (match) out.push({ size: match[1], share: match[2], flag: match[3], dir: match[4] === '/', name: match[5] });
  }
  return out;
}

const names = (rows) => entriesOf(rows).map((e) => e.name);

// The tree, in bytes: root 122,100 over big 80,000 (sub 20,000), mid
// 30,000, .hidden 7,000, small.txt 5,000, a wide name 100, a link out.
function makeTree(t) {
  const dir = makeTempDir('sizewalk-browse-');
  t.after(() => removeTree(dir));
  const tree = path.join(dir, 'tree');
  const outside = path.join(dir, 'outside');
  fs.mkdirSync(tree);
  fs.mkdirSync(outside);
  writeTree(outside, { 'keep.bin': 1000, 'a.bin': 1 });
  writeTree(tree, {
    big: { 'a.bin': 60000, sub: { 'b.bin': 20000 } }, mid: { c: 30000 }, '.hidden': { h: 7000 },
    'small.txt': 5000, '名前.txt': 100, 'link-out': { link: outside },
  });
  // Times a minute apart, oldest first as listed here; what a directory
  // holds is older still, so that its own time is the newest in it.
  const times = ['big', 'mid', '.hidden', 'small.txt', '名前.txt'];
  const older = new Date(Date.UTC(2023, 0, 1));
  times.forEach((name, i) => {
    const when = new Date(Date.UTC(2024, 0, 2, 3, 4 + i));
    const stack = [path.join(tree, name)];
    while (stack.length > 0) {
      const at = stack.pop();
      if (!fs.lstatSync(at).isDirectory()) continue;
      for (const entry of fs.readdirSync(at)) {
        stack.push(path.join(at, entry));
        fs.utimesSync(path.join(at, entry), older, older);
      }
    }
    fs.utimesSync(path.join(tree, name), when, when);
  });
  return { dir, tree, outside };
}

// Every path below `dir`, sorted.
function listing(dir) {
  const out = [];
  const stack = [''];
  while (stack.length > 0) {
    const at = stack.pop();
    for (const entry of fs.readdirSync(path.join(dir, at), { withFileTypes: true })) {
      const rel = path.join(at, entry.name);
      out.push(rel);
      if (entry.isDirectory()) stack.push(rel);
    }
  }
  return out.sort();
}

// What du counts of `p` in `key` ('size' or 'blocks'): every entry below
// it, itself and the directories too (no file of these trees has two names).
const duOf = (p, key) => {
  let total = 0;
  const stack = [p];
  while (stack.length > 0) {
    const at = stack.pop();
    const st = fs.lstatSync(at);
    total += key === 'size' ? st.size : st.blocks * 512;
    if (st.isDirectory()) for (const name of fs.readdirSync(at)) stack.push(path.join(at, name));
  }
  return total;
};

// The sizes of `tree`'s entries as du counts them (`key` 'size' or
// 'blocks'); directories' own sizes differ between file systems (tmpfs,
// ext4), so they are read, never assumed.
const sizesOf = (tree) => {
  const sizeOf = (name, key = 'size') => duOf(path.join(tree, name), key);
  // The root's entries by size, largest first, ties by name.
  const bySize = (key = 'size') => ['big', 'mid', '.hidden', 'small.txt', '名前.txt', 'link-out']
    .map((name) => [name, sizeOf(name, key)]).sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1)).map(([n]) => n);
  return { sizeOf, total: (key = 'size') => duOf(tree, key), bySize };
};

test('the first screen lists the largest entries first with their sizes; in and out', { skip }, async (t) => {
  const { tree } = makeTree(t);
  const term = new Terminal(t, { args: ['-i', '-b', 'tree'], cwd: path.dirname(tree) });
  // Every entry counts its own size, directories' and the link's too, as
  // du (and sizewalk -d1) counts it.
  const { sizeOf, total, bySize } = sizesOf(tree);
  let rows = await term.footer(`${total()} apparent size`);
  assert.match(rows[0], /^ tree\s+\? help$/);
  const share = (n) => `${(Math.round((n * 1000) / total()) / 10).toFixed(1)}%`;
  assert.deepEqual(entriesOf(rows).map(({ size, flag, dir, name }) => [size, flag + (dir ? '/' : ''), name]),
    bySize().map((name) => [String(sizeOf(name)), `${name === 'link-out' ? '@' : ' '}${['big', 'mid', '.hidden'].includes(name) ? '/' : ''}`,
      name]));
  assert.deepEqual(entriesOf(rows).find((e) => e.name === 'big').share, share(sizeOf('big')));
  assert.ok(sizeOf('link-out') > 0);
  assert.match(lastRow(rows), new RegExp(`${total()} apparent size · 10 items · by size`));
  // The first entry is selected (reverse video).
  assert.match(term.row(1), /^\x1b\[7m.*big/);
  assert.doesNotMatch(term.row(2), /\x1b\[7m/);

  // The footer is the last row drawn: once it shows, so does the rest.
  term.keys('Enter');
  rows = await term.footer(`${sizeOf('big')} apparent size · 3 items`);
  assert.match(rows[0], /^ tree\/big /);
  assert.deepEqual(entriesOf(rows).map((e) => [e.size, e.name]), [['60000', 'a.bin'], [String(sizeOf('big/sub')), 'sub']]);
  term.keys('Down', 'Right');
  rows = await term.footer(`${sizeOf('big/sub')} apparent size · 1 items`);
  assert.match(rows[0], /^ tree\/big\/sub /);
  assert.deepEqual(entriesOf(rows).map((e) => [e.size, e.name]), [['20000', 'b.bin']]);
  term.keys('BSpace');
  rows = await term.footer(`${sizeOf('big')} apparent size`);
  assert.match(rows[0], /^ tree\/big /);
  // Back where it came from: sub is selected.
  assert.match(term.row(2), /^\x1b\[7m.*sub/);
  term.keys('Left');
  rows = await term.footer(`${total()} apparent size`);
  assert.match(rows[0], /^ tree /);
  term.keys('Down', 'Enter');
  rows = await term.footer(`${sizeOf('mid')} apparent size`);
  assert.deepEqual([rows[0].startsWith(' tree/mid '), names(rows)], [true, ['c']]);
  term.keys('Left', 'q');
  rows = await term.until('the exit', (r) => r.includes('[exit 0]'));
  // The screen is the shell's again: the browser's rows are gone with its
  // alternate screen.
  assert.ok(!rows.some((r) => r.includes('? help')), rows.join('\n'));
});

test('the first screen\'s totals are the command\'s -d1 lines, in both measures, a file with two names counted once',
  { skip }, async (t) => {
    const { tree } = makeTree(t);
    // A second name of big/a.bin at the top: du counts it at one of them.
    fs.linkSync(path.join(tree, 'big', 'a.bin'), path.join(tree, 'again.bin'));
    const own = (key) => fs.lstatSync(tree)[key === 'size' ? 'size' : 'blocks'] * (key === 'size' ? 1 : 512);
    for (const [flag, measure, key] of [['-b', 'apparent size', 'size'], ['-B1', 'disk usage', 'blocks']]) {
      const listed = spawnSync(process.execPath, [command, '-d1', flag, 'tree'], { cwd: path.dirname(tree), encoding: 'utf8' });
      assert.equal(listed.status, 0, listed.stderr);
      const lines = new Map(listed.stdout.trim().split('\n').map((line) => line.split('\t')).map(([n, p]) => [p, n]));
      const term = new Terminal(t, { args: ['-i', flag, 'tree'], cwd: path.dirname(tree) });
      const rows = await term.footer(`${lines.get('tree')} ${measure}`);
      const entries = entriesOf(rows);
      const dirs = entries.filter((e) => e.dir);
      assert.deepEqual(dirs.map((e) => [`tree/${e.name}`, e.size]).sort(),
        [...lines].filter(([p]) => p !== 'tree').sort(), measure);
      // The rows and the root's own size make its total: the two names hold
      // the file once between them.
      const rowsSum = entries.reduce((sum, e) => sum + Number(e.size), 0);
      assert.equal(rowsSum + own(key), Number(lines.get('tree')), `${measure}\n${rows.join('\n')}`);
      const twice = Number(entries.find((e) => e.name === 'again.bin').size);
      assert.ok(twice === 0 || twice === Number(duOf(path.join(tree, 'again.bin'), key)), measure);
    }
  });

test('the human units of the tree view, the sorts and reverse', { skip }, async (t) => {
  const { tree } = makeTree(t);
  // Apparent sizes asked for: the command's default is du's, disk usage.
  const term = new Terminal(t, { args: ['-i', '--apparent-size', tree], cwd: tree });
  const { sizeOf, total, bySize } = sizesOf(tree);
  const human = sizeFormatter('iec', { aligned: true });
  let rows = await term.footer(`${human(BigInt(total()))} apparent size`);
  assert.deepEqual(entriesOf(rows).slice(0, 2).map((e) => [e.size, e.name]),
    [[human(BigInt(sizeOf('big'))), 'big'], [human(BigInt(sizeOf('mid'))), 'mid']]);
  const orders = [
    ['n', 'by name', ['.hidden', 'big', 'link-out', 'mid', 'small.txt', '名前.txt']],
    ['n', 'by name, reversed', ['名前.txt', 'small.txt', 'mid', 'link-out', 'big', '.hidden']],
    // Items below: big 3, the others 1; files and the link none.
    ['c', 'by items', ['big', '.hidden', 'mid', 'link-out', 'small.txt', '名前.txt']],
    // Newest first; the link's time is its own, made last.
    ['t', 'by time', ['link-out', '名前.txt', 'small.txt', '.hidden', 'mid', 'big']],
    ['t', 'by time, reversed', ['big', 'mid', '.hidden', 'small.txt', '名前.txt', 'link-out']],
    // The link's own size is its target's length: where it falls, the tree tells.
    ['s', 'by size', bySize()],
    ['s', 'by size, reversed', [...bySize()].reverse()],
  ];
  for (const [key, label, expected] of orders) {
    term.keys(key);
    rows = await term.until(`"${label}"`, (r) => lastRow(r).endsWith(label) || lastRow(r).includes(`${label} `));
    assert.deepEqual(names(rows), expected, label);
  }
});

test('apparent size and disk usage, hidden entries, times, help, colour', { skip }, async (t) => {
  const { tree } = makeTree(t);
  const term = new Terminal(t, { args: ['-i', '-b', '--color=always', tree], cwd: tree });
  const { sizeOf, total } = sizesOf(tree);
  let rows = await term.footer(`${total()} apparent size`);
  term.keys('a');
  const disk = total('blocks');
  rows = await term.footer(`${disk} disk usage`);
  for (const name of ['big', 'small.txt', 'link-out']) {
    assert.deepEqual(entriesOf(rows).find((e) => e.name === name).size, String(sizeOf(name, 'blocks')), name);
  }
  term.keys('a');
  rows = await term.footer(`${total()} apparent size`);

  term.keys('.');
  rows = await term.footer('hidden not shown');
  assert.deepEqual(names(rows), ['big', 'mid', 'small.txt', '名前.txt', 'link-out']);
  term.keys('.');
  rows = await term.until('.hidden again', (r) => names(r).includes('.hidden') && !lastRow(r).includes('hidden'));

  term.keys('m');
  rows = await term.until('the times', (r) => r.some((row) => row.includes('2024-01-02 03:04')));
  assert.match(rows.find((r) => r.includes('/big')), /2024-01-02 03:04 +\/big/);
  assert.match(rows.find((r) => r.includes('small.txt')), /2024-01-02 03:07 +small\.txt/);
  term.keys('m');
  await term.until('no times', (r) => !r.some((row) => row.includes('2024-01-02')));

  term.keys('?');
  rows = await term.until('the help', (r) => r[0].includes('sizewalk: help'));
  assert.ok(rows.some((r) => /d +delete \(asks first\)/.test(r)), rows.join('\n'));
  term.keys('x');
  rows = await term.until('the entries again', (r) => names(r).includes('big'));

  // --color=always colours the bar; under NO_COLOR (and auto) nothing is
  // coloured, but the selection is still shown in reverse video.
  assert.ok(term.screen({ escapes: true }).some((r) => r.includes('\x1b[36m')));
  term.keys('q');
  await term.until('the exit', (r) => r.includes('[exit 0]'));

  // --allocated starts in disk usage; the toggle gives apparent sizes.
  const allocated = new Terminal(t, { args: ['-i', '-b', '--allocated', tree], cwd: tree });
  rows = await allocated.footer(`${disk} disk usage`);
  assert.equal(entriesOf(rows).find((e) => e.name === 'mid').size, String(sizeOf('mid', 'blocks')));
  allocated.keys('a');
  await allocated.footer(`${total()} apparent size`);

  // The command's colour rule: on a terminal (auto) unless NO_COLOR or
  // TERM=dumb, or as --color says.
  const colours = [
    [[], { NO_COLOR: '1' }, false], [[], { TERM: 'dumb' }, false], [[], {}, true],
    [['--color=never'], {}, false], [['--color=always'], { NO_COLOR: '1' }, true],
  ];
  for (const [flags, env, coloured] of colours) {
    const other = new Terminal(t, { args: ['-i', '-b', ...flags, tree], cwd: tree, env });
    await other.footer(`${total()} apparent size`);
    rows = other.screen({ escapes: true });
    const label = JSON.stringify([flags, env]);
    assert.equal(rows.some((r) => /\x1b\[(?:3[0-7]|9[0-7]|38;)/.test(r)), coloured, `${label}\n${rows.join('\n')}`);
    assert.match(other.row(1), /^\x1b\[7m/, label);
  }
});

test('a delete asks first, removes exactly that, and every total above drops', { skip }, async (t) => {
  const { tree } = makeTree(t);
  const term = new Terminal(t, { args: ['-i', '-b', tree], cwd: tree });
  const { sizeOf, total } = sizesOf(tree);
  await term.footer(`${total()} apparent size`);
  const subSize = sizeOf('big/sub');
  // small.txt is the fourth entry; declined first, then confirmed.
  term.keys('Down', 'Down', 'Down', 'd');
  let rows = await term.until('the question', (r) => r.some((row) => row.includes('Delete the file:')));
  assert.ok(rows.some((r) => r.trim() === 'small.txt'), rows.join('\n'));
  assert.ok(rows.some((r) => r.trim() === '5000'), rows.join('\n'));
  const before = listing(tree);
  term.keys('n');
  await term.footer('Nothing deleted');
  assert.deepEqual(listing(tree), before);
  assert.ok(before.includes('small.txt'));
  term.keys('d');
  await term.until('the question', (r) => r.some((row) => row.includes('Delete the file:')));
  term.keys('y');
  await term.footer('Deleted small.txt (5000)');
  assert.ok(!fs.existsSync(path.join(tree, 'small.txt')));
  term.keys('j');  // any key: the footer tells the totals again
  // Every total above drops by what it held: du's of what is left.
  rows = await term.footer(`${total()} apparent size · 9 items`);
  assert.ok(!names(rows).includes('small.txt'));

  // A directory below: big/sub, its own size and b.bin's 20,000 bytes; big
  // and the root drop by it.
  term.keys('Home', 'Enter');
  await term.until('big opened', (r) => r[0].startsWith(` ${tree}/big `));
  term.keys('Down', 'd');
  rows = await term.until('the question', (r) => r.some((row) => row.includes('Delete the directory and all it holds:')));
  assert.ok(rows.some((r) => r.trim() === `${subSize}, 1 items`), rows.join('\n'));
  term.keys('y');
  await term.footer(`Deleted sub (${subSize})`);
  term.keys('j');
  rows = await term.footer(`${sizeOf('big')} apparent size · 1 items`);
  assert.deepEqual(names(rows), ['a.bin']);
  term.keys('Left');
  rows = await term.footer(`${total()} apparent size · 7 items`);
  assert.deepEqual(entriesOf(rows)[0].size, String(sizeOf('big')));

  // Exactly that is gone: the tree as it is now.
  assert.deepEqual(listing(tree), ['.hidden', '.hidden/h', 'big', 'big/a.bin', 'link-out', 'mid', 'mid/c', '名前.txt']);
  // The same total as the command's walk of what is left.
  const walked = spawnSync(process.execPath, [command, '-s', '-b', tree], { encoding: 'utf8' });
  assert.equal(walked.stdout, `${total()}\t${tree}\n`);
});

test('a link to a directory outside is never entered nor removed through', { skip }, async (t) => {
  const { tree, outside } = makeTree(t);
  const term = new Terminal(t, { args: ['-i', '-b', tree], cwd: tree });
  await term.footer(`${sizesOf(tree).total()} apparent size`);
  term.keys('End', 'Enter');
  await term.footer('A link: not followed');
  let rows = term.screen();
  assert.ok(rows[0].startsWith(` ${tree} `));
  // Deleting it removes the link alone.
  term.keys('d');
  rows = await term.until('the question', (r) => r.some((row) => row.includes('Delete the link (not what it points to):')));
  term.keys('y');
  await term.footer('Deleted link-out');
  assert.throws(() => fs.lstatSync(path.join(tree, 'link-out')), { code: 'ENOENT' });
  assert.deepEqual(fs.readdirSync(outside).sort(), ['a.bin', 'keep.bin']);

  // A directory swapped for a link to outside after the scan: refused.
  fs.renameSync(path.join(tree, 'mid'), path.join(path.dirname(tree), 'mid-was'));
  fs.symlinkSync(outside, path.join(tree, 'mid'));
  term.keys('Home', 'Down', 'd');
  await term.until('the question', (r) => r.some((row) => row.trim() === 'mid'));
  term.keys('y');
  await term.until('the refusal', (r) => r.some((row) => row.includes(`Cannot delete ${tree}/mid: It is no longer a directory`)));
  assert.deepEqual(fs.readdirSync(outside).sort(), ['a.bin', 'keep.bin']);

  // A directory that is opened and then swapped for a link to outside:
  // its entries are not deleted through it.
  fs.renameSync(path.join(tree, 'big'), path.join(path.dirname(tree), 'big-was'));
  fs.symlinkSync(outside, path.join(tree, 'big'));
  term.keys('Home');
  // After the refusal above the tree was walked again: mid is a link now,
  // and big (through the swapped link, not followed) is empty.
  rows = await term.until('the rescanned tree', (r) => entriesOf(r).some((e) => e.name === 'mid' && e.flag === '@'));
  assert.deepEqual(fs.readdirSync(outside).sort(), ['a.bin', 'keep.bin']);
  term.keys('q');
  await term.until('the exit', (r) => r.includes('[exit 0]'));
});

test('an entry inside a directory swapped for a link to outside is not deleted', { skip }, async (t) => {
  const { tree, outside } = makeTree(t);
  const term = new Terminal(t, { args: ['-i', '-b', tree], cwd: tree });
  await term.footer(`${sizesOf(tree).total()} apparent size`);
  term.keys('Enter');
  await term.until('big opened', (r) => r[0].startsWith(` ${tree}/big `) && names(r).includes('a.bin'));
  fs.renameSync(path.join(tree, 'big'), path.join(path.dirname(tree), 'big-was'));
  fs.symlinkSync(outside, path.join(tree, 'big'));
  term.keys('d');
  await term.until('the question', (r) => r.some((row) => row.trim() === 'a.bin'));
  term.keys('y');
  await term.until('the refusal', (r) => r.some((row) =>
    row.includes(`Cannot delete ${tree}/big/a.bin: It no longer lies inside`)));
  assert.deepEqual(fs.readdirSync(outside).sort(), ['a.bin', 'keep.bin']);
  assert.ok(fs.existsSync(path.join(path.dirname(tree), 'big-was', 'a.bin')));
});

test('a delete the system refuses is reported, and what is left is shown as it is', { skip }, async (t) => {
  const { tree } = makeTree(t);
  writeTree(path.join(tree, 'mid'), { locked: { f: 1000 } });
  // As root nothing is refused: the browser runs as nobody, to whom the
  // tree (root's, 0755) is readable but not writable; else the directory
  // is made read-only.
  let user = null;
  if (process.getuid() === 0) {
    user = { uid: 65534, gid: 65534 };
    const probe = spawnSync(process.execPath, [command, '--version'], { ...user, encoding: 'utf8' });
    if (probe.status !== 0) return t.skip(`nobody cannot run the command here: ${probe.stderr.trim()}`);
  } else {
    fs.chmodSync(path.join(tree, 'mid', 'locked'), 0o555);
  }
  const term = new Terminal(t, { args: ['-i', '-b', tree], cwd: tree, user });
  const { sizeOf, total } = sizesOf(tree);
  await term.footer(`${total()} apparent size`);
  term.keys('Down', 'Enter');
  await term.footer(`${sizeOf('mid')} apparent size`);
  // mid: c 30,000, locked 1,000; the second is locked.
  term.keys('Down', 'd');
  await term.until('the question', (r) => r.some((row) => row.trim() === 'locked'));
  term.keys('y');
  await term.until('the failure', (r) => lastRow(r).includes(`Cannot delete ${tree}/mid/locked/f: Permission denied`));
  assert.ok(fs.existsSync(path.join(tree, 'mid', 'locked', 'f')));
  term.keys('j');
  const rows = await term.footer(`${sizeOf('mid')} apparent size · 3 items`);
  assert.deepEqual(entriesOf(rows).map((e) => [e.size, e.name]), [['30000', 'c'], [String(sizeOf('mid/locked')), 'locked']]);
});

test('r walks the current directory again', { skip }, async (t) => {
  const { tree } = makeTree(t);
  const term = new Terminal(t, { args: ['-i', '-b', tree], cwd: tree });
  const { sizeOf, total } = sizesOf(tree);
  await term.footer(`${total()} apparent size`);
  term.keys('Down', 'Enter');
  await term.until('mid opened', (r) => r[0].startsWith(` ${tree}/mid `));
  fs.writeFileSync(path.join(tree, 'mid', 'new'), Buffer.alloc(900));
  term.keys('r');
  let rows = await term.footer(`${sizeOf('mid')} apparent size · 2 items`);
  assert.deepEqual(entriesOf(rows).map((e) => [e.size, e.name]), [['30000', 'c'], ['900', 'new']]);
  term.keys('Left');
  rows = await term.footer(`${total()} apparent size · 11 items`);
});

test('a scan read with -f: its largest entries first as du counts them, in and out, and nothing deleted or walked',
  { skip }, async (t) => {
    const { tree } = makeTree(t);
    const scan = path.join(path.dirname(tree), 'scan.json');
    const wrote = spawnSync(process.execPath, [command, '-o', scan, 'tree'], { cwd: path.dirname(tree),
      encoding: 'utf8' });
    assert.equal(wrote.status, 0, wrote.stderr);
    const term = new Terminal(t, { args: ['-i', '-b', '-f', scan], cwd: path.dirname(tree) });
    // Every entry counts its own size, the directories' and the link's
    // among them, as du counts; the link is no file, and is not followed.
    const { sizeOf } = sizesOf(tree);
    const total = duOf(tree, 'size');
    let rows = await term.footer(`${total} apparent size · 10 items · by size`);
    assert.match(rows[0], /^ tree\s+\? help$/);
    const want = [['big', true], ['mid', true], ['.hidden', true], ['small.txt', false], ['名前.txt', false],
      ['link-out', false]].map(([name, dir]) => [String(sizeOf(name)), `${name === 'link-out' ? '@' : ' '}${dir ? '/' : ''}`,
      name]).sort((a, b) => Number(b[0]) - Number(a[0]) || (a[2] < b[2] ? -1 : 1));
    assert.deepEqual(entriesOf(rows).map(({ size, flag, dir, name }) => [size, flag + (dir ? '/' : ''), name]), want);
    assert.ok(Number(sizeOf('link-out')) > 0);

    // In and out, as over a walk.
    term.keys('Home', 'Enter');
    rows = await term.footer(`${sizeOf('big')} apparent size · 3 items`);
    assert.match(rows[0], /^ tree\/big /);
    assert.deepEqual(entriesOf(rows).map((e) => [e.size, e.name]), [['60000', 'a.bin'],
      [String(sizeOf('big/sub')), 'sub']].sort((a, b) => Number(b[0]) - Number(a[0])));
    term.keys('Left');
    rows = await term.footer(`${total} apparent size`);
    assert.match(term.row(1), /^\x1b\[7m.*big/);

    // Nothing on the disk is deleted or walked through a scan: d and r say
    // so, and y after d deletes nothing either.
    const before = listing(tree);
    term.keys('End', 'd');
    await term.footer('A loaded scan: nothing is deleted');
    term.keys('y');
    rows = await term.footer(`${total} apparent size`);
    term.keys('r');
    await term.footer('A loaded scan: nothing is walked');
    assert.deepEqual(listing(tree), before);
    // The disk usage the scan holds, du's too.
    term.keys('a');
    rows = await term.footer(`${duOf(tree, 'blocks')} disk usage`);
    assert.equal(entriesOf(rows).find((e) => e.name === 'big').size, String(sizeOf('big', 'blocks')));
    term.keys('q');
    await term.until('the exit', (r) => r.some((row) => row === '[exit 0]'));
  });

test('a resize to 40x10 redraws to fit, wide and control characters kept to their columns', { skip }, async (t) => {
  const { tree } = makeTree(t);
  fs.writeFileSync(path.join(tree, 'ctl\x1b[31mred'), '');
  const term = new Terminal(t, { args: ['-i', '-b', tree], cwd: tree });
  const { total } = sizesOf(tree);
  await term.footer(`${total()} apparent size`);
  term.tmux('resize-window', '-t', 'b', '-x', '40', '-y', '10');
  // tmux crops the old screen to the new size before the browser redraws,
  // and the old footer is then the last row: the redraw is the one with
  // entries under that footer.
  const rows = await term.until('a screen of 40x10',
    (r) => r.length === 11 && lastRow(r).startsWith(` ${total()} apparent`) && names(r).length >= 3);
  assert.ok(rows.every((r) => textWidth(r) <= 40), rows.join('\n'));
  assert.deepEqual(names(rows).slice(0, 3), ['big', 'mid', '.hidden']);
  term.keys('End');
  const end = await term.until('the last entry', (r) => names(r).includes('名前.txt') || names(r).includes('link-out'));
  // The escape shows escaped, on no more than its columns.
  const all = [...names(end), ...names(rows)];
  assert.ok(all.includes('ctl\\x1b[31mred') || end.some((r) => r.includes('ctl\\x1b[31mred')), end.join('\n'));
  term.keys('?');
  await term.until('the help at 40x10', (r) => r[0].includes('sizewalk: help') && lastRow(r).includes('more'));
});

test('SIGTERM ends the browser with the terminal restored, by the signal', { skip }, async (t) => {
  const { tree } = makeTree(t);
  const term = new Terminal(t, { args: ['-i', tree], cwd: tree });
  await term.footer('disk usage');
  const pid = term.tmux('list-panes', '-t', 'b', '-F', '#{pane_pid}').trim();
  // The shell's child is the command.
  const child = spawnSync('pgrep', ['-P', pid], { encoding: 'utf8', env: { ...process.env, LD_PRELOAD: '' } }).stdout.trim().split('\n')[0];
  process.kill(Number(child), 'SIGTERM');
  const rows = await term.until('the exit', (r) => r.includes('[exit 143]'));
  assert.ok(!rows.some((r) => r.includes('? help')), rows.join('\n'));
  // Raw mode is off again: the terminal echoes what is typed.
  term.keys('typed-after');
  await term.until('the echo', (r) => r.some((row) => row.includes('typed-after')));
});

test('-i without a terminal, with a file, with two paths', (t) => {
  const { tree } = makeTree(t);
  const run = (args) => spawnSync(process.execPath, [command, ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  const cases = [
    [['-i', tree], 1, 'sizewalk: --interactive needs a terminal on standard input and output\n'],
    [['-i', tree, tree], 2, "sizewalk: --interactive browses one PATH\nTry 'sizewalk --help' for more information.\n"],
    [['-i', '--json', tree], 2, "sizewalk: --interactive and --json exclude each other\nTry 'sizewalk --help' for more information.\n"],
    [['-L', '-i', tree], 2, "sizewalk: --interactive and --dereference exclude each other\nTry 'sizewalk --help' for more information.\n"],
    [['-i', path.join(tree, 'small.txt')], 1, `sizewalk: cannot browse '${path.join(tree, 'small.txt')}': Not a directory\n`],
    [['-i', path.join(tree, 'none')], 1, `sizewalk: cannot access '${path.join(tree, 'none')}': No such file or directory\n`],
  ];
  for (const [args, status, stderr] of cases) {
    const result = run(args);
    assert.deepEqual({ status: result.status, stdout: result.stdout, stderr: result.stderr }, { status, stdout: '', stderr },
      args.join(' '));
  }
});

// A stand-in terminal for run(): the keyboard an EventEmitter, the screen a
// temp file (the restore is written to its descriptor synchronously) and
// everything else it writes.
function fakeTerminal(t) {
  const { EventEmitter } = require('node:events');
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  const file = path.join(dir, 'screen');
  const fd = fs.openSync(file, 'w+');
  t.after(() => fs.closeSync(fd));
  const modes = [];
  const input = Object.assign(new EventEmitter(), {
    isTTY: true, setRawMode: (on) => modes.push(on), setEncoding() {}, resume() {}, pause() {},
  });
  const output = Object.assign(new EventEmitter(), {
    isTTY: true, fd, rows: 10, columns: 40, write: (text) => { fs.writeSync(fd, text); return true; },
  });
  return { input, output, modes, written: () => fs.readFileSync(file, 'utf8') };
}

test('a walk that fails or a fault in the browser leaves the terminal as it was', async (t) => {
  const { run } = require(path.join(root, 'lib', 'cli', 'run.js'));
  const { leaveScreen } = require(path.join(root, 'lib', 'cli', 'browser', 'terminal.js'));
  const { tree } = makeTree(t);
  const cases = [
    // The walk rejects: its line after the restore, status 1.
    ['a failed walk', () => Promise.reject(new Error('Failed to traverse directory: gone')),
      { status: 1, stderr: 'sizewalk: Failed to traverse directory: gone\n' }],
    // A result the browser cannot read: the fault reaches the caller.
    ['a fault', () => Promise.resolve({ bytes: 1n, files: 1, directories: 1, errors: [], children: 7 }),
      { error: /is not iterable/ }],
  ];
  for (const [label, walk, expected] of cases) {
    const term = fakeTerminal(t);
    const errors = [];
    const call = run({
      argv: ['-i', tree], stdout: { isTTY: true, write() { return true; } },
      stderr: { write: (text) => { errors.push(text); return true; } },
      env: {}, loadFolderSize: () => walk, terminal: () => term,
    });
    let outcome;
    try {
      outcome = { status: await call, stderr: errors.join('') };
    } catch (error) {
      outcome = { error: error.message };
    }
    if (expected.error) assert.match(outcome.error ?? '', expected.error, label);
    else assert.deepEqual(outcome, expected, label);
    assert.deepEqual(term.modes, [true, false], label);
    assert.ok(term.written().endsWith(leaveScreen), label);
  }
});

test('q during the first walk stops it; the command\'s signal ends the browser with 130; both restore', async (t) => {
  const { run } = require(path.join(root, 'lib', 'cli', 'run.js'));
  const { leaveScreen } = require(path.join(root, 'lib', 'cli', 'browser', 'terminal.js'));
  const { tree } = makeTree(t);
  for (const [label, stop, status] of [['q', (term) => term.input.emit('data', 'q'), 0],
    ['the signal', (term, controller) => controller.abort(), 130]]) {
    const term = fakeTerminal(t);
    const controller = new AbortController();
    let walkSignal = null;
    // A walk that ends only when its signal aborts, reporting once.
    const walk = (where, options) => new Promise((resolve, reject) => {
      walkSignal = options.signal;
      options.onProgress({ bytes: 2048n, files: 3, directories: 1 });
      options.signal.addEventListener('abort', () => reject(options.signal.reason), { once: true });
    });
    const call = run({
      argv: ['-i', tree], stdout: { isTTY: true, write() { return true; } }, stderr: { write() { return true; } },
      env: {}, loadFolderSize: () => walk, terminal: () => term, signal: controller.signal,
    });
    // The scan screen with the counts so far.
    assert.match(term.written(), /3 files.*1 directories.*2\.0 KiB/s, label);
    stop(term, controller);
    assert.equal(await call, status, label);
    assert.equal(walkSignal.aborted, true, label);
    assert.deepEqual(term.modes, [true, false], label);
    assert.ok(term.written().endsWith(leaveScreen), label);
  }
});

test('a scan loaded from a file is browsed as a walk is, and nothing on the disk is touched through it', async (t) => {
  const { browse } = require(path.join(root, 'lib', 'cli', 'browser', 'index.js'));
  const { sizeFormatter } = require(path.join(root, 'lib', 'cli', 'render.js'));
  const term = fakeTerminal(t);
  const loaded = {
    bytes: 30n, files: 2, directories: 2, errors: [], listedFiles: [{ name: 'f', bytes: 10n, allocated: 4096n }],
    children: [{ name: 'd', bytes: 20n, files: 1, directories: 1, children: [],
      listedFiles: [{ name: 'g', bytes: 20n, allocated: 8192n }] }],
  };
  const walks = [];
  const o = { size: 'apparent', hardLinks: 'each', exclude: [], oneFileSystem: false, threads: null };
  const browsing = browse({
    o, path: '/no/such/scan', folderSize: (...args) => walks.push(args), terminal: () => term, stderr: null,
    report: null, format: sizeFormatter({ block: 1n, suffix: '' }), colour: false, loaded,
  });
  const screens = [];
  // What the screen holds after the last write: the rows of its last draw.
  const last = () => term.written().split('\x1b[1;1H').at(-1).replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '\n');
  for (const [key, expected] of [['', /20 +66\.7%.*\/d.*10 +33\.3%.* f.*30 apparent size/s],
    ['d', /nothing is deleted/], ['r', /nothing is walked/], ['a', /12288 disk usage/],
    ['\r', /8192 +100\.0% .* g.*8192 disk usage/s]]) {
    if (key) term.input.emit('data', key);
    screens.push(last());
    assert.match(last(), expected, JSON.stringify(key));
  }
  term.input.emit('data', 'q');
  assert.equal(await browsing, 0);
  assert.deepEqual(walks, []);
  assert.deepEqual(term.modes, [true, false]);
});

test('a walk again that fails says why and the browser goes on', async (t) => {
  const { run } = require(path.join(root, 'lib', 'cli', 'run.js'));
  const { tree } = makeTree(t);
  const term = fakeTerminal(t);
  let calls = 0;
  const walk = () => {
    calls += 1;
    if (calls > 1) return Promise.reject(new Error('EIO: i/o error, scandir'));
    return Promise.resolve({ bytes: 5100n, files: 2, directories: 1, errors: [], children: [] });
  };
  const call = run({
    argv: ['-i', '-b', tree], stdout: { isTTY: true, write() { return true; } }, stderr: { write() { return true; } },
    env: {}, loadFolderSize: () => walk, terminal: () => term,
  });
  const last = () => term.written().split('\x1b[1;1H').at(-1);
  // The first screen, then r (walk again) and a (the other measure) fail.
  for (const key of ['r', 'a']) {
    await new Promise((resolve) => setImmediate(resolve));
    term.input.emit('data', key);
    for (let i = 0; i < 100 && !last().includes('Cannot walk it'); i += 1) await new Promise((r) => setImmediate(r));
    assert.match(last(), /Cannot walk it: I\/o error/, key);
    assert.match(last(), /5000 .* small\.txt/s, key);
  }
  term.input.emit('data', 'q');
  assert.equal(await call, 0);
  assert.equal(calls, 3);
});
