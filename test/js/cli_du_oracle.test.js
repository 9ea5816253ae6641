'use strict';
// The command against GNU du itself: a table of flags × paths, each run
// through bin/sizewalk.js and du in the same directory, comparing standard
// output byte for byte, standard error line for line (du's "du: " read as
// "sizewalk: ") and the exit status. Where sizewalk differs on purpose the
// case says how and why, and the comparison applies that difference to
// du's output, so the rest is still compared.
//
// What the command counts is for now the length of each regular file,
// every name of a file with several (du's -l, and --apparent-size): the du
// side of every case has those flags, and the trees are of files named as
// paths, missing paths and lists of them. Directories, whose own blocks du
// counts, come with that default.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { makeTempDir, removeTree } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const bin = path.join(root, 'bin', 'sizewalk.js');
const { escapeText } = require(path.join(root, 'lib', 'cli', 'render.js'));

// du's side of every case: what the command counts (see above).
const duCounting = ['--apparent-size', '-l'];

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
};

const cases = [];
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
      const dashes = args.indexOf('--');
      const duArgs = dashes === -1 ? [...args, ...duCounting] :
        [...args.slice(0, dashes), ...duCounting, ...args.slice(dashes)];
      results[i] = await Promise.all([runOf('du', duArgs, { cwd, input }),
        runOf(process.execPath, [bin, ...args], { cwd, input })]);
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

// Where the command line is wrong, du and sizewalk say the same; for a
// misuse (a pointer to --help follows) sizewalk exits 2 where du exits 1:
// a usage error stays apart from a walk that could not read everything.
test('faults of the command line in du\'s words; a misuse exits 2 where du says 1', async (t) => {
  const du = spawnSync('du', ['--version'], { encoding: 'utf8' });
  if (du.error || !/GNU coreutils/.test(du.stdout)) return t.skip('no GNU du here');
  const cwd = makeTempDir('sizewalk-du-usage-');
  t.after(() => removeTree(cwd));
  const faults = [['-B', '0'], ['-B', 'x'], ['-B1.5K'], ['-B', '16E'], ['--block-size=x'], ['-t', 'x'], ['-t', '-0'],
    ['-t', '1.5'], ['--threshold=x'], ['-X', 'none'], ['--nope'], ['-q'], ['--files0-from=-', 'x']];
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
