'use strict';
// The live line on standard error while walks run: files and bytes counted
// so far over every walk still running. Only when both
// standard output and standard error are terminals (a line on a terminal
// would garble what a pipe's reader prints to it), from `delayMs` on, and
// erased before anything else is written.

const eraseLine = '\r\x1b[K';

// `walks` walks run; `format(bytes)` writes a byte count. Returns
// { enabled, update(index, progress), done(), erase(), stop() }: update
// records walk `index`'s latest onProgress value, done tells that a walk
// settled (its counts stay in the sum; the line stops once none runs),
// erase clears the line until the next tick redraws it, stop ends the ticks
// for good and erases.
function startProgress({ stdout, stderr, format, walks, delayMs = 500, tickMs = 100, now = Date.now }) {
  const enabled = Boolean(stdout.isTTY && stderr.isTTY);
  const started = now();
  const latest = new Map();
  let running = walks;
  let shown = false;

  const erase = () => {
    if (shown) stderr.write(eraseLine);
    shown = false;
  };
  const draw = () => {
    if (running === 0 || now() - started < delayMs) return;
    let files = 0;
    let bytes = 0n;
    for (const p of latest.values()) {
      files += p.files;
      bytes += p.bytes;
    }
    // A line that wraps could not be erased with a carriage return: on a
    // narrow terminal the words go first, the size with its unit last.
    const columns = (stderr.columns || 80) - 1;
    const count = files.toLocaleString('en-US');
    const size = format(bytes);
    const forms = [`sizewalk: ${count} files, ${size} so far`, `${count} files, ${size}`, size];
    const line = forms.find((form) => form.length <= columns) ?? size.slice(0, Math.max(columns, 0));
    stderr.write(eraseLine + line);
    shown = true;
  };
  const timer = enabled ? setInterval(draw, tickMs) : null;
  // The walks keep the process alive, not this line.
  if (timer) timer.unref();
  return {
    enabled,
    update(index, progress) { latest.set(index, progress); },
    done() { running -= 1; },
    erase,
    stop() {
      if (timer) clearInterval(timer);
      erase();
    },
  };
}

module.exports = { startProgress, eraseLine };
