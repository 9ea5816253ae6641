'use strict';
// The sizewalk command: the real one in a child process for what a user
// sees, and lib/cli.js with stand-in streams for the terminal indicator.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { makeTempDir, removeTree, writeTree } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const bin = path.join(root, 'bin', 'sizewalk.js');
const { run, formatSize } = require(path.join(root, 'lib', 'cli.js'));
const { version } = require(path.join(root, 'package.json'));

function sizewalk(args) {
  const result = spawnSync(process.execPath, [bin, ...args], { encoding: 'utf8', timeout: 60_000 });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

test('sizes in IEC units, rounded to a tenth, exact in integer arithmetic', () => {
  const KiB = 1024n;
  const cases = [
    [0n, '0 B'], [1023n, '1023 B'], [KiB, '1.0 KiB'], [1536n, '1.5 KiB'],
    [KiB + 51n, '1.0 KiB'], [KiB + 52n, '1.1 KiB'],  // 1.0498 and 1.0508
    [KiB * KiB - 1n, '1.0 MiB'],  // 1023.999 KiB rounds up a unit
    [3n * KiB ** 3n / 2n, '1.5 GiB'], [KiB ** 4n * 5n, '5.0 TiB'],
    [KiB ** 5n, '1.0 PiB'], [2n ** 64n - 1n, '16.0 EiB'],
  ];
  for (const [bytes, text] of cases) assert.equal(formatSize(bytes), text, String(bytes));
});

test('one line per path, in the order given, in each output form', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { big: { a: 1536, b: { c: 1024 } }, small: { d: 7 }, empty: {} });
  const big = path.join(dir, 'big');
  const small = path.join(dir, 'small');
  const empty = path.join(dir, 'empty');
  const cases = [
    { args: [big, small, empty], stdout: `2.5 KiB\t${big}\n7 B\t${small}\n0 B\t${empty}\n` },
    { args: ['-b', small, big], stdout: `7\t${small}\n2560\t${big}\n` },
    { args: ['--bytes', big], stdout: `2560\t${big}\n` },
    {
      args: ['--json', big, small],
      stdout: `${JSON.stringify({ path: big, bytes: '2560' })}\n${JSON.stringify({ path: small, bytes: '7' })}\n`,
    },
    { args: ['-b', '--', big], stdout: `2560\t${big}\n` },
  ];
  for (const { args, stdout } of cases) {
    const result = sizewalk(args);
    assert.deepEqual(result, { status: 0, stdout, stderr: '' }, args.join(' '));
  }
});

test('a failing path goes to standard error, the others still print, status 1', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { ok: { a: 5 }, file: 3 });
  const missing = path.join(dir, 'missing');
  const file = path.join(dir, 'file');
  const ok = path.join(dir, 'ok');
  const result = sizewalk(['-b', missing, ok, file]);
  assert.equal(result.status, 1);
  assert.equal(result.stdout, `5\t${ok}\n`);
  assert.equal(result.stderr,
    `sizewalk: Path does not exist: ${missing}\nsizewalk: Path is not a directory: ${file}\n`);
});

test('usage errors end with status 2, --help and --version with 0', () => {
  const usage = [
    [['--nope', '.'], /^sizewalk: Unknown option '--nope'/],
    [[], /^sizewalk: no path given\n/],
    [['-b', '--json', '.'], /^sizewalk: --bytes and --json exclude each other\n/],
    [['--json=yes', '.'], /^sizewalk: Option '--json' does not take an argument/],
  ];
  for (const [args, stderr] of usage) {
    const result = sizewalk(args);
    assert.equal(result.status, 2, args.join(' '));
    assert.equal(result.stdout, '', args.join(' '));
    assert.match(result.stderr, stderr);
    assert.match(result.stderr, /Try 'sizewalk --help'/);
  }
  for (const flag of ['-h', '--help']) {
    const result = sizewalk([flag]);
    assert.equal(result.status, 0);
    assert.match(result.stdout, /^Usage: sizewalk \[options\] <path>\.\.\.\n/);
    assert.match(result.stdout, /--json/);
  }
  assert.deepEqual(sizewalk(['--version']), { status: 0, stdout: `${version}\n`, stderr: '' });
});

// Stand-ins for the process's streams, all writing into one log so that the
// order of what reaches the terminal shows.
function terminal(log, { stdoutTTY, stderrTTY }) {
  const stream = (name, isTTY) => ({
    isTTY, columns: 60, write(text) { log.push([name, text]); return true; },
  });
  return { stdout: stream('stdout', stdoutTTY), stderr: stream('stderr', stderrTTY) };
}

function slowWalks(delays) {
  return () => (dir) => new Promise((resolve) => {
    setTimeout(() => resolve(BigInt(delays[dir])), delays[dir]);
  });
}

test('on a terminal a walk past one second shows elapsed time on standard error, erased before its line', async () => {
  const delays = { fast: 100, slow: 1600 };
  const runs = [
    { stdoutTTY: true, stderrTTY: true, shows: true },
    { stdoutTTY: false, stderrTTY: true, shows: false },  // output piped
    { stdoutTTY: true, stderrTTY: false, shows: false },
  ].map(async (setting) => {
    const log = [];
    const status = await run({
      argv: ['-b', 'fast', 'slow'],
      ...terminal(log, setting),
      loadGetFolderSize: slowWalks(delays),
      version,
    });
    return { setting, log, status };
  });
  for (const { setting, log, status } of await Promise.all(runs)) {
    const label = JSON.stringify(setting);
    assert.equal(status, 0, label);
    const out = log.filter(([name]) => name === 'stdout').map(([, text]) => text);
    assert.deepEqual(out, ['100\tfast\n', '1600\tslow\n'], label);
    const err = log.filter(([name]) => name === 'stderr').map(([, text]) => text);
    if (!setting.shows) {
      assert.deepEqual(err, [], label);
      continue;
    }
    // Nothing before the first second: the fast line comes first, bare.
    assert.deepEqual(log[0], ['stdout', '100\tfast\n']);
    const ticks = err.filter((text) => text !== '\r\x1b[K');
    assert.ok(ticks.length >= 2, label);
    for (const text of ticks) assert.match(text, /^\r\x1b\[K1\.\d s {2}slow$/);
    // The last thing on standard error before the slow line is the erase.
    const slowAt = log.findIndex(([name, text]) => name === 'stdout' && text.startsWith('1600'));
    assert.deepEqual(log[slowAt - 1], ['stderr', '\r\x1b[K']);
    assert.equal(slowAt, log.length - 1);
  }
});

test('the indicator fits the terminal width, and an error line erases it too', async () => {
  const log = [];
  const long = `/${'x'.repeat(200)}`;
  const streams = terminal(log, { stdoutTTY: true, stderrTTY: true });
  const status = await run({
    argv: [long],
    ...streams,
    loadGetFolderSize: () => () => new Promise((_, reject) => {
      setTimeout(() => reject(new Error('Path does not exist: x')), 1300);
    }),
    version,
  });
  assert.equal(status, 1);
  const ticks = log.filter(([, text]) => text.startsWith('\r\x1b[K') && text.length > 4);
  assert.ok(ticks.length >= 1);
  for (const [, text] of ticks) assert.equal(text.length - '\r\x1b[K'.length, streams.stderr.columns - 1);
  assert.deepEqual(log.slice(-2), [['stderr', '\r\x1b[K'], ['stderr', 'sizewalk: Path does not exist: x\n']]);
  assert.equal(log.filter(([name]) => name === 'stdout').length, 0);
});
