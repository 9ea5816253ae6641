'use strict';
// How the sizewalk command writes a large breakdown: in pieces as it renders
// them, each after the stream took the one before (a pipe whose reader is
// slower holds the next back), and not at all once the stream is gone.
// lib/cli/run.js's run() with a stand-in walk and a stand-in standard output
// that says when it has drained; the real process for a reader that leaves.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { EventEmitter } = require('node:events');
const { spawn } = require('node:child_process');
const { childPath } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const { run } = require(path.join(root, 'lib', 'cli', 'run.js'));
const render = require(path.join(root, 'lib', 'cli', 'render.js'));

// `fan` directories in each, `levels` deep: the result folderSize gives with
// that depth.
function wideResult(fan, levels) {
  const make = (level) => Array.from({ length: fan }, (_, i) => {
    const children = level < levels ? make(level + 1) : [];
    const below = children.reduce((sum, c) => ({ bytes: sum.bytes + c.bytes, directories: sum.directories +
      c.directories }), { bytes: 0n, directories: 0 });
    return { name: `d${level}-${i}`, bytes: BigInt(i + 1) + below.bytes, files: 1, directories: 1 + below.directories,
      children };
  });
  const children = make(1);
  return { bytes: children.reduce((n, c) => n + c.bytes, 0n), files: 0, errors: [], children,
    directories: 1 + children.reduce((n, c) => n + c.directories, 0) };
}

// A standard output that takes each write and then reports itself full until
// drain() is called, as a pipe whose reader has not read yet.
function slowPipe() {
  const pipe = new EventEmitter();
  pipe.writes = [];
  pipe.destroyed = false;
  pipe.isTTY = false;
  pipe.write = (text) => {
    pipe.writes.push(text);
    return false;
  };
  pipe.drain = () => pipe.emit('drain');
  return pipe;
}

const stderr = { isTTY: false, write() { return true; } };
// Some turns of the event loop: what a writer that did not wait would use.
const turns = async (n) => {
  for (let i = 0; i < n; i += 1) await new Promise((resolve) => setImmediate(resolve));
};

test('a large breakdown is written in pieces, each only once the stream drained the one before', async () => {
  const result = wideResult(24, 3);  // 14,424 directories below the root
  const size = render.sizeFormatter('iec');
  const aligned = render.sizeFormatter('iec', { aligned: true });
  const cases = [
    { args: ['-d3'], whole: `${render.duLines(result, { path: 'p', depth: 3, size }).join('\n')}\n` },
    { args: ['--json', '-d3'], whole: `${render.jsonLine(result, { path: 'p', depth: 3 })}\n` },
    { args: ['--tree', '-d3'],
      whole: `${render.treeLines(result, { path: 'p', depth: 3, size: aligned, columns: 80 }).join('\n')}\n` },
  ];
  for (const { args, whole } of cases) {
    const stdout = slowPipe();
    let status = null;
    const ran = run({ argv: [...args, 'p'], stdout, stderr, env: { COLUMNS: '80' },
      loadFolderSize: () => async () => result }).then((s) => { status = s; });
    let drained = 0;
    while (status === null) {
      await turns(20);
      // Never a write more than the drains let through.
      assert.ok(stdout.writes.length <= drained + 1, `${args}: ${stdout.writes.length} writes, ${drained} drains`);
      drained += 1;
      stdout.drain();
    }
    await ran;
    assert.equal(status, 0, args.join(' '));
    assert.equal(stdout.writes.join(''), whole, args.join(' '));
    assert.ok(stdout.writes.length >= 4, `${args}: ${stdout.writes.length} writes of ${whole.length} characters`);
    assert.ok(stdout.writes.every((w) => w.length < 2 ** 16 + 1024), args.join(' '));
  }
});

test('a standard output that is gone takes no more writes, and the run still ends', async () => {
  const result = wideResult(24, 3);
  const stdout = slowPipe();
  const ran = run({ argv: ['-d3', 'p', 'p/d1-0'], stdout, stderr, loadFolderSize: () => async () => result });
  while (stdout.writes.length === 0) await turns(1);
  stdout.destroyed = true;
  stdout.emit('close');
  assert.equal(await ran, 0);
  assert.equal(stdout.writes.length, 1);
});

test('Ctrl-C while the stream takes no more (a pager that stopped reading) ends the writing, status 130', async () => {
  const result = wideResult(24, 3);
  const stdout = slowPipe();
  const controller = new AbortController();
  const ran = run({ argv: ['-d3', 'p'], stdout, stderr, signal: controller.signal,
    loadFolderSize: () => async () => result });
  while (stdout.writes.length === 0) await turns(1);
  await turns(20);
  assert.equal(stdout.writes.length, 1);
  controller.abort();
  assert.equal(await ran, 130);
  assert.equal(stdout.writes.length, 1);
});

test('a reader that leaves in the middle of a large breakdown ends the command quietly, status 0', async () => {
  const child = spawn(process.execPath, [childPath('cli_stand_in_walk'), '-d3', '/p'],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, SIZEWALK_STAND_IN: 'wide' } });
  let stderrText = '';
  let read = 0;
  child.stderr.setEncoding('utf8').on('data', (d) => { stderrText += d; });
  // The first piece read, then no reader: the next write meets EPIPE.
  child.stdout.once('data', (chunk) => {
    read = chunk.length;
    child.stdout.destroy();
  });
  const [status, signal] = await new Promise((resolve) => child.on('close', (...end) => resolve(end)));
  assert.deepEqual({ status, signal, stderr: stderrText }, { status: 0, signal: null, stderr: '' });
  assert.ok(read > 0);
});
