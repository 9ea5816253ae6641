'use strict';
// The sizewalk command as a user meets it: the real bin/sizewalk.js in a
// child process, over temp trees. Its lines are tested from literal trees in
// cli_render.test.js; the terminal (progress, colour, Ctrl-C) in
// cli_terminal.test.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { addonPath, childPath, duUsage, makeTempDir, removeTree, runNodeThroughShell, writeTree } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const bin = path.join(root, 'bin', 'sizewalk.js');
const { version } = require(path.join(root, 'package.json'));
const render = require(path.join(root, 'lib', 'cli', 'render.js'));

// The command with `args` in `cwd`; COLUMNS and NO_COLOR as the test says.
function sizewalk(args, { cwd = root, env = {}, ...options } = {}) {
  const result = spawnSync(process.execPath, [bin, ...args], {
    cwd, encoding: 'utf8', timeout: 60_000, env: { ...process.env, COLUMNS: '', ...env }, ...options,
  });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

const tryHelp = "Try 'sizewalk --help' for more information.\n";

// big (2.5 KiB: a, b/c), small (7 B), empty; 2567 bytes in 3 files.
function smallTree(t) {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { big: { a: 1536, b: { c: 1024 } }, small: { d: 7 }, empty: {}, '-dash': { e: 3 } });
  return dir;
}

// The environment of a shell that starts this runtime again: a sanitizer's
// runtime preloaded into node is kept out of the shell and of du (they
// crash under ThreadSanitizer's) and given back to node as NODE_PRELOAD.
function shellEnv() {
  const env = { ...process.env, NODE_PRELOAD: process.env.LD_PRELOAD ?? '' };
  delete env.LD_PRELOAD;
  return env;
}

// What du counts for each of `names` in `cwd` on its own, by name:
// apparent sizes (-b) or what each occupies on disk (the default).
function usageOf(cwd, names, options = {}) {
  return Object.fromEntries(names.map((name) => [name, duUsage(cwd, [name], options)[0]]));
}

test('one line per path in the order given, in every unit and with du\'s short flags combined', (t) => {
  const cwd = smallTree(t);
  const names = ['big', 'small', 'empty', '-dash', '.', 'big/b'];
  // Every entry counts its own size, the directories' own among them, which
  // differ from one file system to another: the lines are made of them.
  const b = usageOf(cwd, names);
  const k = usageOf(cwd, names, { allocated: true });
  const h = render.sizeFormatter('iec');
  const si = render.sizeFormatter('si');
  const blocks = (bytes, size) => (bytes + size - 1n) / size;
  const json = (p, bytes, files, directories) => JSON.stringify({ path: p, bytes: String(bytes), files, directories,
    errors: [] });
  const sum = b.big + b.small;
  const cases = [
    [['big', 'small', 'empty'], `${h(k.big)}\tbig\n${h(k.small)}\tsmall\n${h(k.empty)}\tempty\n`],
    [['-sh', '.'], `${h(k['.'])}\t.\n`],
    [['-sh'], `${h(k['.'])}\t.\n`],  // no path: the working directory
    [[], `${h(k['.'])}\t.\n`],
    [['-shx', 'big'], `${h(k.big)}\tbig\n`],
    [['-bc', 'big', 'small'], `${b.big}\tbig\n${b.small}\tsmall\n${sum}\ttotal\n`],
    // A directory named again, as du: shown and totalled once, by its first name.
    [['-bc', 'big', 'small', './big/', 'big'], `${b.big}\tbig\n${b.small}\tsmall\n${sum}\ttotal\n`],
    [['-sb', '.', 'big/..'], `${b['.']}\t.\n`],
    // A directory inside one named before is counted there, as du: left out.
    [['-bc', 'big', 'small', 'big/b', './big/b/'], `${b.big}\tbig\n${b.small}\tsmall\n${sum}\ttotal\n`],
    [['-sb', '.', 'big/b'], `${b['.']}\t.\n`],
    // Named before the directory that holds it, it is left out of the
    // holder's line, as du leaves it out: each byte counts once.
    [['-bc', 'big/b', 'big'], `${b['big/b']}\tbig/b\n${b.big - b['big/b']}\tbig\n${b.big}\ttotal\n`],
    // Excluded files are not met, the directory that holds them is.
    [['-b', '--exclude=c', 'big', 'big/b'], `${b.big - 1024n}\tbig\n`],
    [['-csb', '--count', 'big', 'small'], `${b.big}\t2\tbig\n${b.small}\t1\tsmall\n${sum}\t3\ttotal\n`],
    [['big', '-b'], `${b.big}\tbig\n`],  // options after the paths, as GNU reads them
    [['--si', 'big'], `${si(k.big)}\tbig\n`],
    [['-b', '--human-readable', 'big'], `${h(b.big)}\tbig\n`],  // the last unit wins; -b's apparent size stays
    // du's blocks, rounded up; a -B unit without a number is shown.
    [['-k', 'big', 'small'], `${blocks(k.big, 1024n)}\tbig\n${blocks(k.small, 1024n)}\tsmall\n`],
    [['-m', 'big'], `${blocks(k.big, 1n << 20n)}\tbig\n`],
    [['-B', '1000', 'big'], `${blocks(k.big, 1000n)}\tbig\n`],
    [['-BKB', 'big'], `${blocks(k.big, 1000n)}kB\tbig\n`],
    [['--block-size=K', '-c', 'big', 'small'],
      `${blocks(k.big, 1024n)}K\tbig\n${blocks(k.small, 1024n)}K\tsmall\n${blocks(k.big + k.small, 1024n)}K\ttotal\n`],
    [['-k', '-b', 'big'], `${b.big}\tbig\n`],
    // -t: at least SIZE, or at most -SIZE; the total is always there.
    [['-b', '-d1', '-t', `${b.small + 1n}`, 'big', 'small'], `${b['big/b']}\tbig/b\n${b.big}\tbig\n`],
    [['-bc', '-t', `-${b.small}`, 'big', 'small'], `${b.small}\tsmall\n${sum}\ttotal\n`],
    [['-bc0', 'big', 'small'], `${b.big}\tbig\x00${b.small}\tsmall\x00${sum}\ttotal\x00`],
    [['-b', '--sort=none', '-d1', 'big'], `${b['big/b']}\tbig/b\n${b.big}\tbig\n`],
    [['--by', '--', '-dash'], `${b['-dash']}\t-dash\n`],  // a long name's prefix; '--' ends the options
    [['-s', '-d', '0', '-b', 'big'], `${b.big}\tbig\n`],  // depth 0 is -s
    // Any depth, as du: past the deepest breakdown means all of it.
    [['-b', '-d', '9999', 'big'], `${b['big/b']}\tbig/b\n${b.big}\tbig\n`],
    [['-b', `--max-depth=${2 ** 53}`, 'big/b'], `${b['big/b']}\tbig/b\n`],
    [['-b', '--exclude', 'b', '--exclude=d', 'big', 'small'],
      `${b.big - b['big/b']}\tbig\n${b.small - 7n}\tsmall\n`],
    [['-bl', '--threads=1', 'big'], `${b.big}\tbig\n`],
    [['--json', '-b', 'big', 'small'], `${json('big', b.big, 2, 2)}\n${json('small', b.small, 1, 1)}\n`],
    [['--json', '-bhc', 'big'],  // -h with --json changes nothing
      `${json('big', b.big, 2, 2)}\n{"total":{"bytes":"${b.big}","files":2,"directories":2}}\n`],
  ];
  for (const [args, stdout] of cases) {
    assert.deepEqual(sizewalk(args, { cwd }), { status: 0, stdout, stderr: '' }, args.join(' '));
  }
});

test('counting choices: hard links once or each, allocated or apparent size, every entry its own', (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { links: { x: 100, l: { link: 'x' } }, sparse: {} });
  fs.linkSync(path.join(dir, 'links', 'x'), path.join(dir, 'links', 'y'));
  // A 1 MiB file with nothing written: allocated size well under its length.
  fs.closeSync(fs.openSync(path.join(dir, 'sparse', 'hole'), 'w'));
  fs.truncateSync(path.join(dir, 'sparse', 'hole'), 1 << 20);
  const bytesOf = (args) => {
    const result = sizewalk(args, { cwd: dir });
    assert.equal(result.status, 0, result.stderr);
    return BigInt(result.stdout.split('\t')[0]);
  };
  // The directory's own length and the link's (its target's name) count.
  const own = fs.lstatSync(path.join(dir, 'links')).size + 1;
  assert.equal(bytesOf(['-b', 'links']), BigInt(100 + own));
  assert.equal(bytesOf(['-b', '--count-links', 'links']), BigInt(200 + own));
  assert.equal(bytesOf(['-b', '--hard-links', 'once', 'links']), BigInt(100 + own));
  assert.equal(bytesOf(['-b', '--hard-links=each', 'links']), BigInt(200 + own));
  const sparseDir = fs.lstatSync(path.join(dir, 'sparse')).size;
  assert.equal(bytesOf(['-b', 'sparse']), BigInt((1 << 20) + sparseDir));
  assert.equal(bytesOf(['-b', '--allocated', '--apparent-size', 'sparse']), BigInt((1 << 20) + sparseDir));
  // The blocks on disk: the default, and the last of the two flags.
  const [allocated] = duUsage(dir, ['sparse'], { allocated: true });
  assert.ok(allocated < 1n << 20n);
  assert.equal(bytesOf(['-B1', 'sparse']), allocated);
  assert.equal(bytesOf(['-b', '--apparent-size', '--allocated', 'sparse']), allocated);
  assert.equal(bytesOf(['-B1', '.']), duUsage(dir, ['.'], { allocated: true })[0]);
});

test('usage errors: status 2, one line naming the fault, then the pointer to --help', () => {
  const cases = [
    [['--nope'], "unrecognized option '--nope'"],
    [['-q'], "invalid option -- 'q'"],
    [['-shq', '.'], "invalid option -- 'q'"],
    [['-d'], "option requires an argument -- 'd'"],
    [['--max-depth'], "option '--max-depth' requires an argument"],
    [['-dx'], "invalid maximum depth ‘x’"],
    [['--max-depth=-1'], "invalid maximum depth ‘-1’"],
    [['--max-depth=18446744073709551616'], "invalid maximum depth ‘18446744073709551616’"],
    [['--json=yes'], "option '--json' doesn't allow an argument"],
    [['--s'], "option '--s' is ambiguous; possibilities: '--summarize' '--sort' '--si' '--separate-dirs' '--strict'"],
    [['-s', '-d', '2'], 'summarizing conflicts with --max-depth=2'],
    [['--tree', '--json'], '--tree and --json exclude each other'],
    [['--top=3', '--json'], '--top and --json exclude each other'],
    [['-a', '--json'], '--all and --json exclude each other'],
    [['--all', '--top=2'], '--all and --top exclude each other'],
    [['-a', '--tree'], '--all and --tree exclude each other'],
    [['-a', '--top-files', '3'], '--all and --top-files exclude each other'],
    [['-ao', '-'], '--all and --output-file exclude each other'],
    [['-af', 'scan.json'], '--all and --input-file exclude each other'],
    [['-as'], 'cannot both summarize and show all entries'],
    [['--threads', '0'], "invalid number of threads '0'"],
    [['--top', '0'], "invalid number of directories for '--top': '0'"],
    [['--sort', 'date'], "invalid argument 'date' for '--sort'; valid arguments are 'size', 'name', 'none'"],
    [['--hard-links', 'twice'], "invalid argument 'twice' for '--hard-links'; valid arguments are 'once', 'each'"],
    [['--exclude', ''], "invalid pattern for '--exclude': '' (a pattern is not empty)"],
    [['--bad\x1b[2J\n'], "unrecognized option '--bad\\x1b[2J\\n'"],
    [['-X', 'no-such-file'], 'no-such-file: No such file or directory'],
    [['--files0-from=-', 'x'], "extra operand ‘x’\nfile operands cannot be combined with --files0-from"],
  ];
  for (const [args, message] of cases) {
    assert.deepEqual(sizewalk(args), { status: 2, stdout: '', stderr: `sizewalk: ${message}\n${tryHelp}` },
      JSON.stringify(args));
  }
  const help = sizewalk(['--help']);
  assert.equal(help.status, 0);
  assert.match(help.stdout, /^Usage: sizewalk \[OPTION\]\.\.\. \[PATH\]\.\.\.\n/);
  for (const flag of ['--max-depth=N', '--tree', '--top=K', '--json', '--strict', '-h, --human-readable']) {
    assert.ok(help.stdout.includes(flag), flag);
  }
  // Every option the parser takes has its line, at the start of a line,
  // with its letter and its value's name when it has them.
  const { optionTable } = require(path.join(root, 'lib', 'cli', 'args.js'));
  const helpLines = help.stdout.split('\n').map((line) => line.trimStart());
  for (const { name, short, takes } of optionTable) {
    const shown = name ? `${short ? `-${short}, ` : ''}--${name}${takes ? '=' : ''}` : `-${short}`;
    const ends = (line) => takes || line.length === shown.length || line[shown.length] === ' ';
    assert.ok(helpLines.some((line) => line.startsWith(shown) && ends(line)), `no help line for ${shown}`);
  }
  // A size that is not one, as du says it: one line, status 1.
  const sizes = [
    [['-B', '0'], "invalid -B argument '0'"],
    [['--block-size=x'], "invalid --block-size argument 'x'"],
    [['-B1.5K'], "invalid suffix in -B argument '1.5K'"],
    [['-B', '16E'], "-B argument '16E' too large"],
    [['-t', '-0'], "invalid --threshold argument '-0'"],
    [['-t', ''], "invalid -t argument ''"],
  ];
  for (const [args, message] of sizes) {
    assert.deepEqual(sizewalk(args), { status: 1, stdout: '', stderr: `sizewalk: ${message}\n` }, JSON.stringify(args));
  }
  assert.deepEqual(sizewalk(['--help', '--nope']).status, 2);
  assert.deepEqual(sizewalk(['--version']), { status: 0, stdout: `${version}\n`, stderr: '' });
});

test('a path that fails goes to standard error and the others still print, status 1', (t) => {
  const cwd = smallTree(t);
  fs.symlinkSync('nowhere', path.join(cwd, 'dangling'));
  fs.symlinkSync('loop', path.join(cwd, 'loop'));
  const b = usageOf(cwd, ['big', 'small']);
  // Links named as paths count as themselves (-P, du's default): the length
  // of the name each holds.
  const plain = sizewalk(['-bc', 'missing', 'big', 'dangling', 'small', 'loop'], { cwd });
  assert.deepEqual(plain, {
    status: 1,
    stdout: `${b.big}\tbig\n7\tdangling\n${b.small}\tsmall\n4\tloop\n${b.big + b.small + 11n}\ttotal\n`,
    stderr: "sizewalk: cannot access 'missing': No such file or directory\n",
  });
  // Followed (-H, -D alike, and -L), they name nothing: du tells no reason
  // for a link to nothing.
  for (const follow of ['-H', '-D', '-L']) {
    const result = sizewalk(['-bc', follow, 'missing', 'big', 'dangling', 'small', 'loop'], { cwd });
    const [missing, dangling, loop, ...rest] = result.stderr.split('\n');
    assert.deepEqual({ status: result.status, stdout: result.stdout, missing, dangling, rest }, {
      status: 1,
      stdout: `${b.big}\tbig\n${b.small}\tsmall\n${b.big + b.small}\ttotal\n`,
      missing: "sizewalk: cannot access 'missing': No such file or directory",
      dangling: "sizewalk: cannot access 'dangling'",
      rest: [''],
    }, follow);
    // Not "does not exist" when it is there but cannot be looked up: du's line.
    assert.match(loop, /^sizewalk: cannot access 'loop': Too many (levels of )?symbolic links/);
  }
  // An empty name, as du says it; the others still print.
  assert.deepEqual(sizewalk(['-b', '', 'small'], { cwd }),
    { status: 1, stdout: `${b.small}\tsmall\n`, stderr: 'sizewalk: invalid zero-length file name\n' });
  // A working directory removed under the shell holds nothing, as du shows it.
  // (Not under Deno: the shell starts the runtime's binary itself, which
  // Deno takes as its own command line, and Deno cannot start without a
  // working directory.)
  if (globalThis.Deno !== undefined) return;
  const gone = path.join(cwd, 'gone');
  fs.mkdirSync(gone);
  const removed = spawnSync('sh', ['-c', 'cd "$1" && rmdir "$1" && LD_PRELOAD="$NODE_PRELOAD" exec "$2" "$3" -sb',
    'sh', gone, process.execPath, bin], { encoding: 'utf8', timeout: 60_000, env: shellEnv() });
  assert.deepEqual({ status: removed.status, stdout: removed.stdout, stderr: removed.stderr },
    { status: 0, stdout: '0\t.\n', stderr: '' });
});

test('a file named as a path shows its own size, as du shows it (`sizewalk -sh *`)', (t) => {
  const cwd = smallTree(t);
  fs.writeFileSync(path.join(cwd, 'file'), 'xyz');
  fs.writeFileSync(path.join(cwd, 'sparse'), '');
  fs.truncateSync(path.join(cwd, 'sparse'), 1 << 20);
  fs.symlinkSync('file', path.join(cwd, 'link'));
  const fifo = spawnSync('mkfifo', [path.join(cwd, 'fifo')]).status === 0;
  const json = (p, bytes, files) => JSON.stringify({ path: p, bytes, files, directories: 0, errors: [] });
  const b = usageOf(cwd, ['big', 'small']);
  const cases = [
    [['-bc', 'big', 'file', 'small'], `${b.big}\tbig\n3\tfile\n${b.small}\tsmall\n${b.big + b.small + 3n}\ttotal\n`],
    // A link counts as itself, as du -P: its length, and no regular file;
    // followed (-H), as the file it names.
    [['-b', '--count', 'file', 'link', 'sparse'], '3\t1\tfile\n4\t0\tlink\n1048576\t1\tsparse\n'],
    [['-bH', '--count', 'link'], '3\t1\tlink\n'],
    [['-b', '--allocated', 'sparse'], '0\tsparse\n'],
    [['-b', '-d', '1', 'file'], '3\tfile\n'],
    [['--json', '-b', 'file'], `${json('file', '3', 1)}\n`],
    // One inside a directory named before it is counted there.
    [['-bc', 'big', 'big/a'], `${b.big}\tbig\n${b.big}\ttotal\n`],
    // A file named again counts once, as du counts it; under -l again.
    [['-bc', 'file', 'link', 'file'], '3\tfile\n4\tlink\n7\ttotal\n'],
    [['-bc', '--hard-links=once', 'file', 'link', 'file'], '3\tfile\n4\tlink\n7\ttotal\n'],
    [['-bcl', 'file', 'link', 'file'], '3\tfile\n4\tlink\n3\tfile\n10\ttotal\n'],
    [['-bcH', 'file', 'link', 'file'], '3\tfile\n3\ttotal\n'],
    ...(fifo ? [[['-b', 'fifo'], '0\tfifo\n']] : []),
  ];
  for (const [args, stdout] of cases) {
    assert.deepEqual(sizewalk(args, { cwd }), { status: 0, stdout, stderr: '' }, args.join(' '));
  }
});

test('control characters in a path are escaped: one line, nothing raw for the terminal', (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  const name = 'evil\x1b]0;title\x07\nnext\r\t\x7f\u009b';
  const shown = 'evil\\x1b]0;title\\x07\\nnext\\r\\t\\x7f\\u{9b}';
  fs.mkdirSync(path.join(dir, name));
  fs.writeFileSync(path.join(dir, name, 'f'), 'abcd');
  assert.deepEqual(sizewalk(['-b', name, `${name}x`], { cwd: dir }), {
    status: 1, stdout: `${duUsage(dir, [name])[0]}\t${shown}\n`,
    stderr: "sizewalk: cannot access 'evil'$'\\033'']0;title'$'\\a\\n''next'$'\\r\\t\\177\\302\\233''x': " +
      'No such file or directory\n',
  });
  const json = sizewalk(['--json', name], { cwd: dir });
  assert.equal(json.stdout.split('\n').length, 2);
  assert.equal(/[\x00-\x09\x0b-\x1f\x7f-\x9f]/.test(json.stdout), false);
  assert.equal(JSON.parse(json.stdout).path, name);
});

test('--json writes an object with the error for a path that fails entirely, in the order of the paths', (t) => {
  const cwd = smallTree(t);
  const nothing = (where) => ({ path: where, error: { path: where,
    message: `cannot access '${where}': No such file or directory`, errno: 2 } });
  const listed = sizewalk(['--json', '-c', 'small', 'nothere', 'big/a', 'missing/x', 'empty'], { cwd });
  assert.equal(listed.status, 1);
  const objects = listed.stdout.trim().split('\n').map((line) => JSON.parse(line));
  const k = usageOf(cwd, ['small', 'big/a', 'empty'], { allocated: true });
  assert.deepEqual(objects.map((o) => o.error ?? o.bytes ?? o.total.bytes),
    [String(k.small), nothing('nothere').error, String(k['big/a']), nothing('missing/x').error, String(k.empty),
      String(k.small + k['big/a'] + k.empty)]);
  assert.deepEqual([objects[1], objects[3]], [nothing('nothere'), nothing('missing/x')]);
  assert.equal(listed.stderr,
    `sizewalk: ${nothing('nothere').error.message}\nsizewalk: ${nothing('missing/x').error.message}\n`);
  // An empty name from a list, as du names it.
  const empty = sizewalk(['--json', '--files0-from=-'], { cwd, input: 'small\0\0' });
  assert.equal(empty.status, 1);
  assert.deepEqual(empty.stdout.trim().split('\n').map((line) => JSON.parse(line))
    .map((o) => o.error?.message ?? o.bytes), [String(k.small), '-:2: invalid zero-length file name']);
});

test('names that reorder or break a line on a terminal print escaped in -d, --tree, --json and error lines', (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  const cases = [
    { name: 'gpj.\u202eexe', shown: 'gpj.\\u{202e}exe', quoted: "'gpj.'$'\\342\\200\\256''exex'" },
    { name: 'one\u2028two\u2029', shown: 'one\\u{2028}two\\u{2029}',
      quoted: "'one'$'\\342\\200\\250''two'$'\\342\\200\\251''x'" },
    { name: '\u2067isolate\u2069', shown: '\\u{2067}isolate\\u{2069}',
      quoted: "''$'\\342\\201\\247''isolate'$'\\342\\201\\251''x'" },
  ];
  const raw = /[\u2028\u2029\u202a-\u202e\u2066-\u2069]/u;
  for (const { name, shown, quoted } of cases) {
    fs.mkdirSync(path.join(dir, 'top', name), { recursive: true });
    fs.writeFileSync(path.join(dir, 'top', name, 'f'), 'abcd');
    const du = sizewalk(['-b', '-d1', 'top', `${name}x`], { cwd: dir });
    const [inner, outer] = [duUsage(dir, [path.join('top', name)])[0], duUsage(dir, ['top'])[0]];
    assert.deepEqual(du, { status: 1, stdout: `${inner}\ttop/${shown}\n${outer}\ttop\n`,
      stderr: `sizewalk: cannot access ${quoted}: No such file or directory\n` }, shown);
    const tree = sizewalk(['--tree', 'top'], { cwd: dir, env: { COLUMNS: '60' } });
    assert.equal(tree.status, 0, shown);
    assert.ok(tree.stdout.includes(shown) && !raw.test(tree.stdout), `${shown}: ${tree.stdout}`);
    const json = sizewalk(['--json', '-d1', 'top'], { cwd: dir });
    assert.equal(raw.test(json.stdout), false, shown);
    assert.equal(JSON.parse(json.stdout).children[0].name, name);
    fs.rmSync(path.join(dir, 'top'), { recursive: true });
  }
});

test('a path whose name is not UTF-8 is walked by its bytes, and shown as Node decodes it', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  const bad = Buffer.concat([Buffer.from(`${dir}/bad`), Buffer.from([0xff, 0xfe])]);
  fs.mkdirSync(bad);
  // Deno's fs decodes a Buffer path as UTF-8, U+FFFD for what is not.
  if (!fs.readdirSync(dir, { encoding: 'buffer' }).some((name) => name.equals(bad.subarray(dir.length + 1)))) {
    t.skip("this runtime's fs makes no name from a Buffer's bytes");
    return;
  }
  fs.writeFileSync(Buffer.concat([bad, Buffer.from('/a')]), Buffer.alloc(9199, 1));
  const shown = render.escapeText(bad.toString());
  // A shell passes the bytes as they are, which spawn() cannot. The same
  // path once more after "--": looked up by its bytes too, it is the same
  // directory, shown once (had it been looked up as decoded, it would fail).
  const result = await runNodeThroughShell([], 'p="$(printf "%s/bad\\377\\376" "$BAD_PARENT")" && set -- "$@" "$p" -- "$p"',
    [bin, '-bc'], { env: { COLUMNS: '', BAD_PARENT: dir } });
  const bytes = 9199 + fs.lstatSync(bad).size;
  assert.deepEqual({ status: result.status, stdout: result.stdout, stderr: result.stderr }, {
    status: 0, stdout: `${bytes}\t${shown}\n${bytes}\ttotal\n`, stderr: '',
  });
});

test('with 28 descriptors inherited under a limit of 64, the exact total and status 0', {
  // Deno's child_process fails to spawn with descriptors past the three
  // standard ones ("Bad file descriptor").
  skip: globalThis.Deno !== undefined && 'Deno passes a child no descriptors past the standard three',
}, async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  // Eight levels of three directories, each with a file: a walk on every
  // worker keeps a frame open at each level with a directory left, more
  // handles than the 16 or so the process has left.
  const fan = (depth) => Object.fromEntries(Array.from({ length: 3 }, (_, i) => [`d${i}`,
    depth === 0 ? { f: i + depth + 1 } : { f: i + depth + 1, ...fan(depth - 1) }]));
  writeTree(dir, fan(7));
  const [total] = duUsage(dir, ['.']);
  const result = await runNodeThroughShell([], 'ulimit -n 64', [bin, '-b', dir],
    { env: { COLUMNS: '', SIZEWALK_WORKER_THREADS: '15' }, inherited: 28 });
  assert.deepEqual({ status: result.status, stdout: result.stdout, stderr: result.stderr }, {
    status: 0, stdout: `${total}\t${dir}\n`, stderr: '',
  });
});

test('what the output needs is taken before the walks start: with no descriptor left then, every form prints', (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  const env = { ...process.env, COLUMNS: '40', SIZEWALK_STAND_IN: 'no-descriptor-left' };
  const standIn = (args) => spawnSync(process.execPath, [childPath('cli_stand_in_walk'), ...args, dir],
    { encoding: 'utf8', timeout: 60_000, env });
  const cases = [
    { args: ['-b', '-d2'], lines: (out) => out, expect: `10\t${dir}/a/b\n20\t${dir}/a\n30\t${dir}\n` },
    { args: ['--json', '-d2'], lines: (out) => JSON.parse(out).children[0].children[0].name, expect: 'b' },
    { args: ['--tree', '-d2'], lines: (out) => out.split('\n').map((l) => l.trim().split(/\s+/)[0]),
      expect: ['30 B', '20 B', '10 B', ''].map((size) => size.split(' ')[0]) },
  ];
  for (const { args, lines, expect } of cases) {
    const result = standIn(args);
    assert.deepEqual({ status: result.status, stderr: result.stderr }, { status: 0, stderr: '' }, args.join(' '));
    assert.deepEqual(lines(result.stdout), expect, args.join(' '));
  }
});

test('a failure of the command itself ends in one line on standard error, status 1, no stack trace', () => {
  const cases = [
    // The runtime's own words for it, in one line.
    { standIn: 'null-result', line: /^sizewalk: [^\n]*null[^\n]*\n$/ },
    { standIn: 'timer-throws', line: /^sizewalk: a fault\\u\{a\}of its own\n$/ },
  ];
  for (const { standIn, line } of cases) {
    const result = spawnSync(process.execPath, [childPath('cli_stand_in_walk'), '-b', root],
      { encoding: 'utf8', timeout: 60_000, env: { ...process.env, SIZEWALK_STAND_IN: standIn } });
    assert.equal(result.status, 1, standIn);
    assert.match(result.stderr, line, standIn);
    assert.equal(result.stdout, '', standIn);
  }
});

test('standard output closed early ends quietly; a full one says so in one line, status 1', async (t) => {
  const cwd = smallTree(t);
  const many = Array(200).fill('big');
  const child = spawn(process.execPath, [bin, ...many], { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.destroy();  // no reader: the first line meets EPIPE
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const [status, signal] = await new Promise((resolve) => child.on('close', (...end) => resolve(end)));
  assert.deepEqual({ status, signal, stderr }, { status: 0, signal: null, stderr: '' });

  if (!fs.existsSync('/dev/full')) return t.skip('no /dev/full here');
  const full = fs.openSync('/dev/full', 'w');
  t.after(() => fs.closeSync(full));
  for (const args of [['big'], ['--help'], ['--json', 'big', 'small']]) {
    const result = sizewalk(args, { cwd, stdio: ['ignore', full, 'pipe'] });
    assert.deepEqual({ status: result.status, stderr: result.stderr },
      { status: 1, stderr: 'sizewalk: write error: No space left on device\n' }, args.join(' '));
  }
});

// The package (bin, lib, index.js and the addon) and a tree with a locked
// directory, in a world-readable temp dir, for a child that has dropped to
// an unprivileged user: CI runs as root, which can read everything.
function stageLocked(t) {
  const stage = makeTempDir();
  t.after(() => removeTree(stage));
  const pkg = path.join(stage, 'pkg');
  for (const item of ['bin', 'lib', 'index.js', 'package.json']) {
    fs.cpSync(path.join(root, item), path.join(pkg, item), { recursive: true });
  }
  const addon = fs.existsSync(addonPath) ? addonPath : path.join(root, 'build', 'Release', 'sizewalk.node');
  fs.mkdirSync(path.join(pkg, 'build', 'Release'), { recursive: true });
  fs.copyFileSync(addon, path.join(pkg, 'build', 'Release', 'sizewalk.node'));
  fs.chmodSync(path.join(pkg, 'build', 'Release', 'sizewalk.node'), 0o755);
  const evil = 'locked\x1b[2J\n';
  writeTree(stage, { tree: { a: 10, sub: { b: 20, locked: { hidden: 5 } }, [evil]: { hidden: 7 } } });
  fs.chmodSync(path.join(stage, 'tree', 'sub', 'locked'), 0);
  fs.chmodSync(path.join(stage, 'tree', evil), 0);
  const run = (args) => spawnSync(process.execPath, [path.join(pkg, 'bin', 'sizewalk.js'), ...args], {
    cwd: stage, encoding: 'utf8', timeout: 60_000,
    ...(process.getuid?.() === 0 ? { uid: 65534, gid: 65534 } : {}),
  });
  return { run, stage };
}

test('an unreadable directory is reported as du does, the rest totalled, status 1; --strict fails', (t) => {
  const { run, stage } = stageLocked(t);
  const probe = run(['--version']);
  if (probe.error) return t.skip(`cannot run unprivileged: ${probe.error.message}`);
  // All but the two hidden files, which only root could reach (the locked
  // directories' own sizes count: they are looked at from outside).
  const readable = duUsage(stage, ['tree'])[0] - 12n;
  const denied = ["sizewalk: cannot read directory 'tree/locked'$'\\033''[2J'$'\\n': Permission denied",
    "sizewalk: cannot read directory 'tree/sub/locked': Permission denied"];
  const lines = (text) => text.split('\n').filter(Boolean).sort();

  const summed = run(['-bc', 'tree']);
  assert.equal(summed.status, 1);
  assert.equal(summed.stdout, `${readable}\ttree\n${readable}\ttotal\n`);
  assert.deepEqual(lines(summed.stderr), denied);

  const json = run(['--json', '-b', 'tree']);
  assert.equal(json.status, 1);
  const parsed = JSON.parse(json.stdout);
  assert.deepEqual({ bytes: parsed.bytes, files: parsed.files, errors: parsed.errors.map((e) => e.errno) },
    { bytes: String(readable), files: 2, errors: [13, 13] });
  // In the words of standard error.
  assert.deepEqual(parsed.errors.map((e) => `sizewalk: ${e.message}`).sort(), denied);

  // Fail at the first: no total for the path, the failure in du's words,
  // in one line and nothing else.
  const strict = run(['-b', '--strict', 'tree']);
  assert.equal(strict.status, 1);
  assert.equal(strict.stdout, '');
  assert.equal(strict.stderr.split('\n').length, 2, strict.stderr);
  assert.ok(denied.includes(strict.stderr.slice(0, -1)), strict.stderr);
  // Under --json, standard output says it too: the path, with its error.
  const strictJson = run(['--json', '--strict', 'tree', 'tree/locked\x1b[2J\n']);
  assert.equal(strictJson.status, 1);
  assert.deepEqual(strictJson.stdout.split('\n').map((line) => line && JSON.parse(line)), [
    { path: 'tree', error: { path: 'tree', message: strictJson.stderr.split('\n')[0].slice(10), errno: 13 } },
    { path: 'tree/locked\x1b[2J\n', error: { path: 'tree/locked\x1b[2J\n',
      message: denied[0].slice(10), errno: 13 } },
    '',
  ]);
  assert.ok(denied.includes(strictJson.stderr.split('\n')[0]), strictJson.stderr);
});

test('a directory inside one named before is still walked when that walk cannot list the way to it or fails', (t) => {
  const { run, stage } = stageLocked(t);
  const probe = run(['--version']);
  if (probe.error) return t.skip(`cannot run unprivileged: ${probe.error.message}`);
  writeTree(stage, { outer: { shut: { inner: { c: 3 } }, open: { d: 4 } } });
  fs.chmodSync(path.join(stage, 'outer', 'shut'), 0o311);  // passable, not listable
  const result = run(['-bc', 'outer', 'outer/shut/inner']);
  const shut = "sizewalk: cannot read directory 'outer/shut': Permission denied";
  assert.equal(result.stderr, `${shut}\n`);
  const [inner, open] = duUsage(stage, ['outer/shut/inner', 'outer/open']);
  const outer = duUsage(stage, ['outer'])[0] - inner;
  assert.deepEqual({ status: result.status, stdout: result.stdout },
    { status: 1, stdout: `${outer}\touter\n${inner}\touter/shut/inner\n${outer + inner}\ttotal\n` });
  // What cannot be looked up is not said not to exist.
  const hidden = run(['-b', 'tree/sub/locked/hidden']);
  assert.deepEqual({ status: hidden.status, stdout: hidden.stdout, stderr: hidden.stderr },
    { status: 1, stdout: '', stderr: "sizewalk: cannot access 'tree/sub/locked/hidden': Permission denied\n" });
  // Nor when that walk gives no total: under --strict it fails at outer/shut.
  const strict = run(['-bc', '--strict', 'outer', 'outer/open']);
  assert.ok(strict.stderr.split('\n').includes(shut), strict.stderr);
  assert.deepEqual({ status: strict.status, stdout: strict.stdout },
    { status: 1, stdout: `${open}\touter/open\n${open}\ttotal\n` });
});

test('-d, --tree, --top and --json -d over a real tree', (t) => {
  const cwd = smallTree(t);
  const ok = (args, env) => {
    const result = sizewalk(args, { cwd, env });
    assert.equal(result.stderr, '', args.join(' '));
    assert.equal(result.status, 0, args.join(' '));
    return result.stdout;
  };
  const names = ['big', 'small', '-dash', 'empty'];
  const b = usageOf(cwd, [...names, '.', 'big/b']);
  const k = usageOf(cwd, [...names, '.', 'big/b'], { allocated: true });
  // Largest first, ties by name.
  const bySize = [...names].sort((x, y) => (b[x] === b[y] ? (x < y ? -1 : 1) : b[x] > b[y] ? -1 : 1));
  assert.equal(ok(['-d1', '-b']), `${bySize.map((name) => `${b[name]}\t./${name}\n`).join('')}${b['.']}\t.\n`);
  assert.equal(ok(['--max-depth=2', '-b', '--sort=name', 'big']), `${b['big/b']}\tbig/b\n${b.big}\tbig\n`);
  assert.equal(ok(['-d', '1', '-bc', 'big', 'small']),
    `${b['big/b']}\tbig/b\n${b.big}\tbig\n${b.small}\tsmall\n${b.big + b.small}\ttotal\n`);
  // The tree the contract gives for depth 2, drawn by the tested renderer.
  const n = (name, bytes, files, directories, children) => ({ name, bytes, files, directories, children });
  const expected = {
    bytes: k['.'], files: 4, directories: 6,
    children: [n('big', k.big, 2, 2, [n('b', k['big/b'], 1, 1, [])]), n('small', k.small, 1, 1, []),
      n('-dash', k['-dash'], 1, 1, []), n('empty', k.empty, 0, 1, [])],
  };
  const size = render.sizeFormatter('iec', { aligned: true });
  const draw = (options) => `${render.treeLines(expected, { path: '.', size, columns: 60, ...options }).join('\n')}\n`;
  assert.equal(ok(['--tree', '-d2'], { COLUMNS: '60' }), draw({ depth: 2 }));
  assert.equal(ok(['--tree'], { COLUMNS: '60' }), draw({ depth: 1 }));
  assert.equal(ok(['--top', '1', '-d', '2'], { COLUMNS: '60' }), draw({ depth: 2, top: 1 }));
  const json = JSON.parse(ok(['--json', '-b', '-d', '2', 'big']));
  assert.deepEqual(json, {
    path: 'big', bytes: String(b.big), files: 2, directories: 2, errors: [],
    children: [{ name: 'b', bytes: String(b['big/b']), files: 1, directories: 1, children: [] }],
  });
});

test('a path that is not there, as du says it: quoted as du quotes it, whatever its bytes', {
  // The shell starts the runtime's binary itself, which Deno takes as its
  // own command line, not a script's.
  skip: globalThis.Deno !== undefined && 'Deno run from a shell takes the script\'s arguments as its own',
}, async (t) => {
  const du = spawnSync('du', ['--version'], { encoding: 'utf8' });
  if (du.error || !/GNU coreutils/.test(du.stdout)) return t.skip('no GNU du here');
  const cwd = makeTempDir();
  t.after(() => removeTree(cwd));
  // Shell specials, quotes of both kinds, control bytes alone and beside a
  // quote (gnulib's second pass), characters wide and unprintable, bytes
  // that are not UTF-8 or end a character too early, and the empty name.
  const names = ['plain', 'a b', 'it\'s', "a'b\"c", 'a$b', "a'$b", 'a\\b', "a'\\b", '~a', 'a~', '#a', 'a#', '{', 'a{b',
    "a'{b", "'", "a'b'c", 'a=b', '-', '*', 'é', '日本', 'a\n', '\na', '\r\t\v\f\x07\b', 'a\x7f', '\u009b', "a'\n",
    "a\n'b", "'\n", "ab'\x01cd'e", "ab'c\x01", 'x\x1bw', "a'?", "a'@b", ''].map((name) => Buffer.from(name))
    .concat([Buffer.from([0xff, 0xfe]), Buffer.from([0x61, 0x27, 0xc3]), Buffer.from([0xe6, 0x97]),
      Buffer.from([0x27, 0xed, 0xa0, 0x80])]);
  // The names go to the commands as bytes through the shell, in octal.
  const octal = names.map((name) => [...name].map((b) => `\\0${b.toString(8)}`).join(''));
  const script = 'count=$#; for e; do n="$(printf "%bX" "$e")"; set -- "$@" "${n%X}"; done; shift "$count"; ' +
    'du -s -- "$@" 2>&1 >/dev/null; echo "status $?"; ' +
    'LD_PRELOAD="$NODE_PRELOAD" "$SIZEWALK_NODE" "$SIZEWALK_BIN" -s -- "$@" 2>&1 >/dev/null; ' +
    'echo "status $?"';
  const result = spawnSync('sh', ['-c', script, 'sh', ...octal], { cwd, encoding: 'buffer', timeout: 60_000,
    env: { ...shellEnv(), LC_ALL: 'C.UTF-8', SIZEWALK_NODE: process.execPath, SIZEWALK_BIN: bin } });
  const text = result.stdout.toString('latin1');
  const [ofDu, ofOurs] = text.split(/(?<=status \d+\n)/);
  assert.ok(ofDu.startsWith('du: cannot access'), ofDu);
  assert.equal(ofDu.split('\n').length, names.length + 2);
  assert.equal(ofOurs, ofDu.replaceAll(/^du: /gm, 'sizewalk: '));
});

test('paths from a NUL-separated list (--files0-from) and patterns from a file (-X), as du reads them', (t) => {
  const cwd = smallTree(t);
  fs.writeFileSync(path.join(cwd, 'list'), 'big\0\0small\0');
  fs.writeFileSync(path.join(cwd, 'patterns'), 'c\n\nd\n');
  const b = usageOf(cwd, ['big', 'small', '-dash']);
  const cases = [
    [['-b', '--files0-from=list'], { status: 1, stdout: `${b.big}\tbig\n${b.small}\tsmall\n`,
      stderr: 'sizewalk: list:2: invalid zero-length file name\n' }],
    [['-bc', '--files0-from', '-'], { status: 0,
      stdout: `${b.small}\tsmall\n${b['-dash']}\t-dash\n${b.small + b['-dash']}\ttotal\n`, stderr: '' },
    'small\0-dash'],
    [['-b', '--files0-from=-'], { status: 0, stdout: '', stderr: '' }, ''],
    [['-b', '--files0-from=none'], { status: 1, stdout: '',
      stderr: "sizewalk: cannot open 'none' for reading: No such file or directory\n" }],
    [['-b', '-X', 'patterns', 'big', 'small'],
      { status: 0, stdout: `${b.big - 1024n}\tbig\n${b.small - 7n}\tsmall\n`, stderr: '' }],
  ];
  for (const [args, expected, input] of cases) {
    assert.deepEqual(sizewalk(args, { cwd, input }), expected, args.join(' '));
  }
});
