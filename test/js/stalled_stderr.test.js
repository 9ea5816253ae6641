'use strict';
// A standard error that nobody reads must not hold the pool: a failing
// walk's line is left behind when the pipe is full, and every call still
// settles. The child runs unprivileged (CI runs as root) so that a locked
// directory fails its walks; its standard error is a FIFO that this process
// holds open for reading and never reads, filled before the child starts.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { addonPath, childPath, writeTree, stageUnprivileged } = require('./helpers');

const libPath = path.resolve(__dirname, '..', '..', 'lib', 'folder_size.js');

function stage(t) {
  const { stage: dir, staged } = stageUnprivileged(t, {
    'sizewalk.node': addonPath, 'folder_size.js': libPath, 'stalled_stderr.js': childPath('stalled_stderr'),
  });
  const files = {
    addon: staged['sizewalk.node'], lib: staged['folder_size.js'], program: staged['stalled_stderr.js'],
  };
  const locked = path.join(dir, 'locked');
  const readable = path.join(dir, 'readable');
  for (const tree of [locked, readable]) fs.mkdirSync(tree, { mode: 0o755 });
  writeTree(locked, { a: 10, shut: { hidden: 5 } });
  fs.chmodSync(path.join(locked, 'shut'), 0);
  writeTree(readable, { a: 3, sub: { b: 4 } });
  const fifo = path.join(dir, 'stderr');
  assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  return { files, locked, readable, fifo };
}

// Opens `fifo` for the child's standard error (read and write: a reader is
// there, so no EPIPE) and fills it through a second, non-blocking opening
// until it takes no more. Returns the descriptors and how much went in.
function fullFifo(fifo) {
  const { O_RDWR, O_WRONLY, O_NONBLOCK } = fs.constants;
  const stderr = fs.openSync(fifo, O_RDWR);
  const filler = fs.openSync(fifo, O_WRONLY | O_NONBLOCK);
  const chunk = Buffer.alloc(4096, 'x');
  let filled = 0;
  for (;;) {
    try {
      filled += fs.writeSync(filler, chunk);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
      break;
    }
  }
  return { stderr, filler, filled };
}

// What the FIFO holds now, without waiting.
function contents(fifo) {
  const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  const parts = [];
  const buffer = Buffer.alloc(65536);
  for (;;) {
    let n = 0;
    try {
      n = fs.readSync(reader, buffer);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
    }
    if (n <= 0) break;
    parts.push(Buffer.from(buffer.subarray(0, n)));
  }
  fs.closeSync(reader);
  return Buffer.concat(parts).toString('latin1');
}

test('failing walks on a full standard error nobody reads: every call still settles', async (t) => {
  const { files, locked, readable, fifo } = stage(t);
  const failing = 20;
  const text = `IO error for operation on ${locked}/shut: Permission denied (os error 13)`;
  // Blocking, as a program that never wrote to it has it; non-blocking once
  // process.stderr exists.
  for (const touch of ['none', 'touch']) {
    const { stderr, filler, filled } = fullFifo(fifo);
    const child = spawn(process.execPath,
      [files.program, files.addon, files.lib, locked, readable, failing, touch], {
        stdio: ['ignore', 'pipe', stderr],
        env: { ...process.env, SIZEWALK_WORKER_THREADS: '4' },
        ...(process.getuid() === 0 ? { uid: 65534, gid: 65534 } : {}),
      });
    fs.closeSync(stderr);
    let stdout = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    // A generous limit that only tells a hang.
    const timer = setTimeout(() => child.kill('SIGKILL'), 60_000);
    const end = await new Promise((resolve) => {
      child.once('error', (error) => resolve({ error }));
      child.once('close', (status, signal) => resolve({ status, signal }));
    });
    clearTimeout(timer);
    const left = contents(fifo);
    fs.closeSync(filler);
    if (end.error) return t.skip(`cannot run unprivileged: ${end.error.message}`);
    assert.deepEqual(end, { status: 0, signal: null }, `${touch}: the child did not settle its calls`);
    const { failed, fine } = JSON.parse(stdout);
    t.diagnostic(`${touch}: the last failure settled at ${Math.max(...failed.map((f) => f.at))} ms, ` +
      `the unrelated calls at ${fine.map((f) => f.at).join(' and ')} ms`);
    assert.equal(failed.length, failing);
    // Even calls getFolderSize's, odd ones folderSize's, whose code is the
    // system's.
    failed.forEach((outcome, i) => {
      assert.deepEqual({ code: outcome.code, message: outcome.message },
        { code: i % 2 === 0 ? 'GenericFailure' : 'EACCES', message: `Failed to traverse directory: ${text}` },
        touch);
    });
    assert.deepEqual(fine.map((f) => f.bytes), ['7', '7'], touch);
    // Not a byte of a line got into the full pipe: nobody drained it.
    assert.equal(left, 'x'.repeat(filled), touch);
  }
});
