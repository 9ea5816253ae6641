'use strict';
// The command against GNU du itself: a table of flags × paths, each run
// through bin/sizewalk.js and du in the same directory, comparing standard
// output byte for byte, standard error line for line (du's "du: " read as
// "sizewalk: ") and the exit status. Where sizewalk differs on purpose the
// case says how and why, and the comparison applies that difference to
// du's output, so the rest is still compared.
//
// Both count as du counts by default: what each entry occupies, directories
// and links too, each object once across the paths (-l: every name). Two
// defaults of the command's own differ, and its side of every case sets
// them to du's: the lines of every directory (sizewalk shows the total
// only, as -s, unless told a depth: `-d` past any tree's depth) and du's
// order (sizewalk puts the largest first: --sort=none). Every case names a
// unit, as sizewalk's default one is -h.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { addonPath, makeTempDir, mountNamespaceRefusal, removeTree } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const bin = path.join(root, 'bin', 'sizewalk.js');
const { escapeText } = require(path.join(root, 'lib', 'cli', 'render.js'));

// The cases that start the runtime from a shell: Deno, so started, reads
// the script's arguments as its own.
const fromShellRefusal = globalThis.Deno === undefined ? null :
  'Deno started from a shell reads the script\'s arguments as its own';

// The command's side of every case: du's lines and order (see above).
function oursOf(args) {
  const dashes = args.indexOf('--');
  const flags = dashes === -1 ? args : args.slice(0, dashes);
  const summary = flags.some((a) => /^-[a-zA-Z0-9]*[sd]/.test(a) || /^--(max-depth|summarize)/.test(a));
  const ours = summary ? ['--sort=none'] : ['--sort=none', '-d', '99999'];
  return [...ours, ...args];
}

// The files of the fixture: name to length; `sparse` has no blocks.
const files = {
  empty: 0, small: 7, k1: 1024, odd: 1536, ten: 10239, big: 1048577, mega: 1048064, sparse: 5_000_000_000,
  "it's": 3, 'two words': 12, 'ctl\x1b\x07x': 5,
};

function makeFixture() {
  const dir = makeTempDir('sizewalk-du-oracle-');
  for (const [name, length] of Object.entries(files)) {
    const file = path.join(dir, name);
    if (name === 'sparse') {
      fs.closeSync(fs.openSync(file, 'w'));
      fs.truncateSync(file, length);
    } else {
      fs.writeFileSync(file, Buffer.alloc(length, 0x61));
    }
  }
  fs.linkSync(path.join(dir, 'small'), path.join(dir, 'hard'));
  // A tree: hard links inside it and to a name outside it, a sparse file,
  // links to a directory and to a file, an empty directory.
  for (const [name, length] of [['tree/a/f1', 1536], ['tree/a/f2', 10239], ['tree/a/sub/f3', 7], ['tree/b/big', 70000],
    ['tree/empty/', 0]]) {
    fs.mkdirSync(path.join(dir, path.dirname(name)), { recursive: true });
    if (name.endsWith('/')) fs.mkdirSync(path.join(dir, name));
    else fs.writeFileSync(path.join(dir, name), Buffer.alloc(length, 0x62));
  }
  fs.linkSync(path.join(dir, 'tree/a/f1'), path.join(dir, 'tree/a/sub/hl'));
  fs.linkSync(path.join(dir, 'tree/a/f1'), path.join(dir, 'tree/b/hl2'));
  fs.linkSync(path.join(dir, 'tree/a/sub/f3'), path.join(dir, 'outside-hl'));
  fs.closeSync(fs.openSync(path.join(dir, 'tree/b/sparse2'), 'w'));
  fs.truncateSync(path.join(dir, 'tree/b/sparse2'), 3 << 20);
  fs.symlinkSync('a', path.join(dir, 'tree/link-to-a'));
  fs.symlinkSync('a/f1', path.join(dir, 'tree/flink'));
  fs.symlinkSync('tree', path.join(dir, 'lnk'));
  // Names inside the tree with a control byte and with bytes that are not
  // UTF-8.
  fs.mkdirSync(path.join(dir, 'tree/a/ctl\x01d'));
  fs.writeFileSync(path.join(dir, 'tree/a/ctl\x01d/f'), 'xyz');
  const bad = Buffer.concat([Buffer.from(path.join(dir, 'tree/b/bad')), Buffer.from([0xff, 0xfe])]);
  fs.mkdirSync(bad);
  fs.writeFileSync(Buffer.concat([bad, Buffer.from('/g')]), 'abcdefg');
  // Times of every age, for --time: a directory's newest is what lies in it
  // or below it, its own among them. Directories last, as naming in them
  // moves their times.
  for (const [name, when] of [['tree/a/f2', '2031-05-06T07:08:09Z'], ['tree/a/sub/f3', '2001-02-03T04:05:06Z'],
    ['tree/b/big', '2010-10-10T10:10:10Z'], ['tree/b/sparse2', '1999-12-31T23:59:59Z'], ['tree/a/sub', '1990-01-01T00:00:00Z'],
    ['tree/b', '2005-06-07T08:09:10Z'], ['tree/empty', '1980-01-02T03:04:05Z']]) {
    fs.utimesSync(path.join(dir, name), new Date(when), new Date(when));
  }
  fs.writeFileSync(path.join(dir, 'list'), 'small\0odd\0');
  fs.writeFileSync(path.join(dir, 'list-gap'), 'small\0\0odd\0missing\0');
  return dir;
}

const flagSets = [
  ['-b'], ['-h'], ['--si'], ['-k'], ['-m'], ['-BM'], ['-B', '1000'], ['-BKB'], ['-B2K'], ['-BKiB'],
  ['--block-size=1M'], ['-bc'], ['-hc'], ['-b0'], ['-kc0'], ['-b', '-t', '1K'], ['-b', '-t', '-1K'],
  ['-kc', '-t', '2K'], ['-h', '-t', '1M'], ['-b', '-d', '3'], ['-sb'], ['-sh', '--si'], ['-mc', '-b'],
];
const pathSets = [
  ['small'],
  ['empty', 'small', 'k1', 'odd', 'ten'],
  ['big', 'mega', 'sparse'],
  ['small', 'hard', 'small'],
  ['missing'],
  ['small', 'missing', 'odd'],
  ["it's", 'two words', "gone'", 'x\ny'],
  ['ctl\x1b\x07x', 'k1'],
];

// How sizewalk differs on purpose, as a change to du's standard output
// (each line without its end, which is kept as du wrote it).
const differences = {
  // Control characters in a name are shown escaped (\x1b, \n...): a
  // crafted name can neither split a line nor reach the terminal raw. du
  // writes them as they are.
  escaped: (line) => line.replace(/(?<=\t).*/s, escapeText),
  // The same for the path after the last tab (the time of --time before it).
  // A name's bytes that are not UTF-8 are shown decoded, U+FFFD for each
  // (as Node decodes them, and as folderSize gives names): both outputs are
  // compared so decoded.
  escapedPath: (line) => line.replace(/[^\t]*$/, escapeText),
};

// Over directory trees: every entry's own size, hard links inside and
// across the paths, links named as paths (-P, -H, -D), overlapping paths in
// both orders, a path named twice, --exclude, -S, --time and --inodes, names
// with a control byte or bytes that are not UTF-8.
const treeFlagSets = [
  ['-b'], ['-k'], ['-bc'], ['-kc'], ['-sk'], ['-sb'], ['-bl'], ['-kcl'], ['-bcH'], ['-kcD'], ['-k', '-d', '1'],
  ['-bc', '-d', '0'], ['-hc'], ['--si', '-c'], ['-kcP'], ['-bx'], ['-kc', '--exclude=f1'], ['-b', '-t', '2K'],
  ['-BM', '-c'], ['-sbcl'], ['-bc', '--apparent-size'], ['-c', '-B1'],
  // Patterns over the whole path and its parts, as du matches them (a path
  // given is matched too); a directory's line without its subdirectories.
  ['-b', '--exclude=a/sub'], ['-k', '--exclude=*/f?'], ['-bc', '--exclude=tree/b'], ['-kc', '--exclude=a'],
  ['-bS'], ['-kcS'], ['-sbS'], ['-bcS', '-d', '1'],
  // The newest modification time after each size (local time, as du).
  ['-k', '--time'], ['-bc', '--time'], ['-sk', '--time', '--time-style=iso'], ['-kc', '--time', '--time-style=long-iso'],
  // Entries counted, not their sizes.
  ['--inodes'], ['-c', '--inodes'], ['-sl', '--inodes'], ['-hc', '--inodes'], ['-kS', '--inodes'], ['-b', '--inodes'],
];
const treePathSets = [
  ['tree'], ['tree/a', 'tree/b'], ['tree', 'tree/a'], ['tree/a', 'tree'], ['tree/a/sub', 'tree', 'tree/a'], ['lnk'],
  ['lnk', 'tree'], ['tree', 'outside-hl'], ['outside-hl', 'tree'], ['tree/link-to-a', 'tree/flink'],
  ['tree/a', 'tree/a'],
];

const cases = [];
for (const flags of treeFlagSets) {
  for (const paths of treePathSets) cases.push({ args: [...flags, '--', ...paths], difference: 'escapedPath' });
}
for (const flags of flagSets) {
  for (const paths of pathSets) {
    const difference = paths.some((p) => /[\x00-\x1f]/.test(p)) ? 'escaped' : null;
    cases.push({ args: [...flags, '--', ...paths], difference });
  }
}
cases.push(
  { args: ['-b', '--files0-from=list'] },
  { args: ['-bc', '--files0-from=list-gap'] },
  { args: ['-h', '--files0-from=-'], input: 'big\0sparse' },
  { args: ['-b', '--files0-from=-'], input: '' },
  { args: ['-b', '--files0-from=none'] },
  { args: ['-b', '--', ''] },
  { args: ['-bc', '--', 'small', '', 'odd'] },
  { args: ['-b', '-d', '99999', 'small'] },
);

function runOf(command, args, { cwd, input }) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { cwd, env: { ...process.env, LC_ALL: 'C.UTF-8', COLUMNS: '' } });
    const out = [];
    const err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    // A command that reads no input may be gone before it is written.
    child.stdin.on('error', () => {});
    child.stdin.end(input ?? '');
    child.on('close', (status) => resolve({ status, stdout: Buffer.concat(out), stderr: Buffer.concat(err) }));
  });
}

test('GNU du and sizewalk print the same, byte for byte, with the same exit status', async (t) => {
  const du = spawnSync('du', ['--version'], { encoding: 'utf8' });
  if (du.error || !/GNU coreutils/.test(du.stdout)) return t.skip('no GNU du here');
  const cwd = makeFixture();
  t.after(() => removeTree(cwd));
  assert.ok(cases.length >= 150, `${cases.length} cases`);
  // A few at a time: each is two processes.
  const results = new Array(cases.length);
  let next = 0;
  const worker = async () => {
    for (let i = next++; i < cases.length; i = next++) {
      const { args, input } = cases[i];
      results[i] = await Promise.all([runOf('du', args, { cwd, input }),
        runOf(process.execPath, [bin, ...oursOf(args)], { cwd, input })]);
    }
  };
  await Promise.all(Array.from({ length: 6 }, worker));
  let compared = 0;
  for (const [i, { args, difference }] of cases.entries()) {
    const [ofDu, ours] = results[i];
    const label = JSON.stringify(args);
    const end = args.some((a) => /^-[a-zA-Z]*0/.test(a)) ? '\0' : '\n';
    let expected = ofDu.stdout.toString('utf8');
    if (difference) expected = expected.split(end).map(differences[difference]).join(end);
    assert.equal(ours.stdout.toString('utf8'), expected, `stdout of ${label}`);
    assert.equal(ours.status, ofDu.status, `status of ${label}`);
    assert.equal(ours.stderr.toString('utf8'), ofDu.stderr.toString('utf8').replaceAll(/^(?:\/\S*\/)?du: /gm, 'sizewalk: '),
      `stderr of ${label}`);
    compared += 1;
  }
  assert.equal(compared, cases.length);
});

// -a: a line for every entry, files, links, a FIFO and directories
// interleaved as du's traversal meets them, a file with several names only
// on the first name met (every name under -l), each under the counting
// the flags ask for; and over a working directory that was removed.
const allFlagSets = [
  ['-ab'], ['-ak'], ['-abl'], ['-ak', '-d', '1'], ['-ab', '-d', '2'], ['-abS'], ['-akS', '-d', '1'], ['-a', '--inodes'],
  ['-akl', '--inodes'], ['-ab0'], ['-ak', '--time'], ['-abc', '--time', '--time-style=iso'], ['-ab', '--exclude=f1'],
  ['-ak', '--exclude=a/sub'], ['-abc'], ['-ab', '-t', '2K'], ['-ab', '-t', '-1K'], ['-ah'], ['-a', '--si'], ['-aBM'],
  ['-akD'], ['-abH'], ['-abx'], ['-ak', '--apparent-size'],
];
const allPathSets = [
  ['tree'], ['tree/a', 'tree/b'], ['tree', 'outside-hl'], ['outside-hl', 'tree'], ['tree/a', 'tree'], ['lnk'],
  ['tree/b/fifo', 'tree'], ['tree/flink', 'tree'], ['.'],
];

test('-a: every entry\'s line, byte for byte as du\'s, with the same exit status', async (t) => {
  const du = spawnSync('du', ['--version'], { encoding: 'utf8' });
  if (du.error || !/GNU coreutils/.test(du.stdout)) return t.skip('no GNU du here');
  const cwd = makeFixture();
  t.after(() => removeTree(cwd));
  // Besides the shared tree: a FIFO, a link with a second name in another
  // directory, and a FIFO's second name.
  spawnSync('mkfifo', [path.join(cwd, 'tree/b/fifo')]);
  fs.linkSync(path.join(cwd, 'tree/flink'), path.join(cwd, 'tree/b/flink-again'));
  fs.linkSync(path.join(cwd, 'tree/b/fifo'), path.join(cwd, 'tree/a/sub/fifo-again'));
  const allCases = [];
  for (const flags of allFlagSets) {
    for (const paths of allPathSets) allCases.push([...flags, '--', ...paths]);
  }
  const results = new Array(allCases.length);
  let next = 0;
  const worker = async () => {
    for (let i = next++; i < allCases.length; i = next++) {
      results[i] = await Promise.all([runOf('du', allCases[i], { cwd }),
        runOf(process.execPath, [bin, ...oursOf(allCases[i])], { cwd })]);
    }
  };
  await Promise.all(Array.from({ length: 6 }, worker));
  for (const [i, args] of allCases.entries()) {
    const [ofDu, ours] = results[i];
    const label = JSON.stringify(args);
    const end = args.some((a) => /^-[a-zA-Z]*0/.test(a)) ? '\0' : '\n';
    const expected = ofDu.stdout.toString('utf8').split(end).map(differences.escapedPath).join(end);
    assert.equal(ours.stdout.toString('utf8'), expected, `stdout of ${label}`);
    assert.equal(ours.status, ofDu.status, `status of ${label}`);
    assert.equal(ours.stderr.toString('utf8'), ofDu.stderr.toString('utf8').replaceAll(/^(?:\/\S*\/)?du: /gm, 'sizewalk: '),
      `stderr of ${label}`);
  }
});

test('a working directory that was removed: du\'s lines and status', async (t) => {
  const du = spawnSync('du', ['--version'], { encoding: 'utf8' });
  if (du.error || !/GNU coreutils/.test(du.stdout)) return t.skip('no GNU du here');
  if (fromShellRefusal) return t.skip(fromShellRefusal);
  const holder = makeTempDir('sizewalk-du-gone-');
  t.after(() => removeTree(holder));
  let n = 0;
  // Each run in a directory of its own, removed by the shell that then
  // becomes the command.
  const inRemoved = (command, args) => {
    const cwd = path.join(holder, `gone${n++}`);
    fs.mkdirSync(cwd);
    return runOf('sh', ['-c', 'rmdir "$PWD" && exec "$@"', 'sh', command, ...args], { cwd });
  };
  for (const args of [['-sb'], ['-k'], ['-ab'], ['-bc', '.'], ['-skc', '.', 'missing'], ['-sb', '..']]) {
    // One after the other: `..` is the holder, which each run's directory
    // is in until it is removed.
    const ofDu = await inRemoved('du', args);
    const ours = await inRemoved(process.execPath, [bin, ...oursOf(args)]);
    const label = JSON.stringify(args);
    assert.equal(ours.stdout.toString('utf8'), ofDu.stdout.toString('utf8'), `stdout of ${label}`);
    assert.equal(ours.status, ofDu.status, `status of ${label}`);
    assert.equal(ours.stderr.toString('utf8'), ofDu.stderr.toString('utf8').replaceAll(/^(?:\/\S*\/)?du: /gm, 'sizewalk: '),
      `stderr of ${label}`);
  }
});

// Where the command line is wrong, du and sizewalk say the same; for a
// misuse (a pointer to --help follows) sizewalk exits 2 where du exits 1:
// a usage error stays apart from a walk that could not read everything.
test('faults of the command line in du\'s words; a misuse exits 2 where du says 1', async (t) => {
  const du = spawnSync('du', ['--version'], { encoding: 'utf8' });
  if (du.error || !/GNU coreutils/.test(du.stdout)) return t.skip('no GNU du here');
  const cwd = makeTempDir('sizewalk-du-usage-');
  t.after(() => removeTree(cwd));
  const faults = [['-B', '0'], ['-B', 'x'], ['-B1.5K'], ['-B', '16E'], ['--block-size=x'], ['-t', 'x'], ['-t', '-0'],
    ['-t', '1.5'], ['--threshold=x'], ['-X', 'none'], ['--nope'], ['-q'], ['--files0-from=-', 'x'], ['-as'],
    ['--all', '--summarize', 'x']];
  for (const args of faults) {
    const [ofDu, ours] = await Promise.all([runOf('du', args, { cwd }), runOf(process.execPath, [bin, ...args], { cwd })]);
    const label = JSON.stringify(args);
    const misuse = /Try '(?:\/\S*\/)?du --help'/.test(ofDu.stderr.toString());
    assert.equal(ofDu.status, 1, label);
    assert.equal(ours.status, misuse ? 2 : 1, label);
    const tryDu = ofDu.stderr.toString().replace(/Try '(?:\/\S*\/)?du --help'/, "Try 'sizewalk --help'").replaceAll(/^(?:\/\S*\/)?du: /gm,
      'sizewalk: ');
    assert.equal(ours.stderr.toString(), tryDu, label);
  }
});

// Directories that cannot be read, cannot be searched (read but not
// entered: each name in them cannot be looked at) or neither, as a user
// meets them: the command and du run as nobody when this process is root,
// which reads everything; the package is staged where nobody can read it.
test('unreadable and unsearchable directories: du\'s lines, du\'s messages, du\'s status', async (t) => {
  const du = spawnSync('du', ['--version'], { encoding: 'utf8' });
  if (du.error || !/GNU coreutils/.test(du.stdout)) return t.skip('no GNU du here');
  const stage = makeTempDir('sizewalk-du-denied-');
  t.after(() => removeTree(stage));
  fs.chmodSync(stage, 0o755);
  const pkg = path.join(stage, 'pkg');
  for (const item of ['bin', 'lib', 'index.js', 'package.json']) {
    fs.cpSync(path.join(root, item), path.join(pkg, item), { recursive: true });
  }
  const built = path.join(root, 'build', 'Release', 'sizewalk.node');
  fs.mkdirSync(path.join(pkg, 'build', 'Release'), { recursive: true });
  fs.copyFileSync(fs.existsSync(addonPath) ? addonPath : built, path.join(pkg, 'build', 'Release', 'sizewalk.node'));
  spawnSync('chmod', ['-R', 'a+rX', pkg]);
  const cwd = path.join(stage, 'cwd');
  for (const [name, length] of [['perm/ok/f', 100], ['perm/nx/f', 200], ['perm/nx/sub/g', 300], ['perm/nr/f', 400],
    ['perm/locked/f', 500], ['perm/z', 9]]) {
    fs.mkdirSync(path.join(cwd, path.dirname(name)), { recursive: true });
    fs.writeFileSync(path.join(cwd, name), Buffer.alloc(length, 0x63));
  }
  spawnSync('chmod', ['-R', 'a+rX', cwd]);
  fs.chmodSync(path.join(cwd, 'perm/nx'), 0o644);
  fs.chmodSync(path.join(cwd, 'perm/nr'), 0o311);
  fs.chmodSync(path.join(cwd, 'perm/locked'), 0);
  const asNobody = process.getuid?.() === 0 ? { uid: 65534, gid: 65534 } : {};
  const probe = spawnSync(process.execPath, [path.join(pkg, 'bin', 'sizewalk.js'), '--version'],
    { cwd, encoding: 'utf8', ...asNobody });
  if (probe.error || probe.status !== 0) return t.skip(`cannot run unprivileged: ${probe.error?.message ?? probe.stderr}`);
  const flagSets = [['-b'], ['-k'], ['-bc'], ['-sk'], ['-kcl'], ['-sbc']];
  const pathSets = [['perm'], ['perm/nx'], ['perm/nr'], ['perm/nx', 'perm'], ['perm/nr/f', 'perm'], ['perm/nx/f']];
  const run = (command, args) => new Promise((resolve) => {
    const child = spawn(command, args, { cwd, env: { ...process.env, LC_ALL: 'C.UTF-8', COLUMNS: '' }, ...asNobody });
    const out = [];
    const err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    child.on('close', (status) => resolve({ status, stdout: Buffer.concat(out).toString(),
      stderr: Buffer.concat(err).toString() }));
  });
  let compared = 0;
  for (const flags of flagSets) {
    for (const paths of pathSets) {
      const args = [...flags, '--', ...paths];
      const [ofDu, ours] = await Promise.all([run('du', args),
        run(process.execPath, [path.join(pkg, 'bin', 'sizewalk.js'), ...oursOf(args)])]);
      const label = JSON.stringify(args);
      assert.equal(ours.stdout, ofDu.stdout, `stdout of ${label}`);
      assert.equal(ours.status, ofDu.status, `status of ${label}`);
      assert.equal(ours.stderr, ofDu.stderr.replaceAll(/^(?:\/\S*\/)?du: /gm, 'sizewalk: '), `stderr of ${label}`);
      compared += 1;
    }
  }
  assert.equal(compared, flagSets.length * pathSets.length);
});

// A tmpfs mounted inside a tree, in a private mount namespace: -x leaves
// it out, as du -x does (the mount point itself too), and without -x it is
// counted. Each case runs du, then the command, in the one namespace.
// Runs each of `cases` through du and the command in a mount namespace of
// its own, once a tmpfs is mounted on x/mnt below the tree `make(cwd)`
// made (with x/mnt/in/big, 5,000 bytes, in it), and compares both outputs
// and statuses; skips where GNU du, the shell or the namespace is missing.
async function inMountedTmpfs(t, prefix, make, cases) {
  const du = spawnSync('du', ['--version'], { encoding: 'utf8' });
  if (du.error || !/GNU coreutils/.test(du.stdout)) return t.skip('no GNU du here');
  if (fromShellRefusal) return t.skip(fromShellRefusal);
  const refusal = mountNamespaceRefusal((dir) => ['-t', 'tmpfs', 'none', dir]);
  if (refusal) return t.skip(refusal);
  const cwd = makeTempDir(prefix);
  t.after(() => removeTree(cwd));
  make(cwd);
  // Each case's arguments, one a line, for the shell to split on.
  const script = 'mount -t tmpfs none x/mnt && mkdir x/mnt/in && head -c 5000 /dev/zero > x/mnt/in/big && ' +
    'while IFS= read -r theirs && IFS= read -r ours; do set -f; ' +
    'set -- $theirs; du "$@"; echo "status $?"; echo "--"; ' +
    'set -- $ours; LD_PRELOAD="$NODE_PRELOAD" "$SIZEWALK_NODE" "$SIZEWALK_BIN" "$@"; echo "status $?"; echo "=="; ' +
    'set +f; done';
  // du's arguments, then the command's, each a line.
  const input = cases.map((args) => `${args.join(' ')}\n${oursOf(args).join(' ')}`).join('\n');
  const result = spawnSync('unshare', ['--mount', '--propagation', 'private', 'sh', '-c', script], {
    cwd, input: `${input}\n`, encoding: 'utf8', timeout: 120_000,
    env: { ...process.env, LC_ALL: 'C.UTF-8', COLUMNS: '', LD_PRELOAD: '', NODE_PRELOAD: process.env.LD_PRELOAD ?? '',
      SIZEWALK_NODE: process.execPath, SIZEWALK_BIN: bin },
  });
  assert.equal(result.status, 0, result.stderr);
  const runs = result.stdout.split('==\n').slice(0, -1);
  assert.equal(runs.length, cases.length, result.stdout);
  for (const [i, text] of runs.entries()) {
    const [ofDu, ours] = text.split('--\n');
    assert.equal(ours, ofDu, JSON.stringify(cases[i]));
  }
}

test('a tmpfs mounted inside the tree: with and without -x, named as a path or not', (t) => inMountedTmpfs(t,
  'sizewalk-du-mount-', (cwd) => {
    for (const [name, length] of [['x/f', 1000], ['x/d/g', 10], ['x/mnt/hidden', 3]]) {
      fs.mkdirSync(path.join(cwd, path.dirname(name)), { recursive: true });
      fs.writeFileSync(path.join(cwd, name), Buffer.alloc(length, 0x64));
    }
  }, [['-bx', 'x'], ['-kx', 'x'], ['-b', 'x'], ['-k', 'x'], ['-skx', 'x', 'x/mnt'], ['-kcx', 'x/mnt', 'x'],
    ['-bcx', 'x', 'x/mnt'], ['-sbc', 'x/mnt', 'x'], ['-bx', 'x/mnt']]));

// The system's own trees, which change under a running machine (a package
// installed, a log written) and differ from one machine to the next: run
// when SIZEWALK_DU_SYSTEM names them (colon-separated, e.g. /usr:/var/lib).
// Each is run through both commands with -sk, and with every directory's
// line in du's order (-k; -b; -kl), the two runs of each pair at once; and
// after the first of its directories, which its line then leaves out.
// du reads directories through gnulib's fts, which sorts the entries of a
// directory of more than 10,000 by inode number (but on tmpfs, NFS and
// CIFS), to read them faster; sizewalk keeps the listing's order there as
// everywhere. A listed difference: the lines at or below such a directory
// are compared as a set, after all the others, compared in order. Lines
// hold no line end of their own (no -0 here).
function bigDirectoriesAsSets(text) {
  const lines = text.split('\n');
  const children = new Map();
  for (const line of lines) {
    const at = line.indexOf('\t');
    if (at === -1) continue;
    const parent = path.dirname(line.slice(at + 1));
    children.set(parent, (children.get(parent) ?? 0) + 1);
  }
  const big = [...children].filter(([, n]) => n > 10_000).map(([dir]) => `${dir}/`);
  if (big.length === 0) return text;
  const inBig = (line) => big.some((dir) => line.slice(line.indexOf('\t') + 1).startsWith(dir));
  return [...lines.filter((l) => !inBig(l)), '(as a set)', ...lines.filter(inBig).sort()].join('\n');
}

test('over the system\'s trees named in SIZEWALK_DU_SYSTEM, every line is du\'s', {
  skip: !process.env.SIZEWALK_DU_SYSTEM && 'SIZEWALK_DU_SYSTEM names no tree (e.g. /usr:/var/lib)',
}, async () => {
  for (const tree of process.env.SIZEWALK_DU_SYSTEM.split(':').filter(Boolean)) {
    const first = fs.readdirSync(tree, { withFileTypes: true }).find((entry) => entry.isDirectory());
    const part = first ? [['-skc', path.join(tree, first.name), tree]] : [];
    for (const args of [['-sk'], ['-k'], ['-b'], ['-kl'], ['-ak'], ...part]) {
      const full = args.length > 1 ? args : [...args, tree];
      const [ofDu, ours] = await Promise.all([runOf('du', full, {}),
        runOf(process.execPath, [bin, ...oursOf(full)], {})]);
      const label = JSON.stringify(full);
      const [theirs, mine] = [ofDu, ours].map((r) => bigDirectoriesAsSets(r.stdout.toString('utf8')));
      // Not assert.equal: its message would hold the whole of both.
      if (mine !== theirs) {
        const [a, b] = [theirs.split('\n'), mine.split('\n')];
        const at = a.findIndex((line, i) => line !== b[i]);
        assert.fail(`stdout of ${label} differs at line ${at + 1}: du ${JSON.stringify(a[at])}, ` +
          `sizewalk ${JSON.stringify(b[at])}`);
      }
      assert.equal(ours.status, ofDu.status, `status of ${label}`);
      assert.equal(ours.stderr.toString('utf8'), ofDu.stderr.toString('utf8').replaceAll(/^(?:\/\S*\/)?du: /gm,
        'sizewalk: '), `stderr of ${label}`);
    }
  }
});

// -L (--dereference): every symbolic link followed, below the paths too,
// on a tree of its own: links to files and directories inside and outside
// it, a chain of links, two more ways to one directory, a link to an
// ancestor and one above the path, links to nothing, to themselves and to
// each other, and hard links reached through a link. du -L counts each
// object once (directories too) unless -l, where it leaves out only a
// directory it is already in; both are compared under every unit, with
// -s, -d, -c, -S, --inodes and -x, and against -P and -H given before or
// after it (the last of the three counts).
function makeLinkFixture() {
  const dir = makeTempDir('sizewalk-du-links-');
  const file = (name, length) => {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), Buffer.alloc(length, 0x65));
  };
  const link = (target, name) => fs.symlinkSync(target, path.join(dir, name));
  for (const [name, length] of [['L/real', 1000], ['L/zz', 2222], ['L/sub/f', 5000], ['L/sub/deep/g', 40],
    ['outside/o1', 300], ['outside/inner/o2', 12]]) {
    file(name, length);
  }
  fs.linkSync(path.join(dir, 'L/sub/f'), path.join(dir, 'L/sub/hl'));
  fs.linkSync(path.join(dir, 'outside/o1'), path.join(dir, 'L/o1-hard'));
  for (const [target, name] of [['real', 'L/lf'], ['lf', 'L/lf2'], ['sub', 'L/ld'], ['sub', 'L/ld2'],
    ['../real', 'L/sub/back'], ['..', 'L/sub/up'], ['../..', 'L/sub/deep/up2'], ['.', 'L/sub/here'],
    ['..', 'L/top'], ['../outside', 'L/out'], ['../outside/o1', 'L/outf'], ['nowhere', 'L/dang'], ['self', 'L/self'],
    ['b', 'L/a'], ['a', 'L/b'], ['L', 'lroot']]) {
    link(target, name);
  }
  return dir;
}

const linkFlagSets = [
  ['-L', '-b'], ['-L', '-k'], ['-L', '-bl'], ['-L', '-kl'], ['-L', '-sb'], ['-L', '-sk'], ['-L', '-skl'],
  ['-L', '-b', '-d', '1'], ['-L', '-kc'], ['-L', '-bx'], ['--dereference', '-bc'], ['-Lbc'], ['-L', '-h'],
  ['-P', '-L', '-k'], ['-L', '-P', '-kc'], ['-H', '-L', '-b'], ['-L', '-H', '-kc'], ['-L', '--inodes'],
  ['-L', '-bS'], ['-L', '-kcl', '-d', '1'],
];
const linkPathSets = [
  ['L'], ['L/ld', 'L'], ['L', 'L/ld'], ['L', 'outside'], ['outside', 'L'], ['L/lf'], ['L/dang'], ['lroot'],
  ['L/sub', 'L/ld2'], ['L/self', 'L/real'],
];

test('-L: links followed below the paths as du -L follows them, byte for byte, with the same exit status',
  async (t) => {
    const du = spawnSync('du', ['--version'], { encoding: 'utf8' });
    if (du.error || !/GNU coreutils/.test(du.stdout)) return t.skip('no GNU du here');
    const cwd = makeLinkFixture();
    t.after(() => removeTree(cwd));
    const linkCases = linkFlagSets.flatMap((flags) => linkPathSets.map((paths) => [...flags, '--', ...paths]));
    const results = new Array(linkCases.length);
    let next = 0;
    const worker = async () => {
      for (let i = next++; i < linkCases.length; i = next++) {
        results[i] = await Promise.all([runOf('du', linkCases[i], { cwd }),
          runOf(process.execPath, [bin, ...oursOf(linkCases[i])], { cwd })]);
      }
    };
    await Promise.all(Array.from({ length: 6 }, worker));
    // Listed difference: under -s no line needs du's first way to a
    // directory met twice, so the command walks on every core, and a
    // directory with several ways to it is walked through the one met
    // first. A message about an entry inside it may then name another way
    // to that entry than du's, in another order. Those cases compare the
    // entries the messages name, each by where it truly is.
    const where = (name) => {
      try {
        return path.join(fs.realpathSync(path.join(cwd, path.dirname(name))), path.basename(name));
      } catch {
        return name;
      }
    };
    const byEntry = (text) => text.split('\n').filter(Boolean)
      .map((line) => line.replace(/'([^']*)'/, (quoted, name) => `'${where(name)}'`)).sort();
    for (const [i, args] of linkCases.entries()) {
      const [ofDu, ours] = results[i];
      const label = JSON.stringify(args);
      assert.equal(ours.stdout.toString('utf8'), ofDu.stdout.toString('utf8'), `stdout of ${label}`);
      assert.equal(ours.status, ofDu.status, `status of ${label}`);
      const expected = ofDu.stderr.toString('utf8').replaceAll(/^(?:\/\S*\/)?du: /gm, 'sizewalk: ');
      const summarized = args.slice(0, args.indexOf('--')).some((flag) => /^-[^-]*s/.test(flag));
      if (summarized) {
        assert.deepEqual(byEntry(ours.stderr.toString('utf8')), byEntry(expected), `stderr of ${label}`);
      } else {
        assert.equal(ours.stderr.toString('utf8'), expected, `stderr of ${label}`);
      }
    }
    // Not every case is quiet: the links that lead nowhere are told, and
    // make the status 1, where a path holds them.
    assert.ok(results.some(([ofDu]) => ofDu.status === 1) && results.some(([ofDu]) => ofDu.status === 0));
  });

// -L with -x: a tmpfs mounted inside the tree, reached by its own path and
// through links to it, to a directory in it and to a file in it; -x leaves
// out all of them, as du -x -L does.
test('-L: links into a tmpfs mounted inside the tree, with and without -x', (t) => inMountedTmpfs(t,
  'sizewalk-du-links-mount-', (cwd) => {
    fs.mkdirSync(path.join(cwd, 'x/mnt'), { recursive: true });
    fs.writeFileSync(path.join(cwd, 'x/f'), Buffer.alloc(1000, 0x66));
    for (const [target, name] of [['mnt', 'x/lm'], ['mnt/in', 'x/lin'], ['mnt/in/big', 'x/lbig']]) {
      fs.symlinkSync(target, path.join(cwd, name));
    }
  }, [['-L', '-bx', 'x'], ['-L', '-kx', 'x'], ['-L', '-b', 'x'], ['-L', '-k', 'x'], ['-L', '-skx', 'x'],
    ['-L', '-bclx', 'x'], ['-L', '-bcx', 'x', 'x/lin'], ['-L', '-kcx', 'x/lm', 'x'], ['-L', '-sbx', 'x/lbig']]));
