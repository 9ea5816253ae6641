'use strict';
// Scans in ncdu's JSON format: `sizewalk -o` against ncdu and gdu reading
// it (`ncdu -f X -o Y` converts without a screen, `gdu -n -f X` prints), and
// `sizewalk -f` reading what `ncdu -o` and `gdu -o` wrote, with the same
// totals and the same sizes at depth 1 as sizewalk's own walk of the tree
// and GNU du's (every entry counted, each inode once), or as the peer
// itself counts its own scan;
// the scan's own form (names as bytes, sizes and times of lstat, gzip); the
// outputs of -f; and what -o and -f refuse. Debian's ncdu 1.18 and gdu 5.22
// (.ci/run installs them); without one, its cases are skipped, saying so.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawnSync } = require('node:child_process');
const { makeTempDir, removeTree, writeTree } = require('./helpers');
const { readScan, nameOf } = require('../../lib/cli/scan');

const bin = path.resolve(__dirname, '..', '..', 'bin', 'sizewalk.js');

function sizewalk(args, options = {}) {
  return spawnSync(process.execPath, [bin, ...args], { encoding: 'buffer', ...options });
}

function ok(child, label) {
  assert.equal(child.status, 0, `${label}: ${child.stderr}`);
  return child.stdout;
}

// The peers run without a sanitizer's runtime that may be preloaded into
// node (scripts/sanitize.sh): theirs are not instrumented.
const peerEnv = { ...process.env, LD_PRELOAD: '' };
const peer = (tool, args) => spawnSync(tool, args, { encoding: 'utf8', env: peerEnv });
const has = (tool) => peer(tool, ['--version']).status === 0;

// A tree with files in directories two deep, an empty directory, a name
// that is not UTF-8, names JSON must escape, a hard link, links, a FIFO and
// a file at the top.
function makeTree(t) {
  const dir = makeTempDir('sizewalk-scan-');
  t.after(() => removeTree(dir));
  writeTree(dir, {
    top: 1234,
    a: { a1: 50000, a2: 12, deep: { d1: 9000, deeper: { d2: 70 } }, none: {} },
    'b "q\\': { b1: 40, 'tab\tname': 5, toTop: { link: '../top' }, toA: { link: '../a' } },
    c: {},
  });
  fs.writeFileSync(Buffer.from(`${dir}/a/caf\xe9`, 'latin1'), Buffer.alloc(333));
  fs.linkSync(path.join(dir, 'a', 'a1'), path.join(dir, 'c', 'a1-again'));
  assert.equal(spawnSync('mkfifo', [path.join(dir, 'a', 'fifo')]).status, 0);
  return dir;
}

// folderSize's walk of `dir` at `depth` as the command walks it (every
// entry, each inode once, as du), in the form of the command's --json.
async function walked(dir, options = {}, depth = 1) {
  const { folderSize } = require('../..');
  const result = await folderSize(dir, { depth, errors: 'collect', entries: 'all', hardLinks: 'once', ...options });
  const plain = (node) => ({ name: node.name, bytes: String(node.bytes), files: node.files,
    directories: node.directories, children: (node.children ?? []).map(plain) });
  return plain({ ...result, name: '' });
}

// The lines of a command (du's or sizewalk's), sorted: their order is each
// output's own.
const linesOf = (out) => out.toString('latin1').split('\n').filter((line) => line !== '').sort();
const du = (args) => {
  const child = spawnSync('du', args, { encoding: 'buffer', env: peerEnv });
  assert.equal(child.status, 0, `du ${args.join(' ')}: ${child.stderr}`);
  return linesOf(child.stdout);
};
const hasDu = () => /GNU coreutils/.test(peer('du', ['--version']).stdout ?? '');
// du's counts in du's lines, each compared with a scan read by sizewalk.
const duCases = [['-d1', '-k'], ['-d1', '-b'], ['-d1', '--inodes'], ['-d1', '-b', '-l'], ['-d2', '-k'],
  ['-s', '-B1'], ['-d1', '--apparent-size', '-k']];
// Each case of duCases read from `scan` by sizewalk, against du's lines and
// sizewalk's own walk of `dir`.
function sameAsDu(dir, scan, label) {
  for (const flags of duCases) {
    const fromScan = linesOf(ok(sizewalk([...flags, '-f', scan]), `${label} ${flags.join(' ')}`));
    assert.deepEqual(fromScan, linesOf(ok(sizewalk([...flags, dir]), flags.join(' '))), `${label} ${flags.join(' ')}`);
    if (hasDu()) assert.deepEqual(fromScan, du([...flags, dir]), `${label} ${flags.join(' ')} against du`);
  }
}

// What a depth-1 --json line says of sizes: the total and each child's.
const sizesOf = (json) => ({
  bytes: json.bytes, files: json.files, directories: json.directories,
  children: Object.fromEntries(json.children.map((c) => [c.name, [c.bytes, c.files, c.directories]])),
});

test('a scan holds every entry in listing order, with its own lstat sizes and times', async (t) => {
  const dir = makeTree(t);
  const out = path.join(makeTempDir('sizewalk-scan-out-'), 'scan.json');
  t.after(() => removeTree(path.dirname(out)));
  ok(sizewalk(['-o', out, dir]), '-o');
  const bytes = fs.readFileSync(out);
  const value = JSON.parse(bytes.toString('latin1'));
  assert.equal(value[0], 1);
  assert.equal(value[1], 2);
  assert.equal(value[2].progname, 'sizewalk');
  assert.equal(value[2].progver, require('../../package.json').version);
  assert.ok(Math.abs(value[2].timestamp - Date.now() / 1000) < 600);
  // What a scan says of the entry at `p`, from its lstat: its own sizes and
  // time, `notreg` unless it is a file or a directory, its inode where it
  // has several names, and its device where it differs from `device`.
  const infoOf = (p, name, device) => {
    const st = fs.lstatSync(p);
    const info = { name, asize: st.size, dsize: st.blocks * 512 };
    if (st.dev !== device) info.dev = st.dev;
    if (!st.isDirectory() && st.nlink > 1) Object.assign(info, { ino: st.ino, hlnkc: true, nlink: st.nlink });
    if (!st.isDirectory() && !st.isFile()) info.notreg = true;
    info.mtime = Math.floor(st.mtimeMs / 1000);
    return info;
  };
  // The scan as a plain tree of names in its order, against the file
  // system's in its listing's order (the walk's). Names are compared as
  // UTF-8 text (U+FFFD for the byte that is not), as Bun's opendir gives no
  // names over a Buffer path.
  const fromScan = (entries, where, device) => {
    const [head, ...rest] = entries;
    assert.deepEqual(head, infoOf(where, head.name, device), where.toString());
    const seen = [];
    for (const entry of rest) {
      const info = Array.isArray(entry) ? entry[0] : entry;
      const name = Buffer.from(info.name, 'latin1');
      const p = Buffer.concat([where, Buffer.from('/'), name]);
      if (Array.isArray(entry)) {
        seen.push([name.toString('utf8'), fromScan(entry, p, fs.lstatSync(where).dev)]);
        continue;
      }
      assert.deepEqual(info, infoOf(p, info.name, fs.lstatSync(where).dev), p.toString());
      seen.push(name.toString('utf8'));
    }
    return seen;
  };
  // opendir's order is the listing's (readdir's is sorted).
  const fromDisk = (where) => {
    const seen = [];
    const handle = fs.opendirSync(where);
    for (let entry = handle.readSync(); entry !== null; entry = handle.readSync()) {
      seen.push(entry.isDirectory() ? [entry.name, fromDisk(path.join(where, entry.name))] : entry.name);
    }
    handle.closeSync();
    return seen;
  };
  assert.equal(value[3][0].name, dir);
  assert.deepEqual(fromScan(value[3], Buffer.from(dir), null), fromDisk(dir));
  // The file with two names says so under both, the FIFO and the links are
  // no regular files.
  const text = bytes.toString('latin1');
  assert.equal(text.match(/"hlnkc":true/g).length, 2);
  assert.equal(text.match(/"notreg":true/g).length, 3);
  // The name that is not UTF-8 is its bytes, and the escapes are JSON's.
  assert.ok(bytes.includes(Buffer.from('"caf\xe9"', 'latin1')));
  assert.ok(bytes.includes(Buffer.from('"b \\"q\\\\"')));
  assert.ok(bytes.includes(Buffer.from('"tab\\tname"')));
  // Standard output takes the same scan, and --gzip the same gzipped.
  const again = ok(sizewalk(['-o', '-', dir]), '-o -');
  assert.deepEqual(again.toString('latin1').split('\n').slice(1), bytes.toString('latin1').split('\n').slice(1));
  const zipped = ok(sizewalk(['-o', '-', '--gzip', dir]), '--gzip');
  assert.deepEqual(zipped.subarray(0, 2), Buffer.from([0x1f, 0x8b]));
  assert.deepEqual(zlib.gunzipSync(zipped).toString('latin1').split('\n').slice(1),
    bytes.toString('latin1').split('\n').slice(1));
});

test('a scan read with -f gives every output the sizes the walk counted', async (t) => {
  const dir = makeTree(t);
  const out = makeTempDir('sizewalk-scan-out-');
  t.after(() => removeTree(out));
  const plain = path.join(out, 'scan.json');
  const zipped = path.join(out, 'scan.json.gz');
  ok(sizewalk(['-o', plain, dir]), '-o');
  ok(sizewalk(['-o', zipped, '--gzip', dir]), '-o --gzip');
  // A scan read counts as the command walks: every entry, each inode once
  // (or, with -l, every name).
  sameAsDu(dir, plain, '-f');
  const each = ['--hard-links=each'];
  const deep = await walked(dir, { hardLinks: 'each' }, 2);
  const fromScan = JSON.parse(ok(sizewalk(['--json', '-b', '-d2', ...each, '-f', plain]), '--json'));
  const tree = (n) => ({ name: n.name, bytes: n.bytes, files: n.files, directories: n.directories,
    children: (n.children ?? []).map(tree) });
  assert.deepEqual(tree({ ...fromScan, name: '' }).children, deep.children);
  assert.deepEqual([fromScan.bytes, fromScan.files, fromScan.directories], [deep.bytes, deep.files, deep.directories]);
  // du's lines at depth 1: each child, largest first, then the path's total.
  const byBytes = [...deep.children].sort((x, y) => (BigInt(y.bytes) > BigInt(x.bytes) ? 1 :
    BigInt(y.bytes) < BigInt(x.bytes) ? -1 : x.name < y.name ? -1 : 1));
  assert.equal(ok(sizewalk(['-d1', '-b', ...each, '-f', plain]), '-d1').toString(),
    [...byBytes.map((c) => `${c.bytes}\t${path.join(dir, c.name)}`), `${deep.bytes}\t${dir}`, ''].join('\n'));
  // Every output alike from the plain scan, the gzipped one and standard input.
  const outputs = [
    ['-d1', '-b'], ['-d', '5', '-b', '--count'], ['-s'], ['--tree', '-d', '3', '--color=never'], ['--json', '-d2'],
    ['--allocated', '-d1', '-B1'], ['--top=1', '--color=never'], ['-d2', '-b', '--sort=name'], ['-b', '-t', '100'],
  ];
  for (const flags of outputs) {
    const want = ok(sizewalk([...flags, '-f', plain]), flags.join(' ')).toString();
    assert.ok(want.includes(dir), flags.join(' '));
    assert.equal(ok(sizewalk([...flags, '-f', zipped]), `-f gz ${flags.join(' ')}`).toString(), want, flags.join(' '));
    assert.equal(ok(sizewalk([...flags, '-f', '-'], { input: fs.readFileSync(zipped) }), '-f -').toString(), want,
      `${flags.join(' ')} from standard input`);
  }
});

test('ncdu and gdu read sizewalk\'s scan with its totals and its sizes at depth 1', async (t) => {
  const dir = makeTree(t);
  const out = makeTempDir('sizewalk-scan-out-');
  t.after(() => removeTree(out));
  const ours = path.join(out, 'ours.json');
  ok(sizewalk(['-o', ours, dir]), '-o');
  const want = sizesOf(await walked(dir));
  const wantAllocated = sizesOf(await walked(dir, { size: 'allocated' }));
  await t.test('ncdu -f X -o Y', (t2) => {
    if (!has('ncdu')) return t2.skip('ncdu is not installed (.ci/run installs it)');
    const converted = path.join(out, 'by-ncdu.json');
    const child = peer('ncdu', ['-f', ours, '-o', converted]);
    assert.equal(child.status, 0, child.stderr);
    // What ncdu wrote, read back, is what sizewalk and du count on the
    // tree; the name that is not UTF-8 kept its bytes.
    assert.deepEqual(sizesOf(JSON.parse(ok(sizewalk(['--json', '-b', '-d1', '-f', converted]), '-f'))), want);
    assert.deepEqual(sizesOf(JSON.parse(ok(sizewalk(['--json', '-d1', '--allocated', '-f', converted]), '-f'))),
      wantAllocated);
    sameAsDu(dir, converted, 'ncdu -f -o');
    assert.ok(fs.readFileSync(converted).includes(Buffer.from('"caf\xe9"', 'latin1')));
    return undefined;
  });
  await t.test('gdu -n -f X', (t2) => {
    if (!has('gdu')) return t2.skip('gdu is not installed (.ci/run installs it)');
    // gdu prints each entry at depth 1: the walk's sizes, links' counted,
    // the file with two names once; but every directory counts 4096 bytes
    // to gdu, whatever its size, as in gdu's own walks.
    const gduOverDu = (where, key) => {
      let more = 0n;
      const stack = [where];
      while (stack.length > 0) {
        const at = stack.pop();
        const st = fs.lstatSync(at, { bigint: true });
        more += 4096n - (key === 'asize' ? st.size : st.blocks * 512n);
        for (const entry of fs.readdirSync(at, { withFileTypes: true })) {
          if (entry.isDirectory()) stack.push(path.join(at, entry.name));
        }
      }
      return more;
    };
    const shown = (flags) => {
      const child = peer('gdu', ['-n', '-p', '--no-prefix', ...flags, '-f', ours]);
      assert.equal(child.status, 0, child.stderr);
      return Object.fromEntries(child.stdout.trim().split('\n').map((line) => {
        const [, size, name] = /^\s*(\d+)\s+\/?(.*)$/.exec(line);
        return [name, BigInt(size)];
      }));
    };
    const expect = (sizes, key) => Object.fromEntries(Object.entries(sizes.children).map(([name, [bytes]]) => [name,
      BigInt(bytes) + gduOverDu(path.join(dir, name), key)]));
    const apparent = shown(['-a']);
    const files = Object.fromEntries(Object.entries(apparent).filter(([name]) => !(name in want.children)));
    assert.deepEqual(Object.fromEntries(Object.entries(apparent).filter(([name]) => name in want.children)),
      expect(want, 'asize'));
    assert.deepEqual(files, { top: 1234n });
    const disk = shown([]);
    assert.deepEqual(Object.fromEntries(Object.entries(disk).filter(([name]) => name in want.children)),
      expect(wantAllocated, 'dsize'));
    const total = (flags) => BigInt(/^\s*(\d+)/.exec(peer('gdu', ['-n', '-p', '--no-prefix', '-s', ...flags, '-f',
      ours]).stdout)[1]);
    assert.equal(total(['-a']), BigInt(want.bytes) + gduOverDu(dir, 'asize'));
    assert.equal(total([]), BigInt(wantAllocated.bytes) + gduOverDu(dir, 'dsize'));
    return undefined;
  });
});

test('sizewalk reads the scans of ncdu -o and gdu -o with the totals and sizes at depth 1 that each counts', async (t) => {
  const dir = makeTree(t);
  const out = makeTempDir('sizewalk-scan-out-');
  t.after(() => removeTree(out));
  const want = sizesOf(await walked(dir));
  await t.test('ncdu -o', (t2) => {
    if (!has('ncdu')) return t2.skip('ncdu is not installed (.ci/run installs it)');
    const file = path.join(out, 'ncdu.json');
    const child = peer('ncdu', ['-o', file, dir]);
    assert.equal(child.status, 0, child.stderr);
    // ncdu writes every entry with its own sizes and marks a file with
    // several names, with its inode: what du and the walk count.
    assert.deepEqual(sizesOf(JSON.parse(ok(sizewalk(['--json', '-d1', '-b', '-f', file]), '-f'))), want);
    sameAsDu(dir, file, 'ncdu -o');
    return undefined;
  });
  await t.test('gdu -o', (t2) => {
    if (!has('gdu')) return t2.skip('gdu is not installed (.ci/run installs it)');
    const file = path.join(out, 'gdu.json');
    const child = peer('gdu', ['-n', '-p', '-o', file, dir]);
    assert.equal(child.status, 0, child.stderr);
    // gdu's scan gives directories no size, which gdu reads as 4096 bytes
    // and the format's other readers as none; the rest is what gdu counts
    // of its own scan.
    const gduOf = (flags) => {
      const printed = peer('gdu', ['-n', '-p', '--no-prefix', ...flags, '-f', file]);
      assert.equal(printed.status, 0, printed.stderr);
      return Object.fromEntries(printed.stdout.trim().split('\n').map((line) => {
        const [, size, name] = /^\s*(\d+)\s+\/?(.*)$/.exec(line);
        return [name, BigInt(size)];
      }));
    };
    const summary = (flags) => BigInt(/^\s*(\d+)/.exec(peer('gdu', ['-n', '-p', '--no-prefix', '-s', ...flags, '-f',
      file]).stdout)[1]);
    for (const [gduFlags, ours] of [[['-a'], ['-b']], [[], ['--allocated', '-B1']]]) {
      const read = JSON.parse(ok(sizewalk(['--json', '-d1', ...ours, '-f', file]), '-f'));
      const byGdu = gduOf(gduFlags);
      for (const child of read.children) {
        assert.equal(BigInt(child.bytes) + 4096n * BigInt(child.directories), byGdu[child.name], child.name);
      }
      assert.equal(BigInt(read.bytes) + 4096n * BigInt(read.directories), summary(gduFlags), gduFlags.join(' '));
      // gdu writes a FIFO as a file of no size, without "notreg", and marks
      // only the names after the first of a file with several (which gdu
      // then counts twice too): one file more than the walk's for each.
      assert.deepEqual([read.files, read.directories], [want.files + 2, want.directories]);
    }
    return undefined;
  });
});

test('what -o and -f refuse, and scans they cannot read', async (t) => {
  const dir = makeTempDir('sizewalk-scan-');
  t.after(() => removeTree(dir));
  writeTree(dir, { a: 1 });
  const usage = [
    [['-o', '-', '-f', 'x'], '--output-file and --input-file exclude each other'],
    [['--gzip', dir], '--gzip applies to the scan of --output-file'],
    [['-o', '-', '-c', dir], '--total and --output-file exclude each other'],
    [['-o', '-', dir, dir], 'extra operand ‘' + dir + '’\n--output-file writes the scan of one PATH'],
    [['-f', 'x', dir], 'extra operand ‘' + dir + '’\n--input-file reads the scan instead of walking a PATH'],
  ];
  for (const [args, message] of usage) {
    const child = sizewalk(args, { encoding: 'utf8' });
    assert.equal(child.status, 2, args.join(' '));
    assert.equal(child.stdout, '');
    assert.equal(child.stderr, `sizewalk: ${message}\nTry 'sizewalk --help' for more information.\n`, args.join(' '));
  }
  const bad = [
    ['missing.json', null, "sizewalk: cannot read scan '%s': No such file or directory"],
    ['text.json', 'not json', /^sizewalk: cannot read scan '%s': Not a JSON scan: ./],
    ['v2.json', '[2,0,{},[{"name":"x"}]]', "sizewalk: cannot read scan '%s': Unsupported scan version 2 (1 is read)"],
    ['short.json', '[1,2,{}]', "sizewalk: cannot read scan '%s': Not an ncdu JSON scan: expected [1, minor, {metadata}, [root, ...]]"],
    ['nameless.json', '[1,2,{},[{"name":"r"},{"asize":3}]]', "sizewalk: cannot read scan '%s': Not an ncdu JSON scan: an entry without a name"],
    ['broken.gz', Buffer.from([0x1f, 0x8b, 1, 2, 3]), /^sizewalk: cannot read scan '%s': Not a gzip file: /],
  ];
  for (const [name, content, message] of bad) {
    const file = path.join(dir, name);
    if (content !== null) fs.writeFileSync(file, content);
    const child = sizewalk(['-f', file], { encoding: 'utf8' });
    assert.equal(child.status, 1, name);
    assert.equal(child.stdout, '');
    if (typeof message === 'string') assert.equal(child.stderr, `${message.replace('%s', file)}\n`, name);
    else assert.match(child.stderr, new RegExp(message.source.replace('%s', file.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&'))), name);
  }
  // A file has no directory to be a scan's root.
  const file = sizewalk(['-o', '-', path.join(dir, 'a')], { encoding: 'utf8' });
  assert.deepEqual([file.status, file.stdout, file.stderr],
    [1, '', `sizewalk: cannot write a scan of '${path.join(dir, 'a')}': Not a directory\n`]);
  const unwritable = sizewalk(['-o', path.join(dir, 'no', 'such', 'dir.json'), dir], { encoding: 'utf8' });
  assert.equal(unwritable.status, 1);
  assert.equal(unwritable.stderr,
    `sizewalk: cannot write scan '${path.join(dir, 'no', 'such', 'dir.json')}': No such file or directory\n`);
});

test('readScan: what counts, what a scan leaves out and names as bytes', () => {
  const scan = (root) => Buffer.from(JSON.stringify([1, 2, { progname: 'x' }, root]), 'latin1');
  const { path: rootPath, result } = readScan(scan([{ name: '/r', asize: 4096, dsize: 4096, dev: 7, mtime: 5 },
    { name: 'f', asize: 10, dsize: 4096, mtime: 100, ino: 9, hlnkc: true, nlink: 2 },
    { name: 'l', asize: 3, notreg: true, mtime: 900 },
    { name: 'skip', excluded: 'pattern' },
    [{ name: 'sub', asize: 4096, mtime: 50, read_error: true },
      { name: 'g', asize: 20, dsize: 8192, ino: 9, hlnkc: true, mtime: 70 },
      { name: 'caf\xe9', asize: 1 }],
    [{ name: 'gone', excluded: 'otherfs' }, { name: 'h', asize: 1000 }],
    [{ name: 'empty' }],
  ]));
  assert.equal(rootPath, '/r');
  // Every entry counts its own size: the directories, the link.
  assert.deepEqual(result, {
    bytes: 8226n, allocated: 16384n, files: 3, directories: 3, mtimeMs: 900000,
    errors: [{ path: '/r/sub', code: 'UNKNOWN', errno: 0, syscall: 'scandir', reason: 'read error in the scan',
      message: 'IO error for operation on /r/sub: read error in the scan' }],
    listedFiles: [{ name: 'f', bytes: 10n, allocated: 4096n, mtimeMs: 100000 }],
    otherEntries: [{ name: 'l', bytes: 3n, allocated: 0n, mtimeMs: 900000 }],
    children: [
      { name: 'sub', bytes: 4117n, allocated: 8192n, files: 2, directories: 1, children: [], mtimeMs: 70000,
        listedFiles: [{ name: 'g', bytes: 20n, allocated: 8192n, mtimeMs: 70000 },
          { name: 'caf\ufffd', rawName: Buffer.from([0x63, 0x61, 0x66, 0xe9]), bytes: 1n, allocated: 0n }] },
      { name: 'empty', bytes: 0n, allocated: 0n, files: 0, directories: 1, children: [], listedFiles: [] },
    ],
  });
  // Under hardLinks 'once' the second name of inode 9 on device 7 counts
  // nothing, wherever it is, a link's too; 'allocated' counts dsize.
  const linked = scan([{ name: 'r', dev: 7 }, { name: 'f', asize: 10, ino: 9, hlnkc: true },
    [{ name: 's', asize: 1 }, { name: 'g', asize: 10, ino: 9, hlnkc: true },
      { name: 'k', asize: 10, ino: 9, dev: 8, hlnkc: true }, { name: 'm', asize: 5, ino: 9, hlnkc: true, notreg: true }]]);
  assert.equal(readScan(linked, { hardLinks: 'once' }).result.bytes, 21n);
  assert.equal(readScan(linked).result.bytes, 36n);
  assert.equal(readScan(scan([{ name: 'r', dsize: 4096 }, { name: 'f', asize: 10, dsize: 4096 }]),
    { size: 'allocated' }).result.bytes, 8192n);
  // 'count': each entry counts one, the root and the link among them, the
  // excluded ones not; a second name not under 'once'.
  assert.equal(readScan(scan([{ name: '/r' }, { name: 'f', asize: 10, ino: 9, hlnkc: true },
    { name: 'l', notreg: true }, { name: 'x', excluded: 'pattern' }, [{ name: 's' }, { name: 'g', ino: 9, hlnkc: true }],
    [{ name: 'gone', excluded: 'otherfs' }]]), { size: 'count', hardLinks: 'once' }).result.bytes, 4n);
  // Escapes past U+00FF stand for their code points' UTF-8.
  assert.deepEqual(nameOf('\u00e9'), { name: '\ufffd', raw: Buffer.from([0xe9]) });
  assert.deepEqual(nameOf('\u20ac'), { name: '\u20ac', raw: null });
  assert.deepEqual(nameOf(Buffer.from('€', 'utf8').toString('latin1')), { name: '€', raw: null });
});
