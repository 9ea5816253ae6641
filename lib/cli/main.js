'use strict';
// The command's life in its process: the streams, the exit status, the
// signals that stop it (Ctrl-C) and a standard output that fails.
// bin/sizewalk.js passes the addon's folderSize loader; a test passes a
// stand-in walk.
const fs = require('node:fs');

// The streams as run() sees them: each makes the real one (`open`) at first
// use. main() makes both before any walk starts: what a stream needs (Node's
// modules for it; for a terminal, libuv opens it again where it can, else
// writes it blocking) is then taken before the walks take what is left; a
// test's run() may leave them unmade. `mayBeTTY` tells, before, whether
// the descriptor could be a terminal: only a character device can, never a
// pipe or a file.
function streamLater(fd, open) {
  return {
    get mayBeTTY() {
      try {
        return fs.fstatSync(fd).isCharacterDevice();
      } catch {
        return true;  // the stream will tell
      }
    },
    get isTTY() { return open().isTTY === true; },
    get columns() { return open().columns; },
    write(...args) { return open().write(...args); },
    // For a writer that waits for 'drain' after a write that filled it.
    get destroyed() { return open().destroyed; },
    once(...args) { return open().once(...args); },
    removeListener(...args) { return open().removeListener(...args); },
  };
}

// The last words of a command that failed in itself (a module it could not
// read at a low descriptor limit, a fault of its own): one line, written
// straight to the descriptor, since the stream may be what failed, and
// status 1; never a stack trace. Controls in the text are escaped, as the
// module that would escape them may be the one missing.
function lastWords(error) {
  const text = error instanceof Error ? error.message : String(error);
  const shown = text.replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]/gu,
    (c) => `\\u{${c.charCodeAt(0).toString(16)}}`);
  try {
    fs.writeSync(2, `sizewalk: ${shown}\n`);
  } catch {
    // Nowhere left to say it: the status says it.
  }
  process.exit(1);
}

// Node hands over the command's arguments decoded as UTF-8, each byte that
// is not UTF-8 turned into U+FFFD, so such a path would name another file.
// On Linux the bytes as given are in /proc/self/cmdline, whose last entries
// are the command's arguments (Node's own options come before them): for
// each argument that holds U+FFFD and whose entry there decodes to it, that
// entry's bytes. Elsewhere, or when the file cannot be read or does not
// match, nothing: the argument is used as Node decoded it.
function rawArguments(args) {
  const raw = new Array(args.length);
  if (process.platform !== 'linux' || !args.some((a) => a.includes('\uFFFD'))) return raw;
  let cmdline;
  try {
    cmdline = require('node:fs').readFileSync('/proc/self/cmdline');
  } catch {
    return raw;
  }
  const entries = [];
  for (let from = 0; from < cmdline.length;) {
    const end = cmdline.indexOf(0, from);
    const to = end === -1 ? cmdline.length : end;
    entries.push(cmdline.subarray(from, to));
    from = to + 1;
  }
  const offset = entries.length - args.length;
  if (offset < 0) return raw;
  args.forEach((arg, i) => {
    const bytes = entries[offset + i];
    if (arg.includes('\uFFFD') && bytes.toString('utf8') === arg) raw[i] = bytes;
  });
  return raw;
}

// "ENOSPC: no space left on device, write" -> "No space left on device".
function systemMessage(error) {
  const match = /^[A-Z0-9_]+: ([^,]+)/.exec(error.message ?? '');
  const text = match ? match[1] : String(error.message ?? error);
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// A failed write as Deno throws it from the write itself: "No space left on
// device (os error 28)".
const osError = /^(.*) \(os error (\d+)\)$/;

function main(loadFolderSize, loadCreateInodeSet) {
  try {
    return started(loadFolderSize, loadCreateInodeSet);
  } catch (error) {
    return lastWords(error);
  }
}

function started(loadFolderSize, loadCreateInodeSet) {
  // A throw from a timer or a listener of the command's is its own failure
  // too.
  process.on('uncaughtException', lastWords);
  process.on('unhandledRejection', lastWords);
  const { run } = require('./run');
  const outputFailed = (error) => {
    // A reader that went away (`sizewalk -d1 | head -1`) ends the command
    // quietly; any other failure (a full disk) in one line, as du says it.
    const deno = osError.exec(error?.message ?? '');
    if (error.code !== 'EPIPE') {
      process.stderr.write(`sizewalk: write error: ${deno ? deno[1] : systemMessage(error)}\n`);
      process.exit(1);
    }
    process.exit(process.exitCode ?? 0);
  };
  let stdout = null;
  const openStdout = () => {
    if (stdout !== null) return stdout;
    stdout = process.stdout;
    stdout.on('error', outputFailed);
    return stdout;
  };

  // Ctrl-C (SIGINT), SIGTERM and SIGHUP stop the walks through their
  // signal; run() then erases the progress line and resolves, and the
  // process dies by the same signal, with its default action, so that a
  // shell's loop or xargs sees it was killed (an exit status of 130 would
  // let `for i in 1 2 3; do sizewalk ...; done` go on). A second signal
  // meanwhile is the default one.
  const controller = new AbortController();
  // Every walk listens to it, and there may be many paths.
  require('node:events').setMaxListeners(0, controller.signal);
  let caught = null;
  const stopOn = ['SIGINT', 'SIGTERM', 'SIGHUP'];
  const onSignal = (name) => {
    caught = name;
    // With no listener left, the signals are the default ones again.
    for (const other of stopOn) process.removeListener(other, onSignal);
    controller.abort();
  };
  for (const name of stopOn) {
    try {
      process.on(name, onSignal);
    } catch {
      // A runtime that cannot listen for it here (Deno on Windows).
    }
  }

  const argv = process.argv.slice(2);
  openStdout();
  const stderr = process.stderr;
  const finished = run({
    argv,
    rawArgs: rawArguments(argv),
    stdout: streamLater(1, openStdout),
    stderr: streamLater(2, () => stderr),
    env: process.env,
    loadFolderSize,
    loadCreateInodeSet,
    version: () => require('../../package.json').version,
    signal: controller.signal,
    sep: require('node:path').sep,
    // The browser's (-i): the keyboard and the screen themselves.
    terminal: () => ({ input: process.stdin, output: openStdout() }),
  });
  return finished.then((status) => {
    // Windows has no such death: there, and where the runtime keeps
    // catching the signal (the kill is then lost), the status tells (130).
    if (caught !== null && process.platform !== 'win32') {
      try {
        process.kill(process.pid, caught);
      } catch {
        // The status below.
      }
    }
    process.exitCode = status;
  }, (error) => {
    // Node reports a failed write of standard output as the stream's
    // 'error'; Deno throws it from the write, and so out of run().
    if (osError.test(error?.message ?? '')) return outputFailed(error);
    return lastWords(error);
  });
}

module.exports = { main, lastWords };
