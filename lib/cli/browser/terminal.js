'use strict';
// The terminal under the browser, with its own escape sequences: raw mode,
// the alternate screen, the cursor hidden and line wrap off while it is
// open, and all of that undone on every way out: close(), the process's
// exit (an error that escapes, process.exit()), and, through the caller's
// signal handling, SIGTERM, SIGHUP and SIGINT. Whatever else the browser
// does is in view.js, which knows no terminal.
const fs = require('node:fs');

const enterScreen = '\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[H\x1b[2J';
const leaveScreen = '\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l';

// `input` and `output`: the terminal's tty streams. `onKeys(text)` gets what
// the keyboard sent; `onResize()` follows a change of size (SIGWINCH, which
// the output stream turns into 'resize'). Returns { rows, columns, draw,
// clear, close }.
function openTerminal({ input, output, onKeys, onResize }) {
  let open = true;
  const restore = () => {
    if (!open) return;
    open = false;
    try {
      input.setRawMode(false);
    } catch {
      // A terminal gone (hung up) has no mode to restore.
    }
    try {
      // Synchronous, so that it is out before the process ends.
      fs.writeSync(output.fd ?? 1, leaveScreen);
    } catch {
      // Nowhere to write it.
    }
  };
  const onExit = () => restore();
  const keys = (text) => onKeys(text);
  const resized = () => onResize();

  process.on('exit', onExit);
  input.setRawMode(true);
  input.setEncoding('utf8');
  input.on('data', keys);
  input.resume();
  output.on('resize', resized);
  output.write(enterScreen);

  return {
    get rows() { return output.rows || 24; },
    get columns() { return output.columns || 80; },
    // Puts `lines` on the screen, one a row from the top. Each is exactly as
    // wide as the screen (view.js), so nothing is left to erase after it; with
    // line wrap off, its last column does not move the cursor on.
    draw(lines, { clear = false } = {}) {
      if (!open) return;
      let text = clear ? '\x1b[H\x1b[2J' : '';
      lines.forEach((line, i) => { text += `\x1b[${i + 1};1H\x1b[0m${line}\x1b[0m`; });
      output.write(text);
    },
    close() {
      input.removeListener('data', keys);
      output.removeListener('resize', resized);
      process.removeListener('exit', onExit);
      restore();
      input.pause();
    },
  };
}

module.exports = { openTerminal, enterScreen, leaveScreen };
