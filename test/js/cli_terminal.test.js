'use strict';
// The sizewalk command on a terminal: the live progress line, colour, the
// width, Ctrl-C. lib/cli/run.js's run() with stand-in streams and walks for the
// timing, and the real process in a pseudo-terminal (python3's pty module)
// for what reaches the screen.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { childPath, duUsage, makeTempDir, removeTree, writeTree } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const { run } = require(path.join(root, 'lib', 'cli', 'run.js'));
const { sizeFormatter } = require(path.join(root, 'lib', 'cli', 'render.js'));
const erase = '\r\x1b[K';

// Stand-ins for the process's streams, writing into one log so that the
// order of what reaches the terminal shows.
function streams(log, { stdoutTTY = true, stderrTTY = true, columns = 60 } = {}) {
  const stream = (name, isTTY) => ({ isTTY, columns, write(text) { log.push([name, text]); return true; } });
  return { stdout: stream('stdout', stdoutTTY), stderr: stream('stderr', stderrTTY) };
}

// A folderSize whose walk of `dir` takes delays[dir] ms, reporting progress
// every 50 ms, and heeds its signal unless `deaf` (a deaf walk's own end
// does not keep the process alive). With `holdUntil`, a walk past its delay
// goes on until holdUntil() is true (at most 60 s more): on a slow emulator
// the timers fire late, and a fixed delay would leave too few ticks of the
// line to judge. `pending()` tells how many walks have not settled.
function slowWalks(delays, { deaf = false, holdUntil = () => true, result = (dir) => ({ bytes: BigInt(delays[dir]), files: 1, directories: 1, errors: [] }) } = {}) {
  const calls = [];
  let pending = 0;
  const folderSize = (dir, options) => new Promise((resolve, reject) => {
    calls.push({ dir, options });
    pending += 1;
    let files = 0;
    const tick = setInterval(() => {
      files += 1000;
      options.onProgress?.({ bytes: BigInt(files) * 1024n, files, directories: 1 });
    }, 50);
    if (deaf) tick.unref();
    let done;
    const finish = (deadline) => {
      if (holdUntil(dir) || Date.now() >= deadline) {
        clearInterval(tick);
        resolve(result(dir));
      } else {
        done = setTimeout(finish, 50, deadline);
        if (deaf) done.unref();
      }
    };
    done = setTimeout(() => finish(Date.now() + 60_000), delays[dir]);
    if (deaf) done.unref();
    if (!deaf) {
      options.signal?.addEventListener('abort', () => {
        clearInterval(tick);
        clearTimeout(done);
        reject(options.signal.reason);
      }, { once: true });
    }
  }).finally(() => { pending -= 1; });
  return { calls, load: () => folderSize, pending: () => pending };
}

const texts = (log, name) => log.filter(([n]) => n === name).map(([, text]) => text);

test('on a terminal a walk past half a second shows files and bytes so far, erased before its line', async () => {
  const delays = { fast: 100, slow: 1400 };
  const settings = [
    { stdoutTTY: true, stderrTTY: true, shows: true },
    { stdoutTTY: false, stderrTTY: true, shows: false },  // output piped
    { stdoutTTY: true, stderrTTY: false, shows: false },
  ];
  await Promise.all(settings.map(async (setting) => {
    const log = [];
    const ticked = () => texts(log, 'stderr').filter((text) => text !== erase).length >= 3;
    const walks = slowWalks(delays, { holdUntil: (dir) => !setting.shows || dir !== 'slow' || ticked() });
    const status = await run({ argv: ['-b', 'fast', 'slow'], ...streams(log, setting), loadFolderSize: walks.load });
    const label = JSON.stringify(setting);
    assert.equal(status, 0, label);
    assert.deepEqual(texts(log, 'stdout'), ['100\tfast\n', '1400\tslow\n'], label);
    // No progress callbacks, and no timers for them, off a terminal.
    assert.equal(walks.calls.every((c) => (c.options.onProgress !== undefined) === setting.shows), true, label);
    if (!setting.shows) {
      assert.deepEqual(texts(log, 'stderr'), [], label);
      return;
    }
    // Nothing in the first half second: the fast line comes first, bare.
    assert.deepEqual(log[0], ['stdout', '100\tfast\n']);
    const ticks = texts(log, 'stderr').filter((text) => text !== erase);
    assert.ok(ticks.length >= 3, label);
    let last = 0;
    for (const text of ticks) {
      const match = /^\r\x1b\[Ksizewalk: ([\d,]+) files, (\d+) so far$/.exec(text);
      assert.ok(match, text);
      const files = Number(match[1].replaceAll(',', ''));
      assert.ok(files >= last);  // the sum of both walks, growing
      last = files;
      assert.ok(text.length - erase.length <= 59);
    }
    // The last thing on standard error before the slow line is the erase.
    const slowAt = log.findIndex(([name, text]) => name === 'stdout' && text.startsWith('1400'));
    assert.deepEqual(log[slowAt - 1], ['stderr', erase]);
    assert.equal(slowAt, log.length - 1);
  }));
});

test('Ctrl-C (the signal) stops the walks: status 130, the progress erased, nothing more printed', async () => {
  for (const deaf of [false, true]) {
    const log = [];
    const controller = new AbortController();
    // The slow walk lasts until it is stopped (or a minute).
    const walks = slowWalks({ fast: 50, slow: 0 }, { deaf, holdUntil: (dir) => dir !== 'slow' });
    // Ctrl-C once the progress line shows.
    const shown = setInterval(() => {
      if (texts(log, 'stderr').some((text) => text.includes('so far'))) {
        clearInterval(shown);
        controller.abort();
      }
    }, 5);
    const status = await run({ argv: ['fast', 'slow'], ...streams(log), loadFolderSize: walks.load,
      signal: controller.signal });
    clearInterval(shown);
    assert.equal(status, 130);
    // Even a walk that does not heed the signal does not hold the command.
    assert.equal(walks.pending(), deaf ? 1 : 0);
    assert.equal(walks.calls[1].options.signal, controller.signal);
    assert.deepEqual(texts(log, 'stdout'), ['50\tfast\n']);
    assert.ok(texts(log, 'stderr').some((text) => text.includes('so far')));
    assert.deepEqual(log[log.length - 1], ['stderr', erase]);
  }
});

test('the progress line fits the terminal and keeps its size with the unit, the words going first', async () => {
  const { startProgress } = require(path.join(root, 'lib', 'cli', 'progress.js'));
  const { sizeFormatter } = require(path.join(root, 'lib', 'cli', 'render.js'));
  const cases = [
    [80, 'sizewalk: 123,456 files, 5.0 GiB so far'],
    [30, '123,456 files, 5.0 GiB'],
    [16, '5.0 GiB'],
    [8, '5.0 GiB'],
    [5, '5.0 '],
  ];
  for (const [columns, shown] of cases) {
    const written = [];
    const stderr = { isTTY: true, columns, write(text) { written.push(text); return true; } };
    const progress = startProgress({ stdout: { isTTY: true }, stderr, format: sizeFormatter('iec', { aligned: true }),
      walks: 1, delayMs: 0, tickMs: 5 });
    progress.update(0, { files: 123456, bytes: 5n * 1024n ** 3n, directories: 1 });
    const deadline = Date.now() + 30_000;
    while (!written.some((text) => text !== erase) && Date.now() < deadline) {
      await new Promise((resolve) => { setTimeout(resolve, 5); });
    }
    progress.stop();
    const lines = written.filter((text) => text !== erase);
    assert.ok(lines.length > 0, String(columns));
    assert.equal(lines[0], erase + shown, String(columns));
  }
});

const n = (name, bytes, children = []) => ({ name, bytes: BigInt(bytes), files: 1, directories: 1, children });
const broken = { bytes: 3000n, files: 3, directories: 3, errors: [], children: [n('a', 2000), n('b', 1000)] };

test('--tree: colour on a terminal only, never with NO_COLOR or TERM=dumb; width from COLUMNS, then the terminal', async () => {
  const draw = async (setting, env, flags) => {
    const log = [];
    const status = await run({ argv: ['--tree', ...flags, 'r'], ...streams(log, setting), env, loadFolderSize: () => async (dir, options) => {
      assert.equal(options.depth, 1);
      return broken;
    } });
    assert.equal(status, 0);
    return texts(log, 'stdout').join('').split('\n').slice(0, -1);
  };
  const visible = (line) => [...line.replace(/\x1b\[\d*m/g, '')].length;
  const cases = [
    { setting: {}, env: {}, colour: true, width: 60 },
    { setting: {}, env: { NO_COLOR: '1' }, colour: false, width: 60 },
    { setting: {}, env: { NO_COLOR: '' }, colour: false, width: 60 },
    { setting: {}, env: { TERM: 'dumb' }, colour: false, width: 60 },
    { setting: { stdoutTTY: false, columns: null }, env: {}, colour: false, width: 80 },
    { setting: { stdoutTTY: false }, env: { COLUMNS: '44' }, colour: false, width: 44 },
    { setting: {}, env: { COLUMNS: '100' }, colour: true, width: 100 },
    { setting: {}, env: { COLUMNS: 'wide' }, colour: true, width: 60 },
    // --color: always (for less -R) even piped or with NO_COLOR; never.
    { setting: { stdoutTTY: false }, env: { NO_COLOR: '1' }, colour: true, width: 60, flags: ['--color=always'] },
    { setting: {}, env: {}, colour: false, width: 60, flags: ['--color', 'never'] },
    { setting: {}, env: {}, colour: true, width: 60, flags: ['--color=auto'] },
  ];
  for (const { setting, env, colour, width, flags = [] } of cases) {
    const lines = await draw(setting, env, flags);
    const label = JSON.stringify({ setting, env, flags });
    assert.equal(lines.length, 3, label);
    assert.equal(lines.some((line) => line.includes('\x1b[36m')), colour, label);
    if (!colour) assert.equal(lines.some((line) => line.includes('\x1b')), false, label);
    // The root's line has a full bar: exactly the width.
    assert.equal(visible(lines[0]), width, label);
  }
});

test('failures below the root, passed over or stopping the walk, each in one clear line from its fields', async () => {
  const log = [];
  const plain = { bytes: 1n, files: 1, directories: 1, errors: [] };
  // The messages are not what the lines are made of.
  const errors = [
    { path: 'r/y', message: 'unread', errno: -5, code: 'EIO', syscall: 'scandir', reason: 'Input/output error' },
    { path: 'r/x', message: 'unread', errno: -13, code: 'EACCES', syscall: 'scandir', reason: 'Permission denied' }];
  assert.equal(await run({ argv: ['-b', 'r'], ...streams(log, { stdoutTTY: false }),
    loadFolderSize: () => async () => ({ ...plain, errors }) }), 1);
  assert.deepEqual(log, [
    ['stderr', "sizewalk: cannot read directory 'r/y': Input/output error\n" +
      "sizewalk: cannot read directory 'r/x': Permission denied\n"],
    ['stdout', '1\tr\n'],
  ]);
  // A walk that stops at a directory (--strict), for a root that is there;
  // a failure that is not the system's is its message.
  const stopped = Object.assign(new Error('unread'), errors[0]);
  const cases = [[stopped, "sizewalk: cannot read directory 'r/y': Input/output error\n"],
    [new Error('Panic in async function'), 'sizewalk: Panic in async function\n']];
  for (const [error, line] of cases) {
    log.length = 0;
    assert.equal(await run({ argv: ['-b', '--strict', '.'], ...streams(log, { stdoutTTY: false }),
      loadFolderSize: () => async () => { throw error; } }), 1);
    assert.deepEqual(log, [['stderr', line]]);
  }
});

// Runs argv in a pseudo-terminal; once the output holds `interruptAfter`,
// types Ctrl-C (`signal` 'INT'), or sends the process `signal` ('TERM',
// 'HUP'). Returns { status, output } (status negative for a death by a
// signal) or null without python3's pty. A run still going after 30 s is
// killed, with all it started.
const driver = `
import json, os, pty, select, signal, sys, time
argv, interrupt_after, sig = json.loads(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]
pid, fd = pty.fork()
if pid == 0:
    os.execv(argv[0], argv)
out, sent, deadline = b'', False, time.time() + 30
while True:
    if time.time() >= deadline:
        os.killpg(pid, signal.SIGKILL)
        break
    ready, _, _ = select.select([fd], [], [], 0.1)
    if not ready:
        continue
    try:
        data = os.read(fd, 65536)
    except OSError:
        break
    if not data:
        break
    out += data
    if interrupt_after and not sent and interrupt_after in out:
        if sig == 'INT':
            os.write(fd, b'\\x03')
        else:
            os.kill(pid, getattr(signal, 'SIG' + sig))
        sent = True
_, status = os.waitpid(pid, 0)
print(json.dumps({'status': os.waitstatus_to_exitcode(status), 'output': out.decode('utf-8', 'replace')}))
`;

function inTerminal(argv, interruptAfter = '', signal = 'INT') {
  const env = { ...process.env };
  delete env.COLUMNS;
  delete env.NO_COLOR;
  const result = spawnSync('python3', ['-c', driver, JSON.stringify(argv), interruptAfter, signal],
    { encoding: 'utf8', timeout: 60_000, env });
  if (result.error || result.status !== 0) return null;
  return JSON.parse(result.stdout);
}

const endless = [process.execPath, childPath('cli_endless_walk'), 'somewhere'];

test('in a pseudo-terminal: Ctrl-C, SIGTERM and SIGHUP erase the progress line and kill by that signal; a quick walk prints its line only', (t) => {
  const signals = { INT: 2, TERM: 15, HUP: 1 };
  for (const [name, number] of Object.entries(signals)) {
    const interrupted = inTerminal(endless, 'so far', name);
    if (interrupted === null) return t.skip('no python3 with a pty module here');
    assert.equal(interrupted.status, -number, `${name}: ${interrupted.output}`);
    // Past the last progress line: the erase and at most the terminal's echo of ^C.
    const output = interrupted.output;
    const tail = output.slice(output.lastIndexOf('so far') + 'so far'.length).replace('^C', '');
    assert.equal(tail, erase, name);
    assert.match(output, /sizewalk: [\d,]+ files, [\d.]+ [kMG]?i?B so far/);
  }

  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { a: 1536, b: { c: 1024 } });
  const quick = inTerminal([process.execPath, path.join(root, 'bin', 'sizewalk.js'), '-sbh', dir]);
  const [bytes] = duUsage(dir, ['.']);
  assert.deepEqual(quick, { status: 0, output: `${sizeFormatter('iec')(bytes)}\t${dir}\r\n` });
});

test('in a pseudo-terminal: a shell loop of the command ends at the first Ctrl-C', (t) => {
  // bash goes on with a loop whose command exited, even with 130, and ends
  // it when the command was killed by SIGINT.
  const bash = ['/bin/bash', '/usr/bin/bash'].find((where) => require('node:fs').existsSync(where));
  if (bash === undefined) return t.skip('no bash here');
  const script = 'for i in 1 2 3; do echo "round $i"; "$@"; done; echo after';
  const looped = inTerminal([bash, '-c', script, 'loop', ...endless], 'so far');
  if (looped === null) return t.skip('no python3 with a pty module here');
  assert.equal(looped.status, -2, looped.output);
  assert.match(looped.output, /round 1/);
  assert.doesNotMatch(looped.output, /round 2|after/);
});
